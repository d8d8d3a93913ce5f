/*
 * Exercises the send ring, which keeps packets in sequence while they wait, go out, are asked for
 * again and finally make room. A packet enters at tail and waits in the queue that starts at curr;
 * ringbuf_set_sent takes the head of that queue and moves curr on, and a requested retransmission
 * is linked in again ahead of new data. Deletion works from oldest and normally stops at a packet
 * not yet sent. Frame records count the packets and bytes of each frame alongside, and the
 * deadline tests build on them. A random run applies the operations in mixed order and checks the
 * links and counts after each step.
 */
#include "tulo/media/buf/ringbuf.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/rtp/rtphdr.h"
#include "support/dblog_capture.h"
#include "tulo/runtime/be_bytes.h"

namespace {

struct LogCall {
  uint32_t id, from, to;
};

// The context is the logs vector of the Ring that created the ring buffer, so a test can read back
// the id and range of the latest removal.
void log_cb(void* ctx, uint32_t id, uint32_t from, uint32_t to) {
  static_cast<std::vector<LogCall>*>(ctx)->push_back({id, from, to});
}

struct RingDel {
  void operator()(ringbuf_t* rb) const { ringbuf_fin(rb); }
};
using RingPtr = std::unique_ptr<ringbuf_t, RingDel>;

// The defaults of a test ring. The store holds entsize - 1 packets, so 64 gives room for 63. With
// frminfo 0 there are no frame records, and the calls that need them return -1.
struct Opts {
  int32_t bufsize = 1 << 20;
  int32_t entsize = 64;
  uint16_t buftime_ms = 1000;
  uint32_t frminfo = 1;
  int32_t frame_num = 16;
  int32_t r_buftime_us = 1000000;
  uint32_t renum_mode = 0;
  uint32_t bl_fec = 0;
};

struct Ring {
  // Declared before rb so that it is destroyed after it: the ring holds its address as callback
  // context until ringbuf_fin. For the same reason a Ring must stay where it was built.
  std::vector<LogCall> logs;
  RingPtr rb;
  explicit Ring(const Opts& o = Opts()) {
    rb.reset(ringbuf_init(tulo_media_word(TULO_MEDIA_VIDEO, 1), 0, o.bufsize, o.entsize, o.buftime_ms, o.renum_mode,
                          o.bl_fec, o.frminfo, o.frame_num, o.r_buftime_us, &logs, log_cb));
  }
  ringbuf_t* get() const { return rb.get(); }
};

const tmv T0{2000, 0};

// Time as an offset from T0, for offsets of zero or more: 1500000 gives second 2001 and 500000
// microseconds.
tmv at_us(int64_t us) {
  tmv t = T0;
  t.sec += us / 1000000;
  t.usec = static_cast<int32_t>(us % 1000000);
  return t;
}

// Describes one packet for add(). The marker defaults to 1, so a packet given by number and
// timestamp alone is a complete frame. The frame time is a pointer and must still be valid when
// add() runs.
struct Pkt {
  uint16_t seq;
  uint32_t ts;
  uint32_t marker = 1;
  uint32_t size = 100;
  uint8_t parity = 0;
  const tmv* frm_time = &T0;
  uint32_t sndsize = 0;  // 0: the packet size
  uint32_t fipic = 0;
};

// Builds the RTP packet and offers it to the ring; null means it was refused. The size must be at
// least 12, because the fixed header is written into a buffer of exactly that size.
ringbuf_ent_t* add(ringbuf_t* rb, const Pkt& p, uint32_t* adv = nullptr) {
  std::vector<uint8_t> b(p.size, 0x5A);
  rtphdr_set(b.data(), 0, 0, p.marker, 96, p.seq, p.ts, 0x1234);
  uint32_t a = 0;
  ringbuf_ent_t* e = ringbuf_add_entry(rb, b.data(), p.size, p.sndsize ? p.sndsize : p.size, p.parity, 0, &a,
                                       p.frm_time, p.fipic, 0);
  if (adv) *adv = a;
  return e;
}

// Adds a frame of n packets (marker on the last) and returns its entries.
std::vector<ringbuf_ent_t*> add_frame(ringbuf_t* rb, uint16_t first_seq, uint32_t ts, int n, uint32_t size = 100,
                                      const tmv* ft = &T0) {
  std::vector<ringbuf_ent_t*> v;
  for (int i = 0; i < n; i++) {
    // The cast lets the number wrap past 65535, as RTP sequence numbers do.
    Pkt p{static_cast<uint16_t>(first_seq + i), ts, i == n - 1 ? 1u : 0u, size};
    p.frm_time = ft;
    v.push_back(add(rb, p));
  }
  return v;
}

// Sends from the head of the queue, so queued retransmissions count towards n and go first. A
// failed ASSERT leaves this helper but not the calling test.
void send_n(ringbuf_t* rb, int n, const tmv* t = &T0) {
  for (int i = 0; i < n; i++) ASSERT_EQ(ringbuf_set_sent(rb, t, 0), 1);
}

std::vector<uint16_t> queue_seqs(ringbuf_t* rb) {
  std::vector<uint16_t> v;
  // The limit of 1000 ends the walk if a broken link ever made the queue circular; the comparison
  // then fails instead of hanging.
  for (ringbuf_ent_t* x = rb->curr; x != nullptr && v.size() < 1000; x = x->next) v.push_back(x->seq);
  return v;
}

using Seqs = std::vector<uint16_t>;

TEST(SendRing, FullRingDeletesSentOldestAndRefusesWhenUnsent) {
  Opts o;
  o.entsize = 4;  // the store holds three packets
  Ring r(o);
  ringbuf_t* rb = r.get();
  for (uint16_t s = 1; s <= 3; s++) ASSERT_NE(add(rb, {s, s * 10u}), nullptr);
  // Marks packet 1 as sent, which is what allows the ring to give it up for packet 4.
  send_n(rb, 1);
  // Room for the fourth comes from the sent oldest.
  ASSERT_NE(add(rb, {4, 40}), nullptr);
  EXPECT_EQ(rb->entnum, 3);
  EXPECT_EQ(ringbuf_search_seq(rb, 1), nullptr);
  EXPECT_EQ(rb->oldest->seq, 2);
  // Now the oldest is unsent: the fifth is refused and nothing changes.
  uint8_t* cur_ptr = rb->store->cur_ptr;
  // Packet 2 is the oldest now and has not gone out. Deleting it would leave a hole in the numbers
  // the receiver sees, so the new packet is the one turned away.
  EXPECT_EQ(add(rb, {5, 50}), nullptr);
  EXPECT_EQ(rb->entnum, 3);
  EXPECT_EQ(rb->store->cur_ptr, cur_ptr);
  uint32_t next = 0;
  ringbuf_get_next_seq(rb, &next, nullptr);
  // The refused 5 was not consumed: the next number still follows 4.
  EXPECT_EQ(next, 5u);
  EXPECT_EQ(queue_seqs(rb), (Seqs{2, 3, 4}));
}

// The room a list of packets may take: sent packets give way, a packet
// not yet sent does not, and a retransmission queued in front of it
// changes nothing.
TEST(SendRing, RoomEndsAtTheOldestPacketNotYetSent) {
  Opts o;
  o.entsize = 8;  // the store holds seven packets
  o.bufsize = 1 << 14;
  Ring r(o);
  ringbuf_t* rb = r.get();
  uint32_t bytes = 0, slots = 0;
  // Refreshes bytes as well as slots, so a check of bytes holds for the latest call of room().
  auto room = [&]() {
    ringbuf_room(rb, &bytes, &slots);
    return slots;
  };
  EXPECT_EQ(room(), 7u);
  const uint32_t all = bytes;
  EXPECT_GE(all, static_cast<uint32_t>(o.bufsize) - 2000u);
  // 1000 bytes take a block of 1008, the next multiple of 16, which is the step used in the byte
  // checks below.
  for (uint16_t s = 1; s <= 3; s++) ASSERT_NE(add(rb, {s, s * 10u, 1, 1000}), nullptr);
  EXPECT_EQ(room(), 4u);
  EXPECT_NEAR(bytes, all - 3 * 1008.0, 1.0) << "three blocks of 1008 bytes";
  send_n(rb, 2);
  EXPECT_EQ(room(), 6u) << "the two sent give way";
  EXPECT_NEAR(bytes, all - 1008.0, 1.0);
  ASSERT_EQ(ringbuf_put_resend_entry(rb, ringbuf_search_seq(rb, 1), 1, &T0, 0), 1);
  EXPECT_EQ(queue_seqs(rb), (Seqs{1, 3}));
  EXPECT_EQ(room(), 6u) << "a retransmission is no packet waiting for its first send";
  // The queue is 1, 3: the first send takes the retransmission and the second takes packet 3, the
  // last one that was holding room back.
  send_n(rb, 2);
  EXPECT_EQ(room(), 7u);
  EXPECT_EQ(bytes, all);
  // Round the arena: as many 1000-byte packets as the room says go in
  // without a refusal, every one unsent.
  for (uint16_t s = 4; s < 40; s++) {
    ASSERT_NE(add(rb, {s, s * 10u, 1, 1000}), nullptr);
    send_n(rb, 1);
  }
  uint16_t s = 40;
  // The step calls room() again before the condition is tested, so both limits are current for
  // each add. The loop ends once a slot or 1008 bytes are lacking, and s is then the number that
  // must be refused.
  for (room(); slots > 0 && bytes >= 1008u; room(), s++) ASSERT_NE(add(rb, {s, s * 10u, 1, 1000}), nullptr) << s;
  EXPECT_EQ(add(rb, {s, s * 10u, 1, 1000}), nullptr) << "the ring is full of packets never sent";
}

TEST(SendRing, RefusesMalformedPacketsBeforeTouchingTheRing) {
  Ring r;
  ringbuf_t* rb = r.get();
  ASSERT_NE(add(rb, {1, 10}), nullptr);
  std::vector<uint8_t> b(100, 0);
  // The length field counts 32-bit words, so 0xFFFF claims 262140 bytes of extension in a packet
  // of 100.
  rtphdr_set(b.data(), 0, 1, 0, 96, 2, 20, 1);  // X set, extension length 0xFFFF
  b[12] = 0xBE, b[13] = 0xDE, b[14] = 0xFF, b[15] = 0xFF;
  struct Case {
    const char* what;
    uint32_t pktsize, sndsize;
  } cases[] = {{"header claims more than the packet", 100, 100},
               {"wire size below the packet size", 12, 8},
               {"packet above 1516 bytes", 1517, 1600},
               {"shorter than a header", 11, 16}};
  for (const auto& c : cases) {
    std::vector<uint8_t> p = b;
    // Gives the 1517-byte case real memory behind its claimed size.
    p.resize(2000);
    // The other cases get a plain header without an extension, so that their sizes alone are the
    // reason for the refusal.
    if (c.pktsize != 100) rtphdr_set(p.data(), 0, 0, 0, 96, 2, 20, 1);
    EXPECT_EQ(ringbuf_add_entry(rb, p.data(), c.pktsize, c.sndsize, 0, 0, nullptr, &T0, 0, 0), nullptr) << c.what;
  }
  EXPECT_EQ(rb->entnum, 1);
  // One slot is used, by the good packet; the refused ones did not take a slot first and fail
  // later.
  EXPECT_EQ(rb->store->cur_ent, rb->store->ent + 1);
}

TEST(SendRing, TimestampAdvance) {
  Opts o;
  // Room for two packets, so the third and fourth adds must each delete one, and the deletion
  // makes the result 1 even with an unchanged timestamp.
  o.entsize = 3;
  Ring r(o);
  ringbuf_t* rb = r.get();
  uint32_t adv = 9;
  add(rb, {1, 100}, &adv);
  EXPECT_EQ(adv, 1u) << "first packet of an empty ring";
  add(rb, {2, 100}, &adv);
  EXPECT_EQ(adv, 0u) << "same timestamp";
  send_n(rb, 2);
  add(rb, {3, 100}, &adv);
  EXPECT_EQ(adv, 1u) << "same timestamp, but an entry was deleted for room";
  add(rb, {4, 90}, &adv);
  EXPECT_EQ(adv, 1u) << "entry deleted again";
  // The newest packet's timestamp is stored even though it is lower than the one before.
  EXPECT_EQ(rb->last_ts, 90u);
  send_n(rb, 2);
  ringbuf_clear(rb);
  add(rb, {5, 80}, &adv);
  EXPECT_EQ(adv, 1u) << "older timestamp into an empty ring";
}

TEST(SendRing, RenumberedOriginalsCarryTheirInnerHeader) {
  Opts o;
  o.renum_mode = 1;
  o.bl_fec = 1;
  Ring r(o);
  ringbuf_t* rb = r.get();
  std::vector<uint8_t> b(200, 0);
  // The outer header has the marker clear and timestamp 7000, the inner one the marker set and
  // 9000, so the checks below show which header a field was taken from.
  rtphdr_set(b.data(), 0, 1, 0, 109, 500, 7000, 1);
  b[12] = 0x00, b[13] = 0x79, b[14] = 0x00, b[15] = 0x05;  // 20-byte extension
  // The outer header and extension take 12 + 4 + 20 = 36 bytes, which is hdrlen. The inner header
  // fills the last 12 of them, from byte 24 to 35.
  rtphdr_set(b.data() + 24, 0, 1, 1, 109, 77, 9000, 1);
  ringbuf_ent_t* e = ringbuf_add_entry(rb, b.data(), 200, 210, 0, 0, nullptr, &T0, 0, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->seq, 500);
  EXPECT_EQ(e->ts, 7000u);
  EXPECT_EQ(e->inner_seq, 77);
  EXPECT_EQ(e->media_ts, 9000u);
  EXPECT_EQ(e->marker, 1u);
  EXPECT_EQ(e->hdrlen, 36);
  // The block is sized by the 210 bytes on the wire, not by the 200 stored: 14 times 16 is 224.
  EXPECT_EQ(e->store_ent->size, 224u) << "wire size rounded up to 16";
  uint32_t ns = 0, nis = 0;
  ringbuf_get_next_seq(rb, &ns, &nis);
  EXPECT_EQ(ns, 501u);
  EXPECT_EQ(nis, 78u);
  // Parity keeps its own header as the media header.
  ringbuf_ent_t* p = add(rb, {501, 7000, 0, 60, 1});
  ASSERT_NE(p, nullptr);
  // A parity packet has no inner number, which is marked by -1.
  EXPECT_EQ(p->inner_seq, -1);
  EXPECT_EQ(p->media_ts, 7000u);
}

// The packet just before curr cannot be linked in front of curr like an older one, as it is
// already its neighbour. A copy in return_ent is queued in its place, and the original keeps its
// position in the history.
TEST(SendRing, RequeueOfTheJustSentPacketUsesTheSpare) {
  Ring r;
  ringbuf_t* rb = r.get();
  auto f = add_frame(rb, 1, 100, 3);
  send_n(rb, 1);
  ASSERT_EQ(rb->curr, f[1]);
  ASSERT_EQ(ringbuf_put_resend_entry(rb, f[0], 1, nullptr, 1), 1);
  ringbuf_ent_t* spare = rb->return_ent;
  EXPECT_EQ(rb->curr, spare);
  EXPECT_EQ(spare->seq, 1);
  EXPECT_EQ(f[0]->bl_resend, 0u) << "the original stays in place, unqueued";
  EXPECT_EQ(queue_seqs(rb), (Seqs{1, 2, 3}));
  // An entry linked to itself would make a walk along the queue endless.
  EXPECT_NE(f[0]->next, f[0]);
  // A second request while the copy waits is not queued again.
  EXPECT_EQ(ringbuf_put_resend_entry(rb, f[0], 2, nullptr, 1), 0);
  // Sending the copy must look like sending the original: its time goes to f[0], the spare becomes
  // free for the next such request, and curr returns to packet 2.
  tmv t = at_us(5000);
  ASSERT_EQ(ringbuf_set_sent(rb, &t, 0), 1);
  EXPECT_EQ(f[0]->sent_time.usec, 5000) << "the resend time is written back";
  EXPECT_EQ(f[0]->resend_cnt, 0);
  EXPECT_EQ(spare->exist, 0u);
  EXPECT_EQ(rb->curr, f[1]);
  EXPECT_EQ(queue_seqs(rb), (Seqs{2, 3}));
}

// With the single spare taken, the request has to be dropped. The result is 0, and the links must
// be as they were.
TEST(SendRing, RequeueOfThePredecessorWithTheSpareBusyIsRefused) {
  Ring r;
  ringbuf_t* rb = r.get();
  auto f = add_frame(rb, 1, 100, 3);
  send_n(rb, 1);
  // The spare holds a copy of some other packet.
  rb->return_ent->exist = 1;
  // A number other than 1, so that the refusal comes from the spare being busy and not from packet
  // 1 already waiting in it.
  rb->return_ent->seq = 99;
  EXPECT_EQ(ringbuf_put_resend_entry(rb, f[0], 1, nullptr, 1), 0);
  EXPECT_NE(f[0]->next, f[0]);
  EXPECT_NE(f[0]->prev, f[0]);
  EXPECT_EQ(queue_seqs(rb), (Seqs{2, 3}));
  // The busy flag was set by hand without queueing the spare, so it is taken back by hand too.
  rb->return_ent->exist = 0;
}

// The frames a stop would drop: one per run of a timestamp along the
// queue, a frame partly sent counted, retransmissions and parity not.
TEST(SendRing, UnsentFramesCountTheOriginalsStillQueued) {
  Ring r;
  ringbuf_t* rb = r.get();
  uint32_t last_ts = 7;
  EXPECT_EQ(ringbuf_count_unsent_frames(rb, &last_ts), 0u);
  EXPECT_EQ(last_ts, 7u) << "untouched without a frame";
  add_frame(rb, 1, 100, 3);
  add_frame(rb, 4, 200, 2);
  // Shares timestamp 200 with packets 4 and 5 and must not add a frame of its own.
  Pkt parity{6, 200, 0, 100, 1};
  ASSERT_NE(add(rb, parity), nullptr);
  add_frame(rb, 7, 300, 1);
  EXPECT_EQ(ringbuf_count_unsent_frames(rb, nullptr), 3u);
  send_n(rb, 2);
  // The queue is now 1 again, then 3 to 7. Packet 3 still stands for the frame of timestamp 100,
  // so the count stays at three with the retransmission ignored.
  ASSERT_EQ(ringbuf_put_resend_entry(rb, ringbuf_search_seq(rb, 1), 0, nullptr, 0), 1);
  EXPECT_EQ(ringbuf_count_unsent_frames(rb, &last_ts), 3u) << "the frame of ts 100 is partly sent";
  EXPECT_EQ(last_ts, 300u);
  send_n(rb, 2);  // the retransmission and seq 3
  EXPECT_EQ(ringbuf_count_unsent_frames(rb, &last_ts), 2u);
  // These are 4, 5, the parity packet 6 and 7.
  send_n(rb, 4);
  EXPECT_EQ(ringbuf_count_unsent_frames(rb, nullptr), 0u);
}

TEST(SendRing, RetransmissionsQueueAheadInTimestampOrder) {
  Ring r;
  ringbuf_t* rb = r.get();
  add_frame(rb, 1, 100, 2);
  add_frame(rb, 3, 200, 2);
  add_frame(rb, 5, 300, 2);
  // Leaves packet 6 as the one new packet waiting, in front of which the retransmissions have to
  // go.
  send_n(rb, 5);
  // The requests come in the order 3, 1, 4, but the queue is ordered by timestamp, so 1 moves
  // ahead of 3, and 4 follows 3 within their frame.
  ASSERT_EQ(ringbuf_put_resend_entry(rb, ringbuf_search_seq(rb, 3), 0, nullptr, 0), 1);
  ASSERT_EQ(ringbuf_put_resend_entry(rb, ringbuf_search_seq(rb, 1), 0, nullptr, 0), 1);
  ASSERT_EQ(ringbuf_put_resend_entry(rb, ringbuf_search_seq(rb, 4), 0, nullptr, 0), 1);
  EXPECT_EQ(queue_seqs(rb), (Seqs{1, 3, 4, 6}));
  EXPECT_EQ(ringbuf_put_resend_entry(rb, ringbuf_search_seq(rb, 3), 0, nullptr, 0), 0) << "already queued";
  // A count above the stored one is kept (mode 0).
  EXPECT_EQ(ringbuf_search_seq(rb, 3)->resend_cnt, 0);
  // Four packets of 100 bytes: retransmissions count as waiting bytes just like new data.
  EXPECT_EQ(ringbuf_get_unsent_size(rb), 400u);
  // Sending a retransmission unlinks it.
  send_n(rb, 1);
  // Packet 1 leaves the queue and returns to the sent history, where it can be asked for again.
  EXPECT_EQ(queue_seqs(rb), (Seqs{3, 4, 6}));
  EXPECT_EQ(ringbuf_search_seq(rb, 1)->bl_resend, 0u);
  // Nothing waiting and the tail requested: it simply becomes curr.
  send_n(rb, 3);
  ASSERT_EQ(rb->curr, nullptr);
  ringbuf_ent_t* six = ringbuf_search_seq(rb, 6);
  ASSERT_EQ(rb->tail, six);
  ASSERT_EQ(ringbuf_put_resend_entry(rb, six, 0, nullptr, 0), 1);
  EXPECT_EQ(queue_seqs(rb), (Seqs{6}));
}

TEST(SendRing, DeletingTheOldestClearsTheSuccessorsBackLink) {
  Ring r;
  ringbuf_t* rb = r.get();
  auto f = add_frame(rb, 1, 100, 3);
  send_n(rb, 3);
  ASSERT_EQ(f[1]->prev, f[0]);
  ASSERT_EQ(ringbuf_del_entry(rb, 0, nullptr), 1);
  // The slot of packet 1 is free for reuse now, and a back link to it would lead a later walk into
  // an unrelated packet.
  EXPECT_EQ(f[1]->prev, nullptr);
  EXPECT_EQ(rb->oldest, f[1]);
}

TEST(SendRing, DeleteOldestAccountsWaitingBytes) {
  Ring r;
  ringbuf_t* rb = r.get();
  add_frame(rb, 1, 100, 2, 100);
  uint32_t bytes = 7;
  // The second argument forces the deletion of a packet that has not gone out.
  EXPECT_EQ(ringbuf_del_entry(rb, 0, &bytes), -1) << "unsent without force";
  EXPECT_EQ(rb->entnum, 2);
  EXPECT_EQ(ringbuf_del_entry(rb, 1, &bytes), 1);
  // The reported bytes are those that were still waiting, so that the caller can take them off its
  // own count of the backlog. A sent packet therefore reports 0.
  EXPECT_EQ(bytes, 100u);
  EXPECT_EQ(rb->curr->seq, 2);
  // The frame keeps the 100 bytes of its second packet as waiting; its record goes when that
  // packet does.
  EXPECT_EQ(rb->frminfo->frm_ent[0].ready_size, 100u);
  send_n(rb, 1);
  EXPECT_EQ(ringbuf_del_entry(rb, 0, &bytes), 1);
  EXPECT_EQ(bytes, 0u) << "sent";
  EXPECT_EQ(rb->entnum, 0);
  EXPECT_EQ(rb->oldest, nullptr);
  EXPECT_EQ(rb->frminfo->num, 0u);
  EXPECT_EQ(ringbuf_del_entry(rb, 0, &bytes), 1) << "empty ring";
}

TEST(SendRing, DeleteByAgeTakesWholeTimestamps) {
  Ring r;  // buffer time 1000 ms
  ringbuf_t* rb = r.get();
  add_frame(rb, 1, 0, 2, 100);        // ts 0
  add_frame(rb, 3, 45000, 1, 200);    // 500 ms later
  add_frame(rb, 4, 90000, 1, 300);    // 1000 ms later
  send_n(rb, 4);
  // seq 3 asked for again: queued, so the shaper counts its bytes.
  ASSERT_EQ(ringbuf_put_resend_entry(rb, ringbuf_search_seq(rb, 3), 1, nullptr, 1), 1);
  uint32_t bytes = 0;
  EXPECT_EQ(ringbuf_del_old_entry(rb, 135000, 0, &bytes), -1) << "no clock rate";
  // At 90000 ticks per second, 135000 ticks are 1500 ms and 45000 ticks are 500 ms. The limit
  // itself still counts as young enough.
  ASSERT_EQ(ringbuf_del_old_entry(rb, 135000, 90000, &bytes), 1);
  // ts 0 is 1500 ms old, ts 45000 exactly 1000 ms: only ts 0 goes, both
  // of its packets.
  EXPECT_EQ(bytes, 0u) << "sent";
  EXPECT_EQ(rb->oldest->seq, 3);
  // Now both remaining frames are more than 1000 ms old. Packet 4 was sent and adds nothing;
  // packet 3 is queued again and adds its 200 bytes.
  ASSERT_EQ(ringbuf_del_old_entry(rb, 1000000, 90000, &bytes), 1);
  EXPECT_EQ(bytes, 200u) << "queued retransmission's bytes reported though the ring empties";
  EXPECT_EQ(rb->entnum, 0);
  EXPECT_EQ(rb->curr, nullptr);
}

// A backlog sends its frames late: the age of a sent packet counts to the
// send front (the first packet not sent yet), not to the newest frame
// pushed, so that a request for it still finds it.
TEST(SendRing, DeleteByAgeCountsToTheSendFront) {
  Ring r;  // buffer time 1000 ms
  ringbuf_t* rb = r.get();
  add_frame(rb, 1, 0, 1, 100);
  add_frame(rb, 2, 45000, 1, 100);   // 500 ms later
  add_frame(rb, 3, 135000, 1, 100);  // 1500 ms later
  add_frame(rb, 4, 900000, 1, 100);  // 10 s later
  // Packet 3 with timestamp 135000 becomes the first one not sent. Measured to timestamp 900000
  // instead, packet 2 would be 9.5 s old and go as well.
  send_n(rb, 2);
  uint32_t bytes = 7;
  ASSERT_EQ(ringbuf_del_old_entry(rb, 900000, 90000, &bytes), 1);
  EXPECT_EQ(bytes, 0u);
  ASSERT_NE(rb->oldest, nullptr);
  EXPECT_EQ(rb->oldest->seq, 2) << "1500 ms before the front (ts 135000) goes, 1000 ms stays";
  send_n(rb, 1);  // the front moves to ts 900000
  // Measured to 900000, packets 2 and 3 are 9.5 s and 8.5 s old, and both go.
  ASSERT_EQ(ringbuf_del_old_entry(rb, 900000, 90000, &bytes), 1);
  ASSERT_NE(rb->oldest, nullptr);
  EXPECT_EQ(rb->oldest->seq, 4) << "all sent more than 1000 ms before the front";
  EXPECT_EQ(rb->entnum, 1);
}

// Age forgets only what went out: the oldest packet never sent (unsent, or
// kept after a full socket) stops it, so that its number is never a hole.
// What goes before it leaves the frame records consistent with what stays.
TEST(SendRing, DeleteByAgeStopsAtAPacketNeverSent) {
  struct Case {
    const char* what;
    int sent;            // of the five packets below, in order
    bool sockerr;        // the first unsent one met a full socket
    uint16_t oldest;     // after the deletion
    uint32_t ready_ts0;  // bytes of ts 0 still waiting
  };
  // ts 0: seq 1, 2, 3 (100 bytes each); ts 135000: seq 4; ts 180000: seq 5.
  // The age counts to the first packet not sent: a frame partly sent is
  // the front and stays whole.
  const Case cases[] = {
      {"nothing sent", 0, false, 1, 300},
      {"half a frame sent", 2, false, 1, 100},
      {"the rest of it kept after a full socket", 2, true, 1, 100},
      {"older frames sent", 3, false, 4, 0},  // 1500 ms before the front
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    Ring r;  // buffer time 1000 ms
    ringbuf_t* rb = r.get();
    add_frame(rb, 1, 0, 3, 100);
    add_frame(rb, 4, 135000, 1, 100);
    add_frame(rb, 5, 180000, 1, 100);
    send_n(rb, c.sent);
    // Sets the state a packet has when the socket would not take it. It counts as not sent and
    // must stop the deletion like an unsent one.
    if (c.sockerr) rb->curr->state = RINGBUF_ST_SOCKERR;
    const uint16_t curr = rb->curr->seq;
    uint32_t bytes = 7;
    ASSERT_EQ(ringbuf_del_old_entry(rb, 900000, 90000, &bytes), 1);  // 10 s after ts 0
    EXPECT_EQ(bytes, 0u);
    ASSERT_NE(rb->oldest, nullptr);
    EXPECT_EQ(rb->oldest->seq, c.oldest);
    // Numbers 1 to 5 were added and deletion goes from the front, so 6 - oldest remain: five with
    // oldest 1, two with oldest 4.
    EXPECT_EQ(rb->entnum, 6 - c.oldest);
    ASSERT_NE(rb->curr, nullptr);
    EXPECT_EQ(rb->curr->seq, curr) << "the queue goes on where it was";
    EXPECT_EQ(ringbuf_get_unsent_size(rb), (5u - c.sent) * 100u);
    const ringbuf_frminfo_t* fi = rb->frminfo;
    // The three packets of timestamp 0 go or stay together, so there are three frames or two.
    EXPECT_EQ(fi->num, c.oldest <= 3 ? 3u : 2u);
    if (c.oldest <= 3) {
      const ringbuf_frm_ent_t& f0 = fi->frm_ent[rb->oldest->frminfo_id];
      // The record counts what the ring holds of the frame, sent or not, while ready_size covers
      // the waiting part: with two of three sent, 300 bytes in total and 100 ready.
      EXPECT_EQ(f0.frm_pkt_num, 4u - c.oldest);
      EXPECT_EQ(f0.total_size, (4u - c.oldest) * 100u);
      EXPECT_EQ(f0.ready_size, c.ready_ts0);
    }
    EXPECT_EQ(cap.count("dont sent deleting packet"), 0u) << "no forced deletion";
    // Sent at last, it goes with the next advance.
    send_n(rb, 5 - c.sent);
    // With no unsent packet left as the front, age counts to the given timestamp. The youngest
    // frame is then 720000 ticks, or 8 s, old.
    ASSERT_EQ(ringbuf_del_old_entry(rb, 900000, 90000, &bytes), 1);
    EXPECT_EQ(rb->entnum, 0);
  }
}

TEST(SendRing, LookupsBySequenceAndTime) {
  Ring r;
  ringbuf_t* rb = r.get();
  add_frame(rb, 65534, 100, 3);  // 65534, 65535, 0
  tmv t1 = at_us(1000), t2 = at_us(2000), t3 = at_us(3000);
  ASSERT_EQ(ringbuf_set_sent(rb, &t1, 0), 1);
  // The last argument marks a packet that also went out on another link. Its send time is then
  // ambiguous, and a lookup whose last argument is 1 leaves it out.
  ASSERT_EQ(ringbuf_set_sent(rb, &t2, 1), 1);
  ASSERT_EQ(ringbuf_set_sent(rb, &t3, 0), 1);
  tmv out{};
  ASSERT_NE(ringbuf_get_sendtime(rb, 0, &out, 1), nullptr);
  EXPECT_EQ(out.usec, 3000);
  EXPECT_EQ(ringbuf_get_sendtime(rb, 65535, &out, 1), nullptr) << "went out on another link too";
  EXPECT_NE(ringbuf_get_sendtime(rb, 65535, &out, 0), nullptr);
  EXPECT_EQ(ringbuf_get_sendtime(rb, 7, &out, 0), nullptr);
  // Strictly after: the packet sent at t1 itself does not count, so the next one is found, and
  // nothing is found for t3.
  EXPECT_EQ(ringbuf_search_sent_after(rb, &t1)->seq, 65535);
  EXPECT_EQ(ringbuf_search_sent_after(rb, &t3), nullptr);
  int32_t last = -1;
  EXPECT_EQ(ringbuf_search_frame_last_seq(rb, 65534, 100, &last), 1);
  EXPECT_EQ(last, 0) << "newest sent original of the frame, across the wrap";
  last = -1;
  // Packet 0 is the last of its frame, so nothing follows it and the result is -1.
  EXPECT_EQ(ringbuf_search_frame_last_seq(rb, 0, 100, &last), -1);
  // The newest of two entries with one number wins.
  ringbuf_t* rb2 = rb;
  // Puts a second packet numbered 0 into the ring, as happens when numbers come round again.
  add_frame(rb2, 0, 200, 1);
  EXPECT_EQ(ringbuf_search_seq(rb2, 0)->ts, 200u);
}

TEST(SendRing, FullIntraPictureCheck) {
  Ring r;
  ringbuf_t* rb = r.get();
  uint32_t has = 9;
  EXPECT_EQ(ringbuf_check_fipic(nullptr, &has), -1);
  EXPECT_EQ(ringbuf_check_fipic(rb, nullptr), -1);
  Pkt p{1, 100};
  // Marks the packet as part of a full intra picture. The check looks at waiting packets, so the
  // answer falls back to 0 once this one has been sent.
  p.fipic = 1;
  add(rb, p);
  add(rb, {2, 200});
  EXPECT_EQ(ringbuf_check_fipic(rb, &has), 1);
  EXPECT_EQ(has, 1u);
  send_n(rb, 1);
  EXPECT_EQ(ringbuf_check_fipic(rb, &has), 0);
  EXPECT_EQ(has, 0u);
}

// Frame-table growth: a full table grows by 256 and every held entry keeps
// pointing at its own frame, whether the wrapped part is short (head at most
// 256) or long.
TEST(SendRing, FrameTableGrowthKeepsEntriesOnTheirFrames) {
  struct Case {
    const char* what;
    int32_t frames;
    int drop;  // oldest frames deleted before the table fills again
  } cases[] = {{"not wrapped", 4, 0}, {"head 1", 4, 1}, {"head 3", 4, 3}, {"head 260", 300, 260}, {"one record", 1, 1}};
  for (const auto& c : cases) {
    Opts o;
    o.entsize = 1024;
    o.frame_num = c.frames;
    Ring r(o);
    ringbuf_t* rb = r.get();
    std::vector<tmv> times;
    uint16_t seq = 0;
    uint32_t ts = 0;
    auto add_one = [&](int pkts) {
      // Frames lie 1 ms apart, so each has its own time, and a record attached to the wrong frame
      // after the growth shows up.
      tmv t = at_us(static_cast<int64_t>(times.size()) * 1000);
      times.push_back(t);
      add_frame(rb, seq, ts, pkts, 100, &times.back());
      seq = static_cast<uint16_t>(seq + pkts);
      ts += 3000;
    };
    // More than the 561 frames of the largest case, so the addresses given to add_frame do not
    // move while frames are added.
    times.reserve(1000);
    for (int i = 0; i < c.frames; i++) add_one(1 + i % 2);
    for (int i = 0; i < c.drop; i++) {
      int pkts = 1 + i % 2;
      // Sent first, because the deletion below runs without force.
      send_n(rb, pkts);
      for (int k = 0; k < pkts; k++) ASSERT_EQ(ringbuf_del_entry(rb, 0, nullptr), 1);
    }
    // The first c.drop frames refill the records that were freed, which wraps the table. The one
    // after them finds it full and makes it grow, so one frame more than the original size is held
    // at the end.
    for (int i = 0; i < c.drop + 1; i++) add_one(2);
    ringbuf_frminfo_t* fi = rb->frminfo;
    EXPECT_EQ(fi->size, static_cast<uint32_t>(c.frames) + 256) << c.what;
    EXPECT_EQ(fi->num, static_cast<uint32_t>(c.frames) + 1) << c.what;
    // Every entry's record carries its frame's time and packet count.
    std::map<int32_t, uint32_t> count;
    for (ringbuf_ent_t* e = rb->oldest; e != nullptr && e->exist;) {
      ringbuf_frm_ent_t* fr = ringbuf_get_frm_ent(fi, e);
      ASSERT_NE(fr, nullptr) << c.what;
      // Timestamps start at 0 and rise by 3000 per frame, so the division gives the index into
      // times.
      size_t frame_no = e->media_ts / 3000;
      EXPECT_EQ(fr->frm_time.usec, times[frame_no].usec) << c.what << " seq " << e->seq;
      EXPECT_EQ(fr->frm_time.sec, times[frame_no].sec) << c.what << " seq " << e->seq;
      count[e->frminfo_id]++;
      uint16_t nx = static_cast<uint16_t>((e - rb->ent + 1) % rb->entsize);
      // cur_idx is the slot the next packet will take, so reaching it means the newest entry has
      // been visited.
      e = nx == rb->cur_idx ? nullptr : &rb->ent[nx];
    }
    for (const auto& [id, n] : count) EXPECT_EQ(fi->frm_ent[id].frm_pkt_num, n) << c.what;
    // The held records run contiguously from head to tail.
    uint32_t run = 0;
    for (uint32_t id = fi->head_id;; id = (id + 1) % fi->size) {
      EXPECT_TRUE(fi->frm_ent[id].exist) << c.what << " record " << id;
      run++;
      // The second condition ends the walk if the tail record is not met, and the count below then
      // fails.
      if (id == fi->tail_id || run > fi->size) break;
    }
    EXPECT_EQ(run, fi->num) << c.what;
    EXPECT_EQ(rb->tail->frminfo_id, static_cast<int32_t>(fi->tail_id)) << c.what;
  }
}

TEST(SendRing, TableCreatedWithoutRecordsGrowsOnFirstFrame) {
  Opts o;
  o.frame_num = 0;
  Ring r(o);
  ringbuf_t* rb = r.get();
  ringbuf_ent_t* e = add(rb, {1, 100});
  ASSERT_NE(e, nullptr);
  // An empty table grows by the same step of 256 as a full one, and the first frame gets record 0.
  EXPECT_EQ(rb->frminfo->size, 256u);
  EXPECT_EQ(e->frminfo_id, 0);
}

// ------------------------------------------------------------ invariants

// Checks what every operation must keep: held slots contiguous from
// oldest; queue links consistent both ways, acyclic, over held entries
// only; curr reachable from tail; the queue from curr made of waiting
// packets with retransmissions first; frame records matching their
// entries; lookups giving the newest entry of a number.
void check_invariants(ringbuf_t* rb, const char* where) {
  SCOPED_TRACE(where);
  uint32_t held = 0;
  for (uint32_t i = 0; i < rb->entsize; i++) held += rb->ent[i].exist;
  ASSERT_EQ(held, rb->entnum);
  if (rb->entnum == 0) {
    ASSERT_EQ(rb->oldest, nullptr);
    ASSERT_EQ(rb->curr, nullptr);
    ASSERT_EQ(rb->tail, nullptr);
  } else {
    uint32_t i = static_cast<uint32_t>(rb->oldest - rb->ent);
    // Starting at oldest, as many slots as there are packets must be held without a gap. The walk
    // must end on cur_idx, the slot to be filled next.
    for (uint32_t k = 0; k < rb->entnum; k++, i = (i + 1) % rb->entsize) ASSERT_EQ(rb->ent[i].exist, 1u);
    ASSERT_EQ(i, rb->cur_idx);
  }
  // Walk back from tail.
  std::set<const ringbuf_ent_t*> seen;
  bool curr_seen = rb->curr == nullptr;
  for (ringbuf_ent_t* x = rb->tail; x != nullptr; x = x->prev) {
    ASSERT_TRUE(seen.insert(x).second) << "cycle";
    ASSERT_EQ(x->exist, 1u);
    ASSERT_NE(x->next, x);
    ASSERT_NE(x->prev, x);
    if (x->prev != nullptr) {
      // With the cycle check this proves the chain in both directions: going forward from a
      // visited entry leads to tail.
      ASSERT_EQ(x->prev->next, x);
    }
    if (x == rb->curr) curr_seen = true;
  }
  if (rb->tail != nullptr) {
    ASSERT_EQ(rb->tail->next, nullptr);
  }
  // Has to hold before the walk from curr below: since curr lies on the checked chain, that walk
  // is sure to end.
  ASSERT_TRUE(curr_seen);
  // From curr: waiting packets only, retransmissions first.
  bool in_new = false;
  std::map<int32_t, uint32_t> ready;
  for (ringbuf_ent_t* x = rb->curr; x != nullptr; x = x->next) {
    if (x->bl_resend) {
      ASSERT_FALSE(in_new) << "retransmission after new data";
    } else {
      in_new = true;
      ASSERT_TRUE(x->state == RINGBUF_ST_UNSENT || x->state == RINGBUF_ST_SOCKERR) << "seq " << x->seq;
    }
    // Summed per frame from the queue itself, to be compared with the ready_size the ring keeps up
    // step by step. A queued spare adds its bytes to the frame of its original, which is not
    // queued meanwhile.
    ready[x->frminfo_id] += x->sndsize;
  }
  // Before curr: sent history, never queued retransmissions.
  if (rb->curr != nullptr) {
    for (ringbuf_ent_t* x = rb->curr->prev; x != nullptr; x = x->prev) ASSERT_EQ(x->bl_resend, 0u);
  }
  // An idle spare holds nothing.
  if (rb->return_ent->exist) {
    ASSERT_TRUE(seen.count(rb->return_ent)) << "spare held but not queued";
  }
  // Frame records.
  ringbuf_frminfo_t* fi = rb->frminfo;
  if (fi != nullptr) {
    std::map<int32_t, std::pair<uint32_t, uint32_t>> per;  // id -> packets, bytes
    for (uint32_t i = 0; i < rb->entsize; i++) {
      const ringbuf_ent_t& e = rb->ent[i];
      if (!e.exist) continue;
      ASSERT_GE(e.frminfo_id, 0);
      per[e.frminfo_id].first++;
      per[e.frminfo_id].second += e.sndsize;
    }
    uint32_t recs = 0;
    for (uint32_t id = 0; id < fi->size; id++) {
      const ringbuf_frm_ent_t& fr = fi->frm_ent[id];
      if (!fr.exist) continue;
      recs++;
      // Looking up a missing id gives zero counts, so a record without packets fails here if it
      // claims some.
      ASSERT_EQ(fr.frm_pkt_num, per[static_cast<int32_t>(id)].first) << "record " << id;
      ASSERT_EQ(fr.total_size, per[static_cast<int32_t>(id)].second) << "record " << id;
      ASSERT_EQ(fr.ready_size, ready[static_cast<int32_t>(id)]) << "record " << id;
    }
    ASSERT_EQ(recs, fi->num);
    // Covers the opposite direction: the loop above skips free records and would miss an entry
    // that still refers to one.
    for (const auto& [id, pb] : per) ASSERT_TRUE(fi->frm_ent[id].exist) << "entry on a free record " << id;
  }
  // Lookup gives the newest held entry of each number; stored bytes intact.
  if (rb->entnum > 0) {
    std::set<uint16_t> done;
    uint32_t i = (rb->cur_idx + rb->entsize - 1) % rb->entsize;
    // Goes from the newest entry back to the oldest. Adding entsize before subtracting 1 keeps the
    // unsigned index from running below zero.
    for (uint32_t k = 0; k < rb->entnum; k++, i = (i + rb->entsize - 1) % rb->entsize) {
      ringbuf_ent_t* e = &rb->ent[i];
      ASSERT_EQ(rtphdr_get_field(e->pkt, RTPHDR_SEQ), e->seq);
      // The insert succeeds the first time a number is met, which is its newest entry; older ones
      // with the same number are passed over.
      if (done.insert(e->seq).second) {
        ASSERT_EQ(ringbuf_search_seq(rb, e->seq), e);
      }
    }
  }
}

TEST(SendRing, RandomOperationsKeepTheLinksSound) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    Opts o;
    // A small arena, 23 packets and four frame records, so that shortage of room, wrapping and
    // table growth happen early in the run.
    o.bufsize = 6000;
    o.entsize = 24;
    o.frame_num = 4;
    Ring r(o);
    ringbuf_t* rb = r.get();
    std::mt19937 rng(seed);
    // Close to 65535, so that the number wraps after a few dozen packets.
    uint16_t seq = 65500;
    uint32_t ts = 0;
    tmv now = T0;
    uint32_t spare_used = 0, deleted_for_room = 0, promised_adds = 0;
    for (int step = 0; step < 6000; step++) {
      now.usec = (now.usec + 1000) % 1000000;
      if (now.usec == 0) now.sec++;
      uint32_t op = rng() % 100;
      const char* what = "";
      if (op < 40) {
        what = "add";
        uint8_t parity = rng() % 10 == 0 ? 1 : 0;
        uint32_t marker = rng() % 3 == 0 ? 1 : 0;
        Pkt p{seq, ts, marker, static_cast<uint32_t>(12 + rng() % 300), parity};
        p.frm_time = &now;
        uint16_t oldest = rb->entnum > 0 ? rb->oldest->seq : 0;
        uint32_t room = 0, slots = 0;
        ringbuf_room(rb, &room, &slots);
        // The packet is rounded up to the 16-byte step first: 100 bytes need 112. The promise
        // binds in one direction: a packet that fits must go in, but an add without the promise
        // may still succeed.
        const bool promised = slots > 0 && ((p.size + 15u) & ~15u) <= room;
        promised_adds += promised;
        if (add(rb, p) != nullptr) {
          // A refused packet gives its number to the next one, so the numbers offered have no
          // gaps.
          seq++;
          deleted_for_room += rb->oldest->seq != oldest;
        } else {
          EXPECT_FALSE(promised) << "the room said the packet fits; seed " << seed << " step " << step;
        }
        if (marker && !parity) ts += 3000;
      } else if (op < 70) {
        what = "set_sent";
        // Read before the call, which changes curr. With nothing waiting the result is -1.
        int32_t want = rb->curr != nullptr ? 1 : -1;
        EXPECT_EQ(ringbuf_set_sent(rb, &now, rng() % 2), want);
      } else if (op < 85) {
        what = "requeue";
        if (rb->entnum > 0) {
          // Held slots run on from oldest, so an offset below entnum, taken round the table, lands
          // on a held packet.
          ringbuf_ent_t* e = &rb->ent[(rb->oldest - rb->ent + rng() % rb->entnum) % rb->entsize];
          if (e->state == RINGBUF_ST_SENT &&
              ringbuf_put_resend_entry(rb, e, static_cast<int32_t>(rng() % 4), &now, rng() % 2) == 1)
            spare_used += rb->return_ent->exist;
        }
      } else if (op < 93) {
        what = "delete oldest";
        // Worked out before the deletion replaces the oldest. On an empty ring it is false, and
        // the deletion returns 1.
        bool unsent =
            rb->entnum > 0 && (rb->oldest->state == RINGBUF_ST_UNSENT || rb->oldest->state == RINGBUF_ST_SOCKERR);
        EXPECT_EQ(ringbuf_del_entry(rb, 0, nullptr), unsent ? -1 : 1) << "an unsent oldest is refused";
      } else if (op < 95) {
        what = "del_unsent_frames";
        int32_t s = 0, in = 0;
        uint32_t unsent = ringbuf_get_unsent_size(rb);
        EXPECT_LE(ringbuf_del_unsent_frames(rb, 1 + rng() % 800, &s, &in), unsent) << "only waiting bytes go";
      } else if (op < 96) {
        what = "del_frames";
        uint32_t b, t, p, f;
        EXPECT_EQ(ringbuf_del_frames(rb, 0, 0, &b, &t, &p, &f), 1);
      } else if (op < 98) {
        what = "del_late_resend";
        uint32_t b;
        EXPECT_EQ(ringbuf_del_late_resend(rb, 0, &now, rng() % 2, &b), 1);
      } else {
        what = "set_sent_frame";
        uint32_t b;
        EXPECT_EQ(ringbuf_set_sent_frame(rb, &b), 1);
      }
      check_invariants(rb, what);
      // An ASSERT in check_invariants returns from that function alone, so the loop has to look
      // for it. Stopping here names the first operation that broke a rule, with the seed to repeat
      // it.
      if (::testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "seed " << seed << " step " << step;
        return;
      }
    }
    // The run reached the paths that matter.
    EXPECT_GT(spare_used, 0u) << "seed " << seed;
    // These counts guard the test itself: if the mix of operations changed so that a path was no
    // longer reached, the run would pass without testing it.
    EXPECT_GT(deleted_for_room, 0u) << "seed " << seed;
    EXPECT_GT(promised_adds, 0u) << "seed " << seed;
    EXPECT_GT(rb->frminfo->size, 4u) << "seed " << seed;
  }
}

// ------------------------------------------------------------ deadlines

TEST(SendRingDeadlines, RequiredRateKnownAnswers) {
  // Receiver buffer time 1 s: half of it, 500 ms, is the deadline.
  struct Case {
    const char* what;
    uint32_t bytes;
    int64_t elapsed_us;
    uint32_t rtt_us;
    uint32_t want;
  } cases[] = {
      {"0.5 s left", 1000, 0, 0, 2001},
      {"0.25 s left", 1000, 250000, 0, 4001},
      {"round trip takes from the time left", 1000, 0, 250000, 4001},
      {"late: one microsecond counts", 12, 600000, 0, 12000001},
      {"too much for a u32", 5000, 600000, 0, 4294967295u},
  };
  for (const auto& c : cases) {
    Ring r;
    ringbuf_t* rb = r.get();
    // A 12-byte packet with a separate wire size, which is the size the rate is worked out from.
    add(rb, {1, 100, 1, 12, 0, &T0, c.bytes});
    tmv now = at_us(c.elapsed_us);
    uint32_t rate = 0;
    ASSERT_EQ(ringbuf_calc_required_rate(rb, c.rtt_us, &now, &rate), 1) << c.what;
    // 1000 bytes in 0.5 s are 2000 per second, and one is added so that the rate is not short:
    // 2001. Once the deadline has passed, the time left counts as 1 microsecond, so 12 bytes give
    // 12000001 and 5000 bytes reach the u32 limit.
    EXPECT_EQ(rate, c.want) << c.what;
  }
  // Frames accumulate: the second frame must carry the first one's bytes.
  Ring r;
  ringbuf_t* rb = r.get();
  add(rb, {1, 100, 1, 12, 0, &T0, 1000});
  add(rb, {2, 200, 1, 12, 0, &T0, 1000});
  uint32_t rate = 0;
  ASSERT_EQ(ringbuf_calc_required_rate(rb, 0, &T0, &rate), 1);
  // Both frames have the same deadline, so 2000 bytes must leave within 0.5 s.
  EXPECT_EQ(rate, 4001u);
  // No frame information, or nothing waiting.
  send_n(rb, 2);
  EXPECT_EQ(ringbuf_calc_required_rate(rb, 0, &T0, &rate), -1);
  Opts o;
  o.frminfo = 0;
  Ring plain(o);
  add(plain.get(), {1, 100});
  EXPECT_EQ(ringbuf_calc_required_rate(plain.get(), 0, &T0, &rate), -1);
}

TEST(SendRingDeadlines, CheckPast) {
  Ring r;
  ringbuf_t* rb = r.get();
  add_frame(rb, 1, 100, 2);
  uint32_t past = 9;
  int32_t rem = 9;
  tmv now = at_us(400000);
  ASSERT_EQ(ringbuf_check_past(rb, 300000, 100000, &now, &past, &rem), 1);
  EXPECT_EQ(past, 0u);
  EXPECT_EQ(rem, 400000);
  now = at_us(900000);
  // Half a second after the first check the remaining time has dropped by the same 500000, from
  // 400000 to -100000, and below zero the frame is past.
  ASSERT_EQ(ringbuf_check_past(rb, 300000, 100000, &now, &past, &rem), 1);
  EXPECT_EQ(past, 1u);
  EXPECT_EQ(rem, -100000);
  EXPECT_EQ(ringbuf_check_past(rb, 0, 0, &now, nullptr, &rem), -1);
  // Only retransmissions ahead: not past, nothing remaining.
  send_n(rb, 2);
  ASSERT_EQ(ringbuf_put_resend_entry(rb, ringbuf_search_seq(rb, 1), 0, nullptr, 0), 1);
  ASSERT_EQ(queue_seqs(rb), (Seqs{1}));
  ASSERT_EQ(ringbuf_check_past(rb, 0, 0, &now, &past, &rem), 1);
  EXPECT_EQ(past, 0u);
  EXPECT_EQ(rem, 0);
}

TEST(SendRingDeadlines, UnsentFrameRemovalSparesTheHeadFrame) {
  struct Case {
    const char* what;
    int first_frame_pkts;
    int sent;
    // Bytes the caller wants to be rid of. Removal runs from the newest frame backwards in whole
    // frames, so a request for 1 byte removes the 200 bytes of the last frame and stops.
    uint32_t request;
    Seqs left;
    uint32_t want_bytes;
    uint32_t want_next;
  } cases[] = {
      {"head frame already begun", 3, 1, 100000, {2, 3}, 500, 4},
      {"head frame of three packets", 3, 0, 100000, {1, 2, 3}, 500, 4},
      {"head frame of four packets goes too", 4, 0, 100000, {}, 900, 1},
      {"stops once the request is met", 3, 0, 1, {1, 2, 3, 4, 5, 6}, 200, 7},
  };
  for (const auto& c : cases) {
    Ring r;
    ringbuf_t* rb = r.get();
    add_frame(rb, 1, 100, c.first_frame_pkts);
    uint16_t s = static_cast<uint16_t>(1 + c.first_frame_pkts);
    add_frame(rb, s, 200, 3);
    add_frame(rb, static_cast<uint16_t>(s + 3), 300, 2);
    send_n(rb, c.sent);
    int32_t seq = 0, inner = 0;
    EXPECT_EQ(ringbuf_del_unsent_frames(rb, c.request, &seq, &inner), c.want_bytes) << c.what;
    EXPECT_EQ(queue_seqs(rb), c.left) << c.what;
    uint32_t next = 0;
    ringbuf_get_next_seq(rb, &next, nullptr);
    EXPECT_EQ(next, c.want_next) << c.what;
    // The numbers of the removed packets are given out again: new packets continue at the first
    // one removed, and the receiver sees no gap.
    EXPECT_EQ(seq, static_cast<int32_t>(c.want_next)) << c.what;
    // Without renumbering there is no inner number to go back to.
    EXPECT_EQ(inner, -1) << c.what;
    ASSERT_FALSE(r.logs.empty()) << c.what;
    EXPECT_EQ(r.logs.back().id, RINGBUF_LOG_SHP_REFRESH_DEL) << c.what;
    EXPECT_EQ(r.logs.back().from, c.want_next) << c.what;
    // Removed packets stay held, dropped, until deleted as the oldest.
    ringbuf_ent_t* dropped = ringbuf_search_seq(rb, static_cast<uint16_t>(c.want_next));
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->state, RINGBUF_ST_DROPPED);
    // What comes next starts a new frame, so the ring has to stand as if a marker had just gone
    // by.
    EXPECT_EQ(rb->prev_marker, 1u);
  }
}

TEST(SendRingDeadlines, ExpiredFrameRemovalWithTimestampLimit) {
  Ring r;
  ringbuf_t* rb = r.get();
  add_frame(rb, 1, 100, 2);
  add_frame(rb, 3, 200, 2);
  add_frame(rb, 5, 300, 2);
  send_n(rb, 1);
  uint32_t bytes, mts = 0, pkts, frames;
  // With the limit switched on, frames up to timestamp 200 are kept, so the frame of 300 goes and
  // the unsent one of 200 stays.
  ASSERT_EQ(ringbuf_del_frames(rb, 1, 200, &bytes, &mts, &pkts, &frames), 1);
  EXPECT_EQ(frames, 1u);
  EXPECT_EQ(pkts, 2u);
  EXPECT_EQ(bytes, 200u);
  EXPECT_EQ(mts, 300u);
  EXPECT_EQ(queue_seqs(rb), (Seqs{2, 3, 4}));
  // Without the limit the frame of 200 goes too. Packet 2 belongs to a frame whose first packet is
  // already out, and removing it would leave that frame incomplete.
  ASSERT_EQ(ringbuf_del_frames(rb, 0, 0, &bytes, &mts, &pkts, &frames), 1);
  EXPECT_EQ(frames, 1u) << "the begun frame stays";
  EXPECT_EQ(mts, 200u);
  EXPECT_EQ(queue_seqs(rb), (Seqs{2}));
  EXPECT_EQ(r.logs.back().id, RINGBUF_LOG_DEL_EXPIRED);
  EXPECT_EQ(r.logs.back().from, 3u);
  EXPECT_EQ(r.logs.back().to, 4u);
  // The rest of the begun frame is marked sent without transmission.
  ASSERT_EQ(ringbuf_set_sent_frame(rb, &bytes), 1);
  // Packet 2 alone: its frame mate was sent before.
  EXPECT_EQ(bytes, 100u);
  EXPECT_EQ(rb->curr, nullptr);
  EXPECT_EQ(r.logs.back().id, RINGBUF_LOG_FORCE_SENT);
  add_frame(rb, 3, 400, 1);
  // A frame of which nothing has gone out is not a remainder, so the call succeeds and leaves it
  // queued.
  ASSERT_EQ(ringbuf_set_sent_frame(rb, &bytes), 1);
  EXPECT_EQ(bytes, 0u) << "curr opens a frame";
  Opts o;
  o.frminfo = 0;
  Ring plain(o);
  EXPECT_EQ(ringbuf_del_frames(plain.get(), 0, 0, &bytes, &mts, &pkts, &frames), -1);
  EXPECT_EQ(ringbuf_set_sent_frame(plain.get(), &bytes), -1);
}

TEST(SendRingDeadlines, LateRetransmissionsLeaveTheQueue) {
  Ring r;  // receiver buffer time 1 s
  ringbuf_t* rb = r.get();
  tmv old_frame = at_us(0), young_frame = at_us(900000);
  add_frame(rb, 1, 100, 2, 100, &old_frame);
  add_frame(rb, 3, 200, 2, 100, &young_frame);
  send_n(rb, 4);
  for (uint16_t s : {1, 2, 3}) ASSERT_EQ(ringbuf_put_resend_entry(rb, ringbuf_search_seq(rb, s), 0, nullptr, 0), 1);
  // A copy of the time, not a pointer, since the comparison below is meant to notice a change in
  // the entry.
  tmv old_sent = ringbuf_search_seq(rb, 1)->sent_time;
  tmv now = at_us(1500000);
  uint32_t bytes = 0;
  // At 1.5 s the first frame is 1500 ms old, more than the receiver's 1 s, and the second is 600
  // ms old. The two requests for the first frame are dropped, 200 bytes in all, and packet 3
  // stays.
  ASSERT_EQ(ringbuf_del_late_resend(rb, 0, &now, 0, &bytes), 1);
  EXPECT_EQ(bytes, 200u);
  EXPECT_EQ(queue_seqs(rb), (Seqs{3}));
  EXPECT_EQ(ringbuf_search_seq(rb, 1)->sent_time.usec, old_sent.usec) << "send time unchanged";
  EXPECT_EQ(r.logs.back().id, RINGBUF_LOG_DEL_LATE_RESEND);
  EXPECT_EQ(r.logs.back().from, 2u);
  EXPECT_EQ(r.logs.back().to, 2u);
  // The fourth argument drops the remaining retransmissions whatever their age, so no time is
  // needed and null will do.
  ASSERT_EQ(ringbuf_del_late_resend(rb, 0, nullptr, 1, &bytes), 1);
  EXPECT_EQ(bytes, 100u);
  EXPECT_EQ(rb->curr, nullptr);
}

TEST(SendRingDeadlines, SentTimestampCountsSmallFramesAsSent) {
  Ring r;
  ringbuf_t* rb = r.get();
  uint32_t valid = 9, ts = 9;
  add_frame(rb, 1, 100, 4);
  add_frame(rb, 5, 200, 3);
  ASSERT_EQ(ringbuf_get_sent_ts(rb, &valid, &ts), 1);
  EXPECT_EQ(valid, 0u) << "four packets: not yet";
  send_n(rb, 4);
  ASSERT_EQ(ringbuf_get_sent_ts(rb, &valid, &ts), 1);
  EXPECT_EQ(valid, 1u);
  // The waiting frame of 200 has three packets, few enough to be counted as gone; the frame of
  // four above was not.
  EXPECT_EQ(ts, 200u) << "three packets waiting at the head count as sent";
  EXPECT_EQ(ringbuf_get_sent_ts(rb, nullptr, &ts), -1);
}

TEST(SendRingDeadlines, SyncRttOffsetWeights) {
  Ring r;
  ringbuf_t* rb = r.get();
  int32_t off = -1;
  tmv t = T0;
  ASSERT_EQ(ringbuf_update_sync_rtt_offset(rb, 1000, &t), 1);
  ASSERT_EQ(ringbuf_get_sync_rtt_offset(rb, &off), 1);
  EXPECT_EQ(off, 0) << "first sample only records itself";
  tmv t1 = at_us(1000);
  ASSERT_EQ(ringbuf_update_sync_rtt_offset(rb, 1000, &t1), 1);
  // The stored time is still that of the first sample, T0, and not 1000.
  EXPECT_EQ(rb->frminfo->update_time.usec, 0) << "a repeated sample changes nothing";
  tmv t2 = at_us(2000);
  ASSERT_EQ(ringbuf_update_sync_rtt_offset(rb, 3000, &t2), 1);
  ASSERT_EQ(ringbuf_get_sync_rtt_offset(rb, &off), 1);
  // While learning, the offset moves halfway to each new sample: from 0 towards 3000 gives 1500,
  // and from there towards 1001 gives 1250.5.
  EXPECT_EQ(off, 1500) << "halfway";
  tmv t3 = at_us(3000);
  ASSERT_EQ(ringbuf_update_sync_rtt_offset(rb, 1001, &t3), 1);
  ASSERT_EQ(ringbuf_get_sync_rtt_offset(rb, &off), 1);
  EXPECT_EQ(off, 1251) << "1250.5 rounds away from zero";
  // Settles after 20 s of learning; a sample at the same instant weighs 0.
  tmv t4 = at_us(25000000);
  ASSERT_EQ(ringbuf_set_sync_rtt_base(rb, &t4), 1);
  // 25 s after the first sample the learning time is over. From then on the weight depends on the
  // time since the base was set, which is zero here, so 9000 leaves the offset at 1251.
  ASSERT_EQ(ringbuf_update_sync_rtt_offset(rb, 9000, &t4), 1);
  EXPECT_EQ(rb->frminfo->bl_settled, 1u);
  ASSERT_EQ(ringbuf_get_sync_rtt_offset(rb, &off), 1);
  EXPECT_EQ(off, 1251);
  tmv t5 = at_us(25000001);
  ASSERT_EQ(ringbuf_update_sync_rtt_offset(rb, 4294967295u, &t5), 1);
  ASSERT_EQ(ringbuf_get_sync_rtt_offset(rb, &off), 1);
  EXPECT_EQ(off, INT32_MAX) << "clamped";
  Opts o;
  o.frminfo = 0;
  Ring plain(o);
  EXPECT_EQ(ringbuf_update_sync_rtt_offset(plain.get(), 1, &t), -1);
  EXPECT_EQ(ringbuf_get_sync_rtt_offset(plain.get(), &off), -1);
}

TEST(SendRingDeadlines, PaddingCyclesOverLivePackets) {
  Ring r;  // receiver buffer time 1 s
  ringbuf_t* rb = r.get();
  tmv now;
  // Padding entries are asked for without a time argument, so the frame times have to be near the
  // real clock and not near T0.
  tmv_get(&now);
  tmv expired = now;
  // Five seconds back, well beyond the receiver's buffer time of one second, so packets 1 and 2
  // are of no more use as padding.
  expired.sec -= 5;
  add_frame(rb, 1, 100, 2, 100, &expired);
  add_frame(rb, 3, 200, 2, 100, &now);
  add_frame(rb, 5, 300, 1, 100, &now);
  send_n(rb, 5);
  std::vector<uint16_t> got;
  for (int i = 0; i < 7; i++) {
    ringbuf_ent_t* e = ringbuf_get_pad_entry(rb);
    ASSERT_NE(e, nullptr);
    got.push_back(e->seq);
    // Getting an entry does not move on by itself; this call does. Seven rounds over three usable
    // packets show two restarts, both at packet 3.
    ringbuf_next_pad_entry(rb);
  }
  EXPECT_EQ(got, (Seqs{3, 4, 5, 3, 4, 5, 3})) << "the expired frame is skipped; the cycle restarts at its start";
}

// Whether the store has room for a packet of that size.
TEST(Ringbuf, IsFullByTheStoresRoom) {
  DblogCapture cap;
  ringbuf_t* rb = ringbuf_init(tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, 4096, 16, 1000, 0, 0, 0, 0, 400000, nullptr,
                               nullptr);
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(ringbuf_is_full(rb, 1000), 0);
  EXPECT_EQ(ringbuf_is_full(rb, 8192), 1);
  std::vector<uint8_t> pkt(1500, 0);
  // Sets RTP version 2 with no padding, extension or extra sources, so the header is the plain 12
  // bytes.
  pkt[0] = 0x80;
  for (int i = 0; i < 2; ++i) {
    // Bytes 2 and 3 of an RTP header hold the sequence number.
    tulo::put_be16(pkt.data() + 2, static_cast<uint16_t>(i));
    ASSERT_NE(ringbuf_add_entry(rb, pkt.data(), 1500, 1500, 0, 0, nullptr, nullptr, 0, 0), nullptr);
  }
  EXPECT_EQ(ringbuf_is_full(rb, 1500), 1);  // two 1500-byte packets leave too little of 4096
  // Each packet takes 1504 bytes after rounding, 3008 together, which leaves 1088 of 4096: enough
  // for 500 but not for 1500.
  EXPECT_EQ(ringbuf_is_full(rb, 500), 0);
  // A missing ring counts as not full and is reported in the log.
  EXPECT_EQ(ringbuf_is_full(nullptr, 1), 0);
  EXPECT_TRUE(cap.has("handle is NULL"));
  ringbuf_fin(rb);
}

}  // namespace
