// The child model's energy balance as operations over the whole population.

#include <cmath>
#include <string>

#include "equations.hpp"
#include "qel/checks.hpp"
#include "qel/child.hpp"

namespace qel {
namespace {

child_eq::Curve curve(const std::vector<double>* const (&p)[9], std::size_t i) {
    return {(*p[0])[i], (*p[1])[i], (*p[2])[i], (*p[3])[i], (*p[4])[i],
            (*p[5])[i], (*p[6])[i], (*p[7])[i], (*p[8])[i]};
}

}  // namespace

std::vector<double> Child::general_ode(const std::vector<double>& t, const std::vector<double>& A,
                                       const std::vector<double>& B, const std::vector<double>& D,
                                       const std::vector<double>& tA,
                                       const std::vector<double>& tB,
                                       const std::vector<double>& tD,
                                       const std::vector<double>& tauA,
                                       const std::vector<double>& tauB,
                                       const std::vector<double>& tauD) const {
    const std::vector<double>* const p[9] = {&A, &B, &D, &tA, &tB, &tD, &tauA, &tauB, &tauD};
    checks::at_least_population("t", t.size(), n_individuals);
    for (const auto* v : p) checks::at_least_population("curve parameters", v->size(), n_individuals);
    std::vector<double> out(n_individuals);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = child_eq::general_ode(t[i], curve(p, i));
    return out;
}

std::vector<double> Child::Growth_dynamic(const std::vector<double>& t) const {
    return general_ode(t, growth_dynamic_a, growth_dynamic_b, growth_dynamic_d,
                       growth_dynamic_t_a, growth_dynamic_t_b, growth_dynamic_t_d,
                       growth_dynamic_tau_a, growth_dynamic_tau_b, growth_dynamic_tau_d);
}

std::vector<double> Child::EB_impact(const std::vector<double>& t) const {
    return general_ode(t, eb_impact_a, eb_impact_b, eb_impact_d, eb_impact_t_a, eb_impact_t_b,
                       eb_impact_t_d, eb_impact_tau_a, eb_impact_tau_b, eb_impact_tau_d);
}

std::vector<double> Child::cRhoFFM(const std::vector<double>& F) const {
    checks::at_least_population("F", F.size(), n_individuals);
    std::vector<double> out(n_individuals);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = child_eq::cRhoFFM(F[i]);
    return out;
}

std::vector<double> Child::cP(const std::vector<double>& F, const std::vector<double>& M) const {
    checks::at_least_population("F", F.size(), n_individuals);
    checks::at_least_population("M", M.size(), n_individuals);
    std::vector<double> out(n_individuals);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = child_eq::cP(F[i], M[i], rho_fm);
    return out;
}

std::vector<double> Child::Delta(const std::vector<double>& t) const {
    checks::at_least_population("t", t.size(), n_individuals);
    std::vector<double> out(n_individuals);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = child_eq::Delta(t[i], delta_max[i], delta_min, delta_half_age, delta_exponent);
    return out;
}

std::vector<double> Child::Intake(const std::vector<double>& t) const {
    checks::at_least_population("t", t.size(), n_individuals);
    std::vector<double> out(n_individuals);
    if (logistic_intake) {
        const double inv_nu = 1.0 / logistic_nu;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = child_eq::logistic(t[i], logistic_k, logistic_q, logistic_a, logistic_b,
                                        inv_nu, logistic_c);
        return out;
    }
    // One row serves everybody, chosen from the first individual; with nobody there is
    // no first age to read.
    if (out.empty()) return out;
    const double x = std::floor((t[0] - age[0]) * 365.0 / dt);
    if (!(x >= 0.0 && x < static_cast<double>(ei.nrow) && x <= 2147483647.0))
        checks::fail("the intake row at t[0] = " + checks::repr(t[0]) + " is " + checks::repr(x) +
                     ", outside the " + std::to_string(ei.nrow) + " rows of ei");
    if (ei.ncol < n_individuals)
        checks::fail("ei must have at least " + std::to_string(n_individuals) +
                     " columns (one per individual), got " + std::to_string(ei.ncol));
    const char* row = ei.row(static_cast<std::uint64_t>(x));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = MatrixView::load(row + static_cast<std::int64_t>(i) * ei.col_stride);
    return out;
}

std::vector<double> Child::IntakeReference(const std::vector<double>& t) const {
    const std::vector<double> b = EB_impact(t);
    const std::vector<double> fr = FFMReference(t);
    const std::vector<double> mr = FMReference(t);
    const std::vector<double> delta = Delta(t);
    const std::vector<double> g = Growth_dynamic(t);
    std::vector<double> out(n_individuals);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = child_eq::IntakeReference(expenditure_k[i], b[i], fr[i], mr[i], delta[i], g[i],
                                           rho_fm);
    return out;
}

std::vector<double> Child::Expenditure(const std::vector<double>& t, const std::vector<double>& F,
                                       const std::vector<double>& M) const {
    checks::at_least_population("F", F.size(), n_individuals);
    checks::at_least_population("M", M.size(), n_individuals);
    const std::vector<double> delta = Delta(t);
    const std::vector<double> ir = IntakeReference(t);
    const std::vector<double> ei_t = Intake(t);
    const std::vector<double> g = Growth_dynamic(t);
    std::vector<double> out(n_individuals);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = child_eq::Expenditure(F[i], M[i], ei_t[i], ir[i], delta[i], g[i],
                                       expenditure_k[i], rho_fm);
    return out;
}

void Child::dMass(const std::vector<double>& t, const std::vector<double>& F,
                  const std::vector<double>& M, std::vector<double>& dF,
                  std::vector<double>& dM) const {
    checks::at_least_population("dF", dF.size(), n_individuals);
    checks::at_least_population("dM", dM.size(), n_individuals);
    const std::vector<double> g = Growth_dynamic(t);
    const std::vector<double> ee = Expenditure(t, F, M);
    const std::vector<double> ei_t = Intake(t);
    for (std::size_t i = 0; i < n_individuals; ++i)
        child_eq::dMass(F[i], M[i], ei_t[i], ee[i], g[i], rho_fm, dF[i], dM[i]);
}

}  // namespace qel
