#include <stdexcept>
#include <string>
#include <vector>

#include "entries.hpp"
#include "qel/energy.hpp"

namespace qel::module {

py::array_t<double> energy_builder(const F64Array& values, const F64Array& times,
                                   const std::string& method) {
    const auto v = values.unchecked<2>();
    const std::vector<double> t = vec1d(times);
    const auto n = static_cast<std::uint64_t>(v.shape(0));
    const auto n_times = static_cast<std::uint64_t>(v.shape(1));
    energy::check_times(t.data(), t.size(), n_times);

    // Each individual's time points side by side, so the builder can sweep one row.
    check_size(n, n_times);
    std::vector<double> rows(n * n_times);
    for (py::ssize_t i = 0; i < v.shape(0); ++i)
        for (py::ssize_t k = 0; k < v.shape(1); ++k)
            rows[static_cast<std::size_t>(i) * n_times + static_cast<std::size_t>(k)] = v(i, k);

    const std::uint64_t n_days = energy::output_ncols(t.data(), t.size());
    py::array_t<double> out = new_array(n, n_days);

    // The name is compared as a C string; one with a NUL inside would match on its prefix.
    energy::Method m{};
    if (method.find('\0') != std::string::npos || !energy::parse_method(method.c_str(), &m))
        throw std::invalid_argument("unknown/unsupported interpolation: " + method);

    energy::build_rows(rows.data(), n, n_times, t.data(), m, out.mutable_data());
    return out;
}

}  // namespace qel::module
