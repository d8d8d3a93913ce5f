// Received NACKs through the NACK service, over a ring of sent packets
// whose numbers wrap (frames of seven originals and a parity packet, the
// last frame open, a few packets unsent). Byte 0: bit 0 bit-run NACK
// (else entries), bit 1 multicast media with a source address, bit 2
// bonded link. The rest is the APP data from the name field on, cut to
// whole words as the RTCP length gives it.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "tulo/control/tulo_media.h"
#include "tulo/media/arq/arq_snd.h"
#include "tulo/media/arq/rtpchannel_arq.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtphdr.h"

namespace {

constexpr uint16_t FIRST_SEQ = 65000;
constexpr int PKTS = 700;
constexpr uint32_t PKT_SIZE = 120;

struct rig {
  ringbuf_t* rb = ringbuf_init(tulo_media_word(TULO_MEDIA_VIDEO, 1), 0, 1 << 20, 1024, 2000, 0, 0, 1, 256, 1000000,
                               nullptr, nullptr);
  media_sender_t mtx;
  std::unique_ptr<tulo_media_t> m = std::make_unique<tulo_media_t>();
  std::unique_ptr<tulo_media_t> other = std::make_unique<tulo_media_t>();
  rig() {
    tmv now{}, old{};
    tmv_get(&now);
    tmv_sub_usec(&now, 500000, &old);
    for (int i = 0; i < PKTS; i++) {
      std::vector<uint8_t> p(PKT_SIZE, 0x11);
      const uint32_t frame = static_cast<uint32_t>(i / 8);
      const bool parity = i % 8 == 7;
      rtphdr_set(p.data(), 0, 0, i % 8 == 6 && i < PKTS - 8 ? 1 : 0, 96, static_cast<uint16_t>(FIRST_SEQ + i),
                 3000 * frame, 0x01020304);
      ringbuf_add_entry(rb, p.data(), PKT_SIZE, PKT_SIZE, parity ? 1 : 0, 0, nullptr, &now, 0, 0);
      if (i < PKTS - 5) ringbuf_set_sent(rb, &old, i % 3 == 0 ? 1 : 0);
    }
    for (tulo_media_t* x : {m.get(), other.get()}) {
      x->ch_flg_sndrcv = TULO_MEDIA_SND;
      x->media_type = TULO_MEDIA_VIDEO;
      x->qos[Q_ARQ] = 1;
      x->qos[Q_SHP] = 1;
      x->r_port = 5004;
      x->snd.buftime_us = 200000;
      x->snd.cur_rate = 500000;
      x->snd.avg_pktsize = 1406;
      x->snd.p_sender = &mtx;
      media_snd_state(x)->ring = rb;
      media_qos_init_prm_t prm{};
      prm.media = x;
      prm.status = 1;
      if (rtpchannel_arq_init(prm) != 1) __builtin_trap();
    }
    other->media_id = 2;
  }
  ~rig() {
    for (tulo_media_t* x : {m.get(), other.get()}) {
      rtpchannel_arq_fin({x, nullptr, &x->snd.p_arq, nullptr, nullptr, 1});
    }
    ringbuf_fin(rb);
  }
};

rig& the_rig() {
  static rig r;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + 1544) return 0;
  rig& r = the_rig();
  const uint8_t mode = data[0];
  const size_t words = (size - 1) / 4;
  // An exact-size copy so any read past the APP data is caught.
  std::vector<uint8_t> app(data + 1, data + 1 + 4 * words);
  tulo_media_t* m = r.m.get();
  m->bl_mcast = (mode & 2) != 0 ? 1 : 0;
  m->n_link = (mode & 4) != 0 ? 1 : 0;
  m->p_link[0] = r.other.get();
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x0A000001u + (mode >> 4));
  rtpchannel_fb_prm_t fb{};
  fb.media = m;
  fb.data = app.empty() ? nullptr : app.data();
  fb.src_addr = &from;
  fb.src_addrlen = sizeof from;
  fb.kind = 1;
  fb.result = -1;
  fb.subtype = (mode & 1) != 0 ? 10 : 3;
  fb.rtcp_len = static_cast<uint16_t>(words + 1);
  if (rtpchannel_arq_rcv_nack(fb) > static_cast<int32_t>(PKT_SIZE) * ARQ_NACK_WALK_MAX) __builtin_trap();
  // The shaper's part: what waits goes out, so the next input starts over.
  tmv old{}, now{};
  tmv_get(&now);
  tmv_sub_usec(&now, 500000, &old);
  int guard = 0;
  while (r.rb->curr != nullptr && r.rb->curr->state != RINGBUF_ST_UNSENT && guard++ < 4 * PKTS)
    ringbuf_set_sent(r.rb, &old, 0);
  return 0;
}
