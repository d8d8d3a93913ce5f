#include "tulo/rtp/tulo_srtp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/dblog_capture.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/runtime/tmv.h"
#include "tulo/srtp/srtp_protect.h"

namespace tulo_srtp_test {
namespace {

constexpr uint32_t kSsrc = 0x11223344;

// The host side of event 10: writes a fixed key pattern of the asked length.
struct Host {
  int calls = 0;
  uint32_t key_len = 0;
  uint32_t ssrc = 0xFFFFFFFF;
  bool write_key = true;
};

int32_t host_cb(void* user, uint32_t ev, void* data, uint32_t len, uint8_t) {
  auto* h = static_cast<Host*>(user);
  if (ev != TULO_SRTP_EV_KEY_REQ || len != sizeof(tulo_srtp_key_req_t)) return 0;
  auto* req = static_cast<tulo_srtp_key_req_t*>(data);
  ++h->calls;
  h->key_len = req->key_len;
  h->ssrc = req->ssrc;
  if (h->write_key)
    for (uint32_t i = 0; i < req->key_len && i < TULO_SRTP_KEY_BUF_SIZE; ++i) req->key[i] = static_cast<uint8_t>(0x5a + 7 * i);
  return 1;
}

struct Choice {
  uint32_t cipher, auth;
};

// Wrapper of one direction with its host.
struct Wrapper {
  Host host;
  tulo_srtp_t* p = nullptr;
  Wrapper() { EXPECT_EQ(rtpstack_srtp_init(&p, host_cb, &host), 1); }
  ~Wrapper() {
    if (p != nullptr) {
      EXPECT_EQ(rtpstack_srtp_fin(p), 1);
    }
  }
  int32_t create(uint32_t dir, uint32_t ssrc, Choice rtp, Choice rtcp) {
    tulo_srtp_prm_t prm{ssrc, rtp.cipher, rtp.auth, rtcp.cipher, rtcp.auth, 0, 0, dir, 0};
    return rtpstack_srtp_create(p, 1, &prm);
  }
  // {result, out length}; the packet is changed in place.
  tulo_srtp_encdec_t run(bool enc, std::vector<uint8_t>& pkt, uint32_t len, uint32_t kind) {
    tulo_srtp_encdec_t d{};
    d.pkt = pkt.data();
    d.in_len = len;
    d.rtcp = kind;
    d.media_id = 1;
    d.p_srtp = p;
    d.room = static_cast<uint32_t>(pkt.size());
    const int32_t r = enc ? tulo_srtp_enc(&d) : tulo_srtp_dec(&d);
    EXPECT_EQ(r, d.result) << "the call returns the record's result";
    return d;
  }
};

std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t payload = 100) {
  std::vector<uint8_t> pkt(12 + payload + SRTP_MAX_TRAILER_LEN, 0);
  rtphdr_set(pkt.data(), 0, 0, 1, 105, seq, 9000u * seq, kSsrc);
  for (uint32_t i = 0; i < payload; ++i) pkt[12 + i] = static_cast<uint8_t>(i * 3);
  return pkt;
}

std::vector<uint8_t> rtcp_packet() {
  std::vector<uint8_t> pkt(28 + SRTP_MAX_TRAILER_LEN, 0);
  rtcphdr_write(pkt.data(), 0, RTCP_PT_RR, 1);
  rtcp_write_u32(pkt.data() + 4, kSsrc);
  rtcphdr_write(pkt.data() + 8, 1, RTCP_PT_SDES, 4);
  rtcp_write_u32(pkt.data() + 12, kSsrc);
  memcpy(pkt.data() + 16, "\x01\x06kiv@ab\0\0\0", 12);
  return pkt;
}

uint32_t expected_tag(Choice c) {
  static constexpr uint32_t tags[] = {0, 4, 10, 14, 16, 24, 32};
  if (c.cipher >= 3) return 16;
  return tags[c.auth];
}

uint32_t expected_key_len(Choice c) {
  static constexpr uint32_t lens[] = {30, 30, 46, 28, 44};
  return c.cipher == 0 && c.auth == 0 ? 0 : lens[c.cipher];
}

bool authenticates(Choice c) { return c.auth != 0 || c.cipher >= 3; }

// Every cell of the table: the overheads, the key length asked of the host,
// a round trip of RTP and (where the cell may protect RTCP) of RTCP through
// a sending and a receiving wrapper keyed by the same host, and the
// refusals of cells that cannot protect RTCP.
TEST(TuloSrtp, EveryPolicyCellRoundTrips) {
  DblogCapture quiet;  // keeps the log lines off the test output
  for (uint32_t c = 0; c < TULO_SRTP_CIPHER_NUM; ++c) {
    for (uint32_t a = 0; a < TULO_SRTP_AUTH_NUM; ++a) {
      SCOPED_TRACE("cell " + std::to_string(c) + "," + std::to_string(a));
      const Choice cell{c, a};
      const bool none = c == 0 && a == 0;
      const bool rtcp_ok = none || authenticates(cell);
      const Choice rtcp = rtcp_ok ? cell : Choice{0, 0};
      if (!rtcp_ok) {
        Wrapper refused;
        EXPECT_EQ(refused.create(1, kSsrc, cell, cell), -1);
        EXPECT_EQ(refused.host.calls, 0);
      }
      Wrapper snd, rcv;
      ASSERT_EQ(snd.create(1, kSsrc, cell, rtcp), 1);
      ASSERT_EQ(rcv.create(0, 0, cell, rtcp), 1);
      EXPECT_EQ(snd.host.calls + rcv.host.calls, 0) << "no key is asked for at creation";
      uint32_t add_rtp = 99, add_rtcp = 99;
      ASSERT_EQ(rtpstack_srtp_get_addlen(snd.p, 1, 1, &add_rtp, &add_rtcp), 1);
      EXPECT_EQ(add_rtp, none ? 0 : expected_tag(cell));
      EXPECT_EQ(add_rtcp, rtcp.cipher == 0 && rtcp.auth == 0 ? 0 : expected_tag(rtcp) + 4);

      std::vector<uint8_t> plain = rtp_packet(7);
      std::vector<uint8_t> pkt = plain;
      tulo_srtp_encdec_t e = snd.run(true, pkt, 112, TULO_SRTP_KIND_RTP);
      ASSERT_EQ(e.result, 1);
      // The first packet asks for the key, with the policy's SSRC.
      EXPECT_EQ(snd.host.calls, none ? 0 : 1);
      EXPECT_EQ(snd.host.key_len, expected_key_len(cell));
      if (!none) {
        EXPECT_EQ(snd.host.ssrc, kSsrc);
      }
      EXPECT_EQ(e.out_len, 112 + add_rtp);
      EXPECT_EQ(memcmp(pkt.data(), plain.data(), 12), 0) << "the header stays clear";
      EXPECT_EQ(memcmp(pkt.data() + 12, plain.data() + 12, 100) != 0, c != 0) << "the payload is enciphered";
      tulo_srtp_encdec_t dcd = rcv.run(false, pkt, e.out_len, TULO_SRTP_KIND_RTP);
      ASSERT_EQ(dcd.result, 1);
      EXPECT_EQ(rcv.host.calls, none ? 0 : 1);
      if (!none) {
        EXPECT_EQ(rcv.host.ssrc, 0u);
      }
      EXPECT_EQ(dcd.rejected, 0u);
      EXPECT_EQ(dcd.out_len, 112u);
      EXPECT_EQ(memcmp(pkt.data(), plain.data(), 112), 0);
      EXPECT_EQ(tulo_srtp_is_authenticated(rcv.p, TULO_SRTP_KIND_RTP), !none && authenticates(cell));

      std::vector<uint8_t> rplain = rtcp_packet();
      std::vector<uint8_t> rpkt = rplain;
      e = snd.run(true, rpkt, 28, TULO_SRTP_KIND_RTCP);
      ASSERT_EQ(e.result, 1);
      EXPECT_EQ(e.out_len, 28 + add_rtcp);
      dcd = rcv.run(false, rpkt, e.out_len, TULO_SRTP_KIND_RTCP);
      ASSERT_EQ(dcd.result, 1);
      EXPECT_EQ(dcd.out_len, 28u);
      EXPECT_EQ(memcmp(rpkt.data(), rplain.data(), 28), 0);
      EXPECT_EQ(snd.host.calls, none ? 0 : 1) << "no second key request";
      EXPECT_EQ(rcv.host.calls, none ? 0 : 1) << "no second key request";
    }
  }
}

TEST(TuloSrtp, RefusesChoicesThatCannotWork) {
  struct Case {
    const char* what;
    Choice rtp, rtcp;
    const char* line;
  };
  const Case cases[] = {
      {"rtp cipher 5", {5, 0}, {0, 0}, "rtp_cipher [5] is wrong"},
      {"rtp auth 7", {1, 7}, {0, 0}, "rtp_auth [7] is wrong"},
      {"rtcp cipher 5", {1, 2}, {5, 2}, "rtcp_cipher [5] is wrong"},
      {"rtcp auth 7", {1, 2}, {1, 7}, "rtcp_auth [7] is wrong"},
      {"rtcp without rtp", {0, 0}, {1, 2}, "need a protected rtp"},
      {"srtcp without authentication", {1, 2}, {1, 0}, "SRTCP needs authentication"},
      {"key lengths differ", {1, 2}, {3, 0}, "differs from rtcp key length"},
      {"aes-256 rtp, aes-128 rtcp", {2, 2}, {1, 2}, "differs from rtcp key length"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DblogCapture cap;
    Wrapper w;
    EXPECT_EQ(w.create(1, kSsrc, k.rtp, k.rtcp), -1);
    EXPECT_TRUE(cap.has(k.line));
    EXPECT_EQ(w.host.calls, 0);
  }
}

// Creation asks for no key. Until the host has one, every packet that needs
// it fails, is left as it was and asks again; once the host hands its key
// over, the next packet adds the stream and goes out protected. No stream
// is ever keyed with zeros; without a host nothing is protected.
TEST(TuloSrtp, AKeyHandedOverAfterTheStartIsTakenByTheNextPacket) {
  DblogCapture cap;
  Wrapper w;
  w.host.write_key = false;
  ASSERT_EQ(w.create(1, kSsrc, {1, 2}, {1, 2}), 1);
  EXPECT_EQ(w.host.calls, 0);
  std::vector<uint8_t> pkt = rtp_packet(1);
  const std::vector<uint8_t> plain = pkt;
  for (int i = 1; i <= 2; i++) {
    EXPECT_EQ(w.run(true, pkt, 112, TULO_SRTP_KIND_RTP).result, -1);
    EXPECT_EQ(pkt, plain) << "nothing left unprotected";
    EXPECT_EQ(w.host.calls, i) << "each packet asks again";
  }
  EXPECT_TRUE(cap.has("no key from the host for ssrc 287454020"));
  w.host.write_key = true;
  tulo_srtp_encdec_t e = w.run(true, pkt, 112, TULO_SRTP_KIND_RTP);
  EXPECT_EQ(e.result, 1);
  EXPECT_EQ(e.out_len, 122u);
  EXPECT_EQ(w.host.calls, 3);
  pkt = rtp_packet(2);
  EXPECT_EQ(w.run(true, pkt, 112, TULO_SRTP_KIND_RTP).result, 1);
  EXPECT_EQ(w.host.calls, 3) << "the stream stays added";

  tulo_srtp_t* bare = nullptr;
  ASSERT_EQ(rtpstack_srtp_init(&bare, nullptr, nullptr), 1);
  tulo_srtp_prm_t prm{kSsrc, 1, 2, 1, 2, 0, 0, 1, 0};
  EXPECT_EQ(rtpstack_srtp_create(bare, 1, &prm), 1);
  pkt = plain;
  tulo_srtp_encdec_t d{};
  d.pkt = pkt.data();
  d.in_len = 112;
  d.media_id = 1;
  d.p_srtp = bare;
  d.room = static_cast<uint32_t>(pkt.size());
  EXPECT_EQ(tulo_srtp_enc(&d), -1);
  EXPECT_EQ(d.result, -1);
  EXPECT_EQ(pkt, plain);
  EXPECT_TRUE(cap.has("usr_cb is NULL"));
  EXPECT_EQ(rtpstack_srtp_fin(bare), 1);
}

TEST(TuloSrtp, PassThroughRaisesNoKeyRequest) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Wrapper w;
  ASSERT_EQ(w.create(1, 0, {0, 0}, {0, 0}), 1);
  std::vector<uint8_t> pkt = rtp_packet(3);
  std::vector<uint8_t> plain = pkt;
  tulo_srtp_encdec_t e = w.run(true, pkt, 112, TULO_SRTP_KIND_RTP);
  EXPECT_EQ(e.result, 1);
  EXPECT_EQ(e.out_len, 112u);
  EXPECT_EQ(pkt, plain);
  EXPECT_EQ(w.run(false, pkt, 112, TULO_SRTP_KIND_RTP).out_len, 112u);
  EXPECT_EQ(w.host.calls, 0);
}

// The trailer must fit the buffer the caller names.
TEST(TuloSrtp, ProtectNeedsRoomForTheTrailer) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Wrapper w;
  ASSERT_EQ(w.create(1, kSsrc, {1, 2}, {1, 2}), 1);
  std::vector<uint8_t> pkt = rtp_packet(1);
  std::vector<uint8_t> plain = pkt;
  tulo_srtp_encdec_t d{};
  d.pkt = pkt.data();
  d.in_len = 112;
  d.media_id = 1;
  d.p_srtp = w.p;
  d.room = 121;  // one byte short of 112 + 10
  EXPECT_EQ(tulo_srtp_enc(&d), -1);
  EXPECT_EQ(d.result, -1);
  EXPECT_EQ(pkt, plain);
  d.room = 122;
  ASSERT_EQ(tulo_srtp_enc(&d), 1);
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.out_len, 122u);
}

// Replays and forgeries lasting past the 1000 ms threshold are reported but
// never remove the stream: its replay window survives and no new key is
// asked for.
TEST(TuloSrtp, FailuresFromTheNetworkKeepTheStream) {
  DblogCapture cap;
  Wrapper snd, rcv;
  ASSERT_EQ(snd.create(1, kSsrc, {1, 2}, {1, 2}), 1);
  ASSERT_EQ(rcv.create(0, kSsrc, {1, 2}, {1, 2}), 1);
  std::vector<uint8_t> first = rtp_packet(10);
  uint32_t len = snd.run(true, first, 112, TULO_SRTP_KIND_RTP).out_len;
  std::vector<uint8_t> copy = first;
  ASSERT_EQ(rcv.run(false, copy, len, TULO_SRTP_KIND_RTP).result, 1);

  for (int i = 0; i < 3; ++i) {
    copy = first;
    tulo_srtp_encdec_t r = rcv.run(false, copy, len, TULO_SRTP_KIND_RTP);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.rejected, 1u) << "replay";
    EXPECT_EQ(r.roc_req, 0u);
    std::vector<uint8_t> forged = rtp_packet(11);
    forged[len - 1] ^= 1;
    r = rcv.run(false, forged, len, TULO_SRTP_KIND_RTP);
    EXPECT_EQ(r.rejected, 1u) << "forgery";
    EXPECT_EQ(r.roc_req, 1u);
    tulo_clock_test_shift(600000);
  }
  tulo_clock_test_reset();
  EXPECT_TRUE(cap.has("SRTP unprotection is failed for 1000 msec"));
  copy = first;
  EXPECT_EQ(rcv.run(false, copy, len, TULO_SRTP_KIND_RTP).rejected, 1u) << "the replay window survived";
  std::vector<uint8_t> next = rtp_packet(12);
  uint32_t nlen = snd.run(true, next, 112, TULO_SRTP_KIND_RTP).out_len;
  tulo_srtp_encdec_t ok = rcv.run(false, next, nlen, TULO_SRTP_KIND_RTP);
  EXPECT_EQ(ok.result, 1);
  EXPECT_EQ(ok.rejected, 0u);
  EXPECT_EQ(rcv.host.calls, 1);
}

// A policy of one SSRC protects nothing of another (an encoder that
// changed its SSRC): the packet is refused with a line naming it.
TEST(TuloSrtp, PacketOfAnotherSsrcIsNotProtected) {
  struct Case {
    const char* what;
    uint32_t kind;
    uint32_t len;
    const char* tail;  // of the line, behind the engine's status
  };
  const Case cases[] = {
      {"RTP", TULO_SRTP_KIND_RTP, 112, ", ssrc 3735928559, ts 72000, seq 8, pkt_len 112"},
      {"RTCP", TULO_SRTP_KIND_RTCP, 28, ", pt 201, pkt_len 28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    Wrapper snd;
    ASSERT_EQ(snd.create(1, kSsrc, {1, 2}, {1, 2}), 1);
    std::vector<uint8_t> pkt = c.kind == TULO_SRTP_KIND_RTP ? rtp_packet(8) : rtcp_packet();
    rtcp_write_u32(pkt.data() + (c.kind == TULO_SRTP_KIND_RTP ? 8 : 4), 0xDEADBEEFu);
    const std::vector<uint8_t> before = pkt;
    const tulo_srtp_encdec_t r = snd.run(true, pkt, c.len, c.kind);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.out_len, 0u);
    EXPECT_EQ(pkt, before) << "nothing written";
    bool found = false;
    for (const std::string& l : cap.lines())
      found = found || (l.find("tulo_srtp_enc[1]: err_status ") != std::string::npos &&
                        l.find(c.tail) != std::string::npos);
    EXPECT_TRUE(found);
  }
}

// An SRTCP datagram too short to hold its index and tag is refused (not
// counted as an attack) with a line naming it.
TEST(TuloSrtp, SrtcpShorterThanItsTrailerIsRefused) {
  DblogCapture cap;
  Wrapper rcv;
  ASSERT_EQ(rcv.create(0, kSsrc, {1, 2}, {1, 2}), 1);
  std::vector<uint8_t> pkt = rtcp_packet();
  const tulo_srtp_encdec_t r = rcv.run(false, pkt, 12, TULO_SRTP_KIND_RTCP);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.rejected, 0u);
  EXPECT_TRUE(cap.has(", pt 201, inpkt_size 12")) << "tulo_srtp_dec[1]: SRTCP err_status ...";
  EXPECT_TRUE(cap.has("tulo_srtp_dec[1]: SRTCP err_status "));
}

TEST(TuloSrtp, RolloverCounterReadAndSet) {
  DblogCapture cap;
  Wrapper snd;
  ASSERT_EQ(snd.create(1, kSsrc, {1, 2}, {1, 2}), 1);
  std::vector<uint8_t> pkt = rtp_packet(0xFFFE);
  snd.run(true, pkt, 112, TULO_SRTP_KIND_RTP);
  tulo_srtp_roc_t d{snd.p, -1, 1, 0, 0, kSsrc};
  ASSERT_EQ(tulo_srtp_get_roc(&d), 1);
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.roc, 0u);
  EXPECT_EQ(d.seq, 0xFFFE);

  Wrapper rcv;
  ASSERT_EQ(rcv.create(0, kSsrc, {1, 2}, {1, 2}), 1);
  // The counter is the stream's: the first packet adds it.
  ASSERT_EQ(rcv.run(false, pkt, 122, TULO_SRTP_KIND_RTP).result, 1);
  tulo_srtp_roc_t s{rcv.p, -1, 1, 100, 3, kSsrc};
  ASSERT_EQ(tulo_srtp_set_roc(&s), 1);
  EXPECT_EQ(s.result, 1);
  ASSERT_EQ(tulo_srtp_set_roc(&s), 1);
  EXPECT_EQ(cap.count("roc changed. ssrc 287454020, roc 3, seq 100"), 1u);
}

TEST(TuloSrtp, NoRecordOrAWrongMediaIsRefused) {
  DblogCapture cap;
  EXPECT_EQ(tulo_srtp_dec(nullptr), -1);
  tulo_srtp_encdec_t d{};
  d.media_id = 4;
  EXPECT_EQ(tulo_srtp_enc(&d), -1);
  EXPECT_EQ(d.result, -1);
  EXPECT_TRUE(cap.has("media_id [4] is wrong"));
}

// Deleting the stream takes it out of the session: its rollover counter
// can no longer be read; a second deletion has nothing left to do. So it
// is for a policy of one SSRC and for one of any SSRC (whose streams all
// go); the next packet asks the host for the key again. While a stream
// is keyed, a new policy is refused.
TEST(TuloSrtp, DeleteRemovesTheStream) {
  DblogCapture cap;
  for (uint32_t policy_ssrc : {kSsrc, 0u}) {
    SCOPED_TRACE(policy_ssrc != 0 ? "one SSRC" : "any SSRC");
    Wrapper snd;
    ASSERT_EQ(snd.create(1, policy_ssrc, {1, 2}, {1, 2}), 1);
    std::vector<uint8_t> pkt = rtp_packet(7);
    EXPECT_EQ(snd.run(true, pkt, 112, TULO_SRTP_KIND_RTP).result, 1);
    auto roc_result = [&] {
      tulo_srtp_roc_t d{snd.p, -1, 1, 0, 0, kSsrc};
      return tulo_srtp_get_roc(&d);
    };
    EXPECT_EQ(roc_result(), 1);
    EXPECT_EQ(snd.create(1, policy_ssrc, {2, 4}, {2, 4}), -1);
    EXPECT_TRUE(cap.has("is added: destroy it first"));
    EXPECT_EQ(rtpstack_srtp_delete(snd.p, 1), 1);
    EXPECT_NE(roc_result(), 1);
    EXPECT_EQ(rtpstack_srtp_delete(snd.p, 1), 1);
    EXPECT_EQ(snd.create(1, policy_ssrc, {2, 4}, {2, 4}), 1);
    pkt = rtp_packet(8);
    EXPECT_EQ(snd.run(true, pkt, 112, TULO_SRTP_KIND_RTP).result, 1);
    EXPECT_EQ(snd.host.calls, 2);
    EXPECT_EQ(snd.host.key_len, 46u) << "keyed for the new policy";
  }
  Wrapper snd;
  ASSERT_EQ(snd.create(1, kSsrc, {1, 2}, {1, 2}), 1);
  EXPECT_EQ(rtpstack_srtp_delete(snd.p, 4), -1);  // no such media
  EXPECT_EQ(rtpstack_srtp_delete(nullptr, 1), -1);
  EXPECT_EQ(tulo_srtp_destroy(nullptr), -1);
}

}  // namespace
}  // namespace tulo_srtp_test
