// The adult integrator: classical Runge-Kutta with a fixed step, over blocks of
// individuals that stay in cache for the whole run.

#include <algorithm>
#include <cmath>
#include <string>

#include "block.hpp"
#include "equations.hpp"
#include "qel/checks.hpp"

#ifndef QEL_MAX_ISA
#define QEL_MAX_ISA 2
#endif

namespace qel {

BMICategory classify_bmi(double bmi) { return adult_eq::category(bmi); }

const char* bmi_label(BMICategory category) {
    switch (category) {
        case BMICategory::Underweight: return "Underweight";
        case BMICategory::Normal: return "Normal";
        case BMICategory::PreObese: return "Pre-Obese";
        case BMICategory::Obese: return "Obese";
        case BMICategory::Unknown: break;
    }
    return "Unknown";
}

std::vector<std::string> Adult::BMIClassifier(const std::vector<double>& bmi) const {
    std::vector<std::string> out(bmi.size());
    for (std::size_t i = 0; i < bmi.size(); ++i) out[i] = bmi_label(classify_bmi(bmi[i]));
    return out;
}

void check_adult_inputs(const std::vector<double>& body_weight, const std::vector<double>& height,
                        const std::vector<double>& age, const std::vector<double>& sex,
                        const MatrixView& ei_change, const MatrixView& na_change,
                        const std::vector<double>& pal,
                        const std::vector<double>& baseline_carb_fraction,
                        const std::vector<double>& carb_fraction, double dt) {
    const std::size_t n = body_weight.size();
    checks::population_size("body_weight", n);
    checks::at_least_population("height", height.size(), n);
    checks::at_least_population("age", age.size(), n);
    checks::at_least_population("sex", sex.size(), n);
    checks::columns_per_individual("ei_change", ei_change.ncol, n);
    if (ei_change.nrow == 0)
        checks::fail("ei_change must have at least 1 row (the intake change at the start), got 0");
    checks::columns_per_individual("na_change", na_change.ncol, n);
    checks::at_least_population("pal", pal.size(), n);
    checks::at_least_population("baseline_carb_fraction", baseline_carb_fraction.size(), n);
    checks::at_least_population("carb_fraction", carb_fraction.size(), n);
    checks::positive_finite("dt", dt);
}

std::int32_t Adult::steps(double days) const {
    checks::positive_finite("dt", dt);
    if (std::isnan(days)) checks::fail("days must be a number, got nan");
    if (ei_change.nrow == 0)
        checks::fail("ei_change must have at least 1 row (the intake change at the start), got 0");
    // std::ceil leaves magnitudes of 2^52 and more unchanged: they are whole already.
    const double q = std::ceil(days / dt);
    const double m = static_cast<double>(ei_change.nrow - 1);
    const double s = std::min(m, q);
    if (!(s >= 0.0 && s <= 2147483647.0))
        checks::fail("days / dt must give a step count in [0, 2147483647], got " + checks::repr(s));
    return static_cast<std::int32_t>(s);
}

namespace {

adult_block::StepFn pick_step() {
#if defined(QEL_HAVE_WIDE_STEPS) && QEL_MAX_ISA >= 2
    if (__builtin_cpu_supports("avx512f")) return adult_block::step_avx512;
#endif
#if defined(QEL_HAVE_WIDE_STEPS) && QEL_MAX_ISA >= 1
    if (__builtin_cpu_supports("avx2")) return adult_block::step_avx2;
#endif
    return adult_block::step_baseline;
}

// Copies `count` time points of the block's history to the rows, each row's run at once;
// the full history gets a loop of fixed length, which the compiler unrolls.
template <std::size_t count>
void copy_slots(const adult_block::History& h, std::size_t nb, double* const* series,
                BMICategory* category, std::size_t offset, std::size_t ncol) {
    for (std::size_t k = 0; k < 10; ++k) {
        for (std::size_t b = 0; b < nb; ++b) {
            double* row = series[k] + offset + b * ncol;
            for (std::size_t s = 0; s < count; ++s) row[s] = h.series[k][s][b];
        }
    }
    for (std::size_t b = 0; b < nb; ++b)
        for (std::size_t s = 0; s < count; ++s) category[b * ncol + s] = h.category[s][b];
}

void copy_history(const adult_block::History& h, std::size_t count, std::size_t nb,
                  double* const* series, BMICategory* category, std::size_t offset,
                  std::size_t ncol) {
    if (count == adult_block::history)
        return copy_slots<adult_block::history>(h, nb, series, category, offset, ncol);
    for (std::size_t k = 0; k < 10; ++k)
        for (std::size_t b = 0; b < nb; ++b)
            for (std::size_t s = 0; s < count; ++s)
                series[k][offset + b * ncol + s] = h.series[k][s][b];
    for (std::size_t b = 0; b < nb; ++b)
        for (std::size_t s = 0; s < count; ++s) category[b * ncol + s] = h.category[s][b];
}

}  // namespace

void Adult::integrate(std::int32_t S, const AdultTrajectory& out) const {
    const std::size_t n = body_weight.size();
    const std::size_t ncol = static_cast<std::size_t>(S) + 1;
    const double h = dt;
    const double age_step = h / 365.0;

    // Times and change rows depend only on the step, so they are worked out once for all
    // individuals, and a row outside a matrix is refused before any step is taken. Times
    // are finite or +inf here, since h is positive and finite.
    double max_row = 0.0;
    out.time[0] = 0.0;
    for (std::size_t j = 0; j + 1 < ncol; ++j) {
        const double t = out.time[j];
        const double last_stage_row = std::floor((h + t) / h);  // the largest of the three
        if (last_stage_row > max_row) max_row = last_stage_row;
        out.time[j + 1] = t + h;
    }
    const char* names[2] = {"ei_change", "na_change"};
    const MatrixView* mats[2] = {&ei_change, &na_change};
    for (int k = 0; k < 2; ++k) {
        if (!(max_row < static_cast<double>(mats[k]->nrow)))
            checks::fail(std::string(names[k]) + " must have at least " +
                         checks::repr(max_row + 1.0) + " rows for a run of " + std::to_string(S) +
                         " steps, got " + std::to_string(mats[k]->nrow));
    }
    if (n == 0) return;
    std::vector<adult_block::StepRows> rows(static_cast<std::size_t>(S));
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const double t = out.time[j];
        const double stage_t[3] = {t, 0.5 * h + t, h + t};
        for (std::size_t s = 0; s < 3; ++s) {
            const auto r = static_cast<std::uint64_t>(std::floor(stage_t[s] / h));
            rows[j].ei[s] = ei_change.row(r);
            rows[j].na[s] = na_change.row(r);
        }
    }

    const adult_eq::Constants c = adult_eq::constants(*this);
    const char* ei_row0 = ei_change.row(0);
    const adult_block::StepFn step_block = pick_step();
    double* const series[10] = {out.age, out.adaptive_thermogenesis, out.extracellular_fluid,
                                out.glycogen, out.fat_mass, out.lean_mass, out.body_weight,
                                out.bmi, out.energy_intake, out.total_expenditure};
    adult_block::Block block;
    adult_block::BlockConstants& kb = block.k;
    adult_block::BlockState& st = block.s;
    constexpr std::size_t block_size = adult_block::block_size;
    for (std::size_t i0 = 0; i0 < n; i0 += block_size) {
        const std::size_t nb = std::min(block_size, n - i0);
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t i = i0 + b;
            kb.baseline_ei[b] = baseline_ei[i];
            kb.carb_fraction[b] = carb_fraction[i];
            kb.baseline_fat[b] = baseline_fat[i];
            kb.baseline_lean[b] = baseline_lean[i];
            kb.ecf_init[b] = ecf_init[i];
            kb.baseline_carb_intake[b] = baseline_carb_intake[i];
            kb.k_g[b] = k_g[i];
            kb.expenditure_k[b] = expenditure_k[i];
            kb.delta[b] = delta[i];
            kb.height2[b] = height[i] * height[i];
        }

        // Column 0: the initial state. Body weight is the input weight, while expenditure
        // takes the sum of the compartments.
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t i = i0 + b;
            const std::size_t o = i * ncol;
            st.at[b] = at_init[i];
            st.ecf[b] = kb.ecf_init[b];
            st.g[b] = glycogen_init[i];
            st.l[b] = kb.baseline_lean[b];
            st.f[b] = adult_eq::fatMass(c, st.l[b], kb.baseline_fat[b], kb.baseline_lean[b]);
            st.age[b] = age[i];
            const double dei =
                MatrixView::load(ei_row0 + static_cast<std::int64_t>(i) * ei_change.col_stride);
            const double b0 = adult_eq::bodyWeight(st.f[b], st.l[b], st.ecf[b], st.g[b]);
            const double bmi = body_weight[i] / kb.height2[b];
            out.age[o] = st.age[b];
            out.adaptive_thermogenesis[o] = st.at[b];
            out.extracellular_fluid[o] = st.ecf[b];
            out.glycogen[o] = st.g[b];
            out.fat_mass[o] = st.f[b];
            out.lean_mass[o] = st.l[b];
            out.body_weight[o] = body_weight[i];
            out.bmi[o] = bmi;
            out.bmi_category[o] = classify_bmi(bmi);
            out.energy_intake[o] = kb.baseline_ei[b];
            out.total_expenditure[o] = adult_eq::expenditure(
                c, st.l[b], st.f[b], b0, st.at[b], adult_eq::TEF(c, dei), kb.delta[b],
                kb.expenditure_k[b]);
        }

        // Columns c0 .. c0 + count - 1 go through the history, then to the rows.
        for (std::size_t c0 = 1; c0 < ncol; c0 += adult_block::history) {
            const std::size_t count = std::min(adult_block::history, ncol - c0);
            for (std::size_t slot = 0; slot < count; ++slot)
                step_block(c, h, rows[c0 - 1 + slot], ei_change.col_stride, na_change.col_stride,
                           i0, nb, block, slot, age_step);
            copy_history(block.out, count, nb, series, out.bmi_category + i0 * ncol + c0,
                         i0 * ncol + c0, ncol);
        }
    }
}

AdultResult Adult::rk4(double days) const {
    const std::int32_t S = steps(days);
    const std::uint64_t n = body_weight.size();
    const std::uint64_t ncol = static_cast<std::uint64_t>(S) + 1;
    AdultResult r;
    r.time.assign(ncol, 0.0);
    Matrix* mats[] = {&r.age, &r.adaptive_thermogenesis, &r.extracellular_fluid, &r.glycogen,
                      &r.fat_mass, &r.lean_mass, &r.body_weight, &r.bmi, &r.energy_intake,
                      &r.total_expenditure};
    for (Matrix* m : mats) *m = Matrix{n, ncol, std::vector<double>(n * ncol)};
    std::vector<BMICategory> categories(n * ncol);
    integrate(S, {r.time.data(), r.age.data.data(), r.adaptive_thermogenesis.data.data(),
                  r.extracellular_fluid.data.data(), r.glycogen.data.data(),
                  r.fat_mass.data.data(), r.lean_mass.data.data(), r.body_weight.data.data(),
                  r.bmi.data.data(), categories.data(), r.energy_intake.data.data(),
                  r.total_expenditure.data.data()});
    r.bmi_category.nrow = n;
    r.bmi_category.ncol = ncol;
    r.bmi_category.data.reserve(n * ncol);
    for (BMICategory cat : categories) r.bmi_category.data.emplace_back(bmi_label(cat));
    r.correct_values = true;
    r.model_type = "Adult";
    return r;
}

}  // namespace qel
