// AVX-512BW path: 64 byte columns per vector, split-nibble PSHUFB products
// merged with three-way XORs (VPTERNLOG); byte masks for partial vectors.
#include "tulo/fec/rs/rs_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "tulo/fec/rs/rs_tables.h"

#define RS_TGT __attribute__((target("avx512f,avx512bw")))
#define RS_VI RS_TGT RS_FORCE_INLINE static inline

namespace {

struct V {
  using reg = __m512i;
  struct cst {
    __m512i lo, hi;
  };
  struct spl {
    __m512i lo, hi;
  };
  using cword = const uint8_t*;  // product operand kept per call: the tables
  static constexpr int32_t W = 64;

  RS_VI reg zero() { return _mm512_setzero_si512(); }
  RS_VI reg load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  RS_VI void store(uint8_t* p, reg v) { _mm512_storeu_si512(p, v); }
  // Byte masks for the last, partial vector of a row: masked-off bytes are
  // neither read nor written.
  using mask_t = __mmask64;
  static constexpr bool masked = true;
  RS_VI mask_t full_mask() { return ~0ULL; }
  RS_VI mask_t part_mask(int32_t n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }
  RS_VI reg load_m(const uint8_t* p, mask_t m) { return _mm512_maskz_loadu_epi8(m, p); }
  RS_VI void store_m(uint8_t* p, reg v, mask_t m) { _mm512_mask_storeu_epi8(p, m, v); }
  // VPTERNLOG as a two-way XOR: an opaque builtin the compiler keeps in
  // place.
  RS_VI reg vxor(reg a, reg b) { return _mm512_ternarylogic_epi64(a, b, b, 0x3C); }
  // The all-ones zero-masking forms are the plain instructions; gcc 12
  // warns falsely about the undefined source of the unmasked intrinsics.
  RS_VI cst cst_of(cword t) {
    const __m128i* p = reinterpret_cast<const __m128i*>(t);
    return {_mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(p)),
            _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(p + 1))};
  }
  RS_VI cword cword_of(uint8_t c) { return rs_tables.nibble[c]; }
  RS_VI cst constant(uint8_t c) { return cst_of(cword_of(c)); }
  RS_VI spl split(reg x) {
    const __m512i m = _mm512_set1_epi8(0x0F);
    return {_mm512_and_si512(x, m), _mm512_and_si512(_mm512_maskz_srli_epi64(0xFF, x, 4), m)};
  }
  RS_VI reg mul(const cst& c, const spl& s) {
    return vxor(_mm512_shuffle_epi8(c.lo, s.lo), _mm512_shuffle_epi8(c.hi, s.hi));
  }
  RS_VI reg mul_add(const cst& c, const spl& s, reg a) {
    return _mm512_ternarylogic_epi64(a, _mm512_shuffle_epi8(c.lo, s.lo), _mm512_shuffle_epi8(c.hi, s.hi), 0x96);
  }
  RS_VI reg mul_add2(const cst& c, const spl& s, reg a, reg b) {
    return _mm512_ternarylogic_epi64(vxor(a, b), _mm512_shuffle_epi8(c.lo, s.lo), _mm512_shuffle_epi8(c.hi, s.hi),
                                     0x96);
  }
};

#include "tulo/fec/rs/rs_kern_body.inc"

}  // namespace

const rs_kern_ops_t rs_kern_ops_avx512 = kern_ops();

#endif
