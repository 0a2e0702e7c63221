#include <stdexcept>
#include <string>
#include <vector>

#include "entries.hpp"
#include "qel/energy.hpp"

namespace qel::module {
namespace {

// A name given as bytes need not be UTF-8, and Python could not decode a message holding
// it: the exception would become a UnicodeDecodeError that no longer says what was wrong.
// Such bytes are shown as \xNN escapes, as Python's "backslashreplace" writes them.
std::string shown(const std::string& name) {
    const auto text = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
        name.data(), static_cast<py::ssize_t>(name.size()), "backslashreplace"));
    if (!text) throw py::error_already_set();
    return std::string(text);
}

}  // namespace

py::array_t<double> energy_builder(const F64Array& values, const F64Array& times,
                                   const std::string& method) {
    const MatrixView v = view2d(values);
    const std::vector<double> t = vec1d(times);
    const std::uint64_t n = v.nrow;
    const std::uint64_t n_times = v.ncol;
    energy::check_times(t.data(), t.size(), n_times);

    // Each individual's time points side by side, so the builder can sweep one row.
    check_size(n, n_times);
    std::vector<double> rows(n * n_times);
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t k = 0; k < n_times; ++k) rows[i * n_times + k] = v(i, k);

    const std::uint64_t n_days = energy::output_ncols(t.data(), t.size());
    check_size(n, n_days);
    check_memory(n, n_days, 8.0 * static_cast<double>(n) * static_cast<double>(n_days),
                 "individuals x days, floor(times[-1]) + 1");
    py::array_t<double> out = new_array(n, n_days);

    // The name is compared as a C string; one with a NUL inside would match on its prefix.
    energy::Method m{};
    if (method.find('\0') != std::string::npos || !energy::parse_method(method.c_str(), &m))
        throw std::invalid_argument("unknown/unsupported interpolation: " + shown(method));

    energy::build_rows(rows.data(), n, n_times, t.data(), m, out.mutable_data());
    return out;
}

}  // namespace qel::module
