// The table of the vector exp, the comparison that admits it, and the choice of code.

#include "exp.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "detail.hpp"

namespace qel::vecmath {
namespace {

using namespace detail;

ExpTable compute_table() {
    ExpTable t;
    const Fixed l2 = ln2();
    for (std::uint32_t j = 0; j < 128; ++j) {
        const Fixed x = exp_series(div_small(mul_small(l2, j), 128));  // 2^(j / 128)
        // The nearest double: 52 bits after the point, rounded by the next one.
        std::uint64_t m = (std::uint64_t{x.d[0]} << 52) | (std::uint64_t{x.d[1]} << 20) |
                          (x.d[2] >> 12);
        m += (x.d[2] >> 11) & 1u;
        Fixed h;
        h.d[0] = static_cast<std::uint32_t>(m >> 52);
        h.d[1] = static_cast<std::uint32_t>(m >> 20);
        h.d[2] = static_cast<std::uint32_t>((m & 0xfffffu) << 12);
        const std::uint64_t h_bits = (std::uint64_t{1023} << 52) + (m - (std::uint64_t{1} << 52));
        double scale;
        std::memcpy(&scale, &h_bits, sizeof scale);
        // tail = (2^(j / 128) - scale) / scale, from the difference in two doubles.
        const bool negative = less(x, h);
        double s, e;
        to_double_double(negative ? sub(h, x) : sub(x, h), s, e);
        const double q = s / scale;
        const double rest = (std::fma(-q, scale, s) + e) / scale;
        const double tail = q + rest;
        t.tail[j] = negative ? -tail : tail;
        t.scale_bits[j] = static_cast<std::int64_t>(h_bits - (std::uint64_t{j} << 45));
    }
    return t;
}

// The operations of the vector code for one argument in range, up to the last: the
// result is scale + scale * tmp, rounded once. Compiled for FMA, so that std::fma is one
// instruction; only called on a CPU that has it.
#ifdef QEL_HAVE_VECTOR_EXP
__attribute__((target("fma"))) void exp_parts(const ExpTable& t, double x, double& scale,
                                               double& tmp) {
    const double shift = 0x1.8p52;
    const double kd0 = std::fma(x, 0x1.71547652b82fep7, shift);
    const std::uint64_t ki = to_bits(kd0);
    const double kd = kd0 - shift;
    double r = std::fma(kd, -0x1.62e42fefa0000p-8, x);
    r = std::fma(kd, -0x1.cf79abc9e3b3ap-47, r);
    const std::size_t j = ki & 127u;
    scale = from_bits(static_cast<std::uint64_t>(t.scale_bits[j]) + (ki << 45));
    const double r2 = r * r;
    const double p23 = std::fma(r, 0x1.555555555543cp-3, 0x1.ffffffffffdbdp-2);
    const double p45 = std::fma(r, 0x1.1111167a4d017p-7, 0x1.55555cf172b91p-5);
    tmp = std::fma(r2 * r2, p45, std::fma(p23, r2, t.tail[j] + r));
}

__attribute__((target("fma"))) void near_halfway(Sequence& seq, std::vector<double>& xs) {
    const ExpTable& t = exp_table();
    for (int i = 0, found = 0; i < (1 << 16) && found < 1024; ++i) {
        const double x = (seq.uniform() * 2.0 - 1.0) * 511.0;
        double scale, tmp;
        exp_parts(t, x, scale, tmp);
        const double y = std::fma(scale, tmp, scale);
        const double err = std::fma(scale, tmp, scale - y);  // scale - y is exact
        const double ulp = from_bits(to_bits(y) + 1) - y;
        if (std::fabs(std::fabs(err) / ulp - 0.5) < 0.01) {
            xs.push_back(x);
            ++found;
        }
    }
}
#endif

std::vector<double> make_check_arguments() {
    std::vector<double> xs;
    // The range's edges, from both sides, and what lies beyond it.
    for (double edge : {0x1p-54, 512.0}) {
        double lo = edge, hi = edge;
        for (int i = 0; i < 4; ++i) {
            lo = std::nextafter(lo, 0.0);
            hi = std::nextafter(hi, 1e300);
            for (double v : {lo, hi, edge}) {
                xs.push_back(v);
                xs.push_back(-v);
            }
        }
    }
    for (double v : {0.0, -0.0, 1e-300, 0x1p-1074, 700.0, -740.0, 1e300, HUGE_VAL, -HUGE_VAL,
                     std::nan("")})
        xs.push_back(v);
    // Where k changes, (k + 1/2) ln 2 / 128: every table entry near 0, and a spread of k
    // over the range; each with its neighbours.
    const double ln2_128 = 0x1.62e42fefa39efp-8;
    auto boundary = [&](double k) {
        double b = (k + 0.5) * ln2_128;
        if (!(std::fabs(b) < 512.0)) return;
        xs.push_back(std::nextafter(b, -1e300));
        xs.push_back(b);
        xs.push_back(std::nextafter(b, 1e300));
    };
    for (int k = -260; k < 260; ++k) boundary(k);
    for (int k = -94550; k <= 94550; k += 379) boundary(k);
    // Results within a hundredth of an ulp of halfway between two doubles, where a final
    // step rounded twice or a table entry one ulp off would show.
    Sequence seq{0x5eed};
#ifdef QEL_HAVE_VECTOR_EXP
    if (__builtin_cpu_supports("fma")) near_halfway(seq, xs);
#endif
    // Random arguments over the range, and small ones on a logarithmic scale.
    for (int i = 0; i < 1024; ++i) xs.push_back((seq.uniform() * 2.0 - 1.0) * 512.0);
    for (int i = 0; i < 512; ++i) {
        const double v = std::exp2(-54.0 + 63.0 * seq.uniform());
        xs.push_back(i % 2 == 0 ? v : -v);
    }
    return xs;
}

void lanes(Isa isa, const double* x, double* y, std::size_t n) {
#ifdef QEL_HAVE_VECTOR_EXP
    if (isa == Isa::avx2) return exp_lanes_avx2(exp_table(), x, y, n);
    return exp_lanes_avx512(exp_table(), x, y, n);
#else
    (void)isa;
    exp_baseline(x, y, n);
#endif
}

enum State : int { undecided, vector_code, library };
std::atomic<int> state[2] = {undecided, undecided};
std::once_flag decided[2];

double library_exp(double x) { return std::exp(x); }

int decide(Isa isa, double (*reference)(double)) {
    return cpu_runs(isa) && agrees_with(isa, reference) ? vector_code : library;
}

}  // namespace

const ExpTable& exp_table() {
    static const ExpTable t = compute_table();
    return t;
}

const std::vector<double>& check_arguments() {
    static const std::vector<double> xs = make_check_arguments();
    return xs;
}

bool cpu_runs(Isa isa) {
#ifdef QEL_HAVE_VECTOR_EXP
    if (isa == Isa::avx2) return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return __builtin_cpu_supports("avx512f");
#else
    (void)isa;
    return false;
#endif
}

bool agrees_with(Isa isa, double (*reference)(double)) {
    if (!cpu_runs(isa)) return false;
    const std::vector<double>& xs = check_arguments();
    std::vector<double> ys(xs.size());
    lanes(isa, xs.data(), ys.data(), xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i)
        if (to_bits(ys[i]) != to_bits(reference(xs[i]))) return false;
    return true;
}

bool vector_exp_in_use(Isa isa) {
    std::atomic<int>& s = state[static_cast<int>(isa)];
    int v = s.load(std::memory_order_acquire);
    if (v == undecided) {
        std::call_once(decided[static_cast<int>(isa)], [&] {
            int expected = undecided;
            s.compare_exchange_strong(expected, decide(isa, library_exp),
                                      std::memory_order_acq_rel);
        });
        v = s.load(std::memory_order_acquire);
    }
    return v == vector_code;
}

void redecide_for_tests(Isa isa, double (*reference)(double)) {
    state[static_cast<int>(isa)].store(decide(isa, reference), std::memory_order_release);
}

void exp_baseline(const double* x, double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

void exp_avx2(const double* x, double* y, std::size_t n) {
    if (vector_exp_in_use(Isa::avx2)) return lanes(Isa::avx2, x, y, n);
    exp_baseline(x, y, n);
}

void exp_avx512(const double* x, double* y, std::size_t n) {
    if (vector_exp_in_use(Isa::avx512)) return lanes(Isa::avx512, x, y, n);
    exp_baseline(x, y, n);
}

void exp(const double* x, double* y, std::size_t n) {
    for (Isa isa : {Isa::avx512, Isa::avx2})
        if (cpu_runs(isa) && vector_exp_in_use(isa)) return lanes(isa, x, y, n);
    exp_baseline(x, y, n);
}

}  // namespace qel::vecmath
