// Masked AVX-512 arithmetic that raises no floating-point flag in the lanes
// it masks out, with any compiler: where the compiler computes those lanes
// (NIMBRA_MASKED_LANES_COMPUTED), both operands are zero there first, and
// 0 + 0, 0 - 0 and 0 * 0 raise nothing.
#pragma once

#include <immintrin.h>

#include "../common/platform.hpp"

namespace nimbra::vector::lanes {

#define NIMBRA_AVX512_LANES [[gnu::target("avx512f"), gnu::always_inline]] inline

NIMBRA_AVX512_LANES __m512 only(__mmask16 m, __m512 v) {
#if NIMBRA_MASKED_LANES_COMPUTED
    return _mm512_maskz_mov_ps(m, v);
#else
    (void)m;
    return v;
#endif
}

NIMBRA_AVX512_LANES __m512 add(__mmask16 m, __m512 a, __m512 b) {
    return _mm512_maskz_add_ps(m, only(m, a), only(m, b));
}
NIMBRA_AVX512_LANES __m512 sub(__mmask16 m, __m512 a, __m512 b) {
    return _mm512_maskz_sub_ps(m, only(m, a), only(m, b));
}
NIMBRA_AVX512_LANES __m512 mul(__mmask16 m, __m512 a, __m512 b) {
    return _mm512_maskz_mul_ps(m, only(m, a), only(m, b));
}

#undef NIMBRA_AVX512_LANES

}  // namespace nimbra::vector::lanes
