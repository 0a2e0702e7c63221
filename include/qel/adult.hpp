#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qel/matrix.hpp"

namespace qel {

// Body mass index classes; bounds belong to the upper class, NaN is Unknown.
enum class BMICategory : std::uint8_t { Underweight, Normal, PreObese, Obese, Unknown };

BMICategory classify_bmi(double bmi);
const char* bmi_label(BMICategory category);  // "Underweight", "Normal", "Pre-Obese", ...

struct AdultResult {
    std::vector<double> time;  // days since the start, S + 1 values
    // One row per individual, one column per time point.
    Matrix age;                     // years
    Matrix adaptive_thermogenesis;  // kcal/day
    Matrix extracellular_fluid;     // litres
    Matrix glycogen;                // kg
    Matrix fat_mass;                // kg
    Matrix lean_mass;               // kg
    Matrix body_weight;             // kg
    Matrix bmi;                     // kg/m^2
    StringMatrix bmi_category;
    Matrix energy_intake;      // kcal/day
    Matrix total_expenditure;  // kcal/day
    bool correct_values = true;
    std::string model_type = "Adult";
};

// Caller-owned buffers that `integrate` fills for a run of S steps: `time` holds S + 1
// values, every other buffer n * (S + 1), one row per individual. Every element is
// written, so the buffers need no initialisation.
struct AdultTrajectory {
    double* time;
    double* age;
    double* adaptive_thermogenesis;
    double* extracellular_fluid;
    double* glycogen;
    double* fat_mass;
    double* lean_mass;
    double* body_weight;
    double* bmi;
    BMICategory* bmi_category;
    double* energy_intake;
    double* total_expenditure;
};

// Throws std::invalid_argument naming the first input, in the order of the callers'
// parameters, that a model cannot be built or run from: per-individual vectors shorter
// than body_weight, change matrices without one column per individual, an ei_change
// without rows, or a step that is not positive and finite.
void check_adult_inputs(const std::vector<double>& body_weight, const std::vector<double>& height,
                        const std::vector<double>& age, const std::vector<double>& sex,
                        const MatrixView& ei_change, const MatrixView& na_change,
                        const std::vector<double>& pal,
                        const std::vector<double>& baseline_carb_fraction,
                        const std::vector<double>& carb_fraction, double dt);

// The adult energy-balance model for a population; element i of every per-individual
// vector belongs to individual i, and n is the length of body_weight.
//
// The change matrices are views: they have one row per time step and one column per
// individual, and the arrays they view must outlive the model. A run over millions of
// person-days would otherwise hold a second copy of inputs that are often the largest
// thing in memory.
class Adult {
public:
    // Inputs.
    std::vector<double> body_weight;  // kg, at the start
    std::vector<double> height;       // m
    std::vector<double> age;          // years, at the start
    std::vector<double> sex;          // 0 male, 1 female; values between mix the two
    std::vector<double> baseline_ei;  // kcal/day
    std::vector<double> pal;          // baseline expenditure / rmr
    std::vector<double> baseline_fat;            // kg
    std::vector<double> baseline_lean;           // kg
    std::vector<double> caloric_steady_state;    // rmr * pal, kcal/day; empty if intake is given
    std::vector<double> glycogen_init;           // kg
    std::vector<double> ecf_init;                // litres
    std::vector<double> baseline_carb_intake;    // kcal/day
    std::vector<double> carb_fraction;           // share of carbohydrate during the run
    std::vector<double> baseline_carb_fraction;  // share of carbohydrate at baseline
    MatrixView ei_change;                        // kcal/day against baseline_ei
    MatrixView na_change;                        // mg/day
    std::vector<double> k_g;                     // kcal/day per kg^2
    std::vector<double> expenditure_k;           // kcal/day
    std::vector<double> rmr;                     // resting metabolic rate, kcal/day
    std::vector<double> delta;                   // kcal/day per kg of body weight
    std::vector<double> at_init;                 // kcal/day

    // Physiological constants, set by getParameters.
    double rho_g;                // kcal/kg, glycogen
    double na_concentration;     // mg/L in extracellular fluid
    double xi_na;                // mg/L per day
    double xi_ci;                // mg/day
    double rho_f;                // kcal/kg, fat
    double rho_l;                // kcal/kg, lean tissue
    double gamma_f;              // kcal/kg per day
    double gamma_l;              // kcal/kg per day
    double eta_f;                // kcal/kg
    double eta_l;                // kcal/kg
    double beta_tef;             // thermic share of an intake change
    double beta_at;              // adaptive share of an intake change
    double tau_at;               // days
    double partition_c;          // kg; 10.4 * rho_l / rho_f
    double r_denominator_const;  // kg; -partition_c * (rho_l + eta_l) / rho_l
    double r_denominator_fat;    // -(rho_f + eta_f) / rho_f
    double rmr_weight;           // kcal/day per kg
    double rmr_age;              // kcal/day per year
    double rmr_height;           // kcal/day per m
    double rmr_offset_0;         // kcal/day
    double rmr_offset_1;         // kcal/day

    std::int32_t n_individuals = 0;
    double dt = 0.0;  // days
    bool check_values = false;

    // Relative change of the energy spent on activity, one row per time step and one
    // column per individual like ei_change: at row k, delta[i] becomes
    // delta[i] * (1 + a). No rows means no change. The constructors leave it empty; a
    // caller that has one sets it afterwards, and its array must outlive the model.
    MatrixView activity_change;

    // Baseline intake computed from rmr * pal, baseline fat from the body-fat formula.
    Adult(const std::vector<double>& body_weight, const std::vector<double>& height,
          const std::vector<double>& age, const std::vector<double>& sex,
          const MatrixView& ei_change, const MatrixView& na_change,
          const std::vector<double>& pal, const std::vector<double>& carb_fraction,
          const std::vector<double>& baseline_carb_fraction, double dt, bool check_values);
    // Baseline intake and fat given.
    Adult(const std::vector<double>& body_weight, const std::vector<double>& height,
          const std::vector<double>& age, const std::vector<double>& sex,
          const MatrixView& ei_change, const MatrixView& na_change,
          const std::vector<double>& pal, const std::vector<double>& carb_fraction,
          const std::vector<double>& baseline_carb_fraction, double dt,
          const std::vector<double>& baseline_ei, const std::vector<double>& baseline_fat,
          bool check_values);
    // One value given: the baseline intake if value_is_intake, else the baseline fat.
    Adult(const std::vector<double>& body_weight, const std::vector<double>& height,
          const std::vector<double>& age, const std::vector<double>& sex,
          const MatrixView& ei_change, const MatrixView& na_change,
          const std::vector<double>& pal, const std::vector<double>& carb_fraction,
          const std::vector<double>& baseline_carb_fraction, double dt,
          const std::vector<double>& baseline_value, bool check_values, bool value_is_intake);

    void build(const std::vector<double>& body_weight, const std::vector<double>& height,
               const std::vector<double>& age, const std::vector<double>& sex,
               const MatrixView& ei_change, const MatrixView& na_change,
               const std::vector<double>& pal, const std::vector<double>& carb_fraction,
               const std::vector<double>& baseline_carb_fraction, double dt, bool check_values);
    void build(const std::vector<double>& body_weight, const std::vector<double>& height,
               const std::vector<double>& age, const std::vector<double>& sex,
               const MatrixView& ei_change, const MatrixView& na_change,
               const std::vector<double>& pal, const std::vector<double>& carb_fraction,
               const std::vector<double>& baseline_carb_fraction, double dt,
               const std::vector<double>& baseline_ei, const std::vector<double>& baseline_fat,
               bool check_values);
    void build(const std::vector<double>& body_weight, const std::vector<double>& height,
               const std::vector<double>& age, const std::vector<double>& sex,
               const MatrixView& ei_change, const MatrixView& na_change,
               const std::vector<double>& pal, const std::vector<double>& carb_fraction,
               const std::vector<double>& baseline_carb_fraction, double dt,
               const std::vector<double>& baseline_value, bool check_values,
               bool value_is_intake);

    // Initialisers, in the order build runs them.
    void getParameters();
    void getRMR();
    void getATinit();
    void getECFinit();
    void getBaselineMass();
    void getCaloricSteadyState();
    void getEnergy();
    void getDelta();
    void getK();
    void getCarbConstants();

    // Right-hand sides and derived quantities at time t (days), one element per individual.
    // The change row of t is floor(t / dt); a t outside the matrices, or a state vector
    // whose length is not n, throws std::invalid_argument.
    std::vector<double> deltaEI(double t) const;
    std::vector<double> deltaNA(double t) const;
    std::vector<double> TotalIntake(double t) const;
    std::vector<double> CI(double t) const;
    std::vector<double> TEF(double t) const;
    std::vector<double> dAT(double t, const std::vector<double>& AT) const;
    std::vector<double> dG(double t, const std::vector<double>& G) const;
    std::vector<double> dECF(double t, const std::vector<double>& ECF) const;
    std::vector<double> fatMass(const std::vector<double>& L) const;
    std::vector<double> R(double t, const std::vector<double>& L, const std::vector<double>& G,
                          const std::vector<double>& AT, const std::vector<double>& ECF) const;
    std::vector<double> dL(double t, const std::vector<double>& L, const std::vector<double>& G,
                           const std::vector<double>& AT, const std::vector<double>& ECF) const;
    std::vector<double> expenditure(double t, const std::vector<double>& L,
                                    const std::vector<double>& F, const std::vector<double>& B,
                                    const std::vector<double>& AT) const;
    // The activity coefficient at t: delta, or delta * (1 + a) with an activity change.
    std::vector<double> activityDelta(double t) const;

    std::vector<std::string> BMIClassifier(const std::vector<double>& bmi) const;

    // Number of steps a run of `days` takes: ceil(days / dt), capped at the rows of
    // ei_change less one. Throws std::invalid_argument, naming days, when that is not a
    // count in [0, 2147483647].
    std::int32_t steps(double days) const;

    // Runs `steps` steps into caller-owned buffers, for inputs that passed
    // check_adult_inputs. Throws std::invalid_argument before taking a step if one would
    // read a change row that is not there.
    void integrate(std::int32_t steps, const AdultTrajectory& out) const;

    // The whole run as a record that owns its storage.
    AdultResult rk4(double days) const;

private:
    void start_build(const std::vector<double>& body_weight, const std::vector<double>& height,
                      const std::vector<double>& age, const std::vector<double>& sex,
                      const MatrixView& ei_change, const MatrixView& na_change,
                      const std::vector<double>& pal, const std::vector<double>& carb_fraction,
                      const std::vector<double>& baseline_carb_fraction, double dt,
                      bool check_values);
    void finish_build();
    void leanRule();
    const char* change_row(const MatrixView& m, const char* name, double t) const;
    std::vector<double> change_values(const MatrixView& m, const char* name, double t) const;
};

}  // namespace qel
