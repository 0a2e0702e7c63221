#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "entries.hpp"
#include "models.hpp"
#include "qel/checks.hpp"
#include "qel/child.hpp"

namespace qel::module {
namespace {

// Runs the model straight into new arrays, one row per individual, and returns the result
// dictionary.
py::dict child_result(const Child& model, std::int32_t S) {
    const std::uint64_t n = model.n_individuals;
    const std::uint64_t ncol = static_cast<std::uint64_t>(S) + 1;
    check_size(n, ncol);
    // Four series per individual and time point; per time point its time and the three
    // intake rows its step reads.
    check_memory(n, ncol,
                 32.0 * static_cast<double>(n) * static_cast<double>(ncol) +
                     32.0 * static_cast<double>(ncol),
                 "individuals x time points, floor((days - 1) / dt) + 1");
    py::array_t<double> time(static_cast<py::ssize_t>(ncol));
    py::array_t<double> age = new_array(n, ncol), ffm = new_array(n, ncol),
                        fm = new_array(n, ncol), weight = new_array(n, ncol);
    model.integrate(S, {time.mutable_data(), age.mutable_data(), ffm.mutable_data(),
                        fm.mutable_data(), weight.mutable_data()});
    py::dict d;
    d["Time"] = time;
    d["Age"] = age;
    d["Fat_Free_Mass"] = ffm;
    d["Fat_Mass"] = fm;
    d["Body_Weight"] = weight;
    d["Correct_Values"] = py::bool_(true);
    d["Model_Type"] = py::str("Children");
    return d;
}

// Placeholder intake for the reference curves, which read none.
constexpr double no_intake = 0.0;
const MatrixView placeholder_intake{reinterpret_cast<const char*>(&no_intake), 1, 1,
                                    sizeof(double), sizeof(double)};

}  // namespace

py::dict child_classic(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                       const F64Array& fm, const F64Array& ei, double days, double dt,
                       bool check_values) {
    const Child model = child_classic_model(age, sex, ffm, fm, ei, dt, check_values);
    return child_result(model, child_run_steps(model, days, dt));
}

py::dict child_richardson(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                          const F64Array& fm, double logistic_k, double logistic_q,
                          double logistic_a, double logistic_b, double logistic_nu,
                          double logistic_c, double days, double dt, bool check_values) {
    const Child model = child_richardson_model(age, sex, ffm, fm, logistic_k, logistic_q,
                                               logistic_a, logistic_b, logistic_nu, logistic_c,
                                               dt, check_values);
    return child_result(model, child_run_steps(model, days, dt));
}

py::dict mass_reference(const F64Array& age, const F64Array& sex) {
    const std::vector<double> age_v = vec1d(age);
    const std::vector<double> sex_v = vec1d(sex);
    checks::at_least_population("sex", sex_v.size(), age_v.size());
    const std::vector<double> zeros(age_v.size(), 0.0);
    const Child model(age_v, sex_v, zeros, zeros, placeholder_intake, 1.0, false);
    py::dict d;
    d["FM"] = from_vec(model.FMReference(age_v));
    d["FFM"] = from_vec(model.FFMReference(age_v));
    return d;
}

py::array_t<double> intake_reference(const F64Array& age, const F64Array& sex,
                                     const F64Array& ffm, const F64Array& fm, double days,
                                     double dt) {
    const std::vector<double> age_v = vec1d(age);
    const std::vector<double> sex_v = vec1d(sex);
    const std::vector<double> ffm_v = vec1d(ffm);
    const std::vector<double> fm_v = vec1d(fm);
    check_child_inputs(age_v, sex_v, ffm_v, fm_v);
    if (!std::isfinite(days)) checks::fail("days must be finite, got " + checks::repr(days));
    if (!(std::isfinite(dt) && dt != 0.0))
        checks::fail("dt must be non-zero and finite, got " + checks::repr(dt));
    // Columns at 0, dt, 2 dt, ... up to days; a span shorter than one step backwards gives
    // none, a longer one has no meaning.
    const double m = std::floor(days / dt) + 1.0;
    constexpr double max_columns = 1152921504606846975.0;  // 2^60 - 1, the largest vector
    if (!(m >= 0.0 && m <= max_columns))
        checks::fail("days / dt must give a column count floor(days / dt) + 1 in "
                     "[0, 1152921504606846975], got " + checks::repr(m));
    const Child model(age_v, sex_v, ffm_v, fm_v, placeholder_intake, dt, false);
    const auto ncol = static_cast<std::uint64_t>(m);
    check_size(age_v.size(), ncol);
    check_memory(age_v.size(), ncol,
                 8.0 * static_cast<double>(age_v.size()) * static_cast<double>(ncol),
                 "individuals x columns, floor(days / dt) + 1");
    py::array_t<double> out = new_array(age_v.size(), ncol);
    model.reference_intake_grid(ncol, out.mutable_data());
    return out;
}

}  // namespace qel::module
