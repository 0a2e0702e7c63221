#include "engine_entries.hpp"  // first: it marks one Python symbol weak

#include <algorithm>
#include <vector>

#include "adult/equations.hpp"
#include "models.hpp"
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
    // Body weight per kg of glycogen, the glycogen with the water it binds.
    out["glycogen_weight"] = adult_eq::bodyWeight(0.0, 0.0, 0.0, 1.0);
    return out;
}

py::dict adult_start(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                     const F64Array& sex, const F64Array& pal,
                     const F64Array& baseline_carb_fraction, const F64Array& carb_fraction,
                     double dt, const Optional& baseline_intake, const Optional& baseline_fat) {
    // No change: one row of zeros with a column per individual.
    F64Array none(std::vector<py::ssize_t>{1, static_cast<py::ssize_t>(body_weight.size())});
    std::fill_n(none.mutable_data(), none.size(), 0.0);
    Adult model = module::adult_model(body_weight, height, age, sex, none, none, pal,
                                      baseline_carb_fraction, carb_fraction, dt,
                                      baseline_intake, baseline_fat);
    // Construction keeps rmr * pal only where it is the baseline intake.
    if (model.caloric_steady_state.empty()) model.getCaloricSteadyState();
    py::dict out;
    out["intake"] = from_vec(model.baseline_ei);
    out["rmr"] = from_vec(model.rmr);
    out["rmr_pal"] = from_vec(model.caloric_steady_state);
    out["fat"] = from_vec(model.baseline_fat);
    out["lean"] = from_vec(model.baseline_lean);
    out["ecf"] = from_vec(model.ecf_init);
    out["glycogen"] = from_vec(model.glycogen_init);
    out["delta"] = from_vec(model.delta);
    out["k"] = from_vec(model.expenditure_k);
    out["carb_intake"] = from_vec(model.baseline_carb_intake);
    return out;
}

}  // namespace qel::module::engine_entry
