#include "tulo/media/arq/rtpchannel_arq.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "support/dblog_capture.h"
#include "support/param_name.h"
#include "tulo/control/tulo_media.h"
#include "tulo/media/arq/arq_nack.h"
#include "tulo/media/arq/arq_nack_br.h"
#include "tulo/media/arq/arq_snd.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"

namespace rtpchannel_arq_test {
namespace {

constexpr uint32_t BUFTIME_US = 200000;  // limiter: 142 retransmissions per interval at start
constexpr int32_t LIMIT_AT_START = static_cast<int32_t>(BUFTIME_US / 1406);

struct RingDel {
  void operator()(ringbuf_t* rb) const { ringbuf_fin(rb); }
};

tmv ago_us(int32_t us) {
  tmv now{}, t{};
  tmv_get(&now);
  tmv_sub_usec(&now, static_cast<uint32_t>(us), &t);
  return t;
}

// The ring of a sending video media (shared by its bonded links) and the
// packets in it: added, then sent at a given time.
struct ring {
  std::unique_ptr<ringbuf_t, RingDel> rb;
  media_sender_t mtx;
  ring(int32_t entsize = 2048) {
    rb.reset(ringbuf_init(tulo_media_word(TULO_MEDIA_VIDEO, 1), 0, 8 << 20, entsize, 2000, 0, 0, 1, 256, 1000000,
                          nullptr, nullptr));
  }
  // Adds one packet and sends it at `sent` (now when null).
  void add(uint16_t seq, uint32_t ts, uint32_t marker, const tmv* sent = nullptr, uint8_t parity = 0) {
    std::vector<uint8_t> p(200, 0x5A);
    rtphdr_set(p.data(), 0, 0, marker, 96, seq, ts, 0x01020304);
    tmv now{};
    tmv_get(&now);
    ASSERT_NE(ringbuf_add_entry(rb.get(), p.data(), 200, 200, parity, 0, nullptr, &now, 0, 0), nullptr);
    ASSERT_EQ(ringbuf_set_sent(rb.get(), sent, 0), 1);
  }
  // A frame of n packets from seq; the marker on its last one when `whole`.
  void frame(uint16_t seq, uint32_t n, uint32_t ts, bool whole, const tmv& sent) {
    for (uint32_t i = 0; i < n; i++) add(static_cast<uint16_t>(seq + i), ts, whole && i + 1 == n ? 1 : 0, &sent);
  }
  // Sequence numbers waiting for retransmission, in queue order.
  std::vector<uint16_t> queued() const {
    std::vector<uint16_t> out;
    for (ringbuf_ent_t* x = rb->curr; x != nullptr && out.size() < 4096; x = x->next) out.push_back(x->seq);
    return out;
  }
  // Sends everything waiting (as the shaper would).
  void drain(const tmv* at = nullptr) {
    while (rb->curr != nullptr) ASSERT_EQ(ringbuf_set_sent(rb.get(), at, 0), 1);
  }
};

// A sending video media with ARQ and a shaper (retransmissions are left
// in the ring, their bytes in the result).
struct media {
  std::unique_ptr<tulo_media_t> m = std::make_unique<tulo_media_t>();
  explicit media(ring& r, uint8_t id = 1) {
    m->ch_flg_sndrcv = TULO_MEDIA_SND;
    m->media_type = TULO_MEDIA_VIDEO;
    m->media_id = id;
    m->qos[Q_ARQ] = 1;
    m->qos[Q_SHP] = 1;
    m->snd.buftime_us = BUFTIME_US;
    m->snd.min_rate = 10000;
    m->snd.cur_rate = 500000;
    m->snd.avg_pktsize = 1406;
    m->snd.p_sender = &r.mtx;
    media_snd_state(m.get())->ring = r.rb.get();
    media_qos_init_prm_t prm{};
    prm.media = m.get();
    prm.status = 1;
    EXPECT_EQ(rtpchannel_arq_init(prm), 1);
  }
  ~media() { rtpchannel_arq_fin({m.get(), nullptr, &m->snd.p_arq, nullptr, nullptr, 1}); }
  arq_snd_t* arq() { return tulo_media_obj<arq_snd_t>(m->snd.p_arq); }
  void set_rtt(uint32_t us) { rtpchannel_arq_set_rtt(m.get(), us); }
  // Serves one NACK (APP data from the name field on): the bytes queued.
  int32_t nack(uint8_t subtype, const std::vector<uint8_t>& data, const sockaddr_in* from = nullptr) {
    rtpchannel_fb_prm_t fb{};
    fb.media = m.get();
    fb.data = data.data();
    fb.src_addr = from;
    fb.src_addrlen = from != nullptr ? sizeof *from : 0;
    fb.kind = 1;
    fb.result = -1;
    fb.rate = -1;
    fb.subtype = subtype;
    fb.rtcp_len = static_cast<uint16_t>((data.size() + 4) / 4);
    return rtpchannel_arq_rcv_nack(fb);
  }
};

void link(media& a, media& b) {
  a.m->n_link = 1;
  a.m->p_link[0] = b.m.get();
  b.m->n_link = 1;
  b.m->p_link[0] = a.m.get();
}

struct entry {
  uint16_t seq;
  uint32_t nackcnt;
  uint16_t rseq;
};

std::vector<uint8_t> nack_entries(const std::vector<entry>& es, uint32_t req_num) {
  std::vector<uint8_t> d(8 + 12 * es.size(), 0);
  memcpy(d.data(), "TULO", 4);
  tulo::put_be32(d.data() + 4, req_num);
  for (size_t i = 0; i < es.size(); i++) {
    uint8_t* e = d.data() + 8 + 12 * i;
    arq_nack_set_field(e, ARQ_NACK_SEQ, es[i].seq);
    arq_nack_set_field(e, ARQ_NACK_CNT, es[i].nackcnt);
    arq_nack_set_field(e, ARQ_NACK_RSEQ, es[i].rseq);
  }
  return d;
}

// Bit-run NACK over `words` bitmap words; flag 1: no RTT sample.
std::vector<uint8_t> nack_bitrun(uint16_t app_seq, uint16_t base, uint16_t rseq, const std::vector<uint16_t>& seqs,
                                 uint32_t req_num, uint32_t words = 1, uint32_t flag = 1) {
  std::vector<uint8_t> d(12 + 4 * words, 0);
  memcpy(d.data(), "TULO", 4);
  arq_nack_br_set_field(d.data() + 4, ARQ_NACK_BR_APP_SEQ, app_seq);
  arq_nack_br_set_field(d.data() + 4, ARQ_NACK_BR_FLAG, flag);
  arq_nack_br_set_field(d.data() + 4, ARQ_NACK_BR_REQ_NUM, req_num);
  arq_nack_br_set_field(d.data() + 4, ARQ_NACK_BR_SEQ_BASE, base);
  arq_nack_br_set_field(d.data() + 4, ARQ_NACK_BR_RSEQ, rseq);
  std::vector<uint32_t> bm(words, 0);
  for (uint16_t s : seqs) {
    uint32_t k = static_cast<uint16_t>(s - base);
    if (k < 32 * words) bm[k / 32] |= 1u << (31 - k % 32);
  }
  for (uint32_t w = 0; w < words; w++) tulo::put_be32(d.data() + 12 + 4 * w, bm[w]);
  return d;
}

sockaddr_in addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

class ArqService : public ::testing::Test {
 protected:
  void TearDown() override { tulo_clock_test_reset(); }
};

TEST_F(ArqService, DuplicateBitRunOverTwoBondedLinksServedOnce) {
  ring r;
  const tmv old = ago_us(100000);
  r.frame(100, 10, 9000, true, old);
  media a(r, 1), b(r, 2);
  link(a, b);
  const auto n = nack_bitrun(7, 102, 109, {102, 104}, 2);
  EXPECT_EQ(a.nack(10, n), 400);
  EXPECT_EQ(r.queued(), (std::vector<uint16_t>{102, 104}));
  r.drain(&old);
  // The receiver's copy of the same NACK over the other link.
  EXPECT_EQ(b.nack(10, n), 0);
  EXPECT_TRUE(r.queued().empty());
  EXPECT_EQ(ringbuf_search_seq(r.rb.get(), 102)->resend_cnt, 0);
  // A later NACK over either link is served.
  EXPECT_EQ(b.nack(10, nack_bitrun(8, 102, 109, {102}, 1)), 200);
  EXPECT_EQ(r.queued(), (std::vector<uint16_t>{102}));
}

TEST_F(ArqService, RepeatedBitRunWithoutLinksServedAgain) {
  ring r;
  const tmv old = ago_us(100000);
  r.frame(100, 10, 9000, true, old);
  media a(r);
  const auto n = nack_bitrun(7, 102, 109, {102, 104}, 2);
  EXPECT_EQ(a.nack(10, n), 400);
  r.drain(&old);
  EXPECT_EQ(a.nack(10, n), 400);
  EXPECT_EQ(r.queued(), (std::vector<uint16_t>{102, 104}));
}

TEST_F(ArqService, TooEarlyForHalfTheRoundTrip) {
  // Frozen: a starved thread between the send and the NACK must not age
  // the packet past the half round trip.
  tulo_clock_test_freeze();
  ring r;
  r.frame(100, 4, 9000, true, ago_us(10000));
  media a(r);
  a.set_rtt(40000);
  const auto n = nack_entries({{101, 1, 103}}, 1);
  EXPECT_EQ(a.nack(3, n), 0);
  EXPECT_TRUE(r.queued().empty());
  // 25 ms after the send the same request is served.
  tulo_clock_test_shift(15000);
  EXPECT_EQ(a.nack(3, n), 200);
  EXPECT_EQ(r.queued(), (std::vector<uint16_t>{101}));
}

TEST_F(ArqService, CountZeroGivesRttSampleAndSkipsHalfRttRule) {
  ring r;
  const tmv sent = ago_us(30000);
  r.frame(100, 4, 9000, true, sent);
  media a(r);
  a.set_rtt(5000000);
  EXPECT_EQ(a.nack(3, nack_entries({{101, 0, 103}}, 1)), 200);
  EXPECT_EQ(r.queued(), (std::vector<uint16_t>{101}));
  EXPECT_GE(a.arq()->rtt_us, 30000u);
  EXPECT_LT(a.arq()->rtt_us, 1000000u);
}

TEST_F(ArqService, RttSampleWithUnknownReferenceServesNothing) {
  ring r;
  r.frame(100, 4, 9000, true, ago_us(30000));
  media a(r);
  EXPECT_EQ(a.nack(3, nack_entries({{101, 0, 500}}, 1)), 0);
  EXPECT_TRUE(r.queued().empty());
}

struct PredictCase {
  const char* what;
  uint16_t seq;                    // requested, with rseq = seq - 1
  std::vector<uint16_t> expected;  // queued
};

class ArqServicePredict : public ::testing::TestWithParam<PredictCase> {};

// Frames: 100..104 with the marker on 104, parity 105, 106..109 whose
// marker is not sent yet (110 waits unsent).
TEST_P(ArqServicePredict, PredictedRequestExtendsToFrameEnd) {
  const PredictCase& c = GetParam();
  ring r;
  const tmv old = ago_us(100000);
  r.frame(100, 5, 9000, true, old);
  r.add(105, 9000, 0, &old, 1);
  r.frame(106, 4, 12000, false, old);
  std::vector<uint8_t> p(200, 0x5A);
  rtphdr_set(p.data(), 0, 0, 1, 96, 110, 12000, 0x01020304);
  tmv now{};
  tmv_get(&now);
  ASSERT_NE(ringbuf_add_entry(r.rb.get(), p.data(), 200, 200, 0, 0, nullptr, &now, 0, 0), nullptr);
  media a(r);
  const int32_t res = a.nack(3, nack_entries({{c.seq, 1, static_cast<uint16_t>(c.seq - 1)}}, 1));
  std::vector<uint16_t> q = r.queued();
  q.pop_back();  // 110, waiting as new data
  EXPECT_EQ(q, c.expected);
  EXPECT_EQ(res, static_cast<int32_t>(200 * c.expected.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ArqServicePredict,
    ::testing::Values(PredictCase{"first_packet_to_marker", 100, {100, 101, 102, 103, 104}},
                      PredictCase{"marker_packet_alone", 104, {104}},
                      PredictCase{"parity_moves_to_next_frame", 105, {106, 107, 108, 109}},
                      PredictCase{"open_frame_to_newest_sent", 107, {107, 108, 109}}),
    testsupport::name_by_what());

TEST_F(ArqService, PredictedRunsOfOneNackEndAtTheFirstFrameEnd) {
  ring r;
  const tmv old = ago_us(100000);
  r.frame(100, 5, 9000, true, old);
  r.frame(105, 5, 12000, true, old);
  media a(r);
  // The second request's run stops at the frame end fixed by the first.
  a.nack(3, nack_entries({{101, 1, 100}, {106, 1, 100}}, 2));
  EXPECT_EQ(r.queued(), (std::vector<uint16_t>{101, 102, 103, 104, 106}));
}

TEST_F(ArqService, MulticastDestinationAndItsClearing) {
  ring r;
  r.frame(100, 4, 9000, true, ago_us(100000));
  media a(r);
  a.m->bl_mcast = 1;
  a.m->r_port = 5004;
  const sockaddr_in one = addr("10.0.0.1", 7001), two = addr("10.0.0.2", 7001);
  a.nack(3, nack_entries({{101, 1, 103}}, 1), &one);
  ringbuf_ent_t* e = ringbuf_search_seq(r.rb.get(), 101);
  ASSERT_EQ(e->dest_addrlen, sizeof(sockaddr_in));
  sockaddr_in d{};
  memcpy(&d, e->dest_addr, sizeof d);
  EXPECT_EQ(d.sin_addr.s_addr, one.sin_addr.s_addr);
  EXPECT_EQ(ntohs(d.sin_port), 5004);
  // A second receiver asks for the waiting packet: it goes to the group,
  // and stays there when the first asks again.
  a.nack(3, nack_entries({{101, 2, 103}}, 1), &two);
  EXPECT_EQ(e->dest_addrlen, 0u);
  a.nack(3, nack_entries({{101, 3, 103}}, 1), &one);
  EXPECT_EQ(e->dest_addrlen, 0u);
  EXPECT_EQ(r.queued(), (std::vector<uint16_t>{101}));
}

TEST_F(ArqService, UnicastNeverTakesTheSourceAsDestination) {
  ring r;
  r.frame(100, 4, 9000, true, ago_us(100000));
  media a(r);
  a.m->r_port = 5004;
  const sockaddr_in other = addr("10.9.9.9", 7001);
  EXPECT_EQ(a.nack(3, nack_entries({{101, 1, 103}}, 1), &other), 200);
  EXPECT_EQ(ringbuf_search_seq(r.rb.get(), 101)->dest_addrlen, 0u);
}

struct LimitCase {
  const char* what;
  uint8_t subtype;
  bool predicted_run;  // one request at the head of a 1100-packet frame
};

class ArqServiceLimit : public ::testing::TestWithParam<LimitCase> {};

// A NACK that claims one request but names 1024 numbers (or one number
// whose predicted run covers a huge frame) queues no more than the
// limiter's allowance, which the next NACKs of the interval find used up.
TEST_P(ArqServiceLimit, QueuesNoMoreThanTheLimit) {
  const LimitCase& c = GetParam();
  ring r;
  r.frame(1000, 1100, 9000, true, ago_us(100000));
  media a(r);
  ASSERT_EQ(a.arq()->num_limit, LIMIT_AT_START);
  std::vector<uint16_t> all;
  for (uint16_t s = 1000; s < 2024; s++) all.push_back(s);
  const auto n = c.predicted_run ? nack_entries({{1000, 1, 999}}, 1) : nack_bitrun(1, 1000, 2099, all, 1, 32);
  const int32_t res = a.nack(c.subtype, n);
  EXPECT_EQ(r.queued().size(), static_cast<size_t>(LIMIT_AT_START));
  EXPECT_EQ(res, 200 * LIMIT_AT_START);
  EXPECT_EQ(a.arq()->num_arq, LIMIT_AT_START);
}

INSTANTIATE_TEST_SUITE_P(Nacks, ArqServiceLimit,
                         ::testing::Values(LimitCase{"bitrun_1024_numbers", 10, false},
                                           LimitCase{"entry_predicted_run", 3, true}),
                         testsupport::name_by_what());

// NACKs whose counts the limiter never refuses (count 1, one request
// claimed) queue no more bytes than the retransmission budget: half the
// total rate for a buffer time, then what the time since refills.
TEST_F(ArqService, RepairStaysWithinItsByteBudget) {
  tulo_clock_test_freeze();
  ring r;
  r.frame(1000, 1100, 9000, true, ago_us(100000));
  media a(r);
  a.m->snd.cur_rate = 100000;  // budget 50,000 bytes/s: 10,000 bytes in 200 ms
  auto flood = [&](uint16_t from, uint16_t to) {
    int32_t sum = 0;
    for (uint16_t s = from; s < to; s = static_cast<uint16_t>(s + 64)) {
      std::vector<entry> es;
      for (uint16_t k = s; k < s + 64 && k < to; k++) es.push_back({k, 1, k});
      sum += std::max(0, a.nack(3, nack_entries(es, 1)));
      r.drain();
    }
    return sum;
  };
  const int32_t first = flood(1000, 2100);
  EXPECT_LE(first, 10000);
  EXPECT_GT(first, 10000 - 200) << "the budget is spent, not refused early";
  EXPECT_GT(a.arq()->num_stop, 0);
  // 100 ms later: 5,000 bytes more, for packets not served yet.
  tulo_clock_test_shift(100000);
  const int32_t later = flood(1100, 2100);
  EXPECT_LE(later, 5000 + 200);
  EXPECT_GE(later, 5000 - 200);
}

// One request at the head of a 2100-packet frame, with the limiter and the
// byte budget out of the way: its predicted run stops after the walk bound
// of ring entries (the time the send lock is held), with a line saying so.
TEST_F(ArqService, PredictedRunStopsAtTheWalkBound) {
  ring r(4096);
  r.frame(1000, 2100, 9000, true, ago_us(100000));
  media a(r);
  a.arq()->num_limit = 100000;
  a.m->snd.cur_rate = 100000000;
  DblogCapture cap;
  EXPECT_EQ(a.nack(3, nack_entries({{1000, 1, 999}}, 1)), 200 * ARQ_NACK_WALK_MAX);
  const std::vector<uint16_t> q = r.queued();
  ASSERT_EQ(q.size(), static_cast<size_t>(ARQ_NACK_WALK_MAX));
  EXPECT_EQ(q.back(), 1000 + ARQ_NACK_WALK_MAX - 1);
  EXPECT_TRUE(cap.has("nack walk stopped after 1024 packets"));
}

TEST_F(ArqService, SmallNacksStayUnlimited) {
  ring r;
  r.frame(1000, 40, 9000, true, ago_us(100000));
  media a(r);
  a.arq()->num_arq = a.arq()->num_limit;
  EXPECT_EQ(a.nack(10, nack_bitrun(1, 1000, 1039, {1001, 1003}, 2)), 400);
}

TEST_F(ArqService, RefusedRecordsAndMalformedNacks) {
  ring r;
  r.frame(100, 4, 9000, true, ago_us(100000));
  media a(r);
  rtpchannel_fb_prm_t fb{};
  EXPECT_EQ(rtpchannel_arq_rcv_nack(fb), -1) << "no media";
  // 14 bytes of entries; a bitmap the RTCP length does not cover.
  EXPECT_EQ(a.nack(3, std::vector<uint8_t>(14, 0)), -1);
  auto br = nack_bitrun(1, 100, 103, {101}, 1);
  br.resize(8);
  EXPECT_EQ(a.nack(10, br), -1);
  // No ARQ object.
  rtpchannel_arq_fin({a.m.get(), nullptr, &a.m->snd.p_arq, nullptr, nullptr, 1});
  EXPECT_EQ(a.m->snd.p_arq.ptr, nullptr);
  EXPECT_EQ(a.nack(3, nack_entries({{101, 1, 103}}, 1)), -1);
  EXPECT_TRUE(r.queued().empty());
}

TEST_F(ArqService, InitOnlyWithTheSwitch) {
  ring r;
  tulo_media_t m{};
  m.media_type = TULO_MEDIA_VIDEO;
  m.snd.buftime_us = BUFTIME_US;
  media_qos_init_prm_t prm{};
  prm.media = &m;
  prm.status = 1;
  EXPECT_EQ(rtpchannel_arq_init(prm), 1);  // switch off
  EXPECT_EQ(m.snd.p_arq.ptr, nullptr);
  m.qos[Q_ARQ] = 1;
  EXPECT_EQ(rtpchannel_arq_init(prm), 1);
  ASSERT_EQ(m.snd.p_arq.size, sizeof(arq_snd_t));
  EXPECT_EQ(static_cast<arq_snd_t*>(m.snd.p_arq.ptr)->rtt_us, BUFTIME_US / 40);
  rtpchannel_arq_fin({&m, nullptr, &m.snd.p_arq, nullptr, nullptr, 1});
  EXPECT_EQ(m.snd.p_arq.ptr, nullptr);
}

}  // namespace
}  // namespace rtpchannel_arq_test
