#pragma once

#include <cstdint>
#include <vector>

#include "qel/matrix.hpp"

namespace qel {

// A child run as stored by the model: each series is step-major, the nrow values of one
// time point side by side (individual k at point s is element s * nrow + k).
struct ChildRK4Result {
    std::uint64_t nrow = 0;            // individuals
    std::uint64_t ncol = 0;            // time points: steps + 1
    std::vector<double> time;          // days since the start
    std::vector<double> age;           // years
    std::vector<double> fat_free_mass;
    std::vector<double> fat_mass;
    std::vector<double> body_weight;   // fat-free mass + fat mass
    bool correct_values = true;
};

// Caller-owned buffers that `integrate` fills for a run of S steps: `time` holds S + 1
// values, every other buffer n * (S + 1) with one row per individual (individual k at
// point s is element k * (S + 1) + s). Every element is written.
struct ChildTrajectory {
    double* time;
    double* age;
    double* fat_free_mass;
    double* fat_mass;
    double* body_weight;
};

// Throws std::invalid_argument naming the first of sex, ffm and fm that is shorter than
// age: a model reads one element of each per individual.
void check_child_inputs(const std::vector<double>& age, const std::vector<double>& sex,
                        const std::vector<double>& ffm, const std::vector<double>& fm);

// The child growth model for a population; n is the length of age. Intake is either a
// matrix with one row per time step and one column per individual (a view: the array must
// outlive the model, since copying a population's intake for every day would double the
// largest input) or a generalised logistic curve of age.
class Child {
public:
    std::vector<double> age;  // years, at the start
    std::vector<double> sex;  // 0 male, 1 female; values between blend the two
    std::vector<double> ffm;  // fat-free mass at the start
    std::vector<double> fm;   // fat mass at the start
    MatrixView ei;            // intake per step and individual; empty for the logistic curve
    bool check_values = false;
    double rho_fm = 0.0;          // energy density of fat mass
    double delta_min = 0.0;       // Delta in adolescence
    double delta_half_age = 0.0;  // years
    double delta_exponent = 0.0;
    double dt = 0.0;  // days
    bool logistic_intake = false;
    std::uint64_t n_individuals = 0;
    std::vector<double> expenditure_k;
    std::vector<double> delta_max;
    // Intake curve A + (K - A) / (C + Q * exp(-B * t))^(1/nu); read only when logistic_intake.
    double logistic_k = 0.0, logistic_q = 0.0, logistic_a = 0.0;
    double logistic_b = 0.0, logistic_nu = 0.0, logistic_c = 0.0;
    // Growth curve: an exponential term and two Gaussian terms.
    std::vector<double> growth_dynamic_a, growth_dynamic_t_a, growth_dynamic_tau_a;
    std::vector<double> growth_dynamic_b, growth_dynamic_t_b, growth_dynamic_tau_b;
    std::vector<double> growth_dynamic_d, growth_dynamic_t_d, growth_dynamic_tau_d;
    // Energy-balance curve of the same shape.
    std::vector<double> eb_impact_a, eb_impact_t_a, eb_impact_tau_a;
    std::vector<double> eb_impact_b, eb_impact_t_b, eb_impact_tau_b;
    std::vector<double> eb_impact_d, eb_impact_t_d, eb_impact_tau_d;

    // Intake from a matrix.
    Child(const std::vector<double>& age, const std::vector<double>& sex,
          const std::vector<double>& ffm, const std::vector<double>& fm, const MatrixView& ei,
          double dt, bool check_values);
    // Intake from the logistic curve.
    Child(const std::vector<double>& age, const std::vector<double>& sex,
          const std::vector<double>& ffm, const std::vector<double>& fm, double logistic_k,
          double logistic_q, double logistic_a, double logistic_b, double logistic_nu,
          double logistic_c, double dt, bool check_values);

    void getParameters();
    void build();

    // Reference body composition at the given ages, from whole-age tables (2 to 18 years).
    std::vector<double> FMReference(const std::vector<double>& ages) const;
    std::vector<double> FFMReference(const std::vector<double>& ages) const;

    // Energy balance; every vector argument holds at least n elements, every result n.
    std::vector<double> general_ode(const std::vector<double>& t, const std::vector<double>& A,
                                    const std::vector<double>& B, const std::vector<double>& D,
                                    const std::vector<double>& tA, const std::vector<double>& tB,
                                    const std::vector<double>& tD,
                                    const std::vector<double>& tauA,
                                    const std::vector<double>& tauB,
                                    const std::vector<double>& tauD) const;
    std::vector<double> Growth_dynamic(const std::vector<double>& t) const;
    std::vector<double> EB_impact(const std::vector<double>& t) const;
    std::vector<double> cRhoFFM(const std::vector<double>& F) const;
    std::vector<double> cP(const std::vector<double>& F, const std::vector<double>& M) const;
    std::vector<double> Delta(const std::vector<double>& t) const;
    // From the matrix, the row of the time elapsed at t[0] since age[0]; a row outside the
    // matrix throws std::invalid_argument.
    std::vector<double> Intake(const std::vector<double>& t) const;
    std::vector<double> IntakeReference(const std::vector<double>& t) const;
    std::vector<double> Expenditure(const std::vector<double>& t, const std::vector<double>& F,
                                    const std::vector<double>& M) const;
    void dMass(const std::vector<double>& t, const std::vector<double>& F,
               const std::vector<double>& M, std::vector<double>& dF,
               std::vector<double>& dM) const;

    // Reference intake of individual i at ages age[i] + dt * k / 365 for k = 0 .. ncol - 1,
    // written to out[i * ncol + k].
    void reference_intake_grid(std::uint64_t ncol, double* out) const;

    // floor(days / dt) as a step count; throws std::invalid_argument when it is not in
    // [0, 2147483647], naming the span as `span_name` (how the caller spelled days).
    std::int32_t steps(double days, const char* span_name = "days") const;

    // Runs `steps` steps into caller-owned buffers, for inputs that passed
    // check_child_inputs. With intake from a matrix, throws std::invalid_argument before
    // taking a step if one would read a row or column that is not there.
    void integrate(std::int32_t steps, const ChildTrajectory& out) const;

    // The run over `days` days after the start, as a record that owns its storage.
    ChildRK4Result rk4(double days) const;
};

}  // namespace qel
