#pragma once

#include <cstdint>

namespace qel::energy {

// The numbering is part of the interface.
enum class Method : std::int32_t {
    Linear = 0,
    Exponential = 1,
    Logarithmic = 2,
    Stepwise_L = 3,
    Stepwise_R = 4,
};

// Maps "Linear", "Exponential", "Logarithmic", "Stepwise_L" or "Stepwise_R" (exact,
// case-sensitive) to its Method. Returns false, leaving *method unchanged, for any other
// name or a null pointer.
bool parse_method(const char* name, Method* method);

// Throws std::invalid_argument, naming `times`, unless the time points can drive the
// builder over `n_columns` columns of values: at least one time point, one per column, a
// single one below 1, and a last one finite and in [0, 2147483647). Everything below
// assumes this holds.
void check_times(const double* times, std::uint64_t n_times, std::uint64_t n_columns);

// Number of output days: the floor of the last time point, plus one.
std::uint64_t output_ncols(const double* times, std::uint64_t n_times);

// Day-by-day values, day-major: values[k * n_individuals + i] is individual i at time
// point k, and out[d * n_individuals + i] receives individual i on day d. out holds
// n_individuals * output_ncols(times, n_times) doubles; every one is written.
void build_deterministic(const double* values, std::uint64_t n_individuals,
                         std::uint64_t n_times, const double* times, Method method,
                         double* out);

// The same numbers, individual-major: values[i * n_times + k] and out[i * n_days + d]
// with n_days = output_ncols(times, n_times). Each individual's days are written in one
// contiguous sweep, so a caller's row-major result can be filled in place.
void build_rows(const double* values, std::uint64_t n_individuals, std::uint64_t n_times,
                const double* times, Method method, double* out);

}  // namespace qel::energy
