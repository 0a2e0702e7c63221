// The vector exp for AVX2 with FMA, four lanes at a time. Built with -mavx2 -mfma: the
// fused multiply-adds are the intrinsics below, each one the C library's own, and
// -ffp-contract=off keeps the compiler from adding any.

#include <immintrin.h>

#include <cmath>

#include "exp.hpp"

namespace qel::vecmath {
namespace {

// One vector of four lanes; lanes outside 2^-54 <= |x| < 512 (NaN included) are redone
// by the library after the store.
inline void four(const ExpTable& t, const double* x, double* y) {
    const __m256d v = _mm256_loadu_pd(x);
    const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
    const __m256d in = _mm256_and_pd(_mm256_cmp_pd(a, _mm256_set1_pd(0x1p-54), _CMP_GE_OQ),
                                     _mm256_cmp_pd(a, _mm256_set1_pd(512.0), _CMP_LT_OQ));
    const __m256d shift = _mm256_set1_pd(0x1.8p52);
    const __m256d kd0 = _mm256_fmadd_pd(v, _mm256_set1_pd(0x1.71547652b82fep7), shift);
    const __m256i ki = _mm256_castpd_si256(kd0);
    const __m256d kd = _mm256_sub_pd(kd0, shift);
    __m256d r = _mm256_fmadd_pd(kd, _mm256_set1_pd(-0x1.62e42fefa0000p-8), v);
    r = _mm256_fmadd_pd(kd, _mm256_set1_pd(-0x1.cf79abc9e3b3ap-47), r);
    const __m256i j = _mm256_and_si256(ki, _mm256_set1_epi64x(127));
    const __m256d tail = _mm256_i64gather_pd(t.tail, j, 8);
    const __m256i sbits = _mm256_add_epi64(
        _mm256_i64gather_epi64(reinterpret_cast<const long long*>(t.scale_bits), j, 8),
        _mm256_slli_epi64(ki, 45));
    const __m256d scale = _mm256_castsi256_pd(sbits);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p23 = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.555555555543cp-3),
                                        _mm256_set1_pd(0x1.ffffffffffdbdp-2));
    const __m256d p45 = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.1111167a4d017p-7),
                                        _mm256_set1_pd(0x1.55555cf172b91p-5));
    __m256d tmp = _mm256_fmadd_pd(p23, r2, _mm256_add_pd(tail, r));
    tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), p45, tmp);
    _mm256_storeu_pd(y, _mm256_fmadd_pd(scale, tmp, scale));
    const int mask = _mm256_movemask_pd(in);
    if (mask != 0xf) {
        double xs[4];
        _mm256_storeu_pd(xs, v);
        for (int l = 0; l < 4; ++l)
            if (!(mask & (1 << l))) y[l] = std::exp(xs[l]);
    }
}

}  // namespace

void exp_lanes_avx2(const ExpTable& t, const double* x, double* y, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) four(t, x + i, y + i);
    if (i < n) {
        // The last lanes through a full vector whose spare lanes hold 1.
        double xs[4] = {1.0, 1.0, 1.0, 1.0}, ys[4];
        for (std::size_t l = 0; i + l < n; ++l) xs[l] = x[i + l];
        four(t, xs, ys);
        for (std::size_t l = 0; i + l < n; ++l) y[i + l] = ys[l];
    }
}

}  // namespace qel::vecmath
