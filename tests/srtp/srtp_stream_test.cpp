/*
 * Exercises the SRTP engine from library start to key derivation. A policy describes one stream or
 * a template, adding it to a session builds the stream, and the tests then inspect the session's
 * list, its template and the derived keys. The library must be initialised before a session is
 * made and shut down after the session is freed, which the shared fixture takes care of. Policies
 * and the rollover calls take the SSRC in host order, while finding and removing a stream take it
 * in network order, hence the htonl calls.
 */
#include "tulo/srtp/srtp_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/dblog_capture.h"
#include "support/hex.h"
#include "tulo/srtp/srtp_debug.h"
#include "tulo/srtp/srtp_kernel.h"
#include "tulo/srtp/srtp_policy.h"
#include "tulo/srtp/srtp_protect.h"

using testsupport::hex;
using testsupport::to_hex;

namespace {

// Holds one library reference and at most one session per test. Tests that create further sessions
// must free them on their own.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(srtp_init(), SRTP_STATUS_OK); }
  void TearDown() override {
    // The session goes first, while the library is still initialised. It is null when a test never
    // asked for one.
    if (s_ != nullptr) {
      EXPECT_EQ(srtp_dealloc(s_), SRTP_STATUS_OK);
    }
    EXPECT_EQ(srtp_shutdown(), SRTP_STATUS_OK);
  }
  // Builds a valid policy that a test can then spoil in one place. A null setter leaves that half
  // zeroed, which means unprotected. The key pointer refers to the fixture's buffer, so the policy
  // must not outlive the fixture.
  srtp_stream_policy_t policy(void (*rtp)(srtp_crypto_choice_t*), void (*rtcp)(srtp_crypto_choice_t*),
                              uint32_t type = SSRC_KIND_SPECIFIC, uint32_t ssrc = 0x11223344) {
    srtp_stream_policy_t p{};
    p.ssrc = {type, ssrc};
    if (rtp != nullptr) rtp(&p.rtp);
    if (rtcp != nullptr) rtcp(&p.rtcp);
    p.key = key_.data();
    p.window_size = 128;
    p.allow_resend = 0;
    return p;
  }
  srtp_session_t* session() {
    // Created on first use, so later calls within a test return the same session and its streams
    // add up.
    if (s_ == nullptr) {
      EXPECT_EQ(srtp_create(&s_, nullptr), SRTP_STATUS_OK);
    }
    return s_;
  }
  // 48 bytes, enough for the longest master key and salt used through this policy, 32 + 14 = 46
  // for AES-256. Shorter suites read only the front.
  std::vector<uint8_t> key_ = hex(
      "e1f97a0d3e018be0d64fa32c06de4139 0ec675ad498afeebb6960b3aabe6 0102030405060708090a0b0c0d0e0f10 1112");
  srtp_session_t* s_ = nullptr;
};

// Runs without the fixture, whose own init would keep the count above zero and hide the moment the
// kernel closes.
TEST(EngineLifecycle, InitAndShutdownAreCounted) {
  EXPECT_FALSE(srtp_kernel_secure());
  ASSERT_EQ(srtp_init(), SRTP_STATUS_OK);
  ASSERT_EQ(srtp_init(), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_shutdown(), SRTP_STATUS_OK);
  EXPECT_TRUE(srtp_kernel_secure()) << "one user left";
  EXPECT_EQ(srtp_shutdown(), SRTP_STATUS_OK);
  EXPECT_FALSE(srtp_kernel_secure());
  EXPECT_EQ(srtp_shutdown(), SRTP_STATUS_OK) << "count -1, kernel untouched";
  EXPECT_FALSE(srtp_kernel_secure());
  // The surplus shutdown leaves no debt: a single init opens the kernel again, and a single
  // shutdown closes it.
  ASSERT_EQ(srtp_init(), SRTP_STATUS_OK);
  EXPECT_TRUE(srtp_kernel_secure());
  EXPECT_EQ(srtp_shutdown(), SRTP_STATUS_OK) << "the count was back at 1";
  EXPECT_FALSE(srtp_kernel_secure());
  EXPECT_EQ(srtp_version_number(), 0x03010004u);
}

TEST_F(Engine, PolicyRefusals) {
  // Starts from a policy that is accepted and applies one edit, so a refusal can only come from
  // that edit.
  auto with = [&](auto edit) {
    srtp_stream_policy_t p = policy(srtp_choice_rtp_default, srtp_choice_rtcp_default);
    edit(p);
    return p;
  };
  // Declared outside the table because a case keeps a pointer into it until the loop has run.
  std::vector<uint8_t> zeros(64, 0);
  struct Case {
    const char* what;
    srtp_stream_policy_t p;
    srtp_status_t want;
  } cases[] = {
      {"window 63", with([](auto& p) { p.window_size = 63; }), SRTP_STATUS_BAD_ARG},
      {"window 32768", with([](auto& p) { p.window_size = 32768; }), SRTP_STATUS_BAD_ARG},
      {"allow_resend 2", with([](auto& p) { p.allow_resend = 2; }), SRTP_STATUS_BAD_ARG},
      {"no key", with([](auto& p) { p.key = nullptr; }), SRTP_STATUS_BAD_ARG},
      {"all-zero key", with([&](auto& p) { p.key = zeros.data(); }), SRTP_STATUS_BAD_ARG},
      {"undefined selector", with([](auto& p) { p.ssrc.type = SSRC_KIND_UNDEFINED; }), SRTP_STATUS_BAD_ARG},
      {"selector 4", with([](auto& p) { p.ssrc.type = 4; }), SRTP_STATUS_BAD_ARG},
      {"RTCP AES-256 with RTP AES-128", with([](auto& p) { srtp_choice_aes256_cm_sha1_80(&p.rtcp); }),
       SRTP_STATUS_BAD_ARG},
      {"RTCP GCM with RTP AES-CM", with([](auto& p) { srtp_choice_aes128_gcm_16(&p.rtcp); }), SRTP_STATUS_BAD_ARG},
      {"unprotected RTP, protected RTCP", with([](auto& p) { p.rtp = {}; }), SRTP_STATUS_BAD_ARG},
      {"tag longer than any digest", with([](auto& p) { p.rtp.auth_tag_len = 65; }), SRTP_STATUS_BAD_ARG},
      {"HMAC-SHA1 tag of 21", with([](auto& p) { p.rtp.auth_tag_len = 21; }), SRTP_STATUS_BAD_ARG},
      {"unloaded cipher id 4", with([](auto& p) { p.rtp.cipher_type = 4; p.rtcp.cipher_type = 4; }),
       SRTP_STATUS_FAIL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(srtp_add_stream(session(), &c.p), c.want) << c.what;
    // A refused policy must leave nothing behind. This holds as a check only while no stream has
    // been accepted, so the good policies come after the loop.
    EXPECT_EQ(session()->stream_list, nullptr) << c.what;
    EXPECT_EQ(session()->stream_template, nullptr) << c.what;
  }
  // A window of 0 is not an error but selects the default of 128. Otherwise the limits are 64 and
  // 32767.
  srtp_stream_policy_t ok = with([](auto& p) { p.window_size = 0; });
  ASSERT_EQ(srtp_add_stream(session(), &ok), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_replay_window_size(&session()->stream_list->rtp_replay_db), 128u);
  ok = with([](auto& p) { p.window_size = 32767; });
  ASSERT_EQ(srtp_add_stream(session(), &ok), SRTP_STATUS_OK);
  // Both policies use the same SSRC. Seeing the new size at the head shows that a new stream is
  // put in front of the older one.
  EXPECT_EQ(srtp_replay_window_size(&session()->stream_list->rtp_replay_db), 32768u);
}

TEST_F(Engine, StandardSuitesAreAccepted) {
  using Setter = void (*)(srtp_crypto_choice_t*);
  // RTP and RTCP setters are paired because the two halves must agree on the cipher, but the tags
  // may differ: a 32-bit RTP tag goes with an 80-bit RTCP tag.
  struct Case {
    Setter rtp, rtcp;
  } cases[] = {
      {srtp_choice_rtp_default, srtp_choice_rtcp_default},
      {srtp_choice_aes128_cm_sha1_32, srtp_choice_rtcp_default},
      {srtp_choice_aes128_cm_noauth, srtp_choice_aes128_cm_noauth},
      {srtp_choice_nocipher_sha1_80, srtp_choice_nocipher_sha1_80},
      {srtp_choice_aes256_cm_sha1_80, srtp_choice_aes256_cm_sha1_80},
      {srtp_choice_aes256_cm_sha1_32, srtp_choice_aes256_cm_sha1_80},
      {srtp_choice_aes256_cm_noauth, srtp_choice_aes256_cm_noauth},
      {srtp_choice_aes128_gcm_8, srtp_choice_aes128_gcm_8},
      {srtp_choice_aes256_gcm_8, srtp_choice_aes256_gcm_8},
      {srtp_choice_aes128_gcm_8_authonly, srtp_choice_aes128_gcm_8_authonly},
      {srtp_choice_aes256_gcm_8_authonly, srtp_choice_aes256_gcm_8_authonly},
      {srtp_choice_aes128_gcm_16, srtp_choice_aes128_gcm_16},
      {srtp_choice_aes256_gcm_16, srtp_choice_aes256_gcm_16},
      {srtp_choice_rtp_default, nullptr},  // RTCP unprotected
      {nullptr, nullptr},                  // nothing protected
  };
  uint32_t ssrc = 1;
  for (const auto& c : cases) {
    // A fresh SSRC per row keeps the streams distinct. The increment has already happened when the
    // message is printed, so ssrc - 1 names the row, counted from 1.
    srtp_stream_policy_t p = policy(c.rtp, c.rtcp, SSRC_KIND_SPECIFIC, ssrc++);
    EXPECT_EQ(srtp_add_stream(session(), &p), SRTP_STATUS_OK) << ssrc - 1;
  }
  srtp_crypto_choice_t a{}, b{};
  for (srtp_profile_id id = 1; id <= 5; ++id) {
    EXPECT_EQ(srtp_choice_from_profile_rtp(&a, id), SRTP_STATUS_OK);
    EXPECT_EQ(srtp_choice_from_profile_rtcp(&b, id), SRTP_STATUS_OK);
    // The RTCP tag stays at 10 bytes for each of these profiles, whatever the RTP tag is.
    EXPECT_EQ(b.auth_tag_len, 10);
    // The cipher key length counts the salt too, for example 16 + 14 = 30 for AES-128 in counter
    // mode.
    EXPECT_EQ(static_cast<uint32_t>(a.cipher_key_len), srtp_profile_key_len(id) + srtp_profile_salt_len(id));
  }
  // A marker value, to show that an unknown profile is refused before the choice is written.
  a.auth_tag_len = 77;
  EXPECT_EQ(srtp_choice_from_profile_rtp(&a, 6), SRTP_STATUS_BAD_ARG);
  EXPECT_EQ(a.auth_tag_len, 77) << "untouched";
  EXPECT_EQ(srtp_profile_key_len(0), 0u);
}

TEST_F(Engine, CreateWithAListFreesEverythingOnAFailure) {
  srtp_stream_policy_t second = policy(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_SPECIFIC, 2);
  // The first policy is good and the second is below the minimum window, so the failure comes when
  // one stream has already been built and must be released again.
  second.window_size = 5;
  srtp_stream_policy_t first = policy(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_SPECIFIC, 1);
  first.next = &second;
  // A non-null start value shows that a failed create clears the caller's pointer, so no stale
  // session can be used or freed.
  srtp_session_t* s = reinterpret_cast<srtp_session_t*>(0x1);
  EXPECT_EQ(srtp_create(&s, &first), SRTP_STATUS_BAD_ARG);
  EXPECT_EQ(s, nullptr);
  // The first policy still links to this object, so correcting it in place repairs the whole list.
  second.window_size = 64;
  ASSERT_EQ(srtp_create(&s, &first), SRTP_STATUS_OK);
  EXPECT_NE(srtp_find_stream(s, htonl(1)), nullptr);
  EXPECT_NE(srtp_find_stream(s, htonl(2)), nullptr);
  // This session is local and unknown to TearDown, so it has to be freed here.
  EXPECT_EQ(srtp_dealloc(s), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_create(nullptr, nullptr), SRTP_STATUS_BAD_ARG);
}

TEST_F(Engine, TemplatesAndTheStreamList) {
  srtp_stream_policy_t in = policy(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_ANY_INBOUND);
  srtp_stream_policy_t out = policy(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_ANY_OUTBOUND);
  ASSERT_EQ(srtp_add_stream(session(), &in), SRTP_STATUS_OK);
  srtp_stream_t* tmpl = session()->stream_template;
  EXPECT_EQ(tmpl->direction, STREAM_DIR_RECEIVER);
  // A session has one template slot shared by both directions. A second template is refused, even
  // of the other kind, and the first stays in place.
  EXPECT_EQ(srtp_add_stream(session(), &out), SRTP_STATUS_BAD_ARG);
  EXPECT_EQ(srtp_add_stream(session(), &in), SRTP_STATUS_BAD_ARG);
  EXPECT_EQ(session()->stream_template, tmpl);
  EXPECT_EQ(srtp_remove_stream(session(), htonl(0x11223344)), SRTP_STATUS_NO_STREAM) << "template not searched";
  uint32_t roc = 0;
  uint16_t seq = 0;
  // Reading does not fall back to the template, and does not create a stream from it either.
  EXPECT_EQ(srtp_stream_read_roc(session(), 0x11223344, &roc, &seq), SRTP_STATUS_NO_STREAM);

  // Two specific policies for one SSRC: the newer is found first.
  srtp_stream_policy_t a = policy(srtp_choice_rtp_default, srtp_choice_rtcp_default);
  srtp_stream_policy_t b = policy(srtp_choice_aes128_cm_sha1_32, srtp_choice_rtcp_default);
  ASSERT_EQ(srtp_add_stream(session(), &a), SRTP_STATUS_OK);
  ASSERT_EQ(srtp_add_stream(session(), &b), SRTP_STATUS_OK);
  // The tag length tells the two streams apart: 4 bytes for the newer, 10 for the older. Removing
  // takes out just the first match, which uncovers the older stream.
  EXPECT_EQ(srtp_auth_tag_len(srtp_find_stream(session(), htonl(0x11223344))->rtp_auth), 4);
  EXPECT_EQ(srtp_remove_stream(session(), htonl(0x11223344)), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_auth_tag_len(srtp_find_stream(session(), htonl(0x11223344))->rtp_auth), 10);
  EXPECT_EQ(srtp_remove_stream(session(), htonl(0x11223344)), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_remove_stream(session(), htonl(0x11223344)), SRTP_STATUS_NO_STREAM);
  EXPECT_EQ(srtp_remove_stream(nullptr, 0), SRTP_STATUS_BAD_ARG);
}

TEST_F(Engine, RocHandOverBySsrc) {
  srtp_stream_policy_t out = policy(srtp_choice_rtp_default, srtp_choice_rtcp_default, SSRC_KIND_ANY_OUTBOUND);
  ASSERT_EQ(srtp_add_stream(session(), &out), SRTP_STATUS_OK);
  // An RTP header with sequence number 0x1234, timestamp 1 and SSRC 0xCAFEBABE. The buffer is
  // larger than the 32-byte packet because protecting appends a 10-byte tag in place.
  uint8_t pkt[64] = {0x80, 0x00, 0x12, 0x34, 0, 0, 0, 1, 0xCA, 0xFE, 0xBA, 0xBE};
  int32_t len = 32;
  // The first packet of an unknown SSRC makes the engine clone the outbound template and put the
  // clone in the list, where the calls below find it.
  ASSERT_EQ(srtp_protect(session(), pkt, &len), SRTP_STATUS_OK);
  uint32_t roc = 9;
  uint16_t seq = 0;
  ASSERT_EQ(srtp_stream_read_roc(session(), 0xCAFEBABE, &roc, &seq), SRTP_STATUS_OK) << "clone is listed";
  EXPECT_EQ(roc, 0u);
  EXPECT_EQ(seq, 0x1234);
  srtp_stream_t* st = srtp_find_stream(session(), htonl(0xCAFEBABE));
  // Delta 0 means the current index, which protecting has already recorded.
  EXPECT_EQ(srtp_replay_check(&st->rtp_replay_db, 0), SRTP_STATUS_REPLAYED) << "reading keeps the window";
  // The sequence argument is wider than 16 bits. Its upper part is dropped, not carried into the
  // counter: 0x10005 gives 5 and the ROC stays 3.
  EXPECT_EQ(srtp_stream_write_roc(session(), 0xCAFEBABE, 3, 0x10005), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_replay_index(&st->rtp_replay_db), 0x30005u) << "seq taken mod 2^16";
  EXPECT_EQ(srtp_stream_write_roc(session(), 0xCAFEBABE, 2, 0), SRTP_STATUS_TOO_OLD);
  EXPECT_EQ(srtp_replay_index(&st->rtp_replay_db), 0x30005u);
  EXPECT_EQ(srtp_stream_write_roc(session(), 0x1, 3, 0), SRTP_STATUS_NO_STREAM);
}

// A stream made from a policy with the master key and salt of the vector.
srtp_stream_t* add(srtp_session_t* s, void (*rtp)(srtp_crypto_choice_t*), void (*rtcp)(srtp_crypto_choice_t*),
                   const std::vector<uint8_t>& master, uint32_t ssrc) {
  // The window stays 0 and so takes the default. No key length is passed, so the master must hold
  // as many bytes as the chosen cipher needs. The result is null if the add failed and no such
  // stream exists.
  srtp_stream_policy_t p{};
  p.ssrc = {SSRC_KIND_SPECIFIC, ssrc};
  rtp(&p.rtp);
  rtcp(&p.rtcp);
  p.key = master.data();
  EXPECT_EQ(srtp_add_stream(s, &p), SRTP_STATUS_OK);
  return srtp_find_stream(s, htonl(ssrc));
}

// Filled in by hand to pair AES-128 with HMAC-SHA-512. The 30 is a 16-byte key plus a 14-byte
// salt, and 64 is the authentication key length that the test below compares.
void sha512_auth(srtp_crypto_choice_t* c) { *c = {SRTP_AES_ICM_128, 30, SRTP_HMAC_SHA512, 64, 32, 3}; }

TEST_F(Engine, KeyDerivationKnownAnswers) {
  // RFC 3711 B.3.
  std::vector<uint8_t> master = hex("e1f97a0d3e018be0d64fa32c06de4139 0ec675ad498afeebb6960b3aabe6");
  srtp_stream_t* st = add(session(), srtp_choice_rtp_default, srtp_choice_rtcp_default, master, 1);
  ASSERT_NE(st, nullptr);
  srtp_session_keys_t k;
  // The stream supplies the algorithms and lengths, the master supplies the secret. The cipher key
  // and its salt come out joined, which is why 30 bytes are compared.
  ASSERT_EQ(srtp_derive_session_keys(st, master.data(), &k), SRTP_STATUS_OK);
  EXPECT_EQ(to_hex(k.rtp_key, 30), "c61e7a93744f39ee10734afe3ff7a087" "30cbbc08863d8c85d49db34a9ae1");
  EXPECT_EQ(to_hex(k.rtp_auth_key, 20), "cebe4ab1fe3776777c465212694ad1a2fe4a7645");
  EXPECT_EQ(to_hex(k.rtcp_key, 30), "4c1aa45a81f73d61c800bbb00fbb1eaa" "9581c7ad87b3e530bf3e4454a8b3");
  EXPECT_EQ(to_hex(k.rtcp_auth_key, 20), "8da95f864174916e75db10051fa1314822a1b8b5");

  // The 64-byte authentication key of HMAC-SHA-512 from the same master.
  st = add(session(), sha512_auth, sha512_auth, master, 2);
  ASSERT_EQ(srtp_derive_session_keys(st, master.data(), &k), SRTP_STATUS_OK);
  // The first 20 bytes equal the HMAC-SHA1 key above: the same master and label give the same key
  // stream, and a longer key just takes more of it.
  EXPECT_EQ(to_hex(k.rtp_auth_key, 64),
            "cebe4ab1fe3776777c465212694ad1a2fe4a76458f0a0acf3c34e2359e6cdbcee049646c43d9327ad175578ef72270986371c1"
            "0c9a369ac2f94a8c5fbcdddc25");

  // AES-256 master key (RFC 6188 section 4 derivation).
  std::vector<uint8_t> m256 =
      hex("f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0 0ec675ad498afeebb6960b3aabe6");
  st = add(session(), srtp_choice_aes256_cm_sha1_80, srtp_choice_aes256_cm_sha1_80, m256, 3);
  ASSERT_EQ(srtp_derive_session_keys(st, m256.data(), &k), SRTP_STATUS_OK);
  EXPECT_EQ(to_hex(k.rtp_key, 46),
            "fe9ff60a1ac518dc449ecf81803bbb71be360120736050a571276b5f3279226d" "1edfe54de8220d256c88e7123967");
  EXPECT_EQ(to_hex(k.rtp_auth_key, 20), "f02ed7b62e9673bbc4e983546f50fd55ce338e64");
  // Overwrites the derived keys before the stack frame is released.
  bytes_wipe(&k, sizeof k);
}

TEST_F(Engine, GcmDerivationUsesTheTwelveByteSaltAndTwoZeroBytes) {
  std::vector<uint8_t> gcm_master = hex("000102030405060708090a0b0c0d0e0f 517569642070726f2071756f");
  // The same key and salt with two zero bytes added, making the 14 bytes that counter mode
  // expects. Equal results show that the GCM derivation pads its 12-byte salt in this way.
  std::vector<uint8_t> cm_master = hex("000102030405060708090a0b0c0d0e0f 517569642070726f2071756f0000");
  srtp_stream_t* g = add(session(), srtp_choice_aes128_gcm_16, srtp_choice_aes128_gcm_16, gcm_master, 1);
  srtp_stream_t* c = add(session(), srtp_choice_rtp_default, srtp_choice_rtcp_default, cm_master, 2);
  srtp_session_keys_t kg, kc;
  ASSERT_EQ(srtp_derive_session_keys(g, gcm_master.data(), &kg), SRTP_STATUS_OK);
  ASSERT_EQ(srtp_derive_session_keys(c, cm_master.data(), &kc), SRTP_STATUS_OK);
  EXPECT_EQ(to_hex(kg.rtp_key, 16), to_hex(kc.rtp_key, 16));
  EXPECT_EQ(to_hex(kg.rtp_key + 16, 12), to_hex(kc.rtp_key + 16, 12)) << "label 2, first 12 bytes";
  EXPECT_EQ(to_hex(kg.salt, 12), to_hex(kc.rtp_key + 16, 12));
  EXPECT_EQ(to_hex(kg.c_salt, 12), to_hex(kc.rtcp_key + 16, 12)) << "label 5";
  EXPECT_EQ(to_hex(g->salt, 12), to_hex(kg.salt, 12)) << "the stream keeps its salts";
  EXPECT_EQ(to_hex(g->c_salt, 12), to_hex(kg.c_salt, 12));
}

TEST_F(Engine, AuthOnlyKeysFollowTheMasterKey) {
  std::vector<uint8_t> m1 = hex("0102030405060708090a0b0c0d0e0f10 0ec675ad498afeebb6960b3aabe6");
  std::vector<uint8_t> m2 = m1;
  // One flipped bit in the master key, with the salt unchanged, so a difference in the results can
  // come only from the key.
  m2[0] ^= 1;
  srtp_stream_t* a = add(session(), srtp_choice_nocipher_sha1_80, srtp_choice_nocipher_sha1_80, m1, 1);
  srtp_stream_t* b = add(session(), srtp_choice_nocipher_sha1_80, srtp_choice_nocipher_sha1_80, m2, 2);
  srtp_session_keys_t ka, kb;
  ASSERT_EQ(srtp_derive_session_keys(a, m1.data(), &ka), SRTP_STATUS_OK);
  ASSERT_EQ(srtp_derive_session_keys(b, m2.data(), &kb), SRTP_STATUS_OK);
  // Without encryption the authentication keys must still be derived from the master key; equal
  // keys here would mean that it had been ignored.
  EXPECT_NE(to_hex(ka.rtp_auth_key, 20), to_hex(kb.rtp_auth_key, 20));
  EXPECT_NE(to_hex(ka.rtcp_auth_key, 20), to_hex(kb.rtcp_auth_key, 20));
}

// The user pointer, the debug level gate and the key-and-salt join.
TEST_F(Engine, SessionUserDebugLevelAndSaltedKey) {
  srtp_session_t* s = session();
  EXPECT_EQ(srtp_session_get_user(s), nullptr);
  int user = 0;
  srtp_session_set_user(s, &user);
  EXPECT_EQ(srtp_session_get_user(s), &user);

  // Captures at debug level, so a missing message was dropped by the SRTP level and not by the log
  // underneath.
  DblogCapture cap(DBLOG_DEBUG);
  ASSERT_EQ(srtp_debug_open("test"), SRTP_STATUS_OK);
  // Messages up to and including the set level pass: 3 is printed and 4 is dropped until the level
  // is raised to 8.
  srtp_debug_set_level(3);
  srtp_debug_print(3, "kept %d\n", 1);
  srtp_debug_print(4, "above the level\n");
  srtp_debug_set_level(8);
  srtp_debug_print(4, "kept %d\n", 2);
  EXPECT_EQ(cap.count("SRTP|3|kept 1"), 1u);
  EXPECT_EQ(cap.count("SRTP|4|kept 2"), 1u);
  EXPECT_FALSE(cap.has("above the level"));

  // The salt is written behind the key in the same buffer, so the caller must provide room for
  // both, here 16 + 14 bytes.
  uint8_t key[16 + 14] = {};
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> salt = hex("a0a1a2a3a4a5a6a7a8a9aaabacad");
  srtp_key_append_salt(key, 16, salt.data(), 14);
  // The last key byte checks the boundary: a salt written one byte too early would overwrite it.
  EXPECT_EQ(key[15], 15);
  EXPECT_EQ(memcmp(key + 16, salt.data(), 14), 0);
}

}  // namespace
