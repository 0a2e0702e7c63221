#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "entries.hpp"
#include "models.hpp"
#include "qel/adult.hpp"
#include "qel/checks.hpp"

namespace qel::module {
namespace {

// Pauses the cyclic garbage collector while the category lists are built: lists of
// strings cannot form cycles, yet each batch of new lists would start a collection that
// walks every list made so far, which more than triples the time to build them.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

// The five labels are made once per call and shared by every list; a run over 10^5
// people and a year would otherwise create tens of millions of equal strings.
py::list category_lists(const std::uint8_t* codes, std::uint64_t nrow, std::uint64_t ncol) {
    const GcPause pause;
    const py::str labels[] = {
        py::str(bmi_label(BMICategory::Underweight)), py::str(bmi_label(BMICategory::Normal)),
        py::str(bmi_label(BMICategory::PreObese)), py::str(bmi_label(BMICategory::Obese)),
        py::str(bmi_label(BMICategory::Unknown))};
    py::list outer(static_cast<py::ssize_t>(nrow));
    for (std::uint64_t i = 0; i < nrow; ++i) {
        py::list inner(static_cast<py::ssize_t>(ncol));
        const std::uint8_t* row = codes + i * ncol;
        for (std::uint64_t j = 0; j < ncol; ++j) {
            PyObject* label = labels[row[j]].ptr();
            Py_INCREF(label);
            PyList_SET_ITEM(inner.ptr(), static_cast<py::ssize_t>(j), label);
        }
        PyList_SET_ITEM(outer.ptr(), static_cast<py::ssize_t>(i), inner.release().ptr());
    }
    return outer;
}

// Runs the model straight into new arrays and returns the result dictionary.
py::dict adult_result(const Adult& model, double days) {
    const std::int32_t S = model.steps(days);
    const std::uint64_t n = model.body_weight.size();
    const std::uint64_t ncol = static_cast<std::uint64_t>(S) + 1;
    const double cells = static_cast<double>(n) * static_cast<double>(ncol);
    check_size(n, ncol);
    // Per individual and time point: ten series, a category code and its list entry; per
    // time point: its time and the six change rows its stages read.
    check_memory(n, ncol, (10.0 * 8.0 + 1.0 + 8.0) * cells + 56.0 * static_cast<double>(ncol),
                 "individuals x time points, days / dt but at most the rows of ei_change");

    py::array_t<double> time(static_cast<py::ssize_t>(ncol));
    py::array_t<double> series[10];
    for (auto& a : series) a = new_array(n, ncol);
    py::array_t<std::uint8_t> codes({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(ncol)});
    static_assert(sizeof(BMICategory) == sizeof(std::uint8_t));

    auto* category = reinterpret_cast<BMICategory*>(codes.mutable_data());
    model.integrate(S, {time.mutable_data(), series[0].mutable_data(), series[1].mutable_data(),
                        series[2].mutable_data(), series[3].mutable_data(),
                        series[4].mutable_data(), series[5].mutable_data(),
                        series[6].mutable_data(), series[7].mutable_data(), category,
                        series[8].mutable_data(), series[9].mutable_data()});

    py::list categories = category_lists(codes.data(), n, ncol);
    py::dict d;
    d["Time"] = time;
    d["Age"] = series[0];
    d["Adaptive_Thermogenesis"] = series[1];
    d["Extracellular_Fluid"] = series[2];
    d["Glycogen"] = series[3];
    d["Fat_Mass"] = series[4];
    d["Lean_Mass"] = series[5];
    d["Body_Weight"] = series[6];
    d["Body_Mass_Index"] = series[7];
    d["BMI_Category"] = categories;
    d["Energy_Intake"] = series[8];
    d["Total_Expenditure"] = series[9];
    d["Correct_Values"] = py::bool_(true);
    d["Model_Type"] = py::str("Adult");
    return d;
}

}  // namespace

py::dict adult_baseline(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                        const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                        const F64Array& pal, const F64Array& baseline_carb_fraction,
                        const F64Array& carb_fraction, double dt, double days,
                        bool check_values) {
    return adult_result(adult_baseline_model(body_weight, height, age, sex, ei_change, na_change,
                                             pal, baseline_carb_fraction, carb_fraction, dt,
                                             check_values),
                        days);
}

py::dict adult_ei(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                  const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                  const F64Array& pal, const F64Array& baseline_carb_fraction,
                  const F64Array& carb_fraction, double dt, const F64Array& baseline_value,
                  double days, bool check_values, bool value_is_intake) {
    return adult_result(adult_ei_model(body_weight, height, age, sex, ei_change, na_change, pal,
                                       baseline_carb_fraction, carb_fraction, dt, baseline_value,
                                       check_values, value_is_intake),
                        days);
}

py::dict adult_ei_fat(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                      const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                      const F64Array& pal, const F64Array& baseline_carb_fraction,
                      const F64Array& carb_fraction, double dt, const F64Array& baseline_ei,
                      const F64Array& baseline_fat, double days, bool check_values) {
    return adult_result(adult_ei_fat_model(body_weight, height, age, sex, ei_change, na_change,
                                           pal, baseline_carb_fraction, carb_fraction, dt,
                                           baseline_ei, baseline_fat, check_values),
                        days);
}

}  // namespace qel::module
