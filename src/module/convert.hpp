#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel/matrix.hpp"

// Python 3.13 dropped this function. A weak reference lets the module load there anyway,
// so that its initialisation can refuse the interpreter with a clear message instead of
// the loader failing on a missing symbol. Every file that uses pybind11 includes this.
#pragma weak _PyThreadState_UncheckedGet

namespace qel::module {

namespace py = pybind11;

// Lists, integer and float32 arrays arrive as float64 through the forced cast.
using F64Array = py::array_t<double, py::array::forcecast>;

// Copy of a 1-D array, read through its stride.
std::vector<double> vec1d(const F64Array& a);

// Copy of a 2-D array in row-major order, read through its strides.
Matrix mat2d(const F64Array& a);

// The 2-D array itself, with its strides, for inputs too large to copy; valid while `a`
// lives, which is the whole call.
MatrixView view2d(const F64Array& a);

py::array_t<double> from_vec(const std::vector<double>& v);
py::array_t<double> from_mat(const Matrix& m);

// New C-contiguous (nrow, ncol) array, not yet filled: the kernel writes every element.
py::array_t<double> new_array(std::uint64_t nrow, std::uint64_t ncol);

// Throws the standard library's length error when nrow * ncol doubles exceed the largest
// vector, as building such a vector would.
void check_size(std::uint64_t nrow, std::uint64_t ncol);

// Raises MemoryError, before anything is allocated, when a result of shape (nrow, ncol)
// that takes `bytes` bytes would not fit in this machine's physical memory: the allocator
// may grant more (pages are committed only when written), and the run would then be killed
// part way through. `extents` says what rows and columns count and which arguments set
// them, for example "individuals x columns, floor(days / dt) + 1".
void check_memory(std::uint64_t nrow, std::uint64_t ncol, double bytes, const char* extents);

}  // namespace qel::module
