// label: threads
// The NACK service's decisions in the media's send packet log (its writer
// runs on a thread of its own).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_files.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/media/arq/arq_nack.h"
#include "tulo/media/arq/arq_snd.h"
#include "tulo/media/arq/rtpchannel_arq.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/tmv.h"

namespace {

struct RingDel {
  void operator()(ringbuf_t* rb) const { ringbuf_fin(rb); }
};

// One-entry NACK from the name field on: 8 header bytes and 12 for the entry, 20 in all. The
// entry's first word and its flag stay zero.
std::vector<uint8_t> nack3(uint16_t seq, uint32_t cnt, uint16_t rseq, uint32_t req_num = 1) {
  std::vector<uint8_t> d(20, 0);
  memcpy(d.data(), "TULO", 4);
  tulo::put_be32(d.data() + 4, req_num);
  arq_nack_set_field(d.data() + 8, ARQ_NACK_SEQ, seq);
  arq_nack_set_field(d.data() + 8, ARQ_NACK_CNT, cnt);
  arq_nack_set_field(d.data() + 8, ARQ_NACK_RSEQ, rseq);
  return d;
}

// The line without its leading time stamp.
std::string body(const std::string& line) {
  // A line without a space comes back whole.
  const size_t sp = line.find(' ');
  return sp == std::string::npos ? line : line.substr(sp + 1);
}

// Undoes the clock freeze on every way out of the test, including the early return of a failed
// ASSERT; otherwise later tests in the process would run on a stopped clock.
struct ClockGuard {
  ~ClockGuard() { tulo_clock_test_reset(); }
};

TEST(ArqLog, EachDecisionWritesItsLine) {
  // The packet sent "1 ms ago" stays 1 ms old however late this thread runs.
  ClockGuard cg;
  tulo_clock_test_freeze();
  testsupport::log_dir dir;
  tulo_ses_db_t ses{};
  // The directory is passed with a trailing slash, and the length counts that slash.
  logpkt_init((dir.path() + "/").c_str(), static_cast<uint32_t>(dir.path().size() + 1), &ses.p_logpkt);
  ASSERT_NE(ses.p_logpkt, nullptr);
  ASSERT_EQ(logpkt_open_file(ses.p_logpkt, 3, 1, 0, 1, LOGPKT_KIND_SND), 1);
  media_sender_t mtx;
  std::unique_ptr<ringbuf_t, RingDel> rb{
      ringbuf_init(tulo_media_word(TULO_MEDIA_VIDEO, 1), 0, 1 << 20, 256, 2000, 0, 0, 1, 64, 1000000, nullptr, nullptr)};
  auto m = std::make_unique<tulo_media_t>();
  m->ch_flg_sndrcv = TULO_MEDIA_SND;
  m->media_type = TULO_MEDIA_VIDEO;
  m->media_id = 1;
  m->p_ses_db = &ses;
  m->qos[Q_ARQ] = 1;
  // With the shaper on, an accepted packet is queued, and nothing here drains the queue. It is
  // therefore still waiting when the next NACK for it arrives.
  m->qos[Q_SHP] = 1;
  m->snd.buftime_us = 200000;
  m->snd.avg_pktsize = 1406;
  m->snd.p_sender = &mtx;
  media_snd_state(m.get())->ring = rb.get();
  media_qos_init_prm_t prm{};
  prm.media = m.get();
  prm.status = 1;
  ASSERT_EQ(rtpchannel_arq_init(prm), 1);
  auto* as = static_cast<arq_snd_t*>(m->snd.p_arq.ptr);
  tmv now{}, old{}, recent{};
  tmv_get(&now);
  tmv_sub_usec(&now, 100000, &old);
  tmv_sub_usec(&now, 1000, &recent);
  for (uint16_t s = 100; s < 104; s++) {
    std::vector<uint8_t> p(200, 0x5A);
    rtphdr_set(p.data(), 0, 0, s == 103, 96, s, 9000, 1);
    ASSERT_NE(ringbuf_add_entry(rb.get(), p.data(), 200, 200, 0, 0, nullptr, &now, 0, 0), nullptr);
    // 102 alone is 1 ms old; the others are 100 ms old.
    ASSERT_EQ(ringbuf_set_sent(rb.get(), s == 102 ? &recent : &old, 0), 1);
  }
  auto nack = [&](const std::vector<uint8_t>& d) {
    rtpchannel_fb_prm_t fb{};
    fb.media = m.get();
    fb.data = d.data();
    fb.kind = 1;
    fb.result = -1;
    fb.subtype = 3;
    // RTCP length is in words less one and includes the 8 bytes ahead of the name: 8 + 20 = 28
    // bytes are 7 words, so the field is 6, the same as (20 + 4) / 4.
    fb.rtcp_len = static_cast<uint16_t>((d.size() + 4) / 4);
    // What each NACK does is read from the log below.
    (void)rtpchannel_arq_rcv_nack(fb);
  };
  // Set after the service is initialised, which starts with an RTT of its own. Half of 40,000 is
  // 20,000 us: packets 100 ms old pass and 102 does not.
  arq_set_rtt(as, 40000);
  // The order matters. The first request queues 101, the second, with a higher count, finds it
  // waiting, and the third falls back to count 1. That one is logged as old although 101 still
  // waits, so the check for old requests wins.
  nack(nack3(101, 1, 103));  // queued
  nack(nack3(101, 2, 103));  // already waiting
  nack(nack3(101, 1, 103));  // old request
  nack(nack3(102, 1, 103));  // sent 1 ms ago: too early
  // Leaves no line, which is why seven NACKs give six lines.
  nack(nack3(200, 1, 203));  // unknown packet: nothing
  nack(nack3(100, 0, 250));  // reference unknown
  // Puts the count at the limit, 200,000 / 1406 = 142. The next request also needs a req_num above
  // 32 and a count from 3 to 9 to be refused, hence 40 and 5.
  as->num_arq = as->num_limit;
  nack(nack3(100, 5, 103, 40));  // the limiter
  rtpchannel_arq_fin({m.get(), nullptr, &m->snd.p_arq, nullptr, nullptr, 1});
  // The lines are written on another thread, so the file is closed and the log ended before it is
  // read.
  logpkt_close_file(ses.p_logpkt, 1, 0);
  logpkt_exit(ses.p_logpkt);

  const auto lines = testsupport::split_lines(testsupport::read_file(dir.file("logpkt_snd_c0_m1.log")));
  std::vector<std::string> bodies;
  for (const auto& l : lines) bodies.push_back(body(l));
  const std::vector<std::string> expected = {
      "########   rcv nack 101 cnt 1 prty 0 insert ######",
      "########   rcv_nack 101 stamp 9000 nackcnt 2 already in ringbuf skip######",
      "########   rcv nack 101 cnt 1 app_seq 0 old app_seq skip ######",
      "########   rcv nack 100 / rseq 250 is not set ringbuf -> stop ######",
      "########   rcv nack 100 cnt 5 prty 0 limit 142 stop 1 arq 142 -> stop ######",
  };
  ASSERT_EQ(bodies.size(), 6u) << testsupport::read_file(dir.file("logpkt_snd_c0_m1.log"));
  EXPECT_EQ(bodies[0], expected[0]);
  EXPECT_EQ(bodies[1], expected[1]);
  EXPECT_EQ(bodies[2], expected[2]);
  // The measured interval is not compared; the line is matched by its start and its end. It has no
  // entry in expected, so from here on bodies runs one index ahead.
  EXPECT_EQ(bodies[3].rfind("########   rcv nack 102 intval:", 0), 0u) << bodies[3];
  EXPECT_NE(bodies[3].find(" < rtt / 2 20000 -> stop ######"), std::string::npos) << bodies[3];
  EXPECT_EQ(bodies[4], expected[3]);
  EXPECT_EQ(bodies[5], expected[4]);
}

}  // namespace
