// label: threads
// The feedback peer against the library's own RTCP session, NACK parsers,
// ARC sender parser and FEC header writers, over loopback sockets, and its
// feedback against tshark.
#include "tools/skein_farend/fb_peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/skein_farend/farend_sock.h"
#include "support/fec_blocks.h"
#include "support/param_name.h"
#include "support/tshark.h"
#include "tools/skein_farend/relay.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/media/arq/arq_nack.h"
#include "tulo/media/arq/arq_nack_br.h"
#include "tulo/media/arq/arq_snd.h"
#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"

namespace fb_peer_test {
namespace {

using testsupport::FbPeer;
using testsupport::PeerConfig;

constexpr uint32_t SND_SSRC = 0x51D0C0DE;

struct Sock {
  int fd = -1;
  uint16_t port = 0;
  Sock() { fd = testsupport::farend_udp_bind("127.0.0.1", 0, &port); }
  ~Sock() {
    if (fd >= 0) close(fd);
  }
  void send_to(uint16_t to, const uint8_t* b, size_t n) const {
    sockaddr_in a{};
    testsupport::farend_addr("127.0.0.1", to, &a);
    ASSERT_EQ(sendto(fd, b, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), static_cast<ssize_t>(n));
  }
  void send_to(uint16_t to, const std::vector<uint8_t>& b) const { send_to(to, b.data(), b.size()); }
  // One datagram within ms, or an empty one.
  std::vector<uint8_t> recv_one(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    uint8_t buf[2048];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    return r > 0 ? std::vector<uint8_t>(buf, buf + r) : std::vector<uint8_t>{};
  }
};

int32_t ntp_now(void*, ntp64_t* out, uint32_t) {
  ntp64_get_now(out, nullptr);
  return 1;
}

// The sending side of the test: the library's RTCP session, which builds
// the SRs and parses what the peer sends back.
struct Sender {
  rtcp_s* s;
  Sender() {
    s = rtcp_init(SND_SSRC, 1, "sender@test", 0, 1000000);
    s->rr_cb = ntp_now;
    s->rr_cb_ctx = this;
  }
  ~Sender() { rtcp_fin(s); }
  std::vector<uint8_t> sr() {
    uint8_t b[1470];
    int32_t n = rtcp_create_report(s, nullptr, b, sizeof b);
    return n > 0 ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>{};
  }
  int32_t parse(const std::vector<uint8_t>& c) {
    memcpy(s->rcv_pkt, c.data(), c.size());
    s->rcvsize = static_cast<int32_t>(c.size());
    ntp64_t now{};
    ntp64_get_now(&now, nullptr);
    return rtcp_pkt_parse(s, nullptr, &now, 0);
  }
};

// 28 frames of 7 packets; 50, 51 and 120 are not sent at first.
constexpr uint16_t N_PKT = 196;
std::vector<uint8_t> media_packet(uint16_t seq) {
  return testsupport::rtp_test_packet(96, seq, 3000u * (seq / 7), seq % 7 == 6, SND_SSRC, 400 + seq % 5 * 100, seq);
}

struct Heard {
  arq_snd_t* as = arq_snd_init(nullptr, nullptr, 0x0100, 8000, 200000);
  rc_snd_t* rc = rc_snd_init(2, 1000000, 8000, 100000, 0, nullptr, 0x0100, 0, nullptr, nullptr);
  ~Heard() {
    rc_snd_fin(rc);
    arq_snd_fin(as);
  }
  std::vector<std::vector<uint8_t>> compounds;
  std::set<uint16_t> nacked;
  int rr_blocks = 0, arc = 0, nacks = 0, acks = 0;
  rtcp_rr_info_t last_rr{};
  uint32_t arc_last_seq = 0;
};

// Parses one compound of the peer with the library's parsers.
void take(Sender& snd, const std::vector<uint8_t>& c, uint32_t nack_fmt, Heard& h) {
  ASSERT_GT(snd.parse(c), 0) << "the library's compound parse refuses the peer's RTCP";
  h.compounds.push_back(c);
  arq_snd_t* as = h.as;
  for (int32_t i = 0; i < snd.s->pkt_num; i++) {
    const rtcp_pkt_info_t& pi = snd.s->pkt_info[i];
    if (pi.tp == RTCP_PT_RR && pi.rr_num == 1) {
      h.rr_blocks++;
      h.last_rr = pi.rr[0];
      EXPECT_EQ(pi.rr[0].p_ssrc, SND_SSRC);
    }
    if (pi.tp == RTCP_PT_APP && pi.ic == ST_RC) {
      h.arc++;
      ASSERT_EQ(pi.plsize, static_cast<int32_t>(RC_RPT_SIZE));
      EXPECT_EQ(memcmp(pi.payload, "ARC\0", 4), 0);
      EXPECT_EQ(pi.len, 7);
      int32_t seq = rc_snd_parse_rtcpapp(h.rc, pi.payload, RC_RPT_SIZE);
      EXPECT_GE(seq, 0);
      h.arc_last_seq = static_cast<uint32_t>(seq);
    }
    if (pi.tp == RTCP_PT_APP && (pi.ic == ST_NACK || pi.ic == ST_NACK2)) {
      h.nacks++;
      EXPECT_EQ(pi.ic, nack_fmt);
      uint16_t seq = 0;
      if (pi.ic == ST_NACK) {
        int32_t n = arq_parse_nack(as, pi.payload, pi.plsize);
        ASSERT_GE(n, 1);
        uint32_t flag = 0, cnt = 0;
        uint16_t rseq = 0;
        for (int32_t k = 0; k < n; k++) {
          ASSERT_GE(arq_nack_get_ent(as, &seq, &flag, &cnt, &rseq), 0);
          h.nacked.insert(seq);
          EXPECT_GT(rtp_seq_diff(rseq, seq), 0) << "the reference is a later packet";
        }
      } else {
        int32_t last = -1, app_seq = 0, words = 0;
        uint16_t rseq = 0;
        int32_t n = arq_parse_nack_br(as, pi.payload, pi.plsize, &last, &rseq, &app_seq, pi.len, &words);
        ASSERT_GE(n, 1);
        for (int32_t k = 0; k < n; k++) {
          ASSERT_GE(arq_nack_br_get_seqno(as, &seq, words), 0);
          h.nacked.insert(seq);
        }
      }
    }
    if (pi.tp == RTCP_PT_PSFB && pi.ic == RTCP_PSFB_FMT_ACK) {
      h.acks++;
      EXPECT_GE(pi.ack_cnt, 6u);
      EXPECT_LE(pi.ack_cnt, 32u);
    }
  }
}

TEST(FbPeer, FeedbackParsesWithTheLibraryAndRepairsByRetransmission) {
  if (!testsupport::have_tools({"tshark"})) GTEST_SKIP() << "tshark is not installed";
  for (uint32_t fmt : {ST_NACK, ST_NACK2}) {
    SCOPED_TRACE(fmt == ST_NACK ? "NACK entries" : "NACK bit runs");
    Sock rtp, rtcp;
    Sender snd;
    PeerConfig pc;
    pc.fb_port = rtcp.port;
    pc.rr_ms = 100;
    pc.arc = true;
    pc.carc_ack = true;
    pc.nack = fmt;
    pc.nack_wait_ms = 5;
    pc.nack_retry_ms = 40;
    // Long enough that the answer to the NACK of 50 lands in time however
    // slowly this thread runs on a busy machine; 51 and 120 are given up.
    pc.playout_ms = 1000;
    pc.run_ms = 10000;
    FbPeer peer(pc);
    ASSERT_EQ(peer.start(), 1);
    Heard h;
    bool resent = false;
    std::chrono::steady_clock::time_point sr_at{};
    for (uint16_t q = 0; q < N_PKT; q++) {
      if (q == 10) {
        rtcp_rtp_sent(snd.s, 1000, 30000, SND_SSRC);
        const std::vector<uint8_t> sr = snd.sr();
        // Read before the send: the peer's thread may take the SR and run
        // before this one reads the clock again.
        sr_at = std::chrono::steady_clock::now();
        rtcp.send_to(peer.rtcp_port(), sr);
      }
      if (q != 50 && q != 51 && q != 120) rtp.send_to(peer.rtp_port(), media_packet(q));
      // Feedback as it comes; 50 is sent again when asked for.
      for (auto c = rtcp.recv_one(1); !c.empty(); c = rtcp.recv_one(0)) {
        take(snd, c, fmt, h);
        if (h.nacked.count(50) != 0 && !resent) {
          rtp.send_to(peer.rtp_port(), media_packet(50));
          resent = true;
        }
      }
    }
    // Until the given-up places are played out and a last report is in.
    for (int i = 0; i < 800 && (peer.stats().lost < 2 || h.rr_blocks < 2); i++) {  // a guard of 8 s and more
      for (auto c = rtcp.recv_one(10); !c.empty(); c = rtcp.recv_one(0)) take(snd, c, fmt, h);
    }
    peer.stop();
    // What the peer sent before it stopped.
    for (auto c = rtcp.recv_one(0); !c.empty(); c = rtcp.recv_one(0)) take(snd, c, fmt, h);
    const auto since_sr = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sr_at);
    const testsupport::PeerStats st = peer.stats();
    EXPECT_EQ(st.received, N_PKT - 2u);
    EXPECT_EQ(st.recovered_arq, 1u);
    EXPECT_EQ(st.lost, 2u);
    EXPECT_EQ(st.frames_complete, 26u);
    EXPECT_EQ(st.frames_incomplete, 2u);
    EXPECT_EQ(st.sr_received, 1u);
    EXPECT_EQ(h.nacked, (std::set<uint16_t>{50, 51, 120}));
    EXPECT_GE(h.arc, 1);
    EXPECT_GE(h.acks, 1);
    ASSERT_GE(h.rr_blocks, 1);
    EXPECT_NE(h.last_rr.lsr, 0u) << "the SR is answered";
    EXPECT_LE(ntp32_2usec(h.last_rr.dlsr), static_cast<uint64_t>(since_sr.count()) + 1000) << "at most the time since the SR";
    EXPECT_LE(h.last_rr.c_lost, 3u);
    EXPECT_EQ(st.rr_cum_lost, h.last_rr.c_lost) << "the stats show the last block sent";
    EXPECT_GT(st.arc_rate, 0u);
    // The sender's session measured a round trip from the RR.
    r_info_t* e = rtcp_find_ssrc(snd.s, pc.ssrc);
    ASSERT_NE(e, nullptr);
    EXPECT_GT(e->rtt_us, 0u);
    EXPECT_LT(e->rtt_us, 1000000u);

    // tshark dissects every compound clean.
    const std::string pcap = testsupport::temp_path("fbpeer_rtcp.pcap");
    ASSERT_TRUE(testsupport::write_udp_pcap(pcap, 40005, 40007, h.compounds));
    const std::string decode = "-d udp.port==40007,rtcp ";
    int status = 0;
    std::string fields = testsupport::tshark_run(pcap, decode + "-T fields -E aggregator=+ -e rtcp.pt", &status);
    ASSERT_EQ(status, 0) << fields;
    std::string all;
    for (const std::string& r : testsupport::tshark_rows(fields)) all += r + "\n";
    EXPECT_NE(all.find("201+202+204"), std::string::npos) << all;  // RR, SDES, APP
    EXPECT_NE(all.find("201+202+206"), std::string::npos) << all;  // the acknowledgement
    // The rate report's APP name is "ARC\0" by its format; tshark flags the
    // zero byte, and nothing else may be flagged.
    std::string verbose = testsupport::tshark_run(pcap, decode + "-V");
    const std::string arc_name = "[Expert Info (Error/Protocol): Application name is not a string]";
    size_t arc_flags = 0;
    for (size_t at = verbose.find(arc_name); at != std::string::npos; at = verbose.find(arc_name)) {
      verbose.erase(at, arc_name.size());
      arc_flags++;
    }
    EXPECT_EQ(arc_flags, static_cast<size_t>(h.arc));
    EXPECT_FALSE(testsupport::tshark_has_malformed(verbose)) << verbose;
    if (!HasFailure()) std::remove(pcap.c_str());
  }
}

TEST(FbPeer, PliAndFirOnRequest) {
  Sock rtp, rtcp;
  Sender snd;
  PeerConfig pc;
  pc.fb_port = rtcp.port;
  pc.rr_ms = 0;
  FbPeer peer(pc);
  ASSERT_EQ(peer.start(), 1);
  // The peer knows the sender's SSRC once its stream is taken, after two
  // packets in sequence (it sends no request before); the bound only
  // guards against a hang.
  rtp.send_to(peer.rtp_port(), media_packet(0));
  rtp.send_to(peer.rtp_port(), media_packet(1));
  for (int i = 0; i < 15000 && peer.stats().received < 2; i++) usleep(2000);
  ASSERT_EQ(peer.stats().received, 2u);
  peer.request_pli();
  peer.request_fir();
  std::vector<uint32_t> fmts;
  for (int i = 0; i < 2; i++) {
    auto c = rtcp.recv_one(30000);  // a guard against a hang
    ASSERT_FALSE(c.empty());
    ASSERT_GT(snd.parse(c), 0);
    for (int32_t k = 0; k < snd.s->pkt_num; k++) {
      const rtcp_pkt_info_t& pi = snd.s->pkt_info[k];
      if (pi.tp != RTCP_PT_PSFB) continue;
      fmts.push_back(pi.ic);
      if (pi.ic == RTCP_PSFB_FMT_PLI) {
        EXPECT_EQ(tulo::get_be32(pi.payload), SND_SSRC) << "media SSRC";
      }
      if (pi.ic == RTCP_PSFB_FMT_FIR) {
        EXPECT_EQ(tulo::get_be32(pi.payload + 4), SND_SSRC) << "FCI SSRC";
      }
    }
  }
  peer.stop();
  EXPECT_EQ(fmts, (std::vector<uint32_t>{RTCP_PSFB_FMT_PLI, RTCP_PSFB_FMT_FIR}));
  EXPECT_EQ(peer.stats().pli_sent, 1u);
  EXPECT_EQ(peer.stats().fir_sent, 1u);
}

// Relay and peer started in-process: FEC-protected video through 5 % loss
// comes out whole, byte for byte, and the RRs find their way back.
TEST(FbPeer, FecThroughALossyRelayComesOutWhole) {
  for (testsupport::FecMode mode : {testsupport::FecMode::plain, testsupport::FecMode::renumbered}) {
    SCOPED_TRACE(mode == testsupport::FecMode::plain ? "plain" : "renumbered");
    Sock rtp, rtcp, out;
    PeerConfig pc;
    pc.fec = mode;
    pc.out_port = out.port;
    pc.rr_ms = 50;
    pc.playout_ms = 1000;  // no give-up for a machine that stalls
    FbPeer peer(pc);
    ASSERT_EQ(peer.start(), 1);
    testsupport::RelayConfig rc;
    rc.rcv_rtp_port = peer.rtp_port();
    rc.rcv_rtcp_port = peer.rtcp_port();
    rc.fwd.loss = 0.05;
    rc.impair_rtcp = false;
    rc.seed = 99;
    testsupport::Relay relay(rc);
    ASSERT_EQ(relay.start(), 1);

    Sender snd;
    rtcp_rtp_sent(snd.s, 1000, 0, SND_SSRC);
    rtcp.send_to(relay.rtcp_port(), snd.sr());  // the peer learns where feedback goes
    constexpr uint32_t BLOCKS = 40, ORG = 10, PAR = 4;
    std::vector<std::vector<uint8_t>> sent_org;
    uint16_t outer = 7000;
    for (uint32_t b = 0; b < BLOCKS; b++) {
      std::vector<std::vector<uint8_t>> org;
      for (uint32_t i = 0; i < ORG; i++) {
        const uint16_t seq = static_cast<uint16_t>(mode == testsupport::FecMode::plain ? b * (ORG + PAR) + i : b * ORG + i);
        org.push_back(testsupport::rtp_test_packet(96, seq, 3000 * b, i + 1 == ORG, SND_SSRC, 200 + 97 * i, b * 16 + i));
      }
      for (const auto& p : testsupport::fec_block_packets(mode, org, PAR, b, outer)) rtp.send_to(relay.rtp_port(), p);
      outer = static_cast<uint16_t>(outer + ORG + PAR);
      sent_org.insert(sent_org.end(), org.begin(), org.end());
      usleep(1000);
    }
    // One more block: what the last one lacks counts as lost by then.
    const uint16_t tail_seq = static_cast<uint16_t>(mode == testsupport::FecMode::plain ? BLOCKS * (ORG + PAR) : BLOCKS * ORG);
    std::vector<std::vector<uint8_t>> tail{testsupport::rtp_test_packet(96, tail_seq, 3000 * BLOCKS, true, SND_SSRC, 100, 1)};
    for (const auto& p : testsupport::fec_block_packets(mode, tail, 2, BLOCKS, outer)) rtp.send_to(relay.rtp_port(), p);
    // Everything handed on, in order, with consecutive numbers.
    std::vector<std::vector<uint8_t>> got;
    for (auto p = out.recv_one(5000); !p.empty(); p = out.recv_one(3000)) {  // guards against a hang
      got.push_back(p);
      if (got.size() == sent_org.size()) break;
    }
    int rr = 0;
    for (auto c = rtcp.recv_one(200); !c.empty(); c = rtcp.recv_one(0)) rr++;
    peer.stop();
    relay.stop();
    const testsupport::PeerStats st = peer.stats();
    ASSERT_EQ(got.size(), sent_org.size());
    for (size_t i = 0; i < got.size(); i++) {
      std::vector<uint8_t> want = sent_org[i];
      rtphdr_set_field(want.data(), RTPHDR_SEQ, static_cast<uint16_t>(sent_org[0][2] << 8 | sent_org[0][3]) + i);
      EXPECT_EQ(got[i], want) << "original " << i;
    }
    const auto k = relay.counters();
    EXPECT_GT(k.fwd.link.drop_loss, 0u);
    EXPECT_EQ(st.received, (BLOCKS * (ORG + PAR) + 3) - k.fwd.link.drop_loss);
    EXPECT_GT(st.recovered_fec, 0u);
    EXPECT_EQ(st.lost, 0u);
    EXPECT_GE(st.frames_complete, BLOCKS);
    EXPECT_EQ(st.frames_incomplete, 0u);
    EXPECT_GE(rr, 1) << "RRs travel back through the relay";
  }
}

// What a jumping datagram costs to keep: a hole given up is one range
// and leaves no NACK entries behind, whatever its size; a packet past the
// dropout bound opens no hole at all.
TEST(FbPeer, HolesCostAFewEntriesWhateverTheirSize) {
  PeerConfig pc;
  pc.nack = 10;
  pc.rr_ms = 0;
  pc.playout_ms = 20;
  pc.run_ms = 60000;
  FbPeer peer(pc);
  ASSERT_EQ(peer.start(), 1);
  Sock snd;
  uint16_t seq = 100;
  uint32_t sent = 0;
  constexpr uint32_t HOLES = 12, HOLE = 2500;  // inside the dropout bound
  const auto burst = [&](uint32_t n) {
    for (uint32_t i = 0; i < n; i++, sent++) snd.send_to(peer.rtp_port(), media_packet(seq++));
  };
  burst(20);
  for (uint32_t h = 0; h < HOLES; h++) {
    seq = static_cast<uint16_t>(seq + HOLE);
    burst(20);
  }
  // Once past the dropout bound, not followed: no hole, no loss.
  snd.send_to(peer.rtp_port(), media_packet(static_cast<uint16_t>(seq + 30000)));
  burst(20);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (peer.stats().lost < HOLES * HOLE && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const testsupport::PeerStats st = peer.stats();
  peer.stop();
  EXPECT_EQ(st.received, sent);
  EXPECT_EQ(st.lost, HOLES * HOLE);
  EXPECT_EQ(st.jumps, 1u);
  EXPECT_EQ(st.restarts, 0u);
  // The places given up over the last 8192 numbers: the last holes, one
  // entry each (one per number before).
  EXPECT_LE(st.gone_ranges, 4u);
  EXPECT_GE(st.gone_ranges, 1u);
  EXPECT_EQ(st.nack_entries, 0u);
}

// While armed, the peer thread's next log line holds it until released:
// a peer that runs behind its socket, as on a loaded machine.
std::atomic<bool> g_hold{false}, g_held{false};
void holding_print(const char*, int32_t, const char*, va_list) {
  if (!g_hold.load()) return;
  g_held.store(true);
  while (g_hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A peer that reads its socket again only 300 ms after the packets came
// (more than half the playout time): a hole it finds then is asked for at
// once (the NACK names the packet after the hole as the highest one read,
// not the last of the backlog) and, unanswered, is given up as found late,
// where a hole found as it came is given up as lost alone; its rate report
// holds the time the latest packet waited for it (the sender takes that
// from the round trip).
// A peer that asks once for each hole, 5 ms after it finds it, and plays
// out after playout_ms.
PeerConfig nack_once_config(uint16_t fb_port, uint32_t playout_ms) {
  PeerConfig pc;
  pc.fb_port = fb_port;
  pc.rr_ms = 0;
  pc.nack = ST_NACK;
  pc.nack_wait_ms = 5;
  pc.nack_tries = 1;
  pc.playout_ms = playout_ms;
  pc.run_ms = 60000;
  return pc;
}

// Polls done until it holds, for 30 s at most.
template <typename F>
void wait_for(F done) {
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !done() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A place given up whose packet comes after all counts once as come late,
// whatever copies follow; one that never comes does not.
TEST(FbPeer, APlaceGivenUpWhosePacketComesAfterAllCountsOnce) {
  Sock rtp, fb;
  PeerConfig pc = nack_once_config(fb.port, 100);
  FbPeer peer(pc);
  ASSERT_EQ(peer.start(), 1);
  for (uint16_t q = 0; q < 20; q++)
    if (q != 5 && q != 10) rtp.send_to(peer.rtp_port(), media_packet(q));
  wait_for([&] { return peer.stats().lost >= 2; });
  ASSERT_EQ(peer.stats().lost, 2u);
  EXPECT_EQ(peer.stats().lost_came_late, 0u);
  rtp.send_to(peer.rtp_port(), media_packet(10));
  rtp.send_to(peer.rtp_port(), media_packet(10));
  wait_for([&] { return peer.stats().duplicates >= 1; });
  const testsupport::PeerStats st = peer.stats();
  peer.stop();
  EXPECT_EQ(st.late, 1u);
  EXPECT_EQ(st.duplicates, 1u);
  EXPECT_EQ(st.lost, 2u);
  EXPECT_EQ(st.lost_came_late, 1u) << "10 came, 5 never";
}

TEST(FbPeer, BehindItsSocketItAsksAtOnceCountsItsLateHolesAndReportsTheWait) {
  dblog_handler_t* log = nullptr;
  dblog_init(0, nullptr, &log, holding_print, DBLOG_DEBUG, nullptr, nullptr);
  ASSERT_NE(log, nullptr);
  Sock rtp, fb;
  PeerConfig pc = nack_once_config(fb.port, 200);
  pc.arc = true;
  pc.log = log;
  FbPeer peer(pc);
  ASSERT_EQ(peer.start(), 1);
  // The NACKs' highest sequence number read, per number asked for; the
  // rate reports' hold (us) by their latest sequence number.
  std::map<uint16_t, uint16_t> asked, held;
  const auto read_fb = [&] {
    Heard h;
    for (auto c = fb.recv_one(0); !c.empty(); c = fb.recv_one(0)) {
      rtcp_s* s = rtcp_init(0x1234, 1, "t@test", 0, 1000000);
      memcpy(s->rcv_pkt, c.data(), c.size());
      s->rcvsize = static_cast<int32_t>(c.size());
      ntp64_t now{};
      ntp64_get_now(&now, nullptr);
      if (rtcp_pkt_parse(s, nullptr, &now, 0) > 0) {
        for (int32_t i = 0; i < s->pkt_num; i++) {
          const rtcp_pkt_info_t& pi = s->pkt_info[i];
          if (pi.tp == RTCP_PT_APP && pi.ic == ST_RC && pi.plsize == static_cast<int32_t>(RC_RPT_SIZE)) {
            held[tulo::get_be16(pi.payload + RC_RPT_OFF_SEQ)] = tulo::get_be16(pi.payload + RC_RPT_OFF_HOLD);
          }
          if (pi.tp != RTCP_PT_APP || pi.ic != ST_NACK) continue;
          const int32_t n = arq_parse_nack(h.as, pi.payload, pi.plsize);
          for (int32_t k = 0; k < n; k++) {
            uint16_t seq = 0, rseq = 0;
            uint32_t flag = 0, cnt = 0;
            if (arq_nack_get_ent(h.as, &seq, &flag, &cnt, &rseq) >= 0 && asked.count(seq) == 0) asked[seq] = rseq;
          }
        }
      }
      rtcp_fin(s);
    }
  };
  // Found as it came: 10 is missing.
  for (uint16_t q = 0; q < 20; q++)
    if (q != 10) rtp.send_to(peer.rtp_port(), media_packet(q));
  wait_for([&] { return peer.stats().lost >= 1; });
  EXPECT_EQ(peer.stats().lost, 1u);
  EXPECT_EQ(peer.stats().lost_found_late, 0u);
  // Found late: the peer is held by its next log line (a compound it cannot
  // parse) while 20 and 22 to 199 come; 21 is missing.
  g_hold.store(true);
  const uint8_t junk[8] = {0x80, 200, 0x00, 0x40, 0, 0, 0, 1};
  rtp.send_to(peer.rtcp_port(), junk, sizeof junk);
  wait_for([&] { return g_held.load(); });
  ASSERT_TRUE(g_held.load()) << "the peer thread logged the compound";
  for (uint16_t q = 20; q < 200; q++)
    if (q != 21) rtp.send_to(peer.rtp_port(), media_packet(q));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_hold.store(false);
  wait_for([&] { return peer.stats().lost >= 2; });
  const testsupport::PeerStats st = peer.stats();
  peer.stop();
  dblog_fin(&log);
  read_fb();
  EXPECT_EQ(st.received, 198u);
  EXPECT_EQ(st.lost, 2u);
  EXPECT_EQ(st.lost_found_late, 1u);
  ASSERT_EQ(asked.count(21), 1u);
  EXPECT_EQ(asked[21], 22) << "asked for as soon as found";
  // The first report after the wait: its latest packet waited 300 ms, more
  // than the field holds.
  const auto late = held.lower_bound(20);
  ASSERT_NE(late, held.end());
  EXPECT_EQ(late->second, 65535) << "hold of the report on " << late->first;
}

}  // namespace

namespace {

// A stream of 200 packets/s (one picture each) with every tenth left out
// (20 holes a second nothing repairs), with a pause of the sender between
// two runs of it, on the frozen clock in 5 ms steps. Each step waits until
// the peer has played at the new time (a PLI it answers then), so what
// comes out is stamped with the step's time however slowly the machine runs.
struct HoleCase {
  const char* what;
  uint32_t before_ms;  // streaming, then the pause, then streaming again
  uint32_t pause_ms;
  uint32_t after_ms;
};

class FbPeerHoles : public ::testing::TestWithParam<HoleCase> {
 protected:
  void TearDown() override { tulo_clock_test_reset(); }
};

int64_t clock_us() {
  tmv t{};
  tmv_get(&t);
  return t.sec * 1000000 + t.usec;
}

// Every packet the peer hands on waits playout_ms at most from its arrival,
// whatever the holes before it; after a pause the first picture comes
// within a second of the sender's return.
TEST_P(FbPeerHoles, DelayStaysAtPlayout) {
  const HoleCase& c = GetParam();
  constexpr uint32_t PLAYOUT_MS = 200, STEP_US = 5000;
  Sock rtp, fb, out;
  PeerConfig pc;
  pc.fb_port = fb.port;  // where the PLIs that mark each step go
  pc.rr_ms = 0;
  pc.playout_ms = PLAYOUT_MS;
  pc.out_port = out.port;
  pc.run_ms = 600000;
  tulo_clock_test_freeze();
  FbPeer peer(pc);
  ASSERT_EQ(peer.start(), 1);
  const int64_t t0 = clock_us();
  std::map<uint32_t, int64_t> sent_at;  // by RTP timestamp / 3000: the packet's index
  std::vector<std::pair<int64_t, int64_t>> delays;  // (sent at, handed on - sent) per packet out
  uint64_t sent = 0, steps = 0;
  int64_t resumed_at = -1, first_after = -1;
  const uint32_t total_steps = (c.before_ms + c.pause_ms + c.after_ms) * 1000 / STEP_US;
  uint16_t seq = 0;
  for (uint32_t k = 0; k < total_steps && !HasFailure(); k++) {
    const int64_t at_ms = static_cast<int64_t>(k) * STEP_US / 1000;
    const bool sending = at_ms < c.before_ms || at_ms >= c.before_ms + c.pause_ms;
    if (sending && resumed_at < 0 && at_ms >= c.before_ms && c.pause_ms != 0) resumed_at = clock_us();
    if (sending) {
      const uint16_t s = seq++;
      if (s % 10 != 9) {
        rtp.send_to(peer.rtp_port(), testsupport::rtp_test_packet(96, s, 3000u * s, true, SND_SSRC, 300, s));
        sent_at[s] = clock_us();
        sent++;
      }
    }
    peer.request_pli();
    steps++;
    // The bound only guards against a hang.
    for (int i = 0; i < 20000; i++) {
      const testsupport::PeerStats st = peer.stats();
      // The first packet waits on probation for the one after it.
      if (st.pli_sent >= steps && (st.received == sent || (st.streams == 0 && sent <= 1))) break;
      usleep(100);
    }
    for (auto p = out.recv_one(0); !p.empty(); p = out.recv_one(0)) {
      const uint32_t idx = tulo::get_be32(p.data() + 4) / 3000;
      const auto it = sent_at.find(idx);
      ASSERT_NE(it, sent_at.end()) << "a packet never sent: " << idx;
      delays.emplace_back(it->second - t0, clock_us() - it->second);
      if (resumed_at >= 0 && first_after < 0 && it->second >= resumed_at) first_after = clock_us() - resumed_at;
    }
    tulo_clock_test_shift(STEP_US);
  }
  peer.stop();
  const testsupport::PeerStats st = peer.stats();
  ASSERT_FALSE(delays.empty());
  int64_t worst = 0, worst_at = 0;
  for (const auto& [at, d] : delays) {
    if (d > worst) {
      worst = d;
      worst_at = at;
    }
  }
  EXPECT_LE(worst, (PLAYOUT_MS + 100) * 1000) << "a packet sent at " << worst_at / 1000 << " ms";
  RecordProperty("worst_delay_ms", static_cast<int>(worst / 1000));
  // Everything but the last few in flight came out.
  EXPECT_GE(delays.size() + 50, sent) << "handed on " << delays.size() << " of " << sent;
  EXPECT_GT(st.lost, 0u);
  if (c.pause_ms != 0) {
    ASSERT_GE(first_after, 0) << "nothing sent after the pause came out";
    EXPECT_LE(first_after, 1000000);
    RecordProperty("first_after_return_ms", static_cast<int>(first_after / 1000));
  }
}

const HoleCase HOLES[] = {
    {"TwentyHolesASecondFor10s", 10000, 0, 0},
    {"FiveSecondSenderPause", 3000, 5000, 2000},
};

INSTANTIATE_TEST_SUITE_P(Table, FbPeerHoles, ::testing::ValuesIn(HOLES), testsupport::name_by_what());

}  // namespace
}  // namespace fb_peer_test
