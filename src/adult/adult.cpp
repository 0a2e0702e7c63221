// Construction of the adult model: inputs, constants and the derived initial state.

#include <cmath>
#include <cstddef>

#include "qel/adult.hpp"

namespace qel {

// Each constructor only forwards to the build overload with the same parameters, so a model built
// either way goes through the same steps.
Adult::Adult(const std::vector<double>& body_weight, const std::vector<double>& height,
             const std::vector<double>& age, const std::vector<double>& sex,
             const MatrixView& ei_change, const MatrixView& na_change,
             const std::vector<double>& pal, const std::vector<double>& carb_fraction,
             const std::vector<double>& baseline_carb_fraction, double dt, bool check_values) {
    build(body_weight, height, age, sex, ei_change, na_change, pal, carb_fraction,
          baseline_carb_fraction, dt, check_values);
}

Adult::Adult(const std::vector<double>& body_weight, const std::vector<double>& height,
             const std::vector<double>& age, const std::vector<double>& sex,
             const MatrixView& ei_change, const MatrixView& na_change,
             const std::vector<double>& pal, const std::vector<double>& carb_fraction,
             const std::vector<double>& baseline_carb_fraction, double dt,
             const std::vector<double>& baseline_ei, const std::vector<double>& baseline_fat,
             bool check_values) {
    build(body_weight, height, age, sex, ei_change, na_change, pal, carb_fraction,
          baseline_carb_fraction, dt, baseline_ei, baseline_fat, check_values);
}

Adult::Adult(const std::vector<double>& body_weight, const std::vector<double>& height,
             const std::vector<double>& age, const std::vector<double>& sex,
             const MatrixView& ei_change, const MatrixView& na_change,
             const std::vector<double>& pal, const std::vector<double>& carb_fraction,
             const std::vector<double>& baseline_carb_fraction, double dt,
             const std::vector<double>& baseline_value, bool check_values,
             bool value_is_intake) {
    build(body_weight, height, age, sex, ei_change, na_change, pal, carb_fraction,
          baseline_carb_fraction, dt, baseline_value, check_values, value_is_intake);
}

void Adult::start_build(const std::vector<double>& body_weight_,
                         const std::vector<double>& height_, const std::vector<double>& age_,
                         const std::vector<double>& sex_, const MatrixView& ei_change_,
                         const MatrixView& na_change_, const std::vector<double>& pal_,
                         const std::vector<double>& carb_fraction_,
                         const std::vector<double>& baseline_carb_fraction_, double dt_,
                         bool check_values_) {
    // dt is stored before anything is derived, but no initialiser shown here reads it.
    dt = dt_;
    body_weight = body_weight_;
    height = height_;
    age = age_;
    sex = sex_;
    // Assigning a MatrixView copies only its pointer, shape and strides, so the model goes on
    // reading the caller's arrays.
    ei_change = ei_change_;
    na_change = na_change_;
    pal = pal_;
    carb_fraction = carb_fraction_;
    baseline_carb_fraction = baseline_carb_fraction_;
    check_values = check_values_;
    // What every variant derives before its own baseline step.
    getParameters();
    // getRMR reads the rmr_* constants, so getParameters must run first; getParameters also sets
    // n_individuals and the glycogen_init that leanRule needs later.
    getRMR();
    getATinit();
    getECFinit();
}

// What every variant derives from its baseline.
void Adult::finish_build() {
    getDelta();
    getK();
    getCarbConstants();
}

void Adult::build(const std::vector<double>& body_weight_, const std::vector<double>& height_,
                  const std::vector<double>& age_, const std::vector<double>& sex_,
                  const MatrixView& ei_change_, const MatrixView& na_change_,
                  const std::vector<double>& pal_, const std::vector<double>& carb_fraction_,
                  const std::vector<double>& baseline_carb_fraction_, double dt_,
                  bool check_values_) {
    start_build(body_weight_, height_, age_, sex_, ei_change_, na_change_, pal_,
                 carb_fraction_, baseline_carb_fraction_, dt_, check_values_);
    // Fat comes from the body-fat formula (which also fills baseline_lean), then intake from rmr *
    // pal; finish_build needs baseline_fat, baseline_lean and baseline_ei, so these three steps
    // must come before it.
    getBaselineMass();
    getCaloricSteadyState();
    getEnergy();
    finish_build();
}

void Adult::build(const std::vector<double>& body_weight_, const std::vector<double>& height_,
                  const std::vector<double>& age_, const std::vector<double>& sex_,
                  const MatrixView& ei_change_, const MatrixView& na_change_,
                  const std::vector<double>& pal_, const std::vector<double>& carb_fraction_,
                  const std::vector<double>& baseline_carb_fraction_, double dt_,
                  const std::vector<double>& baseline_ei_,
                  const std::vector<double>& baseline_fat_, bool check_values_) {
    start_build(body_weight_, height_, age_, sex_, ei_change_, na_change_, pal_,
                 carb_fraction_, baseline_carb_fraction_, dt_, check_values_);
    // This variant never computes caloric_steady_state; leanRule then derives lean mass from the
    // given fat and the ECF and glycogen set in start_build.
    baseline_ei = baseline_ei_;
    baseline_fat = baseline_fat_;
    leanRule();
    finish_build();
}

void Adult::build(const std::vector<double>& body_weight_, const std::vector<double>& height_,
                  const std::vector<double>& age_, const std::vector<double>& sex_,
                  const MatrixView& ei_change_, const MatrixView& na_change_,
                  const std::vector<double>& pal_, const std::vector<double>& carb_fraction_,
                  const std::vector<double>& baseline_carb_fraction_, double dt_,
                  const std::vector<double>& baseline_value, bool check_values_,
                  bool value_is_intake) {
    start_build(body_weight_, height_, age_, sex_, ei_change_, na_change_, pal_,
                 carb_fraction_, baseline_carb_fraction_, dt_, check_values_);
    // Given intake, fat comes from the body-fat formula; given fat, intake comes from rmr * pal.
    // Either path ends with baseline_lean from leanRule, since getBaselineMass calls it too.
    if (value_is_intake) {
        baseline_ei = baseline_value;
        getBaselineMass();
    } else {
        getCaloricSteadyState();
        getEnergy();
        baseline_fat = baseline_value;
        leanRule();
    }
    finish_build();
}

void Adult::getParameters() {
    rho_g = 4206.501;
    na_concentration = 3220.0;
    xi_na = 3000.0;
    xi_ci = 4000.0;
    rho_f = 9440.727;
    rho_l = 1816.444;
    gamma_f = 3.107075;
    gamma_l = 21.98853;
    eta_f = 179.2543;
    eta_l = 229.4455;
    beta_tef = 0.1;
    beta_at = 0.14;
    tau_at = 14.0;
    // The derived constants are stored as literals; the identities in the header hold to
    // the last bit in double arithmetic.
    partition_c = 2.0010130152052907;
    r_denominator_const = -2.253772490190639;
    r_denominator_fat = -1.0189873406995034;
    rmr_weight = 9.99;
    rmr_age = 4.92;
    rmr_height = 625.0;
    rmr_offset_0 = 5.0;
    rmr_offset_1 = 161.0;
    // Callers keep populations below 2^31; the module refuses larger ones.
    n_individuals = static_cast<std::int32_t>(body_weight.size());
    // Every individual starts with 0.5 kg of glycogen.
    glycogen_init.assign(body_weight.size(), 0.5);
}

void Adult::getRMR() {
    const std::size_t n = body_weight.size();
    rmr.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // The sex-free part of resting metabolic rate; height is in metres, hence 625 per m. For w
        // = 70, h = 1.75, a = 30: 699.3 + 1093.75 - 147.6 = 1645.45.
        const double h = (rmr_weight * body_weight[i] + rmr_height * height[i]) - rmr_age * age[i];
        // sex blends the two offsets linearly: the example gives 1650.45 at sex 0, 1484.45 at sex
        // 1 and 1567.45 at sex 0.5.
        rmr[i] = (h + rmr_offset_0) * (1.0 - sex[i]) + (h - rmr_offset_1) * sex[i];
    }
}

void Adult::getATinit() { at_init.assign(body_weight.size(), 0.0); }

void Adult::getECFinit() {
    const std::size_t n = body_weight.size();
    ecf_init.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = body_weight[i], ht = height[i], a = age[i], s = sex[i];
        // Linear blend of two extracellular-fluid formulas by sex. For a = 30, h = 1.75, w = 70 at
        // sex 0: 0.75 + 16.7475 + 13.37 - 12.4 = 18.4675 litres.
        ecf_init[i] = (0.025 * a + 9.57 * ht + 0.191 * w - 12.4) * (1.0 - s) +
                      (5.98 * ht - 4.0 + 0.167 * w) * s;
    }
}

void Adult::getBaselineMass() {
    const std::size_t n = body_weight.size();
    baseline_fat.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = body_weight[i], ht = height[i], a = age[i], s = sex[i];
        // For w = 70, h = 1.75 the index is about 22.86 and b about 3.129.
        const double b = std::log(w / (ht * ht));  // log of the body mass index
        // Each bracket is a body-fat percentage; times w / 100 it becomes kg.
        baseline_fat[i] = ((37.31 * b + 0.14 * a - 103.94) * w / 100.0) * (1.0 - s) +
                          ((39.96 * b + 0.14 * a - 102.01) * w / 100.0) * s;
    }
    leanRule();
}

// The same 3.7 multiplies glycogen in the body weight and in R.
void Adult::leanRule() {
    const std::size_t n = body_weight.size();
    baseline_lean.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        baseline_lean[i] = body_weight[i] - (ecf_init[i] + baseline_fat[i] + 3.7 * glycogen_init[i]);
}

void Adult::getCaloricSteadyState() {
    caloric_steady_state.assign(rmr.size(), 0.0);
    // pal is indexed up to the length of rmr, so it must hold at least one value per individual.
    for (std::size_t i = 0; i < rmr.size(); ++i) caloric_steady_state[i] = rmr[i] * pal[i];
}

// A copy, so later changes to caloric_steady_state do not reach baseline_ei.
void Adult::getEnergy() { baseline_ei = caloric_steady_state; }

void Adult::getDelta() {
    const std::size_t n = body_weight.size();
    delta.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        delta[i] = ((1.0 - beta_tef) * pal[i] - 1.0) * rmr[i] / body_weight[i];
}

// rmr * pal also where the intake is given, so that expenditure starts at rmr * pal.
void Adult::getK() {
    expenditure_k.assign(rmr.size(), 0.0);
    for (std::size_t i = 0; i < rmr.size(); ++i)
        expenditure_k[i] = rmr[i] * pal[i] - gamma_l * baseline_lean[i] -
                           gamma_f * baseline_fat[i] - delta[i] * body_weight[i];
}

// k_g keeps glycogen stationary at its initial level while carbohydrate intake is at baseline.
void Adult::getCarbConstants() {
    // The loop runs over baseline_ei, so baseline_carb_fraction and glycogen_init must be at least
    // as long.
    const std::size_t n = baseline_ei.size();
    baseline_carb_intake.assign(n, 0.0);
    k_g.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        baseline_carb_intake[i] = baseline_carb_fraction[i] * baseline_ei[i];
        // With glycogen_init at 0.5 the divisor is 0.25, so k_g is four times the baseline
        // carbohydrate intake: intake 2640 at fraction 0.5 gives 1320 kcal/day and k_g 5280.
        k_g[i] = baseline_carb_intake[i] / (glycogen_init[i] * glycogen_init[i]);
    }
}

}  // namespace qel
