#pragma once

// A block of children as the integrator advances it, and the functions that work on one,
// compiled once per instruction set (step.cpp).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "equations.hpp"
#include "qel/child.hpp"

namespace qel::child_block {

// Children advanced together. Each phase of a step is one loop over them that the
// compiler turns into vector instructions (exact per lane without fused multiply-add);
// exp and pow take whole rows, for the vector code that repeats the library's.
constexpr std::size_t block_size = 64;

// What stays fixed for a whole run.
struct Setting {
    child_eq::Constants c;
    bool logistic_intake;
    double logistic_k, logistic_q, logistic_a, logistic_b, inv_nu, logistic_c;
    double h, half_h, age_step, half_age_step;  // h / 365 and (h * 0.5) / 365
};

// The terms of a balance that depend on age alone, one age per child.
struct AgeTerms {
    double g[block_size];      // growth term
    double delta[block_size];  // activity coefficient
    double ir[block_size];     // reference intake
    double ei[block_size];     // intake from the logistic curve, when it applies
};

// One object holds the whole block, so the compiler sees that its arrays never overlap.
struct Block {
    // Parameters, in curve order: a, b, d, t_a, t_b, t_d, tau_a, tau_b, tau_d.
    double growth[9][block_size], balance[9][block_size];
    double expenditure_k[block_size], delta_max[block_size], sex[block_size];
    // State, and ages of the current step's stages.
    double f[block_size], m[block_size], a[block_size], ae[block_size];
    // Age terms at the step's start, middle and end; the ages to evaluate and the terms
    // just evaluated.
    AgeTerms start, middle, end;
    double t[block_size];
    AgeTerms fresh;
    // Scratch of one step.
    double x[8][block_size];  // exponents and bases around exp and pow
    double ei[block_size];    // the stage's intake
    double sf[block_size], sm[block_size];
    double kf[4][block_size], km[4][block_size];
};

// Where the block's values of one time point go: element b at series[s][b * stride].
struct BlockOutput {
    double* series[4];  // the ChildTrajectory order: age, fat-free mass, fat mass, weight
    std::size_t stride;
};

// The change of intake matrix rows read by one step, or null for the logistic curve.
struct StepRows {
    const char* row[3];  // at the start, middle and end of the step
};

// Says where a run writes each time point of a block, and hears when it has.
class Sink {
public:
    // Where the values of children i0 .. i0 + nb - 1 at time point `column` go. A
    // block's points come in order, starting at point 0.
    virtual BlockOutput at(std::size_t i0, std::size_t nb, std::size_t column) = 0;
    // They have been written there.
    virtual void written(std::size_t i0, std::size_t nb, std::size_t column) = 0;

protected:
    ~Sink() = default;
};

// Fills the S + 1 times of a run and returns the intake rows of each step's stages (null
// for the logistic curve); throws std::invalid_argument, before any step, if one falls
// outside the matrix. Without children no rows are needed, and none are made.
std::vector<StepRows> prepare(const Child& model, std::int32_t S, double* time);

// Runs children first .. last - 1 through the S steps whose rows `prepare` gave. Children
// never meet, so disjoint ranges may run at the same time, each with its own sink.
void run(const Child& model, const StepRows* rows, std::int32_t S, std::size_t first,
         std::size_t last, Sink& sink);

using TermsFn = void (*)(const Setting&, std::size_t nb, Block&);
using StepFn = void (*)(const Setting&, const StepRows&, std::int64_t col_stride,
                        std::size_t i0, std::size_t nb, Block&, const BlockOutput&);

// The age terms at ages `t` into `fresh`; and one step from the block's state, which also
// leaves the end terms in `start` for the next step. Built for the baseline instruction
// set and, on x86-64, for AVX2 and AVX-512.
void terms_baseline(const Setting&, std::size_t, Block&);
void terms_avx2(const Setting&, std::size_t, Block&);
void terms_avx512(const Setting&, std::size_t, Block&);
void step_baseline(const Setting&, const StepRows&, std::int64_t, std::size_t, std::size_t,
                   Block&, const BlockOutput&);
void step_avx2(const Setting&, const StepRows&, std::int64_t, std::size_t, std::size_t, Block&,
               const BlockOutput&);
void step_avx512(const Setting&, const StepRows&, std::int64_t, std::size_t, std::size_t,
                 Block&, const BlockOutput&);

// One step that holds each child to a target: finds the intake, one value per child eaten
// at every stage, after which fat-free plus fat mass equals `target` (kg, one per child),
// and takes the step with it. `intake` comes in as the first guess (the last step's) and
// leaves as the intake found; `slope` (kg per kcal/day, 0 while unknown) carries the
// weight's response to intake from step to step. Leaves the end terms in `start`, as a
// step does.
using HoldFn = void (*)(const Setting&, const double* target, double* intake, double* slope,
                        std::size_t nb, Block&);
void hold_baseline(const Setting&, const double*, double*, double*, std::size_t, Block&);
void hold_avx2(const Setting&, const double*, double*, double*, std::size_t, Block&);
void hold_avx512(const Setting&, const double*, double*, double*, std::size_t, Block&);

// The intake of each step that brings children first .. last - 1 to their target weights
// at every step: `target` holds S + 1 rows (time points) of the model's n columns, and
// `intake` gets S + 1 rows of n columns, row j - 1 holding the intake eaten at every stage
// of step j and row S repeating row S - 1 (the start's first guess, the reference
// intake, when S is 0). The model's own intake is not read.
void maintain(const Child& model, std::int32_t S, const MatrixView& target, std::size_t first,
              std::size_t last, double* intake);

}  // namespace qel::child_block
