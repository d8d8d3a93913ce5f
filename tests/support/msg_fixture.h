// A messaging record of one instance, as the main loop would get it.
#pragma once

#include <cstdint>

#include "tulo/runtime/tulo_msg.h"

// Null when the record could not be made.
tulo_msg_cmn_t* test_msg_cmn_new();
// A random seed from the process random source (not random()).
uint32_t test_random_seed();
