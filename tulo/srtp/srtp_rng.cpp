/*
 * Draws random bytes from OpenSSL and judges a random source by three statistical tests on a
 * 2500-byte sample. rng_check_source fills the sample from the given function and runs monobit,
 * poker and runs in that order, stopping at the first failure. rng_check_source_retry repeats this
 * with a new sample each time.
 */
#include "tulo/srtp/srtp_rng.h"

#include <openssl/rand.h>

#include <climits>

#include "tulo/srtp/srtp_datatypes.h"

srtp_debug_channel_t srtp_mod_stat{0, "stat test"};

// Opening and closing hold no state, as RAND_bytes works on OpenSSL's own generator.
srtp_status_t srtp_rng_open() { return SRTP_STATUS_OK; }

srtp_status_t srtp_rng_bytes(void* dest, uint32_t len) {
  if (len == 0) return SRTP_STATUS_OK;
  // RAND_bytes takes an int, so a larger length would turn negative in the cast.
  if (len > INT_MAX) return SRTP_STATUS_FAIL;
  return RAND_bytes(static_cast<unsigned char*>(dest), static_cast<int>(len)) == 1 ? SRTP_STATUS_OK
                                                                                    : SRTP_STATUS_FAIL;
}

srtp_status_t srtp_rng_close() { return SRTP_STATUS_OK; }

srtp_status_t rng_check_monobit(const uint8_t* data) {
  int ones = 0;
  for (uint32_t i = 0; i < SRTP_STAT_TEST_BYTES; ++i) ones += byte_bit_count(data[i]);
  srtp_debug_trace(srtp_mod_stat, "%s: bit count: %d\n", ones);
  // An even split of the 20000 bits is 10000 ones; 275 either way still passes, both limits
  // included.
  if (ones < 9725 || ones > 10275) {
    srtp_debug_trace(srtp_mod_stat, "%s: stat: failed monobit test %d\n", ones);
    return SRTP_STATUS_SELFTEST_FAIL;
  }
  return SRTP_STATUS_OK;
}

srtp_status_t rng_check_poker(const uint8_t* data) {
  uint32_t f[16] = {};
  for (uint32_t i = 0; i < SRTP_STAT_TEST_BYTES; ++i) {
    ++f[data[i] & 0xF];
    ++f[data[i] >> 4];
  }
  double sum = 0;
  for (uint32_t c : f) sum += static_cast<double>(c) * c;
  // Chi-square over 5000 nibbles in 16 classes. Perfectly even counts of 312.5 would sum to
  // 1562500 and give 0, so the lower limit rejects a sample that is too regular, and the upper one
  // a skewed sample.
  double x = 16.0 / 5000.0 * sum - 5000.0;
  srtp_debug_trace(srtp_mod_stat, "%s: poker test: %f\n\n", x);
  if (x <= 2.16 || x >= 46.17) {
    srtp_debug_trace(srtp_mod_stat, "%s: stat: failed poker test\n");
    return SRTP_STATUS_SELFTEST_FAIL;
  }
  return SRTP_STATUS_OK;
}

// Runs of ones and gaps of zeros by length 1..5 and 6 or more, each byte
// read from its lowest bit, runs continuing across bytes. A run of 26 or
// more fails at once.
srtp_status_t rng_check_runs(const uint8_t* data) {
  static constexpr uint16_t lo[6] = {2315, 1114, 527, 240, 103, 103};
  static constexpr uint16_t hi[6] = {2685, 1386, 723, 384, 209, 209};
  uint32_t runs[6] = {};
  uint32_t gaps[6] = {};
  srtp_debug_trace(srtp_mod_stat, "%s: runs test\n");
  int state = -1;  // the bit value of the current run
  uint32_t len = 0;
  auto close_run = [&]() {
    // True only at the first bit, where state -1 matches neither value; without this, len - 1
    // would index far outside the array.
    if (len == 0) return;
    uint32_t* counts = state == 1 ? runs : gaps;
    // Length 3 counts in slot 2; length 6 and everything longer share slot 5.
    ++counts[len > 6 ? 5 : len - 1];
  };
  for (uint32_t i = 0; i < SRTP_STAT_TEST_BYTES; ++i) {
    for (int b = 0; b < 8; ++b) {
      int bit = data[i] >> b & 1;
      if (bit == state) {
        if (++len >= 26) {
          if (state == 1) {
            srtp_debug_trace(srtp_mod_stat, "%s: >25 runs: %d\n", static_cast<int>(len));
          } else {
            srtp_debug_trace(srtp_mod_stat, "%s: >25 gaps: %d\n", static_cast<int>(len));
          }
          return SRTP_STATUS_SELFTEST_FAIL;
        }
      } else {
        close_run();
        state = bit;
        len = 1;
      }
    }
  }
  // The last run is ended by the end of the sample, not by a bit change, so it still has to be
  // counted.
  close_run();
  for (int i = 0; i < 6; ++i) {
    // Ones and zeros must each meet the same inclusive limits: 2315 to 2685 runs of length 1, for
    // instance.
    if (runs[i] < lo[i] || runs[i] > hi[i] || gaps[i] < lo[i] || gaps[i] > hi[i]) {
      srtp_debug_trace(srtp_mod_stat, "%s: stat: failed run/gap test\n");
      return SRTP_STATUS_SELFTEST_FAIL;
    }
  }
  return SRTP_STATUS_OK;
}

srtp_status_t rng_check_source(srtp_rand_source_fn source) {
  uint8_t data[SRTP_STAT_TEST_BYTES];
  // The sample size must stay a multiple of 50, or the last piece would write past the buffer.
  for (uint32_t off = 0; off < SRTP_STAT_TEST_BYTES; off += 50) {
    srtp_status_t st = source(data + off, 50);
    if (st != SRTP_STATUS_OK) {
      srtp_debug_trace(srtp_mod_stat, "%s: couldn't get rand bytes: %d\n", static_cast<int>(st));
      return st;
    }
  }
  srtp_status_t st = rng_check_monobit(data);
  if (st == SRTP_STATUS_OK) st = rng_check_poker(data);
  if (st == SRTP_STATUS_OK) st = rng_check_runs(data);
  if (st == SRTP_STATUS_OK) srtp_debug_trace(srtp_mod_stat, "%s: passed random stat test\n");
  bytes_wipe(data, sizeof data);
  return st;
}

// A sound source can fail a statistical test by chance, hence the repeats. An error from the
// source itself is retried the same way.
srtp_status_t rng_check_source_retry(srtp_rand_source_fn source, uint32_t tries) {
  srtp_status_t st = SRTP_STATUS_SELFTEST_FAIL;
  for (uint32_t i = 0; i < tries; ++i) {
    st = rng_check_source(source);
    if (st == SRTP_STATUS_OK) return SRTP_STATUS_OK;
    srtp_debug_trace(srtp_mod_stat, "%s: failed stat test (try number %d)\n\n", static_cast<int>(i));
  }
  return st;
}
