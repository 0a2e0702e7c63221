// The vector pow for AVX-512, eight lanes at a time. Built with -mavx512f: the fused
// multiply-adds are the intrinsics below, each one the C library's own, and
// -ffp-contract=off keeps the compiler from adding any.

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "pow.hpp"

namespace qel::vecmath {
namespace {

inline __m512d gather(const double* table, __m512i i) {
    // The masked form, with every lane on, names its pass-through vector; GCC's plain
    // form leaves it undefined and warns about it.
    return _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, i, table, 8);
}

// pow(x, y) of the lanes of `live` into out; lanes outside the range (NaN included) are
// redone by the library after the store.
inline void eight(const PowTable& t, const ExpTable& e, __m512d x, __m512d y, double* out,
                  __mmask8 live) {
    // In range: x positive and normal, 2^-65 <= |y| < 2^63.
    const __m512d ay = _mm512_abs_pd(y);
    __mmask8 in = _mm512_cmp_pd_mask(x, _mm512_set1_pd(0x1p-1022), _CMP_GE_OQ) &
                  _mm512_cmp_pd_mask(x, _mm512_set1_pd(0x1.fffffffffffffp1023), _CMP_LE_OQ) &
                  _mm512_cmp_pd_mask(ay, _mm512_set1_pd(0x1p-65), _CMP_GE_OQ) &
                  _mm512_cmp_pd_mask(ay, _mm512_set1_pd(0x1p63), _CMP_LT_OQ);

    // log x = k ln 2 + log c + log(z / c), with x = 2^k z and the subinterval i of z
    // counted from 0x1.69555p-1 in the bits of x.
    const __m512i ix = _mm512_castpd_si512(x);
    const __m512i tmp = _mm512_sub_epi64(ix, _mm512_set1_epi64(0x3fe6955500000000));
    const __m512i i =
        _mm512_and_epi64(_mm512_maskz_srli_epi64(0xff, tmp, 45), _mm512_set1_epi64(127));
    // k is the top 12 bits of tmp, signed; with the sign bit flipped they are k + 2048,
    // which the low bits of 2^52 + 2048 + k hold exactly.
    const __m512i kbits = _mm512_or_epi64(
        _mm512_xor_epi64(_mm512_maskz_srli_epi64(0xff, tmp, 52), _mm512_set1_epi64(0x800)),
        _mm512_set1_epi64(0x4330000000000000));
    const __m512d kd = _mm512_sub_pd(_mm512_castsi512_pd(kbits), _mm512_set1_pd(0x1p52 + 2048.0));
    const __m512i iz = _mm512_sub_epi64(
        ix, _mm512_and_epi64(tmp, _mm512_set1_epi64(static_cast<long long>(0xfff0000000000000u))));
    const __m512d z = _mm512_castsi512_pd(iz);
    const __m512d invc = gather(t.invc, i);
    const __m512d logc = gather(t.logc, i);
    const __m512d logctail = gather(t.logctail, i);
    // r = z / c - 1, exact.
    const __m512d r = _mm512_fmadd_pd(z, invc, _mm512_set1_pd(-1.0));
    // k ln 2 + log c in two parts: ln 2 = 0x1.62e42fefa3800p-1 + 0x1.ef35793c76730p-45.
    const __m512d t1 = _mm512_fmadd_pd(kd, _mm512_set1_pd(0x1.62e42fefa3800p-1), logc);
    const __m512d lo1 = _mm512_fmadd_pd(kd, _mm512_set1_pd(0x1.ef35793c76730p-45), logctail);
    // The polynomial's coefficients, A0 = -1/2 first.
    const __m512d ar = _mm512_mul_pd(r, _mm512_set1_pd(-0x1p-1));
    const __m512d p12 = _mm512_fmadd_pd(r, _mm512_set1_pd(0x1.0000000000006p-1),
                                        _mm512_set1_pd(-0x1.5555555555560p-1));
    const __m512d p34 = _mm512_fmadd_pd(r, _mm512_set1_pd(-0x1.555555529a47ap-1),
                                        _mm512_set1_pd(0x1.999999959554ep-1));
    const __m512d p56 = _mm512_fmadd_pd(r, _mm512_set1_pd(0x1.0002b8b263fc3p+0),
                                        _mm512_set1_pd(-0x1.2495b9b4845e9p+0));
    const __m512d t2 = _mm512_add_pd(r, t1);
    const __m512d ar2 = _mm512_mul_pd(r, ar);
    const __m512d ar3 = _mm512_mul_pd(r, ar2);
    const __m512d lo2 = _mm512_add_pd(_mm512_sub_pd(t1, t2), r);
    const __m512d lo3 = _mm512_fmsub_pd(ar, r, ar2);
    const __m512d hi = _mm512_add_pd(t2, ar2);
    const __m512d lo4 = _mm512_add_pd(_mm512_sub_pd(t2, hi), ar2);
    __m512d q = _mm512_fmadd_pd(p56, ar2, p34);
    q = _mm512_fmadd_pd(ar2, q, p12);
    __m512d lo = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(lo1, lo2), lo3), lo4);
    lo = _mm512_fmadd_pd(ar3, q, lo);
    const __m512d lhi = _mm512_add_pd(hi, lo);
    const __m512d llo = _mm512_add_pd(_mm512_sub_pd(hi, lhi), lo);
    // y log x = ehi + elo.
    const __m512d ehi = _mm512_mul_pd(y, lhi);
    const __m512d elo = _mm512_fmadd_pd(y, llo, _mm512_fmsub_pd(lhi, y, ehi));
    // And in range: 2^-54 <= |ehi| < 512, where exp's steps hold.
    const __m512d ae = _mm512_abs_pd(ehi);
    in = static_cast<__mmask8>(in & _mm512_cmp_pd_mask(ae, _mm512_set1_pd(0x1p-54), _CMP_GE_OQ) &
                               _mm512_cmp_pd_mask(ae, _mm512_set1_pd(512.0), _CMP_LT_OQ));

    // exp(ehi + elo): the steps of the vector exp, with elo added to its r.
    const __m512d shift = _mm512_set1_pd(0x1.8p52);
    const __m512d kd0 = _mm512_fmadd_pd(ehi, _mm512_set1_pd(0x1.71547652b82fep7), shift);
    const __m512i ki = _mm512_castpd_si512(kd0);
    const __m512d kn = _mm512_sub_pd(kd0, shift);
    __m512d er = _mm512_fmadd_pd(kn, _mm512_set1_pd(-0x1.62e42fefa0000p-8), ehi);
    er = _mm512_fmadd_pd(kn, _mm512_set1_pd(-0x1.cf79abc9e3b3ap-47), er);
    er = _mm512_add_pd(elo, er);
    const __m512i j = _mm512_and_epi64(ki, _mm512_set1_epi64(127));
    const __m512i zero = _mm512_setzero_si512();
    const __m512d tail = gather(e.tail, j);
    const __m512i sbits = _mm512_add_epi64(
        _mm512_mask_i64gather_epi64(zero, 0xff, j, e.scale_bits, 8),
        _mm512_mask_slli_epi64(zero, 0xff, ki, 45));
    const __m512d scale = _mm512_castsi512_pd(sbits);
    const __m512d p23 = _mm512_fmadd_pd(er, _mm512_set1_pd(0x1.555555555543cp-3),
                                        _mm512_set1_pd(0x1.ffffffffffdbdp-2));
    const __m512d rt = _mm512_add_pd(er, tail);
    const __m512d r2 = _mm512_mul_pd(er, er);
    const __m512d p45 = _mm512_fmadd_pd(er, _mm512_set1_pd(0x1.1111167a4d017p-7),
                                        _mm512_set1_pd(0x1.55555cf172b91p-5));
    __m512d s = _mm512_fmadd_pd(p23, r2, rt);
    s = _mm512_fmadd_pd(p45, _mm512_mul_pd(r2, r2), s);
    _mm512_mask_storeu_pd(out, live, _mm512_fmadd_pd(s, scale, scale));

    const unsigned rest = static_cast<unsigned>(live & static_cast<__mmask8>(~in));
    if (rest != 0) {
        double xs[8], ys[8];
        _mm512_storeu_pd(xs, x);
        _mm512_storeu_pd(ys, y);
        for (int l = 0; l < 8; ++l)
            if (rest & (1u << l)) out[l] = std::pow(xs[l], ys[l]);
    }
}

// The last lanes: spare lanes (x = 2, y = 1.5) are in range and never stored.
inline __mmask8 part(std::size_t n) { return static_cast<__mmask8>((1u << n) - 1u); }

}  // namespace

void pow_lanes_avx512(const PowTable& t, const ExpTable& e, const double* x, const double* y,
                      double* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        eight(t, e, _mm512_loadu_pd(x + i), _mm512_loadu_pd(y + i), out + i, 0xff);
    if (i < n) {
        const __mmask8 m = part(n - i);
        eight(t, e, _mm512_mask_loadu_pd(_mm512_set1_pd(2.0), m, x + i),
              _mm512_mask_loadu_pd(_mm512_set1_pd(1.5), m, y + i), out + i, m);
    }
}

void pow_lanes_avx512(const PowTable& t, const ExpTable& e, const double* x, double y,
                      double* out, std::size_t n) {
    const __m512d vy = _mm512_set1_pd(y);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) eight(t, e, _mm512_loadu_pd(x + i), vy, out + i, 0xff);
    if (i < n) {
        const __mmask8 m = part(n - i);
        eight(t, e, _mm512_mask_loadu_pd(_mm512_set1_pd(2.0), m, x + i), vy, out + i, m);
    }
}

}  // namespace qel::vecmath
