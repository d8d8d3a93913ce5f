// label: threads
#include "tulo/media/fec/fec_enc.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/dblog_capture.h"
#include "support/fec_blocks.h"
#include "support/temp_dir.h"
#include "tools/skein_farend/fec_rebuild.h"
#include "support/tshark.h"
#include "tulo/media/fec/fec_hdr.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo_common_lin.h"
#include "tulo/media/fec/fec_prty_ctl.h"

namespace {

using testsupport::FecMode;
using testsupport::FecOriginal;
using testsupport::FecRebuild;

constexpr uint8_t PT = 96;
constexpr uint32_t SSRC_IN = 0x11111111;
constexpr uint32_t SSRC = 0x22222222;

struct Sent {
  std::vector<uint8_t> pkt;
  int32_t run_shaper;
  const tmv* frm_time;
  uint32_t bl_fipic;
  send_parity_t parity;
  std::thread::id tid;
  std::chrono::steady_clock::time_point t;
};

// The send callback's far side: every packet as it was handed over.
struct Sink {
  std::mutex m;
  std::vector<Sent> v;
  int max_sleep_us = 0;  // sleeps up to this long per packet
  fec_enc_t* reset_enc = nullptr;  // signals discontinuities from inside sends, as the send path may
  std::mt19937 rng{7};
  // The send of packet number hold_at (from 1) waits for release(): the
  // encoder thread stands at a known place however the scheduler runs it.
  size_t hold_at = 0;
  bool released = false;
  std::condition_variable cv;

  static int32_t cb(void* ctx, const send_pkt_t& p) {
    auto* s = static_cast<Sink*>(ctx);
    int sleep_us = 0;
    {
      std::lock_guard<std::mutex> lk(s->m);
      s->v.push_back(Sent{std::vector<uint8_t>(p.pkt, p.pkt + p.size), static_cast<int32_t>(p.run_shaper), p.frm_time,
                          p.bl_fipic, p.parity, std::this_thread::get_id(), std::chrono::steady_clock::now()});
      if (s->max_sleep_us > 0) sleep_us = static_cast<int>(s->rng() % static_cast<uint32_t>(s->max_sleep_us));
      if (s->reset_enc != nullptr && s->rng() % 64 == 0) fec_enc_set_discontinuity(s->reset_enc);
    }
    {
      std::unique_lock<std::mutex> lk(s->m);
      if (s->hold_at != 0 && s->v.size() == s->hold_at) s->cv.wait(lk, [s] { return s->released; });
    }
    if (sleep_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
    return 1;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(m);
      released = true;
    }
    cv.notify_all();
  }
  std::vector<Sent> take() {
    std::lock_guard<std::mutex> lk(m);
    return v;
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(m);
    return v.size();
  }
  // A guard against a hang, not a timing under test.
  bool wait_for(size_t n, int ms = 10000) {
    for (int i = 0; i < ms; i++) {
      if (size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

struct EncDel {
  void operator()(fec_enc_t* e) const { fec_enc_fin(e); }
};
using EncPtr = std::unique_ptr<fec_enc_t, EncDel>;

struct Opts {
  uint32_t mode = FECENC_MODE_PLAIN;
  uint32_t fix_par = 4;
  uint32_t multi = 0;
  uint32_t interleave = 0;
  int32_t fps = 30;
  uint32_t n_fix_mfrm = 0;
  int32_t buftime_us = 500000;
  std::string dir = "/nonexistent/";  // parity table folder
};

struct Rig {
  DblogCapture log{DBLOG_DEBUG};
  Sink sink;
  EncPtr enc;
  explicit Rig(const Opts& o = Opts{}) {
    enc.reset(fec_enc_init(&sink, PT, 90000, tulo_media_word(TULO_MEDIA_VIDEO, 1), 0, &Sink::cb, o.fps, o.fix_par, 0,
                           0, 10, nullptr, o.multi, 0, o.buftime_us, o.dir.c_str(), o.interleave, o.mode,
                           o.n_fix_mfrm, log.handler()));
  }
  int32_t add(const std::vector<uint8_t>& p, const tmv* frm_time = nullptr, uint32_t bl_fipic = 0) {
    return fec_enc_add_pkt(enc.get(), SSRC, p.data(), static_cast<int32_t>(p.size()), frm_time, bl_fipic);
  }
};

std::vector<uint8_t> org(uint16_t seq, uint32_t ts, bool m, size_t size = 600) {
  return testsupport::rtp_test_packet(PT, seq, ts, m, SSRC_IN, size, seq * 7919u + 1);
}

struct Parsed {
  uint16_t prof = 0, xlen = 0;
  uint32_t bid = 0, bseq = 0, org = 0, par = 0;
  bool parity = false;
  uint16_t seq = 0;
  uint32_t marker = 0, pt = 0, ts = 0, ssrc = 0;
};

Parsed parse(const std::vector<uint8_t>& p) {
  Parsed r;
  r.seq = static_cast<uint16_t>(rtphdr_get_field(p.data(), RTPHDR_SEQ));
  r.marker = rtphdr_get_field(p.data(), RTPHDR_M);
  r.pt = rtphdr_get_field(p.data(), RTPHDR_PT);
  r.ts = rtphdr_get_field(p.data(), RTPHDR_TS);
  r.ssrc = rtphdr_get_field(p.data(), RTPHDR_SSRC);
  const uint8_t* x = p.data() + rtphdr_get_len(p.data());
  r.prof = tulo::get_be16(x);
  r.xlen = tulo::get_be16(x + 2);
  if (r.prof == FEC_XHDR_PROF_B) {
    const uint8_t* h = x + 4;
    r.parity = fec_hdr_ext_get_field(h, FEC_HDR_B_P) == 1;
    r.bid = fec_hdr_ext_get_field(h, FEC_HDR_B_BID);
    r.bseq = fec_hdr_ext_get_field(h, FEC_HDR_B_BSEQ);
    if (r.parity) {
      r.org = fec_hdr_ext_get_field(h, FEC_HDR_B_ORG);
      r.par = fec_hdr_ext_get_field(h, FEC_HDR_B_PAR);
    }
  } else {
    const uint8_t* h = x + 4;
    r.parity = r.prof == FEC_XHDR_PROF_A;
    r.bid = fec_hdr_payload_get_field(h, FEC_HDR_A_BID);
    r.bseq = fec_hdr_payload_get_field(h, FEC_HDR_A_BSEQ);
    r.org = fec_hdr_payload_get_field(h, FEC_HDR_A_ORG);
    r.par = fec_hdr_payload_get_field(h, FEC_HDR_A_PAR);
  }
  return r;
}

// Originals out of a receiver that got `pkts` minus the indexes in drop,
// keyed by sequence number.
std::map<uint16_t, FecOriginal> receive(FecMode mode, const std::vector<Sent>& pkts, const std::set<size_t>& drop) {
  FecRebuild rb(mode, PT);
  std::vector<FecOriginal> out;
  for (size_t i = 0; i < pkts.size(); i++) {
    if (drop.count(i) == 0) rb.add(pkts[i].pkt.data(), static_cast<int32_t>(pkts[i].pkt.size()), out);
  }
  rb.flush(out);
  std::map<uint16_t, FecOriginal> m;
  for (auto& o : out) m[o.seq] = o;
  return m;
}

TEST(FecEnc, RefusesZeroFrameRate) {
  Opts o;
  o.fps = 0;
  Rig r(o);
  EXPECT_EQ(r.enc, nullptr);
  EXPECT_TRUE(r.log.has("invalid fps 0"));
}

TEST(FecEnc, PlainFrameSendsOriginalsThenParityBeforeAddReturns) {
  Rig r;
  ASSERT_NE(r.enc, nullptr);
  const uint16_t seq0 = r.enc->seq;
  const tmv a5{};
  for (uint16_t i = 0; i < 4; i++) EXPECT_EQ(r.add(org(100 + i, 3000, false), &a5, 7), 1);
  EXPECT_EQ(r.sink.size(), 0u);
  EXPECT_EQ(r.add(org(104, 3000, true), &a5, 7), 1);
  // All of it is out when the call returns: nothing waits on the thread.
  const auto v = r.sink.take();
  ASSERT_EQ(v.size(), 9u);
  uint32_t bid = parse(v[0].pkt).bid;
  for (uint32_t i = 0; i < 9; i++) {
    const Parsed p = parse(v[i].pkt);
    SCOPED_TRACE(i);
    EXPECT_EQ(p.seq, static_cast<uint16_t>(seq0 + i));
    EXPECT_EQ(p.bseq, i);
    EXPECT_EQ(p.org, 5u);
    EXPECT_EQ(p.par, 4u);
    EXPECT_EQ(p.bid, bid);
    EXPECT_EQ(p.parity, i >= 5);
    EXPECT_EQ(p.pt, PT);
    if (i < 5) {
      EXPECT_EQ(p.prof, PT);  // form 2: the payload type as profile, length 3
      EXPECT_EQ(p.xlen, FEC_XHDR_LEN_ORG);
      EXPECT_EQ(p.ssrc, SSRC);
      EXPECT_EQ(v[i].pkt.size(), 616u);
      EXPECT_EQ(tulo::get_be32(v[i].pkt.data() + 24), 616u);
      EXPECT_EQ(v[i].run_shaper, 1);
      EXPECT_EQ(v[i].frm_time, &a5);
      EXPECT_EQ(v[i].bl_fipic, 7u);
      EXPECT_EQ(v[i].parity, send_parity_t::original);
      EXPECT_EQ(v[i].tid, std::this_thread::get_id());
    } else {
      EXPECT_EQ(p.prof, FEC_XHDR_PROF_A);
      EXPECT_EQ(p.ssrc, SSRC);  // the originals' stream, not the SSRC they were handed in with
      EXPECT_EQ(p.ts, 3000u);
      EXPECT_EQ(p.marker, 0u);
      EXPECT_EQ(v[i].pkt.size(), 616u + 24u);
      EXPECT_EQ(v[i].run_shaper, i == 8 ? 1 : 0);
      EXPECT_EQ(v[i].frm_time, nullptr);
      EXPECT_EQ(v[i].parity, send_parity_t::parity);
      EXPECT_NE(v[i].tid, std::this_thread::get_id());  // tuFecE
    }
  }
}

// Every pattern of up to n_par losses among originals and parity: the
// erasure decoders give back each lost original byte for byte.
TEST(FecEnc, PlainRoundTripRebuildsEveryDroppedOriginal) {
  Rig r;
  ASSERT_NE(r.enc, nullptr);
  std::vector<std::vector<uint8_t>> in;
  for (uint16_t i = 0; i < 5; i++) in.push_back(org(200 + i, 9000, i == 4, 300 + 211 * i));
  for (auto& p : in) r.add(p);
  const auto v = r.sink.take();
  ASSERT_EQ(v.size(), 9u);
  const auto all = receive(FecMode::plain, v, {});
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    const auto& o = all.at(parse(v[i].pkt).seq);
    ASSERT_EQ(o.pkt.size(), in[i].size());
    EXPECT_EQ(0, memcmp(o.pkt.data() + 12, in[i].data() + 12, in[i].size() - 12)) << i;
  }
  const std::vector<std::set<size_t>> drops = {{0}, {4}, {0, 1, 2, 3}, {1, 3, 5, 8}, {0, 2, 4, 6}, {5, 6, 7, 8}};
  for (const auto& d : drops) {
    const auto got = receive(FecMode::plain, v, d);
    ASSERT_EQ(got.size(), 5u);
    for (const auto& [seq, o] : got) {
      EXPECT_EQ(o.pkt, all.at(seq).pkt) << "seq " << seq;
    }
  }
  // One loss more than the parity: nothing is made up.
  const auto five = receive(FecMode::plain, v, {0, 1, 2, 3, 5});
  EXPECT_EQ(five.size(), 1u);
}

TEST(FecEnc, PlainFrameWithoutMarkerClosesAtTheNextTimestamp) {
  Rig r;
  ASSERT_NE(r.enc, nullptr);
  r.add(org(1, 100, false));
  r.add(org(2, 100, false));
  EXPECT_EQ(r.sink.size(), 0u);
  r.add(org(3, 200, false));
  const auto v = r.sink.take();
  ASSERT_EQ(v.size(), 2u + 4u);
  EXPECT_EQ(parse(v[0].pkt).org, 2u);
  EXPECT_EQ(r.enc->block[r.enc->cur].count, 1u);  // the new packet opened the next block
  r.add(org(4, 200, true));
  const auto w = r.sink.take();
  ASSERT_EQ(w.size(), 6u + 2u + 4u);
  EXPECT_EQ(parse(w[6].pkt).org, 2u);
  EXPECT_EQ(rtphdr_get_field(w[7].pkt.data(), RTPHDR_M), 1u);
}

TEST(FecEnc, PlainGapClosesWithoutParityAndSkipsTheCounter) {
  Rig r;
  ASSERT_NE(r.enc, nullptr);
  const uint16_t seq0 = r.enc->seq;
  r.add(org(10, 100, false));
  r.add(org(11, 100, false));
  r.add(org(14, 100, true));  // 12 and 13 lost
  const auto v = r.sink.take();
  // The two before the gap without parity, then the frame's last packet
  // alone, two numbers on, with parity of its own.
  ASSERT_GE(v.size(), 3u);
  EXPECT_EQ(parse(v[0].pkt).par, 0u);
  EXPECT_EQ(parse(v[1].pkt).par, 0u);
  EXPECT_EQ(parse(v[0].pkt).seq, seq0);
  EXPECT_EQ(parse(v[1].pkt).seq, static_cast<uint16_t>(seq0 + 1));
  EXPECT_EQ(parse(v[2].pkt).seq, static_cast<uint16_t>(seq0 + 4));
  EXPECT_FALSE(parse(v[2].pkt).parity);
  EXPECT_TRUE(r.log.has("DSPENC seq skip:num_loss:2"));
}

TEST(FecEnc, DiscontinuityIsNoLoss) {
  Rig r;
  ASSERT_NE(r.enc, nullptr);
  r.add(org(10, 100, true));
  const uint16_t seq = r.enc->seq;
  fec_enc_set_discontinuity(r.enc.get());
  r.add(org(500, 200, true));
  EXPECT_FALSE(r.log.has("DSPENC"));
  EXPECT_EQ(r.enc->seq, static_cast<uint16_t>(seq + 1 + 2));
}

// A frame of 300 originals: blocks as the mode splits it, parity only where
// the block can carry it.
TEST(FecEnc, BlockingOfALargeFrame) {
  struct Case {
    const char* what;
    uint32_t multi;
    std::vector<uint32_t> blocks;
    bool parity;
  } cases[] = {
      {"one block a frame: 255 and 45 without parity", 0, {255, 45}, false},
      {"multi_fecblk: 223 and 77 with parity", 1, {223, 77}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Opts o;
    o.multi = c.multi;
    o.fix_par = 0;
    Rig r(o);
    ASSERT_NE(r.enc, nullptr);
    for (uint16_t i = 0; i < 300; i++) r.add(org(i, 5000, i == 299, 200));
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> per_bid;  // originals, parity
    std::vector<uint32_t> order;
    for (const auto& s : r.sink.take()) {
      const Parsed p = parse(s.pkt);
      if (per_bid.count(p.bid) == 0) order.push_back(p.bid);
      (p.parity ? per_bid[p.bid].second : per_bid[p.bid].first)++;
      if (!p.parity) {
        EXPECT_EQ(p.par > 0, c.parity);
      }
    }
    ASSERT_EQ(order.size(), c.blocks.size());
    for (size_t i = 0; i < order.size(); i++) {
      EXPECT_EQ(per_bid[order[i]].first, c.blocks[i]);
      EXPECT_EQ(per_bid[order[i]].second > 0, c.parity);
    }
  }
}

TEST(FecEnc, CodeWidthOfParityCount) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 8},  {8, 8},
                                                 {9, 12}, {16, 16}, {17, 20}, {32, 32}, {0, 0}, {33, 0}};
  for (auto [n, p] : cases) EXPECT_EQ(fec_enc_code_p(n), p) << n;
}

TEST(FecEnc, RowsBeyondTheParityAreCleared) {
  Opts o;
  o.fix_par = 5;
  Rig r(o);
  ASSERT_NE(r.enc, nullptr);
  // Rows the coding of P = 8 may leave behind: make them dirty first.
  for (auto& b : r.enc->block) memset(b.rows + 3 * RS_MEM_COLUMN, 0xAB, 8 * RS_MEM_COLUMN);
  for (uint16_t i = 0; i < 3; i++) r.add(org(i, 1, i == 2));
  ASSERT_EQ(r.sink.size(), 8u);
  const fec_block_t& b = r.enc->block[1 - r.enc->cur];
  for (uint32_t row = 3 + 5; row < 3 + 8; row++) {
    const uint8_t* p = b.rows + row * RS_MEM_COLUMN;
    EXPECT_TRUE(std::all_of(p, p + RS_MEM_COLUMN, [](uint8_t x) { return x == 0; })) << row;
  }
}

// Originals near the 1516-byte buffer: parity only while its packet fits,
// and an original too large to re-send is neither sent nor counted.
TEST(FecEnc, PacketSizesAtTheBufferLimit) {
  for (uint32_t size = 1470; size <= 1502; size++) {
    SCOPED_TRACE(size);
    Rig r;
    ASSERT_NE(r.enc, nullptr);
    r.add(org(1, 10, false, 300));
    r.add(org(2, 10, true, size));
    const auto v = r.sink.take();
    uint32_t originals = 0, parity = 0;
    for (const auto& s : v) {
      EXPECT_LE(s.pkt.size(), FECENC_PKT_BUF_SIZE);
      const Parsed p = parse(s.pkt);
      (p.parity ? parity : originals)++;
      if (!p.parity) {
        EXPECT_EQ(p.org, size + 16 < 1516 ? 2u : 1u);
      }
    }
    EXPECT_EQ(originals, size + 16 < 1516 ? 2u : 1u);
    // Alone, the 300-byte original gets min(4, 2 x 1) parity.
    EXPECT_EQ(parity, size <= FECENC_MAX_ORG_WITH_PARITY ? 4u : size + 16 >= 1516 ? 2u : 0u);
  }
}

TEST(FecEnc, RefusesPacketsItCannotHold) {
  Rig r;
  ASSERT_NE(r.enc, nullptr);
  std::vector<uint8_t> big = org(1, 1, false, 2033);
  EXPECT_EQ(r.add(big), -1);
  std::vector<uint8_t> tiny(11, 0x80);
  EXPECT_EQ(r.add(tiny), -1);
  std::vector<uint8_t> csrc = org(1, 1, false, 20);
  rtphdr_set_field(csrc.data(), RTPHDR_CC, 15);  // its CSRC list would run past the packet
  EXPECT_EQ(r.add(csrc), -1);
  EXPECT_EQ(r.add(org(1, 1, false, 2032)), 1);
}

TEST(FecEnc, FramesPerBlockKnownAnswers) {
  struct Case {
    const char* what;
    int32_t fps;
    uint32_t interleave, n_fix, low_rate;
    uint32_t want_n, want_budget;
  } cases[] = {
      {"fps 30, 500 ms buffer, 100 ms RTT", 30, 0, 0, 0, 6, 370000},
      {"capped by the configured 5", 30, 0, 5, 0, 5, 370000},
      {"low rate keeps 6", 30, 0, 0, 1, 6, 370000},
      {"interleave at fps 25 reserves 66 ms", 25, 1, 0, 0, 5, 304000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Opts o;
    o.fps = c.fps;
    o.interleave = c.interleave;
    o.n_fix_mfrm = c.n_fix;
    o.mode = FECENC_MODE_MARTEN;
    Rig r(o);
    ASSERT_NE(r.enc, nullptr);
    r.enc->low_rate = c.low_rate;
    EXPECT_EQ(fec_enc_calc_mfrm(r.enc.get()), c.want_n);
    EXPECT_EQ(r.enc->budget_us, c.want_budget);
  }
}

// MARTEN: each original goes out at once as form 4; the block's parity
// follows in bursts around the interleave pause.
TEST(FecEnc, MartenOriginalsAtOnceParityInBursts) {
  struct Case {
    const char* what;
    uint32_t n_par;
    int pause_after;  // parity packets before the pause, 0 none
  } cases[] = {
      {"16 parity as 11 and 5", 16, 11},
      {"3 parity without a pause", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Opts o;
    o.mode = FECENC_MODE_MARTEN;
    o.interleave = 1;
    o.fix_par = c.n_par;
    Rig r(o);
    ASSERT_NE(r.enc, nullptr);
    ASSERT_GE(r.enc->n_mfrm, 0u);
    std::vector<std::vector<uint8_t>> in;
    for (uint16_t i = 0; i < 10; i++) in.push_back(org(40 + i, 777, i == 9, 100 + 50 * i));
    for (size_t i = 0; i < in.size(); i++) {
      EXPECT_EQ(r.add(in[i]), 1);
      EXPECT_EQ(r.sink.size(), i + 1);  // sent at once
    }
    EXPECT_GT(r.enc->n_mfrm, 1u);
    const uint32_t k = r.enc->cur;
    fec_enc_close_mfrm_blk(r.enc.get(), SSRC, 0, 0, static_cast<int32_t>(k), 0);
    ASSERT_TRUE(r.sink.wait_for(10 + c.n_par));
    const auto v = r.sink.take();
    ASSERT_EQ(v.size(), 10u + c.n_par);
    for (size_t i = 0; i < 10; i++) {
      const Parsed p = parse(v[i].pkt);
      EXPECT_EQ(p.pt, FEC_MARTEN_PT);
      EXPECT_EQ(p.xlen, FEC_XHDR_LEN_B_SYNC);
      EXPECT_EQ(p.bseq, i);
      EXPECT_EQ(p.marker, 0u);
      EXPECT_EQ(p.ts, 777u);
      EXPECT_EQ(v[i].run_shaper, i == 9 ? 1 : 0);
      EXPECT_EQ(tulo::get_be32(v[i].pkt.data() + 20), in[i].size());
      EXPECT_EQ(rtphdr_get_field(v[i].pkt.data() + 24, RTPHDR_SEQ), 40u + i);
      EXPECT_EQ(0, memcmp(v[i].pkt.data() + 36, in[i].data() + 12, in[i].size() - 12));
    }
    for (size_t i = 11; i < v.size(); i++) {
      const Parsed p = parse(v[i].pkt);
      EXPECT_EQ(p.xlen, FEC_XHDR_LEN_B_PARITY);
      EXPECT_EQ(p.bseq, i);
      EXPECT_EQ(p.org, 10u);
      EXPECT_EQ(p.par, c.n_par);
    }
    // A wait is never shorter than asked; a busy machine may add gaps
    // elsewhere, so only the pause itself is timed.
    if (c.pause_after > 0) {
      const size_t at = 10 + static_cast<size_t>(c.pause_after);
      EXPECT_GE(v[at].t - v[at - 1].t, std::chrono::milliseconds(25)) << "the pause after the first burst";
    }
    // Losses up to the parity come back.
    std::set<size_t> drop;
    for (size_t i = 0; i < c.n_par && i < 10; i++) drop.insert(i);
    const auto got = receive(FecMode::renumbered, v, drop);
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < 10; i++) {
      const auto& o2 = got.at(static_cast<uint16_t>(40 + i));
      ASSERT_EQ(o2.pkt.size(), in[i].size());
      EXPECT_EQ(0, memcmp(o2.pkt.data() + 12, in[i].data() + 12, in[i].size() - 12));
    }
  }
}

// The blocks of a MARTEN run as the thread sent them: originals and
// parity per block id, in the order the ids first appear.
struct MartenBlock {
  uint32_t bid = 0, originals = 0, parity = 0, org = 0, par = 0;
};
std::vector<MartenBlock> marten_blocks(const std::vector<Sent>& v) {
  std::vector<MartenBlock> out;
  for (const Sent& s : v) {
    const Parsed p = parse(s.pkt);
    auto it = std::find_if(out.begin(), out.end(), [&](const MartenBlock& b) { return b.bid == p.bid; });
    if (it == out.end()) it = out.insert(out.end(), MartenBlock{p.bid});
    if (p.parity) {
      it->parity++;
      it->org = p.org;
      it->par = p.par;
    } else {
      it->originals++;
    }
  }
  return out;
}

struct ClockFreeze {
  ClockFreeze() { tulo_clock_test_freeze(); }  // no block closes by its deadline
  ~ClockFreeze() { tulo_clock_test_reset(); }
};

// A multi-frame block closes before the frame that would take it past 223
// originals: announced with 220 packets, the second frame starts a new
// block and the first block's 10 originals get their parity.
TEST(FecEnc, MartenBlockClosesBeforeAFramePastTheOriginalLimit) {
  ClockFreeze cf;
  Opts o;
  o.mode = FECENC_MODE_MARTEN;
  Rig r(o);
  ASSERT_NE(r.enc, nullptr);
  for (uint16_t i = 0; i < 10; i++) r.add(org(i, 100, i == 9));
  ASSERT_GE(r.enc->n_mfrm, 2u);
  EXPECT_EQ(r.sink.size(), 10u) << "one frame of several: no parity yet";
  fec_enc_set_frame_pktnum(r.enc.get(), 220);
  for (uint16_t i = 10; i < 15; i++) r.add(org(i, 200, false));
  ASSERT_TRUE(r.sink.wait_for(15 + 4));
  const auto blocks = marten_blocks(r.sink.take());
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].originals, 10u);
  EXPECT_EQ(blocks[0].parity, 4u);
  EXPECT_EQ(blocks[0].org, 10u);
  EXPECT_EQ(blocks[1].originals, 5u);
  EXPECT_EQ(blocks[1].parity, 0u) << "the new block is open";
}

// With multi_fecblk a frame of 230 originals fills one block to 223 and
// forces the next to close at the frame's end instead of waiting for more
// frames; its first original starts no frame.
TEST(FecEnc, MartenLargeFrameForcesTheCloseOfItsSecondBlock) {
  ClockFreeze cf;
  Opts o;
  o.mode = FECENC_MODE_MARTEN;
  o.multi = 1;
  Rig r(o);
  ASSERT_NE(r.enc, nullptr);
  for (uint16_t i = 0; i < 230; i++) r.add(org(i, 100, i == 229, 200));
  EXPECT_GE(r.enc->n_mfrm, 2u) << "the frame's end alone would not close the block";
  ASSERT_TRUE(r.sink.wait_for(230 + 2 * 4));
  const auto v = r.sink.take();
  const auto blocks = marten_blocks(v);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].originals, 223u);
  EXPECT_EQ(blocks[0].org, 223u);
  EXPECT_EQ(blocks[0].parity, 4u);
  EXPECT_EQ(blocks[1].originals, 7u);
  EXPECT_EQ(blocks[1].org, 7u);
  EXPECT_EQ(blocks[1].parity, 4u) << "closed at the frame's end";
  EXPECT_TRUE(r.log.has("over fec->num_mfrf_max_org 223, multi_fecblk mode 1"));
  EXPECT_EQ(r.enc->force_close, 0u);
  for (const Sent& s : v) {
    const Parsed p = parse(s.pkt);
    if (p.parity || p.bseq != 0) continue;
    const uint32_t fs = fec_hdr_ext_get_field(s.pkt.data() + 16, FEC_HDR_B_FRAME_START);
    EXPECT_EQ(fs, p.bid == blocks[0].bid ? 1u : 0u) << "block " << p.bid;
  }
}

// A parity table whose count for 20 or more originals exceeds 32: the
// frame that needs it closes the block at once (25 originals, parity
// capped at the originals) and the block takes one frame less from then.
TEST(FecEnc, MartenBlockClosesWhenItsParityWouldPassTheMaximum) {
  ClockFreeze cf;
  testsupport::temp_dir dir;
  {
    std::vector<uint8_t> t(64 + FECENC_MAX_ORGPKTNUM, 0);
    tulo::put_be32(t.data(), 1);                     // loss rows
    tulo::put_be32(t.data() + 4, 1);                 // retransmission columns
    tulo::put_be32(t.data() + 8, FECENC_MAX_ORGPKTNUM);  // originals
    tulo::put_be32(t.data() + 16, 1);                // loss step
    tulo::put_be32(t.data() + 20, 1000);             // scale
    for (uint32_t i = 0; i < FECENC_MAX_ORGPKTNUM; i++) t[64 + i] = static_cast<uint8_t>(i + 1 >= 20 ? 40 : 4);
    FILE* f = fopen((dir.dir() + FEC_PRTY_TBL_FILE).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(t.data(), 1, t.size(), f), t.size());
    fclose(f);
  }
  Opts o;
  o.mode = FECENC_MODE_MARTEN;
  o.fix_par = 0;
  o.dir = dir.dir();
  Rig r(o);
  ASSERT_NE(r.enc, nullptr);
  ASSERT_NE(r.enc->ctl->table, nullptr);
  for (uint16_t i = 0; i < 10; i++) r.add(org(i, 100, i == 9));
  const uint32_t n_mfrm = r.enc->n_mfrm;
  ASSERT_GE(n_mfrm, 3u);
  EXPECT_EQ(r.sink.size(), 10u) << "4 parity for 10: the block stays open";
  for (uint16_t i = 10; i < 25; i++) r.add(org(i, 200, i == 24));
  ASSERT_TRUE(r.sink.wait_for(25 + 25));
  const auto blocks = marten_blocks(r.sink.take());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].originals, 25u);
  EXPECT_EQ(blocks[0].org, 25u);
  EXPECT_EQ(blocks[0].par, 25u);
  EXPECT_EQ(blocks[0].parity, 25u);
  EXPECT_EQ(r.enc->n_mfrm, n_mfrm - 1);
  EXPECT_TRUE(r.log.has("needed num_par exceeds 32 (num_org 25)"));
}

TEST(FecEnc, MartenSizesAtTheLimit) {
  Opts o;
  o.mode = FECENC_MODE_MARTEN;
  Rig r(o);
  ASSERT_NE(r.enc, nullptr);
  for (uint32_t size : {1444u, 1445u, 1499u, 2032u}) {
    const size_t before = r.sink.size();
    r.add(org(static_cast<uint16_t>(size), 1, false, size));
    EXPECT_EQ(r.sink.size() - before, size < 1445 ? 1u : 0u) << size;
  }
}

// Stop at any moment, with a send callback that takes its time: fin never
// hangs, and nothing races (TSan).
TEST(FecEnc, MartenStressStopAtRandomMoments) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; round++) {
    Opts o;
    o.mode = round % 4 == 3 ? FECENC_MODE_MARTEN2 : FECENC_MODE_MARTEN;
    o.interleave = 1;
    o.fix_par = 1 + rng() % 32;
    o.n_fix_mfrm = rng() % 3;
    Rig r(o);
    ASSERT_NE(r.enc, nullptr);
    r.sink.max_sleep_us = 100;
    r.sink.reset_enc = r.enc.get();
    const int n = static_cast<int>(rng() % 250);
    uint16_t seq = static_cast<uint16_t>(rng());
    uint32_t ts = 0;
    for (int i = 0; i < n; i++) {
      const bool m = rng() % 8 == 0;
      if (rng() % 50 == 0) seq++;  // a loss now and then
      r.add(org(seq++, ts, m, 20 + rng() % 1400));
      if (m) ts += 3000;
      if (rng() % 16 == 0) fec_enc_close_mfrm_blk(r.enc.get(), SSRC, 0, 0, static_cast<int32_t>(r.enc->cur), 0);
      if (rng() % 32 == 0) {
        const int32_t due = fec_enc_block_is_due(r.enc.get());
        EXPECT_TRUE(due == 0 || due == 1) << due;
      }
      if (rng() % 64 == 0) {
        fec_prty_prm_t prm{100000, 0.05, 0, 500000};
        fec_enc_update(r.enc.get(), &prm);
      }
    }
    if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    r.enc.reset();  // fin
  }
}

TEST(FecEnc, StopDuringAParityPause) {
  Opts o;
  o.mode = FECENC_MODE_MARTEN;
  o.interleave = 1;
  o.fix_par = 16;
  Rig r(o);
  ASSERT_NE(r.enc, nullptr);
  // The first burst's last parity packet is held until the stop is under
  // way: the pause after it must end with the stop, however late this
  // thread runs.
  r.sink.hold_at = 10 + 11;
  for (uint16_t i = 0; i < 10; i++) r.add(org(i, 1, i == 9));
  fec_enc_close_mfrm_blk(r.enc.get(), SSRC, 0, 0, static_cast<int32_t>(r.enc->cur), 0);
  ASSERT_TRUE(r.sink.wait_for(10 + 11));
  fec_enc_t* e = r.enc.get();
  std::thread stopper([&r] { r.enc.reset(); });
  for (int i = 0; i < 10000; i++) {  // a guard against a hang
    {
      tulo_lock_t lk(e->ho.mtx);
      if (e->ho.stop) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.sink.release();
  stopper.join();
  EXPECT_EQ(r.sink.size(), 21u);  // the pause ended with the stop; the rest was not sent
  EXPECT_TRUE(r.log.has("] end"));
}

// The encoder's packets as a standard dissector reads them: the
// extension profiles and lengths of the four forms, nothing malformed.
TEST(FecEnc, TsharkDissectsBothModes) {
  if (!testsupport::have_tools({"tshark"})) GTEST_SKIP() << "tshark is not installed";
  struct Case {
    const char* what;
    uint32_t mode;
    const char* org_row;
    const char* par_row;
  } cases[] = {
      {"plain", FECENC_MODE_PLAIN, "96#0x0060#3", "96#0x006d#0"},
      {"MARTEN", FECENC_MODE_MARTEN, "109#0x0079#5", "109#0x0079#2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Opts o;
    o.mode = c.mode;
    Rig r(o);
    ASSERT_NE(r.enc, nullptr);
    for (uint16_t i = 0; i < 6; i++) r.add(org(300 + i, 90, i == 5, 200 + 200 * i));
    if (c.mode != FECENC_MODE_PLAIN)
      fec_enc_close_mfrm_blk(r.enc.get(), SSRC, 0, 0, static_cast<int32_t>(r.enc->cur), 0);
    ASSERT_TRUE(r.sink.wait_for(10));
    std::vector<std::vector<uint8_t>> pkts;
    for (const auto& sent : r.sink.take()) pkts.push_back(sent.pkt);
    ASSERT_EQ(pkts.size(), 10u);
    const std::string pcap = testsupport::temp_path("fec_enc") + ".pcap";
    ASSERT_TRUE(testsupport::write_udp_pcap(pcap, 40200, 40202, pkts));
    const std::string decode = "-d udp.port==40202,rtp ";
    int st = 0;
    const std::string fields = testsupport::tshark_run(
        pcap, decode + "-T fields -E separator=# -e rtp.p_type -e rtp.ext.profile -e rtp.ext.len", &st);
    ASSERT_EQ(st, 0) << fields;
    const auto rows = testsupport::tshark_rows(fields);
    ASSERT_EQ(rows.size(), 10u) << fields;
    for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i], i < 6 ? c.org_row : c.par_row) << i;
    EXPECT_FALSE(testsupport::tshark_has_malformed(testsupport::tshark_run(pcap, decode + "-V")));
    if (!HasFailure()) std::remove(pcap.c_str());
  }
}

// A block's originals count and header template set by hand, and the
// parity count recomputed from the control for that count.
TEST(FecEnc, PrepareBlockAndSetTheParityCountFromItsOriginals) {
  DblogCapture cap;
  auto enc = std::make_unique<fec_enc_t>();
  enc->mode = FECENC_MODE_PLAIN;
  fec_block_t& b = enc->block[1];
  b.maxlen = 900;
  b.bseq = 4;
  b.frames = 2;
  uint8_t hdr[12] = {0x80, 96, 0, 7, 0, 0, 0, 9, 1, 2, 3, 4};
  ASSERT_EQ(fec_enc_prepare_block(enc.get(), 10, hdr, 1), 1);
  EXPECT_EQ(b.maxlen, 0u);
  EXPECT_EQ(b.bseq, 0);
  EXPECT_EQ(b.frames, 0u);
  EXPECT_EQ(b.n_org, 10);
  hdr[0] |= 0x10;  // X set in the template
  EXPECT_EQ(memcmp(b.hdr, hdr, 12), 0);
  EXPECT_EQ(fec_enc_prepare_block(enc.get(), 10, nullptr, 2), -1);
  EXPECT_EQ(fec_enc_prepare_block(nullptr, 10, nullptr, 0), -1);

  const std::string dir = testsupport::temp_path("fecorg") + "/";
  enc->ctl = fec_prty_ctl_init(tulo_media_word(TULO_MEDIA_VIDEO, 0), 30, 0, 0, 0, 10, nullptr, 1000000, dir.c_str());
  ASSERT_NE(enc->ctl, nullptr);
  fec_prty_prm_t prm{95000, 0.1, 0, 1000000};
  fec_prty_ctl_execute(enc->ctl, &prm, nullptr);
  uint16_t want = 999;
  fec_prty_ctl_set_org(enc->ctl, 10, &want);
  b.n_par = 999;
  EXPECT_EQ(fec_enc_set_org_num(enc.get(), 1), 1);
  EXPECT_EQ(b.n_par, want);
  EXPECT_EQ(fec_enc_set_org_num(enc.get(), 2), 1);  // no such block: nothing
  EXPECT_EQ(fec_enc_set_org_num(nullptr, 0), 1);
  EXPECT_TRUE(cap.has("handle is NULL"));
  fec_prty_ctl_destroy(enc->ctl);
  enc->ctl = nullptr;
}

}  // namespace
