/*
 * Drives RTP and RTCP packets through protect and unprotect and compares the bytes, lengths,
 * status codes and replay state that come out. The usual path keys a sending and a receiving
 * session alike, builds a clear packet with trailer room, protects it in place and hands it to the
 * receiver. Copies are taken beforehand because both steps overwrite the buffer and the length.
 * Other tests load known session keys or a chosen rollover counter into a stream and compare with
 * published vectors or with values computed by OpenSSL. The fixture owns the sessions, and the
 * event callback counts into a global array.
 */
#include "tulo/srtp/srtp_protect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/srtp_rows.h"

using testsupport::hex;
using testsupport::to_hex;

namespace {

using testsupport::srtp_rows::kRows;
using testsupport::srtp_rows::null_sha1_32;
using testsupport::srtp_rows::Row;
using testsupport::srtp_rows::Setter;

// 48 bytes, because the policy carries a bare pointer without a length. The longest key material,
// an AES-256 key with its 14-byte salt, takes 46 of them; AES-128 with the same salt takes the
// first 30.
const std::vector<uint8_t> kMaster =
    hex("e1f97a0d3e018be0d64fa32c06de4139 0ec675ad498afeebb6960b3aabe6 0102030405060708090a0b0c0d0e0f10 1112");

// Global because the callback receives nothing but the event, so it has no way to reach the
// fixture.
int g_events[4];
void count_event(srtp_event_info_t* info) {
  // Events numbered 4 or higher are dropped instead of being written past the end of the array.
  if (info->event < 4) ++g_events[info->event];
}

// Brings the library up and down around each test. Sessions made by session() are released in
// TearDown, so a test must not deallocate them itself.
class Protect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(srtp_init(), SRTP_STATUS_OK);
    // Tests in one process share the counters; without the reset, exact counts such as the one for
    // SSRC collisions would depend on what ran earlier.
    memset(g_events, 0, sizeof g_events);
    EXPECT_EQ(srtp_set_event_callback(count_event), SRTP_STATUS_OK);
  }
  void TearDown() override {
    // Sessions go before srtp_shutdown(), while the library is still initialised.
    for (srtp_session_t* s : sessions_) EXPECT_EQ(srtp_dealloc(s), SRTP_STATUS_OK);
    EXPECT_EQ(srtp_set_event_callback(srtp_print_event), SRTP_STATUS_OK);
    EXPECT_EQ(srtp_shutdown(), SRTP_STATUS_OK);
  }
  // Makes a session with one stream policy, which is either bound to one SSRC or a template for
  // any inbound or outbound one. The checks are EXPECT because gtest's ASSERT needs a function
  // returning void. The SSRC is given in host order here, while srtp_find_stream() is called with
  // network order.
  srtp_session_t* session(Setter rtp, Setter rtcp, uint32_t type, uint32_t ssrc = 0, int32_t allow_resend = 0,
                          const std::vector<uint8_t>& key = kMaster) {
    srtp_session_t* s = nullptr;
    EXPECT_EQ(srtp_create(&s, nullptr), SRTP_STATUS_OK);
    // Recorded before the stream is added, so TearDown releases the session even when adding
    // fails.
    sessions_.push_back(s);
    srtp_stream_policy_t p{};
    p.ssrc = {type, ssrc};
    rtp(&p.rtp);
    rtcp(&p.rtcp);
    p.key = key.data();
    p.window_size = 128;
    p.allow_resend = allow_resend;
    EXPECT_EQ(srtp_add_stream(s, &p), SRTP_STATUS_OK);
    return s;
  }
  std::vector<srtp_session_t*> sessions_;
};

// RTP packet with room for the trailer behind it.
std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payload, uint8_t fill = 0x5A) {
  // The vector is longer than the packet: callers keep the real length, 12 + payload, in a
  // separate variable. Passing p.size() would make the spare room part of the packet.
  std::vector<uint8_t> p(12 + payload + SRTP_MAX_TRAILER_LEN, 0);
  // Version 2 without padding, extension or CSRCs, so the payload starts at byte 12.
  p[0] = 0x80;
  p[1] = 0x00;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  // The bytes count upwards from fill and wrap at 256, so a shifted or swapped payload shows up in
  // a comparison.
  for (size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<uint8_t>(fill + i);
  return p;
}

// RTCP receiver report (one block) of the given SSRC, with trailer room.
std::vector<uint8_t> rtcp_packet(uint32_t ssrc) {
  // The length field 7 means 7 + 1 = 8 words, which is the 32 bytes callers pass as the length.
  // Bytes 4 to 7 are a placeholder for the sender's SSRC, filled in below.
  std::vector<uint8_t> p = hex("81c90007 00000000 deadbeef 00000000 00000000 00000000 00000000 00000000");
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
  return p;
}

// Sends the same traffic through each suite in the table. The suite's setter is also run on a
// local choice, so the expected growth and encryption follow from the tag length, services and
// cipher it fills in.
TEST_F(Protect, EveryRowRoundTrips) {
  for (const Row& r : kRows) {
    srtp_session_t* tx = session(r.rtp, r.rtcp, SSRC_KIND_SPECIFIC, 0xABCD0001);
    srtp_session_t* rx = session(r.rtp, r.rtcp, SSRC_KIND_SPECIFIC, 0xABCD0001);
    srtp_crypto_choice_t c{};
    r.rtp(&c);
    // 102 comes after 103 on both sides, so sender and receiver must each accept a late index that
    // is still inside the window of 128.
    for (uint16_t seq : {100, 101, 103, 102}) {
      std::vector<uint8_t> plain = rtp_packet(seq, 1000u + seq, 0xABCD0001, 160);
      std::vector<uint8_t> pkt = plain;
      // 12 header bytes and 160 of payload; the trailer room behind them is not counted.
      int32_t len = 172;
      ASSERT_EQ(srtp_protect(tx, pkt.data(), &len), SRTP_STATUS_OK) << r.name;
      EXPECT_EQ(len, 172 + c.auth_tag_len) << r.name;
      EXPECT_EQ(memcmp(pkt.data(), plain.data(), 12), 0) << r.name << ": header in clear";
      // AES-GCM always encrypts RTP; only SRTCP has an authentication-only form.
      bool encrypted = (c.services & SEC_SERVICE_CONF) != 0 || c.cipher_type >= SRTP_AES_GCM_128;
      EXPECT_EQ(memcmp(pkt.data() + 12, plain.data() + 12, 160) != 0, encrypted) << r.name;
      ASSERT_EQ(srtp_unprotect(rx, pkt.data(), &len), SRTP_STATUS_OK) << r.name << " seq " << seq;
      EXPECT_EQ(len, 172) << r.name;
      EXPECT_EQ(memcmp(pkt.data(), plain.data(), 172), 0) << r.name;
    }
    srtp_crypto_choice_t rc{};
    r.rtcp(&rc);
    // The three reports are identical in the clear, yet none counts as a replay, since the sender
    // gives each one the next SRTCP index.
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t> plain = rtcp_packet(0xABCD0001);
      std::vector<uint8_t> pkt = plain;
      int32_t len = 32;
      ASSERT_EQ(srtcp_protect(tx, pkt.data(), &len), SRTP_STATUS_OK) << r.name;
      // SRTCP grows by a 4-byte trailer, holding the encrypt flag and the index, on top of the
      // tag.
      EXPECT_EQ(len, 32 + 4 + rc.auth_tag_len) << r.name;
      ASSERT_EQ(srtcp_unprotect(rx, pkt.data(), &len), SRTP_STATUS_OK) << r.name;
      EXPECT_EQ(len, 32) << r.name;
      EXPECT_EQ(memcmp(pkt.data(), plain.data(), 32), 0) << r.name;
    }
  }
}

// B-frames: a packet overtaken by one with an older timestamp is a late
// packet of the same rollover, not one of the next; the stream stays in
// step afterwards.
TEST_F(Protect, BFrameReorderEveryRow) {
  for (const Row& r : kRows) {
    srtp_session_t* tx = session(r.rtp, r.rtcp, SSRC_KIND_SPECIFIC, 0xB0B0);
    srtp_session_t* rx = session(r.rtp, r.rtcp, SSRC_KIND_SPECIFIC, 0xB0B0);
    struct Pkt {
      uint16_t seq;
      uint32_t ts;
      std::vector<uint8_t> plain, wire;
      int32_t len = 32;
    };
    std::vector<Pkt> pkts;
    // Sequence order is sending order, but the timestamps go 0, 9000, 3000, 6000, 18000, as when a
    // reference frame is sent ahead of the frames shown before it.
    for (auto [seq, ts] : {std::pair<uint16_t, uint32_t>{9, 0}, {10, 9000}, {11, 3000}, {12, 6000}, {13, 18000}}) {
      Pkt p{seq, ts, rtp_packet(seq, ts, 0xB0B0, 20), {}};
      p.wire = p.plain;
      ASSERT_EQ(srtp_protect(tx, p.wire.data(), &p.len), SRTP_STATUS_OK) << r.name;
      pkts.push_back(std::move(p));
    }
    // The receiver sees 9, 11, 10, 12, 13. When 10 arrives, its sequence is behind 11 but its
    // timestamp 9000 is ahead of 3000; taking that for a rollover would give ROC 1 and a wrong IV
    // or tag.
    for (size_t k : {0, 2, 1, 3, 4}) {  // 11 arrives before 10
      Pkt& p = pkts[k];
      ASSERT_EQ(srtp_unprotect(rx, p.wire.data(), &p.len), SRTP_STATUS_OK) << r.name << " seq " << p.seq;
      ASSERT_EQ(p.len, 32) << r.name;
      EXPECT_EQ(to_hex(p.wire.data(), 32), to_hex(p.plain.data(), 32)) << r.name << " seq " << p.seq;
    }
    // Starts at a value other than the expected 0, so a read that succeeds without storing the
    // counter is noticed.
    uint32_t roc = 9;
    uint16_t seq = 0;
    ASSERT_EQ(srtp_stream_read_roc(rx, 0xB0B0, &roc, &seq), SRTP_STATUS_OK);
    EXPECT_EQ(roc, 0u) << r.name;
    EXPECT_EQ(seq, 13) << r.name;
  }
}

// Keys a specific stream with the given session keys (the published vectors
// give session keys, not master keys).
srtp_stream_t* key_stream(srtp_session_t* s, uint32_t ssrc, const std::vector<uint8_t>& key,
                          const std::vector<uint8_t>& salt) {
  // The lookup wants the SSRC as it stands in the packet, in network order. The stream must
  // already exist, so the session has to be made with this specific SSRC.
  srtp_stream_t* st = srtp_find_stream(s, htonl(ssrc));
  EXPECT_NE(st, nullptr);
  srtp_session_keys_t k{};
  // The key length includes the salt, which sits directly behind the cipher key: 16 + 12 = 28 for
  // AES-128-GCM, 32 + 12 = 44 for AES-256-GCM.
  k.rtp_key_len = k.rtcp_key_len = static_cast<int32_t>(key.size() + salt.size());
  memcpy(k.rtp_key, key.data(), key.size());
  memcpy(k.rtp_key + key.size(), salt.data(), salt.size());
  memcpy(k.rtcp_key, k.rtp_key, static_cast<size_t>(k.rtp_key_len));
  // The salt is stored a second time in its own fields, one for RTP and one for RTCP. Both copies
  // read 12 bytes, so a shorter salt must not be passed in.
  memcpy(k.salt, salt.data(), 12);
  memcpy(k.c_salt, salt.data(), 12);
  EXPECT_EQ(srtp_stream_apply_keys(st, &k), SRTP_STATUS_OK);
  return st;
}

// Replaces the derived keys of both sessions by the vectors' session keys, then compares the
// complete protected packet and decrypts it again. For RTP the tag comes last; for RTCP the 4-byte
// trailer follows the tag.
TEST_F(Protect, Rfc7714PacketVectors) {
  const std::string salt = "517569642070726f2071756f";
  const std::string plain_rtp =
      "8040f17b8041f8d35501a0b247616c6c696120657374206f6d6e69732064697669736120696e207061727465732074726573";
  const std::string plain_rtcp =
      "81c8000d4d6172734e5450314e545032525450200000042a0000e9304c756e61deadbeefdeadbeefdeadbeefdeadbeefdeadbeef";
  struct Case {
    const char* what;
    Setter setter;
    const char* key;
    bool rtcp;
    const char* protected_hex;
  } cases[] = {
      {"16.1.1 AES-128-GCM SRTP", srtp_choice_aes128_gcm_16, "000102030405060708090a0b0c0d0e0f", false,
       "8040f17b8041f8d35501a0b2f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a51c7d19b36de3adf8833899d7f27be"
       "b16a9152cf765ee4390cce"},
      {"16.2.1 AES-256-GCM SRTP", srtp_choice_aes256_gcm_16,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", false,
       "8040f17b8041f8d35501a0b232b1de78a822fe12ef9f78fa332e33aab18012389a58e2f3b50b2a0276ffae0f1ba63799b87b7aa3db36df"
       "ffd6b0f9bb7878d7a76c13"},
      {"17.1 AES-128-GCM SRTCP", srtp_choice_aes128_gcm_16, "000102030405060708090a0b0c0d0e0f", true,
       "81c8000d4d61727363e94885dcdab67ca727d7662f6b7e997ff5c0f76c06f32dc676a5f1730d6fda4ce09b4686303ded0bb9275bc84aa4"
       "5896cf4d2fc5abf87245d9eade800005d4"},
      {"AES-256-GCM SRTCP (17.2 layout)", srtp_choice_aes256_gcm_16,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", true,
       "81c8000d4d617273d50ae4d1f5ce5d304ba297e47d470c282c3ece5dbffe0a50a2eaa5c1110555be8415f658c61de0476f1b6fad1d1eb3"
       "0c4446839f57ff6f6cb26ac3be800005d4"},
  };
  for (const auto& c : cases) {
    // Must equal the SSRC inside the plain packet, at bytes 8 to 11 for RTP and 4 to 7 for RTCP,
    // or the session would have no stream for it.
    uint32_t ssrc = c.rtcp ? 0x4d617273 : 0x5501a0b2;
    srtp_session_t* tx = session(c.setter, c.setter, SSRC_KIND_SPECIFIC, ssrc);
    srtp_session_t* rx = session(c.setter, c.setter, SSRC_KIND_SPECIFIC, ssrc);
    srtp_stream_t* st = key_stream(tx, ssrc, hex(c.key), hex(salt));
    key_stream(rx, ssrc, hex(c.key), hex(salt));
    std::vector<uint8_t> plain = hex(c.rtcp ? plain_rtcp : plain_rtp);
    std::vector<uint8_t> pkt = plain;
    pkt.resize(plain.size() + SRTP_MAX_TRAILER_LEN);
    auto len = static_cast<int32_t>(plain.size());
    if (c.rtcp) {
      // The sender uses the index after window_start, so storing 0x5d3 makes the packet go out
      // with 0x5d4 and the trailer 800005d4, encrypt flag included.
      st->srtcp_window.window_start = 0x5d4 - 1;  // the vector's index is 0x5d4
      ASSERT_EQ(srtcp_protect(tx, pkt.data(), &len), SRTP_STATUS_OK) << c.what;
    } else {
      ASSERT_EQ(srtp_protect(tx, pkt.data(), &len), SRTP_STATUS_OK) << c.what;
    }
    EXPECT_EQ(to_hex(pkt.data(), static_cast<size_t>(len)), c.protected_hex) << c.what;
    if (c.rtcp) {
      // The receiver's window is left at its start: an index far ahead of it is accepted and needs
      // no preparation.
      ASSERT_EQ(srtcp_unprotect(rx, pkt.data(), &len), SRTP_STATUS_OK) << c.what;
    } else {
      ASSERT_EQ(srtp_unprotect(rx, pkt.data(), &len), SRTP_STATUS_OK) << c.what;
    }
    EXPECT_EQ(to_hex(pkt.data(), static_cast<size_t>(len)), to_hex(plain)) << c.what;
  }
}

TEST_F(Protect, HmacSha1TagFromTheDerivedKey) {
  // RFC 3711 B.3 master key: k_a = cebe321f...; the tag covers the packet
  // and ROC 0.
  std::vector<uint8_t> master = hex("e1f97a0d3e018be0d64fa32c06de4139 0ec675ad498afeebb6960b3aabe6");
  // Both suites compute the same HMAC and differ in how much of it they send: the 4-byte tag
  // 3db99952 is the start of the 10-byte one.
  for (auto [setter, tag] : {std::pair<Setter, const char*>{srtp_choice_nocipher_sha1_80, "3db999520cf010db40a8"},
                             {null_sha1_32, "3db99952"}}) {
    srtp_session_t* s = session(setter, setter, SSRC_KIND_SPECIFIC, 0, 0, master);
    std::vector<uint8_t> pkt = hex("80000001000000000000000000000000000000000000000000000000");
    pkt.resize(pkt.size() + SRTP_MAX_TRAILER_LEN);
    int32_t len = 28;
    ASSERT_EQ(srtp_protect(s, pkt.data(), &len), SRTP_STATUS_OK);
    // Reading up to len checks the tag's size as well as its bytes, 10 or 4 of them.
    EXPECT_EQ(to_hex(pkt.data() + 28, static_cast<size_t>(len - 28)), tag);
  }
}

// AES counter mode keystream and HMAC-SHA1 computed here with OpenSSL from
// RFC 3711's formulas: IV = (salt << 16) ^ (SSRC << 64) ^ (index << 16).
std::vector<uint8_t> reference_cm(const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt, uint32_t ssrc,
                                  uint64_t index, const uint8_t* in, size_t n) {
  // The 14 salt bytes leave bytes 14 and 15 zero, where the block counter runs. The SSRC goes over
  // bytes 4 to 7 and the 48-bit index over 8 to 13: index 0x21234 puts 02, 12 and 34 into bytes
  // 11, 12 and 13.
  uint8_t iv[16] = {};
  memcpy(iv, salt.data(), 14);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  // A key that is not 16 bytes long is taken as 32, so callers must pass one of these two sizes.
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(n);
  int l = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv);
  EVP_EncryptUpdate(ctx, out.data(), &l, in, static_cast<int>(n));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Loads known cipher, salt and authentication keys, so that the keystream and the tag can be
// worked out here without the library's own key derivation or IV code.
TEST_F(Protect, CounterModeLayoutMatchesAnIndependentReference) {
  struct Case {
    Setter setter;
    const char* key;
  } cases[] = {{srtp_choice_rtp_default, "c61e7a93744f39ee10734afe3ff7a087"},
               {srtp_choice_aes256_cm_sha1_80, "fe9ff60a1ac518dc449ecf81803bbb71be360120736050a571276b5f3279226d"}};
  const std::vector<uint8_t> salt = hex("30cbbc08863d8c85d49db34a9ae1");
  const std::vector<uint8_t> auth = hex("cebe321f6ff7716b6fd4ab49af256a156d38baa4");
  const uint32_t ssrc = 0x0badf00d;
  for (const auto& c : cases) {
    srtp_session_t* s = session(c.setter, c.setter, SSRC_KIND_SPECIFIC, ssrc);
    srtp_stream_t* st = srtp_find_stream(s, htonl(ssrc));
    srtp_session_keys_t k{};
    std::vector<uint8_t> key = hex(c.key);
    k.rtp_key_len = k.rtcp_key_len = static_cast<int32_t>(key.size() + 14);
    memcpy(k.rtp_key, key.data(), key.size());
    memcpy(k.rtp_key + key.size(), salt.data(), 14);
    memcpy(k.rtcp_key, k.rtp_key, sizeof k.rtp_key);
    // The HMAC key is set apart from the cipher key, and 20 bytes is its full length for SHA-1 in
    // SRTP.
    k.rtp_auth_key_len = k.rtcp_auth_key_len = 20;
    memcpy(k.rtp_auth_key, auth.data(), 20);
    memcpy(k.rtcp_auth_key, auth.data(), 20);
    ASSERT_EQ(srtp_stream_apply_keys(st, &k), SRTP_STATUS_OK);
    // RTP at ROC 2 (set through the hand-over), SEQ 0x1234.
    ASSERT_EQ(srtp_replay_write_roc_seq(&st->rtp_replay_db, 2, 0x1200), SRTP_STATUS_OK);
    std::vector<uint8_t> plain = rtp_packet(0x1234, 777, ssrc, 100);
    std::vector<uint8_t> pkt = plain;
    int32_t len = 112;
    ASSERT_EQ(srtp_protect(s, pkt.data(), &len), SRTP_STATUS_OK);
    // ROC 2 and sequence 0x1234 give 2 * 0x10000 + 0x1234. The stored 0x1200 lies just below the
    // packet's sequence, so the sender stays in ROC 2.
    uint64_t index = 0x21234;
    EXPECT_EQ(to_hex(pkt.data() + 12, 100), to_hex(reference_cm(key, salt, ssrc, index, plain.data() + 12, 100)));
    // The tag is computed over the header and the payload after encryption, so the input is taken
    // from the protected packet, not from plain.
    std::vector<uint8_t> mac_in(pkt.begin(), pkt.begin() + 112);
    // The ROC enters the HMAC as four big-endian bytes but is not sent; the receiver has to supply
    // its own value.
    mac_in.insert(mac_in.end(), {0, 0, 0, 2});
    uint8_t mac[20];
    unsigned n = 0;
    HMAC(EVP_sha1(), auth.data(), 20, mac_in.data(), mac_in.size(), mac, &n);
    // HMAC-SHA1 yields 20 bytes, of which the first 10 are sent.
    EXPECT_EQ(to_hex(pkt.data() + 112, 10), to_hex(mac, 10)) << "tag over packet and ROC";
    // SRTCP: index 1 in the same layout; tag over packet and trailer.
    std::vector<uint8_t> rtcp = rtcp_packet(ssrc);
    std::vector<uint8_t> rplain = rtcp;
    len = 32;
    ASSERT_EQ(srtcp_protect(s, rtcp.data(), &len), SRTP_STATUS_OK);
    // The first 8 bytes, RTCP header and sender SSRC, stay in clear; encryption starts at byte 8
    // and covers 32 - 8 = 24 bytes.
    EXPECT_EQ(to_hex(rtcp.data() + 8, 24), to_hex(reference_cm(key, salt, ssrc, 1, rplain.data() + 8, 24)));
    EXPECT_EQ(to_hex(rtcp.data() + 32, 4), "80000001") << "first trailer: E and index 1";
    // Here the index travels in the packet, so the HMAC covers 32 + 4 bytes as they stand and no
    // ROC is appended. The tag follows at byte 36.
    HMAC(EVP_sha1(), auth.data(), 20, rtcp.data(), 36, mac, &n);
    EXPECT_EQ(to_hex(rtcp.data() + 36, 10), to_hex(mac, 10));
  }
}

// Buffers of exactly the packet's size: ASan sees any read or write outside.
std::unique_ptr<uint8_t[]> exact(const std::vector<uint8_t>& v, size_t n) {
  // A length of zero still gets one byte of storage, so the pointer handed on refers to a real
  // object.
  std::unique_ptr<uint8_t[]> b(new uint8_t[n == 0 ? 1 : n]);
  memcpy(b.get(), v.data(), n < v.size() ? n : v.size());
  return b;
}

// Tries each length from 0 to 40 and then headers that claim more than the packet holds. Where the
// packet is too short or its header overruns, the buffer must also come back unchanged, so a
// refusal has to come before any in-place write.
TEST_F(Protect, MalformedInputIsRefusedAndLeftAlone) {
  for (const Row& r : kRows) {
    // Templates are used so that no stream has to exist for the SSRC beforehand.
    srtp_session_t* rx = session(r.rtp, r.rtcp, SSRC_KIND_ANY_INBOUND);
    srtp_session_t* tx = session(r.rtp, r.rtcp, SSRC_KIND_ANY_OUTBOUND);
    srtp_crypto_choice_t c{}, rc{};
    r.rtp(&c);
    r.rtcp(&rc);
    // A suite that does not authenticate adds no tag, so for it the shortest acceptable packet is
    // the bare 12-byte header.
    int32_t tag = (c.services & SEC_SERVICE_AUTH) != 0 || c.cipher_type >= SRTP_AES_GCM_128 ? c.auth_tag_len : 0;
    std::vector<uint8_t> base = rtp_packet(7, 9, 0x01020304, 40, 0x11);
    std::vector<uint8_t> rtcp = rtcp_packet(0x01020304);
    // Cut to the longest length tried below.
    rtcp.resize(40, 0x22);
    for (int32_t n = 0; n <= 40; ++n) {
      auto b = exact(base, static_cast<size_t>(n));
      std::vector<uint8_t> before(b.get(), b.get() + n);
      int32_t len = n;
      srtp_status_t st = srtp_unprotect(rx, b.get(), &len);
      // With a 10-byte tag, lengths 0 to 11 lack a header, 12 to 21 lack room for the tag, and
      // from 22 on the last bytes are taken as a tag that does not match.
      if (n < 12 + tag) {
        // Shorter than a header: 2; a header but no room for the tag: the
        // region check (21), or for GCM a region shorter than its tag (8).
        const srtp_status_t want = n < 12                               ? SRTP_STATUS_BAD_ARG
                                   : c.cipher_type >= SRTP_AES_GCM_128 ? SRTP_STATUS_CIPHER_ERROR
                                                                       : SRTP_STATUS_PARSE_ERROR;
        EXPECT_EQ(st, want) << r.name << " rtp len " << n;
        EXPECT_EQ(std::vector<uint8_t>(b.get(), b.get() + n), before) << r.name << " rtp len " << n;
        EXPECT_EQ(len, n);
      } else if (tag > 0) {
        EXPECT_EQ(st, SRTP_STATUS_TAG_MISMATCH) << r.name << " rtp len " << n;
      }
      auto t = exact(rtcp, static_cast<size_t>(n));
      std::vector<uint8_t> tbefore(t.get(), t.get() + n);
      len = n;
      st = srtcp_unprotect(rx, t.get(), &len);
      // The minimum is 8 bytes of header and SSRC, 4 of trailer, and the tag: 22 bytes for a
      // 10-byte tag.
      if (n < 12 + rc.auth_tag_len) {
        EXPECT_EQ(st, SRTP_STATUS_BAD_ARG) << r.name << " rtcp len " << n;
        EXPECT_EQ(std::vector<uint8_t>(t.get(), t.get() + n), tbefore) << r.name << " rtcp len " << n;
      } else if (rc.auth_tag_len > 0) {
        // Just the refusal is checked, not its status, and the buffer is not compared.
        EXPECT_NE(st, SRTP_STATUS_OK) << r.name << " rtcp len " << n;
      }
      // Protecting needs no tag in the input, so its lower bound is the fixed header alone.
      if (n < 12) {
        len = n;
        EXPECT_EQ(srtp_protect(tx, b.get(), &len), SRTP_STATUS_BAD_ARG) << r.name << " len " << n;
        EXPECT_EQ(std::vector<uint8_t>(b.get(), b.get() + n), before);
      }
      // RTCP needs the 4-byte header and the sender's SSRC before it can be protected.
      if (n < 8) {
        len = n;
        EXPECT_EQ(srtcp_protect(tx, t.get(), &len), SRTP_STATUS_BAD_ARG) << r.name << " len " << n;
      }
    }
    // Header overruns: CSRC count and extension length past the end.
    struct Overrun {
      const char* what;
      std::vector<uint8_t> pkt;
    } overruns[] = {
        {"15 CSRCs in 40 bytes", [] { auto p = rtp_packet(1, 1, 0x01020304, 28); p[0] = 0x8F; return p; }()},
        {"extension header cut", [] { auto p = rtp_packet(1, 1, 0x01020304, 2); p[0] = 0x90; return p; }()},
        {"extension length 0xFFFF",
         [] { auto p = rtp_packet(1, 1, 0x01020304, 28); p[0] = 0x90; p[14] = 0xFF; p[15] = 0xFF; return p; }()},
        {"CSRCs then extension past the end",
         [] { auto p = rtp_packet(1, 1, 0x01020304, 28); p[0] = 0x92; p[22] = 0; p[23] = 5; return p; }()},
    };
    // The first claims 12 + 15 * 4 = 72 bytes out of 40. The second ends at byte 14, though the
    // extension header needs bytes 12 to 15. The last has two CSRCs, so its extension starts at
    // byte 20 and five words end at 24 + 20 = 44, again past 40.
    for (const auto& o : overruns) {
      size_t n = o.pkt.size() - SRTP_MAX_TRAILER_LEN;
      // Both directions parse the header and must refuse it. The buffer has no trailer room here,
      // so protect has to stop before it writes a tag.
      for (auto fn : {srtp_unprotect, srtp_protect}) {
        auto b = exact(o.pkt, n);
        auto len = static_cast<int32_t>(n);
        EXPECT_EQ(fn(fn == srtp_protect ? tx : rx, b.get(), &len), SRTP_STATUS_BAD_ARG) << r.name << ": " << o.what;
        EXPECT_EQ(memcmp(b.get(), o.pkt.data(), n), 0) << r.name << ": " << o.what;
      }
    }
    // A negative length turned into an unsigned size would become huge and pass a plain minimum
    // check.
    int32_t negative = -5;
    uint8_t dummy[16] = {};
    EXPECT_EQ(srtp_unprotect(rx, dummy, &negative), SRTP_STATUS_BAD_ARG);
    EXPECT_EQ(srtcp_unprotect(rx, dummy, &negative), SRTP_STATUS_BAD_ARG);
  }
}

TEST_F(Protect, WrongTagByteLeavesTheReplayDatabase) {
  for (const Row& r : kRows) {
    srtp_crypto_choice_t c{};
    r.rtp(&c);
    // Without authentication there is no tag whose alteration could be noticed.
    if ((c.services & SEC_SERVICE_AUTH) == 0) continue;
    srtp_session_t* tx = session(r.rtp, r.rtcp, SSRC_KIND_SPECIFIC, 42);
    srtp_session_t* rx = session(r.rtp, r.rtcp, SSRC_KIND_SPECIFIC, 42);
    srtp_stream_t* st = srtp_find_stream(rx, htonl(42));
    // Sequence 10 meets an empty replay database, 11 one that already holds a packet; the refused
    // copy must leave both as they were.
    for (uint16_t seq : {10, 11}) {
      std::vector<uint8_t> pkt = rtp_packet(seq, seq * 160u, 42, 50);
      int32_t len = 62;
      ASSERT_EQ(srtp_protect(tx, pkt.data(), &len), SRTP_STATUS_OK);
      std::vector<uint8_t> bad = pkt;
      // In SRTP the tag is the last thing in the packet, so this changes one bit of the tag and
      // nothing else.
      bad[static_cast<size_t>(len - 1)] ^= 0x04;
      int32_t blen = len;
      srtp_packet_index_t index = srtp_replay_index(&st->rtp_replay_db);
      uint32_t ts = st->rtp_replay_db.last_rtp_ts;
      EXPECT_EQ(srtp_unprotect(rx, bad.data(), &blen), SRTP_STATUS_TAG_MISMATCH) << r.name;
      EXPECT_EQ(blen, len);
      EXPECT_EQ(srtp_replay_index(&st->rtp_replay_db), index) << r.name;
      EXPECT_EQ(st->rtp_replay_db.last_rtp_ts, ts) << r.name;
      // Had the altered copy been recorded, this packet with the same sequence would be refused as
      // replayed.
      EXPECT_EQ(srtp_unprotect(rx, pkt.data(), &len), SRTP_STATUS_OK) << r.name << ": the genuine packet still passes";
    }
  }
}

TEST_F(Protect, SrtcpTrailerAndEncryptFlag) {
  srtp_session_t* tx = session(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_SPECIFIC, 5);
  srtp_session_t* rx = session(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_SPECIFIC, 5);
  std::vector<uint8_t> pkt = rtcp_packet(5);
  int32_t len = 32;
  ASSERT_EQ(srtcp_protect(tx, pkt.data(), &len), SRTP_STATUS_OK);
  EXPECT_EQ(to_hex(pkt.data() + 32, 4), "80000001");
  std::vector<uint8_t> cleared = pkt;
  // Clears the encrypt flag, the top bit of the trailer, and keeps the index. The expected status
  // is not a tag mismatch: this suite requires encryption, so the flag itself is refused.
  cleared[32] &= 0x7F;
  int32_t clen = len;
  EXPECT_EQ(srtcp_unprotect(rx, cleared.data(), &clen), SRTP_STATUS_CANNOT_CHECK);
  ASSERT_EQ(srtcp_unprotect(rx, pkt.data(), &len), SRTP_STATUS_OK);
  std::vector<uint8_t> again = rtcp_packet(5);
  len = 32;
  ASSERT_EQ(srtcp_protect(tx, again.data(), &len), SRTP_STATUS_OK);
  EXPECT_EQ(to_hex(again.data() + 32, 4), "80000002");
  // Copied while still protected, because unprotect decrypts in place and shortens the length.
  std::vector<uint8_t> replay = again;
  int32_t rlen = len;
  ASSERT_EQ(srtcp_unprotect(rx, again.data(), &len), SRTP_STATUS_OK);
  EXPECT_EQ(srtcp_unprotect(rx, replay.data(), &rlen), SRTP_STATUS_REPLAYED);
}

TEST_F(Protect, GcmSrtcpWithoutConfidentialityAndIndexInTheIv) {
  srtp_session_t* tx =
      session(srtp_choice_aes128_gcm_8_authonly, srtp_choice_aes128_gcm_8_authonly, SSRC_KIND_SPECIFIC, 9);
  srtp_session_t* rx =
      session(srtp_choice_aes128_gcm_8_authonly, srtp_choice_aes128_gcm_8_authonly, SSRC_KIND_SPECIFIC, 9);
  std::vector<uint8_t> plain = rtcp_packet(9);
  std::vector<uint8_t> pkt = plain;
  int32_t len = 32;
  ASSERT_EQ(srtcp_protect(tx, pkt.data(), &len), SRTP_STATUS_OK);
  // 32 bytes of report, an 8-byte tag and the 4-byte trailer make 44.
  ASSERT_EQ(len, 32 + 8 + 4);
  EXPECT_EQ(memcmp(pkt.data(), plain.data(), 32), 0) << "compound in clear";
  EXPECT_EQ(to_hex(pkt.data() + 40, 4), "00000001") << "tag, then the trailer with E clear";
  std::vector<uint8_t> bad = pkt;
  bad[20] ^= 1;  // the clear compound is authenticated
  int32_t blen = len;
  EXPECT_EQ(srtcp_unprotect(rx, bad.data(), &blen), SRTP_STATUS_TAG_MISMATCH);
  ASSERT_EQ(srtcp_unprotect(rx, pkt.data(), &len), SRTP_STATUS_OK);
  EXPECT_EQ(len, 32);

  // Indices 1 and 129 must not share an IV.
  srtp_session_t* enc = session(srtp_choice_aes128_gcm_16, srtp_choice_aes128_gcm_16, SSRC_KIND_SPECIFIC, 9);
  // Kept so that the first and last packets can be compared after the loop.
  std::vector<std::vector<uint8_t>> sent;
  // Indices 1 and 129 lie 128 apart, the window size, and share their low seven bits; an IV built
  // from a position within the window would repeat here.
  for (int i = 1; i <= 129; ++i) {
    std::vector<uint8_t> p = rtcp_packet(9);
    len = 32;
    ASSERT_EQ(srtcp_protect(enc, p.data(), &len), SRTP_STATUS_OK);
    sent.push_back(p);
  }
  // The reports are the same in clear, so equal ciphertext would mean the same keystream was used
  // twice.
  EXPECT_NE(to_hex(sent[0].data() + 8, 24), to_hex(sent[128].data() + 8, 24));
}

TEST_F(Protect, RocOneAfterASequenceWrap) {
  srtp_session_t* tx = session(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_SPECIFIC, 77);
  srtp_session_t* rx = session(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_SPECIFIC, 77);
  std::vector<uint8_t> after_wrap;
  int32_t after_len = 0;
  uint32_t ts = 5000;
  // The counter is 32 bits wide so that it can pass the wrap: 65530 to 65540 become sequences
  // 65530 to 65535 and then 0 to 4.
  for (uint32_t s = 65530; s < 65536 + 5; ++s, ts += 160) {
    std::vector<uint8_t> pkt = rtp_packet(static_cast<uint16_t>(s), ts, 77, 20);
    int32_t len = 32;
    ASSERT_EQ(srtp_protect(tx, pkt.data(), &len), SRTP_STATUS_OK);
    // Keeps the packet with sequence 0, the first one protected under ROC 1, before the receiver
    // overwrites it.
    if (s == 65536) {
      after_wrap = pkt;
      after_len = len;
    }
    ASSERT_EQ(srtp_unprotect(rx, pkt.data(), &len), SRTP_STATUS_OK) << s;
  }
  uint32_t roc = 0;
  uint16_t seq = 0;
  ASSERT_EQ(srtp_stream_read_roc(rx, 77, &roc, &seq), SRTP_STATUS_OK);
  EXPECT_EQ(roc, 1u);
  EXPECT_EQ(seq, 4);
  ASSERT_EQ(srtp_stream_read_roc(tx, 77, &roc, &seq), SRTP_STATUS_OK);
  EXPECT_EQ(roc, 1u);
  // The tag covers ROC 1: a receiver that believes ROC 0 refuses it.
  srtp_session_t* fresh = session(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_SPECIFIC, 77);
  // This session has seen no packets, so it takes sequence 0 as ROC 0 and computes a different
  // tag.
  EXPECT_EQ(srtp_unprotect(fresh, after_wrap.data(), &after_len), SRTP_STATUS_TAG_MISMATCH);
}

// A hand-over to ROC 0xFFFFFFFF at SEQ 0xFFFF: the next ROC would wrap to 0
// and make a packet received before count as new (its IV and tag are those
// of ROC 0). Receivers refuse it, senders refuse to reuse an index.
TEST_F(Protect, IndexDoesNotWrapPast48Bits) {
  for (Setter setter : {srtp_choice_aes128_gcm_16, srtp_choice_rtp_default}) {
    srtp_session_t* tx = session(setter, setter, SSRC_KIND_SPECIFIC, 5);
    srtp_session_t* rx = session(setter, setter, SSRC_KIND_SPECIFIC, 5);
    std::vector<uint8_t> pkt = rtp_packet(10, 900, 5, 40);
    int32_t len = 52;
    ASSERT_EQ(srtp_protect(tx, pkt.data(), &len), SRTP_STATUS_OK);
    const std::vector<uint8_t> sent = pkt;
    const int32_t sent_len = len;
    ASSERT_EQ(srtp_unprotect(rx, pkt.data(), &len), SRTP_STATUS_OK);
    // Puts the receiver at 0xFFFFFFFFFFFF, the highest 48-bit index.
    ASSERT_EQ(srtp_stream_write_roc(rx, 5, 0xFFFFFFFF, 0xFFFF), SRTP_STATUS_OK);
    pkt = sent;
    len = sent_len;
    // Sequence 10 after 0xFFFF looks like the start of the next rollover, which has no ROC left.
    // The check must refuse it, because under ROC 0 this very packet would authenticate again.
    EXPECT_EQ(srtp_unprotect(rx, pkt.data(), &len), SRTP_STATUS_KEY_EXPIRED) << "replayed across the wrap";
    EXPECT_EQ(to_hex(pkt.data(), static_cast<size_t>(sent_len)), to_hex(sent.data(), static_cast<size_t>(sent_len)));
    EXPECT_EQ(srtp_stream_write_roc(rx, 5, 0, 11), SRTP_STATUS_TOO_OLD) << "hand-over back through the wrap";
    uint32_t roc = 0;
    uint16_t seq = 0;
    // The refused packet and the refused hand-over must both leave the position at the top.
    ASSERT_EQ(srtp_stream_read_roc(rx, 5, &roc, &seq), SRTP_STATUS_OK);
    EXPECT_EQ(roc, 0xFFFFFFFFu);
    EXPECT_EQ(seq, 0xFFFF);

    // Leaves exactly one index: 0xFFFF is still sent, and 0x0000 would need a ROC beyond 32 bits.
    ASSERT_EQ(srtp_stream_write_roc(tx, 5, 0xFFFFFFFF, 0xFFFE), SRTP_STATUS_OK);
    for (uint16_t s : {0xFFFF, 0x0000}) {
      pkt = rtp_packet(s, 1000, 5, 40);
      len = 52;
      EXPECT_EQ(srtp_protect(tx, pkt.data(), &len), s == 0xFFFF ? SRTP_STATUS_OK : SRTP_STATUS_KEY_EXPIRED) << s;
    }
  }
}

// The keystream depends on key, salt, SSRC and index, so a different payload under a used index
// would repeat it. Resending is therefore refused unless the policy allows it.
TEST_F(Protect, ResendOfAnIndex) {
  for (int32_t allow : {1, 0}) {
    srtp_session_t* tx = session(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_SPECIFIC, 3, allow);
    std::vector<uint8_t> first = rtp_packet(500, 1, 3, 30);
    std::vector<uint8_t> second = first;
    int32_t l1 = 42, l2 = 42;
    ASSERT_EQ(srtp_protect(tx, first.data(), &l1), SRTP_STATUS_OK);
    if (allow == 1) {
      ASSERT_EQ(srtp_protect(tx, second.data(), &l2), SRTP_STATUS_OK);
      // 42 bytes of packet and a 10-byte tag.
      EXPECT_EQ(to_hex(first.data(), 52), to_hex(second.data(), 52)) << "same bytes for the same index";
    } else {
      EXPECT_EQ(srtp_protect(tx, second.data(), &l2), SRTP_STATUS_REPLAYED);
    }
  }
}

// An SSRC without a stream of its own is handled by the template. On the receiving side the new
// stream may appear only after the tag has been verified, or altered packets could fill the
// session with streams.
TEST_F(Protect, TemplateMakesAStreamOnTheFirstAuthenticPacket) {
  for (Setter setter : {srtp_choice_rtp_default, srtp_choice_aes256_gcm_8}) {
    srtp_session_t* tx = session(setter, setter, SSRC_KIND_ANY_OUTBOUND);
    srtp_session_t* rx = session(setter, setter, SSRC_KIND_ANY_INBOUND);
    std::vector<uint8_t> pkt = rtp_packet(3000, 1, 0x5555, 20);
    const std::vector<uint8_t> plain = pkt;
    int32_t len = 32;
    ASSERT_EQ(srtp_protect(tx, pkt.data(), &len), SRTP_STATUS_OK);
    // Sending makes the stream at once and marks it as a sender.
    EXPECT_EQ(srtp_find_stream(tx, htonl(0x5555))->direction, STREAM_DIR_SENDER);
    std::vector<uint8_t> bad = pkt;
    bad[15] ^= 1;
    int32_t blen = len;
    EXPECT_EQ(srtp_unprotect(rx, bad.data(), &blen), SRTP_STATUS_TAG_MISMATCH);
    EXPECT_EQ(srtp_find_stream(rx, htonl(0x5555)), nullptr) << "no stream from a forged packet";
    std::vector<uint8_t> copy = pkt;
    int32_t clen = len;
    ASSERT_EQ(srtp_unprotect(rx, pkt.data(), &len), SRTP_STATUS_OK);
    EXPECT_EQ(to_hex(pkt.data(), 32), to_hex(plain.data(), 32)) << "decrypted with the packet's SSRC";
    srtp_stream_t* st = srtp_find_stream(rx, htonl(0x5555));
    ASSERT_NE(st, nullptr);
    // The first packet sets the new stream's position: ROC 0 and sequence 3000 give index 3000.
    EXPECT_EQ(srtp_replay_index(&st->rtp_replay_db), 3000u);
    EXPECT_EQ(st->direction, STREAM_DIR_RECEIVER);
    EXPECT_EQ(srtp_unprotect(rx, copy.data(), &clen), SRTP_STATUS_REPLAYED);
    // The same for SRTCP from another SSRC.
    std::vector<uint8_t> rtcp = rtcp_packet(0x6666);
    const std::vector<uint8_t> rplain = rtcp;
    len = 32;
    ASSERT_EQ(srtcp_protect(tx, rtcp.data(), &len), SRTP_STATUS_OK);
    std::vector<uint8_t> rcopy = rtcp;
    int32_t rlen = len;
    ASSERT_EQ(srtcp_unprotect(rx, rtcp.data(), &len), SRTP_STATUS_OK);
    EXPECT_EQ(to_hex(rtcp.data(), 32), to_hex(rplain.data(), 32));
    EXPECT_NE(srtp_find_stream(rx, htonl(0x6666)), nullptr);
    // The index of the packet that created the stream must be recorded in that stream, or its copy
    // would pass once more.
    EXPECT_EQ(srtcp_unprotect(rx, rcopy.data(), &rlen), SRTP_STATUS_REPLAYED);
  }
  std::vector<uint8_t> pkt = rtp_packet(1, 1, 1, 4);
  int32_t len = 16;
  srtp_session_t* empty = nullptr;
  ASSERT_EQ(srtp_create(&empty, nullptr), SRTP_STATUS_OK);
  // Made without session(), which would add a policy; it is listed here so that TearDown releases
  // it.
  sessions_.push_back(empty);
  EXPECT_EQ(srtp_protect(empty, pkt.data(), &len), SRTP_STATUS_NO_STREAM);
  EXPECT_EQ(srtp_unprotect(empty, pkt.data(), &len), SRTP_STATUS_NO_STREAM);
}

TEST_F(Protect, EventsForCollisionsAndKeyLimits) {
  srtp_session_t* s = session(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_SPECIFIC, 8);
  srtp_session_t* peer = session(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_SPECIFIC, 8);
  std::vector<uint8_t> pkt = rtp_packet(1, 1, 8, 10);
  int32_t len = 22;
  ASSERT_EQ(srtp_protect(peer, pkt.data(), &len), SRTP_STATUS_OK);
  // Receiving makes this stream a receiver for SSRC 8, so sending on it below is what raises the
  // collision event.
  ASSERT_EQ(srtp_unprotect(s, pkt.data(), &len), SRTP_STATUS_OK);
  pkt = rtp_packet(2, 2, 8, 10);
  len = 22;
  EXPECT_EQ(srtp_protect(s, pkt.data(), &len), SRTP_STATUS_OK) << "a collision never fails a transform";
  EXPECT_EQ(g_events[SRTP_EVENT_SSRC_COLLISION], 1);

  srtp_stream_t* st = srtp_find_stream(peer, htonl(8));
  // The next packet leaves exactly the soft limit, which is still normal; the one after leaves one
  // less and raises the event.
  st->limit->num_left = SRTP_KEY_SOFT_LIMIT + 1;
  pkt = rtp_packet(3, 3, 8, 10);
  len = 22;
  EXPECT_EQ(srtp_protect(peer, pkt.data(), &len), SRTP_STATUS_OK);
  EXPECT_EQ(g_events[SRTP_EVENT_KEY_SOFT_LIMIT], 0);
  pkt = rtp_packet(4, 4, 8, 10);
  len = 22;
  EXPECT_EQ(srtp_protect(peer, pkt.data(), &len), SRTP_STATUS_OK);
  EXPECT_EQ(g_events[SRTP_EVENT_KEY_SOFT_LIMIT], 1);
  // Counting the next packet brings this to zero, and the use that reaches zero is itself refused,
  // so that packet is not protected.
  st->limit->num_left = 1;
  pkt = rtp_packet(5, 5, 8, 10);
  len = 22;
  EXPECT_EQ(srtp_protect(peer, pkt.data(), &len), SRTP_STATUS_KEY_EXPIRED);
  EXPECT_EQ(g_events[SRTP_EVENT_KEY_HARD_LIMIT], 1);
  pkt = rtp_packet(6, 6, 8, 10);
  len = 22;
  EXPECT_EQ(srtp_protect(peer, pkt.data(), &len), SRTP_STATUS_KEY_EXPIRED) << "stays expired";
}

}  // namespace
