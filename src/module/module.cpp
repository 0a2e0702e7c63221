#include "entries.hpp"  // first: it marks one Python symbol weak

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Positional parameters only, no docstrings: the signature line is the documentation.
PYBIND11_MODULE(_qel_cpp, m) {
    m.doc() = "C++ kernel bindings for the qel dynamic body-weight models.";
    m.def("adult_baseline", &qel::module::adult_baseline);
    m.def("adult_ei", &qel::module::adult_ei);
    m.def("adult_ei_fat", &qel::module::adult_ei_fat);
    m.def("child_classic", &qel::module::child_classic);
    m.def("child_richardson", &qel::module::child_richardson);
    m.def("mass_reference", &qel::module::mass_reference);
    m.def("intake_reference", &qel::module::intake_reference);
    m.def("energy_builder", &qel::module::energy_builder);
}
