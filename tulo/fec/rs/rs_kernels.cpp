/*
 * Decides which kernel set the Reed-Solomon codec runs on this CPU and hands out its function
 * table. rs_kern_active asks rs_isa_active, which on its first call picks the fastest supported
 * path and has rs_kern_check compare it with the scalar one; both results then stay fixed in
 * function-local statics. The check must not call either of these two, since re-entering the
 * initialiser of a static is undefined. A null table stands for the scalar path.
 */
#include "tulo/fec/rs/rs_kernels.h"

#include <initializer_list>

#include "tulo/fec/rs/rs_kern_check.h"
#include "tulo/runtime/dblog.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_FEC_C";

bool rs_cpu_has(rs_isa_t isa) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  switch (isa) {
    case RS_ISA_SCALAR:
      return true;
    case RS_ISA_SSSE3:
      return __builtin_cpu_supports("ssse3");
    case RS_ISA_AVX2:
      return __builtin_cpu_supports("avx2");
    case RS_ISA_AVX2_GFNI:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
    case RS_ISA_AVX512:
      // AVX-512F has no byte shuffle; the 64-byte PSHUFB comes with AVX-512BW, so both bits are
      // needed.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case RS_ISA_AVX512_GFNI:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("gfni");
    default:
      return false;
  }
#else
  return isa == RS_ISA_SCALAR;
#endif
}

rs_isa_t rs_pick() {
  // Fastest first: GF2P8AFFINEQB does a product in one instruction, PSHUFB
  // needs two look-ups, a split and a merge.
  for (rs_isa_t isa : {RS_ISA_AVX512_GFNI, RS_ISA_AVX512, RS_ISA_AVX2_GFNI, RS_ISA_AVX2, RS_ISA_SSSE3}) {
    if (rs_cpu_has(isa)) {
      return isa;
    }
  }
  return RS_ISA_SCALAR;
}

// The fastest path, unless its kernels differ from the scalar path on the
// check blocks (a compiler's wrong vector code gives wrong parity, no
// fault): then the scalar path.
rs_isa_t rs_pick_checked() {
  const rs_isa_t isa = rs_pick();
  if (rs_kern_check(rs_kern_vec(isa))) {
    return isa;
  }
  dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: %s kernels differ from the scalar path, using the scalar path", TULO_FN3,
               rs_isa_name(isa));
  return RS_ISA_SCALAR;
}

}  // namespace

const char* rs_isa_name(rs_isa_t isa) {
  switch (isa) {
    case RS_ISA_SCALAR:
      return "scalar";
    case RS_ISA_SSSE3:
      return "ssse3";
    case RS_ISA_AVX2:
      return "avx2";
    case RS_ISA_AVX2_GFNI:
      return "avx2_gfni";
    case RS_ISA_AVX512:
      return "avx512";
    case RS_ISA_AVX512_GFNI:
      return "avx512_gfni";
    default:
      return "?";
  }
}

bool rs_isa_supported(rs_isa_t isa) { return isa >= RS_ISA_SCALAR && isa < RS_ISA_COUNT && rs_cpu_has(isa); }

rs_isa_t rs_isa_active() {
  // Threads that arrive during the first call wait until the choice and its check are done, so one
  // path serves the whole process and a failed check is logged at most once.
  static const rs_isa_t active = rs_pick_checked();
  return active;
}

int32_t rs_par_index(uint32_t p) {
  for (int32_t i = 0; i < RS_NPAR; i++) {
    if (rs_par_list[i] == p) {
      return i;
    }
  }
  return -1;
}

const rs_kern_ops_t* rs_kern_vec(rs_isa_t isa) {
  // Tested before the table is chosen, so that kernels whose instructions this CPU lacks are not
  // handed out; values outside the enum end here too.
  if (isa == RS_ISA_SCALAR || !rs_isa_supported(isa)) {
    return nullptr;
  }
#if defined(__x86_64__) || defined(__i386__)
  switch (isa) {
    case RS_ISA_SSSE3:
      return &rs_kern_ops_ssse3;
    case RS_ISA_AVX2:
      return &rs_kern_ops_avx2;
    case RS_ISA_AVX2_GFNI:
      return &rs_kern_ops_avx2_gfni;
    case RS_ISA_AVX512:
      return &rs_kern_ops_avx512;
    case RS_ISA_AVX512_GFNI:
      return &rs_kern_ops_avx512_gfni;
    default:
      break;
  }
#endif
  return nullptr;
}

const rs_kern_ops_t* rs_kern_active() {
  static const rs_kern_ops_t* ops = rs_kern_vec(rs_isa_active());
  return ops;
}
