#include "support/msg_fixture.h"

#include <random>

uint32_t test_random_seed() {
  static std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

tulo_msg_cmn_t* test_msg_cmn_new() {
  for (int i = 0; i < 50; i++) {
    tulo_msg_cmn_t* cmn = nullptr;
    if (tulo_msg_cmn_init(0, &cmn, test_random_seed()) == 1) return cmn;
  }
  return nullptr;
}
