// The vector exp against the C library's, bit for bit, on every instruction set this
// CPU runs; and the comparison that decides whether a process uses it.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "../../../src/vecmath/exp.hpp"
#include "check.hpp"

using qel::vecmath::Isa;

namespace {

const Isa isas[] = {Isa::avx2, Isa::avx512};
const char* isa_name(Isa isa) { return isa == Isa::avx2 ? "AVX2+FMA" : "AVX-512"; }

void lanes(Isa isa, const double* x, double* y, std::size_t n) {
    const auto& t = qel::vecmath::exp_table();
    if (isa == Isa::avx2) return qel::vecmath::exp_lanes_avx2(t, x, y, n);
    qel::vecmath::exp_lanes_avx512(t, x, y, n);
}

// Compares a batch with the library and counts the differences.
struct Comparison {
    Isa isa;
    std::vector<double> x, y;
    std::uint64_t compared = 0, differ = 0;
    void flush() {
        y.resize(x.size());
        lanes(isa, x.data(), y.data(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!check::same_bits(y[i], std::exp(x[i]))) {
                if (differ < 5) std::fprintf(stderr, "%s: exp(%a) gave %a\n", isa_name(isa), x[i], y[i]);
                ++differ;
            }
        }
        compared += x.size();
        x.clear();
    }
    // Batches of an odd length, so that the last partial vector is exercised too.
    void add(double v) {
        x.push_back(v);
        if (x.size() == 65531) flush();
    }
};

struct Uniform {
    std::uint64_t state;
    double next() {  // [0, 1), splitmix64
        std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1p-53;
    }
};

}  // namespace

TEST_CASE(vector_exp_equals_library_exp_over_the_whole_range) {
    const std::uint64_t total = 100000000;
    for (Isa isa : isas) {
        if (!qel::vecmath::cpu_runs(isa)) {
            std::printf("%s: not on this CPU\n", isa_name(isa));
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        Comparison c{isa, {}, {}};
        Uniform u{12345};
        // Every boundary of k = round(x 128 / ln 2) in the range, with four neighbours on
        // each side; the range's edges with 64 on each side; what lies beyond.
        const double ln2_128 = 0x1.62e42fefa39efp-8;
        for (int k = -94550; k <= 94550; ++k) {
            const double b = (k + 0.5) * ln2_128;
            if (!(std::fabs(b) < 512.0)) continue;
            double lo = b, hi = b;
            c.add(b);
            for (int i = 0; i < 4; ++i) {
                c.add(lo = std::nextafter(lo, -1e300));
                c.add(hi = std::nextafter(hi, 1e300));
            }
        }
        for (double edge : {0x1p-54, 512.0, 0x1p-53, 1.0, 256.0}) {
            double lo = edge, hi = edge;
            for (int i = 0; i < 64; ++i) {
                lo = std::nextafter(lo, 0.0);
                hi = std::nextafter(hi, 1e300);
                for (double v : {edge, lo, hi}) {
                    c.add(v);
                    c.add(-v);
                }
            }
        }
        for (double v : {0.0, -0.0, 0x1p-1074, -0x1p-1074, 0x1p-1022, 708.0, 709.8, 710.0,
                         -708.0, -745.0, -746.0, 1e300, -1e300, HUGE_VAL, -HUGE_VAL, std::nan(""), -std::nan("")})
            c.add(v);
        // The rest: two thirds evenly over [-512, 512], one stratum per argument; a third
        // with magnitudes spread evenly in the exponent from 2^-54 to 512, either sign.
        const std::uint64_t rest = total > c.compared + c.x.size() ? total - c.compared - c.x.size() : 0;
        const std::uint64_t even = rest / 3 * 2, small = rest - even;
        for (std::uint64_t i = 0; i < even; ++i)
            c.add(-512.0 + 1024.0 * ((static_cast<double>(i) + u.next()) / static_cast<double>(even)));
        for (std::uint64_t i = 0; i < small; ++i) {
            const double m = std::exp2(-54.0 + 63.0 * ((static_cast<double>(i) + u.next()) /
                                                      static_cast<double>(small)));
            c.add(i % 2 == 0 ? m : -m);
        }
        c.flush();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: %llu arguments, %llu differ from the library (%.1f s)\n", isa_name(isa),
                    static_cast<unsigned long long>(c.compared),
                    static_cast<unsigned long long>(c.differ), s);
        CHECK(c.compared >= total);
        CHECK(c.differ == 0);
    }
}

// Lanes the vector code leaves to the library, mixed with its own, at every length and
// in place.
TEST_CASE(vector_exp_in_place_with_mixed_lanes) {
    const double special[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 1000.0, -1000.0, 0.0, -0.0, 1e-20,
                              512.0, -512.0, 0x1p-55};
    for (Isa isa : isas) {
        if (!qel::vecmath::cpu_runs(isa)) continue;
        for (std::size_t n = 0; n <= 40; ++n) {
            std::vector<double> x(n), y(n);
            for (std::size_t i = 0; i < n; ++i)
                x[i] = i % 3 == 1 ? special[i % 11] : -20.0 + 1.37 * static_cast<double>(i);
            std::vector<double> expected(n);
            for (std::size_t i = 0; i < n; ++i) expected[i] = std::exp(x[i]);
            lanes(isa, x.data(), x.data(), n);
            CHECK(check::same_bits(x, expected));
        }
    }
}

// One argument of the check off by one ulp switches the process to the library; the
// library itself admits the vector code again.
TEST_CASE(the_check_switches_to_the_library_on_any_difference) {
    static double odd_one;
    odd_one = qel::vecmath::check_arguments()[qel::vecmath::check_arguments().size() / 2];
    auto wrong = [](double x) {
        const double y = std::exp(x);
        return x == odd_one ? std::nextafter(y, 0.0) : y;
    };
    auto right = [](double x) { return std::exp(x); };
    for (Isa isa : isas) {
        qel::vecmath::redecide_for_tests(isa, wrong);
        CHECK(!qel::vecmath::vector_exp_in_use(isa));
        const double x[3] = {0.5, -3.0, 700.0};
        double y[3];
        if (qel::vecmath::cpu_runs(isa)) {
            (isa == Isa::avx2 ? qel::vecmath::exp_avx2 : qel::vecmath::exp_avx512)(x, y, 3);
            for (int i = 0; i < 3; ++i) CHECK(check::same_bits(y[i], std::exp(x[i])));
        }
        qel::vecmath::redecide_for_tests(isa, right);
        CHECK(qel::vecmath::vector_exp_in_use(isa) == qel::vecmath::cpu_runs(isa));
    }
}
