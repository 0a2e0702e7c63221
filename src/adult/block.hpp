#pragma once

// A block of individuals as the adult integrator advances it, and the one-step function,
// compiled once per instruction set (step.cpp).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "equations.hpp"
#include "qel/adult.hpp"

namespace qel::adult_block {

// Individuals advanced together: with about fifty values each they stay in the first- and
// second-level caches across all steps, and each phase of a step is one loop over them
// that the compiler turns into vector instructions (exact per lane without fused
// multiply-add). Calls to exp get loops of their own, since they stay scalar.
constexpr std::size_t block_size = 64;

// Time points a block keeps before they are copied to the individuals' rows: writing a
// run of them at once touches each row's cache line once instead of once per step.
constexpr std::size_t history = 16;

// What every individual shares within one step: the change rows of its three stage times.
struct StepRows {
    const char* ei[3];  // at t, t + h / 2, t + h
    const char* na[3];
    const char* act[3];  // null without an activity change
};

// Per-individual constants of a block.
struct BlockConstants {
    double baseline_ei[block_size], carb_fraction[block_size], baseline_fat[block_size];
    double baseline_lean[block_size], ecf_init[block_size], baseline_carb_intake[block_size];
    double k_g[block_size], expenditure_k[block_size], delta[block_size];
    double height2[block_size];  // height * height
};

// A block's state at the current time point.
struct BlockState {
    double at[block_size], ecf[block_size], g[block_size], l[block_size], f[block_size];
    double age[block_size];
};

// Values of one step that later phases of the step read.
struct StepWork {
    double dei[3][block_size], dna[3][block_size];
    double at_n[block_size], ecf_n[block_size], g_n[block_size];
    double at_m[block_size], ecf_m[block_size], g_m[block_size];
    double dg_m[block_size], dg_n[block_size];
    // The activity coefficient of the three stage times. Without an activity change the
    // block's start fills them with delta, and steps leave them alone.
    double delta[3][block_size];
    double k[4][block_size];  // lean-mass stages
    double ls[block_size];    // lean mass of the next stage
    double fs[block_size];    // its fat mass
    double x[block_size];     // exponents around the calls to exp
    // The new time point's derived values.
    double bw[block_size], bmi[block_size], ei[block_size], te[block_size];
};

// The last time points of a block, by series, slot and individual.
struct History {
    double series[10][history][block_size];  // AdultTrajectory order: age, AT, ECF, G, F, L,
                                             // BW, BMI, EI, TE
    BMICategory category[history][block_size];
};

// One object holds the whole block, so the compiler sees that its arrays never overlap.
struct Block {
    BlockConstants k;
    BlockState s;
    StepWork w;
    History out;
};

// Takes a block's time points as a run computes them.
class Sink {
public:
    // Time points c0 .. c0 + count - 1 of individuals i0 .. i0 + nb - 1, in slots
    // 0 .. count - 1 of h. A block's points arrive in order, starting at point 0.
    virtual void put(std::size_t i0, std::size_t nb, std::size_t c0, std::size_t count,
                     const History& h) = 0;

protected:
    ~Sink() = default;
};

// Fills the S + 1 times of a run and returns the change rows of each step's stages;
// throws std::invalid_argument, before any step, if one falls outside a change matrix.
// Without individuals no rows are needed, and none are made.
std::vector<StepRows> prepare(const Adult& model, std::int32_t S, double* time);

// Runs the individuals first .. last - 1 through the S steps whose rows `prepare` gave,
// handing every time point to the sink. Individuals never meet, so disjoint ranges may
// run at the same time, each with its own sink.
void run(const Adult& model, const StepRows* rows, std::int32_t S, std::size_t first,
         std::size_t last, Sink& sink);

// Byte distances between neighbouring individuals in the change matrices.
struct ColStrides {
    std::int64_t ei, na, act;
};

using StepFn = void (*)(const adult_eq::Constants& c, double h, const StepRows& rows,
                       const ColStrides& col_strides, std::size_t i0, std::size_t nb,
                       Block& block, std::size_t slot, double age_step);

// One step of a block, from the state at one time point to the next, whose values go to
// the history's `slot`; the same code built for the baseline instruction set and, on
// x86-64, for AVX2 and AVX-512.
void step_baseline(const adult_eq::Constants&, double, const StepRows&, const ColStrides&,
                   std::size_t, std::size_t, Block&, std::size_t, double);
void step_avx2(const adult_eq::Constants&, double, const StepRows&, const ColStrides&,
               std::size_t, std::size_t, Block&, std::size_t, double);
void step_avx512(const adult_eq::Constants&, double, const StepRows&, const ColStrides&,
                 std::size_t, std::size_t, Block&, std::size_t, double);

}  // namespace qel::adult_block
