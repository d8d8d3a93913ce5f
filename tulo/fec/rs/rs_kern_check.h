// Start-up check of a vector kernel path: its encoders and decoders on a
// fixed block against the scalar reference path, so that a path a compiler
// got wrong is never used.
#pragma once

#include "tulo/fec/rs/rs_kernels.h"

// True when every encoder and decoder of ops gives the scalar path's bytes
// on the check blocks (data-row counts on both sides of each path's choice
// of method, whole, interleaved and partial vectors; each decoder with P,
// 1 and P - 1 lost rows, among the data rows, the parity rows and both;
// each encoder and decoder again on a block that starts off a vector
// boundary);
// also true when the blocks cannot be allocated (nothing checked). Builds
// the tables.
[[nodiscard]] bool rs_kern_check(const rs_kern_ops_t* ops);
