// label: threads
// The packet-data handlers of a session whose media were started through
// the start-channel handler: packet lists an encoder task wrote into the
// media's ring (the IDR wait, the SSRC change, the drop and the
// renumbering after it), packets from the main task, and the decoder
// task's IDR and information notices. Datagrams go to a loopback peer.
#include "tulo/control/tulo_trans_pktdata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/dblog_capture.h"
#include "support/rcv_session.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/media/fec/rtpchannel_fec.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_shm.h"

namespace {

using testsupport::rcv_session;

constexpr uint32_t kSsrc = 0x0A0B0C0D;

std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts, uint32_t marker, uint32_t ssrc = kSsrc, uint32_t payload = 200) {
  std::vector<uint8_t> p(12 + payload, 0x5A);
  rtphdr_set(p.data(), 0, 0, marker, 96, seq, ts, ssrc);
  return p;
}

uint16_t seq_of(const std::vector<uint8_t>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
uint32_t ssrc_of(const std::vector<uint8_t>& p) {
  return static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 | static_cast<uint32_t>(p[10]) << 8 |
         p[11];
}

// The RTP datagrams the peer got so far.
std::vector<std::vector<uint8_t>> wire(const rcv_session& g) {
  std::vector<std::vector<uint8_t>> all;
  for (std::vector<uint8_t> d = g.rtp.recv(200); !d.empty(); d = g.rtp.recv(200))
    if (d.size() >= 12) all.push_back(d);
  return all;
}

// The RTP datagrams of `ssrc` the peer got so far: their sequence numbers.
std::vector<uint16_t> wire_seqs(const rcv_session& g, uint32_t ssrc = kSsrc) {
  std::vector<uint16_t> seqs;
  for (const auto& d : wire(g))
    if (ssrc_of(d) == ssrc) seqs.push_back(seq_of(d));
  return seqs;
}

template <typename T>
int32_t call(rcv_session& g, tu_cb_fn_t fn, uint32_t msgid, uint32_t src, const T& payload) {
  std::vector<uint8_t> buf(sizeof(T));
  memcpy(buf.data(), &payload, sizeof(T));
  tulo_msg_info_t info{msgid, src, tulo_base, buf.data(), static_cast<uint32_t>(buf.size())};
  tulo_obj_t arg{g.s, sizeof(tulo_session_t)}, prms{&info, sizeof info};
  return fn(&arg, &prms);
}

// One frame's packets into media 0's ring and its notice to the handler,
// as the encoder task sends them.
int32_t push_list(rcv_session& g, std::vector<std::vector<uint8_t>> pkts, uint32_t idr) {
  std::vector<uint8_t*> ptrs;
  std::vector<uint32_t> sizes;
  for (auto& p : pkts) {
    ptrs.push_back(p.data());
    sizes.push_back(static_cast<uint32_t>(p.size()));
  }
  const int32_t off = tulo_shm_write_pktlist(&g.shm, 0, 0, 0, 0, ptrs.data(), sizes.data(),
                                             static_cast<int32_t>(pkts.size()), 0, -1);
  if (off < 0) return -9;
  tulo_pktlist_msg_t note{};
  note.cmn = {0, TULO_MEDIA_VIDEO, 0xFF, 0};
  note.pktnum = static_cast<uint32_t>(pkts.size());
  note.offset = off;
  note.idr = idr;
  tmv now{};
  tmv_get(&now);
  memcpy(note.frame_info, &now, sizeof now);
  return call(g, tulo_trans_recv_pktinfo, TUMSGID_CODTULO_VIDEO_PKTLIST, tulo_1e, note);
}

std::vector<std::vector<uint8_t>> frame(uint16_t seq, uint32_t ts, uint32_t n, uint32_t ssrc = kSsrc) {
  std::vector<std::vector<uint8_t>> f;
  for (uint32_t i = 0; i < n; i++) f.push_back(rtp(static_cast<uint16_t>(seq + i), ts, i + 1 == n ? 1 : 0, ssrc));
  return f;
}

// A sending FEC video media 0 whose own stream the MCU table lets out.
// The FEC encoder numbers what it sends (originals and parity) in one
// sequence of its own.
struct FecSender {
  rcv_session g;
  tulo_media_t* m = nullptr;
  // With `bonded` a second video media (not started) is media 0's link.
  explicit FecSender(bool bonded = false)
      : g(bonded ? std::vector<tulo_media_pair_t>{{0, TULO_MEDIA_VIDEO}, {1, TULO_MEDIA_VIDEO}}
                 : std::vector<tulo_media_pair_t>{{0, TULO_MEDIA_VIDEO}},
          true, bonded ? 1 : 0) {
    if (!g.ok()) return;
    g.s->ses_db.ses_mcu_tbl[0][0] = TULO_MCU_LOCAL;
    startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO, TULO_FLG_SND);
    r.qosconf[Q_FEC] = 1;
    r.fec_mode = 0;  // plain
    if (g.start(r) != 1) return;
    m = g.media(0);
  }
  struct Sent {
    uint32_t originals = 0;
    uint32_t parity = 0;
    bool gapless = true;  // one run of sequence numbers, after what went before
  };
  // Runs the media's fast events, then takes what the peer got.
  Sent sent() {
    g.step_ms(20);
    Sent r;
    // An original carries the FEC header in front of its payload.
    const size_t org_size = 12 + 200 + (m->snd.hdr_size - 12);
    for (auto& d : wire(g)) {
      if (ssrc_of(d) != kSsrc) continue;
      (d.size() == org_size ? r.originals : r.parity)++;
      if (have_ && seq_of(d) != static_cast<uint16_t>(last_ + 1)) r.gapless = false;
      last_ = seq_of(d);
      have_ = true;
    }
    return r;
  }

 private:
  uint16_t last_ = 0;
  bool have_ = false;
};

// A deletion left the media and its link waiting for an IDR picture with P
// pictures to drop: P lists are dropped whole, the first dropped packet
// keeps its number for the packets after the drop, the IDR list ends the
// wait on both, and what follows takes the kept numbers on.
TEST(PktlistHandler, PPicturesWaitingForAnIdrAreDroppedAndRenumberedAfter) {
  FecSender f(true);
  ASSERT_NE(f.m, nullptr);
  ASSERT_EQ(f.m->n_link, 1u);
  tulo_media_t* link = f.m->p_link[0];
  ASSERT_NE(f.m->snd.p_fecenc.ptr, nullptr);
  ASSERT_EQ(f.m->snd.renumbering, 0);
  DblogCapture log;
  ASSERT_EQ(push_list(f.g, frame(100, 3000, 2), 1), 1);
  FecSender::Sent s = f.sent();
  EXPECT_EQ(s.originals, 2u);
  EXPECT_GE(s.parity, 1u);

  for (tulo_media_t* x : {f.m, link}) {  // what a deletion of unsent packets does
    x->snd.bl_wait_idr = 1;
    x->snd.bl_drop_p = 1;
  }
  ASSERT_EQ(push_list(f.g, frame(102, 6000, 3), 0), 1);
  EXPECT_TRUE(log.has("recv P picture -> removed. ts 6000 seq 102 pktnum 3"));
  EXPECT_TRUE(log.has("keep renumber media seq [102]"));
  ASSERT_EQ(push_list(f.g, frame(105, 9000, 1), 0), 1);
  EXPECT_EQ(log.count("keep renumber media seq"), 1u) << "taken at the first dropped packet only";
  s = f.sent();
  EXPECT_EQ(s.originals + s.parity, 0u) << "both P pictures dropped";
  EXPECT_EQ(f.m->snd.bl_wait_idr, 1u);
  EXPECT_EQ(media_snd_state(f.m)->bl_keep_renumber, 1u);
  EXPECT_EQ(media_snd_state(f.m)->renumber_seq, 102u);

  ASSERT_EQ(push_list(f.g, frame(106, 12000, 2), 1), 1);
  EXPECT_TRUE(log.has("recv IDR picture. ts 12000 seq 106 pktnum 2"));
  for (tulo_media_t* x : {f.m, link}) {
    EXPECT_EQ(x->snd.bl_wait_idr, 0u);
    EXPECT_EQ(x->snd.bl_drop_p, 0u);
  }
  ASSERT_EQ(push_list(f.g, frame(108, 15000, 1), 0), 1);
  EXPECT_EQ(media_snd_state(f.m)->renumber_seq, 105u) << "the three packets after the drop took 102 to 104";
  s = f.sent();
  EXPECT_EQ(s.originals, 3u);
  EXPECT_TRUE(s.gapless) << "the peer sees no gap where the P pictures were";
}

// Waiting for an IDR without the drop flag: P pictures still go out.
TEST(PktlistHandler, WaitingForAnIdrWithoutDropSendsPPictures) {
  FecSender f;
  ASSERT_NE(f.m, nullptr);
  DblogCapture log;
  f.m->snd.bl_wait_idr = 1;
  ASSERT_EQ(push_list(f.g, frame(10, 3000, 2), 0), 1);
  EXPECT_TRUE(log.has("recv P picture. ts 3000 seq 10 pktnum 2"));
  EXPECT_EQ(f.sent().originals, 2u);
  EXPECT_EQ(f.m->snd.bl_wait_idr, 1u) << "still waiting";
  EXPECT_EQ(media_snd_state(f.m)->bl_keep_renumber, 0u);
}

// A list under a new SSRC: the codec slot takes it and the sender's
// statistics start again.
TEST(PktlistHandler, ANewSsrcResetsTheSenderStatistics) {
  FecSender f;
  ASSERT_NE(f.m, nullptr);
  ASSERT_EQ(push_list(f.g, frame(1, 3000, 1), 1), 1);
  ASSERT_EQ(f.sent().originals, 1u);
  ratedb_snd_t* db = media_snd_rates_ctrl(f.m);
  ASSERT_NE(db, nullptr);
  db->loss2 = 0.5;  // what the reports made of the old stream
  DblogCapture log;
  ASSERT_EQ(push_list(f.g, frame(2, 6000, 1), 0), 1);
  EXPECT_DOUBLE_EQ(db->loss2, 0.5) << "the same SSRC resets nothing";
  ASSERT_EQ(push_list(f.g, frame(500, 9000, 1, 0x01020304), 0), 1);
  EXPECT_TRUE(log.has("ssrc changed 168496141 -> 16909060. reset qos_info_snd"));
  EXPECT_TRUE(log.has("DSPENC seq skip 2 -> 500"));
  EXPECT_DOUBLE_EQ(db->loss2, 0.0);
  EXPECT_EQ(f.g.s->p_codec_info[0]->snd.ssrc, 0x01020304u);
}

// Packets the main task hands over: refused by a receive-only media; RTCP
// goes out as it is; RTP goes through the video stream's MCU gate or
// straight to the audio send, with the codec slot's SSRC and sequence
// checks.
TEST(PktdataHandler, PacketsFromTheMainTask) {
  rcv_session g({{0, TULO_MEDIA_VIDEO}, {1, TULO_MEDIA_AUDIO}, {2, TULO_MEDIA_AUDIO}}, true);
  ASSERT_TRUE(g.ok());
  g.s->ses_db.ses_mcu_tbl[0][0] = TULO_MCU_LOCAL;
  ASSERT_EQ(g.start(g.rec(0, TULO_MEDIA_VIDEO, TULO_FLG_SND)), 1);
  ASSERT_EQ(g.start(g.rec(1, TULO_MEDIA_AUDIO, TULO_FLG_SND)), 1);
  ASSERT_EQ(g.start(g.rec(2, TULO_MEDIA_AUDIO)), 1);
  (void)wire_seqs(g);
  while (!g.rtcp.recv(0).empty()) {
  }
  auto pktdata = [&](uint8_t media, const std::vector<uint8_t>& pkt, uint32_t kind) {
    auto* msg = new tulo_pktdata_msg_t{};
    msg->cmn = {media, static_cast<uint8_t>(media == 0 ? TULO_MEDIA_VIDEO : TULO_MEDIA_AUDIO), 0, 0};
    memcpy(msg->pkt, pkt.data(), pkt.size());
    msg->size = static_cast<uint32_t>(pkt.size());
    msg->kind = kind;
    const int32_t r = call(g, tulo_trans_send_pktdata_to_ringbuf, TUMSGID_CNFTULO_SEND_PKTDATA, kiv_cnf, *msg);
    delete msg;
    return r;
  };
  DblogCapture log;
  EXPECT_EQ(pktdata(2, rtp(1, 1024, 1), 0), -1);
  EXPECT_TRUE(log.has("tulo_trans_send_pktdata_to_ringbuf[A:2]: this media is for receiver -> del packet."));

  std::vector<uint8_t> big(1500, 0x80);
  EXPECT_EQ(pktdata(0, big, 1), -1) << "no room for an RTCP packet that large";
  EXPECT_TRUE(log.has("tulo_trans_send_pktdata_to_ringbuf[V:0]: bad rtcp size 1500 -> del packet."));
  EXPECT_EQ(pktdata(1, std::vector<uint8_t>(8, 0x80), 0), -1);
  EXPECT_TRUE(log.has("tulo_trans_send_pktdata_to_ringbuf[A:1]: bad rtp packet of 8 bytes -> del packet."));

  // An RTCP packet of the host's own making leaves on the RTCP socket unchanged.
  std::vector<uint8_t> app(16, 0);
  app[0] = 0x80;
  app[1] = 204;
  app[3] = 3;
  memcpy(&app[8], "TULO", 4);
  EXPECT_EQ(pktdata(0, app, 1), 1);
  bool seen = false;
  for (std::vector<uint8_t> d = g.rtcp.recv(1000); !d.empty() && !seen; d = g.rtcp.recv(200)) seen = d == app;
  EXPECT_TRUE(seen) << "the RTCP packet reached the peer";

  struct Case {
    const char* what;
    uint8_t media;
    uint16_t seq;
    uint32_t ssrc;
    uint32_t marker;
    const char* line;  // expected, or null
  };
  const Case cases[] = {
      {"video, a new SSRC for the slot", 0, 40, kSsrc, 0, "tulo_trans_send_pktdata_to_ringbuf[V:0]: ssrc changed"},
      {"video, next in sequence", 0, 41, kSsrc, 1, nullptr},
      {"video, a skip", 0, 45, kSsrc, 1, "tulo_trans_send_pktdata_to_ringbuf[V:0]: seq skip 41 -> 45"},
      {"audio, straight to the send", 1, 7, 0x0C0C0C0C, 1, "tulo_trans_send_pktdata_to_ringbuf[A:1]: ssrc changed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(pktdata(k.media, rtp(k.seq, 3000, k.marker, k.ssrc), 0), 1);
    EXPECT_EQ(wire_seqs(g, k.ssrc), std::vector<uint16_t>{k.seq});
    if (k.line != nullptr) {
      EXPECT_TRUE(log.has(k.line)) << k.line;
    }
    const tulo_codec_snd_t& slot = g.s->p_codec_info[k.media]->snd;
    EXPECT_EQ(slot.ssrc, k.ssrc);
    EXPECT_EQ(slot.last_seq, k.seq);
    EXPECT_EQ(slot.marker, static_cast<int32_t>(k.marker));
  }
  g.s->ses_db.ses_mcu_tbl[0][0] = TULO_MCU_NONE;
  EXPECT_EQ(pktdata(0, rtp(46, 6000, 1), 0), 1);
  EXPECT_TRUE(wire_seqs(g).empty()) << "the MCU table holds the video stream back";
}

// The decoder task's IDR notice ends a receiver's wait for the IDR picture
// its FIR asked for, unless the picture is older than the request.
TEST(DecoderNotices, AnIdrNoticeEndsTheFirWait) {
  rcv_session g({{0, TULO_MEDIA_VIDEO}, {1, TULO_MEDIA_VIDEO}}, false, 1);
  ASSERT_TRUE(g.ok());
  g.s->ses_db.ses_mcu_tbl[0][1] = TULO_MCU_LOCAL;  // decoded here: its pictures are measured
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
  r.bl_fir_req = 1;
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* m = g.media(0);
  auto in = [](uint16_t seq, uint32_t ts) { return rtp(seq, ts, 1, 0x11223344, 40); };
  ASSERT_TRUE(g.rtp_in(0, in(1, 3000)));
  ASSERT_TRUE(g.rtp_in(0, in(3, 9000)));  // a loss: the FIR
  ASSERT_EQ(m->rcv.bl_fir_wait, 1u);
  tulo_media_t* link = g.media(1);
  ASSERT_EQ(m->n_link, 1u);
  ASSERT_EQ(link->rcv.bl_fir_wait, 1u) << "the request waits on the link too";
  auto idr = [&](uint32_t ts) {
    return call(g, tulo_trans_idr_received, TUMSGID_CODTULO_IDR_SENT, tulo_1d,
                tulo_value_msg_t{{0, TULO_MEDIA_VIDEO, 0xFF, 0}, ts});
  };
  DblogCapture log;
  ASSERT_EQ(m->rcv.bl_fir_ts, 1u) << "the request noted the last picture it saw";
  EXPECT_EQ(idr(m->rcv.fir_ts - 3000), 1);
  EXPECT_EQ(m->rcv.bl_fir_wait, 1u) << "a picture from before the request";
  const uint32_t ts = m->rcv.fir_ts + 3000;
  EXPECT_EQ(idr(ts), 1);
  EXPECT_EQ(m->rcv.bl_fir_wait, 0u);
  EXPECT_EQ(link->rcv.bl_fir_wait, 0u);
  EXPECT_TRUE(log.has("received IDR picture after sending RTCP PSFB FIR. rtp_ts " + std::to_string(ts)));
  EXPECT_TRUE(log.has("[V:1]: flag of waiting IDR is reset"));
  EXPECT_EQ(idr(ts + 3000), 1);
  EXPECT_EQ(log.count("received IDR picture after"), 1u) << "no wait left to end";

  // The information notice is checked and carries nothing the session uses.
  tulo_dec_info_msg_t info{};
  info.cmn = {0, TULO_MEDIA_VIDEO, 0xFF, 0};
  EXPECT_EQ(call(g, tulo_trans_dec_info_ack, TUMSGID_CODTULO_DEC_INFO, tulo_1d, info), 1);
  info.cmn.media_index = 2;  // the session has two media
  EXPECT_EQ(call(g, tulo_trans_dec_info_ack, TUMSGID_CODTULO_DEC_INFO, tulo_1d, info), -1);
}

// Sends of a session whose RTP does not reach a socket, in the order they
// left: the FEC encoder's sequence number and, of an original, what the
// FEC renumbering format's inner header carries (its own number).
struct RecordedWire {
  struct pkt {
    uint16_t seq;
    int32_t inner;  // -1 parity
  };
  static std::mutex mu;
  static std::vector<pkt> sent;
  static int32_t send(rtpstack_send_req_t* req) {
    if (req->rtcp == 0 && req->len >= 28) {
      const int32_t parity = rtpchannel_fec_parse_hdr(
          {const_cast<uint8_t*>(req->pkt), req->len, nullptr, nullptr, nullptr, nullptr, nullptr});
      std::lock_guard<std::mutex> lk(mu);
      sent.push_back({static_cast<uint16_t>(req->pkt[2] << 8 | req->pkt[3]),
                      parity == 0 ? static_cast<int32_t>(req->pkt[26] << 8 | req->pkt[27]) : -1});
    }
    return static_cast<int32_t>(req->len);
  }
  static std::vector<pkt> take() {
    std::lock_guard<std::mutex> lk(mu);
    return std::move(sent);
  }
};
std::mutex RecordedWire::mu;
std::vector<RecordedWire::pkt> RecordedWire::sent;

// A video with FEC and ARQ, shaped, on the recorded wire, with a receiver
// buffer long enough that nothing ages out (deletions of late frames are
// not under test): MARTEN renumbering (preset 2) or plain FEC headers
// (presets 1 and 3, whose encoder holds a block's originals back until the
// block closes).
struct HeldSender {
  rcv_session g{{{0, TULO_MEDIA_VIDEO}},
                rcv_session::prm{TULO_FLG_SND, 0, reinterpret_cast<void*>(RecordedWire::send)}};
  tulo_media_t* m = nullptr;
  explicit HeldSender(int32_t fec_mode) {
    (void)RecordedWire::take();
    if (!g.ok()) return;
    g.s->ses_db.ses_mcu_tbl[0][0] = TULO_MCU_LOCAL;
    startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO, TULO_FLG_SND);
    r.qosconf[Q_ARQ] = r.qosconf[Q_FEC] = r.qosconf[Q_SHP] = r.qosconf[Q_SYC] = 1;
    r.fec_mode = fec_mode;
    r.fix_mfrm_num = 3;
    r.buftime = 5000;
    r.max_rate = 40000000;
    if (g.start(r) != 1) return;
    m = g.media(0);
  }
  // Lists of 20 packets of 1400 bytes, 680 packets a frame, numbered on
  // from the last; the first an IDR picture. A list far shorter than a FEC
  // block lets the ring's room come down to what a list needs while a
  // plain block of 223 originals still waits to close. The handler's
  // result, -9 when the packet ring refused the list.
  const uint32_t per_list = 20;
  uint16_t seq = 1;
  uint32_t lists = 0;
  int32_t push() {
    const uint32_t a_frame = 680 / per_list;
    const uint32_t ts = 3000 * (lists / a_frame);
    std::vector<std::vector<uint8_t>> pkts;
    for (uint32_t i = 0; i < per_list; i++)
      pkts.push_back(rtp(static_cast<uint16_t>(seq + i), ts,
                         lists % a_frame == a_frame - 1 && i + 1 == per_list ? 1 : 0, kSsrc, 1388));
    const int32_t res = push_list(g, pkts, lists == 0 ? 1 : 0);
    if (res == 1) {
      lists++;
      seq = static_cast<uint16_t>(seq + per_list);
    }
    return res;
  }
  // Until the packet ring refuses a list (at most 20,400 packets, 28 MB).
  int32_t fill() {
    int32_t res = 1;
    while (res == 1 && lists * per_list < 20400) res = push();
    return res;
  }
};

class PktlistHeld : public ::testing::TestWithParam<int32_t> {};

// An encoder faster than the send path: lists come while the clock stands,
// so the shaper sends next to nothing, until far more than the send ring
// holds was written. A list the ring has no room for waits in the packet
// ring, which then refuses the encoder's next list (the push of a frame
// refused whole, or a later batch waiting for room); the ring never refuses
// a packet it was handed. Once the clock runs, every list taken goes out
// whole, and every number the peer gets follows the one before: no hole it
// would ask for in vain.
TEST_P(PktlistHeld, ListsTheSendRingHasNoRoomForWaitInThePacketRing) {
  const bool marten = GetParam() == FEC_MODE_MARTEN;
  HeldSender p(GetParam());
  ASSERT_NE(p.m, nullptr);
  rcv_session& g = p.g;
  tulo_media_t* m = p.m;
  ASSERT_NE(media_snd_ring(m), nullptr);
  ASSERT_NE(m->snd.p_fecenc.ptr, nullptr);

  DblogCapture log(DBLOG_ERR);
  std::vector<RecordedWire::pkt> out;
  auto run = [&](uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
      g.step_ms(10);
      std::vector<RecordedWire::pkt> got = RecordedWire::take();
      out.insert(out.end(), got.begin(), got.end());
    }
  };
  EXPECT_EQ(p.fill(), -9) << "the packet ring refused a list once the send ring was full";
  EXPECT_FALSE(m->snd.held_lists.empty());
  EXPECT_EQ(log.count("add_entry error"), 0u) << "the send ring refused no packet";
  // Room again for the rest of the frame begun and one more.
  run(500);
  const uint32_t a_frame = 680 / p.per_list;
  const uint32_t more = 2 * a_frame - p.lists % a_frame;
  for (uint32_t i = 0; i < more; i++) ASSERT_EQ(p.push(), 1) << "list " << i << " of " << more;
  for (uint32_t ms = 0, still = 0; ms < 60000 && still < 2000; ms += 100) {
    const size_t before = out.size();
    run(100);
    still = out.size() == before ? still + 100 : 0;
  }
  ASSERT_GT(out.size(), 1000u);
  uint32_t holes = 0, inner_holes = 0, originals = 0;
  int32_t last_inner = -1;
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0 && out[i].seq != static_cast<uint16_t>(out[i - 1].seq + 1)) holes++;
    if (out[i].inner < 0) continue;
    originals++;
    if (!marten) continue;
    if (last_inner >= 0 && out[i].inner != ((last_inner + 1) & 0xFFFF)) inner_holes++;
    last_inner = out[i].inner;
  }
  printf("[held lists] taken %u lists; sent %zu packets, %u originals, holes %u inner %u\n", p.lists, out.size(),
         originals, holes, inner_holes);
  EXPECT_EQ(holes, 0u) << out.size() << " packets sent, " << originals << " originals";
  EXPECT_EQ(inner_holes, 0u) << originals << " originals sent";  // MARTEN only
  EXPECT_EQ(originals, p.lists * p.per_list) << "every list taken went out whole";
  EXPECT_TRUE(m->snd.held_lists.empty());
  EXPECT_EQ(log.count("add_entry error"), 0u);
}

// The send stop reads the lists still held out of the packet ring unsent:
// the encoder's next list finds room there.
TEST(PktlistHandler, TheSendStopDropsTheHeldLists) {
  HeldSender p(FEC_MODE_MARTEN);
  ASSERT_NE(p.m, nullptr);
  ASSERT_EQ(p.fill(), -9);
  const size_t held = p.m->snd.held_lists.size();
  ASSERT_GT(held, 0u);
  DblogCapture log;
  ASSERT_EQ(p.g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
  EXPECT_TRUE(p.m->snd.held_lists.empty());
  EXPECT_TRUE(log.has("send stopped: " + std::to_string(held) + " packet lists (" + std::to_string(held * p.per_list) +
                      " packets) held for room dropped"));
  EXPECT_EQ(p.push(), -1) << "the packet ring took the list; the stopped media sends nothing";
  EXPECT_TRUE(log.has("enc sent packets before start"));
}

INSTANTIATE_TEST_SUITE_P(FecModes, PktlistHeld, ::testing::Values(FEC_MODE_MARTEN, FEC_MODE_PLAIN),
                         [](const ::testing::TestParamInfo<int32_t>& i) {
                           return i.param == FEC_MODE_MARTEN ? std::string("marten") : std::string("plain");
                         });

}  // namespace
