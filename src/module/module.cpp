#include "entries.hpp"  // first: it marks one Python symbol weak

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Positional parameters only, no docstrings: the signature line is the documentation.
PYBIND11_MODULE(_qel_cpp, m) {
    m.doc() = "C++ kernel bindings for the qel dynamic body-weight models.";
    m.def("adult_baseline", &qel::module::adult_baseline);
    m.def("adult_ei", &qel::module::adult_ei);
    m.def("adult_ei_fat", &qel::module::adult_ei_fat);
    m.def("energy_builder", &qel::module::energy_builder);
}
