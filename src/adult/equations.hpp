#pragma once

// The adult model's equations for one individual. The vector operations of Adult and its
// integrator both call these, so each formula has exactly one home; the parentheses fix
// the evaluation order, which fixes the last bit.

#include <cmath>

#include "qel/adult.hpp"

namespace qel::adult_eq {

// The constants the equations read, copied out of the model so that loops keep them in
// registers instead of reloading them after every store through a double pointer.
struct Constants {
    double rho_g, na_concentration, xi_na, xi_ci, rho_f, rho_l, gamma_f, gamma_l;
    double beta_tef, beta_at, tau_at, partition_c, r_denominator_const, r_denominator_fat;
};

// Internal linkage: the integrator's step is also compiled for wider instruction sets, and
// its copies of these functions must not replace the baseline ones at link time.
namespace {

inline Constants constants(const Adult& a) {
    return {a.rho_g,    a.na_concentration, a.xi_na,          a.xi_ci,       a.rho_f,
            a.rho_l,    a.gamma_f,          a.gamma_l,        a.beta_tef,    a.beta_at,
            a.tau_at,   a.partition_c,      a.r_denominator_const, a.r_denominator_fat};
}

// Energy intake at a time whose intake change is dei.
inline double TotalIntake(double dei, double baseline_ei) { return dei + baseline_ei; }

// The share during the run applies to the whole intake, baseline part included.
inline double CI(double dei, double baseline_ei, double carb_fraction) {
    return TotalIntake(dei, baseline_ei) * carb_fraction;
}

// Only the change of intake carries a thermic effect; the baseline's is in K and delta.
inline double TEF(const Constants& c, double dei) { return c.beta_tef * dei; }

// Relaxes towards beta_at of the intake change with time constant tau_at.
inline double dAT(const Constants& c, double dei, double at) {
    return (c.beta_at * dei - at) * (1.0 / c.tau_at);
}

inline double dG(const Constants& c, double ci, double g, double k_g) {
    return (ci - (g * g) * k_g) / c.rho_g;
}

inline double dECF(const Constants& c, double dna, double ecf, double ecf_init, double ci,
                   double baseline_carb_intake) {
    return ((dna - c.xi_na * (ecf - ecf_init)) - c.xi_ci * (1.0 - ci / baseline_carb_intake)) /
           c.na_concentration;
}

// Fat changes by the factor e for every 10.4 kg of lean change. In two halves around the
// call to exp, so that an integrator can batch the calls: the exponent, then the mass.
inline double fat_exponent(const Constants& c, double lean, double baseline_lean) {
    return (lean - baseline_lean) * c.rho_l / (c.rho_f * c.partition_c);
}

inline double fat_from_exp(double exp_value, double baseline_fat) {
    return baseline_fat * exp_value;
}

inline double fatMass(const Constants& c, double lean, double baseline_fat,
                      double baseline_lean) {
    return fat_from_exp(std::exp(fat_exponent(c, lean, baseline_lean)), baseline_fat);
}

inline double bodyWeight(double fat, double lean, double ecf, double g) {
    return ((fat + lean) + ecf) + 3.7 * g;
}

// The activity coefficient under a relative change a of the activity energy; (1 + a) is
// formed first, so a = 0 gives delta exactly.
inline double activity_delta(double delta, double a) { return delta * (1.0 + a); }

// Numerator and denominator are both the negatives of the physical quantities.
inline double R(const Constants& c, double fat, double lean, double g, double at, double ecf,
                double ei, double dg, double tef, double delta, double expenditure_k) {
    const double b = bodyWeight(fat, lean, ecf, g);
    const double num = ((((((b * delta + expenditure_k) + tef) + at) - ei) + c.rho_g * dg) +
                        c.gamma_l * lean) +
                       c.gamma_f * fat;
    return num / (c.r_denominator_fat * fat + c.r_denominator_const);
}

inline double dL(const Constants& c, double r) { return r * (c.partition_c / c.rho_l); }

// Maintenance, activity, thermic effect and adaptive thermogenesis; no deposition costs.
inline double expenditure(const Constants& c, double lean, double fat, double b, double at,
                          double tef, double delta, double expenditure_k) {
    return ((((b * delta + expenditure_k) + tef) + at) + c.gamma_l * lean) + c.gamma_f * fat;
}

// One classical Runge-Kutta update: weighted sum, times h, then / 6, then the old value.
inline double rk4_step(double x, double k1, double k2, double k3, double k4, double h) {
    return (((2.0 * k2 + k1) + 2.0 * k3) + k4) * h / 6.0 + x;
}

// Body mass index class; bounds belong to the upper class, and NaN, which fails every
// comparison, is Unknown.
inline BMICategory category(double bmi) {
    return bmi < 18.5   ? BMICategory::Underweight
           : bmi < 25.0 ? BMICategory::Normal
           : bmi < 30.0 ? BMICategory::PreObese
           : bmi >= 30.0 ? BMICategory::Obese
                         : BMICategory::Unknown;
}

}  // namespace
}  // namespace qel::adult_eq
