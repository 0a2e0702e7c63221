#pragma once

// pow over arrays, equal element by element to the C library's pow on this platform.
//
// The C library here computes pow(x, y), for a positive normal x and 2^-65 <= |y| < 2^63,
// as exp(y log x) with both halves carried further than a double:
//   x = 2^k z with z in [0x1.69555p-1, 0x1.69555p0), its subinterval i of 128 from the
//   bits of x, and from a table 1/c, log c rounded to a multiple of 2^-43 and the
//   rounding's tail, r = z / c - 1 (exact, by one fused multiply-add),
//   log x = k ln 2 + log c + r + r^2 (A0 + ...), as hi + lo;
//   y log x = ehi + elo, and exp(ehi + elo) by the steps of exp, with elo added to r;
// with fused multiply-adds where its build for CPUs with FMA has them. The vector code
// repeats those operations lane by lane; every other lane (x zero, negative, subnormal or
// not finite; y tiny, huge or not finite; |y log x| below 2^-54 or from 512 up) calls the
// library. Since another C library, version or CPU may compute differently, each
// instruction set's vector code is compared with the library's pow on a fixed set of
// arguments before its first use, and any difference makes the process call the library
// for good.

#include <cstddef>
#include <utility>
#include <vector>

#include "exp.hpp"

namespace qel::vecmath {

// out[i] = pow(x[i], y) for i < n; out may be x. The suffix names the instruction set of
// the caller's code, which must be one the CPU runs; the baseline calls the library.
// Where the vector code is in use, y == 1 copies x unless it is NaN: the library gives x
// itself there, and the comparison before first use holds it to that.
void pow_baseline(const double* x, double y, double* out, std::size_t n);
void pow_avx2(const double* x, double y, double* out, std::size_t n);
void pow_avx512(const double* x, double y, double* out, std::size_t n);

// For subinterval i of z: 1/c, log c rounded to a multiple of 2^-43, and the tail
// log c - logc rounded to a double; where c is near the subinterval's centre and
// 1/c = round(128 / centre) / 128 below 1, round(256 / centre) / 256 from 1 up.
struct PowTable {
    alignas(64) double invc[128];
    alignas(64) double logc[128];
    alignas(64) double logctail[128];
};

// The table, computed on first use from the rule above with some 190 bits of fixed point.
const PowTable& pow_table();

// The vector code alone, y per lane, for lanes in the range above; the others call the
// library. Only on a CPU with the instruction set (AVX2 with FMA; AVX-512F).
void pow_lanes_avx2(const PowTable& t, const ExpTable& e, const double* x, const double* y,
                    double* out, std::size_t n);
void pow_lanes_avx512(const PowTable& t, const ExpTable& e, const double* x, const double* y,
                      double* out, std::size_t n);
// The same with one y for all lanes, which must not be 1.
void pow_lanes_avx2(const PowTable& t, const ExpTable& e, const double* x, double y,
                    double* out, std::size_t n);
void pow_lanes_avx512(const PowTable& t, const ExpTable& e, const double* x, double y,
                      double* out, std::size_t n);

// Whether this process uses the instruction set's vector pow: decided once, on first
// call, by the comparison with the library.
bool vector_pow_in_use(Isa isa);

// The (x, y) pairs of that comparison.
const std::vector<std::pair<double, double>>& pow_check_arguments();

// Whether the vector code, the copies for y == 1 included, gives reference(x, y) for
// every pair of the check.
bool pow_agrees_with(Isa isa, double (*reference)(double, double));

// For tests: decides again, now against `reference`, what this process uses.
void redecide_pow_for_tests(Isa isa, double (*reference)(double, double));

}  // namespace qel::vecmath
