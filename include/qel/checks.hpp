#pragma once

// Argument checks shared by the models and the module. Each names the parameter, what was
// expected and what was received, and throws std::invalid_argument.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::checks {

// A double as %.17g: exact, and 1e-7 stays 1e-07 rather than 0.000000.
std::string repr(double x);

[[noreturn]] void fail(const std::string& message);

// "dt must be positive and finite, got 0"
void positive_finite(const char* name, double value);

// "height must have at least 3 elements (one per individual), got 2"
void at_least_population(const char* name, std::size_t got, std::size_t n);

// "baseline_ei must have one element per individual (3), got 4"
void population(const char* name, std::size_t got, std::size_t n);

// "ei_change must have one column per individual (3), got 2"
void columns_per_individual(const char* name, std::uint64_t got, std::uint64_t n);

// Populations are counted in 32 bits.
void population_size(const char* name, std::size_t n);

}  // namespace qel::checks
