#include "engine/counts.hpp"

#include <algorithm>

namespace qel::engine {

void count_labels(const std::uint8_t* codes, std::uint64_t n, std::uint64_t points,
                  const std::int64_t* units, const std::int32_t* groups, std::uint32_t n_labels,
                  std::int64_t* counts) {
    // One pass over the codes, row by row as they lie in memory: each individual adds its
    // units to its group's count of its label at each time point. Integer sums are exact
    // in any order, so the counts equal a count label by label.
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint8_t* row = codes + i * points;
        const std::int64_t u = units == nullptr ? 1 : units[i];
        const std::uint64_t g = groups == nullptr ? 0 : static_cast<std::uint64_t>(groups[i]);
        std::int64_t* into = counts + g * points * n_labels;
        for (std::uint64_t t = 0; t < points; ++t) into[t * n_labels + row[t]] += u;
    }
}

void add_units(std::int64_t* counts, const std::int64_t* keys, std::uint64_t n,
               std::uint64_t points, const std::int64_t* units) {
    // A few time points at a time, so that their bins stay in the cache while every row
    // adds to them; integer sums, so the order does not matter.
    constexpr std::uint64_t block = 64;
    for (std::uint64_t start = 0; start < points; start += block) {
        const std::uint64_t stop = std::min(points, start + block);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::int64_t* row = keys + i * points;
            for (std::uint64_t t = start; t < stop; ++t) counts[row[t]] += units[i];
        }
    }
}

bool keys_below(const std::int64_t* keys, std::uint64_t n, std::uint64_t size) {
    return std::all_of(keys, keys + n, [size](std::int64_t k) {
        return k >= 0 && static_cast<std::uint64_t>(k) < size;
    });
}

bool labels_below(const std::uint8_t* codes, std::uint64_t size, std::uint32_t n_labels) {
    return std::all_of(codes, codes + size, [n_labels](std::uint8_t c) { return c < n_labels; });
}

}  // namespace qel::engine
