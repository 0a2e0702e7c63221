// The vector pow against the C library's, bit for bit, on every instruction set this CPU
// runs; and the comparison that decides whether a process uses it.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../../../src/vecmath/pow.hpp"
#include "check.hpp"

using qel::vecmath::Isa;

namespace {

const Isa isas[] = {Isa::avx2, Isa::avx512};
const char* isa_name(Isa isa) { return isa == Isa::avx2 ? "AVX2+FMA" : "AVX-512"; }

double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

struct Uniform {
    std::uint64_t state;
    std::uint64_t bits() {  // splitmix64
        std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    double next() { return static_cast<double>(bits() >> 11) * 0x1p-53; }  // [0, 1)
};

// The library's pow, with an exponent no compiler can see: GCC folds pow(x, 1.0) into x.
double library_pow(double x, double y) {
    volatile double v = y;
    return std::pow(x, v);
}

// Compares a batch of (x, y) with the library and counts the differences.
struct Comparison {
    Isa isa;
    std::vector<double> x, y, z;
    std::uint64_t compared = 0, differ = 0;
    void flush() {
        z.resize(x.size());
        const auto& t = qel::vecmath::pow_table();
        const auto& e = qel::vecmath::exp_table();
        if (isa == Isa::avx2)
            qel::vecmath::pow_lanes_avx2(t, e, x.data(), y.data(), z.data(), x.size());
        else
            qel::vecmath::pow_lanes_avx512(t, e, x.data(), y.data(), z.data(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!check::same_bits(z[i], library_pow(x[i], y[i]))) {
                if (differ < 5)
                    std::fprintf(stderr, "%s: pow(%a, %a) gave %a\n", isa_name(isa), x[i], y[i], z[i]);
                ++differ;
            }
        }
        compared += x.size();
        x.clear();
        y.clear();
    }
    // Batches of an odd length, so that the last partial vector is exercised too.
    void add(double a, double b) {
        x.push_back(a);
        y.push_back(b);
        if (x.size() == 65531) flush();
    }
    std::uint64_t count() const { return compared + x.size(); }
};

// y such that y log x is about `target`, which is spread over the range of exp's steps.
double exponent_for(double x, double target) {
    const double lx = std::log(x);
    return lx == 0.0 ? target : target / lx;
}

}  // namespace

TEST_CASE(pow_table_follows_its_rule) {
    const auto& t = qel::vecmath::pow_table();
    for (int i = 0; i < 128; ++i) {
        // 1/c has at most 9 significant bits, logc is a multiple of 2^-43 and logc + tail
        // is log c, with the tail below half of 2^-43.
        CHECK(t.invc[i] * 256.0 == std::nearbyint(t.invc[i] * 256.0));
        CHECK(t.logc[i] * 0x1p43 == std::nearbyint(t.logc[i] * 0x1p43));
        CHECK(std::fabs(t.logctail[i]) <= 0x1p-44);
        CHECK(std::fabs(t.logc[i] + std::log(t.invc[i])) < 0x1p-43);
    }
}

TEST_CASE(vector_pow_equals_library_pow) {
    const std::uint64_t total = 100000000;
    const double ln2_128 = 0x1.62e42fefa39efp-8;
    for (Isa isa : isas) {
        if (!qel::vecmath::cpu_runs(isa)) {
            std::printf("%s: not on this CPU\n", isa_name(isa));
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        Comparison c{isa, {}, {}, {}};
        Uniform u{6789};
        auto spread_target = [&] {  // |y log x| from 2^-60 to 2^10, either sign
            const double m = std::exp2(-60.0 + 70.0 * u.next());
            return u.next() < 0.5 ? m : -m;
        };
        // Every boundary of the log table's subintervals, with four neighbours on each
        // side, in binades across the whole range of x.
        for (std::uint64_t i = 0; i < 128; ++i)
            for (int e = -1021; e <= 1022; e += 7)
                for (std::int64_t off = -4; off <= 4; ++off) {
                    const std::uint64_t b = 0x3fe6955500000000u + (i << 45) +
                                            (static_cast<std::uint64_t>(static_cast<std::int64_t>(e)) << 52) +
                                            static_cast<std::uint64_t>(off);
                    const double x = from_bits(b);
                    c.add(x, exponent_for(x, spread_target()));
                }
        // y log x near the boundaries of exp's k, (k + 1/2) ln 2 / 128, over its range, and
        // near the range's edges.
        for (int k = -94550; k <= 94550; ++k) {
            const double x = std::exp2(-20.0 + 40.0 * u.next());
            const double y = exponent_for(x, (k + 0.5) * ln2_128);
            c.add(x, y);
            c.add(x, std::nextafter(y, 0.0));
        }
        for (double target : {0x1p-54, 512.0, -0x1p-54, -512.0})
            for (int i = 0; i < 4096; ++i) {
                const double x = std::exp2(-30.0 + 60.0 * u.next());
                double y = exponent_for(x, target);
                for (int j = 0; j < 3; ++j) y = std::nextafter(y, u.next() < 0.5 ? 0.0 : 2.0 * y);
                c.add(x, y);
            }
        // Special values against each other.
        const double special[] = {0.0, -0.0, 1.0, -1.0, -2.0, 0x1p-1074, 0x1p-1022, 1.7976931348623157e308,
                                  HUGE_VAL, -HUGE_VAL, std::nan(""), 0x1p-65, 0x1p63, 0.5, 3.0};
        for (double x : special)
            for (double y : special) c.add(x, y);
        // The rest: a third with x over every binade and |y log x| spread as above; a third
        // with x in (0, 4] and y in [-40, 40]; a third as the models call it, a base of
        // age / 12 to the power 10 and logistic bases to 1 / nu.
        const std::uint64_t rest = total > c.count() ? total - c.count() : 0;
        for (std::uint64_t i = 0; i < rest; ++i) {
            switch (i % 3) {
                case 0: {
                    const double x = std::exp2(-1022.0 + 2046.0 * u.next());
                    c.add(x, exponent_for(x, spread_target()));
                    break;
                }
                case 1:
                    c.add(4.0 * (1.0 - u.next()), -40.0 + 80.0 * u.next());
                    break;
                default:
                    if (i % 2 == 0)
                        c.add((2.0 + 16.0 * u.next()) / 12.0, 10.0);
                    else
                        c.add(1.0 + 24.0 * u.next(), 1.0 / (0.1 + 9.9 * u.next()));
            }
        }
        c.flush();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: %llu pow arguments, %llu differ from the library (%.1f s)\n", isa_name(isa),
                    static_cast<unsigned long long>(c.compared),
                    static_cast<unsigned long long>(c.differ), s);
        CHECK(c.compared >= total);
        CHECK(c.differ == 0);
    }
}

// The library's pow(x, 1) is x itself for every x but NaN, so the vector code may copy
// there: 10^7 doubles of every kind. A NaN's sign is cleared.
TEST_CASE(library_pow_to_the_first_is_its_base_but_for_nan) {
    Uniform u{424242};
    std::uint64_t differ = 0;
    for (int i = 0; i < 10000000; ++i) {
        const double x = from_bits(u.bits());
        if (!std::isnan(x) && !check::same_bits(library_pow(x, 1.0), x)) ++differ;
    }
    CHECK(differ == 0);
    CHECK(check::same_bits(library_pow(-std::nan(""), 1.0), std::nan("")));
}

// The callers' form, one y for all: in place, lanes the vector code leaves to the library
// mixed with its own, y == 1, at every length.
TEST_CASE(vector_pow_in_place_with_mixed_lanes) {
    const double special[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 0.0, -0.0, -3.0, 1.0, -std::nan(""), 1e300};
    for (Isa isa : isas) {
        if (!qel::vecmath::cpu_runs(isa)) continue;
        auto pow = isa == Isa::avx2 ? qel::vecmath::pow_avx2 : qel::vecmath::pow_avx512;
        for (double y : {10.0, 0.5, -2.5, 1.0, 800.0, 0.0, 1e-30})
            for (std::size_t n = 0; n <= 40; ++n) {
                std::vector<double> x(n), expected(n);
                for (std::size_t i = 0; i < n; ++i)
                    x[i] = i % 3 == 1 ? special[i % 9] : 0.1 + 0.37 * static_cast<double>(i);
                for (std::size_t i = 0; i < n; ++i) expected[i] = library_pow(x[i], y);
                pow(x.data(), y, x.data(), n);
                CHECK(check::same_bits(x, expected));
            }
    }
}

// One pair of the check off by one ulp switches the process to the library; the library
// itself admits the vector code again.
TEST_CASE(the_pow_check_switches_to_the_library_on_any_difference) {
    static std::pair<double, double> odd_one;
    const auto& xy = qel::vecmath::pow_check_arguments();
    odd_one = xy[xy.size() / 2];
    auto wrong = [](double x, double y) {
        const double z = library_pow(x, y);
        return x == odd_one.first && y == odd_one.second ? std::nextafter(z, 0.0) : z;
    };
    auto right = [](double x, double y) { return library_pow(x, y); };
    for (Isa isa : isas) {
        qel::vecmath::redecide_pow_for_tests(isa, wrong);
        CHECK(!qel::vecmath::vector_pow_in_use(isa));
        if (qel::vecmath::cpu_runs(isa)) {
            const double x[3] = {0.5, 3.0, 700.0};
            double z[3];
            (isa == Isa::avx2 ? qel::vecmath::pow_avx2 : qel::vecmath::pow_avx512)(x, 1.7, z, 3);
            for (int i = 0; i < 3; ++i) CHECK(check::same_bits(z[i], library_pow(x[i], 1.7)));
        }
        qel::vecmath::redecide_pow_for_tests(isa, right);
        CHECK(qel::vecmath::vector_pow_in_use(isa) == qel::vecmath::cpu_runs(isa));
    }
}
