// label: threads
#include "tulo/rtp/rtpstack_api.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/chan_rig.h"
#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/net_if.h"
#include "support/tshark.h"
#include "support/rtcp_rig.h"
#include "support/sock_addr.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/srtp/srtp_protect.h"

#ifndef UDPLITE_SEND_CSCOV
#define UDPLITE_SEND_CSCOV 10
#endif

namespace rtpstack_api_test {
namespace {

using testsupport::chanrig::Chan;
using testsupport::chanrig::kOwnSsrc;
using testsupport::chanrig::kPeerSsrc;
using testsupport::chanrig::Opts;
using testsupport::chanrig::Peer;
using testsupport::chanrig::rtp_packet;

const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

// A sender that protects as the peer would: the same host key as the rig's
// receiving wrapper.
struct PeerSrtp {
  tulo_srtp_t* w = nullptr;
  explicit PeerSrtp(uint32_t ssrc) {
    EXPECT_EQ(rtpstack_srtp_init(&w, testsupport::chanrig::host_key, nullptr), 1);
    tulo_srtp_prm_t prm{ssrc, 1, 2, 1, 2, 0, 0, 1, 0};
    EXPECT_EQ(rtpstack_srtp_create(w, 1, &prm), 1);
  }
  ~PeerSrtp() { rtpstack_srtp_fin(w); }
  std::vector<uint8_t> protect(std::vector<uint8_t> pkt, uint32_t kind) {
    uint32_t len = static_cast<uint32_t>(pkt.size());
    pkt.resize(len + SRTP_MAX_TRAILER_LEN);
    tulo_srtp_encdec_t d{};
    d.pkt = pkt.data();
    d.in_len = len;
    d.rtcp = kind;
    d.media_id = 1;
    d.p_srtp = w;
    d.room = static_cast<uint32_t>(pkt.size());
    EXPECT_EQ(tulo_srtp_enc(&d), 1);
    EXPECT_EQ(d.result, 1);
    pkt.resize(d.out_len);
    return pkt;
  }
};

// RTCP compound builder over the codec's header writer.
struct Compound {
  std::vector<uint8_t> b;
  void word(uint32_t v) {
    size_t at = b.size();
    b.resize(at + 4);
    rtcp_write_u32(b.data() + at, v);
  }
  void hdr(uint32_t count, uint32_t pt, uint32_t words_after) {
    size_t at = b.size();
    b.resize(at + 4);
    rtcphdr_write(b.data() + at, count, pt, words_after);
  }
  // SR with one report block about `about`.
  void sr(uint32_t from, uint32_t about) {
    hdr(1, RTCP_PT_SR, 12);
    word(from);
    word(0x12345678);
    word(0x9abcdef0);
    word(90000);
    word(10);
    word(1000);
    word(about);
    word(0);
    word(100);
    word(0);
    word(0);
    word(0);
  }
  void rr(uint32_t from) {
    hdr(0, RTCP_PT_RR, 1);
    word(from);
  }
  // RR with one report block about `about`.
  void rr(uint32_t from, uint32_t about) {
    hdr(1, RTCP_PT_RR, 7);
    word(from);
    word(about);
    for (int i = 0; i < 5; i++) word(0);
  }
  void sdes(uint32_t ssrc, const char* cname) {
    size_t n = strlen(cname);
    size_t body = (2 + n + 1 + 3) / 4 * 4;  // item, terminator, padding
    hdr(1, RTCP_PT_SDES, static_cast<uint32_t>(1 + body / 4));
    word(ssrc);
    size_t at = b.size();
    b.resize(at + body, 0);
    b[at] = 1;
    b[at + 1] = static_cast<uint8_t>(n);
    memcpy(b.data() + at + 2, cname, n);
  }
  void app(uint32_t from) {
    hdr(2, RTCP_PT_APP, 3);
    word(from);
    b.insert(b.end(), {'T', 'U', 'L', 'O'});
    word(7);
  }
  void pli(uint32_t from, uint32_t media) {
    hdr(1, RTCP_PT_PSFB, 2);
    word(from);
    word(media);
  }
};

// The channel under test receives from `rtp_peer` / `rtcp_peer`, which are
// configured as its remote addresses.
struct Rig {
  Peer rtp_peer, rtcp_peer;
  Chan ch;
  bool open(Opts o = Opts{}) {
    return ch.open(sa(rtp_peer.addr), sizeof(sockaddr_in), sa(rtcp_peer.addr), sizeof(sockaddr_in), o);
  }
  void rtp_in(const std::vector<uint8_t>& b) {
    rtp_peer.send_to(ch.rtp_port, b);
    ASSERT_TRUE(test_wait_readable(ch.rtp->fd));
  }
  void rtcp_in(const std::vector<uint8_t>& b) {
    rtcp_peer.send_to(ch.rtcp_port, b);
    ASSERT_TRUE(test_wait_readable(ch.rtcp->fd));
  }
};

bool readable_now(int fd) { return test_wait_readable(fd, 0); }

// Each bad RTP datagram is dropped before delivery, with its line, and the
// wake ends; the socket holds nothing more afterwards.
TEST(RtpstackRecv, RtpFilterTable) {
  struct Case {
    const char* what;
    uint32_t fix_ssrc;
    uint32_t pltype;  // RTPSTK_PLTYPE_OFF: no check
    bool srtp;
    bool foreign;
    std::vector<uint8_t> pkt;
    const char* line;
    bool quiet_repeat;  // the line's period is long enough to test a repeat
  };
  const Case cases[] = {
      {"11-byte datagram", 0, RTPSTK_PLTYPE_OFF, false, false, std::vector<uint8_t>(11, 0x80), "size 11", false},
      {"wrong SSRC", 1234, RTPSTK_PLTYPE_OFF, false, false, rtp_packet(1, 99), "Bad ssrc 99 != fix_rcv_ssrc 1234", true},
      {"wrong payload type", 0, 105, false, false, rtp_packet(1, kPeerSsrc, 96),
       "invalid payload type. PKT_discarded count:1, org_pltype:105 rcv:96", false},
      {"foreign source port", 0, RTPSTK_PLTYPE_OFF, false, true, rtp_packet(1), "not the peer", false},
      {"unauthenticated under SRTP", 0, RTPSTK_PLTYPE_OFF, true, false, rtp_packet(1), "SRTP err_status 7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    Rig r;
    Opts o;
    o.fix_rcv_ssrc = c.fix_ssrc;
    if (c.srtp) {
      o.srtp[0] = 1, o.srtp[1] = 2, o.srtp[2] = 1, o.srtp[3] = 2;
    }
    ASSERT_TRUE(r.open(o));
    if (c.pltype != RTPSTK_PLTYPE_OFF) {
      ASSERT_EQ(rtpstack_rtp_pltype_set(&r.ch.rtp, c.pltype, 3), 1);
    }
    Peer stranger;
    if (c.foreign)
      stranger.send_to(r.ch.rtp_port, c.pkt);
    else
      r.rtp_peer.send_to(r.ch.rtp_port, c.pkt);
    ASSERT_TRUE(test_wait_readable(r.ch.rtp->fd));
    EXPECT_EQ(r.ch.wake_rtp(), 1);
    EXPECT_TRUE(r.ch.m.delivered.empty());
    EXPECT_EQ(r.ch.m.srtp_fails.size(), c.srtp ? 1u : 0u);
    EXPECT_TRUE(cap.has(c.line));
    EXPECT_EQ(r.ch.s->r_info_num, 0) << "nothing reached the RTCP session";
    if (!c.quiet_repeat) continue;
    // A second bad datagram at once logs nothing more.
    size_t lines = cap.count(c.line);
    if (c.foreign)
      stranger.send_to(r.ch.rtp_port, c.pkt);
    else
      r.rtp_peer.send_to(r.ch.rtp_port, c.pkt);
    ASSERT_TRUE(test_wait_readable(r.ch.rtp->fd));
    r.ch.wake_rtp();
    EXPECT_EQ(cap.count(c.line), lines);
  }
}

TEST(RtpstackRecv, TenQueuedDatagramsInOneWake) {
  DblogCapture quiet;  // keeps the log lines off the test output
  for (uint32_t nonblock : {1u, 0u}) {
    SCOPED_TRACE(nonblock != 0 ? "non-blocking" : "blocking");
    Rig r;
    Opts o;
    o.nonblock = nonblock;
    ASSERT_TRUE(r.open(o));
    for (uint16_t i = 0; i < 10; ++i) r.rtp_peer.send_to(r.ch.rtp_port, rtp_packet(i));
    ASSERT_TRUE(test_wait_readable(r.ch.rtp->fd));
    r.ch.wake_rtp();
    if (nonblock != 0) {
      ASSERT_EQ(r.ch.m.delivered.size(), 10u);
      for (uint16_t i = 0; i < 10; ++i) EXPECT_EQ(r.ch.m.delivered[i], rtp_packet(i));
      EXPECT_FALSE(readable_now(r.ch.rtp->fd));
    } else {
      EXPECT_EQ(r.ch.m.delivered.size(), 1u);
      EXPECT_TRUE(readable_now(r.ch.rtp->fd));
    }
  }
}

// Replays and forgeries reach only the SRTP-failure callback; an authentic
// packet is delivered unprotected.
TEST(RtpstackRecv, SrtpReplayAndForgery) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Rig r;
  Opts o;
  o.srtp[0] = 1, o.srtp[1] = 2, o.srtp[2] = 1, o.srtp[3] = 2;
  ASSERT_TRUE(r.open(o));
  PeerSrtp peer(kPeerSsrc);
  std::vector<uint8_t> plain = rtp_packet(5);
  std::vector<uint8_t> prot = peer.protect(plain, TULO_SRTP_KIND_RTP);
  r.rtp_in(prot);
  r.ch.wake_rtp();
  ASSERT_EQ(r.ch.m.delivered.size(), 1u);
  EXPECT_EQ(r.ch.m.delivered[0], plain);

  r.rtp_in(prot);
  r.ch.wake_rtp();
  std::vector<uint8_t> forged = peer.protect(rtp_packet(6), TULO_SRTP_KIND_RTP);
  forged.back() ^= 0x40;
  r.rtp_in(forged);
  r.ch.wake_rtp();
  EXPECT_EQ(r.ch.m.delivered.size(), 1u);
  ASSERT_EQ(r.ch.m.srtp_fails.size(), 2u);
  EXPECT_EQ(r.ch.m.srtp_fails[0].rejected, 1u) << "replay";
  EXPECT_EQ(r.ch.m.srtp_fails[0].roc_req, 0u);
  EXPECT_EQ(r.ch.m.srtp_fails[1].rejected, 1u) << "authentication failure";
  EXPECT_EQ(r.ch.m.srtp_fails[1].roc_req, 1u);
}

// A packet with a header but too short for its tag reaches only the
// SRTP-failure callback; under AES-GCM (region shorter than the tag, a
// cipher failure) it asks the sender for its rollover counter.
TEST(RtpstackRecv, SrtpPacketShorterThanItsTag) {
  DblogCapture quiet;  // keeps the log lines off the test output
  struct Case {
    const char* what;
    uint32_t cipher, auth;
    size_t size;  // header 12 + payload, below 12 + tag
    uint32_t roc_req;
  };
  const Case cases[] = {
      {"AES-CM, SHA-1 80: header and 9 bytes", 1, 2, 21, 0},
      {"AES-128-GCM: header and 15 bytes", 3, 0, 27, 1},
      {"AES-256-GCM: header alone", 4, 0, 12, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    Opts o;
    o.srtp[0] = c.cipher, o.srtp[1] = c.auth, o.srtp[2] = c.cipher, o.srtp[3] = c.auth;
    ASSERT_TRUE(r.open(o));
    std::vector<uint8_t> pkt = rtp_packet(5);
    pkt.resize(c.size);
    r.rtp_in(pkt);
    r.ch.wake_rtp();
    EXPECT_TRUE(r.ch.m.delivered.empty());
    ASSERT_EQ(r.ch.m.srtp_fails.size(), 1u);
    EXPECT_EQ(r.ch.m.srtp_fails[0].rejected, 0u);
    EXPECT_EQ(r.ch.m.srtp_fails[0].roc_req, c.roc_req);
  }
}

TEST(RtpstackRecv, RtcpShortAndForeignDatagramsReachNothing) {
  DblogCapture cap;
  Rig r;
  ASSERT_TRUE(r.open());
  // A wake with nothing to read is a failed read: logged, nothing runs.
  EXPECT_EQ(r.ch.wake_rtcp(), 1);
  EXPECT_TRUE(r.ch.m.slots.empty());
  EXPECT_TRUE(cap.has("rtpstack_rtcprecv: recvfrom error [" + std::to_string(EAGAIN) + "]"));
  Compound good;
  good.sr(kPeerSsrc, kOwnSsrc);
  good.sdes(kPeerSsrc, "kiv@peer");
  for (size_t n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    r.rtcp_in(std::vector<uint8_t>(good.b.begin(), good.b.begin() + static_cast<long>(n)));
    r.ch.wake_rtcp();
    EXPECT_TRUE(r.ch.m.slots.empty());
  }
  Compound not_us;
  not_us.sr(kPeerSsrc, kOwnSsrc + 1);
  not_us.sdes(kPeerSsrc, "kiv@peer");
  Peer stranger;
  stranger.send_to(r.ch.rtcp_port, not_us.b);
  ASSERT_TRUE(test_wait_readable(r.ch.rtcp->fd));
  r.ch.wake_rtcp();
  EXPECT_TRUE(r.ch.m.slots.empty());
  EXPECT_TRUE(cap.has("not the peer"));
  EXPECT_EQ(r.ch.s->r_info_num, 0);
  // A compound the session refuses (an SR alone) runs nothing after the parse.
  Compound sr_only;
  sr_only.sr(kPeerSsrc, kOwnSsrc);
  r.rtcp_in(sr_only.b);
  r.ch.wake_rtcp();
  EXPECT_EQ(r.ch.m.slots, (std::vector<int>{11}));
  r.ch.m.slots.clear();
  r.rtcp_in(good.b);
  r.ch.wake_rtcp();
  EXPECT_EQ(r.ch.m.slots, (std::vector<int>{11, 0, 1, 2})) << "the peer's compound is taken";
}

// From another port of the peer's address a compound is heard when an SR
// or RR in it reports on our SSRC; anything else from there, and anything
// from another address, is dropped before the session sees it.
TEST(RtpstackRecv, RtcpFromAnotherPortOfThePeerNeedsAReportOnUs) {
  struct Case {
    const char* what;
    bool other_address;
    std::vector<uint8_t> pkt;
    bool heard;
    int slot;  // a slot the heard compound runs
  };
  auto build = [](auto f) {
    Compound c;
    f(c);
    return c.b;
  };
  const std::vector<uint8_t> rr_us = build([](Compound& c) {
    c.rr(kPeerSsrc, kOwnSsrc);
    c.sdes(kPeerSsrc, "gst@peer");
  });
  const Case cases[] = {
      {"RR naming us", false, rr_us, true, RTCPRECV_CB_RR},
      {"SR naming us", false, build([](Compound& c) { c.sr(kPeerSsrc, kOwnSsrc); c.sdes(kPeerSsrc, "gst@peer"); }),
       true, RTCPRECV_CB_SR},
      {"RR naming us after an empty RR", false,
       build([](Compound& c) { c.rr(kPeerSsrc); c.rr(kPeerSsrc, kOwnSsrc); }), true, RTCPRECV_CB_GET_TIME},
      {"RR naming us as the 11th sub-packet", false,
       build([](Compound& c) {
         for (int i = 0; i < 10; i++) c.rr(kPeerSsrc);
         c.rr(kPeerSsrc, kOwnSsrc);
         c.word(0x80000000u);
       }),
       false, 0},
      {"RR naming another SSRC", false,
       build([](Compound& c) { c.rr(kPeerSsrc, kOwnSsrc ^ 1); c.sdes(kPeerSsrc, "gst@peer"); }), false, 0},
      {"RR without blocks and a PLI for us", false,
       build([](Compound& c) { c.rr(kPeerSsrc); c.pli(kPeerSsrc, kOwnSsrc); }), false, 0},
      {"report block cut off", false,
       [&] {
         std::vector<uint8_t> v = rr_us;
         v[3] = 2;  // length: the block runs past the sub-packet
         v.resize(12);
         return v;
       }(),
       false, 0},
      {"RR naming us from another address", true, rr_us, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    Rig r;
    ASSERT_TRUE(r.open());
    int fd = -1;
    Peer other_port;
    if (c.other_address) {
      fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
      ASSERT_EQ(bind(fd, sa(a), sizeof a), 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(r.ch.rtcp_port);
    const int out = c.other_address ? fd : other_port.fd;
    ASSERT_EQ(sendto(out, c.pkt.data(), c.pkt.size(), 0, sa(to), sizeof to), static_cast<ssize_t>(c.pkt.size()));
    ASSERT_TRUE(test_wait_readable(r.ch.rtcp->fd));
    r.ch.wake_rtcp();
    if (c.heard) {
      EXPECT_NE(std::find(r.ch.m.slots.begin(), r.ch.m.slots.end(), c.slot), r.ch.m.slots.end());
      EXPECT_FALSE(cap.has("not the peer"));
    } else {
      EXPECT_TRUE(r.ch.m.slots.empty());
      EXPECT_EQ(r.ch.s->r_info_num, 0);
      EXPECT_TRUE(cap.has("not the peer"));
    }
    // The reports still go to the configured port.
    uint8_t rr[64] = {0x80, RTCP_PT_RR, 0, 1};
    EXPECT_EQ(rtpstack_rtcpsend(r.ch.rtcp, rr, 8, sizeof rr, 0, 0), 8);
    EXPECT_FALSE(r.rtcp_peer.recv(1000).empty());
    if (fd >= 0) close(fd);
  }
}

// The same over IPv6: from another port of the peer's address [::1] an RR
// that reports on our SSRC is heard, one that reports on another is not.
TEST(RtpstackRecv, Ipv6RtcpFromAnotherPortOfThePeerNeedsAReportOnUs) {
  struct Case {
    const char* what;
    uint32_t reported;
    bool heard;
  };
  const Case cases[] = {{"RR naming us", kOwnSsrc, true}, {"RR naming another SSRC", kOwnSsrc ^ 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    // The peer's RTCP socket, which the channel sends to, and another port.
    const int peer = socket(AF_INET6, SOCK_DGRAM, 0), other = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(peer, 0);
    ASSERT_GE(other, 0);
    sockaddr_in6 any = test_v6("::1", 0);
    socklen_t len = sizeof any;
    if (bind(peer, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        bind(other, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      close(peer);
      close(other);
      GTEST_SKIP() << "no IPv6 on this host";
    }
    sockaddr_in6 rmt{};
    ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr*>(&rmt), &len), 0);
    Chan ch;
    ASSERT_TRUE(ch.open(reinterpret_cast<sockaddr*>(&rmt), sizeof rmt, reinterpret_cast<sockaddr*>(&rmt), sizeof rmt));
    Compound rr;
    rr.rr(kPeerSsrc, c.reported);
    rr.sdes(kPeerSsrc, "gst@peer");
    const sockaddr_in6 to = test_v6("::1", ch.rtcp_port);
    ASSERT_EQ(sendto(other, rr.b.data(), rr.b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(rr.b.size()));
    ASSERT_TRUE(test_wait_readable(ch.rtcp->fd));
    ch.wake_rtcp();
    const bool rr_slot = std::find(ch.m.slots.begin(), ch.m.slots.end(), RTCPRECV_CB_RR) != ch.m.slots.end();
    EXPECT_EQ(rr_slot, c.heard);
    EXPECT_EQ(cap.has("not the peer"), !c.heard);
    close(peer);
    close(other);
  }
}

// One crafted compound runs every slot in the fixed order: time, raw
// packet, address learned, new SSRC, SR, RR, APP, PSFB, CNAME changed.
TEST(RtpstackRecv, RtcpCallbackOrder) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Peer rtp_peer, rtcp_peer;
  sockaddr_in unconfigured = rtcp_peer.addr;
  unconfigured.sin_port = 0;
  Chan ch;
  Opts o;
  o.learn_rtcp = 1;
  ASSERT_TRUE(ch.open(sa(rtp_peer.addr), sizeof rtp_peer.addr, sa(unconfigured), sizeof unconfigured, o));
  constexpr uint32_t kOther = 0x77;
  rtcp_sdes_item_t old{1, 3, "old"};
  EXPECT_EQ(rtcp_udate_db_sdes(rtcp_insert_ssrc(ch.s, kOther), &old), -1);  // a first name: no change to tell
  Compound c;
  c.sr(kPeerSsrc, kOwnSsrc);
  c.sdes(kOther, "new");
  c.app(kPeerSsrc);
  c.pli(kPeerSsrc, kOwnSsrc);
  rtcp_peer.send_to(ch.rtcp_port, c.b);
  ASSERT_TRUE(test_wait_readable(ch.rtcp->fd));
  ch.wake_rtcp();
  EXPECT_EQ(ch.m.slots, (std::vector<int>{11, 0, 8, 7, 1, 2, 3, 5, 9}));
  EXPECT_EQ(tusock_get_addrport(reinterpret_cast<const sockaddr*>(ch.rtcp->rmt_addr)), rtcp_peer.port);

  // A compound that begins with an RR without blocks skips the raw slot.
  ch.m.slots.clear();
  Compound rr;
  rr.rr(kPeerSsrc);
  rr.sdes(kPeerSsrc, "kiv@peer");
  rtcp_peer.send_to(ch.rtcp_port, rr.b);
  ASSERT_TRUE(test_wait_readable(ch.rtcp->fd));
  ch.wake_rtcp();
  EXPECT_EQ(ch.m.slots, (std::vector<int>{11}));
}

// A compound carrying the own SSRC runs only the collision slot, and not
// at all when the sending SRTP policy names the SSRC.
TEST(RtpstackRecv, RtcpSsrcCollision) {
  DblogCapture quiet;  // keeps the log lines off the test output
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "policy names the SSRC" : "no SRTP");
    Rig r;
    Opts o;
    if (named) {
      o.srtp[0] = 0, o.srtp[1] = 2, o.srtp[2] = 0, o.srtp[3] = 2;
      o.srtp_snd_ssrc = kOwnSsrc;
    }
    ASSERT_TRUE(r.open(o));
    Compound c;
    c.rr(kOwnSsrc);
    c.sdes(kOwnSsrc, "kiv@me");
    std::vector<uint8_t> bytes = c.b;
    if (named) {
      // The rig's peer keys NULL-cipher SHA-1 like the channel.
      tulo_srtp_t* w = nullptr;
      ASSERT_EQ(rtpstack_srtp_init(&w, testsupport::chanrig::host_key, nullptr), 1);
      tulo_srtp_prm_t prm{0, 0, 2, 0, 2, 0, 0, 1, 0};
      ASSERT_EQ(rtpstack_srtp_create(w, 1, &prm), 1);
      bytes = c.b;
      uint32_t len = static_cast<uint32_t>(bytes.size());
      bytes.resize(len + SRTP_MAX_TRAILER_LEN);
      tulo_srtp_encdec_t d{};
      d.pkt = bytes.data();
      d.in_len = len;
      d.rtcp = 1;
      d.media_id = 1;
      d.p_srtp = w;
      d.room = static_cast<uint32_t>(bytes.size());
      ASSERT_EQ(tulo_srtp_enc(&d), 1);
      bytes.resize(d.out_len);
      rtpstack_srtp_fin(w);
    }
    r.rtcp_in(bytes);
    r.ch.wake_rtcp();
    EXPECT_EQ(r.ch.m.slots, named ? (std::vector<int>{11}) : (std::vector<int>{11, 6}));
  }
}

// The configured peer is the only source: RTP from the peer's address but
// another port is dropped too, and learning never follows it.
TEST(RtpstackRecv, RtpAddressLearningNeedsTrust) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Peer rtp_peer, rtcp_peer;
  sockaddr_in none = rtp_peer.addr;
  none.sin_port = 0;
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "expected SSRC" : "any SSRC");
    Chan ch;
    Opts o;
    o.learn_rtp = 1;
    o.fix_rcv_ssrc = trusted ? kPeerSsrc : 0;
    ASSERT_TRUE(ch.open(sa(none), sizeof none, sa(rtcp_peer.addr), sizeof rtcp_peer.addr, o));
    rtp_peer.send_to(ch.rtp_port, rtp_packet(1));
    ASSERT_TRUE(test_wait_readable(ch.rtp->fd));
    ch.wake_rtp();
    EXPECT_EQ(ch.m.delivered.size(), 1u);
    EXPECT_EQ(ch.m.addr_changes, trusted ? 1 : 0);
    EXPECT_EQ(tusock_get_addrport(reinterpret_cast<const sockaddr*>(ch.rtp->rmt_addr)), trusted ? rtp_peer.port : 0);
  }
}

// An RTP packet of the own SSRC draws a new SSRC, reported after delivery.
TEST(RtpstackRecv, RtpSsrcCollision) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.open());
  r.rtp_in(rtp_packet(1, kOwnSsrc));
  r.ch.wake_rtp();
  EXPECT_EQ(r.ch.m.delivered.size(), 1u);
  EXPECT_EQ(r.ch.m.collisions.size(), 1u);
  r.rtp_in(rtp_packet(2, kOwnSsrc));
  r.ch.wake_rtp();
  EXPECT_EQ(r.ch.m.collisions.size(), 1u) << "held for 5 s";
}

struct SendLog {
  int calls = 0;
  int fail_first = 0;  // errno for the first call, 0 for none
  int blocking_at_retry = -1;
  std::vector<uint32_t> lens;
};

int32_t fake_send(rtpstack_send_req_t* req) {
  auto* log = static_cast<SendLog*>(req->ctx);
  log->calls++;
  if (log->calls == 1 && log->fail_first != 0) {
    errno = log->fail_first;
    return -1;
  }
  if (log->calls == 2) log->blocking_at_retry = (fcntl(req->fd, F_GETFL) & O_NONBLOCK) == 0 ? 1 : 0;
  log->lens.push_back(req->len);
  req->sent_by[req->media_id] = 1;
  return static_cast<int32_t>(req->len);
}

TEST(RtpstackSend, EagainIsRetriedOnceInBlockingMode) {
  DblogCapture quiet;  // keeps the log lines off the test output
  for (int e : {EAGAIN, EINTR}) {
    Peer peer;
    Chan ch;
    SendLog log;
    log.fail_first = e;
    Opts o;
    o.send_fn = fake_send;
    o.send_ctx = &log;
    ASSERT_TRUE(ch.open(sa(peer.addr), sizeof peer.addr, sa(peer.addr), sizeof peer.addr, o));
    std::vector<uint8_t> pkt = rtp_packet(1, kOwnSsrc);
    uint32_t sent_by[4] = {};
    EXPECT_EQ(rtpstack_rtpsend(ch.rtp, pkt.data(), 112, 112, nullptr, 0, 0, nullptr, 0, 0, sent_by, nullptr), 112);
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(log.blocking_at_retry, 1);
    EXPECT_NE(fcntl(ch.rtp->fd, F_GETFL) & O_NONBLOCK, 0) << "non-blocking again";
    EXPECT_EQ(sent_by[1], 1u);
  }
}

TEST(RtpstackSend, RtcpWaitsForARemotePort) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Peer peer;
  sockaddr_in none = peer.addr;
  none.sin_port = 0;
  Chan ch;
  SendLog log;
  Opts o;
  o.send_fn = fake_send;
  o.send_ctx = &log;
  o.learn_rtcp = 1;
  ASSERT_TRUE(ch.open(sa(peer.addr), sizeof peer.addr, sa(none), sizeof none, o));
  uint8_t buf[RTPSTK_RTCP_READ_MAX];
  int32_t n = rtpstack_rtcp_create_report(ch.rtcp, nullptr, buf, sizeof buf);
  ASSERT_GE(n, 0);
  Compound c;
  c.rr(kOwnSsrc);
  EXPECT_EQ(rtpstack_rtcpsend(ch.rtcp, c.b.data(), 8, 8, 0, 0), 0);
  EXPECT_EQ(log.calls, 0);
}

TEST(RtpstackSend, DropCountsWithoutSending) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Peer peer;
  Chan ch;
  SendLog log;
  Opts o;
  o.send_fn = fake_send;
  o.send_ctx = &log;
  ASSERT_TRUE(ch.open(sa(peer.addr), sizeof peer.addr, sa(peer.addr), sizeof peer.addr, o));
  std::vector<uint8_t> pkt = rtp_packet(1, kOwnSsrc);
  uint32_t sent_by[4] = {};
  EXPECT_EQ(rtpstack_rtpsend(ch.rtp, pkt.data(), 112, 112, nullptr, 0, 0, nullptr, 1, 0, sent_by, nullptr), 112);
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(sent_by[1], 1u);
  EXPECT_EQ(ch.s->snd.pkt_cnt, 1u);
  EXPECT_EQ(ch.s->snd.octet_cnt, 100u) << "payload octets";
}

// SRTP on the wire: the trailer must fit the named room; a stored packet
// protected earlier goes out as it is; the receiving channel gets the
// clear packet back, and SRTCP compounds reach the callbacks.
TEST(RtpstackSend, SrtpOverLoopback) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Peer p1, p2;
  Chan snd, rcv;
  Opts o;
  o.srtp[0] = 1, o.srtp[1] = 2, o.srtp[2] = 1, o.srtp[3] = 2;
  ASSERT_TRUE(rcv.open(sa(p1.addr), sizeof p1.addr, sa(p2.addr), sizeof p2.addr, o));
  sockaddr_in rtp_to = test_v4("127.0.0.1", rcv.rtp_port), rtcp_to = test_v4("127.0.0.1", rcv.rtcp_port);
  ASSERT_TRUE(snd.open(sa(rtp_to), sizeof rtp_to, sa(rtcp_to), sizeof rtcp_to, o));
  // The receiver's configured peer is the sender's sockets.
  auto* r_rtp = reinterpret_cast<sockaddr_in*>(rcv.rtp->rmt_addr);
  auto* r_rtcp = reinterpret_cast<sockaddr_in*>(rcv.rtcp->rmt_addr);
  r_rtp->sin_port = htons(snd.rtp_port);
  r_rtcp->sin_port = htons(snd.rtcp_port);
  EXPECT_EQ(snd.rtp->srtp_addlen, 10u);
  EXPECT_EQ(snd.rtcp->srtp_addlen, 14u);

  std::vector<uint8_t> plain = rtp_packet(9);
  std::vector<uint8_t> pkt = plain;
  pkt.resize(200);
  uint32_t done = 0;
  EXPECT_EQ(rtpstack_rtpsend(snd.rtp, pkt.data(), 112, 121, nullptr, 0, 0, &done, 0, 0, nullptr, nullptr), -1);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(memcmp(pkt.data(), plain.data(), 112), 0) << "untouched";
  EXPECT_EQ(rtpstack_rtpsend(snd.rtp, pkt.data(), 112, 122, nullptr, 0, 0, &done, 0, 0, nullptr, nullptr), 122);
  EXPECT_EQ(done, 1u);
  ASSERT_TRUE(test_wait_readable(rcv.rtp->fd));
  rcv.wake_rtp();
  ASSERT_EQ(rcv.m.delivered.size(), 1u);
  EXPECT_EQ(rcv.m.delivered[0], plain);
  // The stored protected copy again: same bytes, the receiver sees a replay.
  EXPECT_EQ(rtpstack_rtpsend(snd.rtp, pkt.data(), 112, 122, nullptr, 0, 1, &done, 0, 0, nullptr, nullptr), 122);
  ASSERT_TRUE(test_wait_readable(rcv.rtp->fd));
  rcv.wake_rtp();
  ASSERT_EQ(rcv.m.srtp_fails.size(), 1u);
  EXPECT_EQ(rcv.m.srtp_fails[0].roc_req, 0u);

  uint8_t buf[RTPSTK_RTCP_READ_MAX];
  int32_t n = rtpstack_rtcp_create_report(snd.rtcp, nullptr, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(rtpstack_rtcpsend(snd.rtcp, buf, static_cast<uint32_t>(n), sizeof buf, 0, 0), n + 14);
  ASSERT_TRUE(test_wait_readable(rcv.rtcp->fd));
  rcv.wake_rtcp();
  EXPECT_GE(rcv.m.slots.size(), 2u);
  EXPECT_EQ(rcv.m.slots[0], 11);
  uint32_t sr = 0;
  EXPECT_EQ(rtcp_check_recv_type(rcv.rtcp, &sr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(sr, 1u);
}

TEST(RtpstackSettings, OpenAndCloseInEitherOrder) {
  DblogCapture quiet;  // keeps the log lines off the test output
  const int fds = test_open_fd_count();
  for (bool rtcp_first : {true, false}) {
    Peer peer;
    rtcp_s* s = rtcp_init(kOwnSsrc, 1, "kiv@x", 0, 300000);
    ostack_params prm{testsupport::chanrig::kMediaWord, 0, 1, 1, 0, 0, -1};
    rtp_rtcp_cmn_t *rtp = nullptr, *rtcp = nullptr;
    uint16_t p1 = 0, p2 = 0;
    uint32_t fd = 0;
    ASSERT_EQ(rtpstack_rtpopen(&prm, &rtp, 0, &p1, sa(peer.addr), sizeof peer.addr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, s, 0, 0, &fd, nullptr, 0, 0, 0, nullptr, nullptr, 0),
              1);
    EXPECT_GT(p1, 0);
    EXPECT_EQ(rtpstack_get_socket(rtp), static_cast<int32_t>(fd));
    ASSERT_EQ(rtpstack_rtcpopen(&prm, &rtcp, 0, &p2, sa(peer.addr), sizeof peer.addr, nullptr, nullptr, s, rtp, &fd,
                                nullptr, 0, 0, 0, nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(rtp->pair, rtcp->pair);
    if (rtcp_first) {
      EXPECT_EQ(rtpstack_rtcpclose(&rtcp), 1);
      EXPECT_EQ(rtp->pair->rtcp_open, 0u);
      EXPECT_EQ(rtpstack_rtpclose(&rtp), 1);
    } else {
      EXPECT_EQ(rtpstack_rtpclose(&rtp), 1);
      EXPECT_EQ(rtcp->pair->rtp_open, 0u);
      EXPECT_EQ(rtpstack_rtcpclose(&rtcp), 1);
    }
    EXPECT_EQ(rtp, nullptr);
    EXPECT_EQ(rtcp, nullptr);
    rtcp_fin(s);
  }
  EXPECT_EQ(test_open_fd_count(), fds);
}

TEST(RtpstackSettings, OpenRefusals) {
  DblogCapture cap;
  Peer peer;
  rtcp_s* s = rtcp_init(kOwnSsrc, 1, "kiv@x", 0, 300000);
  ostack_params prm{testsupport::chanrig::kMediaWord, 0, 1, 1, 0, 0, -1};
  auto* sentinel = reinterpret_cast<rtp_rtcp_cmn_t*>(0x1);
  rtp_rtcp_cmn_t* out = sentinel;
  uint16_t port = 0;
  uint32_t fd = 0;
  EXPECT_EQ(rtpstack_rtcpopen(&prm, &out, 0, &port, sa(peer.addr), sizeof peer.addr, nullptr, nullptr, s, nullptr,
                              &fd, nullptr, 0, 0, 0, nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(out, sentinel);
  EXPECT_TRUE(cap.has("rtpstack_rtcpopen: p_rtxpch or p_socket is NULL"));
  sockaddr_storage big{};
  EXPECT_EQ(rtpstack_rtpopen(&prm, &out, 0, &port, reinterpret_cast<sockaddr*>(&big), 129, nullptr, nullptr, nullptr,
                             nullptr, nullptr, s, 0, 0, &fd, nullptr, 0, 0, 0, nullptr, nullptr, 0),
            -1);
  EXPECT_EQ(out, nullptr);
  rtp_rtcp_cmn_t* none = nullptr;
  EXPECT_EQ(rtpstack_rtpclose(&none), -1);
  EXPECT_TRUE(cap.has("rtpstack_rtpclose: handler is NULL"));
  tmv t{};
  Chan ch;
  ASSERT_TRUE(ch.open(sa(peer.addr), sizeof peer.addr, sa(peer.addr), sizeof peer.addr));
  EXPECT_EQ(rtpstack_rtcp_get_report_rcv_time(ch.rtcp, &t), -2);
  rtcp_fin(s);
}

TEST(RtpstackSettings, PayloadTypeCheck) {
  DblogCapture cap;
  Peer peer;
  Chan ch;
  ASSERT_TRUE(ch.open(sa(peer.addr), sizeof peer.addr, sa(peer.addr), sizeof peer.addr));
  EXPECT_EQ(rtpstack_rtp_pltype_set(&ch.rtp, 98, 3), 1);
  EXPECT_EQ(ch.rtp->pltype_rcv.chk, 1u);
  EXPECT_EQ(ch.rtp->pltype_snd.chk, 0u) << "flags 3 set the receiving record only";
  EXPECT_EQ(rtpstack_rtp_pltype_set(&ch.rtp, 128, 2), -1);
  EXPECT_TRUE(cap.has("invalid rtp pltype:128"));
  EXPECT_EQ(rtpstack_rtp_pltype_set(&ch.rtp, RTPSTK_PLTYPE_OFF, 2), 1);
  EXPECT_EQ(ch.rtp->pltype_rcv.chk, 0u);
  EXPECT_TRUE(cap.has("PLTYPE_INFO chk:0 pltype:98"));
  EXPECT_EQ(rtpstack_rtp_pltype_set(&ch.rtp, 98, 0), -1);
}

TEST(RtpstackSettings, TosReadBack) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Peer peer;
  Chan ch;
  ASSERT_TRUE(ch.open(sa(peer.addr), sizeof peer.addr, sa(peer.addr), sizeof peer.addr));
  EXPECT_EQ(rtpstack_set_tos(ch.rtp, ch.rtcp, 0), 1);
  EXPECT_EQ(rtpstack_set_tos(ch.rtp, ch.rtcp, 0xB8), 1);
  for (rtp_rtcp_cmn_t* h : {ch.rtp, ch.rtcp}) {
    int tos = 0;
    socklen_t l = sizeof tos;
    ASSERT_EQ(getsockopt(h->fd, IPPROTO_IP, IP_TOS, &tos, &l), 0);
    EXPECT_EQ(tos, 0xB8);
  }
  EXPECT_EQ(rtpstack_set_tos(nullptr, nullptr, 0xB8), -1);
}

TEST(RtpstackSettings, Ipv6TrafficClass) {
  DblogCapture quiet;  // keeps the log lines off the test output
  sockaddr_in6 to = test_v6("::1", 5004);
  Chan ch;
  if (!ch.open(reinterpret_cast<sockaddr*>(&to), sizeof to, reinterpret_cast<sockaddr*>(&to), sizeof to))
    GTEST_SKIP() << "no IPv6 on this host";
  EXPECT_EQ(rtpstack_set_tos(ch.rtp, nullptr, 0xB8), 1);
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(ch.rtp->rmt_addr)->sin6_flowinfo, htonl(0x0B800000));
  int tc = 0;
  socklen_t l = sizeof tc;
  ASSERT_EQ(getsockopt(ch.rtp->fd, IPPROTO_IPV6, IPV6_TCLASS, &tc, &l), 0);
  EXPECT_EQ(tc, 0xB8);
}

TEST(RtpstackSettings, UdpLiteCoverage) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Peer peer;
  Chan ch;
  Opts o;
  o.cscov = 8;
  ASSERT_TRUE(ch.open(sa(peer.addr), sizeof peer.addr, sa(peer.addr), sizeof peer.addr, o));
  for (rtp_rtcp_cmn_t* h : {ch.rtp, ch.rtcp}) {
    int proto = 0, cov = 0;
    socklen_t l = sizeof proto;
    ASSERT_EQ(getsockopt(h->fd, SOL_SOCKET, SO_PROTOCOL, &proto, &l), 0);
    EXPECT_EQ(proto, IPPROTO_UDPLITE);
    l = sizeof cov;
    ASSERT_EQ(getsockopt(h->fd, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &cov, &l), 0);
    EXPECT_EQ(cov, 8);
  }
}

TEST(RtpstackSettings, CnameFromTheLocalAddress) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Peer peer;
  Chan ch;
  ASSERT_TRUE(ch.open(sa(peer.addr), sizeof peer.addr, sa(peer.addr), sizeof peer.addr));
  char cname[255];
  ASSERT_EQ(rtpstack_get_cname(ch.rtp, cname, sizeof cname, "kiv@", 4), 1);
  EXPECT_STREQ(cname, "kiv@0.0.0.0");
}

// The loopback interface joins the group and leaves it again; the records
// are kept per interface.
TEST(RtpstackSettings, MulticastJoinAndLeave) {
  DblogCapture cap;
  Peer peer;
  Chan ch;
  ASSERT_TRUE(ch.open(sa(peer.addr), sizeof peer.addr, sa(peer.addr), sizeof peer.addr));
  int32_t r = rtpstack_mcast_sockopt_start(ch.rtp, ch.rtcp, "239.1.2.3", nullptr, "127.0.0.1",
                                           RTPSTK_MCAST_JOIN | RTPSTK_MCAST_SNDOPT);
  EXPECT_EQ(r, 1);
  EXPECT_GE(ch.rtp->mcast_if_cnt, 1u);
  EXPECT_LE(ch.rtp->mcast_if_cnt, RTPSTK_MCAST_IF_MAX);
  EXPECT_TRUE(cap.has("Multicast JOIN: mcast_addr 239.1.2.3"));
  EXPECT_EQ(rtpstack_mcast_sockopt_stop(ch.rtp, ch.rtcp, RTPSTK_MCAST_JOIN), 1);
  EXPECT_EQ(ch.rtp->mcast_if_cnt, 0u);
  for (const tulo_obj_t& m : ch.rtp->mreq) EXPECT_EQ(m.ptr, nullptr);
  EXPECT_EQ(rtpstack_mcast_sockopt_start(ch.rtp, ch.rtcp, "not-a-number.example", nullptr, nullptr, 2), -1);
}

int int_opt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return getsockopt(fd, level, name, &v, &len) == 0 ? v : -1000 - errno;
}

// An IPv6 group: one membership on the named interface's index for each
// socket, hop limit 64 and that interface as the sending one; a datagram
// sent to the group reaches the RTP socket. The leave frees both records.
TEST(RtpstackSettings, Ipv6MulticastJoinsByInterfaceIndex) {
  SKEIN_TEST_IN_OWN_NETNS();  // the group is joined and sent to on a real interface
  DblogCapture cap;
  const unsigned ifx = testsupport::multicast_ifindex();
  char name[IF_NAMESIZE] = "";
  if (ifx == 0 || if_indextoname(ifx, name) == nullptr) GTEST_SKIP() << "no interface here is up with multicast";
  sockaddr_in6 to = test_v6("ff02::1:7e58", 5004);
  Chan ch;
  if (!ch.open(reinterpret_cast<sockaddr*>(&to), sizeof to, reinterpret_cast<sockaddr*>(&to), sizeof to))
    GTEST_SKIP() << "no IPv6 on this host";
  ASSERT_EQ(rtpstack_mcast_sockopt_start(ch.rtp, ch.rtcp, "ff02::1:7e58", name, nullptr,
                                         RTPSTK_MCAST_JOIN | RTPSTK_MCAST_SNDOPT),
            1);
  if (ch.rtp->mreq[0].ptr == nullptr) GTEST_SKIP() << "IPv6 multicast join not allowed here";
  for (rtp_rtcp_cmn_t* h : {ch.rtp, ch.rtcp}) {
    EXPECT_EQ(h->bl_mcast, 1u);
    EXPECT_EQ(h->mcast_if_cnt, 1u);
    ASSERT_EQ(h->mreq[0].size, 20u);
    EXPECT_EQ(static_cast<const ipv6_mreq*>(h->mreq[0].ptr)->ipv6mr_interface, ifx);
    EXPECT_EQ(int_opt(h->fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 64);
    EXPECT_EQ(int_opt(h->fd, IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(ifx));
  }
  EXPECT_TRUE(cap.has("Multicast JOIN: mcast_addr ff02::1:7e58 if_cnt 1 ipv6 1"));
  EXPECT_TRUE(cap.has("Multicast Interface: mcast_ifaddr  idx " + std::to_string(ifx) + " if_cnt 1 ipv6 1"));

  const int tx = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_EQ(tusock_mcast_set_sndif(tx, nullptr, ifx, 1), 1);
  sockaddr_in6 group = test_v6("ff02::1:7e58", ch.rtp_port);
  ASSERT_EQ(sendto(tx, "grp", 3, 0, reinterpret_cast<sockaddr*>(&group), sizeof group), 3);
  EXPECT_TRUE(test_wait_readable(ch.rtp->fd, 10000)) << "the RTP socket is a member of the group";
  close(tx);

  EXPECT_EQ(rtpstack_mcast_sockopt_stop(ch.rtp, ch.rtcp, RTPSTK_MCAST_JOIN), 1);
  for (rtp_rtcp_cmn_t* h : {ch.rtp, ch.rtcp}) {
    EXPECT_EQ(h->bl_mcast, 0u);
    EXPECT_EQ(h->mcast_if_cnt, 0u);
    EXPECT_EQ(h->mreq[0].ptr, nullptr);
  }
  EXPECT_TRUE(cap.has("Multicast LEAVE: if_cnt 1"));
  EXPECT_FALSE(cap.has("setsockopt error")) << "both memberships were dropped";
}

// Which interfaces an IPv4 group joins on: a name that is not listed
// falls back to every listed interface; an address that is not listed is
// appended to the list and is the only one joined and the sending one.
TEST(RtpstackSettings, MulticastInterfaceChoice) {
  SKEIN_TEST_IN_OWN_NETNS();  // the group is joined on every interface listed
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  tusock_ifaddr_t* ifs = nullptr;
  uint32_t listed = 0;
  ASSERT_EQ(tusock_get_ifaddrs(probe, &ifs, &listed, 0), 1);
  free(ifs);
  close(probe);
  ASSERT_GE(listed, 1u);
  const std::string n = std::to_string(listed);
  struct Case {
    const char* what;
    const char* ifname;
    const char* ifaddr;
    uint32_t if_cnt;
    size_t joins;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"an unknown interface name: every interface", "nosuchif0", nullptr, listed, listed,
       {"rtpstack_mcast_sockopt_start: ifname nosuchif0 is not found. -> uses any interfaces",
        "Multicast Interface: mcast_ifaddr  idx -1 if_cnt " + n}},
      {"an address no interface has: appended and chosen", nullptr, "127.0.0.2", listed + 1, 1,
       {"join addr[" + n + "] 127.0.0.2 ifname  ifindex 1", "Multicast Interface: mcast_ifaddr 127.0.0.2 idx " + n}},
      {"the loopback by its name", "lo", nullptr, listed, 1, {"ifname lo ifindex", "mcast_ifaddr 127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    Peer peer;
    Chan ch;
    ASSERT_TRUE(ch.open(sa(peer.addr), sizeof peer.addr, sa(peer.addr), sizeof peer.addr));
    EXPECT_EQ(rtpstack_mcast_sockopt_start(ch.rtp, ch.rtcp, "239.1.2.4", c.ifname, c.ifaddr,
                                           RTPSTK_MCAST_JOIN | RTPSTK_MCAST_SNDOPT),
              1);
    EXPECT_EQ(ch.rtp->mcast_if_cnt, c.if_cnt);
    EXPECT_EQ(ch.rtcp->mcast_if_cnt, c.if_cnt);
    EXPECT_EQ(cap.count("rtpstack_mcast_sockopt_start: join addr["), c.joins);
    for (const std::string& l : c.lines) EXPECT_TRUE(cap.has(l)) << l;
    EXPECT_EQ(int_opt(ch.rtp->fd, IPPROTO_IP, IP_MULTICAST_TTL), 64);
    EXPECT_EQ(rtpstack_mcast_sockopt_stop(ch.rtp, ch.rtcp, RTPSTK_MCAST_JOIN), 1);
    for (const tulo_obj_t& m : ch.rtp->mreq) EXPECT_EQ(m.ptr, nullptr);
  }
}

// A group no interface can join (the only interface named is an address
// none has) is refused: the media would receive nothing of it. Nothing
// stays joined.
TEST(RtpstackSettings, MulticastJoinRefusedEverywhereFails) {
  SKEIN_TEST_IN_OWN_NETNS();  // the same join attempts as the cases above
  DblogCapture cap;
  Peer peer;
  Chan ch;
  ASSERT_TRUE(ch.open(sa(peer.addr), sizeof peer.addr, sa(peer.addr), sizeof peer.addr));
  EXPECT_EQ(rtpstack_mcast_sockopt_start(ch.rtp, ch.rtcp, "239.1.2.6", nullptr, "192.0.2.1", RTPSTK_MCAST_JOIN), -1);
  EXPECT_TRUE(cap.has("setsockopt(IP_ADD_MEMBERSHIP) error"));
  EXPECT_TRUE(cap.has("Multicast JOIN failed on every interface: mcast_addr 239.1.2.6"));
  EXPECT_FALSE(cap.has("Multicast JOIN: mcast_addr"));
  for (rtp_rtcp_cmn_t* h : {ch.rtp, ch.rtcp}) {
    EXPECT_EQ(h->mcast_if_cnt, 0u);
    for (const tulo_obj_t& m : h->mreq) EXPECT_EQ(m.ptr, nullptr);
  }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKEIN_TEST_HAS_ASAN 1
#endif
#endif
#ifndef SKEIN_TEST_HAS_ASAN
#define SKEIN_TEST_HAS_ASAN 0
#endif

// Runs `body` in a child process inside a network namespace of its own,
// whose loopback is down: no interface has an IPv4 address. The child's
// exit status, or -1 where the machine allows no such namespace.
int in_bare_netns(const std::function<int()>& body) {
  fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(77);
    const int st = body();
#if defined(__SANITIZE_ADDRESS__) || SKEIN_TEST_HAS_ASAN
    // No leak check at exit: it would count what only the parent's other
    // threads (gone in the child) hold.
    _exit(st);
#else
    exit(st);  // a coverage build writes the child's counts in its exit handler
#endif
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -2;
  return WEXITSTATUS(st) == 77 ? -1 : WEXITSTATUS(st);
}

// Without an interface address and with no interface listed, nothing is
// joined and the (successful) listing's result comes back.
TEST(RtpstackSettings, MulticastWithoutInterfaces) {
  const int st = in_bare_netns([] {
    DblogCapture cap;
    sockaddr_in peer = test_v4("127.0.0.1", 9);
    Chan ch;
    if (!ch.open(sa(peer), sizeof peer, sa(peer), sizeof peer)) return 10;
    if (rtpstack_mcast_sockopt_start(ch.rtp, ch.rtcp, "239.1.2.5", "lo", nullptr, RTPSTK_MCAST_JOIN) != 1) return 11;
    if (!cap.has("rtpstack_mcast_sockopt_start: No network interfaces found")) return 12;
    if (ch.rtp->mcast_if_cnt != 0 || ch.rtp->mreq[0].ptr != nullptr) return 13;
    if (cap.has("Multicast JOIN")) return 14;
    return 0;
  });
  if (st == -1) GTEST_SKIP() << "no network namespace of one's own on this machine";
  EXPECT_EQ(st, 0) << "10 open, 11 result, 12 line, 13 memberships, 14 join line";
}

// A ToS value the IPv6 traffic class cannot hold fails on the socket and
// says so; two channels of different families are refused together.
TEST(RtpstackSettings, TosRefusals) {
  DblogCapture cap;
  sockaddr_in6 v6 = test_v6("::1", 5004);
  Peer peer;
  Chan ch;
  if (!ch.open(sa(peer.addr), sizeof peer.addr, reinterpret_cast<sockaddr*>(&v6), sizeof v6))
    GTEST_SKIP() << "no IPv6 on this host";
  EXPECT_EQ(ch.rtp->bl_ipv6, 0u);
  EXPECT_EQ(ch.rtcp->bl_ipv6, 1u);
  EXPECT_EQ(rtpstack_set_tos(nullptr, ch.rtcp, 0x1B8), -1);
  EXPECT_TRUE(cap.has("rtpstack_set_tos:[V][1]: set_tos error"));
  EXPECT_TRUE(cap.has("set_tos: socket " + std::to_string(ch.rtcp->fd) + " p_family 10 string 440 error[22]"));
  EXPECT_EQ(rtpstack_set_tos(ch.rtp, ch.rtcp, 0xB8), -1);
  EXPECT_TRUE(cap.has("rtpstack_set_tos:[V][1]: rtp_family is different from rtcp family. rtp_fam 2 rtcp fam 10"));
  EXPECT_EQ(int_opt(ch.rtp->fd, IPPROTO_IP, IP_TOS), 0xB8) << "each socket still gets the value it can take";
  EXPECT_EQ(int_opt(ch.rtcp->fd, IPPROTO_IPV6, IPV6_TCLASS), 0xB8);
}

// tshark dissects what the channels put on the wire: RTP packets and the
// periodic RTCP report, none malformed.
TEST(RtpstackPeer, TsharkDissectsRtpAndRtcp) {
  DblogCapture quiet;  // keeps the log lines off the test output
  if (!testsupport::have_tools({"tshark"})) GTEST_SKIP() << "tshark is not installed";
  Peer rtp_peer, rtcp_peer;
  Chan ch;
  ASSERT_TRUE(ch.open(sa(rtp_peer.addr), sizeof rtp_peer.addr, sa(rtcp_peer.addr), sizeof rtcp_peer.addr));
  std::vector<std::vector<uint8_t>> rtp_frames, rtcp_frames;
  for (uint16_t seq = 100; seq < 103; ++seq) {
    std::vector<uint8_t> pkt = rtp_packet(seq, kOwnSsrc, 105, 200);
    ASSERT_EQ(rtpstack_rtpsend(ch.rtp, pkt.data(), 212, 212, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr), 212);
    uint16_t from = 0;
    rtp_frames.push_back(rtp_peer.recv(1000, &from));
    EXPECT_EQ(from, ch.rtp_port);
  }
  uint8_t buf[RTPSTK_RTCP_READ_MAX];
  int32_t n = rtpstack_rtcp_create_report(ch.rtcp, nullptr, buf, sizeof buf);
  ASSERT_GT(n, 0);
  ASSERT_EQ(rtpstack_rtcpsend(ch.rtcp, buf, static_cast<uint32_t>(n), sizeof buf, 0, 0), n);
  uint16_t from = 0;
  rtcp_frames.push_back(rtcp_peer.recv(1000, &from));
  EXPECT_EQ(from, ch.rtcp_port);

  std::string pcap = testsupport::temp_path("rtpstack");
  {
    testsupport::PcapWriter w(pcap);
    ASSERT_TRUE(w.ok());
    for (auto& f : rtp_frames) ASSERT_TRUE(w.add_udp(ch.rtp_port, rtp_peer.port, f));
    for (auto& f : rtcp_frames) ASSERT_TRUE(w.add_udp(ch.rtcp_port, rtcp_peer.port, f));
  }
  std::string decode = "-d udp.port==" + std::to_string(rtp_peer.port) + ",rtp -d udp.port==" +
                       std::to_string(rtcp_peer.port) + ",rtcp ";
  int st = -1;
  std::string fields =
      testsupport::tshark_run(pcap, decode + "-T fields -E separator=# -e rtp.seq -e rtp.p_type -e rtp.ssrc -e rtcp.pt", &st);
  ASSERT_EQ(st, 0) << fields;
  std::vector<std::string> rows = testsupport::tshark_rows(fields);
  ASSERT_EQ(rows.size(), 4u) << fields;
  EXPECT_EQ(rows[0], "100#105#0x0a0b0c0d#");
  EXPECT_EQ(rows[2], "102#105#0x0a0b0c0d#");
  EXPECT_EQ(rows[3].rfind("###200,202", 0), 0u) << rows[3];
  std::string verbose = testsupport::tshark_run(pcap, decode + "-V");
  EXPECT_FALSE(testsupport::tshark_has_malformed(verbose)) << verbose;
  if (!HasFailure()) std::remove(pcap.c_str());
}

// A packet built elsewhere leaves as it is, even on a channel that would
// protect its own packets, and the session does not count it.
TEST(RtpstackSend, ForwardSendsThePacketUnchanged) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Rig r;
  Opts o;
  o.srtp[0] = 1, o.srtp[1] = 2, o.srtp[2] = 1, o.srtp[3] = 2;
  o.srtp_snd_ssrc = kOwnSsrc;
  ASSERT_TRUE(r.open(o));
  const std::vector<uint8_t> pkt = rtp_packet(42, 0xABCD);
  EXPECT_EQ(rtpstack_rtpforward(r.ch.rtp, pkt.data(), static_cast<int32_t>(pkt.size())),
            static_cast<int32_t>(pkt.size()));
  EXPECT_EQ(r.rtp_peer.recv(1000), pkt);
  EXPECT_EQ(r.ch.s->snd.pkt_cnt, 0u);
  EXPECT_EQ(rtpstack_rtpforward(r.ch.rtp, pkt.data(), -1), -1);
  EXPECT_EQ(rtpstack_rtpforward(nullptr, pkt.data(), 12), -1);
  uint32_t size = 0;
  EXPECT_EQ(rtpstack_get_handler_size(&size), 1);
  EXPECT_EQ(size, sizeof(rtp_rtcp_cmn_t));
}

// A forward the system refuses (to the broadcast address, which the
// socket may not send to) is -1 with a line naming the packet.
TEST(RtpstackSend, ForwardRefusedByTheSystemIsLogged) {
  DblogCapture cap;
  const sockaddr_in bcast = test_v4("255.255.255.255", 9);
  Chan ch;
  ASSERT_TRUE(ch.open(sa(bcast), sizeof bcast, sa(bcast), sizeof bcast));
  const std::vector<uint8_t> pkt = rtp_packet(42, 0xABCD);
  EXPECT_EQ(rtpstack_rtpforward(ch.rtp, pkt.data(), static_cast<int32_t>(pkt.size())), -1);
  EXPECT_TRUE(cap.has("rtpstack_rtpforward: sendto error ts    126000 seq 42 [")) << "ts and seq of the packet";
}

// An APP compound: an RR without blocks, the SDES, then the APP packet with
// the subtype and the payload from its name on.
TEST(RtpstackSend, AppCompoundOfTheRtcpChannel) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.open());
  const uint8_t payload[8] = {'T', 'U', 'L', 'O', 1, 2, 3, 4};
  uint8_t buf[256];
  const int32_t n = rtpstack_rtcp_create_app(r.ch.rtcp, 7, payload, sizeof payload, buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::vector<testsupport::rtcprig::Sub> subs = testsupport::rtcprig::subpackets(std::vector<uint8_t>(buf, buf + n));
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].pt, RTCP_PT_RR);
  EXPECT_EQ(subs[0].count, 0);
  EXPECT_EQ(subs[1].pt, RTCP_PT_SDES);
  EXPECT_EQ(subs[2].pt, RTCP_PT_APP);
  EXPECT_EQ(subs[2].count, 7);
  ASSERT_EQ(subs[2].bytes.size(), 16u);
  EXPECT_EQ(memcmp(subs[2].bytes.data() + 8, payload, 8), 0);
  EXPECT_EQ(tulo::get_be32(subs[2].bytes.data() + 4), kOwnSsrc);
  EXPECT_EQ(rtpstack_rtcp_create_app(r.ch.rtp, 7, payload, sizeof payload, buf, sizeof buf), -1);  // not RTCP
  EXPECT_EQ(rtpstack_rtcp_create_app(r.ch.rtcp, 7, payload, 6, buf, sizeof buf), -1);  // not whole words
  EXPECT_EQ(rtpstack_rtcp_create_app(r.ch.rtcp, 7, payload, sizeof payload, buf, 40), -1);  // no room
}

// A frame's packets sent as one batch reach the peer as the same datagrams,
// in the same order, as one-by-one sends of the same packets: SRTP
// protection, a dropped packet that still takes its index, the sender's
// counts; through GSO, sendmmsg alone and a send function of the host's.
struct BatchSendCase {
  const char* what;
  uint32_t cipher, auth;  // 99: no SRTP
  uint32_t gso_off;
  bool own_send_fn;
};

class RtpstackSendBatch : public ::testing::TestWithParam<BatchSendCase> {};

int32_t pass_send(rtpstack_send_req_t* req) {
  static_cast<SendLog*>(req->ctx)->calls++;
  return rtpstack_send_socklist(req);
}

TEST_P(RtpstackSendBatch, SameDatagramsAsOneByOne) {
  const BatchSendCase& c = GetParam();
  DblogCapture quiet;  // keeps the log lines off the test output
  // Header-sized packets, fragments of one size and a shorter last one.
  std::vector<uint32_t> payloads = {8, 20, 30};
  for (int i = 0; i < 12; ++i) payloads.push_back(1188);
  payloads.push_back(401);
  constexpr size_t kDropped = 5;
  struct Side {
    Peer peer;
    Chan ch;
    SendLog log;
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<int32_t> results;
    std::vector<uint32_t> prot;
  } one, batch;
  for (Side* side : {&one, &batch}) {
    Opts o;
    o.srtp[0] = c.cipher, o.srtp[1] = c.auth, o.srtp[2] = c.cipher, o.srtp[3] = c.auth;
    if (c.cipher != 99) o.srtp_snd_ssrc = kOwnSsrc;
    if (c.own_send_fn) {
      o.send_fn = pass_send;
      o.send_ctx = &side->log;
    }
    ASSERT_TRUE(side->ch.open(sa(side->peer.addr), sizeof side->peer.addr, sa(side->peer.addr),
                              sizeof side->peer.addr, o));
    side->ch.rtp->gso_off = c.gso_off;
    for (size_t i = 0; i < payloads.size(); ++i) {
      std::vector<uint8_t> b = rtp_packet(static_cast<uint16_t>(100 + i), kOwnSsrc, 96, payloads[i]);
      b.resize(b.size() + SRTP_MAX_TRAILER_LEN);
      side->bufs.push_back(std::move(b));
    }
    side->prot.assign(payloads.size(), 0);
  }
  for (size_t i = 0; i < payloads.size(); ++i) {
    uint32_t sent_by[4] = {};
    std::vector<uint8_t>& b = one.bufs[i];
    one.results.push_back(rtpstack_rtpsend(one.ch.rtp, b.data(), 12 + payloads[i], static_cast<uint32_t>(b.size()),
                                           nullptr, 0, 0, &one.prot[i], i == kDropped ? 1 : 0, 0, sent_by, nullptr));
    EXPECT_EQ(sent_by[1], 1u);
  }
  std::vector<rtpstack_batch_pkt_t> pkts;
  for (size_t i = 0; i < payloads.size(); ++i) {
    rtpstack_batch_pkt_t p{};
    p.pkt = batch.bufs[i].data();
    p.len = 12 + payloads[i];
    p.room = static_cast<uint32_t>(batch.bufs[i].size());
    p.p_protected = &batch.prot[i];
    p.drop = i == kDropped ? 1u : 0u;
    pkts.push_back(p);
  }
  tmv duration{};
  ASSERT_EQ(rtpstack_rtpsend_batch(batch.ch.rtp, pkts, &duration), 1);
  for (size_t i = 0; i < pkts.size(); ++i) {
    EXPECT_EQ(pkts[i].result, one.results[i]) << "packet " << i;
    EXPECT_EQ(pkts[i].sent_by[1], 1u) << "packet " << i;
    EXPECT_EQ(batch.prot[i], one.prot[i]) << "packet " << i;
  }
  EXPECT_EQ(batch.ch.rtp->gso_off, c.gso_off) << "loopback takes GSO";
  EXPECT_EQ(batch.log.calls, one.log.calls) << "a host's send function gets each packet";
  EXPECT_EQ(batch.ch.s->snd.pkt_cnt, one.ch.s->snd.pkt_cnt);
  EXPECT_EQ(batch.ch.s->snd.octet_cnt, one.ch.s->snd.octet_cnt);
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (i == kDropped) continue;
    std::vector<uint8_t> want = one.peer.recv(10000);
    std::vector<uint8_t> got = batch.peer.recv(10000);
    ASSERT_FALSE(want.empty()) << "packet " << i;
    EXPECT_EQ(got, want) << "packet " << i;
    EXPECT_EQ(got.size() > 12 + payloads[i], c.cipher != 99) << "protected under SRTP: packet " << i;
  }
  EXPECT_TRUE(batch.peer.recv(0).empty()) << "nothing more";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RtpstackSendBatch,
    ::testing::Values(BatchSendCase{"plain_gso", 99, 0, 0, false}, BatchSendCase{"plain_sendmmsg", 99, 0, 1, false},
                      BatchSendCase{"srtp_aes_cm_sha1_gso", 1, 2, 0, false},
                      BatchSendCase{"srtp_aes_cm_sha1_sendmmsg", 1, 2, 1, false},
                      BatchSendCase{"srtp_null_cipher_sha1_gso", 0, 2, 0, false},
                      BatchSendCase{"srtp_aes_cm_sha1_hosts_send_function", 1, 2, 0, true}),
    [](const ::testing::TestParamInfo<BatchSendCase>& i) { return std::string(i.param.what); });

}  // namespace
}  // namespace rtpstack_api_test
