#include "engine_entries.hpp"  // first: it marks one Python symbol weak

#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/counts.hpp"
#include "qel/checks.hpp"

namespace qel::module::engine_entry {

py::array_t<std::int64_t> label_counts(const Codes& codes, const Units& units,
                                       const Groups& groups, int n_labels, int n_groups) {
    if (codes.ndim() != 2)
        checks::fail("codes must be 2-D (individuals x time points), got " +
                     std::to_string(codes.ndim()) + "-D");
    if (n_labels < 1 || n_labels > 256)
        checks::fail("n_labels must be from 1 to 256, got " + std::to_string(n_labels));
    if (n_groups < 1) checks::fail("n_groups must be at least 1, got " + std::to_string(n_groups));
    const auto n = static_cast<std::uint64_t>(codes.shape(0));
    const auto points = static_cast<std::uint64_t>(codes.shape(1));
    const std::int64_t* u = nullptr;
    if (units) {
        if (units->ndim() != 1 || static_cast<std::uint64_t>(units->shape(0)) != n)
            checks::fail("units must hold one value per individual (" + std::to_string(n) + ")");
        u = units->data();
    }
    const std::int32_t* g = nullptr;
    if (groups) {
        if (groups->ndim() != 1 || static_cast<std::uint64_t>(groups->shape(0)) != n)
            checks::fail("groups must hold one value per individual (" + std::to_string(n) + ")");
        g = groups->data();
        for (std::uint64_t i = 0; i < n; ++i)
            if (g[i] < 0 || g[i] >= n_groups)
                checks::fail("groups must be group numbers from 0 to " +
                             std::to_string(n_groups - 1) + ", got " + std::to_string(g[i]));
    }
    const auto labels = static_cast<std::uint32_t>(n_labels);
    if (!engine::labels_below(codes.data(), n * points, labels))
        checks::fail("codes must be label codes below n_labels (" + std::to_string(n_labels) + ")");
    py::array_t<std::int64_t> out({static_cast<py::ssize_t>(n_groups),
                                   static_cast<py::ssize_t>(points),
                                   static_cast<py::ssize_t>(n_labels)});
    std::int64_t* counts = out.mutable_data();
    std::fill(counts, counts + out.size(), std::int64_t{0});
    {
        const py::gil_scoped_release release;
        engine::count_labels(codes.data(), n, points, u, g, labels, counts);
    }
    return out;
}

void add_units(py::array& counts, const Keys& keys, const Keys& units) {
    // Counted in place: a converted copy would be counted and lost.
    if (!counts.dtype().is(py::dtype::of<std::int64_t>()) || !counts.writeable() ||
        !(counts.flags() & py::array::c_style))
        checks::fail("counts must be a writable C-contiguous int64 array");
    if (keys.ndim() != 2) checks::fail("keys must be 2-D (rows x time points)");
    const auto n = static_cast<std::uint64_t>(keys.shape(0));
    const auto points = static_cast<std::uint64_t>(keys.shape(1));
    if (units.ndim() != 1 || static_cast<std::uint64_t>(units.shape(0)) != n)
        checks::fail("units must hold one value per row of keys (" + std::to_string(n) + ")");
    const auto size = static_cast<std::uint64_t>(counts.size());
    if (!engine::keys_below(keys.data(), n * points, size))
        checks::fail("keys must be indices into counts, from 0 to " + std::to_string(size) +
                     " - 1");
    auto* into = static_cast<std::int64_t*>(counts.mutable_data());
    {
        const py::gil_scoped_release release;
        engine::add_units(into, keys.data(), n, points, units.data());
    }
}

}  // namespace qel::module::engine_entry
