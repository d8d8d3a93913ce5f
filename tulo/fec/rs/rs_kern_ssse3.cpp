// SSSE3 path: 16 byte columns per vector, products by split-nibble PSHUFB
// look-ups (c x x = T_lo[x & 15] ^ T_hi[x >> 4]).
#include "tulo/fec/rs/rs_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "tulo/fec/rs/rs_tables.h"

#define RS_TGT __attribute__((target("ssse3")))
#define RS_VI RS_TGT RS_FORCE_INLINE static inline

namespace {

struct V {
  using reg = __m128i;
  struct cst {
    __m128i lo, hi;
  };
  struct spl {
    __m128i lo, hi;
  };
  using cword = const uint8_t*;  // product operand kept per call: the tables
  static constexpr int32_t W = 16;

  RS_VI reg zero() { return _mm_setzero_si128(); }
  RS_VI reg load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  RS_VI void store(uint8_t* p, reg v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  // No byte masks: the kernels take partial vectors through a local copy.
  using mask_t = int32_t;
  static constexpr bool masked = false;
  RS_VI mask_t full_mask() { return 0; }
  RS_VI mask_t part_mask(int32_t) { return 0; }
  RS_VI reg load_m(const uint8_t* p, mask_t) { return load(p); }
  RS_VI void store_m(uint8_t* p, reg v, mask_t) { store(p, v); }
  RS_VI reg vxor(reg a, reg b) { return _mm_xor_si128(a, b); }
  RS_VI cst cst_of(cword t) {
    return {_mm_load_si128(reinterpret_cast<const __m128i*>(t)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16))};
  }
  RS_VI cword cword_of(uint8_t c) { return rs_tables.nibble[c]; }
  RS_VI cst constant(uint8_t c) { return cst_of(cword_of(c)); }
  RS_VI spl split(reg x) {
    const __m128i m = _mm_set1_epi8(0x0F);
    return {_mm_and_si128(x, m), _mm_and_si128(_mm_srli_epi64(x, 4), m)};
  }
  // The tables kept in registers once loaded: the compiler copies them for
  // each further vector instead of loading them again.
  RS_VI cst cst_held(cword t) {
    cst c = cst_of(t);
    asm("" : "+x"(c.lo), "+x"(c.hi));
    return c;
  }
  RS_VI reg mul(const cst& c, const spl& s) {
    return _mm_xor_si128(_mm_shuffle_epi8(c.lo, s.lo), _mm_shuffle_epi8(c.hi, s.hi));
  }
  RS_VI reg mul_add(const cst& c, const spl& s, reg a) { return _mm_xor_si128(a, mul(c, s)); }
  RS_VI reg mul_add2(const cst& c, const spl& s, reg a, reg b) { return _mm_xor_si128(_mm_xor_si128(a, b), mul(c, s)); }

  // The decoder's products with the accumulators in registers (see
  // dec_pass_r): written out, so that a row vector's nibbles, one scratch
  // register and every accumulator of a pass are all that is live and the
  // tables and the nibble mask are read as instruction operands. Compiled
  // from intrinsics the accumulators spill (8 ops per product at Q = 6).
  static constexpr bool reg_products = true;
  RS_VI spl split_r(const uint8_t* p) {
    alignas(16) static constexpr uint8_t lo_mask[16] = {15, 15, 15, 15, 15, 15, 15, 15,
                                                        15, 15, 15, 15, 15, 15, 15, 15};
    reg lo;
    reg hi;
    asm("movdqu %[x], %[lo]\n\t"
        "movdqa %[lo], %[hi]\n\t"
        "psrlw $4, %[hi]\n\t"
        "pand %[m], %[lo]\n\t"
        "pand %[m], %[hi]"
        : [lo] "=&x"(lo), [hi] "=&x"(hi)
        : [x] "m"(*reinterpret_cast<const __m128i_u*>(p)), [m] "m"(*reinterpret_cast<const __m128i*>(lo_mask)));
    return {lo, hi};
  }
  RS_VI reg mul_r(cword t, const spl& s) {
    reg a;
    reg x;
    asm("movdqa %[tl], %[a]\n\t"
        "pshufb %[lo], %[a]\n\t"
        "movdqa %[th], %[x]\n\t"
        "pshufb %[hi], %[x]\n\t"
        "pxor %[x], %[a]"
        : [a] "=&x"(a), [x] "=&x"(x)
        : [tl] "m"(*reinterpret_cast<const __m128i*>(t)), [th] "m"(*reinterpret_cast<const __m128i*>(t + 16)),
          [lo] "x"(s.lo), [hi] "x"(s.hi));
    return a;
  }
  RS_VI void mul_add_r(cword t, const spl& s, reg& a) {
    reg x;
    asm("movdqa %[tl], %[x]\n\t"
        "pshufb %[lo], %[x]\n\t"
        "pxor %[x], %[a]\n\t"
        "movdqa %[th], %[x]\n\t"
        "pshufb %[hi], %[x]\n\t"
        "pxor %[x], %[a]"
        : [a] "+x"(a), [x] "=&x"(x)
        : [tl] "m"(*reinterpret_cast<const __m128i*>(t)), [th] "m"(*reinterpret_cast<const __m128i*>(t + 16)),
          [lo] "x"(s.lo), [hi] "x"(s.hi));
  }
};

#include "tulo/fec/rs/rs_kern_body.inc"

}  // namespace

const rs_kern_ops_t rs_kern_ops_ssse3 = kern_ops();

#endif
