#pragma once

// The child model's equations for one individual. The vector operations of Child and its
// integrator both call these, so each formula has one home; the parentheses fix the
// evaluation order, which fixes the last bit.

#include <cmath>
#include <cstddef>

namespace qel::child_eq {

// One individual's parameters of a three-term curve, grouped by role.
struct Curve {
    double a, b, d, t_a, t_b, t_d, tau_a, tau_b, tau_d;
};

// The model's scalar constants.
struct Constants {
    double rho_fm, delta_min, delta_half_age, delta_exponent;
};

// Row of the reference tables for whole age 2 + j; column 0 for sex 0, 1 for sex 1.
constexpr std::size_t reference_rows = 17;
extern const double fm_reference[reference_rows][2];
extern const double ffm_reference[reference_rows][2];

// Internal linkage: the integrator's step is also compiled for wider instruction sets, and
// its copies of these functions must not replace the baseline ones at link time.
namespace {

// Sex-weighted value: two products and a sum, not c0 + s * (c1 - c0), so that codes 0
// and 1 give c0 and c1 exactly.
inline double by_sex(double s, double c0, double c1) { return (1.0 - s) * c0 + s * c1; }

// An exponential term plus two Gaussian terms, in two halves around the calls to exp so
// that an integrator can batch those calls: the three exponents, then their sum.
struct Exponents {
    double a, b, d;
};

inline Exponents curve_exponents(double t, const Curve& c) {
    const double sb = (t - c.t_b) / c.tau_b;
    const double sd = (t - c.t_d) / c.tau_d;
    return {-(t - c.t_a) / c.tau_a, -0.5 * (sb * sb), -0.5 * (sd * sd)};
}

inline double curve_sum(const Curve& c, double exp_a, double exp_b, double exp_d) {
    return c.a * exp_a + c.b * exp_b + c.d * exp_d;
}

inline double general_ode(double t, const Curve& c) {
    const Exponents x = curve_exponents(t, c);
    return curve_sum(c, std::exp(x.a), std::exp(x.b), std::exp(x.d));
}

// Energy density of fat-free mass.
inline double cRhoFFM(double ffm) { return 4.3 * ffm + 837.0; }

// Share of an energy surplus that goes to fat-free mass.
inline double cP(double ffm, double fm, double rho_fm) {
    const double c = (10.4 * cRhoFFM(ffm)) / rho_fm;
    return c / (fm + c);
}

// Activity coefficient: delta_max in early childhood, delta_min after adolescence. The
// halves around pow: its base, and the coefficient from the power.
inline double delta_base(double t, double half_age) { return t / half_age; }

inline double delta_from_power(double power, double delta_max, double delta_min) {
    return (1.0 / (power + 1.0)) * (delta_max - delta_min) + delta_min;
}

inline double Delta(double t, double delta_max, double delta_min, double half_age,
                    double exponent) {
    return delta_from_power(std::pow(delta_base(t, half_age), exponent), delta_max, delta_min);
}

// The generalised logistic intake curve at age t; inv_nu is 1 / nu, formed once. The
// pieces around exp and pow: the exponent, the base of the power, the intake from it.
inline double logistic_exponent(double t, double b) { return (-b) * t; }

inline double logistic_base(double e, double q, double c) { return e * q + c; }

inline double logistic_from_power(double w, double k, double a) { return (k - a) / w + a; }

inline double logistic(double t, double k, double q, double a, double b, double inv_nu,
                       double c) {
    const double e = std::exp(logistic_exponent(t, b));
    return logistic_from_power(std::pow(logistic_base(e, q, c), inv_nu), k, a);
}

// Linear between whole ages; held at the age-18 row beyond 18, and at the age-2 index
// (with the age's own fraction) below 2.
inline double reference(const double (&table)[reference_rows][2], double t, double s) {
    if (t >= 18.0) return by_sex(s, table[reference_rows - 1][0], table[reference_rows - 1][1]);
    const double f = std::floor(t);
    // NaN, or anything below 2, uses the first interval.
    const std::size_t j = f >= 2.0 ? static_cast<std::size_t>(f) - 2 : 0;
    const double lo = by_sex(s, table[j][0], table[j][1]);
    const double hi = by_sex(s, table[j + 1][0], table[j + 1][1]);
    return (t - f) * (hi - lo) + lo;
}

// The intake at which a child on the reference curves has intake minus expenditure equal
// to the energy-balance term b.
inline double IntakeReference(double expenditure_k, double b, double ffm_ref, double fm_ref,
                              double delta, double g, double rho_fm) {
    const double p = cP(ffm_ref, fm_ref, rho_fm);
    const double rho_f = cRhoFFM(ffm_ref);
    const double e = 180.0 / rho_fm;
    return (22.4 + delta) * ffm_ref + (expenditure_k + b) + (4.5 + delta) * fm_ref +
           (230.0 / rho_f) * (p * b + g) + e * ((1.0 - p) * b - g);
}

// Closed-form expenditure: the tissue-deposition terms depend on expenditure itself.
inline double Expenditure(double ffm, double fm, double ei, double ir, double delta, double g,
                          double expenditure_k, double rho_fm) {
    const double dei = ei - ir;
    const double p = cP(ffm, fm, rho_fm);
    const double rho_f = cRhoFFM(ffm);
    const double e = 180.0 / rho_fm;
    const double a = 230.0 / rho_f;
    const double num = (22.4 + delta) * ffm + expenditure_k + (4.5 + delta) * fm + 0.24 * dei +
                       ((1.0 - p) * e + p * a) * ei + (a - e) * g;
    const double den = (p * a + 1.0) + (1.0 - p) * e;
    return num / den;
}

// Rates of fat-free mass and fat mass, per day.
inline void dMass(double ffm, double fm, double ei, double ee, double g, double rho_fm,
                  double& d_ffm, double& d_fm) {
    const double rho_f = cRhoFFM(ffm);
    const double p = cP(ffm, fm, rho_fm);
    d_ffm = ((ei - ee) * p + g) / rho_f;
    d_fm = ((ei - ee) * (1.0 - p) - g) / rho_fm;
}

// One classical Runge-Kutta update: weighted sum, times h, then / 6, then the old value.
inline double rk4_step(double x, double k1, double k2, double k3, double k4, double h) {
    return ((((k1 + 2.0 * k2) + 2.0 * k3) + k4) * h) / 6.0 + x;
}

}  // namespace
}  // namespace qel::child_eq
