// The adult integrator: classical Runge-Kutta with a fixed step, over blocks of
// individuals that stay in cache for the whole run.

#include <algorithm>
#include <cmath>
#include <string>

#include "block.hpp"
#include "equations.hpp"
#include "qel/checks.hpp"

#ifndef QEL_MAX_ISA
// pick_step allows AVX-512 only when this is at least 2 and AVX2 when it is at least 1, so 0 keeps
// the baseline step.
#define QEL_MAX_ISA 2
#endif

namespace qel {

BMICategory classify_bmi(double bmi) { return adult_eq::category(bmi); }

// Unknown, and any value outside the enumerators, falls through to the shared return below.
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

// One label per value; a NaN BMI fails every comparison in category and is labelled Unknown.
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
    // The length of body_weight fixes the population. The other vectors may be longer, but the
    // matrices need exactly one column per individual.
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
    // NaN must be refused here: std::min(m, NaN) returns m, so a NaN day count would otherwise
    // become the largest run allowed.
    if (std::isnan(days)) checks::fail("days must be a number, got nan");
    if (ei_change.nrow == 0)
        checks::fail("ei_change must have at least 1 row (the intake change at the start), got 0");
    // std::ceil leaves magnitudes of 2^52 and more unchanged: they are whole already.
    const double q = std::ceil(days / dt);
    // The last stage of the step after point j reads row floor((t + h) / h), so S steps need S + 1
    // rows. With dt = 1, days = 10.2 and 8 rows, q = 11 and m = 7, so s = 7.
    const double m = static_cast<double>(ei_change.nrow - 1);
    const double s = std::min(m, q);
    // Negative days give a negative s and throw, while +inf is capped to m. Days = 0 gives 0 steps
    // and a run of the initial point only.
    if (!(s >= 0.0 && s <= 2147483647.0))
        checks::fail("days / dt must give a step count in [0, 2147483647], got " + checks::repr(s));
    return static_cast<std::int32_t>(s);
}

namespace {

// The widest step the CPU supports is chosen at run time, among those the build compiled in.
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
            // Individual b's row starts b * ncol past offset, and its slots fill consecutive
            // columns. With ncol = 33, i0 = 64 and c0 = 17, offset is 2129, so b = 1 starts at
            // 2162.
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
    // Only full runs of history points take the unrolled copy. Point 0 and a shorter final run use
    // the loops below.
    if (count == adult_block::history)
        return copy_slots<adult_block::history>(h, nb, series, category, offset, ncol);
    for (std::size_t k = 0; k < 10; ++k)
        for (std::size_t b = 0; b < nb; ++b)
            for (std::size_t s = 0; s < count; ++s)
                series[k][offset + b * ncol + s] = h.series[k][s][b];
    for (std::size_t b = 0; b < nb; ++b)
        for (std::size_t s = 0; s < count; ++s) category[b * ncol + s] = h.category[s][b];
}

// Copies every time point to the trajectory's rows.
class RowSink final : public adult_block::Sink {
public:
    RowSink(const AdultTrajectory& out, std::size_t ncol)
        : series_{out.age, out.adaptive_thermogenesis, out.extracellular_fluid, out.glycogen,
                  out.fat_mass, out.lean_mass, out.body_weight, out.bmi, out.energy_intake,
                  out.total_expenditure},
          category_(out.bmi_category),
          ncol_(ncol) {}

    void put(std::size_t i0, std::size_t nb, std::size_t c0, std::size_t count,
             const adult_block::History& h) override {
        // Rows are laid out individual by individual, each with ncol time points, so point c0 of
        // individual i0 sits at i0 * ncol + c0.
        const std::size_t offset = i0 * ncol_ + c0;
        copy_history(h, count, nb, series_, category_ + offset, offset, ncol_);
    }

private:
    double* const series_[10];
    BMICategory* const category_;
    const std::size_t ncol_;
};

}  // namespace

namespace adult_block {

std::vector<StepRows> prepare(const Adult& model, std::int32_t S, double* time) {
    // time must have room for S + 1 values, one per time point.
    const std::size_t ncol = static_cast<std::size_t>(S) + 1;
    const double h = model.dt;

    // Times and change rows depend only on the step, so they are worked out once for all
    // individuals, and a row outside a matrix is refused before any step is taken. Times
    // are finite or +inf here, since h is positive and finite.
    double max_row = 0.0;
    time[0] = 0.0;
    for (std::size_t j = 0; j + 1 < ncol; ++j) {
        const double t = time[j];
        // This is the same expression the third stage uses below, so max_row is exactly the
        // largest row fetched. With h = 1 and S = 3 it reaches 3, and each matrix needs 4 rows.
        const double last_stage_row = std::floor((h + t) / h);  // the largest of the three
        if (last_stage_row > max_row) max_row = last_stage_row;
        // Times build up by repeated addition, and the rows are derived from these same values.
        time[j + 1] = t + h;
    }
    const bool active = model.activity_change.nrow > 0;
    const char* names[3] = {"ei_change", "na_change", "activity_change"};
    const MatrixView* mats[3] = {&model.ei_change, &model.na_change, &model.activity_change};
    // activity_change is checked only when it has rows; with none, the step uses the plain delta.
    for (int k = 0; k < (active ? 3 : 2); ++k) {
        // A time that grew to +inf gives an infinite row, which fails this test.
        if (!(max_row < static_cast<double>(mats[k]->nrow)))
            checks::fail(std::string(names[k]) + " must have at least " +
                         checks::repr(max_row + 1.0) + " rows for a run of " + std::to_string(S) +
                         " steps, got " + std::to_string(mats[k]->nrow));
    }
    std::vector<StepRows> rows;
    // With no individuals the times are still filled and the matrices still checked, but no rows
    // are built.
    if (model.body_weight.empty()) return rows;
    rows.resize(static_cast<std::size_t>(S));
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const double t = time[j];
        const double stage_t[3] = {t, 0.5 * h + t, h + t};
        for (std::size_t s = 0; s < 3; ++s) {
            // The midpoint may share a row with either end: with h = 1 and t = 2, the three stages
            // read rows 2, 2 and 3.
            const auto r = static_cast<std::uint64_t>(std::floor(stage_t[s] / h));
            rows[j].ei[s] = model.ei_change.row(r);
            rows[j].na[s] = model.na_change.row(r);
            rows[j].act[s] = active ? model.activity_change.row(r) : nullptr;
        }
    }
    return rows;
}

void run(const Adult& model, const StepRows* rows, std::int32_t S, std::size_t first,
         std::size_t last, Sink& sink) {
    const std::size_t ncol = static_cast<std::size_t>(S) + 1;
    const double h = model.dt;
    // Age is kept in years, counted as 365 days each.
    const double age_step = h / 365.0;
    const MatrixView& ei_change = model.ei_change;
    const adult_eq::Constants c = adult_eq::constants(model);
    const char* ei_row0 = ei_change.row(0);
    const MatrixView& activity = model.activity_change;
    const bool active = activity.nrow > 0;
    const adult_block::ColStrides col_strides{ei_change.col_stride, model.na_change.col_stride,
                                              activity.col_stride};
    const StepFn step_block = pick_step();
    // One Block serves every block of the range. Each pass writes entries 0 .. nb - 1 before
    // reading them.
    Block block;
    BlockConstants& kb = block.k;
    BlockState& st = block.s;
    History& out = block.out;
    for (std::size_t i0 = first; i0 < last; i0 += block_size) {
        // The last block may be partial: first = 0 and last = 150 give blocks of 64, 64 and 22.
        const std::size_t nb = std::min(block_size, last - i0);
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t i = i0 + b;
            kb.baseline_ei[b] = model.baseline_ei[i];
            kb.carb_fraction[b] = model.carb_fraction[i];
            kb.baseline_fat[b] = model.baseline_fat[i];
            kb.baseline_lean[b] = model.baseline_lean[i];
            kb.ecf_init[b] = model.ecf_init[i];
            kb.baseline_carb_intake[b] = model.baseline_carb_intake[i];
            kb.k_g[b] = model.k_g[i];
            kb.expenditure_k[b] = model.expenditure_k[i];
            kb.delta[b] = model.delta[i];
            kb.height2[b] = model.height[i] * model.height[i];
        }
        // The step leaves these untouched when act[0] is null, so they are filled once per block.
        if (!active)
            for (std::size_t s = 0; s < 3; ++s)
                for (std::size_t b = 0; b < nb; ++b) block.w.delta[s][b] = kb.delta[b];

        // Time point 0: the initial state. Body weight is the input weight, while
        // expenditure takes the sum of the compartments.
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t i = i0 + b;
            st.at[b] = model.at_init[i];
            st.ecf[b] = kb.ecf_init[b];
            st.g[b] = model.glycogen_init[i];
            st.l[b] = kb.baseline_lean[b];
            // With lean at its baseline the exponent is zero, so this yields baseline_fat times
            // exp(0).
            st.f[b] = adult_eq::fatMass(c, st.l[b], kb.baseline_fat[b], kb.baseline_lean[b]);
            st.age[b] = model.age[i];
            const double dei =
                MatrixView::load(ei_row0 + static_cast<std::int64_t>(i) * ei_change.col_stride);
            const double delta0 =
                active ? adult_eq::activity_delta(kb.delta[b], activity(0, i)) : kb.delta[b];
            const double b0 = adult_eq::bodyWeight(st.f[b], st.l[b], st.ecf[b], st.g[b]);
            // BMI at point 0 uses the input weight, not the sum b0 used for expenditure.
            const double bmi = model.body_weight[i] / kb.height2[b];
            out.series[0][0][b] = st.age[b];
            out.series[1][0][b] = st.at[b];
            out.series[2][0][b] = st.ecf[b];
            out.series[3][0][b] = st.g[b];
            out.series[4][0][b] = st.f[b];
            out.series[5][0][b] = st.l[b];
            out.series[6][0][b] = model.body_weight[i];
            out.series[7][0][b] = bmi;
            out.category[0][b] = classify_bmi(bmi);
            // Intake at point 0 is the baseline alone, while the expenditure below includes the
            // thermic effect of row 0's intake change.
            out.series[8][0][b] = kb.baseline_ei[b];
            out.series[9][0][b] = adult_eq::expenditure(
                c, st.l[b], st.f[b], b0, st.at[b], adult_eq::TEF(c, dei), delta0,
                kb.expenditure_k[b]);
        }
        // Point 0 goes to the sink alone and first, so each block's points arrive in order from 0.
        sink.put(i0, nb, 0, 1, out);

        // Points c0 .. c0 + count - 1 go through the history, then to the sink.
        for (std::size_t c0 = 1; c0 < ncol; c0 += history) {
            // Runs hold at most history points. S = 40 gives 41 points, sent as 1, then 16, 16 and
            // 8.
            const std::size_t count = std::min(history, ncol - c0);
            for (std::size_t slot = 0; slot < count; ++slot)
                step_block(c, h, rows[c0 - 1 + slot], col_strides, i0, nb, block, slot,
                           age_step);
            sink.put(i0, nb, c0, count, out);
        }
    }
}

}  // namespace adult_block

void Adult::integrate(std::int32_t S, const AdultTrajectory& out) const {
    // prepare runs even with no individuals, so the times are filled and the matrix checks are
    // made.
    const std::vector<adult_block::StepRows> rows = adult_block::prepare(*this, S, out.time);
    if (body_weight.empty()) return;
    RowSink sink(out, static_cast<std::size_t>(S) + 1);
    adult_block::run(*this, rows.data(), S, 0, body_weight.size(), sink);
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
    // Each series is an n-by-(S + 1) matrix, one row per individual, matching RowSink's offsets.
    for (Matrix* m : mats) *m = Matrix{n, ncol, std::vector<double>(n * ncol)};
    std::vector<BMICategory> categories(n * ncol);
    // The order of these pointers must match AdultTrajectory's fields: time, the six states,
    // weight, BMI, categories, then intake and expenditure.
    integrate(S, {r.time.data(), r.age.data.data(), r.adaptive_thermogenesis.data.data(),
                  r.extracellular_fluid.data.data(), r.glycogen.data.data(),
                  r.fat_mass.data.data(), r.lean_mass.data.data(), r.body_weight.data.data(),
                  r.bmi.data.data(), categories.data(), r.energy_intake.data.data(),
                  r.total_expenditure.data.data()});
    r.bmi_category.nrow = n;
    r.bmi_category.ncol = ncol;
    r.bmi_category.data.reserve(n * ncol);
    // Categories are stored as enum values during the run and turned into labels only once it is
    // done.
    for (BMICategory cat : categories) r.bmi_category.data.emplace_back(bmi_label(cat));
    r.correct_values = true;
    r.model_type = "Adult";
    return r;
}

}  // namespace qel
