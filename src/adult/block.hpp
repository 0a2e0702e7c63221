#pragma once

// A block of individuals as the adult integrator advances it, and the one-step function,
// compiled once per instruction set (step.cpp).

#include <cstddef>
#include <cstdint>

#include "equations.hpp"
#include "qel/adult.hpp"

namespace qel::adult_block {

// Individuals advanced together: with about fifty values each they stay in the first- and
// second-level caches across all steps, and each phase of a step is one loop over them
// that the compiler turns into vector instructions (exact per lane without fused
// multiply-add). Calls to exp get loops of their own, since they stay scalar.
constexpr std::size_t block_size = 128;

// What every individual shares within one step: the change rows of its three stage times.
struct StepRows {
    const char* ei[3];  // at t, t + h / 2, t + h
    const char* na[3];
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
    double k[4][block_size];  // lean-mass stages
    double ls[block_size];    // lean mass of the next stage
    double fs[block_size];    // its fat mass
    // The new time point's derived values.
    double bw[block_size], bmi[block_size], ei[block_size], te[block_size];
};

// One object holds the whole block, so the compiler sees that its arrays never overlap.
struct Block {
    BlockConstants k;
    BlockState s;
    StepWork w;
};

// Where the block's column of one time point goes: element b at series[s][b * stride].
struct BlockOutput {
    double* series[10];  // the AdultTrajectory order: age, AT, ECF, G, F, L, BW, BMI, EI, TE
    BMICategory* category;
    std::size_t stride;
};

using StepFn = void (*)(const adult_eq::Constants& c, double h, const StepRows& rows,
                       std::int64_t ei_col_stride, std::int64_t na_col_stride, std::size_t i0,
                       std::size_t nb, Block& block, const BlockOutput& out, double age_step);

// One step of a block, from the state at column j to column j + 1; the same code built for
// the baseline instruction set and, on x86-64, for AVX2 and AVX-512.
void step_baseline(const adult_eq::Constants&, double, const StepRows&, std::int64_t,
                   std::int64_t, std::size_t, std::size_t, Block&, const BlockOutput&, double);
void step_avx2(const adult_eq::Constants&, double, const StepRows&, std::int64_t, std::int64_t,
               std::size_t, std::size_t, Block&, const BlockOutput&, double);
void step_avx512(const adult_eq::Constants&, double, const StepRows&, std::int64_t,
                 std::int64_t, std::size_t, std::size_t, Block&, const BlockOutput&, double);

}  // namespace qel::adult_block
