#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "convert.hpp"

namespace qel::module {

py::dict adult_baseline(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                        const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                        const F64Array& pal, const F64Array& baseline_carb_fraction,
                        const F64Array& carb_fraction, double dt, double days,
                        bool check_values);

py::dict adult_ei(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                  const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                  const F64Array& pal, const F64Array& baseline_carb_fraction,
                  const F64Array& carb_fraction, double dt, const F64Array& baseline_value,
                  double days, bool check_values, bool value_is_intake);

py::dict adult_ei_fat(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                      const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                      const F64Array& pal, const F64Array& baseline_carb_fraction,
                      const F64Array& carb_fraction, double dt, const F64Array& baseline_ei,
                      const F64Array& baseline_fat, double days, bool check_values);

py::dict child_classic(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                       const F64Array& fm, const F64Array& ei, double days, double dt,
                       bool check_values);

py::dict child_richardson(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                          const F64Array& fm, double logistic_k, double logistic_q,
                          double logistic_a, double logistic_b, double logistic_nu,
                          double logistic_c, double days, double dt, bool check_values);

py::dict mass_reference(const F64Array& age, const F64Array& sex);

py::array_t<double> intake_reference(const F64Array& age, const F64Array& sex,
                                     const F64Array& ffm, const F64Array& fm, double days,
                                     double dt);

py::array_t<double> energy_builder(const F64Array& values, const F64Array& times,
                                   const std::string& method);

}  // namespace qel::module
