// AVX2 + GFNI path: 32 byte columns per vector, one GF2P8AFFINEQB per
// product (multiplication by c in the 0x11D field as an 8 x 8 bit matrix).
#include "tulo/fec/rs/rs_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "tulo/fec/rs/rs_tables.h"

#define RS_TGT __attribute__((target("avx2,gfni")))
#define RS_VI RS_TGT RS_FORCE_INLINE static inline

namespace {

struct V {
  using reg = __m256i;
  using cst = __m256i;
  using spl = __m256i;
  using cword = uint64_t;  // product operand kept per call: the bit matrix
  static constexpr int32_t W = 32;

  RS_VI reg zero() { return _mm256_setzero_si256(); }
  RS_VI reg load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  RS_VI void store(uint8_t* p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  // No byte masks: the kernels take partial vectors through a local copy.
  using mask_t = int32_t;
  static constexpr bool masked = false;
  RS_VI mask_t full_mask() { return 0; }
  RS_VI mask_t part_mask(int32_t) { return 0; }
  RS_VI reg load_m(const uint8_t* p, mask_t) { return load(p); }
  RS_VI void store_m(uint8_t* p, reg v, mask_t) { store(p, v); }
  RS_VI reg vxor(reg a, reg b) { return _mm256_xor_si256(a, b); }
  RS_VI cst cst_of(cword w) { return _mm256_set1_epi64x(static_cast<long long>(w)); }
  RS_VI cword cword_of(uint8_t c) { return rs_tables.affine[c]; }
  RS_VI cst constant(uint8_t c) { return cst_of(cword_of(c)); }
  RS_VI spl split(reg x) { return x; }
  RS_VI reg mul(cst c, const spl& s) {
    RS_GFNI_IN_REG(c);
    return _mm256_gf2p8affine_epi64_epi8(s, c, 0);
  }
  RS_VI reg mul_add(const cst& c, const spl& s, reg a) { return _mm256_xor_si256(a, mul(c, s)); }
  RS_VI reg mul_add2(const cst& c, const spl& s, reg a, reg b) {
    return _mm256_xor_si256(_mm256_xor_si256(a, b), mul(c, s));
  }
};

#include "tulo/fec/rs/rs_kern_body.inc"

}  // namespace

const rs_kern_ops_t rs_kern_ops_avx2_gfni = kern_ops();

#endif
