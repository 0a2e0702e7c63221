#include "engine_entries.hpp"  // first: it marks one Python symbol weak

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "models.hpp"
#include "qel/adult.hpp"
#include "qel/checks.hpp"
#include "qel/child.hpp"

namespace qel::module::engine_entry {
namespace {

// A kept series: its key, and its buffer's place in the engine's order (-1 for the
// adults' category codes).
struct SeriesName {
    const char* key;
    int index;
};

constexpr SeriesName adult_series[] = {
    {"Age", 0},          {"Adaptive_Thermogenesis", 1}, {"Extracellular_Fluid", 2},
    {"Glycogen", 3},     {"Fat_Mass", 4},               {"Lean_Mass", 5},
    {"Body_Weight", 6},  {"Body_Mass_Index", 7},        {"BMI_Category", -1},
    {"Energy_Intake", 8}, {"Total_Expenditure", 9}};

constexpr SeriesName child_series[] = {
    {"Age", 0}, {"Fat_Free_Mass", 1}, {"Fat_Mass", 2}, {"Body_Weight", 3}};

// Which of a model's series `names` asks for, in the model's order.
template <std::size_t count>
std::vector<bool> wanted(const SeriesName (&all)[count], const Names& names, const char* model) {
    std::vector<bool> keep(count, false);
    for (const std::string& name : names) {
        std::size_t k = 0;
        while (k < count && name != all[k].key) ++k;
        if (k == count) {
            std::string known;
            for (const SeriesName& s : all) known += (known.empty() ? "" : ", ") + std::string(s.key);
            checks::fail("series must be names of the " + std::string(model) +
                         " model's series (" + known + "), got '" + name + "'");
        }
        keep[k] = true;
    }
    return keep;
}

std::vector<std::uint64_t> column_indices(const Columns& columns) {
    const auto v = columns.unchecked<1>();  // the one ndim check; pybind11 words the message
    std::vector<std::uint64_t> out(static_cast<std::size_t>(v.shape(0)));
    for (py::ssize_t j = 0; j < v.shape(0); ++j) {
        if (v(j) < 0)
            checks::fail("columns must be time-point indices of at least 0, got " +
                         std::to_string(v(j)) + " at position " + std::to_string(j));
        out[static_cast<std::size_t>(j)] = static_cast<std::uint64_t>(v(j));
    }
    return out;
}

unsigned thread_count(int threads) {
    if (threads < 1) checks::fail("threads must be at least 1, got " + std::to_string(threads));
    return static_cast<unsigned>(threads);
}

// Refuses, before anything is allocated, kept values that would not fit in memory; per
// time point of the run, its time and its stages' change rows (at most 80 bytes) are
// counted too.
void check_sample(std::uint64_t n, std::uint64_t n_columns, std::size_t n_series,
                  std::int32_t S) {
    check_size(n, n_columns);
    check_memory(n, n_columns,
                 8.0 * static_cast<double>(n_series) * static_cast<double>(n) *
                         static_cast<double>(n_columns) +
                     80.0 * (static_cast<double>(S) + 1.0),
                 "individuals x kept time points, the length of columns");
}

// An activity change the model can read: a row at least, and a column per individual.
MatrixView activity_view(const F64Array& activity_change, std::uint64_t n) {
    const MatrixView a = view2d(activity_change);
    checks::columns_per_individual("activity_change", a.ncol, n);
    if (a.nrow == 0)
        checks::fail("activity_change must have at least 1 row (the activity change at the "
                     "start), got 0");
    return a;
}

// `activity` is null without an activity change; with one, it must outlive the call.
py::dict adult_sample(Adult&& model, double days, const Columns& columns, const Names& series,
                      int threads, const F64Array* activity = nullptr) {
    const std::vector<std::uint64_t> cols = column_indices(columns);
    const std::vector<bool> keep = wanted(adult_series, series, "adult");
    const unsigned n_threads = thread_count(threads);
    if (activity != nullptr)
        model.activity_change = activity_view(*activity, model.body_weight.size());
    const std::int32_t S = model.steps(days);
    engine::check_columns(cols.data(), cols.size(), S);
    const std::uint64_t n = model.body_weight.size();
    const std::uint64_t m = cols.size();
    check_sample(n, m, static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true)), S);

    py::array_t<double> time(static_cast<py::ssize_t>(m));
    py::dict d;
    d["Time"] = time;
    engine::AdultSample out{cols.data(), cols.size(), time.mutable_data(), {}, nullptr};
    static_assert(sizeof(BMICategory) == sizeof(std::uint8_t));
    for (std::size_t k = 0; k < keep.size(); ++k) {
        if (!keep[k]) continue;
        const SeriesName& s = adult_series[k];
        if (s.index < 0) {
            py::array_t<std::uint8_t> codes(
                {static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(m)});
            out.bmi_category = reinterpret_cast<BMICategory*>(codes.mutable_data());
            d[s.key] = codes;
        } else {
            py::array_t<double> a = new_array(n, m);
            out.series[s.index] = a.mutable_data();
            d[s.key] = a;
        }
    }
    {
        const py::gil_scoped_release release;
        engine::run_adult(model, S, out, n_threads);
    }
    return d;
}

// `step` is null, or the intake each step eats on top of the model's (see run_child_steps).
py::dict child_sample(const Child& model, std::int32_t S, const Columns& columns,
                      const Names& series, int threads, const F64Array* step = nullptr) {
    const std::vector<std::uint64_t> cols = column_indices(columns);
    const std::vector<bool> keep = wanted(child_series, series, "child");
    const unsigned n_threads = thread_count(threads);
    engine::check_columns(cols.data(), cols.size(), S);
    const std::uint64_t n = model.n_individuals;
    const std::uint64_t m = cols.size();
    check_sample(n, m, static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true)), S);
    MatrixView per_step;
    if (step != nullptr) {
        per_step = view2d(*step);
        checks::columns_per_individual("step_intake", per_step.ncol, n);
        if (per_step.nrow < static_cast<std::uint64_t>(S))
            checks::fail("step_intake must have a row for every step (" + std::to_string(S) +
                         "), got " + std::to_string(per_step.nrow));
        // The rows the stages eat: at most three per step.
        check_memory(static_cast<std::uint64_t>(S), n,
                     24.0 * static_cast<double>(S) * static_cast<double>(n),
                     "steps x individuals, floor((days - 1) / dt) x the length of age");
    }

    py::array_t<double> time(static_cast<py::ssize_t>(m));
    py::dict d;
    d["Time"] = time;
    engine::ChildSample out{cols.data(), cols.size(), time.mutable_data(), {}};
    for (std::size_t k = 0; k < keep.size(); ++k) {
        if (!keep[k]) continue;
        py::array_t<double> a = new_array(n, m);
        out.series[child_series[k].index] = a.mutable_data();
        d[child_series[k].key] = a;
    }
    {
        const py::gil_scoped_release release;
        if (step != nullptr)
            engine::run_child_steps(model, S, per_step, out, n_threads);
        else
            engine::run_child(model, S, out, n_threads);
    }
    return d;
}

}  // namespace

py::dict adult_baseline(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                        const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                        const F64Array& pal, const F64Array& baseline_carb_fraction,
                        const F64Array& carb_fraction, double dt, double days, bool check_values,
                        const Columns& columns, const Names& series, int threads) {
    return adult_sample(adult_baseline_model(body_weight, height, age, sex, ei_change, na_change,
                                             pal, baseline_carb_fraction, carb_fraction, dt,
                                             check_values),
                        days, columns, series, threads);
}

py::dict adult_ei(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                  const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                  const F64Array& pal, const F64Array& baseline_carb_fraction,
                  const F64Array& carb_fraction, double dt, const F64Array& baseline_value,
                  double days, bool check_values, bool value_is_intake, const Columns& columns,
                  const Names& series, int threads) {
    return adult_sample(adult_ei_model(body_weight, height, age, sex, ei_change, na_change, pal,
                                       baseline_carb_fraction, carb_fraction, dt, baseline_value,
                                       check_values, value_is_intake),
                        days, columns, series, threads);
}

py::dict adult_ei_fat(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                      const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                      const F64Array& pal, const F64Array& baseline_carb_fraction,
                      const F64Array& carb_fraction, double dt, const F64Array& baseline_ei,
                      const F64Array& baseline_fat, double days, bool check_values,
                      const Columns& columns, const Names& series, int threads) {
    return adult_sample(adult_ei_fat_model(body_weight, height, age, sex, ei_change, na_change,
                                           pal, baseline_carb_fraction, carb_fraction, dt,
                                           baseline_ei, baseline_fat, check_values),
                        days, columns, series, threads);
}

py::dict adult(const F64Array& body_weight, const F64Array& height, const F64Array& age,
               const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
               const F64Array& pal, const F64Array& baseline_carb_fraction,
               const F64Array& carb_fraction, double dt, const Optional& baseline_intake,
               const Optional& baseline_fat, double days, const Columns& columns,
               const Names& series, int threads, const Optional& activity_change) {
    return adult_sample(adult_model(body_weight, height, age, sex, ei_change, na_change, pal,
                                    baseline_carb_fraction, carb_fraction, dt, baseline_intake,
                                    baseline_fat),
                        days, columns, series, threads,
                        activity_change ? &*activity_change : nullptr);
}

py::dict adult_baseline_active(const F64Array& body_weight, const F64Array& height,
                               const F64Array& age, const F64Array& sex,
                               const F64Array& ei_change, const F64Array& na_change,
                               const F64Array& pal, const F64Array& baseline_carb_fraction,
                               const F64Array& carb_fraction, double dt, double days,
                               bool check_values, const Columns& columns, const Names& series,
                               int threads, const F64Array& activity_change) {
    return adult_sample(adult_baseline_model(body_weight, height, age, sex, ei_change, na_change,
                                             pal, baseline_carb_fraction, carb_fraction, dt,
                                             check_values),
                        days, columns, series, threads, &activity_change);
}

py::dict adult_ei_active(const F64Array& body_weight, const F64Array& height, const F64Array& age,
                         const F64Array& sex, const F64Array& ei_change, const F64Array& na_change,
                         const F64Array& pal, const F64Array& baseline_carb_fraction,
                         const F64Array& carb_fraction, double dt, const F64Array& baseline_value,
                         double days, bool check_values, bool value_is_intake,
                         const Columns& columns, const Names& series, int threads,
                         const F64Array& activity_change) {
    return adult_sample(adult_ei_model(body_weight, height, age, sex, ei_change, na_change, pal,
                                       baseline_carb_fraction, carb_fraction, dt, baseline_value,
                                       check_values, value_is_intake),
                        days, columns, series, threads, &activity_change);
}

py::dict adult_ei_fat_active(const F64Array& body_weight, const F64Array& height,
                             const F64Array& age, const F64Array& sex, const F64Array& ei_change,
                             const F64Array& na_change, const F64Array& pal,
                             const F64Array& baseline_carb_fraction,
                             const F64Array& carb_fraction, double dt,
                             const F64Array& baseline_ei, const F64Array& baseline_fat,
                             double days, bool check_values, const Columns& columns,
                             const Names& series, int threads, const F64Array& activity_change) {
    return adult_sample(adult_ei_fat_model(body_weight, height, age, sex, ei_change, na_change,
                                           pal, baseline_carb_fraction, carb_fraction, dt,
                                           baseline_ei, baseline_fat, check_values),
                        days, columns, series, threads, &activity_change);
}

py::dict child_classic(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                       const F64Array& fm, const F64Array& ei, double days, double dt,
                       bool check_values, const Columns& columns, const Names& series,
                       int threads) {
    const Child model = child_classic_model(age, sex, ffm, fm, ei, dt, check_values);
    return child_sample(model, child_run_steps(model, days, dt), columns, series, threads);
}

py::dict child_classic_steps(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                             const F64Array& fm, const F64Array& ei, double days, double dt,
                             bool check_values, const Columns& columns, const Names& series,
                             int threads, const F64Array& step_intake) {
    const Child model = child_classic_model(age, sex, ffm, fm, ei, dt, check_values);
    return child_sample(model, child_run_steps(model, days, dt), columns, series, threads,
                        &step_intake);
}

py::dict child_richardson(const F64Array& age, const F64Array& sex, const F64Array& ffm,
                          const F64Array& fm, double logistic_k, double logistic_q,
                          double logistic_a, double logistic_b, double logistic_nu,
                          double logistic_c, double days, double dt, bool check_values,
                          const Columns& columns, const Names& series, int threads) {
    const Child model = child_richardson_model(age, sex, ffm, fm, logistic_k, logistic_q,
                                               logistic_a, logistic_b, logistic_nu, logistic_c,
                                               dt, check_values);
    return child_sample(model, child_run_steps(model, days, dt), columns, series, threads);
}

py::array_t<double> child_maintenance(const F64Array& age, const F64Array& sex,
                                      const F64Array& ffm, const F64Array& fm,
                                      const F64Array& target, double days, double dt,
                                      int threads) {
    const MatrixView goal = view2d(target);
    const ChildInputs in = child_inputs(age, sex, ffm, fm);
    const unsigned n_threads = thread_count(threads);
    // The model's own intake is never read: the path is what is being found.
    const Child model(in.age, in.sex, in.ffm, in.fm, MatrixView{}, dt, false);
    const std::int32_t S = child_run_steps(model, days, dt);
    const std::uint64_t n = model.n_individuals;
    const std::uint64_t points = static_cast<std::uint64_t>(S) + 1;
    checks::columns_per_individual("target", goal.ncol, n);
    if (goal.nrow != points)
        checks::fail("target must have one row per time point (" + std::to_string(points) +
                     ", floor((days - 1) / dt) + 1), got " + std::to_string(goal.nrow));
    check_memory(points, n, 8.0 * static_cast<double>(points) * static_cast<double>(n),
                 "time points x individuals, floor((days - 1) / dt) + 1 x the length of age");
    py::array_t<double> out = new_array(points, n);
    {
        const py::gil_scoped_release release;
        engine::maintain_child(model, S, goal, out.mutable_data(), n_threads);
    }
    return out;
}

}  // namespace qel::module::engine_entry
