// AES counter mode (RFC 3711 section 4.1.1) with 128-, 192- and 256-bit
// keys through OpenSSL. The key material is the AES key followed by a 14-byte
// salt; each IV block is XORed with the salt to make the first counter.
#pragma once

#include <cstdint>

#include "tulo/srtp/srtp_cipher.h"

constexpr int32_t SRTP_AES_ICM_SALT_LEN = 14;

// One allocation serves all three records: the key length picks the record.
extern srtp_cipher_kind_t srtp_aes_icm_128;
extern srtp_cipher_kind_t srtp_aes_icm_192;
extern srtp_cipher_kind_t srtp_aes_icm_256;
extern srtp_debug_channel_t srtp_mod_aes_icm;

// Low 16 bits of the current counter block (debug aid).
uint16_t aes_ctr_bytes_done(const srtp_cipher_t* c);
