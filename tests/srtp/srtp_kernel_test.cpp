/*
 * Drives the SRTP crypto kernel through its C interface: start and stop, allocation of ciphers and
 * authenticators by id, self-tests, debug channels and replacement of listed types. Three helpers
 * each allocate an object, run it in the required call order, free it and return the output as
 * hex, which the tests compare with fixed vectors, with OpenSSL or with an HMAC built from plain
 * digests. The kernel is state shared by the whole process, so the fixture starts it before a test
 * and stops it afterwards. Tests that need it stopped, or not at all, do without the fixture. Use
 * counts on the type records are shared too, so a test that leaks an object can upset a later one.
 */
#include "tulo/srtp/srtp_kernel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/hex.h"
#include "tulo/srtp/srtp_aes_ctr.h"
#include "tulo/srtp/srtp_aes_gcm.h"
#include "tulo/srtp/srtp_auth.h"
#include "tulo/srtp/srtp_hmac.h"

using testsupport::hex;
using testsupport::to_hex;

namespace {

// Gives each test a freshly started kernel. The stop must succeed as well, even after a test that
// has left the kernel insecure through a failed self-test.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(srtp_kernel_start(), SRTP_STATUS_OK); }
  void TearDown() override { EXPECT_EQ(srtp_kernel_stop(), SRTP_STATUS_OK); }
};

// Keystream with the key and salt of the vector and a 16-byte IV block
// whose last two bytes give the first counter's low 16 bits.
std::string keystream(uint32_t id, const std::vector<uint8_t>& key_salt, uint16_t block, size_t len) {
  srtp_cipher_t* c = nullptr;
  // The length passed is key plus 14 salt bytes, so 30, 38 or 46. Under the one id
  // SRTP_AES_ICM_128 it also selects AES-128, AES-192 or AES-256.
  EXPECT_EQ(srtp_kernel_new_cipher(id, &c, static_cast<int32_t>(key_salt.size()), 0), SRTP_STATUS_OK);
  // EXPECT_EQ does not leave the function, so a failed allocation has to be caught before c is
  // used. The empty string then fails the caller's comparison too.
  if (c == nullptr) return {};
  uint8_t iv[16] = {};
  // High byte first: block 0xFEFF gives iv[14] = 0xFE and iv[15] = 0xFF.
  iv[14] = static_cast<uint8_t>(block >> 8);
  iv[15] = static_cast<uint8_t>(block);
  std::vector<uint8_t> out(len);
  // The key and salt go in before the IV, because the starting counter block is the salt offset
  // XOR the IV.
  EXPECT_EQ(srtp_cipher_init(c, key_salt.data()), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_cipher_set_iv(c, iv, SRTP_DIR_ENCRYPT), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_cipher_keystream(c, out.data(), static_cast<uint32_t>(len)), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_cipher_dealloc(c), SRTP_STATUS_OK);
  return to_hex(out);
}

// GCM encryption of plaintext under key (with 12 ignored salt bytes) and
// IV, then the tag; returns ciphertext || tag.
std::string gcm_seal(uint32_t id, const std::vector<uint8_t>& key, int tag_len, const std::vector<uint8_t>& iv,
                     const std::vector<uint8_t>& aad, const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> km = key;
  // The cipher expects key and salt in one run, 16 + 12 = 28 or 32 + 12 = 44 bytes. The filler
  // must not influence the result, since the published vectors know no salt.
  km.resize(key.size() + SRTP_AES_GCM_SALT_LEN, 0x5A);
  srtp_cipher_t* c = nullptr;
  EXPECT_EQ(srtp_kernel_new_cipher(id, &c, static_cast<int32_t>(km.size()), tag_len), SRTP_STATUS_OK);
  if (c == nullptr) return {};
  std::vector<uint8_t> buf = plain;
  // Encryption works in place and the tag goes behind the ciphertext, so there must be room for
  // the longest tag of 16 bytes.
  buf.resize(plain.size() + 16);
  uint32_t len = static_cast<uint32_t>(plain.size());
  uint32_t tlen = 0;
  uint8_t iv16[16] = {};
  // The IV may have at most 16 bytes here. The 12-byte GCM IV leaves the last four bytes zero.
  memcpy(iv16, iv.data(), iv.size());
  EXPECT_EQ(srtp_cipher_init(c, km.data()), SRTP_STATUS_OK);
  // The order matters: the IV opens a new message, the AAD has to be authenticated ahead of the
  // text, and the tag exists once the text has been encrypted.
  EXPECT_EQ(srtp_cipher_set_iv(c, iv16, SRTP_DIR_ENCRYPT), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_cipher_set_aad(c, aad.data(), static_cast<uint32_t>(aad.size())), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_cipher_encrypt(c, buf.data(), &len), SRTP_STATUS_OK);
  // len is still the ciphertext length, so the tag lands directly behind it. With 60 bytes of text
  // and an 8-byte tag the result covers 68 bytes.
  EXPECT_EQ(srtp_cipher_get_tag(c, buf.data() + len, &tlen), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_cipher_dealloc(c), SRTP_STATUS_OK);
  return to_hex(buf.data(), len + tlen);
}

// Returns the first tag_len bytes of the HMAC as hex. The tag buffer has exactly that size, so the
// length given at allocation also limits what compute may write.
std::string hmac_tag(uint32_t id, const std::vector<uint8_t>& key, const std::vector<uint8_t>& data, int tag_len) {
  srtp_auth_t* a = nullptr;
  EXPECT_EQ(srtp_kernel_new_auth(id, &a, static_cast<int32_t>(key.size()), tag_len), SRTP_STATUS_OK);
  if (a == nullptr) return {};
  std::vector<uint8_t> tag(static_cast<size_t>(tag_len));
  EXPECT_EQ(srtp_auth_init(a, key.data()), SRTP_STATUS_OK);
  // Start comes after init, which sets the key, and before the first update, as it begins a new
  // message.
  EXPECT_EQ(srtp_auth_start(a), SRTP_STATUS_OK);
  // Split the data between update and compute, as the packet paths do.
  size_t half = data.size() / 2;
  // For the 8-byte message this feeds four bytes here and four to compute; an odd length gives
  // compute the extra byte. The tag must not depend on where the split falls.
  EXPECT_EQ(srtp_auth_update(a, data.data(), static_cast<int32_t>(half)), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_auth_compute(a, data.data() + half, static_cast<int32_t>(data.size() - half), tag.data()),
            SRTP_STATUS_OK);
  EXPECT_EQ(srtp_auth_dealloc(a), SRTP_STATUS_OK);
  return to_hex(tag);
}

const std::vector<uint8_t> kHiThere = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};

// Published GCM test case 4 of McGrew and Viega (and 16 with the 256-bit key).
const char* kGcmKey128 = "feffe9928665731c6d6a8f9467308308";
// The 128-bit key written twice. IV, AAD and plaintext are shared by both cases, so the differing
// ciphertexts come from the key size alone.
const char* kGcmKey256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char* kGcmIv = "cafebabefacedbaddecaf888";
const char* kGcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
// 60 bytes, which is three full AES blocks and one of 12 bytes, so the handling of a partial last
// block is covered as well.
const char* kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
    "aa0de657ba637b39";
const char* kGcmCipher128 =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a"
    "0aac973d58e091";
const char* kGcmCipher256 =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
    "ba7a0abcc9f662";

// Runs fixed vectors through the three helpers. The counter cases starting at 0xFEFF cover blocks
// FEFF, FF00 and FF01, so the step from the first to the second carries into the higher counter
// byte. The 10-byte SHA-1 tag must be the front of the 20-byte one, and the 8-byte GCM tags the
// front of the 16-byte ones.
TEST_F(KernelTest, KnownAnswers) {
  enum Kind { CTR, GCM, HMAC };
  struct Case {
    const char* what;
    Kind kind;
    uint32_t id;
    std::string key;    // CTR: key || salt; GCM: AES key; HMAC: key
    uint16_t block;     // CTR: first counter block; GCM/HMAC: tag length
    std::string input;  // GCM: plaintext; HMAC: data
    std::string want;
  } cases[] = {
      {"RFC 3711 B.2 AES-128-CM blocks 0-2", CTR, SRTP_AES_ICM_128,
       "2b7e151628aed2a6abf7158809cf4f3c f0f1f2f3f4f5f6f7f8f9fafbfcfd", 0, "",
       "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab41e95b3bb0a2e8dd477901e4fca894c0"},
      {"RFC 3711 B.2 AES-128-CM blocks FEFF-FF01", CTR, SRTP_AES_ICM_128,
       "2b7e151628aed2a6abf7158809cf4f3c f0f1f2f3f4f5f6f7f8f9fafbfcfd", 0xFEFF, "",
       "ec8cdf7398607cb0f2d21675ea9ea1e4362b7c3c6773516318a077d7fc5073ae6a2cc3787889374fbeb4c81b17ba6c44"},
      {"AES-192-CM blocks 0-2", CTR, SRTP_AES_ICM_128,
       "eab234764e517b2d3d160d587d8c86219740f65f99b6bcf7 f0f1f2f3f4f5f6f7f8f9fafbfcfd", 0, "",
       "35096cba4610028dc1b57503804ce37c5de986291dcce161d5165ec4568f5c9a474a40c77894bc17180202272a4c264d"},
      {"RFC 6188 AES-256-CM blocks 0-2", CTR, SRTP_AES_ICM_128,
       "57f82fe3613fd170a85ec93c40b1f0922ec4cb0dc025b58272147cc438944a98 f0f1f2f3f4f5f6f7f8f9fafbfcfd", 0, "",
       "92bdd28a93c3f52511c677d08b5515a49da71b2378a854f67050756ded165bac63c4868b7096d88421b563b8c94c9a31"},
      {"RFC 6188 AES-256-CM blocks FEFF-FF01", CTR, SRTP_AES_ICM_128,
       "57f82fe3613fd170a85ec93c40b1f0922ec4cb0dc025b58272147cc438944a98 f0f1f2f3f4f5f6f7f8f9fafbfcfd", 0xFEFF, "",
       "cea518c90fd91ced9cbb18c078a547113dbc4814f4da5f00a08772b63c6a046d6eb246913062a16891433e97dd01a57f"},
      {"GCM test case 4, 16-byte tag", GCM, SRTP_AES_GCM_128, kGcmKey128, 16, kGcmPlain,
       std::string(kGcmCipher128) + "5bc94fbc3221a5db94fae95ae7121a47"},
      {"GCM test case 4, 8-byte tag", GCM, SRTP_AES_GCM_128, kGcmKey128, 8, kGcmPlain,
       std::string(kGcmCipher128) + "5bc94fbc3221a5db"},
      {"GCM test case 16, 16-byte tag", GCM, SRTP_AES_GCM_256, kGcmKey256, 16, kGcmPlain,
       std::string(kGcmCipher256) + "76fc6ece0f4e1768cddf8853bb2d551b"},
      {"GCM test case 16, 8-byte tag", GCM, SRTP_AES_GCM_256, kGcmKey256, 8, kGcmPlain,
       std::string(kGcmCipher256) + "76fc6ece0f4e1768"},
      {"RFC 2202 HMAC-SHA-1 case 1", HMAC, SRTP_HMAC_SHA1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
       20, "4869205468657265", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"RFC 2202 HMAC-SHA-1 case 2", HMAC, SRTP_HMAC_SHA1, "4a656665", 20,
       "7768617420646f2079612077616e7420666f72206e6f7468696e673f", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"HMAC-SHA-1 80-bit truncation", HMAC, SRTP_HMAC_SHA1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", 10,
       "4869205468657265", "b617318655057264e28b"},
      {"RFC 4231 HMAC-SHA-224 case 1", HMAC, SRTP_HMAC_SHA224, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", 28,
       "4869205468657265", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {"RFC 4231 HMAC-SHA-256 case 1", HMAC, SRTP_HMAC_SHA256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", 32,
       "4869205468657265", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"HMAC-SHA-384, 64-byte pad", HMAC, SRTP_HMAC_SHA384,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f", 48,
       "53616d706c65206d65737361676520666f72206b65796c656e3c626c6f636b6c656e",
       "3fd8f9e17f687abb58cdf75fc7f0ae96af1eac56546e5ba60ff0be26e5b45b80ea962ebc28038e0baaacc007694656f6"},
      {"HMAC-SHA-512, 64-byte pad", HMAC, SRTP_HMAC_SHA512,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
       "303132333435363738393a3b3c3d3e3f",
       64, "53616d706c65206d65737361676520666f72206b65796c656e3c626c6f636b6c656e",
       "76598733ad00663c20d919fef46a5dade48fa9b205fc6a4eb9cea0511ef96895947559f17f3e12226a3c54e7f0c464f04f3b6335"
       "35a7562946d947f15df68aaa"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> key = hex(c.key);
    std::string got;
    switch (c.kind) {
      // Two hex digits stand for one byte, so a 96-digit answer asks for 48 bytes, or three
      // blocks.
      case CTR: got = keystream(c.id, key, c.block, c.want.size() / 2); break;
      case GCM: got = gcm_seal(c.id, key, c.block, hex(kGcmIv), hex(kGcmAad), hex(c.input)); break;
      case HMAC: got = hmac_tag(c.id, key, hex(c.input), c.block); break;
    }
    // The comparison covers length as well as content, so a tag that is too long or too short
    // fails here.
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Opens a sealed message once intact and once with a changed tag, for both tag lengths. Decryption
// takes ciphertext and tag in one buffer, with len counting both; on success len shrinks to the 60
// plaintext bytes.
TEST_F(KernelTest, GcmOpensAndRefusesATamperedTagWithoutLeavingPlaintext) {
  for (int tag_len : {8, 16}) {
    std::vector<uint8_t> km = hex(kGcmKey128);
    // The salt part is zero here but 0x5A in gcm_seal. That the message still opens shows that the
    // cipher does not use those 12 bytes.
    km.resize(28, 0);
    std::vector<uint8_t> sealed = hex(gcm_seal(SRTP_AES_GCM_128, hex(kGcmKey128), tag_len, hex(kGcmIv),
                                               hex(kGcmAad), hex(kGcmPlain)));
    ASSERT_EQ(sealed.size(), 60u + static_cast<size_t>(tag_len));
    uint8_t iv16[16] = {};
    memcpy(iv16, hex(kGcmIv).data(), 12);
    std::vector<uint8_t> aad = hex(kGcmAad);
    for (bool tamper : {false, true}) {
      srtp_cipher_t* c = nullptr;
      // A new cipher for each pass keeps the intact and the tampered run from sharing state.
      ASSERT_EQ(srtp_kernel_new_cipher(SRTP_AES_GCM_128, &c, 28, tag_len), SRTP_STATUS_OK);
      std::vector<uint8_t> buf = sealed;
      // The last byte belongs to the tag, so the ciphertext itself stays intact and the refusal
      // must come from the tag comparison.
      if (tamper) buf.back() ^= 0x01;
      uint32_t len = static_cast<uint32_t>(buf.size());
      ASSERT_EQ(srtp_cipher_init(c, km.data()), SRTP_STATUS_OK);
      ASSERT_EQ(srtp_cipher_set_iv(c, iv16, SRTP_DIR_DECRYPT), SRTP_STATUS_OK);
      ASSERT_EQ(srtp_cipher_set_aad(c, aad.data(), static_cast<uint32_t>(aad.size())), SRTP_STATUS_OK);
      srtp_status_t st = srtp_cipher_decrypt(c, buf.data(), &len);
      if (tamper) {
        EXPECT_EQ(st, SRTP_STATUS_TAG_MISMATCH);
        EXPECT_EQ(len, sealed.size()) << "length unchanged";
        // 120 zero digits are the 60 text bytes. The buffer is decrypted in place, so a refusal
        // has to wipe it or a caller could read unauthenticated text.
        EXPECT_EQ(to_hex(buf.data(), 60), std::string(120, '0')) << "no plaintext left behind";
      } else {
        EXPECT_EQ(st, SRTP_STATUS_OK);
        EXPECT_EQ(len, 60u);
        EXPECT_EQ(to_hex(buf.data(), 60), kGcmPlain);
      }
      EXPECT_EQ(srtp_cipher_dealloc(c), SRTP_STATUS_OK);
    }
  }
}

// Standard HMAC (OpenSSL's HMAC()) for SHA-1/224/256; for SHA-384/512 an
// HMAC with a 64-byte pad block computed here from plain digests.
std::vector<uint8_t> reference_pad64(const EVP_MD* md, const std::vector<uint8_t>& key,
                                     const std::vector<uint8_t>& msg) {
  // XORing the key into ready-filled pads equals padding it with zeros to 64 bytes first. The key
  // may therefore have at most 64 bytes; a longer one would index past both vectors.
  std::vector<uint8_t> ipad(64, 0x36), opad(64, 0x5C);
  for (size_t i = 0; i < key.size(); ++i) {
    ipad[i] ^= key[i];
    opad[i] ^= key[i];
  }
  // The inner digest covers ipad and message, the outer one opad and inner digest.
  std::vector<uint8_t> inner_in = ipad;
  inner_in.insert(inner_in.end(), msg.begin(), msg.end());
  uint8_t h[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(inner_in.data(), inner_in.size(), h, &n, md, nullptr);
  std::vector<uint8_t> outer_in = opad;
  outer_in.insert(outer_in.end(), h, h + n);
  // outer_in holds its own copy of the inner digest, so h can take the outer one.
  EVP_Digest(outer_in.data(), outer_in.size(), h, &n, md, nullptr);
  // Two pointers select the vector's range constructor, so this returns n bytes and not two
  // elements.
  return {h, h + n};
}

// Ties each HMAC type to two independent results. SHA-1, SHA-224 and SHA-256 have 64-byte blocks,
// so standard HMAC and the 64-byte pad agree. SHA-384 and SHA-512 have 128-byte blocks, for which
// the standard pads to 128, and there the two must differ.
TEST_F(KernelTest, HmacMatchesOpensslAndThe64BytePadReference) {
  // hmac_tag splits 1203 bytes into 601 and 602. Neither is a multiple of 64 or 128, so a partly
  // filled digest block has to carry over from update to compute.
  std::vector<uint8_t> msg(1203);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
  struct Case {
    uint32_t id;
    const EVP_MD* md;
    int digest;
    bool standard;  // equals RFC 2104 HMAC with this digest
  } cases[] = {
      {SRTP_HMAC_SHA1, EVP_sha1(), 20, true},       {SRTP_HMAC_SHA224, EVP_sha224(), 28, true},
      {SRTP_HMAC_SHA256, EVP_sha256(), 32, true},   {SRTP_HMAC_SHA384, EVP_sha384(), 48, false},
      {SRTP_HMAC_SHA512, EVP_sha512(), 64, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> key(static_cast<size_t>(c.digest));
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    std::string got = hmac_tag(c.id, key, msg, c.digest);
    uint8_t std_tag[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(c.md, key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), std_tag, &n);
    if (c.standard) {
      EXPECT_EQ(got, to_hex(std_tag, n)) << c.id;
    } else {
      // Guards against a change to the standard pad for these two digests, which would alter the
      // tags they produce.
      EXPECT_NE(got, to_hex(std_tag, n)) << "128-byte-pad HMAC must differ, id " << c.id;
    }
    EXPECT_EQ(got, to_hex(reference_pad64(c.md, key, msg))) << c.id;
  }
}

// Separates the kinds of refusal: a listed id with an unsuitable key or tag length gives BAD_ARG,
// an id that is not listed gives FAIL. The accepted allocations in between check which record was
// chosen and that its use count returns to zero.
TEST_F(KernelTest, AllocationRefusals) {
  srtp_cipher_t* c = nullptr;
  // 32 is a bare AES-256 key length; with the 14 salt bytes it has to be 46, as in the next call.
  EXPECT_EQ(srtp_kernel_new_cipher(SRTP_AES_ICM_128, &c, 32, 0), SRTP_STATUS_BAD_ARG);
  ASSERT_EQ(srtp_kernel_new_cipher(SRTP_AES_ICM_128, &c, 46, 0), SRTP_STATUS_OK);
  EXPECT_EQ(c->algorithm, SRTP_ALG_AES_256_CM);
  // The requested id was SRTP_AES_ICM_128, yet the 46-byte length leads to the AES-256 record, and
  // the use is counted there.
  EXPECT_EQ(c->type, &srtp_aes_icm_256);
  EXPECT_EQ(srtp_aes_icm_256.ref_count.load(), 1);
  EXPECT_EQ(srtp_cipher_dealloc(c), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_aes_icm_256.ref_count.load(), 0);

  EXPECT_EQ(srtp_kernel_new_cipher(SRTP_AES_GCM_128, &c, 28, 12), SRTP_STATUS_BAD_ARG);
  EXPECT_EQ(srtp_kernel_new_cipher(SRTP_AES_GCM_128, &c, 30, 16), SRTP_STATUS_BAD_ARG);
  EXPECT_EQ(srtp_kernel_new_cipher(2, &c, 30, 0), SRTP_STATUS_FAIL) << "id 2 is not loaded";
  EXPECT_EQ(srtp_kernel_new_cipher(SRTP_AES_ICM_192, &c, 38, 0), SRTP_STATUS_FAIL) << "reached through id 1 only";

  srtp_auth_t* a = nullptr;
  // SHA-1 takes at most its digest size of 20 for both lengths, so 21 is one too many, first as
  // key and then as tag.
  EXPECT_EQ(srtp_kernel_new_auth(SRTP_HMAC_SHA1, &a, 21, 10), SRTP_STATUS_BAD_ARG);
  EXPECT_EQ(srtp_kernel_new_auth(SRTP_HMAC_SHA1, &a, 20, 21), SRTP_STATUS_BAD_ARG);
  ASSERT_EQ(srtp_kernel_new_auth(SRTP_HMAC_SHA1, &a, 20, 10), SRTP_STATUS_OK);
  uint8_t tag[20];
  // Calls the type's function directly so that a tag length other than the allocated one gets
  // through. The refusal must come before any output, as tag has room for 20 bytes.
  EXPECT_EQ(a->type->compute(a->state, tag, 0, 21, tag), SRTP_STATUS_BAD_ARG) << "tag above the digest size";
  EXPECT_EQ(srtp_auth_prefix_len(a), 0);
  EXPECT_EQ(srtp_auth_dealloc(a), SRTP_STATUS_OK);
  ASSERT_EQ(srtp_kernel_new_auth(SRTP_NULL_AUTH, &a, 0, 16), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_auth_tag_len(a), 16);
  // The null authenticator reports its whole tag length as prefix, whereas the HMAC above reports
  // 0.
  EXPECT_EQ(srtp_auth_prefix_len(a), 16);
  EXPECT_EQ(srtp_auth_dealloc(a), SRTP_STATUS_OK);
}

TEST_F(KernelTest, EveryRecordPassesItsSelfTest) {
  for (srtp_cipher_kind_t* k : {&srtp_null_cipher, &srtp_aes_icm_128, &srtp_aes_icm_192, &srtp_aes_icm_256,
                                &srtp_aes_gcm_128, &srtp_aes_gcm_256})
    EXPECT_EQ(srtp_cipher_kind_selfcheck(k), SRTP_STATUS_OK) << k->description;
  for (srtp_auth_kind_t* k :
       {&srtp_null_auth, &srtp_hmac_sha1, &srtp_hmac_sha224, &srtp_hmac_sha256, &srtp_hmac_sha384, &srtp_hmac_sha512})
    EXPECT_EQ(srtp_auth_kind_selfcheck(k), SRTP_STATUS_OK) << k->description;
  // A case with one wrong ciphertext byte or tag byte fails.
  for (srtp_cipher_kind_t* k : {&srtp_aes_icm_128, &srtp_aes_gcm_256}) {
    // Copies the vector record, but its pointers still lead to the shared test data. The bytes to
    // be changed are therefore copied into ct, which must outlive the check.
    srtp_cipher_vector_t bad = *k->test_data;
    std::vector<uint8_t> ct(bad.ciphertext, bad.ciphertext + bad.ciphertext_len);
    ct.back() ^= 0x80;
    bad.ciphertext = ct.data();
    // Cuts the list after this case, so the result depends on the altered bytes alone.
    bad.next = nullptr;
    EXPECT_EQ(srtp_cipher_kind_check(k, &bad), SRTP_STATUS_SELFTEST_FAIL) << k->description;
  }
  srtp_auth_vector_t bad = *srtp_hmac_sha384.test_data;
  std::vector<uint8_t> tag(bad.tag, bad.tag + bad.tag_len);
  tag[0] ^= 1;
  bad.tag = tag.data();
  EXPECT_EQ(srtp_auth_kind_check(&srtp_hmac_sha384, &bad), SRTP_STATUS_SELFTEST_FAIL);
  // Having no vectors is reported apart from failing one, so a type without test data cannot pass
  // as checked.
  EXPECT_EQ(srtp_auth_kind_check(&srtp_hmac_sha384, nullptr), SRTP_STATUS_CANNOT_CHECK);
}

// A second start neither fails nor drops the secure state, and the one stop in TearDown is enough
// afterwards.
TEST_F(KernelTest, StartWhileSecureRunsTheListing) {
  EXPECT_TRUE(srtp_kernel_secure());
  EXPECT_EQ(srtp_kernel_start(), SRTP_STATUS_OK);
  EXPECT_TRUE(srtp_kernel_secure());
}

TEST_F(KernelTest, DebugChannels) {
  // Carries a name that is already listed. It is refused for the name, as the record itself is
  // new.
  static srtp_debug_channel_t dup{0, "cipher"};
  static srtp_debug_channel_t fresh{0, "test module"};
  EXPECT_EQ(srtp_kernel_add_channel(nullptr), SRTP_STATUS_BAD_ARG);
  EXPECT_EQ(srtp_kernel_add_channel(&dup), SRTP_STATUS_BAD_ARG);
  EXPECT_EQ(srtp_kernel_add_channel(&fresh), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_kernel_switch_channel("test module", 1), SRTP_STATUS_OK);
  // The kernel switches the record that was handed in and not a copy. That is why the channels are
  // static and outlive the calls.
  EXPECT_EQ(fresh.on.load(), 1);
  EXPECT_EQ(srtp_kernel_switch_channel("no such module", 1), SRTP_STATUS_FAIL);
  // Traces with every module on run through the self-tests without harm.
  for (const char* m : {"crypto kernel", "cipher", "auth func", "stat test", "alloc", "aes icm ossl", "aes gcm",
                        "hmac sha openssl"})
    EXPECT_EQ(srtp_kernel_switch_channel(m, 1), SRTP_STATUS_OK) << m;
  EXPECT_EQ(srtp_cipher_kind_selfcheck(&srtp_aes_gcm_128), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_auth_kind_selfcheck(&srtp_hmac_sha1), SRTP_STATUS_OK);
  // Switches the channels off again so that later tests run without traces.
  for (const char* m : {"crypto kernel", "cipher", "auth func", "stat test", "alloc", "aes icm ossl", "aes gcm",
                        "hmac sha openssl", "test module"})
    EXPECT_EQ(srtp_kernel_switch_channel(m, 0), SRTP_STATUS_OK);
}

// A type whose cipher can be made to fail after it was loaded.
bool g_break_flaky = false;
// Filled in by the test that uses it. It is global because flaky_alloc and flaky_dealloc need its
// address and because the kernel's listing refers to it after it is added.
srtp_cipher_kind_t g_flaky_kind;
// obj must stay the first member, because flaky_dealloc casts the srtp_cipher_t pointer back to
// the block.
struct flaky_block {
  srtp_cipher_t obj;
  uint8_t state;
};
srtp_status_t flaky_alloc(srtp_cipher_t** out, int32_t key_len, int32_t) {
  auto* b = new flaky_block{};
  // The state pointer leads into the same block, so the single delete in flaky_dealloc frees
  // object and state together.
  b->obj = {&g_flaky_kind, &b->state, key_len, 0};
  // Matched by the fetch_sub in flaky_dealloc, so the count equals the number of live ciphers.
  g_flaky_kind.ref_count.fetch_add(1);
  *out = &b->obj;
  return SRTP_STATUS_OK;
}
srtp_status_t flaky_dealloc(srtp_cipher_t* c) {
  delete reinterpret_cast<flaky_block*>(c);
  g_flaky_kind.ref_count.fetch_sub(1);
  return SRTP_STATUS_OK;
}
// Leaves the data unchanged until g_break_flaky is set, then flips the lowest bit of the first
// byte: 'a' (0x61) becomes 0x60. Since decryption flips it back, a mere round trip would still
// look right; the fault shows when the ciphertext is compared.
srtp_status_t flaky_crypt(void*, uint8_t* buf, uint32_t* len) {
  if (g_break_flaky && *len > 0) buf[0] ^= 1;
  return SRTP_STATUS_OK;
}
const uint8_t kAbc[3] = {'a', 'b', 'c'};
const uint8_t kIv16[16] = {};
// Plaintext and ciphertext are both kAbc, because the working cipher changes nothing.
const srtp_cipher_vector_t kFlakyCase = {0, nullptr, kIv16, 3, kAbc, 3, kAbc, 0, nullptr, 0, nullptr};

// Lists a working cipher, breaks it and asks for the report. One failing type makes the whole
// kernel insecure, so after that even an AES cipher is refused.
TEST_F(KernelTest, FailedSelfTestInTheListingReturnsItsStatus) {
  g_flaky_kind.alloc = flaky_alloc;
  g_flaky_kind.dealloc = flaky_dealloc;
  // The null cipher's init and set_iv are borrowed, as this cipher has no key or IV of its own to
  // handle. Members left out stay null through static storage.
  g_flaky_kind.init = srtp_null_cipher.init;
  g_flaky_kind.encrypt = flaky_crypt;
  g_flaky_kind.decrypt = flaky_crypt;
  g_flaky_kind.set_iv = srtp_null_cipher.set_iv;
  g_flaky_kind.description = "flaky test cipher";
  g_flaky_kind.test_data = &kFlakyCase;
  g_flaky_kind.id = 99;
  ASSERT_EQ(srtp_kernel_add_cipher_kind(&g_flaky_kind, 99), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_kernel_add_cipher_kind(&g_flaky_kind, 99), SRTP_STATUS_BAD_ARG) << "listed already";
  EXPECT_EQ(srtp_kernel_add_cipher_kind(&g_flaky_kind, 98), SRTP_STATUS_BAD_ARG) << "id differs from the record";
  g_break_flaky = true;
  EXPECT_EQ(srtp_kernel_report(), SRTP_STATUS_SELFTEST_FAIL);
  EXPECT_FALSE(srtp_kernel_secure());
  srtp_cipher_t* c = nullptr;
  EXPECT_EQ(srtp_kernel_new_cipher(SRTP_AES_ICM_128, &c, 30, 0), SRTP_STATUS_INIT_FAIL);
  g_break_flaky = false;
}

// Runs without the fixture because it begins with a stopped kernel, which relies on earlier tests
// having stopped theirs. Allocation answers INIT_FAIL in that state, random bytes answer FAIL.
TEST(KernelLifecycle, NothingIsAllocatedWhileInsecure) {
  srtp_cipher_t* c = nullptr;
  srtp_auth_t* a = nullptr;
  uint8_t b[4];
  EXPECT_EQ(srtp_kernel_new_cipher(SRTP_AES_ICM_128, &c, 30, 0), SRTP_STATUS_INIT_FAIL);
  EXPECT_EQ(srtp_kernel_new_auth(SRTP_HMAC_SHA1, &a, 20, 10), SRTP_STATUS_INIT_FAIL);
  EXPECT_EQ(srtp_random_bytes(b, sizeof b), SRTP_STATUS_FAIL);
  ASSERT_EQ(srtp_kernel_start(), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_random_bytes(b, sizeof b), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_kernel_stop(), SRTP_STATUS_OK);
  // After the stop the kernel refuses exactly as it did before the first start.
  EXPECT_EQ(srtp_kernel_new_cipher(SRTP_AES_ICM_128, &c, 30, 0), SRTP_STATUS_INIT_FAIL);
  // A second start after a stop loads everything again.
  ASSERT_EQ(srtp_kernel_start(), SRTP_STATUS_OK);
  EXPECT_NE(srtp_kernel_find_auth_kind(SRTP_HMAC_SHA512), nullptr);
  EXPECT_EQ(srtp_kernel_stop(), SRTP_STATUS_OK);
}

// The low 16 bits of the counter block as the IV set it (salt offset
// XOR IV; the offset ends in 0x0000): a run of keystream leaves them.
TEST_F(KernelTest, AesCounterBlocksDoneAndSpeed) {
  srtp_cipher_t* c = nullptr;
  ASSERT_EQ(srtp_kernel_new_cipher(SRTP_AES_ICM_128, &c, 30, 0), SRTP_STATUS_OK);
  // 16 key bytes and 14 salt bytes. The salt fills bytes 0 to 13 of the counter block, so the last
  // two come from the IV unchanged: 0x0010 XOR 0x0000 stays 0x0010.
  const std::vector<uint8_t> key(30, 0x2B);
  ASSERT_EQ(srtp_cipher_init(c, key.data()), SRTP_STATUS_OK);
  struct Case {
    const char* what;
    uint16_t first;
    uint32_t len;
    uint16_t want;
  };
  const Case cases[] = {
      {"block 0", 0, 48, 0},
      {"block 0x10", 0x10, 17, 0x10},
      {"block 0xFFFF, run across the wrap", 0xFFFF, 32, 0xFFFF},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    uint8_t iv[16] = {};
    iv[14] = static_cast<uint8_t>(k.first >> 8);
    iv[15] = static_cast<uint8_t>(k.first);
    ASSERT_EQ(srtp_cipher_set_iv(c, iv, SRTP_DIR_ENCRYPT), SRTP_STATUS_OK);
    std::vector<uint8_t> buf(k.len);
    ASSERT_EQ(srtp_cipher_keystream(c, buf.data(), k.len), SRTP_STATUS_OK);
    // Read after the keystream on purpose. 32 bytes from 0xFFFF use two blocks and take the
    // counter past the wrap, yet the value reported is still 0xFFFF.
    EXPECT_EQ(aes_ctr_bytes_done(c), k.want);
  }
  // A zero in either argument means no work, and the answer is 0 instead of a division by nothing.
  EXPECT_EQ(srtp_cipher_speed(c, 0, 10), 0u);
  EXPECT_EQ(srtp_cipher_speed(c, 1024, 0), 0u);
  EXPECT_GT(srtp_cipher_speed(c, 1 << 16, 200), 0u);  // enough work for the processor clock to move
  EXPECT_EQ(srtp_cipher_dealloc(c), SRTP_STATUS_OK);
}

// A cipher whose encryption fails (after doing the work) has no speed.
srtp_status_t iv_ok(void*, const uint8_t*, int32_t) { return SRTP_STATUS_OK; }
srtp_status_t encrypt_fails(void*, uint8_t* buf, uint32_t* len) {
  memset(buf, 0x5A, *len);
  return SRTP_STATUS_CIPHER_ERROR;
}
// Needs no kernel, since the cipher is put together on the stack from the two functions that a
// speed run calls.
TEST(CipherSpeed, AFailingCipherHasNone) {
  srtp_cipher_kind_t kind{};
  kind.encrypt = encrypt_fails;
  kind.set_iv = iv_ok;
  uint8_t state = 0;
  srtp_cipher_t c{&kind, &state, 0, 0};
  // The encryption fills the buffer before it fails, so a run that ignored the status could
  // measure time and report a speed. The 0 has to come from the status.
  EXPECT_EQ(srtp_cipher_speed(&c, 1 << 16, 2000), 0u);
}

// Follows the use count through one allocation and release, then replaces listed types. The first
// check needs a count of 0, so earlier tests must have freed their SHA-1 objects.
TEST_F(KernelTest, AuthUsersAndReplacingListedKinds) {
  EXPECT_EQ(srtp_auth_kind_users(&srtp_hmac_sha1), 0);
  srtp_auth_t* a = nullptr;
  ASSERT_EQ(srtp_kernel_new_auth(SRTP_HMAC_SHA1, &a, 20, 10), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_auth_kind_users(&srtp_hmac_sha1), 1);
  EXPECT_EQ(srtp_auth_dealloc(a), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_auth_kind_users(&srtp_hmac_sha1), 0);

  struct Case {
    const char* what;
    bool cipher;
    uint32_t id;
    srtp_status_t want;
  };
  const Case cases[] = {
      {"a cipher by its own id", true, SRTP_AES_ICM_128, SRTP_STATUS_OK},
      {"a cipher under another id", true, SRTP_AES_ICM_256, SRTP_STATUS_BAD_ARG},
      {"an auth by its own id", false, SRTP_HMAC_SHA1, SRTP_STATUS_OK},
      {"an auth under another id", false, SRTP_NULL_AUTH, SRTP_STATUS_BAD_ARG},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.cipher) {
      // The id has to match the one in the record. Offering the AES-128 record under
      // SRTP_AES_ICM_256 is refused and must not change the listing.
      EXPECT_EQ(srtp_kernel_replace_cipher_kind(&srtp_aes_icm_128, k.id), k.want);
    } else {
      EXPECT_EQ(srtp_kernel_replace_auth_kind(&srtp_hmac_sha1, k.id), k.want);
    }
  }
  // After accepted and refused replacements alike, both ids still lead to their own records.
  EXPECT_EQ(srtp_kernel_find_cipher_kind(SRTP_AES_ICM_128), &srtp_aes_icm_128);
  EXPECT_EQ(srtp_kernel_find_auth_kind(SRTP_HMAC_SHA1), &srtp_hmac_sha1);
}

}  // namespace
