#pragma once

// What the vector exp and pow share: fixed-point arithmetic to build their tables from
// exact values, a fixed sequence of test arguments, and a double's bits.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qel::vecmath::detail {

// Fixed-point numbers with one 32-bit limb before the binary point and six after it:
// limb i weighs 2^(-32 i). Enough to place 2^(j / 128) to some 180 bits with nothing but
// integer arithmetic, so that both of its doubles are rounded from the exact value.
constexpr int limbs = 7;
struct Fixed {
    std::uint32_t d[limbs] = {};
};

inline Fixed from_int(std::uint32_t v) {
    Fixed a;
    a.d[0] = v;
    return a;
}

inline bool is_zero(const Fixed& a) {
    for (std::uint32_t v : a.d)
        if (v != 0) return false;
    return true;
}

inline Fixed add(const Fixed& a, const Fixed& b) {
    Fixed r;
    std::uint64_t carry = 0;
    for (int i = limbs - 1; i >= 0; --i) {
        const std::uint64_t s = std::uint64_t{a.d[i]} + b.d[i] + carry;
        r.d[i] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
    }
    return r;
}

// a - b for a >= b.
inline Fixed sub(const Fixed& a, const Fixed& b) {
    Fixed r;
    std::int64_t borrow = 0;
    for (int i = limbs - 1; i >= 0; --i) {
        std::int64_t s = std::int64_t{a.d[i]} - b.d[i] - borrow;
        borrow = s < 0 ? 1 : 0;
        if (s < 0) s += std::int64_t{1} << 32;
        r.d[i] = static_cast<std::uint32_t>(s);
    }
    return r;
}

inline bool less(const Fixed& a, const Fixed& b) {
    for (int i = 0; i < limbs; ++i)
        if (a.d[i] != b.d[i]) return a.d[i] < b.d[i];
    return false;
}

inline Fixed mul_small(const Fixed& a, std::uint32_t m) {
    Fixed r;
    std::uint64_t carry = 0;
    for (int i = limbs - 1; i >= 0; --i) {
        const std::uint64_t p = std::uint64_t{a.d[i]} * m + carry;
        r.d[i] = static_cast<std::uint32_t>(p);
        carry = p >> 32;
    }
    return r;
}

// Truncates.
inline Fixed div_small(const Fixed& a, std::uint32_t m) {
    Fixed r;
    std::uint64_t rem = 0;
    for (int i = 0; i < limbs; ++i) {
        const std::uint64_t v = (rem << 32) | a.d[i];
        r.d[i] = static_cast<std::uint32_t>(v / m);
        rem = v % m;
    }
    return r;
}

// Truncates: the product's limbs beyond the last are dropped.
inline Fixed mul(const Fixed& a, const Fixed& b) {
    std::uint64_t acc[2 * limbs] = {};
    for (int i = 0; i < limbs; ++i)
        for (int j = 0; j < limbs; ++j) {
            const std::uint64_t p = std::uint64_t{a.d[i]} * b.d[j];
            acc[i + j] += p & 0xffffffffu;
            if (i + j > 0) acc[i + j - 1] += p >> 32;
        }
    Fixed r;
    std::uint64_t carry = 0;
    for (int k = 2 * limbs - 1; k >= 0; --k) {
        const std::uint64_t s = acc[k] + carry;
        if (k < limbs) r.d[k] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
    }
    return r;
}

// ln 2 = 2 atanh(1/3) = 2 sum over m of 1 / ((2m + 1) 3^(2m + 1)).
inline Fixed ln2() {
    Fixed sum, power = div_small(from_int(1), 3);
    for (std::uint32_t m = 0; !is_zero(power); ++m) {
        sum = add(sum, div_small(power, 2 * m + 1));
        power = div_small(power, 9);
    }
    return mul_small(sum, 2);
}

// e^x by its Taylor series, for 0 <= x < 1.
inline Fixed exp_series(const Fixed& x) {
    Fixed sum = from_int(1), term = from_int(1);
    for (std::uint32_t n = 1;; ++n) {
        term = div_small(mul(term, x), n);
        if (is_zero(term)) return sum;
        sum = add(sum, term);
    }
}

// The nearest double to a fixed-point value below 2^32, as an unevaluated sum s + e
// good to about 106 bits.
inline void to_double_double(const Fixed& a, double& s, double& e) {
    s = 0.0;
    e = 0.0;
    for (int i = 0; i < limbs; ++i) {
        const double v = std::ldexp(static_cast<double>(a.d[i]), -32 * i);  // exact
        const double t = s + v;
        const double bv = t - s;
        e += (s - (t - bv)) + (v - bv);
        s = t;
    }
    const double t = s + e;
    e = e - (t - s);
    s = t;
}

// A fixed sequence of 64-bit numbers (splitmix64).
struct Sequence {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }  // [0, 1)
};

inline double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

inline std::uint64_t to_bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace qel::vecmath::detail
