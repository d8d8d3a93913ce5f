// NACKs arriving on a media's real RTCP channel, through the receive
// callbacks, served from its send ring buffer straight onto its RTP
// channel (no shaper).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "support/chan_rig.h"
#include "support/rtcp_rig.h"
#include "tulo/control/tulo_media.h"
#include "tulo/media/arq/arq_nack.h"
#include "tulo/media/arq/rtpchannel_arq.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtcprecv.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"

namespace {

struct RingDel {
  void operator()(ringbuf_t* rb) const { ringbuf_fin(rb); }
};

// A sending media wired to a ring buffer, real channels and the NACK service. Members are
// destroyed in reverse order, so the channels go before the media, and the media before the ring,
// sender and session it points to.
struct Rig {
  tulo_ses_db_t ses{};
  media_sender_t mtx;
  std::unique_ptr<ringbuf_t, RingDel> rb{ringbuf_init(tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, 1 << 20, 256, 2000,
                                                      0, 0, 1, 64, 1000000, nullptr, nullptr)};
  std::unique_ptr<tulo_media_t> m = std::make_unique<tulo_media_t>();
  testsupport::rtcprig::Channels ch;
  Rig() {
    m->ch_flg_sndrcv = TULO_MEDIA_SND;
    m->media_type = TULO_MEDIA_VIDEO;
    m->p_ses_db = &ses;
    // ARQ is switched on and the shaper is not, so an accepted request goes out directly instead
    // of waiting in the ring.
    m->qos[Q_ARQ] = 1;
    m->snd.bl_ringbuf = 1;
    m->snd.buftime_us = 200000;
    m->snd.avg_pktsize = 1406;
    m->snd.p_sender = &mtx;
    media_snd_state(m.get())->ring = rb.get();
    m->rtcp_intval_us = 300000;
    EXPECT_TRUE(ch.open(m.get(), true, rtcprecv_init_cond_conf(m.get(), TULO_MEDIA_SND)));
    media_qos_init_prm_t prm{};
    prm.media = m.get();
    prm.status = 1;
    EXPECT_EQ(rtpchannel_arq_init(prm), 1);
    // Four packets sent 100 ms ago.
    tmv now{}, old{};
    tmv_get(&now);
    // A NACK for a packet sent less than half an RTT ago is turned down, so the packets are given
    // an age.
    tmv_sub_usec(&now, 100000, &old);
    for (uint16_t s = 100; s < 104; s++) {
      std::vector<uint8_t> p(300, 0x3C);
      rtphdr_set(p.data(), 0, 0, s == 103, 105, s, 9000, testsupport::chanrig::kOwnSsrc);
      EXPECT_NE(ringbuf_add_entry(rb.get(), p.data(), 300, 300, 0, 0, nullptr, &now, 0, 0), nullptr);
      // Called straight after each add, so that every packet counts as sent before the next one
      // enters and none is left waiting.
      EXPECT_EQ(ringbuf_set_sent(rb.get(), &old, 0), 1);
    }
  }
  // Runs while all members are still alive, so the service is shut down before its media and ring
  // disappear.
  ~Rig() { rtpchannel_arq_fin({m.get(), nullptr, &m->snd.p_arq, nullptr, nullptr, 1}); }
};

TEST(ArqChannel, OnlyThePeersNackIsServedAndGoesOutAtOnce) {
  Rig r;
  ASSERT_NE(r.m->snd.p_arq.ptr, nullptr);
  const auto c = testsupport::chanrig::nack_compound(101, 103);
  // The same NACK from another address on the host is dropped by the
  // channel's source filter: nothing is retransmitted.
  testsupport::chanrig::Peer stranger;
  stranger.send_to(r.ch.rtcp_port, c);
  r.ch.wake_rtcp();
  EXPECT_TRUE(r.ch.rtp_peer.recv(100).empty());
  // -1 is the value before any retransmission. Checking the ring as well as the socket shows that
  // the request was not accepted, rather than merely slow to go out.
  EXPECT_EQ(ringbuf_search_seq(r.rb.get(), 101)->resend_cnt, -1);

  r.ch.rtcp_peer.send_to(r.ch.rtcp_port, c);
  r.ch.wake_rtcp();
  const std::vector<uint8_t> got = r.ch.rtp_peer.recv(1000);
  // The whole stored packet comes back, 300 bytes with its RTP header, which is why the sequence
  // number can be parsed from it.
  ASSERT_EQ(got.size(), 300u);
  uint16_t seq = 0;
  ASSERT_GE(rtphdr_parse(got.data(), static_cast<int32_t>(got.size()), &seq, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(seq, 101);
  EXPECT_EQ(ringbuf_search_seq(r.rb.get(), 101)->resend_cnt, 1);
  EXPECT_EQ(r.rb->curr, nullptr);  // sent, nothing waits
  // One request yields one copy: nothing follows the first packet.
  EXPECT_TRUE(r.ch.rtp_peer.recv(50).empty());
}

}  // namespace
