// Crypto kernel of the SRTP engine: the registries of cipher and
// authentication types looked up by id, the debug modules, the random
// source gate and the status listing. Initialised by srtp_init on the first
// start of the engine (under its init lock) and stopped at the last stop;
// the lists are read without a lock while the engine is up.
#pragma once

#include <cstdint>

#include "tulo/srtp/srtp_auth.h"
#include "tulo/srtp/srtp_cipher.h"
#include "tulo/srtp/srtp_debug.h"
#include "tulo/srtp/srtp_status.h"

// Names are compared over this many characters.
constexpr int SRTP_DEBUG_NAME_MAX = 64;

// Registers the debug modules, tests the random source (25 tries), loads
// the cipher types 0, 1, 6, 7 and the authentication types 0, 3 to 7 and
// goes secure. When already secure it runs the status listing instead.
[[nodiscard]] srtp_status_t srtp_kernel_start();
// Frees the list nodes (not the type records), closes the random source and
// goes insecure.
[[nodiscard]] srtp_status_t srtp_kernel_stop();
// Tests the random source and every loaded type and lists the kernel on the
// debug log. A failure goes insecure and returns its status.
[[nodiscard]] srtp_status_t srtp_kernel_report();
bool srtp_kernel_secure();

[[nodiscard]] srtp_status_t srtp_kernel_add_cipher_kind(srtp_cipher_kind_t* type, uint32_t id);
[[nodiscard]] srtp_status_t srtp_kernel_add_auth_kind(srtp_auth_kind_t* type, uint32_t id);
[[nodiscard]] srtp_status_t srtp_kernel_replace_cipher_kind(srtp_cipher_kind_t* type, uint32_t id);
[[nodiscard]] srtp_status_t srtp_kernel_replace_auth_kind(srtp_auth_kind_t* type, uint32_t id);

// 5 when not secure, 1 when no type of that id is loaded, else the alloc.
[[nodiscard]] srtp_status_t srtp_kernel_new_cipher(uint32_t id, srtp_cipher_t** out, int32_t key_len, int32_t tag_len);
[[nodiscard]] srtp_status_t srtp_kernel_new_auth(uint32_t id, srtp_auth_t** out, int32_t key_len, int32_t tag_len);
srtp_cipher_kind_t* srtp_kernel_find_cipher_kind(uint32_t id);
srtp_auth_kind_t* srtp_kernel_find_auth_kind(uint32_t id);

// 2 for none or a listed name, 3 when out of memory.
[[nodiscard]] srtp_status_t srtp_kernel_add_channel(srtp_debug_channel_t* mod);
// 1 when no module has that name.
[[nodiscard]] srtp_status_t srtp_kernel_switch_channel(const char* name, int32_t on);
[[nodiscard]] srtp_status_t srtp_kernel_list_channels();

// 1 when not secure, else the random source's status.
[[nodiscard]] srtp_status_t srtp_random_bytes(void* buf, uint32_t len);

extern srtp_debug_channel_t srtp_mod_crypto_kernel;
