// Random source of the SRTP engine (OpenSSL RAND_bytes) and the FIPS 140-2
// statistical tests the kernel runs on it before it goes secure.
#pragma once

#include <cstdint>

#include "tulo/srtp/srtp_debug.h"
#include "tulo/srtp/srtp_status.h"

// Fills len bytes: 0, or a failure status.
using srtp_rand_source_fn = srtp_status_t (*)(void* dest, uint32_t len);

[[nodiscard]] srtp_status_t srtp_rng_open();
[[nodiscard]] srtp_status_t srtp_rng_bytes(void* dest, uint32_t len);
[[nodiscard]] srtp_status_t srtp_rng_close();

// Bytes of one statistical sample (20000 bits).
constexpr uint32_t SRTP_STAT_TEST_BYTES = 2500;

// Each test of a 2500-byte buffer: 0 on a pass, 11 on a failure.
[[nodiscard]] srtp_status_t rng_check_monobit(const uint8_t* data);
[[nodiscard]] srtp_status_t rng_check_poker(const uint8_t* data);
[[nodiscard]] srtp_status_t rng_check_runs(const uint8_t* data);
// All three on 2500 bytes drawn from the source in pieces of 50.
[[nodiscard]] srtp_status_t rng_check_source(srtp_rand_source_fn source);
// Up to `tries` runs of rng_check_source: 0 at the first pass, the last
// failure otherwise, 11 for no tries.
[[nodiscard]] srtp_status_t rng_check_source_retry(srtp_rand_source_fn source, uint32_t tries);

extern srtp_debug_channel_t srtp_mod_stat;
