#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qel {

struct Matrix {
    std::uint64_t nrow = 0;
    std::uint64_t ncol = 0;
    std::vector<double> data;  // row-major: (r, c) is data[r * ncol + c]
};

struct StringMatrix {
    std::uint64_t nrow = 0;
    std::uint64_t ncol = 0;
    std::vector<std::string> data;  // row-major, as Matrix
};

// Read-only view of a 2-D array of doubles that someone else owns, such as a caller's
// NumPy array: (r, c) lies r * row_stride + c * col_stride bytes after data. Strides may
// be negative or zero. A model that keeps a view relies on the array outliving it.
struct MatrixView {
    const char* data = nullptr;
    std::uint64_t nrow = 0;
    std::uint64_t ncol = 0;
    std::int64_t row_stride = 0;  // bytes
    std::int64_t col_stride = 0;  // bytes

    // Pointer to element (r, 0); the row's elements follow col_stride bytes apart.
    const char* row(std::uint64_t r) const {
        return data + static_cast<std::int64_t>(r) * row_stride;
    }
    // memcpy, because a NumPy view need not be aligned to 8 bytes.
    static double load(const char* p) {
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    double operator()(std::uint64_t r, std::uint64_t c) const {
        return load(row(r) + static_cast<std::int64_t>(c) * col_stride);
    }
};

// A view of a Matrix; the Matrix must outlive it.
inline MatrixView view(const Matrix& m) {
    return {reinterpret_cast<const char*>(m.data.data()), m.nrow, m.ncol,
            static_cast<std::int64_t>(m.ncol * sizeof(double)),
            static_cast<std::int64_t>(sizeof(double))};
}

}  // namespace qel
