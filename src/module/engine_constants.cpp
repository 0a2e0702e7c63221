#include "engine_entries.hpp"  // first: it marks one Python symbol weak

#include <vector>

#include "qel/adult.hpp"

namespace qel::module::engine_entry {

py::dict adult_constants() {
    // The constants of a model of one ordinary adult, read where construction sets them.
    const std::vector<double> weight = {70.0}, height = {1.75}, age = {40.0},
                              sex = {0.0}, pal = {1.5}, carb = {0.5};
    const std::vector<double> zero = {0.0};
    const MatrixView change = {reinterpret_cast<const char*>(zero.data()), 1, 1, 8, 8};
    const Adult model(weight, height, age, sex, change, change, pal, carb, carb, 1.0, false);
    py::dict out;
    out["rho_f"] = model.rho_f;
    out["rho_l"] = model.rho_l;
    out["gamma_f"] = model.gamma_f;
    out["gamma_l"] = model.gamma_l;
    out["eta_f"] = model.eta_f;
    out["eta_l"] = model.eta_l;
    out["beta_tef"] = model.beta_tef;
    out["beta_at"] = model.beta_at;
    out["partition_c"] = model.partition_c;
    out["xi_na"] = model.xi_na;
    out["xi_ci"] = model.xi_ci;
    out["rmr_weight"] = model.rmr_weight;
    out["rmr_age"] = model.rmr_age;
    out["rmr_height"] = model.rmr_height;
    out["rmr_offset_0"] = model.rmr_offset_0;
    out["rmr_offset_1"] = model.rmr_offset_1;
    out["glycogen_init"] = model.glycogen_init[0];
    return out;
}

}  // namespace qel::module::engine_entry
