// AVX-512 + GFNI path: 64 byte columns per vector, one GF2P8AFFINEQB per
// product (multiplication by c in the 0x11D field as an 8 x 8 bit matrix),
// three-way XORs (VPTERNLOG) and byte masks for partial vectors.
#include "tulo/fec/rs/rs_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "tulo/fec/rs/rs_tables.h"

#define RS_TGT __attribute__((target("avx512f,avx512bw,gfni")))
#define RS_VI RS_TGT RS_FORCE_INLINE static inline

namespace {

struct V {
  using reg = __m512i;
  using cst = __m512i;
  using spl = __m512i;
  using cword = uint64_t;  // product operand kept per call: the bit matrix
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
  RS_VI cst cst_of(cword w) { return _mm512_set1_epi64(static_cast<long long>(w)); }
  RS_VI cword cword_of(uint8_t c) { return rs_tables.affine[c]; }
  RS_VI cst constant(uint8_t c) { return cst_of(cword_of(c)); }
  RS_VI spl split(reg x) { return x; }
  RS_VI reg mul(cst c, const spl& s) {
    RS_GFNI_IN_REG(c);
    return _mm512_gf2p8affine_epi64_epi8(s, c, 0);
  }
  RS_VI reg mul_add(const cst& c, const spl& s, reg a) { return vxor(a, mul(c, s)); }
  RS_VI reg mul_add2(const cst& c, const spl& s, reg a, reg b) {
    return _mm512_ternarylogic_epi64(a, b, mul(c, s), 0x96);
  }
};

#include "tulo/fec/rs/rs_kern_body.inc"

}  // namespace

const rs_kern_ops_t rs_kern_ops_avx512_gfni = kern_ops();

#endif
