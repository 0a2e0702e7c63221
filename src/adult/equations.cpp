// The adult model's right-hand sides as operations over the whole population.

#include <cmath>
#include <string>

#include "equations.hpp"
#include "qel/checks.hpp"

namespace qel {
namespace {

// Every vector argument must hold exactly one value per individual; the check and its message are
// left to checks::population, which gets the argument's name.
void require_population(const std::vector<double>& v, const char* name, std::size_t n) {
    checks::population(name, v.size(), n);
}

}  // namespace

// Row floor(t / dt) of a change matrix; a time that falls outside the matrix throws.
const char* Adult::change_row(const MatrixView& m, const char* name, double t) const {
    // The negated range test also refuses NaN, which fails both comparisons. With dt = 1 and 3
    // rows, t = 2.5 gives x = 2.5 and row 2, while t = 3 gives x = 3 and throws.
    const double x = t / dt;
    if (!(x >= 0.0 && x < static_cast<double>(m.nrow)))
        checks::fail("t = " + checks::repr(t) + " falls outside the " + std::to_string(m.nrow) +
                     " rows of " + name);
    // The column count is checked only after the time is accepted, because callers index the
    // returned row by individual.
    checks::columns_per_individual(name, m.ncol, body_weight.size());
    return m.row(static_cast<std::uint64_t>(std::floor(x)));
}

// Columns may not be contiguous, so each value is loaded at its byte offset i * col_stride from
// the row start.
std::vector<double> Adult::change_values(const MatrixView& m, const char* name, double t) const {
    const char* row = change_row(m, name, t);
    std::vector<double> out(m.ncol);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = MatrixView::load(row + static_cast<std::int64_t>(i) * m.col_stride);
    return out;
}

// The intake changes at t, one per column of ei_change; change_row has already matched the column
// count to the population.
std::vector<double> Adult::deltaEI(double t) const { return change_values(ei_change, "ei_change", t); }

std::vector<double> Adult::deltaNA(double t) const { return change_values(na_change, "na_change", t); }

// Each entry is the individual's intake change at t plus its baseline intake.
std::vector<double> Adult::TotalIntake(double t) const {
    std::vector<double> out = deltaEI(t);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = adult_eq::TotalIntake(out[i], baseline_ei[i]);
    return out;
}

std::vector<double> Adult::CI(double t) const {
    std::vector<double> out = deltaEI(t);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = adult_eq::CI(out[i], baseline_ei[i], carb_fraction[i]);
    return out;
}

// Only the intake change is used, so the result depends on t but on no state.
std::vector<double> Adult::TEF(double t) const {
    const adult_eq::Constants c = adult_eq::constants(*this);
    std::vector<double> out = deltaEI(t);
    for (double& x : out) x = adult_eq::TEF(c, x);
    return out;
}

// A size mismatch throws before any change row is read.
std::vector<double> Adult::dAT(double t, const std::vector<double>& AT) const {
    require_population(AT, "AT", body_weight.size());
    const adult_eq::Constants c = adult_eq::constants(*this);
    const std::vector<double> dei = deltaEI(t);
    std::vector<double> out(AT.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = adult_eq::dAT(c, dei[i], AT[i]);
    return out;
}

// CI reads the ei_change row at t again, so a time outside that matrix throws here as well.
std::vector<double> Adult::dG(double t, const std::vector<double>& G) const {
    require_population(G, "G", body_weight.size());
    const adult_eq::Constants c = adult_eq::constants(*this);
    const std::vector<double> ci = CI(t);
    std::vector<double> out(G.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = adult_eq::dG(c, ci[i], G[i], k_g[i]);
    return out;
}

// This reads both na_change and ei_change at t, so t must fall inside both matrices.
std::vector<double> Adult::dECF(double t, const std::vector<double>& ECF) const {
    require_population(ECF, "ECF", body_weight.size());
    const adult_eq::Constants c = adult_eq::constants(*this);
    const std::vector<double> dna = deltaNA(t);
    const std::vector<double> ci = CI(t);
    std::vector<double> out(ECF.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = adult_eq::dECF(c, dna[i], ECF[i], ecf_init[i], ci[i], baseline_carb_intake[i]);
    return out;
}

// Fat depends on lean mass alone. It grows by the factor exp of the lean change from baseline.
std::vector<double> Adult::fatMass(const std::vector<double>& L) const {
    require_population(L, "L", body_weight.size());
    const adult_eq::Constants c = adult_eq::constants(*this);
    std::vector<double> out(L.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = adult_eq::fatMass(c, L[i], baseline_fat[i], baseline_lean[i]);
    return out;
}

std::vector<double> Adult::activityDelta(double t) const {
    // Without an activity matrix the plain delta is returned, and t is not checked against any
    // matrix.
    if (activity_change.nrow == 0) return delta;
    std::vector<double> out = change_values(activity_change, "activity_change", t);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = adult_eq::activity_delta(delta[i], out[i]);
    return out;
}

std::vector<double> Adult::R(double t, const std::vector<double>& L, const std::vector<double>& G,
                             const std::vector<double>& AT, const std::vector<double>& ECF) const {
    // L and G are not checked here; fatMass checks L and dG checks G below.
    require_population(AT, "AT", body_weight.size());
    require_population(ECF, "ECF", body_weight.size());
    const adult_eq::Constants c = adult_eq::constants(*this);
    // Each helper reads its change rows at t on its own, so the ei_change row is loaded several
    // times in one call.
    const std::vector<double> F = fatMass(L);
    const std::vector<double> EI = TotalIntake(t);
    const std::vector<double> dg = dG(t, G);
    const std::vector<double> tef = TEF(t);
    const std::vector<double> d = activityDelta(t);
    std::vector<double> out(L.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = adult_eq::R(c, F[i], L[i], G[i], AT[i], ECF[i], EI[i], dg[i], tef[i], d[i],
                             expenditure_k[i]);
    return out;
}

std::vector<double> Adult::dL(double t, const std::vector<double>& L, const std::vector<double>& G,
                              const std::vector<double>& AT, const std::vector<double>& ECF) const {
    const adult_eq::Constants c = adult_eq::constants(*this);
    // The lean rate is R scaled by partition_c / rho_l; all the size and time checks happen inside
    // R.
    std::vector<double> out = R(t, L, G, AT, ECF);
    for (double& x : out) x = adult_eq::dL(c, x);
    return out;
}

std::vector<double> Adult::expenditure(double t, const std::vector<double>& L,
                                       const std::vector<double>& F, const std::vector<double>& B,
                                       const std::vector<double>& AT) const {
    // Body weight comes in as B rather than being rebuilt from the compartments, so a caller may
    // pass a measured weight.
    require_population(L, "L", body_weight.size());
    require_population(F, "F", body_weight.size());
    require_population(B, "B", body_weight.size());
    require_population(AT, "AT", body_weight.size());
    const adult_eq::Constants c = adult_eq::constants(*this);
    const std::vector<double> tef = TEF(t);
    const std::vector<double> d = activityDelta(t);
    std::vector<double> out(L.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = adult_eq::expenditure(c, L[i], F[i], B[i], AT[i], tef[i], d[i],
                                       expenditure_k[i]);
    return out;
}

}  // namespace qel
