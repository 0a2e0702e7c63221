#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// A few named checks are all these tests need; each failure prints where and what.
namespace check {

void fail(const char* file, int line, const std::string& what);
void add(const char* name, std::function<void()> body);

// Equal to the bit, so that -0.0 differs from 0.0 and NaN equals NaN of the same payload.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

struct Register {
    Register(const char* name, std::function<void()> body) { add(name, std::move(body)); }
};

}  // namespace check

#define CHECK(cond) \
    do { if (!(cond)) ::check::fail(__FILE__, __LINE__, #cond); } while (0)

#define TEST_CASE(name)                                                   \
    static void name();                                                   \
    static const ::check::Register name##_registered{#name, name};        \
    static void name()
