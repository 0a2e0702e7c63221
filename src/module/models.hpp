#pragma once

#include "convert.hpp"  // first: it marks one Python symbol weak

#include <cstdint>
#include <optional>
#include <vector>

#include "qel/adult.hpp"
#include "qel/child.hpp"

namespace qel::module {

// Each simulation entry's model, built from its Python arguments after that entry's
// conversions and checks, in their order. _qel_cpp and the population engine both build
// through these, so they refuse the same input with the same message.

Adult adult_baseline_model(const F64Array& body_weight, const F64Array& height,
                           const F64Array& age, const F64Array& sex, const F64Array& ei_change,
                           const F64Array& na_change, const F64Array& pal,
                           const F64Array& baseline_carb_fraction,
                           const F64Array& carb_fraction, double dt, bool check_values);

Adult adult_ei_model(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                     const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                     const F64Array& pal, const F64Array& baseline_carb_fraction,
                     const F64Array& carb_fraction, double dt, const F64Array& baseline_value,
                     bool check_values, bool value_is_intake);

Adult adult_ei_fat_model(const F64Array& body_weight, const F64Array& height,
                         const F64Array& age, const F64Array& sex, const F64Array& ei_change,
                         const F64Array& na_change, const F64Array& pal,
                         const F64Array& baseline_carb_fraction, const F64Array& carb_fraction,
                         double dt, const F64Array& baseline_ei, const F64Array& baseline_fat,
                         bool check_values);

// The variant that the given baselines choose (none given: adult_baseline_model), with
// check_values off.
Adult adult_model(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                  const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                  const F64Array& pal, const F64Array& baseline_carb_fraction,
                  const F64Array& carb_fraction, double dt,
                  const std::optional<F64Array>& baseline_intake,
                  const std::optional<F64Array>& baseline_fat);

// A child entry's start, converted from the last argument to the first and checked.
struct ChildInputs {
    std::vector<double> age, sex, ffm, fm;
};
ChildInputs child_inputs(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                         const F64Array& fm);

Child child_classic_model(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                          const F64Array& fm, const F64Array& ei, double dt, bool check_values);

Child child_richardson_model(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                             const F64Array& fm, double logistic_k, double logistic_q,
                             double logistic_a, double logistic_b, double logistic_nu,
                             double logistic_c, double dt, bool check_values);

// A child run's step count; the start counts as the first day, so a run covers days - 1
// days after it.
std::int32_t child_run_steps(const Child& model, double days, double dt);

}  // namespace qel::module
