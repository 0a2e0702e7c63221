// The vector exp for AVX-512, eight lanes at a time. Built with -mavx512f: the fused
// multiply-adds are the intrinsics below, each one the C library's own, and
// -ffp-contract=off keeps the compiler from adding any.

#include <immintrin.h>

#include <cmath>

#include "exp.hpp"

namespace qel::vecmath {
namespace {

// The lanes of `live` of one vector; those outside 2^-54 <= |x| < 512 (NaN included) are
// redone by the library after the store.
inline void eight(const ExpTable& t, const double* x, double* y, __mmask8 live) {
    const __m512d v = _mm512_mask_loadu_pd(_mm512_set1_pd(1.0), live, x);
    const __m512d a = _mm512_abs_pd(v);
    const __mmask8 in = _mm512_cmp_pd_mask(a, _mm512_set1_pd(0x1p-54), _CMP_GE_OQ) &
                        _mm512_cmp_pd_mask(a, _mm512_set1_pd(512.0), _CMP_LT_OQ);
    const __m512d shift = _mm512_set1_pd(0x1.8p52);
    const __m512d kd0 = _mm512_fmadd_pd(v, _mm512_set1_pd(0x1.71547652b82fep7), shift);
    const __m512i ki = _mm512_castpd_si512(kd0);
    const __m512d kd = _mm512_sub_pd(kd0, shift);
    __m512d r = _mm512_fmadd_pd(kd, _mm512_set1_pd(-0x1.62e42fefa0000p-8), v);
    r = _mm512_fmadd_pd(kd, _mm512_set1_pd(-0x1.cf79abc9e3b3ap-47), r);
    const __m512i j = _mm512_and_epi64(ki, _mm512_set1_epi64(127));
    // The masked forms, with every lane on, name their pass-through vectors; GCC's plain
    // forms leave them undefined and warn about it.
    const __m512i zero = _mm512_setzero_si512();
    const __m512d tail = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, j, t.tail, 8);
    const __m512i sbits = _mm512_add_epi64(
        _mm512_mask_i64gather_epi64(zero, 0xff, j, t.scale_bits, 8),
        _mm512_mask_slli_epi64(zero, 0xff, ki, 45));
    const __m512d scale = _mm512_castsi512_pd(sbits);
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d p23 = _mm512_fmadd_pd(r, _mm512_set1_pd(0x1.555555555543cp-3),
                                        _mm512_set1_pd(0x1.ffffffffffdbdp-2));
    const __m512d p45 = _mm512_fmadd_pd(r, _mm512_set1_pd(0x1.1111167a4d017p-7),
                                        _mm512_set1_pd(0x1.55555cf172b91p-5));
    __m512d tmp = _mm512_fmadd_pd(p23, r2, _mm512_add_pd(tail, r));
    tmp = _mm512_fmadd_pd(_mm512_mul_pd(r2, r2), p45, tmp);
    _mm512_mask_storeu_pd(y, live, _mm512_fmadd_pd(scale, tmp, scale));
    const unsigned out = static_cast<unsigned>(live & static_cast<__mmask8>(~in));
    if (out != 0) {
        double xs[8];
        _mm512_storeu_pd(xs, v);
        for (int l = 0; l < 8; ++l)
            if (out & (1u << l)) y[l] = std::exp(xs[l]);
    }
}

}  // namespace

void exp_lanes_avx512(const ExpTable& t, const double* x, double* y, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) eight(t, x + i, y + i, 0xff);
    if (i < n) eight(t, x + i, y + i, static_cast<__mmask8>((1u << (n - i)) - 1u));
}

}  // namespace qel::vecmath
