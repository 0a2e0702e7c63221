#include "convert.hpp"

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

#include <cstdio>
#include <stdexcept>
#include <string>

namespace qel::module {
namespace {

// A NumPy array need not be aligned to 8 bytes (a float64 view at an odd offset of a byte
// buffer is used as it is), so elements are read with memcpy, never through a double*.
const char* bytes(const py::array& a) { return static_cast<const char*>(a.data()); }

// Bytes of physical memory, or 0 where the platform does not say.
double physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0)
        return static_cast<double>(pages) * static_cast<double>(page_size);
#endif
    return 0.0;
}

}  // namespace

std::vector<double> vec1d(const F64Array& a) {
    a.unchecked<1>();  // the one ndim check; pybind11 words the message
    const char* p = bytes(a);
    const std::int64_t stride = a.strides(0);
    std::vector<double> out(static_cast<std::size_t>(a.shape(0)));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = MatrixView::load(p + static_cast<std::int64_t>(i) * stride);
    return out;
}

Matrix mat2d(const F64Array& a) {
    const MatrixView v = view2d(a);
    Matrix m;
    m.nrow = v.nrow;
    m.ncol = v.ncol;
    m.data.resize(m.nrow * m.ncol);
    for (std::uint64_t r = 0; r < m.nrow; ++r)
        for (std::uint64_t c = 0; c < m.ncol; ++c) m.data[r * m.ncol + c] = v(r, c);
    return m;
}

MatrixView view2d(const F64Array& a) {
    a.unchecked<2>();  // the dimension check and its message
    return {bytes(a), static_cast<std::uint64_t>(a.shape(0)),
            static_cast<std::uint64_t>(a.shape(1)), static_cast<std::int64_t>(a.strides(0)),
            static_cast<std::int64_t>(a.strides(1))};
}

py::array_t<double> from_vec(const std::vector<double>& v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    auto w = out.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < w.shape(0); ++i) w(i) = v[static_cast<std::size_t>(i)];
    return out;
}

py::array_t<double> from_mat(const Matrix& m) {
    py::array_t<double> out = new_array(m.nrow, m.ncol);
    auto w = out.mutable_unchecked<2>();
    for (py::ssize_t r = 0; r < w.shape(0); ++r)
        for (py::ssize_t c = 0; c < w.shape(1); ++c)
            w(r, c) = m.data[static_cast<std::size_t>(r) * m.ncol + static_cast<std::size_t>(c)];
    return out;
}

void check_size(std::uint64_t nrow, std::uint64_t ncol) {
    constexpr std::uint64_t max_doubles = (std::uint64_t{1} << 60) - 1;
    if (ncol != 0 && nrow > max_doubles / ncol)
        throw std::length_error("cannot create std::vector larger than max_size()");
}

void check_memory(std::uint64_t nrow, std::uint64_t ncol, double bytes, const char* extents) {
    const double memory = physical_memory();
    if (memory == 0.0 || !(bytes > memory)) return;  // unknown memory: the allocator decides
    char text[400];
    std::snprintf(text, sizeof text,
                  "a result of shape (%llu, %llu) (%s) needs %.0f bytes, more than the %.0f "
                  "bytes of memory of this machine",
                  static_cast<unsigned long long>(nrow), static_cast<unsigned long long>(ncol),
                  extents, bytes, memory);
    PyErr_SetString(PyExc_MemoryError, text);
    throw py::error_already_set();
}

py::array_t<double> new_array(std::uint64_t nrow, std::uint64_t ncol) {
    check_size(nrow, ncol);
    // A zero-row array may have more columns than any vector could hold; NumPy still
    // limits each extent to a signed size.
    if (nrow > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) ||
        ncol > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
        throw std::length_error("cannot create std::vector larger than max_size()");
    return py::array_t<double>({static_cast<py::ssize_t>(nrow), static_cast<py::ssize_t>(ncol)});
}

}  // namespace qel::module
