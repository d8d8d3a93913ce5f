// Sequences of received datagrams through the whole receive path: parse
// and stream checks, the reorder buffer with its timed release, the
// receive buffers, frame assembly on the connection tick and the forward
// delay buffer. Input: two mode bytes, then records {u16 length, bytes,
// u8 time step in ms}.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/media/recv/frame_asm.h"
#include "tulo/media/recv/fwbuf.h"
#include "tulo/media/recv/rcvbuf.h"
#include "tulo/media/recv/reorderbuf.h"
#include "tulo/media/recv/rtprecv.h"
#include "tulo/runtime/pktbuflist.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/recvdb.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_shm.h"

namespace {

// Built once, on the first input, and kept for the life of the process. Each input borrows the
// list and the object of its media type through ses, so the teardown at the end of an input leaves
// both alone.
struct Shared {
  pktbuflist_t* list = pktbuflist_init();
  tulo_obj_t shm_v{nullptr, 0}, shm_a{nullptr, 0};
  Shared() {
    const uint16_t v = tulo_media_word(TULO_MEDIA_VIDEO, 0), a = tulo_media_word(TULO_MEDIA_AUDIO, 0);
    tulo_shm_init(&shm_v, 0x6101, &v, 1);
    tulo_shm_init(&shm_a, 0x6102, &a, 1);
  }
};

// Passes on held packets from the head while the head's time is at or before now. It stops at the
// first later one, so packets leave in the buffer's own order.
void release_due(tulo_media_t* m, const tmv* now) {
  tmv head;
  while (reorderbuf_get_head_time(m->rcv.p_reorderbuf, &head) == 1 && tmv_cmp(&head, now) <= 0) {
    reorderbuf_ent_t* e = nullptr;
    reorderbuf_get_entry(m->rcv.p_reorderbuf, &e);
    // A head time without an entry must end the loop, as the next line dereferences e.
    if (e == nullptr) break;
    rtprecv_proc_rtppkt(m, &e->pkt, &e->arrival, e->disorder);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Shared sh;
  if (size < 2 || size > 65536 || sh.list == nullptr) return 0;
  const uint8_t mode = data[0], mode2 = data[1];
  const bool video = (mode & 1) != 0;
  ireq_prm_t ir{};
  tulo_codec_rcv_t* no_codec = nullptr;
  auto m = std::make_unique<tulo_media_t>();
  tulo_ses_db_t ses{};
  tulo_connection_t conn{};
  m->ch_flg_sndrcv = TULO_MEDIA_RCV;
  m->media_type = video ? TULO_MEDIA_VIDEO : TULO_MEDIA_AUDIO;
  m->p_ses_db = &ses;
  m->synccod_rcv = no_codec;
  // Three bits give 0 to 7, folded into 0 to 5: mode 0x0D shifts to 6 and becomes 0.
  m->qos[Q_FEC] = (mode >> 1 & 7) % 6;
  m->qos[Q_SYC] = mode >> 4 & 1;
  m->qos[Q_ARC] = (mode & 0x20) != 0 ? 2 : 0;
  ses.arc_mode = (mode & 0x40) != 0 ? 5 : 2;
  ses.testmode = 3;
  ses.p_pktbuflist = sh.list;
  ses.shm = video ? sh.shm_v : sh.shm_a;
  ses.ses_mcu_tbl[0][1] = (mode2 & 0x80) != 0 ? TULO_MCU_LOCAL : TULO_MCU_NONE;
  m->rcv.n_dst = (mode & 0x80) != 0 ? 2 : 1;
  m->rcv.bl_decode = 1;
  m->rcv.dec_handler = 1;
  m->rcv.p_ireq_prm = &ir;
  // Low five bits of mode2, so 0 to 31 ms; bits 5 and 6 go to reorderbuf_init and bit 7 picks the
  // table entry above.
  m->rcv.reorder_timeout_ms = mode2 & 0x1F;
  m->rcv.p_reorderbuf = reorderbuf_init(tulo_media_get_word(m.get()), 0, (mode2 >> 5) & 3);
  m->rcv.p_recvdb = recvdb_init();
  const bool buffered = m->qos[Q_SYC] > 0 || m->qos[Q_FEC] >= 2;
  m->rcv.bl_rcvbuf = buffered ? 1 : 0;
  for (uint32_t d = 0; d < m->rcv.n_dst; d++) {
    m->rcv.dst_seq[d] = -1;
    m->rcv.p_rtdb_rcv[d] = ratedb_rcv_init();
    if (buffered)
      m->rcv.p_rcvbuf[d] = rcvbuf_init(tulo_media_get_word(m.get()), 0, d, 1 << 16, 64, m->qos[Q_SYC] > 0 ? 1 : 0, 3);
  }
  m->rcv.p_fwbuf = fwbuf_init(1 << 15, 32);
  // The connection tick below reaches the medium only through this slot.
  conn.p_media[0] = m.get();

  tmv now;
  tmv_get(&now);
  size_t off = 2;
  while (off + 2 <= size) {
    // Length bytes 06 41 are 1601, which wraps to 1; a length beyond the input is then cut to what
    // is left.
    size_t len = static_cast<size_t>(data[off] << 8 | data[off + 1]) % 1600;
    off += 2;
    if (len > size - off) len = size - off;
    // Exact-size copies: any read past a datagram is caught.
    std::vector<uint8_t> pkt(data + off, data + off + len);
    // Taken before the parse, which gets a writable buffer, so the build below starts from the
    // bytes as received.
    std::vector<uint8_t> copy = pkt;
    off += len;
    const int32_t n = static_cast<int32_t>(len);
    rtprecv_parse_rtppkt(m.get(), pkt.data(), n);
    rtprecv_pkt_t r;
    // A second route: a packet that builds goes straight into the buffers, beside whatever the
    // parse passed on.
    if (rtprecv_build_pkt(m.get(), copy.data(), n, &r) == 1) {
      for (uint32_t d = 0; d < m->rcv.n_dst; d++) {
        uint32_t notice = 0;
        rcvbuf_put_entry(m->rcv.p_rcvbuf[d], &r, &now, 0, static_cast<uint8_t>(len & 1), m->rcv.p_rtdb_rcv[d],
                         &notice);
        m->rcv.dec_ts[d] = now;
      }
      fwbuf_add_entry(m->rcv.p_fwbuf, copy.data(), n, &now, 0);
    }
    // Time moves by 0 to 255 ms per record without any waiting; a last record may lack the step
    // byte.
    if (off < size) {
      tmv_add_usec(&now, static_cast<uint32_t>(data[off]) * 1000u, &now);
      off++;
    }
    tmv later;
    // One microsecond on, so anything stamped with now is already past.
    tmv_add_usec(&now, 1, &later);
    // Release comes first so that the frame tick can use packets that fell due in this step.
    release_due(m.get(), &later);
    rcv_dec_frame_schedule_at(&conn, &later);
    rcv_mcu_forward_delayed_at(m.get(), &later);
  }
  // Whatever is still held leaves at its deadline.
  tmv end;
  // A minute ahead, far beyond the longest reorder timeout of 31 ms.
  tmv_add_usec(&now, 60000000u, &end);
  release_due(m.get(), &end);

  // Covers every slot, including those left unset when n_dst is 1 or buffering is off;
  // make_unique's value-initialisation keeps these from being stray pointers.
  for (uint32_t d = 0; d < TULO_MEDIA_DST_NUM; d++) {
    rcvbuf_fin(m->rcv.p_rcvbuf[d]);
    ratedb_rcv_fin(m->rcv.p_rtdb_rcv[d]);
  }
  fwbuf_fin(m->rcv.p_fwbuf);
  recvdb_fin(m->rcv.p_recvdb);
  reorderbuf_fin(m->rcv.p_reorderbuf);
  return 0;
}
