// The vector pow for AVX2 with FMA, four lanes at a time. Built with -mavx2 -mfma: the
// fused multiply-adds are the intrinsics below, each one the C library's own, and
// -ffp-contract=off keeps the compiler from adding any.

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "pow.hpp"

namespace qel::vecmath {
namespace {

// pow(x, y) of four lanes into out[0 .. live); lanes outside the range (NaN included)
// are redone by the library after the store.
inline void four(const PowTable& t, const ExpTable& e, __m256d x, __m256d y, double* out,
                 int live) {
    // In range: x positive and normal, 2^-65 <= |y| < 2^63.
    const __m256d ay = _mm256_andnot_pd(_mm256_set1_pd(-0.0), y);
    const __m256d x_max = _mm256_set1_pd(0x1.fffffffffffffp1023);
    __m256d in = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(0x1p-1022), _CMP_GE_OQ),
                               _mm256_cmp_pd(x, x_max, _CMP_LE_OQ));
    in = _mm256_and_pd(in, _mm256_and_pd(_mm256_cmp_pd(ay, _mm256_set1_pd(0x1p-65), _CMP_GE_OQ),
                                         _mm256_cmp_pd(ay, _mm256_set1_pd(0x1p63), _CMP_LT_OQ)));

    // log x = k ln 2 + log c + log(z / c), with x = 2^k z and the subinterval i of z
    // counted from 0x1.69555p-1 in the bits of x.
    const __m256i ix = _mm256_castpd_si256(x);
    const __m256i tmp = _mm256_sub_epi64(ix, _mm256_set1_epi64x(0x3fe6955500000000));
    const __m256i i = _mm256_and_si256(_mm256_srli_epi64(tmp, 45), _mm256_set1_epi64x(127));
    // k is the top 12 bits of tmp, signed; with the sign bit flipped they are k + 2048,
    // which the low bits of 2^52 + 2048 + k hold exactly.
    const __m256i kbits = _mm256_or_si256(
        _mm256_xor_si256(_mm256_srli_epi64(tmp, 52), _mm256_set1_epi64x(0x800)),
        _mm256_set1_epi64x(0x4330000000000000));
    const __m256d kd = _mm256_sub_pd(_mm256_castsi256_pd(kbits), _mm256_set1_pd(0x1p52 + 2048.0));
    const __m256i iz = _mm256_sub_epi64(
        ix, _mm256_and_si256(tmp, _mm256_set1_epi64x(static_cast<long long>(0xfff0000000000000u))));
    const __m256d z = _mm256_castsi256_pd(iz);
    const __m256d invc = _mm256_i64gather_pd(t.invc, i, 8);
    const __m256d logc = _mm256_i64gather_pd(t.logc, i, 8);
    const __m256d logctail = _mm256_i64gather_pd(t.logctail, i, 8);
    // r = z / c - 1, exact.
    const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
    // k ln 2 + log c in two parts: ln 2 = 0x1.62e42fefa3800p-1 + 0x1.ef35793c76730p-45.
    const __m256d t1 = _mm256_fmadd_pd(kd, _mm256_set1_pd(0x1.62e42fefa3800p-1), logc);
    const __m256d lo1 = _mm256_fmadd_pd(kd, _mm256_set1_pd(0x1.ef35793c76730p-45), logctail);
    // The polynomial's coefficients, A0 = -1/2 first.
    const __m256d ar = _mm256_mul_pd(r, _mm256_set1_pd(-0x1p-1));
    const __m256d p12 = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.0000000000006p-1),
                                        _mm256_set1_pd(-0x1.5555555555560p-1));
    const __m256d p34 = _mm256_fmadd_pd(r, _mm256_set1_pd(-0x1.555555529a47ap-1),
                                        _mm256_set1_pd(0x1.999999959554ep-1));
    const __m256d p56 = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.0002b8b263fc3p+0),
                                        _mm256_set1_pd(-0x1.2495b9b4845e9p+0));
    const __m256d t2 = _mm256_add_pd(r, t1);
    const __m256d ar2 = _mm256_mul_pd(r, ar);
    const __m256d ar3 = _mm256_mul_pd(r, ar2);
    const __m256d lo2 = _mm256_add_pd(_mm256_sub_pd(t1, t2), r);
    const __m256d lo3 = _mm256_fmsub_pd(ar, r, ar2);
    const __m256d hi = _mm256_add_pd(t2, ar2);
    const __m256d lo4 = _mm256_add_pd(_mm256_sub_pd(t2, hi), ar2);
    __m256d q = _mm256_fmadd_pd(p56, ar2, p34);
    q = _mm256_fmadd_pd(ar2, q, p12);
    __m256d lo = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(lo1, lo2), lo3), lo4);
    lo = _mm256_fmadd_pd(ar3, q, lo);
    const __m256d lhi = _mm256_add_pd(hi, lo);
    const __m256d llo = _mm256_add_pd(_mm256_sub_pd(hi, lhi), lo);
    // y log x = ehi + elo.
    const __m256d ehi = _mm256_mul_pd(y, lhi);
    const __m256d elo = _mm256_fmadd_pd(y, llo, _mm256_fmsub_pd(lhi, y, ehi));
    // And in range: 2^-54 <= |ehi| < 512, where exp's steps hold.
    const __m256d ae = _mm256_andnot_pd(_mm256_set1_pd(-0.0), ehi);
    in = _mm256_and_pd(in, _mm256_and_pd(_mm256_cmp_pd(ae, _mm256_set1_pd(0x1p-54), _CMP_GE_OQ),
                                         _mm256_cmp_pd(ae, _mm256_set1_pd(512.0), _CMP_LT_OQ)));

    // exp(ehi + elo): the steps of the vector exp, with elo added to its r.
    const __m256d shift = _mm256_set1_pd(0x1.8p52);
    const __m256d kd0 = _mm256_fmadd_pd(ehi, _mm256_set1_pd(0x1.71547652b82fep7), shift);
    const __m256i ki = _mm256_castpd_si256(kd0);
    const __m256d kn = _mm256_sub_pd(kd0, shift);
    __m256d er = _mm256_fmadd_pd(kn, _mm256_set1_pd(-0x1.62e42fefa0000p-8), ehi);
    er = _mm256_fmadd_pd(kn, _mm256_set1_pd(-0x1.cf79abc9e3b3ap-47), er);
    er = _mm256_add_pd(elo, er);
    const __m256i j = _mm256_and_si256(ki, _mm256_set1_epi64x(127));
    const __m256d tail = _mm256_i64gather_pd(e.tail, j, 8);
    const __m256i sbits = _mm256_add_epi64(
        _mm256_i64gather_epi64(reinterpret_cast<const long long*>(e.scale_bits), j, 8),
        _mm256_slli_epi64(ki, 45));
    const __m256d scale = _mm256_castsi256_pd(sbits);
    const __m256d p23 = _mm256_fmadd_pd(er, _mm256_set1_pd(0x1.555555555543cp-3),
                                        _mm256_set1_pd(0x1.ffffffffffdbdp-2));
    const __m256d rt = _mm256_add_pd(er, tail);
    const __m256d r2 = _mm256_mul_pd(er, er);
    const __m256d p45 = _mm256_fmadd_pd(er, _mm256_set1_pd(0x1.1111167a4d017p-7),
                                        _mm256_set1_pd(0x1.55555cf172b91p-5));
    __m256d s = _mm256_fmadd_pd(p23, r2, rt);
    s = _mm256_fmadd_pd(p45, _mm256_mul_pd(r2, r2), s);
    const __m256d result = _mm256_fmadd_pd(s, scale, scale);

    double res[4];
    _mm256_storeu_pd(res, result);
    const int mask = _mm256_movemask_pd(in);
    if ((mask & ((1 << live) - 1)) != (1 << live) - 1) {
        double xs[4], ys[4];
        _mm256_storeu_pd(xs, x);
        _mm256_storeu_pd(ys, y);
        for (int l = 0; l < live; ++l)
            if (!(mask & (1 << l))) res[l] = std::pow(xs[l], ys[l]);
    }
    for (int l = 0; l < live; ++l) out[l] = res[l];
}

// The last lanes through a full vector; its spare lanes (x = 2, y = 1.5) are in range.
inline __m256d load_part(const double* p, std::size_t n, double spare) {
    double v[4] = {spare, spare, spare, spare};
    for (std::size_t l = 0; l < n; ++l) v[l] = p[l];
    return _mm256_loadu_pd(v);
}

}  // namespace

void pow_lanes_avx2(const PowTable& t, const ExpTable& e, const double* x, const double* y,
                    double* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        four(t, e, _mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i), out + i, 4);
    if (i < n)
        four(t, e, load_part(x + i, n - i, 2.0), load_part(y + i, n - i, 1.5), out + i,
             static_cast<int>(n - i));
}

void pow_lanes_avx2(const PowTable& t, const ExpTable& e, const double* x, double y,
                    double* out, std::size_t n) {
    const __m256d vy = _mm256_set1_pd(y);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) four(t, e, _mm256_loadu_pd(x + i), vy, out + i, 4);
    if (i < n) four(t, e, load_part(x + i, n - i, 2.0), vy, out + i, static_cast<int>(n - i));
}

}  // namespace qel::vecmath
