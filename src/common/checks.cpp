#include "qel/checks.hpp"

#include <cstdio>
#include <stdexcept>

namespace qel::checks {

std::string repr(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

void fail(const std::string& message) { throw std::invalid_argument(message); }

void positive_finite(const char* name, double value) {
    if (!(value > 0.0 && value <= 1.7976931348623157e308))
        fail(std::string(name) + " must be positive and finite, got " + repr(value));
}

void at_least_population(const char* name, std::size_t got, std::size_t n) {
    if (got < n)
        fail(std::string(name) + " must have at least " + std::to_string(n) +
             " elements (one per individual), got " + std::to_string(got));
}

void population(const char* name, std::size_t got, std::size_t n) {
    if (got != n)
        fail(std::string(name) + " must have one element per individual (" + std::to_string(n) +
             "), got " + std::to_string(got));
}

void columns_per_individual(const char* name, std::uint64_t got, std::uint64_t n) {
    if (got != n)
        fail(std::string(name) + " must have one column per individual (" + std::to_string(n) +
             "), got " + std::to_string(got));
}

void population_size(const char* name, std::size_t n) {
    if (n > 2147483647u)
        fail(std::string(name) + " must have at most 2147483647 elements, got " +
             std::to_string(n));
}

}  // namespace qel::checks
