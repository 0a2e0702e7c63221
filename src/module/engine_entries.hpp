#pragma once

#include "convert.hpp"  // first: it marks one Python symbol weak

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::module::engine_entry {

// The adult model's physiological constants by name, as construction sets them.
py::dict adult_constants();

using Optional = std::optional<F64Array>;

// What construction sets for each adult: the start state and the terms of expenditure, by
// name, one value per individual. The arguments are those of `adult` up to dt, without
// the change matrices; a run of no change starts there.
py::dict adult_start(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                     const F64Array& sex, const F64Array& pal,
                     const F64Array& baseline_carb_fraction, const F64Array& carb_fraction,
                     double dt, const Optional& baseline_intake, const Optional& baseline_fat);

// Indices of the kept time points, increasing; converted to int64 like any sequence.
using Columns = py::array_t<std::int64_t, py::array::forcecast>;
using Names = std::vector<std::string>;

// The model entries of _qel_cpp with the same arguments, followed by the kept time
// points, the kept series' names and the number of threads. They return "Time" (the kept
// days) and the kept series in the model's order, "BMI_Category" as uint8 codes in the
// order Underweight, Normal, Pre-Obese, Obese, Unknown.
py::dict adult_baseline(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                        const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                        const F64Array& pal, const F64Array& baseline_carb_fraction,
                        const F64Array& carb_fraction, double dt, double days, bool check_values,
                        const Columns& columns, const Names& series, int threads);

py::dict adult_ei(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                  const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                  const F64Array& pal, const F64Array& baseline_carb_fraction,
                  const F64Array& carb_fraction, double dt, const F64Array& baseline_value,
                  double days, bool check_values, bool value_is_intake, const Columns& columns,
                  const Names& series, int threads);

py::dict adult_ei_fat(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                      const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                      const F64Array& pal, const F64Array& baseline_carb_fraction,
                      const F64Array& carb_fraction, double dt, const F64Array& baseline_ei,
                      const F64Array& baseline_fat, double days, bool check_values,
                      const Columns& columns, const Names& series, int threads);

// The three adult entries as one: the variant follows from which of the baseline intake
// and the baseline fat are given (None: the model's own), and None for activity_change is
// none. Values are not checked, as the package checks them first.
py::dict adult(const F64Array& body_weight, const F64Array& height, const F64Array& age,
               const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
               const F64Array& pal, const F64Array& baseline_carb_fraction,
               const F64Array& carb_fraction, double dt, const Optional& baseline_intake,
               const Optional& baseline_fat, double days, const Columns& columns,
               const Names& series, int threads, const Optional& activity_change);

// The adult entries again with one more argument after the thread count,
// `activity_change`: the relative change of the energy spent on activity, one row per
// time step and one column per individual, read at the rows ei_change is read at.
py::dict adult_baseline_active(const F64Array& body_weight, const F64Array& height,
                               const F64Array& age, const F64Array& sex,
                               const F64Array& ei_change, const F64Array& na_change,
                               const F64Array& pal, const F64Array& baseline_carb_fraction,
                               const F64Array& carb_fraction, double dt, double days,
                               bool check_values, const Columns& columns, const Names& series,
                               int threads, const F64Array& activity_change);

py::dict adult_ei_active(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                         const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                         const F64Array& pal, const F64Array& baseline_carb_fraction,
                         const F64Array& carb_fraction, double dt, const F64Array& baseline_value,
                         double days, bool check_values, bool value_is_intake,
                         const Columns& columns, const Names& series, int threads,
                         const F64Array& activity_change);

py::dict adult_ei_fat_active(const F64Array& body_weight, const F64Array& height,
                             const F64Array& age, const F64Array& sex, const F64Array& ei_change,
                             const F64Array& na_change, const F64Array& pal,
                             const F64Array& baseline_carb_fraction,
                             const F64Array& carb_fraction, double dt,
                             const F64Array& baseline_ei, const F64Array& baseline_fat,
                             double days, bool check_values, const Columns& columns,
                             const Names& series, int threads, const F64Array& activity_change);

py::dict child_classic(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                       const F64Array& fm, const F64Array& ei, double days, double dt,
                       bool check_values, const Columns& columns, const Names& series,
                       int threads);

// child_classic with one more argument after the thread count, `step_intake`: one row per
// time point and one column per child, row j - 1 eaten at every stage of step j on top of
// what the stage reads from ei. A child whose column of ei is 0 eats its column of
// step_intake step by step, as child_maintenance found it.
py::dict child_classic_steps(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                             const F64Array& fm, const F64Array& ei, double days, double dt,
                             bool check_values, const Columns& columns, const Names& series,
                             int threads, const F64Array& step_intake);

py::dict child_richardson(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                          const F64Array& fm, double logistic_k, double logistic_q,
                          double logistic_a, double logistic_b, double logistic_nu,
                          double logistic_c, double days, double dt, bool check_values,
                          const Columns& columns, const Names& series, int threads);

// The intake path that holds children to target weights: the start of child_classic (ages,
// sex weights, fat-free and fat masses), the target weights (kg, one row per time point
// and one column per individual; the start's row is not read), days and dt as
// child_classic takes them, and a thread count. Returns the intake (kcal/day) in
// child_classic's layout, one row per time point: row j - 1 is what every stage of step j
// eats, and the last row repeats the one before.
py::array_t<double> child_maintenance(const F64Array& age, const F64Array& sex,
                                      const F64Array& ffm, const F64Array& fm,
                                      const F64Array& target, double days, double dt,
                                      int threads);

using Codes = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
using Units = std::optional<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>;
using Groups = std::optional<py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>>;

// Label counts of a chunk for its statistics: `codes` holds one row of label codes per
// individual (each below n_labels), `units` each one's survey weight in whole units (None:
// 1 each) and `groups` each one's group number (None: one group). Returns the sums of
// units, shape (n_groups, time points, n_labels).
py::array_t<std::int64_t> label_counts(const Codes& codes, const Units& units,
                                       const Groups& groups, int n_labels, int n_groups);

using Keys = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Adds each row's units (`units`, one per row of `keys`) to `counts` (a C-contiguous,
// writable int64 array, taken as flat) at the flat indices in that row of `keys`: the
// weighted percentiles' bins of a chunk. Nothing is added unless every key is in range.
void add_units(py::array& counts, const Keys& keys, const Keys& units);

}  // namespace qel::module::engine_entry
