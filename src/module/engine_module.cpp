#include "engine_entries.hpp"  // first: it marks one Python symbol weak

#include <pybind11/pybind11.h>

#include "entries.hpp"

// The population runner's private entry: the models of _qel_cpp, keeping only the chosen
// series and time points as they run. Positional parameters only, as in _qel_cpp.
PYBIND11_MODULE(_engine, m) {
    m.doc() = "Sampled population runs of the qel models (private to the qel package).";
    namespace e = qel::module::engine_entry;
    // The adult model's constants, for the questions asked of it in Python.
    m.def("adult_constants", &e::adult_constants);
    m.def("adult_start", &e::adult_start);
    m.def("adult", &e::adult);
    m.def("adult_baseline", &e::adult_baseline);
    m.def("adult_ei", &e::adult_ei);
    m.def("adult_ei_fat", &e::adult_ei_fat);
    // Overloads with an activity change as the last argument.
    m.def("adult_baseline", &e::adult_baseline_active);
    m.def("adult_ei", &e::adult_ei_active);
    m.def("adult_ei_fat", &e::adult_ei_fat_active);
    m.def("child_classic", &e::child_classic);
    // With the intake each step eats on top, as the last argument.
    m.def("child_classic", &e::child_classic_steps);
    m.def("child_richardson", &e::child_richardson);
    m.def("child_maintenance", &e::child_maintenance);
    // Label counts and weighted bins of a chunk, for the statistics of weighted and
    // grouped runs.
    m.def("label_counts", &e::label_counts);
    m.def("add_units", &e::add_units);
    // The kernel's functions that are not runs, as _qel_cpp has them, so that the package
    // reaches C++ through this module alone.
    m.def("mass_reference", &qel::module::mass_reference);
    m.def("intake_reference", &qel::module::intake_reference);
    m.def("energy_builder", &qel::module::energy_builder);
}
