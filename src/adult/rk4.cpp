// The adult integrator: classical Runge-Kutta with a fixed step, over blocks of
// individuals that stay in cache for the whole run.

#include <algorithm>
#include <cmath>
#include <string>

#include "equations.hpp"
#include "qel/checks.hpp"

namespace qel {

BMICategory classify_bmi(double bmi) {
    if (bmi < 18.5) return BMICategory::Underweight;
    if (bmi >= 18.5) {  // false for NaN, which stays Unknown
        if (bmi < 25.0) return BMICategory::Normal;
        if (bmi < 30.0) return BMICategory::PreObese;
        return BMICategory::Obese;
    }
    return BMICategory::Unknown;
}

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

// Individuals advanced together: their state and constants, about 40 doubles each, stay in
// the first-level cache across all steps.
constexpr std::size_t block_size = 64;

// What every individual shares within one step: the change rows of its three stage times.
struct StepRows {
    const char* ei[3];  // at t, t + h / 2, t + h
    const char* na[3];
};

}  // namespace

void Adult::integrate(std::int32_t S, const AdultTrajectory& out) const {
    const std::size_t n = body_weight.size();
    const std::size_t ncol = static_cast<std::size_t>(S) + 1;
    const double h = dt;
    const double half_h = 0.5 * h;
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
    std::vector<StepRows> rows(static_cast<std::size_t>(S));
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const double t = out.time[j];
        const double stage_t[3] = {t, 0.5 * h + t, h + t};
        for (std::size_t s = 0; s < 3; ++s) {
            const auto r = static_cast<std::uint64_t>(std::floor(stage_t[s] / h));
            rows[j].ei[s] = ei_change.row(r);
            rows[j].na[s] = na_change.row(r);
        }
    }

    const adult_eq::Constants c(*this);
    const std::int64_t ei_cs = ei_change.col_stride;
    const std::int64_t na_cs = na_change.col_stride;
    const char* ei_row0 = ei_change.row(0);

    for (std::size_t i0 = 0; i0 < n; i0 += block_size) {
        const std::size_t nb = std::min(block_size, n - i0);
        // Per-individual constants of the block.
        double bei[block_size], cf[block_size], bf[block_size], bl[block_size], ecf0[block_size];
        double cbi[block_size], kg[block_size], K[block_size], dl[block_size], h2[block_size];
        // State at the current time point.
        double at[block_size], ecf[block_size], g[block_size], l[block_size], f[block_size];
        double agev[block_size];
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t i = i0 + b;
            bei[b] = baseline_ei[i];
            cf[b] = carb_fraction[i];
            bf[b] = baseline_fat[i];
            bl[b] = baseline_lean[i];
            ecf0[b] = ecf_init[i];
            cbi[b] = baseline_carb_intake[i];
            kg[b] = k_g[i];
            K[b] = expenditure_k[i];
            dl[b] = delta[i];
            h2[b] = height[i] * height[i];
        }

        // Column 0: the initial state. Body weight is the input weight, while expenditure
        // takes the sum of the compartments.
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t i = i0 + b;
            const std::size_t o = i * ncol;
            at[b] = at_init[i];
            ecf[b] = ecf0[b];
            g[b] = glycogen_init[i];
            l[b] = bl[b];
            f[b] = adult_eq::fatMass(c, l[b], bf[b], bl[b]);
            agev[b] = age[i];
            const double dei = MatrixView::load(ei_row0 + static_cast<std::int64_t>(i) * ei_cs);
            const double b0 = adult_eq::bodyWeight(f[b], l[b], ecf[b], g[b]);
            const double bmi = body_weight[i] / h2[b];
            out.age[o] = agev[b];
            out.adaptive_thermogenesis[o] = at[b];
            out.extracellular_fluid[o] = ecf[b];
            out.glycogen[o] = g[b];
            out.fat_mass[o] = f[b];
            out.lean_mass[o] = l[b];
            out.body_weight[o] = body_weight[i];
            out.bmi[o] = bmi;
            out.bmi_category[o] = classify_bmi(bmi);
            out.energy_intake[o] = bei[b];
            out.total_expenditure[o] =
                adult_eq::expenditure(c, l[b], f[b], b0, at[b], adult_eq::TEF(c, dei), dl[b], K[b]);
        }

        for (std::size_t j = 0; j < rows.size(); ++j) {
            const StepRows& r = rows[j];
            const std::size_t col = j + 1;
            for (std::size_t b = 0; b < nb; ++b) {
                const std::int64_t ei_off = static_cast<std::int64_t>(i0 + b) * ei_cs;
                const std::int64_t na_off = static_cast<std::int64_t>(i0 + b) * na_cs;
                const double dei0 = MatrixView::load(r.ei[0] + ei_off);
                const double deih = MatrixView::load(r.ei[1] + ei_off);
                const double dei1 = MatrixView::load(r.ei[2] + ei_off);
                const double dna0 = MatrixView::load(r.na[0] + na_off);
                const double dnah = MatrixView::load(r.na[1] + na_off);
                const double dna1 = MatrixView::load(r.na[2] + na_off);

                // Adaptive thermogenesis, extracellular fluid and glycogen, each one full
                // step on its own.
                const double a1 = adult_eq::dAT(c, dei0, at[b]);
                const double a2 = adult_eq::dAT(c, deih, at[b] + half_h * a1);
                const double a3 = adult_eq::dAT(c, deih, at[b] + half_h * a2);
                const double a4 = adult_eq::dAT(c, dei1, at[b] + h * a3);
                const double at_n = adult_eq::rk4_step(at[b], a1, a2, a3, a4, h);

                const double ci0 = adult_eq::CI(dei0, bei[b], cf[b]);
                const double cih = adult_eq::CI(deih, bei[b], cf[b]);
                const double ci1 = adult_eq::CI(dei1, bei[b], cf[b]);
                const double e1 = adult_eq::dECF(c, dna0, ecf[b], ecf0[b], ci0, cbi[b]);
                const double e2 = adult_eq::dECF(c, dnah, ecf[b] + half_h * e1, ecf0[b], cih, cbi[b]);
                const double e3 = adult_eq::dECF(c, dnah, ecf[b] + half_h * e2, ecf0[b], cih, cbi[b]);
                const double e4 = adult_eq::dECF(c, dna1, ecf[b] + h * e3, ecf0[b], ci1, cbi[b]);
                const double ecf_n = adult_eq::rk4_step(ecf[b], e1, e2, e3, e4, h);

                const double g1 = adult_eq::dG(c, ci0, g[b], kg[b]);
                const double g2 = adult_eq::dG(c, cih, g[b] + half_h * g1, kg[b]);
                const double g3 = adult_eq::dG(c, cih, g[b] + half_h * g2, kg[b]);
                const double g4 = adult_eq::dG(c, ci1, g[b] + h * g3, kg[b]);
                const double g_n = adult_eq::rk4_step(g[b], g1, g2, g3, g4, h);

                // Lean mass sees the other states at the step's start, midpoint average
                // and end. Its first stage reuses this step's fat mass and glycogen rate;
                // the two middle stages share one glycogen rate.
                const double at_m = (at_n + at[b]) * 0.5;
                const double ecf_m = (ecf_n + ecf[b]) * 0.5;
                const double g_m = (g_n + g[b]) * 0.5;
                const double dg_m = adult_eq::dG(c, cih, g_m, kg[b]);
                const double dg_n = adult_eq::dG(c, ci1, g_n, kg[b]);
                const double ei0 = adult_eq::TotalIntake(dei0, bei[b]);
                const double eih = adult_eq::TotalIntake(deih, bei[b]);
                const double ei1 = adult_eq::TotalIntake(dei1, bei[b]);
                const double tef0 = adult_eq::TEF(c, dei0);
                const double tefh = adult_eq::TEF(c, deih);
                const double tef1 = adult_eq::TEF(c, dei1);

                const double l0 = l[b];
                const double k1 = adult_eq::dL(
                    c, adult_eq::R(c, f[b], l0, g[b], at[b], ecf[b], ei0, g1, tef0, dl[b], K[b]));
                const double l2 = l0 + half_h * k1;
                const double f2 = adult_eq::fatMass(c, l2, bf[b], bl[b]);
                const double k2 = adult_eq::dL(
                    c, adult_eq::R(c, f2, l2, g_m, at_m, ecf_m, eih, dg_m, tefh, dl[b], K[b]));
                const double l3 = l0 + half_h * k2;
                const double f3 = adult_eq::fatMass(c, l3, bf[b], bl[b]);
                const double k3 = adult_eq::dL(
                    c, adult_eq::R(c, f3, l3, g_m, at_m, ecf_m, eih, dg_m, tefh, dl[b], K[b]));
                const double l4 = l0 + h * k3;
                const double f4 = adult_eq::fatMass(c, l4, bf[b], bl[b]);
                const double k4 = adult_eq::dL(
                    c, adult_eq::R(c, f4, l4, g_n, at_n, ecf_n, ei1, dg_n, tef1, dl[b], K[b]));
                const double l_n = adult_eq::rk4_step(l0, k1, k2, k3, k4, h);
                const double f_n = adult_eq::fatMass(c, l_n, bf[b], bl[b]);

                const double bw = adult_eq::bodyWeight(f_n, l_n, ecf_n, g_n);
                const double bmi = bw / h2[b];
                agev[b] = agev[b] + age_step;

                const std::size_t o = (i0 + b) * ncol + col;
                out.age[o] = agev[b];
                out.adaptive_thermogenesis[o] = at_n;
                out.extracellular_fluid[o] = ecf_n;
                out.glycogen[o] = g_n;
                out.fat_mass[o] = f_n;
                out.lean_mass[o] = l_n;
                out.body_weight[o] = bw;
                out.bmi[o] = bmi;
                out.bmi_category[o] = classify_bmi(bmi);
                out.energy_intake[o] = ei1;
                out.total_expenditure[o] =
                    adult_eq::expenditure(c, l_n, f_n, bw, at_n, tef1, dl[b], K[b]);

                at[b] = at_n;
                ecf[b] = ecf_n;
                g[b] = g_n;
                l[b] = l_n;
                f[b] = f_n;
            }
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
