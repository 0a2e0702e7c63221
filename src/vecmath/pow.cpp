// The table of the vector pow, the comparison that admits it, and the choice of code.

#include "pow.hpp"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>

#include "detail.hpp"

namespace qel::vecmath {
namespace {

using namespace detail;

// Where subinterval 0 of z starts, in the bits of a double: 0x1.69555p-1.
constexpr std::uint64_t log_start = 0x3fe6955500000000;

PowTable compute_table() {
    PowTable t;
    for (std::uint32_t i = 0; i < 128; ++i) {
        // The subinterval's centre in bits, where it crosses 1 as well.
        const double centre =
            from_bits(log_start + (std::uint64_t{i} << 45) + (std::uint64_t{1} << 44));
        const std::uint32_t q = centre < 1.0 ? 128 : 256;
        const auto p = static_cast<std::uint32_t>(std::nearbyint(q / centre));  // in [128, 256]
        t.invc[i] = static_cast<double>(p) / q;                                  // exact
        // |log c| = |log(q / p)| = 2 atanh(d / s), d = |q - p|, s = q + p.
        const std::uint32_t d = p > q ? p - q : q - p, s = p + q;
        Fixed sum, power = div_small(from_int(d), s);
        for (std::uint32_t m = 0; !is_zero(power); ++m) {
            sum = add(sum, div_small(power, 2 * m + 1));
            power = div_small(mul_small(power, d * d), s * s);
        }
        const Fixed v = mul_small(sum, 2);  // below 1
        // Rounded to a multiple of 2^-43: 43 bits after the point, rounded by the next one.
        std::uint64_t m43 = (std::uint64_t{v.d[1]} << 11) | (v.d[2] >> 21);
        m43 += (v.d[2] >> 20) & 1u;
        Fixed h;
        h.d[1] = static_cast<std::uint32_t>(m43 >> 11);
        h.d[2] = static_cast<std::uint32_t>((m43 & 0x7ffu) << 21);
        const bool below = less(v, h);
        double tail, rest;
        to_double_double(below ? sub(h, v) : sub(v, h), tail, rest);
        double logc = std::ldexp(static_cast<double>(m43), -43);
        if (below) tail = -tail;
        if (p > q) {  // c < 1: log c < 0
            logc = -logc;
            tail = -tail;
        }
        t.logc[i] = logc;
        t.logctail[i] = tail;
    }
    return t;
}

std::vector<std::pair<double, double>> make_check_arguments() {
    std::vector<std::pair<double, double>> xy;
    Sequence seq{0x90e};
    // Every special case against every other, and the edges of the range of x and y.
    const double xs[] = {0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 0x1p-1074,
                         0x1.ffffffffffffep-1023, 0x1p-1022, 0x1.0000000000001p-1022, DBL_MAX,
                         1e-300, 1e300, HUGE_VAL, -HUGE_VAL, std::nan(""), -std::nan(""),
                         1.0000000000000002, 0.9999999999999999};
    const double ys[] = {0.0, -0.0, 1.0, -1.0, 2.0, 3.0, -3.0, 0.5, 1.5, 0x1p-65,
                         0x1.fffffffffffffp-66, 0x1.0000000000001p-65, 0x1p63, 0x1.fffffffffffffp62,
                         -0x1p63, 1e-20, 1000.0, -1000.0, HUGE_VAL, -HUGE_VAL, std::nan("")};
    for (double x : xs)
        for (double y : ys) xy.emplace_back(x, y);
    // Every subinterval's edges, with neighbours, in a few binades.
    for (std::uint64_t i = 0; i < 128; ++i)
        for (std::int64_t e : {-700, -3, 0, 1, 600})
            for (std::int64_t off : {-2, -1, 0, 1, 2}) {
                const std::uint64_t b = log_start + (i << 45) +
                                        (static_cast<std::uint64_t>(e) << 52) +
                                        static_cast<std::uint64_t>(off);
                xy.emplace_back(from_bits(b), (seq.uniform() * 2.0 - 1.0) * 4.0);
            }
    // y log x near the edges of exp's range (2^-54, 512) and near the boundaries of its k,
    // (k + 1/2) ln 2 / 128, on both sides.
    const double ln2_128 = 0x1.62e42fefa39efp-8;
    for (double x : {0x1.8p-3, 0.9, 1.1, 3.0, 1e10}) {
        const double lx = std::log(x);
        for (double target : {0x1p-54, 512.0, 100.0 * ln2_128 + 0.5 * ln2_128}) {
            for (double sign : {1.0, -1.0}) {
                double y = sign * target / lx;
                for (int k = 0; k < 3; ++k) {
                    xy.emplace_back(x, y);
                    xy.emplace_back(x, std::nextafter(y, 0.0));
                    y = std::nextafter(y, sign * lx > 0 ? HUGE_VAL : -HUGE_VAL);
                }
            }
        }
        for (int k = -300; k <= 300; k += 7) xy.emplace_back(x, (k + 0.5) * ln2_128 / lx);
    }
    // As the models call it: a base of age / 12 to the power 10; logistic bases to 1 / nu.
    for (int i = 0; i < 256; ++i) {
        xy.emplace_back((2.0 + 16.0 * seq.uniform()) / 12.0, 10.0);
        xy.emplace_back(1.0 + 20.0 * seq.uniform(), 1.0 / (0.25 + 4.0 * seq.uniform()));
        xy.emplace_back(0x1p-1022 + 1e300 * seq.uniform(), 1.0);
    }
    // Random pairs: x over every binade, y such that |y log2 x| spreads from 2^-60 to 1100.
    for (int i = 0; i < 2048; ++i) {
        const double x = std::exp2(-1022.0 + 2045.0 * seq.uniform());
        const double target = std::exp2(-60.0 + 70.1 * seq.uniform());
        const double lx = std::log2(x);
        if (lx == 0.0) continue;
        xy.emplace_back(x, (i % 2 == 0 ? target : -target) / lx);
    }
    return xy;
}

// pow(x, 1) is x except for NaN, whose sign the library clears: NaN lanes call it. The
// exponent goes through a volatile, so that no compiler folds pow(x, 1) into x.
void first_power(const double* x, double* out, std::size_t n) {
    volatile double one = 1.0;
    for (std::size_t i = 0; i < n; ++i) out[i] = std::isnan(x[i]) ? std::pow(x[i], one) : x[i];
}

void lanes(Isa isa, const double* x, double y, double* out, std::size_t n) {
    if (y == 1.0) return first_power(x, out, n);
#ifdef QEL_HAVE_VECTOR_EXP
    if (isa == Isa::avx2) return pow_lanes_avx2(pow_table(), exp_table(), x, y, out, n);
    return pow_lanes_avx512(pow_table(), exp_table(), x, y, out, n);
#else
    (void)isa;
    pow_baseline(x, y, out, n);
#endif
}

enum State : int { undecided, vector_code, library };
std::atomic<int> state[2] = {undecided, undecided};
std::once_flag decided[2];

double library_pow(double x, double y) { return std::pow(x, y); }

int decide(Isa isa, double (*reference)(double, double)) {
    return cpu_runs(isa) && pow_agrees_with(isa, reference) ? vector_code : library;
}

}  // namespace

const PowTable& pow_table() {
    static const PowTable t = compute_table();
    return t;
}

const std::vector<std::pair<double, double>>& pow_check_arguments() {
    static const std::vector<std::pair<double, double>> xy = make_check_arguments();
    return xy;
}

bool pow_agrees_with(Isa isa, double (*reference)(double, double)) {
    if (!cpu_runs(isa)) return false;
    for (const auto& [x, y] : pow_check_arguments()) {
        // One lane at a time, through the code a caller with this y runs.
        double got;
        lanes(isa, &x, y, &got, 1);
        if (to_bits(got) != to_bits(reference(x, y))) return false;
    }
    // Whole vectors, with lanes of their own y.
    const auto& xy = pow_check_arguments();
    std::vector<double> xs, ys, got(xy.size());
    for (const auto& [x, y] : xy) {
        xs.push_back(x);
        ys.push_back(y == 1.0 ? 1.5 : y);
    }
#ifdef QEL_HAVE_VECTOR_EXP
    if (isa == Isa::avx2)
        pow_lanes_avx2(pow_table(), exp_table(), xs.data(), ys.data(), got.data(), xs.size());
    else
        pow_lanes_avx512(pow_table(), exp_table(), xs.data(), ys.data(), got.data(), xs.size());
#endif
    for (std::size_t i = 0; i < xs.size(); ++i)
        if (to_bits(got[i]) != to_bits(reference(xs[i], ys[i]))) return false;
    return true;
}

bool vector_pow_in_use(Isa isa) {
    std::atomic<int>& s = state[static_cast<int>(isa)];
    int v = s.load(std::memory_order_acquire);
    if (v == undecided) {
        std::call_once(decided[static_cast<int>(isa)], [&] {
            int expected = undecided;
            s.compare_exchange_strong(expected, decide(isa, library_pow),
                                      std::memory_order_acq_rel);
        });
        v = s.load(std::memory_order_acquire);
    }
    return v == vector_code;
}

void redecide_pow_for_tests(Isa isa, double (*reference)(double, double)) {
    state[static_cast<int>(isa)].store(decide(isa, reference), std::memory_order_release);
}

void pow_baseline(const double* x, double y, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::pow(x[i], y);
}

void pow_avx2(const double* x, double y, double* out, std::size_t n) {
    if (vector_pow_in_use(Isa::avx2)) return lanes(Isa::avx2, x, y, out, n);
    pow_baseline(x, y, out, n);
}

void pow_avx512(const double* x, double y, double* out, std::size_t n) {
    if (vector_pow_in_use(Isa::avx512)) return lanes(Isa::avx512, x, y, out, n);
    pow_baseline(x, y, out, n);
}

}  // namespace qel::vecmath
