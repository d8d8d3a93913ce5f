/*
 * Makes a messaging record for tests and draws random seeds from one generator that is itself
 * seeded once.
 */
#include "support/msg_fixture.h"

#include <random>

uint32_t test_random_seed() {
  static std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

tulo_msg_cmn_t* test_msg_cmn_new() {
  tulo_msg_cmn_t* cmn = nullptr;
  return tulo_msg_cmn_init(0, &cmn, 0) == 1 ? cmn : nullptr;
}
