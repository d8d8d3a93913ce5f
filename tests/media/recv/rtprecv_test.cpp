/*
 * Exercises the receive path from raw bytes to its outward effects: parsed records,
 * acknowledgements, loss counts, resets and messages to other tasks. Most tests feed
 * `rtprecv_parse_rtppkt`, which passes packets through the reorder buffer when the media has one;
 * a depth of 0 releases each at once, while a depth of 3 holds the first so that a repeat meets
 * it. Others call the parser, the SRTP notice callback or a real RTP channel directly. The media
 * rig starts with `dst_seq` at -1, meaning nothing delivered yet, and tests that need a known
 * source overwrite it. Buffers and databases hung on the media are freed by the test itself.
 */
#include "tulo/media/recv/rtprecv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/recv/recv_rig.h"
#include "support/chan_rig.h"
#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/rtcp_rig.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/media/recv/rcvbuf.h"
#include "tulo/media/recv/reorderbuf.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/recvdb.h"

namespace {

using recv_rig::pkt_spec;

// Inserts a header extension after the 12-byte RTP header. `words` is the length the extension
// claims and `body` the bytes really added, so the two can be made to disagree.
std::vector<uint8_t> with_ext(std::vector<uint8_t> p, uint16_t prof, uint16_t words, size_t body) {
  // 0x10 is the X bit, without which the inserted bytes would count as payload.
  p[0] |= 0x10;
  std::vector<uint8_t> x = {static_cast<uint8_t>(prof >> 8), static_cast<uint8_t>(prof), static_cast<uint8_t>(words >> 8),
                            static_cast<uint8_t>(words)};
  x.resize(4 + body, 0);
  p.insert(p.begin() + 12, x.begin(), x.end());
  return p;
}

TEST(Rtprecv, MalformedPacketsAreDropped) {
  DblogCapture cap;
  recv_rig::media m;
  // Both settings are on so that the parser looks into the 0x0079 extension; the sync-format rows
  // depend on it.
  m->qos[Q_SYC] = 1;
  m->qos[Q_FEC] = 3;
  std::vector<uint8_t> plain = recv_rig::rtp({.seq = 1, .ts = 2});
  std::vector<uint8_t> sync = recv_rig::sync_org(1, 2, 3, 4, 1, 5);
  std::vector<uint8_t> sync_cc = sync;
  sync_cc[24] |= 0x0F;  // embedded header claims 15 CSRCs: 24 + 12 + 60 > 56
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    int32_t size;
  };
  // A size of 0 stands for the whole packet. In the cut-short row the extension needs 12 + 4 + 5 *
  // 4 = 36 bytes but only 30 are given. In the last row 200 words claim 800 bytes, so the
  // extension would end at 816 in a packet of 40.
  const Case cases[] = {
      {"shorter than a header", plain, 11},
      {"longer than 1516", std::vector<uint8_t>(1517, 0x80), 1517},
      {"extension header past the end", with_ext(plain, 0x0079, 0, 0), 14},
      {"16-byte 0x0079 with length 0", with_ext(recv_rig::rtp({.payload = 0}), 0x0079, 0, 0), 16},
      {"0x0079 of length 3", with_ext(plain, 0x0079, 3, 12), 0},
      {"0x0079 of length 5 cut short", sync, 30},
      {"embedded CSRC list past the end", sync_cc, 0},
      {"extension length past the end", with_ext(plain, 0x006D, 200, 4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p = c.pkt;
    int32_t n = c.size > 0 ? c.size : static_cast<int32_t>(p.size());
    // An exact-size copy: a read past the packet shows under ASan.
    std::vector<uint8_t> exact(p.begin(), p.begin() + std::min<size_t>(p.size(), static_cast<size_t>(n)));
    rtprecv_pkt_t r;
    EXPECT_EQ(rtprecv_build_pkt(m.get(), exact.data(), n, &r), -1);
  }
  EXPECT_EQ(rtprecv_build_pkt(m.get(), nullptr, 20, nullptr), -1);
}

TEST(Rtprecv, SyncFormatOriginalCarriesTheEmbeddedHeader) {
  recv_rig::media m;
  m->qos[Q_SYC] = 1;
  m->qos[Q_FEC] = 3;
  std::vector<uint8_t> p = recv_rig::sync_org(700, 1111, 42, 90000, 1, 9);
  rtprecv_pkt_t r;
  // The outer sequence number 700 stays in `seq`, while the timestamp and marker come from the
  // embedded header. The embedded number 42 and the outer timestamp 1111 are kept apart in
  // `org_seq` and `rtp_ts`, so neither numbering is lost.
  ASSERT_EQ(rtprecv_build_pkt(m.get(), p.data(), static_cast<int32_t>(p.size()), &r), 1);
  EXPECT_EQ(r.sync, 1);
  EXPECT_EQ(r.sync_off, RTPRECV_SYNC_OFF);
  EXPECT_EQ(r.seq, 700);
  EXPECT_EQ(r.org_seq, 42);
  EXPECT_EQ(r.ts, 90000u);
  EXPECT_EQ(r.rtp_ts, 1111u);
  EXPECT_EQ(r.marker, 1u);
  EXPECT_EQ(r.fec, 1u);
  EXPECT_EQ(r.parity, 0u);
  EXPECT_EQ(r.fec_bid, 9u);
  // The outer header now holds the original's timestamp and marker.
  EXPECT_EQ(tulo::get_be32(p.data() + 4), 90000u);
  EXPECT_EQ(rtphdr_get_field(p.data(), RTPHDR_M), 1u);

  // Parity keeps its outer timestamp and marker.
  std::vector<uint8_t> par(40, 0);
  rtphdr_set(par.data(), 0, 1, 0, 109, 701, 1111, 0x11223344);
  par[13] = 0x79;
  // Two words are 8 bytes, just the FEC fields at offsets 16 to 23. An original has five words, 20
  // bytes, because its 12-byte embedded header follows those fields. With no such header, parity
  // has no other timestamp to take.
  par[15] = 2;
  fec_hdr_ext_set_field(par.data() + 16, FEC_HDR_B_P, 1);
  ASSERT_EQ(rtprecv_build_pkt(m.get(), par.data(), 40, &r), 1);
  EXPECT_EQ(r.sync, 1);
  EXPECT_EQ(r.parity, 1u);
  EXPECT_EQ(r.ts, 1111u);
  EXPECT_EQ(r.marker, 0u);

  // Audio ignores the extension's profile.
  recv_rig::media a(TULO_MEDIA_AUDIO);
  std::vector<uint8_t> q = recv_rig::sync_org(1, 2, 3, 4, 0, 0);
  ASSERT_EQ(rtprecv_build_pkt(a.get(), q.data(), static_cast<int32_t>(q.size()), &r), 1);
  EXPECT_EQ(r.sync, -1);
  EXPECT_EQ(r.ts, 2u);
}

// CARC acknowledgements, with packets released at once (depth 0).
// The acknowledgements are the FMT 10 packets the media's RTCP channel sent.
struct Carc {
  DblogCapture cap;
  recv_rig::media m;
  testsupport::rtcprig::Channels ch;
  std::vector<std::vector<uint8_t>> keep;
  Carc() {
    // Acknowledgements need both this setting and the session's CARC mode; the last case of the
    // cadence test changes the mode alone.
    m->qos[Q_ARC] = ARC_QOS_ON;
    m.ses.arc_mode = ARC_MODE_CARC;
    m->rcv.p_reorderbuf = reorderbuf_init(0x100, 0, 0);
    EXPECT_TRUE(ch.open(m.get()));
  }
  ~Carc() { reorderbuf_fin(m->rcv.p_reorderbuf); }
  void in(uint16_t seq, uint32_t ts, uint32_t marker = 0) {
    keep.push_back(recv_rig::rtp({.seq = seq, .ts = ts, .marker = marker}));
    rtprecv_parse_rtppkt(m.get(), keep.back().data(), static_cast<int32_t>(keep.back().size()));
  }
  size_t acks() const { return testsupport::rtcprig::psfb_of(ch.sent, RTCP_PSFB_FMT_ACK).size(); }
  // {sequence, count} of the last acknowledgement.
  bool last_ack(uint32_t seq, uint32_t count) const {
    std::vector<testsupport::rtcprig::Sub> a = testsupport::rtcprig::psfb_of(ch.sent, RTCP_PSFB_FMT_ACK);
    // The acknowledgement's own data starts at byte 12, after the feedback header and its two
    // SSRCs; a shorter packet counts as no match rather than being parsed.
    if (a.empty() || a.back().bytes.size() < 24) return false;
    uint32_t first = 0, second = 0;
    EXPECT_EQ(rtcppsfb_ack_parse(a.back().bytes.data() + 12, static_cast<int32_t>(a.back().bytes.size()) - 12, nullptr,
                                 &first, &second),
              1);
    return first == seq && second == count;
  }
};

TEST(Rtprecv, CarcAcknowledgementCadence) {
  {
    Carc c;
    // One timestamp and no marker, so no frame end can trigger the acknowledgement: it comes from
    // the count alone, on the 32nd packet. It names the last sequence number, 31, and the 32
    // packets covered, and the counter starts again at 0.
    for (uint16_t s = 0; s < 32; s++) c.in(s, 3000);
    EXPECT_EQ(c.acks(), 1u);
    EXPECT_TRUE(c.last_ack(31, 32));
    EXPECT_EQ(c.m->rcv.ack_cnt, 0u);
  }
  {
    Carc c;
    for (uint16_t s = 0; s < 4; s++) c.in(s, 3000);
    c.in(4, 3000, 1);  // a frame end after 5: too few
    EXPECT_EQ(c.acks(), 0u);
    // Five packets were not enough at a frame end, six are. The acknowledgement leaves well before
    // the 32 that a run without a frame end needs.
    c.in(5, 6000, 1);  // the 6th, new timestamp and marker
    EXPECT_TRUE(c.last_ack(5, 6));
  }
  {
    Carc c;
    c.in(100, 3000);
    // The 40 packets are each behind the highest number, 100, so each is flagged as disordered.
    // They still count, 1 + 40 = 41, which is past 32, but a disordered packet does not send the
    // acknowledgement.
    for (uint16_t s = 0; s < 40; s++) c.in(s, 3000);  // every one behind 100: disordered
    EXPECT_EQ(c.acks(), 0u);
    EXPECT_EQ(c.m->rcv.ack_cnt, 41u);
  }
  {
    Carc c;
    c.m.ses.arc_mode = 2;  // not CARC
    for (uint16_t s = 0; s < 40; s++) c.in(s, 3000);
    EXPECT_EQ(c.acks(), 0u);
  }
}

TEST(Rtprecv, DuplicateHeldInReorderIsNotCounted) {
  for (uint8_t type : {TULO_MEDIA_VIDEO, TULO_MEDIA_AUDIO}) {
    recv_rig::media m(type);
    m->qos[Q_ARC] = ARC_QOS_ON;
    // Depth 3 keeps the first packet inside the buffer, so the second is refused there and neither
    // reaches the processing that raises `rtp_rcv_cnt`.
    m->rcv.p_reorderbuf = reorderbuf_init(tulo_media_word(type, 0), 0, 3);
    m->rcv.p_rtdb_rcv[0] = ratedb_rcv_init();
    std::vector<uint8_t> p = recv_rig::rtp({.seq = 5, .ts = 1});
    // Made before the first parse so that both calls see the same untouched bytes.
    std::vector<uint8_t> q = p;
    rtprecv_parse_rtppkt(m.get(), p.data(), static_cast<int32_t>(p.size()));
    rtprecv_parse_rtppkt(m.get(), q.data(), static_cast<int32_t>(q.size()));
    EXPECT_EQ(m->rtp_rcv_cnt, 0u);  // held and duplicate: nothing processed
    // Audio with ARC on counts the duplicate's bytes.
    const uint32_t want = type == TULO_MEDIA_AUDIO ? static_cast<uint32_t>(q.size()) : 0;
    EXPECT_EQ(m->rcv.p_rtdb_rcv[0]->bytes_b, want);
    EXPECT_EQ(m->rcv.p_rtdb_rcv[0]->received, type == TULO_MEDIA_AUDIO ? 1u : 0u);
    ratedb_rcv_fin(m->rcv.p_rtdb_rcv[0]);
    reorderbuf_fin(m->rcv.p_reorderbuf);
  }
}

TEST(Rtprecv, SequenceGapIsCountedAndReported) {
  recv_rig::wired w(TULO_MEDIA_VIDEO, 2);
  ASSERT_TRUE(w.ok());
  w->rcv.p_reorderbuf = reorderbuf_init(0x100, 0, 0);
  w->rcv.p_recvdb = recvdb_init();
  for (auto& db : w->rcv.p_rtdb_rcv) db = ratedb_rcv_init();
  // Destination 0 has no local output. The packets are still counted as direct, but the decoder
  // slot must get no frame message, which is checked further down.
  w.ses.ses_mcu_tbl[0][1] = TULO_MCU_NONE;  // forwarded only: no local output
  std::vector<std::vector<uint8_t>> keep;
  // From 1 to 4 the numbers 2 and 3 are missing, so two packets are lost in a single gap.
  for (uint16_t s : {1, 4}) {
    keep.push_back(recv_rig::rtp({.seq = s, .ts = s * 3000u, .marker = 1}));
    rtprecv_parse_rtppkt(w.get(), keep.back().data(), static_cast<int32_t>(keep.back().size()));
  }
  for (auto* db : w->rcv.p_rtdb_rcv) {
    EXPECT_EQ(db->lost, 2u);
    EXPECT_EQ(db->received, 2u);
  }
  EXPECT_EQ(w->rtp_rcv_cnt, 2u);
  EXPECT_EQ(w->rcv.direct_pkt_cnt, 2u);
  // The delivered packets' statistics: two lost in one loss event.
  const tulo_media_dst_stat_t& q = w->dst_stat[0];
  EXPECT_EQ(q.lost_pkts, 2u);
  EXPECT_EQ(q.rcv_pkts, 2u);
  EXPECT_EQ(q.loss_events, 1u);
  EXPECT_EQ(q.lossfree_steps, 0u);
  // The loss is reported to the main task in one message, with the lost count in the four bytes at
  // offset 4. Two destinations do not make two reports: the queue must be empty after it.
  test_msg_tasks::msg r = w.tasks.recv(kiv_cnf);
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(r.msgid, 0x2000au);
  uint32_t lost = 0;
  ASSERT_GE(r.payload.size(), 8u);
  memcpy(&lost, r.payload.data() + 4, 4);
  EXPECT_EQ(lost, 2u);
  EXPECT_TRUE(w.tasks.nothing_queued(kiv_cnf));
  EXPECT_TRUE(w.tasks.nothing_queued(9));  // not local: no frame hand-off
  for (auto* db : w->rcv.p_rtdb_rcv) ratedb_rcv_fin(db);
  recvdb_fin(w->rcv.p_recvdb);
  reorderbuf_fin(w->rcv.p_reorderbuf);
}

TEST(Rtprecv, SourceAdoptionAndChange) {
  DblogCapture cap;
  recv_rig::media m;
  m->qos[Q_SYC] = 1;  // no delivery
  std::vector<uint8_t> a = recv_rig::rtp({.seq = 1, .ts = 1, .ssrc = 7});
  std::vector<uint8_t> b = recv_rig::rtp({.seq = 2, .ts = 2, .ssrc = 8});
  // Raised before any packet was delivered. With `dst_seq` still -1 there is no earlier stream to
  // reset, so the first SSRC is adopted without a log line and the flag is merely cleared.
  m->rcv.bl_cname_changed = 1;
  rtprecv_parse_rtppkt(m.get(), a.data(), static_cast<int32_t>(a.size()));
  EXPECT_EQ(m->rcv.ssrc, 7u);
  EXPECT_EQ(m->rcv.bl_cname_changed, 0u);  // cleared without a reset
  EXPECT_FALSE(cap.has("another"));
  // Nothing is delivered in this setup, so the number is set by hand to make source 7 count as
  // known; only then is the change to 8 logged.
  m->rcv.dst_seq[0] = 0;
  m->rcv.bl_cname_changed = 1;
  rtprecv_parse_rtppkt(m.get(), b.data(), static_cast<int32_t>(b.size()));
  EXPECT_EQ(m->rcv.ssrc, 8u);
  EXPECT_EQ(cap.count("another SSRC packetssrc 7 -> 8"), 1u);
  EXPECT_EQ(cap.count("another cname received"), 1u);
  EXPECT_EQ(m->rcv.bl_cname_changed, 0u);
}

TEST(Rtprecv, StreamJumpResetsTheDestination) {
  recv_rig::media m;
  m->qos[Q_SYC] = 1;
  m->rcv.p_reorderbuf = reorderbuf_init(0x100, 0, 0);
  m->rcv.p_recvdb = recvdb_init();
  m->rcv.p_rcvbuf[0] = rcvbuf_init(0x100, 0, 0, 1 << 16, 16, 1, 0);
  // This and the decoder time below are given values a reset must wipe, so that the checks at the
  // end can tell a reset from fields that were never set.
  m->rcv.dst_seq[0] = 0;
  m->rcv.dec_ts[0] = tmv{5, 0};
  std::vector<uint8_t> a = recv_rig::rtp({.seq = 10, .ts = 1000});
  rtprecv_pkt_t r;
  ASSERT_EQ(rtprecv_build_pkt(m.get(), a.data(), static_cast<int32_t>(a.size()), &r), 1);
  tmv now{1, 0};
  // Puts sequence 10 with timestamp 1000 into the buffer without the parse path, giving the later
  // packets something to be compared with.
  ASSERT_EQ(rcvbuf_put_entry(m->rcv.p_rcvbuf[0], &r, &now, 0, 0, nullptr, nullptr), 1);
  // Same direction: nothing changes.
  std::vector<uint8_t> b = recv_rig::rtp({.seq = 11, .ts = 2000});
  rtprecv_parse_rtppkt(m.get(), b.data(), static_cast<int32_t>(b.size()));
  EXPECT_EQ(m->rcv.p_rcvbuf[0]->state, RCVBUF_ST_RUNNING);
  // Sequence forward, timestamp back: the stream jumped.
  std::vector<uint8_t> c = recv_rig::rtp({.seq = 12, .ts = 500});
  rtprecv_parse_rtppkt(m.get(), c.data(), static_cast<int32_t>(c.size()));
  EXPECT_EQ(m->rcv.p_rcvbuf[0]->state, RCVBUF_ST_EMPTY);
  EXPECT_EQ(m->rcv.dst_seq[0], -1);
  EXPECT_EQ(m->rcv.dec_ts[0].sec, 0);
  rcvbuf_fin(m->rcv.p_rcvbuf[0]);
  recvdb_fin(m->rcv.p_recvdb);
  reorderbuf_fin(m->rcv.p_reorderbuf);
}

TEST(Rtprecv, ErrorLabels) {
  EXPECT_STREQ(rtprecv_err_label(0), "");
  // Labels begin with a space because they are appended to a log line as they are. Zero, positive
  // codes and codes below the table give an empty string, so the caller can append the result
  // without a check.
  EXPECT_STREQ(rtprecv_err_label(-1), " E_DUP");
  EXPECT_STREQ(rtprecv_err_label(-7), " E_DUPRO");
  EXPECT_STREQ(rtprecv_err_label(-8), "");
  EXPECT_STREQ(rtprecv_err_label(1), "");
}

}  // namespace

namespace {

TEST(Rtprecv, DirectModeNoticesAnotherSource) {
  DblogCapture cap;
  recv_rig::media m;
  m->qos[Q_SYC] = 1;
  // `dst_seq` is not touched here, unlike in the adoption test: packets released at once by the
  // depth 0 buffer are enough to make source 7 known. The second packet of 7 must stay silent, so
  // exactly one line is expected.
  m->rcv.p_reorderbuf = reorderbuf_init(0x100, 0, 0);
  std::vector<uint8_t> a = recv_rig::rtp({.seq = 1, .ts = 1, .ssrc = 7});
  std::vector<uint8_t> b = recv_rig::rtp({.seq = 2, .ts = 2, .ssrc = 7});
  std::vector<uint8_t> c = recv_rig::rtp({.seq = 3, .ts = 3, .ssrc = 9});
  for (auto* p : {&a, &b, &c}) rtprecv_parse_rtppkt(m.get(), p->data(), static_cast<int32_t>(p->size()));
  EXPECT_EQ(cap.count("another SSRC packetssrc 7 -> 9"), 1u);
  EXPECT_EQ(m->rcv.ssrc, 9u);
  reorderbuf_fin(m->rcv.p_reorderbuf);
}

TEST(Rtprecv, SrtpNoticeChecksTheSourceAndCountsAudioDuplicates) {
  DblogCapture cap;
  recv_rig::media m(TULO_MEDIA_AUDIO);
  testsupport::rtcprig::Channels ch;
  ASSERT_TRUE(ch.open(m.get()));
  m->qos[Q_ARC] = ARC_QOS_ON;
  m->rcv.p_rtdb_rcv[0] = ratedb_rcv_init();
  std::vector<uint8_t> p = recv_rig::rtp({.seq = 5, .ts = 1, .ssrc = 7});
  // Describes a packet that SRTP removed before it reached the parser. The notice points at the
  // bytes in `p`, which must therefore outlive it.
  rtprecv_srtp_notice_t n{1, 1, p.data(), static_cast<int32_t>(p.size())};
  EXPECT_EQ(rtprecv_srtp_removed_callback(m.get(), &n), 1);
  // The rollover request went out as a PSFB FMT 15 of application type 0.
  std::vector<testsupport::rtcprig::Sub> req = testsupport::rtcprig::psfb_of(ch.sent, RTCP_PSFB_FMT_APP);
  ASSERT_EQ(req.size(), 1u);
  ASSERT_GE(req[0].bytes.size(), 14u);
  EXPECT_EQ(tulo::get_be16(req[0].bytes.data() + 12), PSFB_APP_ROC_REQ);
  // Audio with ARC on counts a removed packet's bytes, as it does for a duplicate refused by the
  // reorder buffer.
  EXPECT_EQ(m->rcv.p_rtdb_rcv[0]->bytes_b, p.size());
  // Once a source is known, another SSRC is refused.
  m->rcv.dst_seq[0] = 0;
  m->rcv.ssrc = 8;
  n.roc_req = 0;
  EXPECT_EQ(rtprecv_srtp_removed_callback(m.get(), &n), 1);
  EXPECT_TRUE(cap.has("rtprecv_srtp_removed_callback[A:0][0]: ts 1, seq 5: Bad ssrc 7 != prev ssrc 8"));
  // Unchanged from before: the refused packet returned 1 as well, so only the log line and this
  // count show that it was not taken in.
  EXPECT_EQ(m->rcv.p_rtdb_rcv[0]->bytes_b, p.size());
  // A notice with no usable header reads nothing.
  rtprecv_srtp_notice_t shortn{1, 0, p.data(), 11};
  EXPECT_EQ(rtprecv_srtp_removed_callback(m.get(), &shortn), -1);
  ratedb_rcv_fin(m->rcv.p_rtdb_rcv[0]);
}

// The RTP channel of a receiving media with the receive-path callbacks
// media start gives it: an SSRC collision and a learned source address.
struct RtpChannel {
  // Created before the channel because `open` hands it over; a failed creation makes `open` return
  // false.
  rtcp_s* s = rtcp_init(testsupport::chanrig::kOwnSsrc, TULO_MEDIA_VIDEO, "kiv@rig", 0, 300000);
  rtp_rtcp_cmn_t* rtp = nullptr;
  uint16_t port = 0;
  // The channel knows its owner only as a void pointer. It is the media passed in `open`, so the
  // cast back holds as long as that argument stays a `tulo_media_t`.
  static int32_t on_collision(void* ctx, void* rec) {
    return rtcprecv_rtp_ssrc_collision(static_cast<tulo_media_t*>(ctx),
                                       &static_cast<rtpstack_ssrc_chg_t*>(rec)->new_ssrc);
  }
  static int32_t on_addr(void* ctx, void* rec) {
    return rtprecv_rmt_addr_changed_callback(static_cast<tulo_media_t*>(ctx), static_cast<const sockaddr*>(rec));
  }
  // No remote address configured; learn with fix_ssrc as the only trusted source.
  bool open(tulo_media_t* m, uint32_t fix_ssrc) {
    if (s == nullptr) return false;
    ostack_params prm{tulo_media_get_word(m), 0, 1, 1, 1, 0, -1};
    uint32_t fd = 0;
    // `port` is filled in by this call and is where `in` sends, so packets can be sent only after
    // a successful open.
    return rtpstack_rtpopen(&prm, &rtp, m->connect_id, &port, nullptr, 0, nullptr, on_collision, on_addr, nullptr, m,
                            s, 64000, 64000, &fd, nullptr, 0, 0, fix_ssrc, nullptr, nullptr, 1) == 1;
  }
  void in(const testsupport::chanrig::Peer& from, const std::vector<uint8_t>& pkt) {
    from.send_to(port, pkt);
    // Waits for the datagram to arrive on the socket, since the receive call below is made by hand
    // rather than by an event loop. A failed ASSERT leaves only this function; the calling test
    // goes on.
    ASSERT_TRUE(test_wait_readable(rtp->fd));
    tulo_ev_obj_t ev{};
    // The event carries the address of the `rtp` pointer, not the pointer itself, so this object
    // must stay in place while the event is handled.
    ev.module = {&rtp, sizeof rtp};
    rtpstack_rtprecv(&ev);
  }
  ~RtpChannel() {
    // The channel was opened with the session `s`, so it is closed first and never holds a freed
    // session.
    if (rtp != nullptr) rtpstack_rtpclose(&rtp);
    if (s != nullptr) rtcp_fin(s);
  }
};

TEST(Rtprecv, ChannelCollisionAndLearnedSourceReachTheTasks) {
  DblogCapture cap;
  testsupport::chanrig::Peer peer;
  {
    // A packet of the own SSRC: the encoder task is given a new one.
    recv_rig::wired w;
    ASSERT_TRUE(w.ok());
    RtpChannel ch;
    // A `fix_ssrc` of 0 names no expected sender, which keeps address learning out of the
    // collision case.
    ASSERT_TRUE(ch.open(w.get(), 0));
    pkt_spec p;
    p.ssrc = testsupport::chanrig::kOwnSsrc;
    ch.in(peer, recv_rig::rtp(p));
    test_msg_tasks::msg got = w.tasks.recv(tulo_msgid_enc_task(0));
    EXPECT_EQ(got.msgid, TUMSGID_TULOCOD_SET_SSRC);
    ASSERT_GE(got.payload.size(), 8u);
    EXPECT_TRUE(cap.has("rtcprecv_rtp_ssrc_collision["));
  }
  {
    // The expected sender from an address not yet known: the main task
    // hears the RTP address (not the RTCP one) with its port.
    recv_rig::wired w;
    ASSERT_TRUE(w.ok());
    RtpChannel ch;
    // 0x11223344 is the default SSRC of `pkt_spec`, so the packet below comes from the expected
    // sender although its address is new.
    ASSERT_TRUE(ch.open(w.get(), 0x11223344));
    ch.in(peer, recv_rig::rtp(pkt_spec{}));
    test_msg_tasks::msg got = w.tasks.recv(kiv_cnf);
    EXPECT_EQ(got.msgid, TUMSGID_TULOCNF_RMT_ADDR_CHANGED);
    ASSERT_EQ(got.payload.size(), sizeof(tulo_rmt_addr_msg_t));
    tulo_rmt_addr_msg_t a{};
    memcpy(&a, got.payload.data(), sizeof a);
    EXPECT_STREQ(a.addr, "127.0.0.1");
    EXPECT_EQ(a.port, peer.port);
    EXPECT_EQ(a.rtcp, 0u);
    // A learned address must not be taken for a collision, which would have given the encoder task
    // a new SSRC.
    EXPECT_TRUE(w.tasks.nothing_queued(tulo_msgid_enc_task(0)));
  }
}

}  // namespace
