// A shaper pass with several packets due hands them to the socket in one
// batch: against the same queue sent one call at a time, the peer gets the
// same datagrams in the same order and every entry is booked alike, a
// refused one included.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "support/dblog_capture.h"
#include "support/param_name.h"
#include "support/send_rig.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_send_loop.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/ratedb.h"

namespace {

using testsupport::sendrig::Opts;
using testsupport::sendrig::Rig;

struct FrozenClock {
  FrozenClock() { tulo_clock_test_freeze(); }
  ~FrozenClock() { tulo_clock_test_reset(); }
};

struct Pkt {
  uint32_t ts;
  uint32_t marker;
  uint32_t size;
};

void queue(Rig& r, const std::vector<Pkt>& pkts) {
  for (size_t i = 0; i < pkts.size(); i++)
    ASSERT_EQ(r.send(static_cast<uint16_t>(100 + i), pkts[i].ts, pkts[i].marker, pkts[i].size), 1) << i;
}

std::vector<std::vector<uint8_t>> received(Rig& r) {
  std::vector<std::vector<uint8_t>> out;
  for (;;) {
    std::vector<uint8_t> d = r.peer_rtp.recv(out.empty() ? 2000 : 100);
    if (d.empty()) return out;
    out.push_back(std::move(d));
  }
}

// What the booking of the sends leaves in the media, its ring and its
// RTCP session.
struct Booked {
  int32_t result = 0;
  uint32_t sent = 0;
  int32_t curr_seq = -1;
  uint32_t curr_state = 0;
  std::vector<uint32_t> states;  // of every held entry, oldest first
  int32_t bytes_data = 0;
  uint32_t avg_pktsize = 0;
  uint16_t last_sent_seq = 0;
  uint32_t frames = 0;
  uint32_t srtp_seq_hi = 0;
  uint32_t rtcp_pkts = 0;
  uint32_t rtcp_octets = 0;
  uint32_t ev = 0;
  bool operator==(const Booked&) const = default;
};

// Under the send lock.
Booked booked(Rig& r, int32_t result, uint32_t sent) {
  Booked b;
  b.result = result;
  b.sent = sent;
  const ringbuf_t* rb = r.ring();
  if (rb->curr != nullptr) {
    b.curr_seq = rb->curr->seq;
    b.curr_state = rb->curr->state;
  }
  for (uint16_t s = 100; s < 120; s++)
    if (const ringbuf_ent_t* e = ringbuf_search_seq(r.ring(), s)) b.states.push_back(e->state);
  b.bytes_data = media_snd_rates_ctrl(r.m())->bytes_data.load();
  b.avg_pktsize = r.m()->snd.avg_pktsize.load();
  b.last_sent_seq = r.m()->snd.last_sent_seq;
  b.frames = r.m()->snd_frame_cnt;
  const media_snd_link_t& st = *media_snd_state(r.m());
  b.srtp_seq_hi = st.bl_srtp_seq_hi ? st.srtp_seq_hi : 0x10000u;
  b.rtcp_pkts = r.m()->p_rtcp_s->snd.pkt_cnt;
  b.rtcp_octets = r.m()->p_rtcp_s->snd.octet_cnt;
  b.ev = r.m()->snd.p_sender->pending_events(r.m()->media_id);
  return b;
}

// The shaper pass's loop over a budget, with one send per call or with the
// runs.
Booked send_budget(Rig& r, uint32_t budget, bool runs) {
  media_snd_lock g(r.m());
  uint32_t sent = 0;
  int32_t res = 0;
  while (budget - sent > 0) {
    uint32_t b = 0, need = 0;
    res = runs ? rtp_data_send_run_from_ringbuf(r.m(), budget - sent, &need, &b, 0)
               : rtp_data_send_from_ringbuf(r.m(), budget - sent, &need, &b, 0);
    sent += b;
    if (res != 1) break;
  }
  return booked(r, res, sent);
}

Opts opts(bool srtp, uint32_t socket_send) {
  Opts o;
  o.rtpbktsize = 64000;
  o.socket_send = socket_send;
  o.real_wire = socket_send == 0 ? 1 : 0;
  if (srtp) o.srtp[0] = 1, o.srtp[1] = 2, o.srtp[2] = 1, o.srtp[3] = 2;
  return o;
}

struct SameCase {
  std::string what;
  bool srtp;
  std::vector<Pkt> pkts;
  friend void PrintTo(const SameCase& c, std::ostream* os) { *os << c.what; }
};

std::vector<SameCase> same_cases() {
  std::vector<Pkt> frag;  // a frame's fragments at the packet size, a shorter last
  for (int i = 0; i < 5; i++) frag.push_back({900, 0, 1200});
  frag.push_back({900, 1, 517});
  std::vector<Pkt> list;  // a whole packet list of the packetizer: one run
  for (int i = 0; i < 67; i++) list.push_back({900, 0, 900});
  list.push_back({900, 1, 517});
  const std::vector<Pkt> mixed = {{900, 0, 1000}, {900, 0, 1000}, {900, 1, 640},
                                  {4500, 0, 800}, {4500, 0, 800}, {4500, 1, 300}};
  return {{"fragments", false, frag},
          {"fragments with SRTP", true, frag},
          {"two frames of mixed sizes", false, mixed},
          {"two frames of mixed sizes with SRTP", true, mixed},
          {"a whole packet list with SRTP", true, list}};
}

class ShaperBatchSame : public ::testing::TestWithParam<SameCase> {};

// The pass through the socket layer's batch against the same queue sent
// one call at a time: the same datagrams, in order, and the same booking.
TEST_P(ShaperBatchSame, PassGivesTheDatagramsOfSingleSends) {
  const SameCase& c = GetParam();
  DblogCapture cap;  // also keeps the log lines off the test output
  FrozenClock fc;
  Rig batch(opts(c.srtp, 1));
  Rig one(opts(c.srtp, 1));
  ASSERT_TRUE(batch.ok() && one.ok());
  queue(batch, c.pkts);
  queue(one, c.pkts);
  uint32_t total = 0;
  for (const Pkt& p : c.pkts) total += p.size + batch.m()->srtp_addlen;

  batch.shp()->tokens = static_cast<int32_t>(total);
  tmv_get(&batch.shp()->lastsnd);
  shaper_media_send_loop(batch.m());
  const Booked want = send_budget(one, total, false);

  {
    media_snd_lock g(batch.m());
    EXPECT_EQ(booked(batch, 1, total), want);
  }
  EXPECT_EQ(want.curr_seq, -1) << "everything went";
  const auto got = received(batch);
  const auto ref = received(one);
  ASSERT_EQ(ref.size(), c.pkts.size());
  ASSERT_EQ(got.size(), ref.size());
  for (size_t i = 0; i < ref.size(); i++) EXPECT_EQ(got[i], ref[i]) << "datagram " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, ShaperBatchSame, ::testing::ValuesIn(same_cases()), testsupport::name_by_what{});

struct RefusedCase {
  std::string what;
  int err;
  int fails;  // sends refused in a row (a full socket is tried twice)
  int32_t result;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }
};

class ShaperBatchRefused : public ::testing::TestWithParam<RefusedCase> {};

// The third packet of six is refused: the run books the two before it, the
// refused one as a refused single send, and leaves the rest queued and
// unsent; the next run sends them as the single sends do.
TEST_P(ShaperBatchRefused, EntryInTheMiddleIsBookedAsASingleSend) {
  const RefusedCase& c = GetParam();
  DblogCapture cap;  // also keeps the log lines off the test output
  FrozenClock fc;
  for (bool srtp : {false, true}) {
    SCOPED_TRACE(srtp ? "SRTP" : "plain");
    Rig batch(opts(srtp, 0));
    Rig one(opts(srtp, 0));
    ASSERT_TRUE(batch.ok() && one.ok());
    std::vector<Pkt> pkts;
    for (int i = 0; i < 5; i++) pkts.push_back({900, 0, 1000});
    pkts.push_back({900, 1, 400});
    queue(batch, pkts);
    queue(one, pkts);
    for (Rig* r : {&batch, &one}) {
      r->wire.fail_errno = c.err;
      r->wire.fail_after = 2;
      r->wire.fail_next = c.fails;
    }
    const Booked want = send_budget(one, 60000, false);
    EXPECT_EQ(want.result, c.result);
    Booked want_batch = want;
    // The batch protected the packets after the refused one too: their
    // numbers count as protected (never given to other bytes).
    if (srtp) want_batch.srtp_seq_hi = 105;
    EXPECT_EQ(send_budget(batch, 60000, true), want_batch);
    EXPECT_EQ(batch.wire.rtp_seqs(), one.wire.rtp_seqs());
    EXPECT_EQ(one.wire.rtp_count(), 2u);
    // The rest, with nothing refused.
    const Booked rest = send_budget(one, 60000, false);
    EXPECT_EQ(send_budget(batch, 60000, true), rest);
    EXPECT_EQ(rest.curr_seq, -1);
    EXPECT_EQ(batch.wire.rtp_seqs(), one.wire.rtp_seqs());
    EXPECT_EQ(rtp_data_snd_tick(batch.m()), rtp_data_snd_tick(one.m()));
    const auto got = received(batch);
    const auto ref = received(one);
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i++) EXPECT_EQ(got[i], ref[i]) << "datagram " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ShaperBatchRefused,
                         ::testing::Values(RefusedCase{"full socket", EAGAIN, 2, -4},
                                           RefusedCase{"hard error", ECONNREFUSED, 1, -3}),
                         testsupport::name_by_what{});

}  // namespace
