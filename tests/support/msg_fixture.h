// A messaging record of one instance on a random free port range, as the
// main loop would get it (tests run in parallel: never a fixed base).
#pragma once

#include <cstdint>

#include "tulo/runtime/tulo_msg.h"

// Random seeds until a range binds (at most 50 tries); null when none did.
tulo_msg_cmn_t* test_msg_cmn_new();
// A random seed for tulo_msg_cmn_init (process random source, not random()).
uint32_t test_random_seed();
