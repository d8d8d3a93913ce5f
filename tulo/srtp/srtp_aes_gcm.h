// AES-GCM (RFC 7714) with 128- and 256-bit keys through OpenSSL. The key
// material is the AES key followed by the 12-byte salt, which the cipher
// itself ignores (the packet transforms fold it into the IV).
#pragma once

#include <cstdint>

#include "tulo/srtp/srtp_cipher.h"

constexpr int32_t SRTP_AES_GCM_SALT_LEN = 12;
constexpr int32_t SRTP_AES_GCM_IV_LEN = 12;

extern srtp_cipher_kind_t srtp_aes_gcm_128;
extern srtp_cipher_kind_t srtp_aes_gcm_256;
extern srtp_debug_channel_t srtp_mod_aes_gcm;
