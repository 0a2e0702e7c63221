#pragma once

// Label counts of a population's chunk per time point, for its statistics: how many
// individuals (or how many units of their survey weights) carry each label, in each group.

#include <cstdint>

namespace qel::engine {

// Adds to `counts` (groups x points x n_labels, row-major) each individual's `units` (1
// each when null) at its group (`groups`, 0 for all when null) and its label code at each
// time point; `codes` holds n rows of `points` codes, each below n_labels (see
// labels_below), and every group number is below the number of groups `counts` holds.
void count_labels(const std::uint8_t* codes, std::uint64_t n, std::uint64_t points,
                  const std::int64_t* units, const std::int32_t* groups, std::uint32_t n_labels,
                  std::int64_t* counts);

// Adds each row's `units` to the counts of its bins: `keys` holds n rows of `points`
// indices into `counts`, each below `size` (see keys_below).
void add_units(std::int64_t* counts, const std::int64_t* keys, std::uint64_t n,
               std::uint64_t points, const std::int64_t* units);

// Whether all `n` keys are from 0 to below `size`.
bool keys_below(const std::int64_t* keys, std::uint64_t n, std::uint64_t size);

// Whether all `size` codes are below n_labels.
bool labels_below(const std::uint8_t* codes, std::uint64_t size, std::uint32_t n_labels);

}  // namespace qel::engine
