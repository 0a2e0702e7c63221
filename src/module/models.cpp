#include "models.hpp"

#include <string>
#include <vector>

#include "qel/checks.hpp"

namespace qel::module {
namespace {

// The converted arguments every adult variant shares, in the model's terms.
struct AdultInputs {
    std::vector<double> body_weight, height, age, sex, pal, baseline_carb_fraction, carb_fraction;
    MatrixView ei_change, na_change;
};

// Arrays are converted from the last to the first, so with several bad arrays the last
// one is reported; the checks after conversion then go in parameter order.
AdultInputs adult_inputs(const F64Array& body_weight, const F64Array& height,
                         const F64Array& age, const F64Array& sex, const F64Array& ei_change,
                         const F64Array& na_change, const F64Array& pal,
                         const F64Array& baseline_carb_fraction,
                         const F64Array& carb_fraction, double dt) {
    AdultInputs in;
    in.baseline_carb_fraction = vec1d(baseline_carb_fraction);
    in.carb_fraction = vec1d(carb_fraction);
    in.pal = vec1d(pal);
    in.na_change = view2d(na_change);
    in.ei_change = view2d(ei_change);
    in.sex = vec1d(sex);
    in.age = vec1d(age);
    in.height = vec1d(height);
    in.body_weight = vec1d(body_weight);
    check_adult_inputs(in.body_weight, in.height, in.age, in.sex, in.ei_change, in.na_change,
                       in.pal, in.baseline_carb_fraction, in.carb_fraction, dt);
    return in;
}

}  // namespace

Adult adult_baseline_model(const F64Array& body_weight, const F64Array& height,
                           const F64Array& age, const F64Array& sex, const F64Array& ei_change,
                           const F64Array& na_change, const F64Array& pal,
                           const F64Array& baseline_carb_fraction,
                           const F64Array& carb_fraction, double dt, bool check_values) {
    const AdultInputs in = adult_inputs(body_weight, height, age, sex, ei_change, na_change, pal,
                                        baseline_carb_fraction, carb_fraction, dt);
    return Adult(in.body_weight, in.height, in.age, in.sex, in.ei_change, in.na_change, in.pal,
                 in.carb_fraction, in.baseline_carb_fraction, dt, check_values);
}

Adult adult_ei_model(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                     const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                     const F64Array& pal, const F64Array& baseline_carb_fraction,
                     const F64Array& carb_fraction, double dt, const F64Array& baseline_value,
                     bool check_values, bool value_is_intake) {
    const std::vector<double> value = vec1d(baseline_value);
    const AdultInputs in = adult_inputs(body_weight, height, age, sex, ei_change, na_change, pal,
                                        baseline_carb_fraction, carb_fraction, dt);
    checks::population("baseline_value", value.size(), in.body_weight.size());
    return Adult(in.body_weight, in.height, in.age, in.sex, in.ei_change, in.na_change, in.pal,
                 in.carb_fraction, in.baseline_carb_fraction, dt, value, check_values,
                 value_is_intake);
}

Adult adult_ei_fat_model(const F64Array& body_weight, const F64Array& height,
                         const F64Array& age, const F64Array& sex, const F64Array& ei_change,
                         const F64Array& na_change, const F64Array& pal,
                         const F64Array& baseline_carb_fraction, const F64Array& carb_fraction,
                         double dt, const F64Array& baseline_ei, const F64Array& baseline_fat,
                         bool check_values) {
    const std::vector<double> fat = vec1d(baseline_fat);
    const std::vector<double> intake = vec1d(baseline_ei);
    const AdultInputs in = adult_inputs(body_weight, height, age, sex, ei_change, na_change, pal,
                                        baseline_carb_fraction, carb_fraction, dt);
    checks::population("baseline_ei", intake.size(), in.body_weight.size());
    checks::population("baseline_fat", fat.size(), in.body_weight.size());
    return Adult(in.body_weight, in.height, in.age, in.sex, in.ei_change, in.na_change, in.pal,
                 in.carb_fraction, in.baseline_carb_fraction, dt, intake, fat, check_values);
}

Adult adult_model(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                  const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                  const F64Array& pal, const F64Array& baseline_carb_fraction,
                  const F64Array& carb_fraction, double dt,
                  const std::optional<F64Array>& baseline_intake,
                  const std::optional<F64Array>& baseline_fat) {
    if (baseline_intake && baseline_fat)
        return adult_ei_fat_model(body_weight, height, age, sex, ei_change, na_change, pal,
                                  baseline_carb_fraction, carb_fraction, dt, *baseline_intake,
                                  *baseline_fat, false);
    if (baseline_intake || baseline_fat)
        return adult_ei_model(body_weight, height, age, sex, ei_change, na_change, pal,
                              baseline_carb_fraction, carb_fraction, dt,
                              baseline_intake ? *baseline_intake : *baseline_fat, false,
                              baseline_intake.has_value());
    return adult_baseline_model(body_weight, height, age, sex, ei_change, na_change, pal,
                                baseline_carb_fraction, carb_fraction, dt, false);
}

ChildInputs child_inputs(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                         const F64Array& fm) {
    ChildInputs in;
    in.fm = vec1d(fm);
    in.ffm = vec1d(ffm);
    in.sex = vec1d(sex);
    in.age = vec1d(age);
    check_child_inputs(in.age, in.sex, in.ffm, in.fm);
    return in;
}

Child child_classic_model(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                          const F64Array& fm, const F64Array& ei, double dt, bool check_values) {
    const MatrixView intake = view2d(ei);
    const ChildInputs in = child_inputs(age, sex, ffm, fm);
    if (intake.ncol < in.age.size())
        checks::fail("ei must have at least " + std::to_string(in.age.size()) +
                     " columns (one per individual), got " + std::to_string(intake.ncol));
    return Child(in.age, in.sex, in.ffm, in.fm, intake, dt, check_values);
}

Child child_richardson_model(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                             const F64Array& fm, double logistic_k, double logistic_q,
                             double logistic_a, double logistic_b, double logistic_nu,
                             double logistic_c, double dt, bool check_values) {
    const ChildInputs in = child_inputs(age, sex, ffm, fm);
    return Child(in.age, in.sex, in.ffm, in.fm, logistic_k, logistic_q, logistic_a, logistic_b,
                 logistic_nu, logistic_c, dt, check_values);
}

std::int32_t child_run_steps(const Child& model, double days, double dt) {
    if (!(days >= 1.0))
        checks::fail("days must be at least 1 (the start is the first day), got " +
                     checks::repr(days));
    checks::positive_finite("dt", dt);
    return model.steps(days - 1.0, "(days - 1)");
}

}  // namespace qel::module
