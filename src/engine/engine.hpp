#pragma once

// Runs for populations that keep only some series at some time points: the integrators'
// blocks hand each time point over as they compute it, and only the kept values are
// stored, so a run's memory follows what it keeps, not its length.

#include <cstddef>
#include <cstdint>

#include "qel/adult.hpp"
#include "qel/child.hpp"

namespace qel::engine {

// What a sampled run keeps: the time points `columns` (increasing indices into the run's
// S + 1 points), and the series whose buffers are not null. Every buffer holds
// n_columns values per individual, one row per individual.
struct AdultSample {
    const std::uint64_t* columns;
    std::size_t n_columns;
    double* time;  // the kept time points' days
    // In AdultTrajectory order: age, adaptive thermogenesis, extracellular fluid,
    // glycogen, fat mass, lean mass, body weight, BMI, energy intake, total expenditure.
    double* series[10];
    BMICategory* bmi_category;
};

struct ChildSample {
    const std::uint64_t* columns;
    std::size_t n_columns;
    double* time;
    double* series[4];  // age, fat-free mass, fat mass, body weight
};

// Throws std::invalid_argument, naming `columns`, unless the indices increase strictly
// and stay below the run's S + 1 time points.
void check_columns(const std::uint64_t* columns, std::size_t n_columns, std::int32_t S);

// Runs `S` steps of a model whose inputs passed its checks, and writes the kept values;
// every kept value is the one the model's integrate writes, to the bit. The individuals
// are split among up to `threads` threads (1: the calling thread alone).
void run_adult(const Adult& model, std::int32_t S, const AdultSample& out, unsigned threads);
void run_child(const Child& model, std::int32_t S, const ChildSample& out, unsigned threads);

// As run_child, but every stage of step j eats, besides what it reads from the model's
// intake matrix, row j - 1 of `step` (at least S rows of n columns): an intake worked out
// per step, such as maintain_child's path, is then eaten as it was found.
void run_child_steps(Child model, std::int32_t S, const MatrixView& step, const ChildSample& out,
                     unsigned threads);

// The intake path, S + 1 rows of n columns into `intake`, that brings each child to its
// weight in `target` (S + 1 rows of n columns, the start's row unread) at every step; see
// child_block::maintain. The children are split among threads as for run_child.
void maintain_child(const Child& model, std::int32_t S, const MatrixView& target,
                    double* intake, unsigned threads);

}  // namespace qel::engine
