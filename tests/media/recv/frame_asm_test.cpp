/*
 * Exercises the two ways received packets become frame messages for the decoder task. The direct
 * way feeds raw packets to the write functions, which queue messages at once. In the buffered way
 * packets are first put into a receive buffer, a deadline is set in dec_ts, and one scheduler call
 * then walks the buffer and hands its frames on. The tests read the outcome from the message queue
 * of task 9, from the packet ring the messages refer to, and from the statistics per destination.
 * The order matters: store, set the deadline, then schedule with a later time.
 */
#include "tulo/media/recv/frame_asm.h"

#include <gtest/gtest.h>

#include <vector>

#include "media/recv/recv_rig.h"
#include "support/dblog_capture.h"
#include "tulo/control/tulo_connection.h"
#include "tulo/media/recv/rcvbuf.h"
#include "tulo/media/recv/reorderbuf.h"
#include "tulo/runtime/recvdb.h"
#include "tulo/runtime/tulo_codec_info.h"

namespace {

using recv_rig::pkt_spec;
using V = std::vector<uint32_t>;

TEST(FrameAsm, DirectModeHandsOnWholeFrames) {
  recv_rig::wired w;
  ASSERT_TRUE(w.ok());
  ireq_prm_t ir{};
  w->rcv.p_ireq_prm = &ir;
  // One frame A1 A2 A3: A1 leaves alone (a timestamp not handed on yet),
  // A2 waits, A3 ends the frame.
  std::vector<std::vector<uint8_t>> pk = {recv_rig::rtp({.seq = 1, .ts = 3000}),
                                          recv_rig::rtp({.seq = 2, .ts = 3000}),
                                          recv_rig::rtp({.seq = 3, .ts = 3000, .marker = 1})};
  for (auto& p : pk) EXPECT_EQ(rcv_write_decpkt(w.get(), 0, p.data(), static_cast<uint32_t>(p.size()), 0, 1, 0), 1);
  EXPECT_EQ(w.frames(2), (V{1, 2}));
  EXPECT_TRUE(w.tasks.nothing_queued(9));
  EXPECT_EQ(w->rcv.dst_out[0].pending_cnt, 0);

  // Audio does not gather packets: the same three packets give three messages of one packet each,
  // whatever their marker says.
  recv_rig::wired a(TULO_MEDIA_AUDIO);
  ASSERT_TRUE(a.ok());
  for (auto& p : pk) EXPECT_EQ(rcv_write_decpkt(a.get(), 0, p.data(), static_cast<uint32_t>(p.size()), 0, 1, 0), 1);
  EXPECT_EQ(a.frames(3), (V{1, 1, 1}));
  EXPECT_TRUE(a.tasks.nothing_queued(9));
}

TEST(FrameAsm, OnlyConnectionZeroHandsOn) {
  DblogCapture cap;
  recv_rig::wired w;
  ASSERT_TRUE(w.ok());
  w->connect_id = 1;
  // The refusal comes before anything is queued: the call returns -1, logs the reason and leaves
  // the decoder's queue empty.
  EXPECT_EQ(rcv_snd_dec_frame(w.get(), 0, 0, 1, 0, 1, 0, 0), -1);
  EXPECT_TRUE(cap.has("invalid connect_id"));
  EXPECT_TRUE(w.tasks.nothing_queued(9));
}

TEST(FrameAsm, FrameIntervalKeepsTheSmallest) {
  recv_rig::media m;
  tulo_codec_rcv_t cod{};
  cod.codec_id = 19;  // H.264, 90 kHz
  m->synccod_rcv = &cod;
  ireq_prm_t ir{};
  m->rcv.p_ireq_prm = &ir;
  // At 90 kHz the step 0 to 3000 is 33333 us, the repeated 3000 gives no interval, 3000 to 4500 is
  // 1500 ticks or 16666 us, and 4500 to 9000 is 50000 us, too long to replace the smallest.
  for (uint32_t ts : {0u, 3000u, 3000u, 4500u, 9000u}) {
    std::vector<uint8_t> p = recv_rig::rtp({.ts = ts});
    rcv_measure_frame_interval(m.get(), p.data());
  }
  EXPECT_EQ(ir.bl_intval_valid, 1u);
  EXPECT_EQ(ir.min_frame_intval_us, 16666u);
  // A timestamp that runs backwards, here 9000 to 100, withdraws the measurement: the valid flag
  // goes back to 0.
  std::vector<uint8_t> back = recv_rig::rtp({.ts = 100});
  rcv_measure_frame_interval(m.get(), back.data());
  EXPECT_EQ(ir.bl_intval_valid, 0u);
}

// A buffered (sync mode) media of connection 0 with one receive buffer per
// destination; frames are stored straight into the buffers.
struct Buffered {
  recv_rig::wired w;
  tulo_connection_t conn{};
  // Owns the bytes that data_buf points to. When the outer vector grows it moves the inner vectors
  // but not their heap bytes, so pointers taken from earlier packets stay good.
  std::vector<std::vector<uint8_t>> keep;
  explicit Buffered(uint32_t n_dst = 1) : w(TULO_MEDIA_VIDEO, n_dst) {
    w->qos[Q_SYC] = 1;
    w->rcv.bl_decode = 1;
    w->rcv.bl_rcvbuf = 1;
    w->rcv.p_recvdb = recvdb_init();
    w->rcv.p_reorderbuf = reorderbuf_init(0x100, 0, 2);
    for (uint32_t d = 0; d < n_dst; d++) {
      // The last two arguments select sync mode (1) and no ARQ mode (0). The mode has to agree
      // with the Q_SYC setting made above.
      w->rcv.p_rcvbuf[d] = rcvbuf_init(0x100, 0, d, 1 << 20, 512, 1, 0);
      w->dst_stat[d].bl_skip_loss_chk = 1;
    }
    conn.p_media[0] = w.get();
  }
  // This body runs before the members are destroyed, so w still holds the buffer pointers that are
  // released here.
  ~Buffered() {
    for (auto* rb : w->rcv.p_rcvbuf) rcvbuf_fin(rb);
    recvdb_fin(w->rcv.p_recvdb);
    reorderbuf_fin(w->rcv.p_reorderbuf);
  }
  // Fills the parsed form by hand instead of calling rtprecv_build_pkt. The payload starts after
  // the 12-byte RTP header, and sync -1 marks a packet that has neither the sync format nor a FEC
  // header, so its own sequence number is the key. A failed ASSERT leaves only this function; the
  // calling test runs on.
  void store(uint32_t d, uint16_t seq, uint32_t ts, uint32_t marker) {
    keep.push_back(recv_rig::rtp({.seq = seq, .ts = ts, .marker = marker}));
    rtprecv_pkt_t p{};
    p.data_buf = keep.back().data();
    p.pktsize = static_cast<int32_t>(keep.back().size());
    p.pl = p.data_buf + 12;
    p.seq = seq;
    p.ts = ts;
    p.marker = marker;
    p.sync = -1;
    tmv at{1000, 0};
    ASSERT_EQ(rcvbuf_put_entry(w->rcv.p_rcvbuf[d], &p, &at, 0, 0, nullptr, nullptr), 1);
  }
};

TEST(FrameAsm, LongFrameGoesInBatchesOfHundred) {
  Buffered b;
  ASSERT_TRUE(b.w.ok());
  // All 250 packets share one timestamp and only the last has the marker, so they form a single
  // frame. It leaves as 100 + 100 + 50 packets in three messages.
  for (uint16_t s = 1; s <= 250; s++) b.store(0, s, 9000, s == 250 ? 1 : 0);
  b.w->rcv.dec_ts[0] = tmv{1000, 0};
  reorderbuf_t* rob = b.w->rcv.p_reorderbuf;
  // Any value other than -1 will do: it makes the reset checked at the end visible.
  rob->highest_seq = 77;
  tmv now{1000, 1};
  EXPECT_EQ(rcv_dec_frame_schedule_at(&b.conn, &now), 1);
  EXPECT_EQ(b.w.frames(3), (V{100, 100, 50}));
  EXPECT_TRUE(b.w.tasks.nothing_queued(9));
  const tulo_media_dst_stat_t& q = b.w->dst_stat[0];
  // decoded counts packets while rcv_frames counts frames, so three messages still add up to one
  // received frame.
  EXPECT_EQ(q.decoded, 250u);
  EXPECT_EQ(q.rcv_frames, 1u);
  EXPECT_EQ(q.lost_frames, 0u);
  EXPECT_EQ(q.last_org_seq, 250u);
  // The last frame consumed: deadline cleared, sequence state forgotten.
  EXPECT_EQ(b.w->rcv.dec_ts[0].sec, 0);
  EXPECT_EQ(b.w->rcv.dst_seq[0], 0);
  EXPECT_EQ(b.w->rcv.p_rcvbuf[0]->state, RCVBUF_ST_RESYNC);
  EXPECT_EQ(rob->highest_seq, -1);
  EXPECT_EQ(b.w->rcv.p_recvdb->cycles, -1);
}

TEST(FrameAsm, LostPacketMakesAnIncompleteFrame) {
  Buffered b;
  ASSERT_TRUE(b.w.ok());
  b.store(0, 1, 3000, 1);
  b.store(0, 2, 6000, 0);
  b.store(0, 4, 6000, 1);  // 3 is missing
  b.store(0, 5, 9000, 1);
  b.w->rcv.dec_ts[0] = tmv{1000, 0};
  tmv now{1000, 1};
  // One call under one deadline drains all three frames. The middle one goes out with the two
  // packets it has; the gap 2 to 4 gives 4 - 2 - 1 = 1 lost packet, and only the frames at 3000
  // and 9000 count as received.
  rcv_dec_frame_schedule_at(&b.conn, &now);
  EXPECT_EQ(b.w.frames(3), (V{1, 2, 1}));
  EXPECT_TRUE(b.w.tasks.nothing_queued(9));
  const tulo_media_dst_stat_t& q = b.w->dst_stat[0];
  EXPECT_EQ(q.lost_frames, 1u);
  EXPECT_EQ(q.rcv_frames, 2u);
  EXPECT_EQ(q.lost_pkts, 1u);
  // Destination 0 tells the main task once.
  test_msg_tasks::msg r = b.w.tasks.recv(kiv_cnf);
  EXPECT_EQ(r.msgid, 0x2000au);
  EXPECT_TRUE(b.w.tasks.nothing_queued(kiv_cnf));
}

TEST(FrameAsm, EarliestDeadlineFirstTiesKeepTheFirst) {
  struct Case {
    tmv dl0, dl1;
    V order;
  };
  // With equal deadlines destination 0 goes first. In the second case destination 1 is due one
  // microsecond earlier, 9.999999 s against 10 s, so it overtakes. Both are due at 11 s, so the
  // order of the messages shows the choice.
  for (const auto& c : {Case{{10, 0}, {10, 0}, {0, 1}}, Case{{10, 0}, {9, 999999}, {1, 0}}}) {
    Buffered b(2);
    ASSERT_TRUE(b.w.ok());
    b.store(0, 1, 3000, 1);
    b.store(1, 1, 3000, 1);
    b.w->rcv.dec_ts[0] = c.dl0;
    b.w->rcv.dec_ts[1] = c.dl1;
    tmv now{11, 0};
    rcv_dec_frame_schedule_at(&b.conn, &now);
    V dests;
    b.w.frames(2, &dests);
    EXPECT_EQ(dests, c.order);
  }
}

TEST(FrameAsm, NothingDueNothingDone) {
  Buffered b;
  ASSERT_TRUE(b.w.ok());
  // The stored frame is complete, with its marker, so the deadline alone holds it back.
  b.store(0, 1, 3000, 1);
  tmv now{1000, 0};
  b.w->rcv.dec_ts[0] = now;  // due only strictly after its time
  rcv_dec_frame_schedule_at(&b.conn, &now);
  EXPECT_TRUE(b.w.tasks.nothing_queued(9));
  EXPECT_EQ(b.w->rcv.p_rcvbuf[0]->state, RCVBUF_ST_RUNNING);
}

}  // namespace

namespace {

// A sync-format frame reaches the decoder as the originals themselves: the
// embedded header (no extension bit, none follows) and the payload.
TEST(FrameAsm, SyncFormatFrameCarriesTheOriginals) {
  Buffered b;
  ASSERT_TRUE(b.w.ok());
  b.w->qos[Q_FEC] = 3;
  // All three packets share the outer timestamp 9000; the inner ones are 3000, 3000 and 6000. The
  // split into a frame of two and a frame of one therefore shows that frames follow the original's
  // timestamp, not the outer one.
  std::vector<std::vector<uint8_t>> pk = {recv_rig::sync_org(500, 9000, 20, 3000, 0, 1),
                                          recv_rig::sync_org(501, 9000, 21, 3000, 1, 1),
                                          recv_rig::sync_org(502, 9000, 22, 6000, 1, 2)};
  tmv at{1000, 0};
  for (auto& p : pk) {
    rtprecv_pkt_t r;
    // The packets go through the parser here, because the inner sequence number, timestamp and
    // marker have to be read from the embedded header; store() would leave them unset.
    ASSERT_EQ(rtprecv_build_pkt(b.w.get(), p.data(), static_cast<int32_t>(p.size()), &r), 1);
    ASSERT_EQ(rcvbuf_put_entry(b.w->rcv.p_rcvbuf[0], &r, &at, 0, 0, nullptr, nullptr), 1);
  }
  b.w->rcv.dec_ts[0] = tmv{1000, 0};
  tmv now{1000, 1};
  rcv_dec_frame_schedule_at(&b.conn, &now);
  auto [n, off] = b.w.frame_msg();
  ASSERT_EQ(n, 2u);
  auto got = b.w.ring(0, off, 2);
  ASSERT_EQ(got.size(), 2u);
  for (int i = 0; i < 2; i++) {
    std::vector<uint8_t> want = recv_rig::rtp({.seq = static_cast<uint16_t>(20 + i), .ts = 3000,
                                               .marker = static_cast<uint32_t>(i), .pt = FEC_MARTEN_PT});
    // rtp() supplies the expected header and length. Its payload is overwritten with 0xCD, the
    // byte the originals carry, so that the comparison covers the whole packet.
    std::fill(want.begin() + 12, want.end(), 0xCD);
    EXPECT_EQ(got[static_cast<size_t>(i)], want) << i;
  }
  EXPECT_EQ(b.w.frame_msg().first, 1u);  // the next frame
  const tulo_media_dst_stat_t& q = b.w->dst_stat[0];
  EXPECT_EQ(q.decoded, 3u);
  EXPECT_EQ(q.rcv_frames, 2u);
  EXPECT_EQ(q.lost_frames, 0u);
  // The statistics follow the original's number 22, not the outer number 502.
  EXPECT_EQ(q.last_org_seq, 22u);
  EXPECT_TRUE(b.w.tasks.nothing_queued(kiv_cnf));  // no loss notice
}

// Video FEC without sync: nothing here decodes blocks, so a frame waits
// until the store runs short of room, then goes on as received and the
// buffer moves past its block.
TEST(FrameAsm, FecFrameWaitsForTheStore) {
  recv_rig::wired w;
  ASSERT_TRUE(w.ok());
  w->qos[Q_FEC] = 3;
  w->rcv.bl_decode = 1;
  w->rcv.p_recvdb = recvdb_init();
  // Mode 0 is FEC. The store is kept to 3000 bytes so that a dozen packets of more than 200 bytes
  // are enough to make it run short of room.
  w->rcv.p_rcvbuf[0] = rcvbuf_init(0x100, 0, 0, 3000, 64, 0, 0);
  w->dst_stat[0].bl_skip_loss_chk = 1;
  tulo_connection_t conn{};
  conn.p_media[0] = w.get();
  std::vector<std::vector<uint8_t>> keep;
  // Gives each packet its index bseq within one block; the marker is set for index 2 only. As in
  // the sync test the parser has to read the FEC header, so the packets are built as bytes.
  auto store = [&](uint16_t seq, uint32_t bseq) {
    keep.push_back(recv_rig::fec_org(seq, 3000, bseq == 2, bseq, 3, 1, 7, 200));
    rtprecv_pkt_t r;
    ASSERT_EQ(rtprecv_build_pkt(w.get(), keep.back().data(), static_cast<int32_t>(keep.back().size()), &r), 1);
    tmv at{1000, 0};
    ASSERT_EQ(rcvbuf_put_entry(w->rcv.p_rcvbuf[0], &r, &at, 0, 0, nullptr, nullptr), 1);
  };
  store(1, 0);
  store(2, 1);
  w->rcv.dec_ts[0] = tmv{1000, 0};
  tmv now{1000, 1};
  rcv_dec_frame_schedule_at(&conn, &now);
  EXPECT_TRUE(w.tasks.nothing_queued(9));
  EXPECT_EQ(w->rcv.dec_ts[0].sec, 1000);  // still due
  // These ten packets all repeat index 2 and carry a marker, but each has a new sequence number
  // and is stored as an entry of its own. With the first two they make the twelve packets expected
  // below.
  for (uint16_t s = 3; s <= 12; s++) store(s, 2);  // the store fills up
  ASSERT_EQ(rcvbuf_is_full(w->rcv.p_rcvbuf[0], FRAME_ASM_WAIT_ROOM), 1);
  rcv_dec_frame_schedule_at(&conn, &now);
  auto [n, off] = w.frame_msg();
  EXPECT_EQ(n, 12u);  // the whole block: with FEC headers a marker does not end the walk
  // Plain-FEC originals leave without their FEC extension.
  auto got = w.ring(0, off, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 12u + 200u);
  EXPECT_EQ(rtphdr_get_field(got[0].data(), RTPHDR_X), 0u);
  EXPECT_EQ(w->rcv.p_rcvbuf[0]->state, RCVBUF_ST_RESYNC);
  // Moving past the block gives its room back, so the condition that forced the frame out no
  // longer holds.
  EXPECT_EQ(rcvbuf_is_full(w->rcv.p_rcvbuf[0], FRAME_ASM_WAIT_ROOM), 0);
  EXPECT_EQ(w->rcv.dec_ts[0].sec, 0);
  rcvbuf_fin(w->rcv.p_rcvbuf[0]);
  recvdb_fin(w->rcv.p_recvdb);
}

}  // namespace

namespace {

// Every byte of the frame record the decoder task gets.
TEST(FrameAsm, HandOffRecordLayout) {
  struct Case {
    uint8_t type;
    uint8_t dec_id;
    uint32_t dest;
    uint8_t want_sid;  // audio has no decoder slot
  };
  // Both media have decoder 3 configured. Only the video record carries that number; the audio
  // record has 0xFF in its place.
  for (const auto& c : {Case{TULO_MEDIA_VIDEO, 3, 1, 3}, Case{TULO_MEDIA_AUDIO, 3, 0, 0xFF}}) {
    recv_rig::wired w(c.type, 2);
    ASSERT_TRUE(w.ok());
    w->rcv.dec_id = c.dec_id;
    w->rcv.dst_out[c.dest].bl_old_frame = 1;
    // The distinct numbers make a swapped field show up: 7 is expected at offset 4, 1234 at offset
    // 24, and the 64-bit value is split into its high word 5 at offset 8 and its low word 6 at
    // offset 12.
    ASSERT_EQ(rcv_snd_dec_frame(w.get(), c.dest, 1234, 7, 0x0000000500000006ull, 1, 0, 1), 1);
    test_msg_tasks::msg r = w.tasks.recv(9);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.msgid, c.type == TULO_MEDIA_VIDEO ? 0x30001u : 0x30002u);
    test_payload want(40);
    want.hdr(0, c.type, 0, c.want_sid).u32(4, 7).u32(8, 5).u32(12, 6).u32(16, 1).u32(20, 0).u32(24, 1234).u32(28, 1)
        .u32(32, 1).u32(36, c.dest);
    EXPECT_EQ(want.diff(r.payload), "");
  }
}

}  // namespace

namespace {

// One sync-format frame's entries counted one by one.
TEST(FrameAsm, CountFrameInfoOfSyncEntries) {
  struct Ent {
    uint8_t exist, parity, recover, disorder;
    uint16_t seq;
  };
  struct Case {
    const char* what;
    std::vector<Ent> ents;
    rcv_frame_cnt_t want;
    uint32_t last_seq;  // recorded in the destination's statistics
  };
  auto cnt = [](int32_t rcv, int32_t loss, int32_t arq, int32_t fec, int32_t par, int32_t dis) {
    rcv_frame_cnt_t f;
    f.rcv_org = rcv;
    f.loss_org = loss;
    f.arq_org = arq;
    f.fec_org = fec;
    f.rcv_par = par;
    f.disordered = dis;
    return f;
  };
  // A gap counts the numbers between two originals: 5 then 8 gives 8 - 5 - 1 = 2. The parity entry
  // 40 between 5 and 6 opens no gap and does not become the last sequence. Recovery codes 3 and 5
  // add one each to arq_org and fec_org, and each such original also counts as lost. Code 9 adds
  // to no counter but still moves the last sequence to 5.
  const Case cases[] = {
      {"received originals", {{1, 0, 0, 0, 5}, {1, 0, 0, 0, 6}}, cnt(2, 0, 0, 0, 0, 0), 6},
      {"flagged original", {{1, 0, 0, 1, 5}}, cnt(1, 0, 0, 0, 0, 1), 5},
      {"recovered originals are also missing", {{1, 0, 3, 0, 5}, {1, 0, 5, 0, 6}}, cnt(2, 2, 1, 1, 0, 0), 6},
      {"a gap between originals is missing", {{1, 0, 0, 0, 5}, {1, 0, 0, 0, 8}}, cnt(2, 2, 0, 0, 0, 0), 8},
      {"parity counts as parity only", {{1, 0, 0, 0, 5}, {1, 1, 0, 0, 40}, {1, 0, 0, 0, 6}},
       cnt(2, 0, 0, 0, 1, 0), 6},
      {"free entries count nothing", {{0, 0, 0, 0, 5}, {1, 0, 0, 0, 6}, {0, 1, 0, 0, 7}}, cnt(1, 0, 0, 0, 0, 0), 6},
      {"unknown recovery records the sequence only", {{1, 0, 9, 0, 5}}, cnt(0, 0, 0, 0, 0, 0), 5},
  };
  for (const auto& c : cases) {
    // A fresh media and a fresh count for each case, so that neither totals nor the last sequence
    // number carry over from the one before.
    recv_rig::media m;
    rcv_frame_cnt_t f;
    for (const Ent& x : c.ents) {
      rcvbuf_ent_t e{};
      e.exist = x.exist;
      e.parity = x.parity;
      e.recover = x.recover;
      e.disorder = x.disorder;
      e.seq = x.seq;
      e.sync = 1;
      rcv_count_frame_info(&e, &f, m.get(), 0);
    }
    EXPECT_EQ(f.rcv_org, c.want.rcv_org) << c.what;
    EXPECT_EQ(f.loss_org, c.want.loss_org) << c.what;
    EXPECT_EQ(f.arq_org, c.want.arq_org) << c.what;
    EXPECT_EQ(f.fec_org, c.want.fec_org) << c.what;
    EXPECT_EQ(f.rcv_par, c.want.rcv_par) << c.what;
    EXPECT_EQ(f.disordered, c.want.disordered) << c.what;
    EXPECT_EQ(m->dst_stat[0].last_org_seq, c.last_seq) << c.what;
  }
  // The sum below reads this after a call that had no entry to count, so it relies on the type
  // starting out at zero by itself.
  rcv_frame_cnt_t f;
  rcv_count_frame_info(nullptr, &f, nullptr, 0);  // no entry: nothing
  EXPECT_EQ(f.rcv_org + f.rcv_par, 0);
}

// A sync-format frame with a parity packet and a lost original: the frame
// is incomplete and its line counts the parity that arrived.
TEST(FrameAsm, SyncFrameVerdictCountsItsParity) {
  DblogCapture cap;
  Buffered b;
  ASSERT_TRUE(b.w.ok());
  b.w.ses.testmode = 1;
  b.w->qos[Q_FEC] = 3;
  // Originals 20 and 22 arrive and 21 does not, which is the loss_org 1 in the expected log line.
  std::vector<std::vector<uint8_t>> pk = {recv_rig::sync_org(500, 9000, 20, 3000, 0, 1),
                                          recv_rig::sync_org(502, 9000, 22, 3000, 1, 1)};
  tmv at{1000, 0};
  for (auto& p : pk) {
    rtprecv_pkt_t r;
    ASSERT_EQ(rtprecv_build_pkt(b.w.get(), p.data(), static_cast<int32_t>(p.size()), &r), 1);
    ASSERT_EQ(rcvbuf_put_entry(b.w->rcv.p_rcvbuf[0], &r, &at, 0, 0, nullptr, nullptr), 1);
  }
  // The parity of the block, stored under the key after the last original.
  rcvbuf_t* rb = b.w->rcv.p_rcvbuf[0];
  // The new entry starts as a copy of the last original, so it keeps that one's timestamp and
  // belongs to the same frame. Its slot is cleared because two entries must not claim the same
  // packet bytes, and latest_ent has to move on to it or the walk would end before it.
  rcvbuf_ent_t* par = rcvbuf_next_ent(rb, rb->latest_ent);
  *par = *rb->latest_ent;
  par->parity = 1;
  par->seq = 23;
  par->slot = nullptr;
  rb->latest_ent = par;
  b.w->rcv.dec_ts[0] = tmv{1000, 0};
  tmv now{1000, 1};
  rcv_dec_frame_schedule_at(&b.conn, &now);
  // The parity is counted in the log line but not handed on: the message covers the two originals
  // only.
  EXPECT_EQ(b.w.frame_msg().first, 2u);
  EXPECT_TRUE(cap.has("incomplete frame ts 3000 rcv_org 2 loss_org 1 rcvr_org_arq 0 rcvr_org_fec 0 rcv_par 1"));
  EXPECT_EQ(b.w->dst_stat[0].lost_frames, 1u);
  EXPECT_EQ(b.w->dst_stat[0].lost_pkts, 1u);
}

// With the session's list-write switch off a frame leaves packet by
// packet, as the direct path hands them on: the first alone, the rest at
// its marker; the same frame as a list leaves at once.
TEST(FrameAsm, ListWriteSwitchOffWritesEachPacket) {
  for (uint32_t off : {0u, 1u}) {
    Buffered b;
    ASSERT_TRUE(b.w.ok());
    ireq_prm_t ir{};
    b.w->rcv.p_ireq_prm = &ir;
    b.w.ses.bl_pktlist_write_off = off;
    for (uint16_t s = 1; s <= 3; s++) b.store(0, s, 9000, s == 3 ? 1 : 0);
    b.w->rcv.dec_ts[0] = tmv{1000, 0};
    tmv now{1000, 1};
    rcv_dec_frame_schedule_at(&b.conn, &now);
    EXPECT_EQ(b.w.frames(off != 0 ? 2 : 1), off != 0 ? (V{1, 2}) : (V{3})) << off;
    EXPECT_TRUE(b.w.tasks.nothing_queued(9));
    EXPECT_EQ(b.w->rcv.dst_out[0].pending_cnt, 0);
    EXPECT_EQ(b.w->dst_stat[0].rcv_frames, 1u);
  }
  // Each packet's failure is its own: a short one fails, the others go on.
  DblogCapture cap;
  Buffered b;
  ASSERT_TRUE(b.w.ok());
  b.w.ses.bl_pktlist_write_off = 1;
  std::vector<uint8_t> ok = recv_rig::rtp({.seq = 1, .ts = 3000, .marker = 1});
  // Four bytes cannot hold the 12-byte RTP header, so this packet fails on its own.
  uint8_t shortp[4] = {0x80, 0, 0, 1};
  uint8_t* pk[] = {shortp, ok.data()};
  uint32_t lens[] = {sizeof shortp, static_cast<uint32_t>(ok.size())};
  // One failure makes the whole call return -1 even though the second packet was queued. The
  // result therefore does not mean that nothing was sent.
  EXPECT_EQ(rcv_write_decpkt_list(b.w.get(), 0, pk, lens, 2, 0, 0, 0), -1);
  EXPECT_TRUE(cap.has("rcv_write_decpkt error ts 0"));
  EXPECT_EQ(b.w.frames(1), (V{1}));
}

}  // namespace
