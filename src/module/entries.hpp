#pragma once

#include <pybind11/numpy.h>

#include <string>

#include "convert.hpp"

namespace qel::module {

py::array_t<double> energy_builder(const F64Array& values, const F64Array& times,
                                   const std::string& method);

}  // namespace qel::module
