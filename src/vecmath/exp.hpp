#pragma once

// exp over arrays, equal element by element to the C library's exp on this platform.
//
// The C library here computes exp(x), for 2^-54 <= |x| < 512, as
//   k = round(x * 128 / ln 2), r = x - k * (ln 2 / 128) in two fused parts,
//   2^(k / 128) = scale * (1 + tail) from a 128-entry table,
//   exp(x) = scale + scale * (tail + r + r^2 (c2 + r c3) + r^4 (c4 + r c5)),
// with fused multiply-adds where its build for CPUs with FMA has them. The vector code
// repeats those operations lane by lane; every other lane (tiny, large, NaN, infinite)
// calls the library. Since another C library, version or CPU may compute differently,
// each instruction set's vector code is compared with the library's exp on a fixed set
// of arguments before its first use, and any difference makes the process call the
// library for good.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::vecmath {

enum class Isa { avx2, avx512 };

// y[i] = exp(x[i]) for i < n; y may be x. The suffix names the instruction set of the
// caller's code, which must be one the CPU runs; the baseline calls the library.
void exp_baseline(const double* x, double* y, std::size_t n);
void exp_avx2(const double* x, double* y, std::size_t n);
void exp_avx512(const double* x, double* y, std::size_t n);

// The same, with the widest instruction set the CPU runs.
void exp(const double* x, double* y, std::size_t n);

// 2^(j / 128) = scale_j * (1 + tail[j]): scale_j is the double nearest to it, and
// scale_bits[j] its bits less j << 45, so that adding k << 45 for k = 128 e + j gives the
// bits of 2^e * scale_j.
struct ExpTable {
    alignas(64) double tail[128];
    alignas(64) std::int64_t scale_bits[128];
};

// The table, computed on first use from 2^(j / 128) to far more than double precision.
const ExpTable& exp_table();

// The vector code alone, for lanes in the range above; the others call the library. Only
// on a CPU with the instruction set (AVX2 with FMA; AVX-512F).
void exp_lanes_avx2(const ExpTable& t, const double* x, double* y, std::size_t n);
void exp_lanes_avx512(const ExpTable& t, const double* x, double* y, std::size_t n);

// Whether the CPU runs the instruction set's vector code.
bool cpu_runs(Isa isa);

// Whether this process uses the instruction set's vector code: decided once, on first
// call, by the comparison with the library.
bool vector_exp_in_use(Isa isa);

// The arguments of that comparison.
const std::vector<double>& check_arguments();

// Whether the vector code gives reference(x) for every argument of the check.
bool agrees_with(Isa isa, double (*reference)(double));

// For tests: decides again, now against `reference`, what this process uses.
void redecide_for_tests(Isa isa, double (*reference)(double));

}  // namespace qel::vecmath
