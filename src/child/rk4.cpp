// The child integrator: classical Runge-Kutta with a fixed step, over blocks of
// individuals that stay in cache for the whole run.

#include <algorithm>
#include <cmath>
#include <string>

#include "block.hpp"
#include "equations.hpp"
#include "qel/checks.hpp"
#include "qel/child.hpp"

#ifndef QEL_MAX_ISA
#define QEL_MAX_ISA 2
#endif

namespace qel {

std::int32_t Child::steps(double days, const char* span_name) const {
    checks::positive_finite("dt", dt);
    const double x = std::floor(days / dt);
    if (!(x >= 0.0 && x <= 2147483647.0))
        checks::fail(std::string(span_name) + " / dt must give a step count in [0, 2147483647], got " +
                     checks::repr(x));
    return static_cast<std::int32_t>(x);
}

namespace {

struct Kernels {
    child_block::TermsFn terms;
    child_block::StepFn step;
    child_block::HoldFn hold;
};

Kernels pick_kernels() {
#if defined(QEL_HAVE_WIDE_STEPS) && QEL_MAX_ISA >= 2
    if (__builtin_cpu_supports("avx512f")) return {child_block::terms_avx512, child_block::step_avx512,
                                                      child_block::hold_avx512};
#endif
#if defined(QEL_HAVE_WIDE_STEPS) && QEL_MAX_ISA >= 1
    if (__builtin_cpu_supports("avx2")) return {child_block::terms_avx2, child_block::step_avx2,
                                                  child_block::hold_avx2};
#endif
    return {child_block::terms_baseline, child_block::step_baseline, child_block::hold_baseline};
}

child_block::Setting setting(const Child& c) {
    child_block::Setting s;
    s.c = {c.rho_fm, c.delta_min, c.delta_half_age, c.delta_exponent};
    s.logistic_intake = c.logistic_intake;
    s.logistic_k = c.logistic_k;
    s.logistic_q = c.logistic_q;
    s.logistic_a = c.logistic_a;
    s.logistic_b = c.logistic_b;
    s.inv_nu = 1.0 / c.logistic_nu;
    s.logistic_c = c.logistic_c;
    s.h = c.dt;
    s.half_h = 0.5 * c.dt;
    s.age_step = c.dt / 365.0;
    s.half_age_step = (c.dt * 0.5) / 365.0;
    return s;
}

// Copies the parameters of children i0 .. i0 + nb - 1 into the block.
void load_block(const Child& c, std::size_t i0, std::size_t nb, child_block::Block& k) {
    const std::vector<double>* growth[9] = {
        &c.growth_dynamic_a,     &c.growth_dynamic_b,     &c.growth_dynamic_d,
        &c.growth_dynamic_t_a,   &c.growth_dynamic_t_b,   &c.growth_dynamic_t_d,
        &c.growth_dynamic_tau_a, &c.growth_dynamic_tau_b, &c.growth_dynamic_tau_d};
    const std::vector<double>* balance[9] = {
        &c.eb_impact_a,     &c.eb_impact_b,     &c.eb_impact_d,
        &c.eb_impact_t_a,   &c.eb_impact_t_b,   &c.eb_impact_t_d,
        &c.eb_impact_tau_a, &c.eb_impact_tau_b, &c.eb_impact_tau_d};
    for (std::size_t j = 0; j < 9; ++j) {
        std::copy_n(growth[j]->data() + i0, nb, k.growth[j]);
        std::copy_n(balance[j]->data() + i0, nb, k.balance[j]);
    }
    std::copy_n(c.expenditure_k.data() + i0, nb, k.expenditure_k);
    std::copy_n(c.delta_max.data() + i0, nb, k.delta_max);
    std::copy_n(c.sex.data() + i0, nb, k.sex);
}

}  // namespace

void Child::reference_intake_grid(std::uint64_t ncol, double* out) const {
    const Kernels kernels = pick_kernels();
    const child_block::Setting s = setting(*this);
    child_block::Block k;
    for (std::size_t i0 = 0; i0 < n_individuals; i0 += child_block::block_size) {
        const std::size_t nb = std::min(child_block::block_size, n_individuals - i0);
        load_block(*this, i0, nb, k);
        for (std::uint64_t col = 0; col < ncol; ++col) {
            const double step = static_cast<double>(col);
            for (std::size_t b = 0; b < nb; ++b) k.t[b] = age[i0 + b] + (dt * step) / 365.0;
            kernels.terms(s, nb, k);
            for (std::size_t b = 0; b < nb; ++b) out[(i0 + b) * ncol + col] = k.fresh.ir[b];
        }
    }
}

namespace {

// Writes every time point straight to the trajectory's rows.
class RowSink final : public child_block::Sink {
public:
    RowSink(const ChildTrajectory& out, std::size_t ncol) : out_(out), ncol_(ncol) {}

    child_block::BlockOutput at(std::size_t i0, std::size_t, std::size_t column) override {
        const std::size_t o = i0 * ncol_ + column;
        return {{out_.age + o, out_.fat_free_mass + o, out_.fat_mass + o, out_.body_weight + o},
                ncol_};
    }
    void written(std::size_t, std::size_t, std::size_t) override {}

private:
    const ChildTrajectory out_;
    const std::size_t ncol_;
};

}  // namespace

namespace child_block {

std::vector<StepRows> prepare(const Child& model, std::int32_t S, double* time) {
    const std::size_t n = model.n_individuals;
    const std::size_t ncol = static_cast<std::size_t>(S) + 1;
    const Setting s = setting(model);

    time[0] = 0.0;
    for (std::size_t j = 1; j < ncol; ++j) time[j] = time[j - 1] + s.h;
    std::vector<StepRows> rows;
    if (n == 0) return rows;

    // With intake from a matrix, every stage reads the row of the time elapsed since the
    // first child's start, so the rows follow from that child's ages alone: worked out
    // once, and refused before any step if one falls outside the matrix.
    rows.assign(static_cast<std::size_t>(S), {{nullptr, nullptr, nullptr}});
    if (!model.logistic_intake) {
        const MatrixView& ei = model.ei;
        const double age0 = model.age[0];
        if (ei.ncol < n)
            checks::fail("ei must have at least " + std::to_string(n) +
                         " columns (one per individual), got " + std::to_string(ei.ncol));
        if (!std::isfinite(age0))
            checks::fail("the intake rows are counted from age[0], which must be finite, got " +
                         checks::repr(age0));
        const double limit = std::min(static_cast<double>(ei.nrow), 2147483648.0);
        double a = age0;
        for (std::size_t j = 1; j < ncol; ++j) {
            const double stage_age[3] = {a, a + s.half_age_step, a + s.age_step};
            for (std::size_t k = 0; k < 3; ++k) {
                const double x = std::floor((stage_age[k] - age0) * 365.0 / s.h);
                if (!(x >= 0.0 && x < limit))
                    checks::fail("ei must have a row for every step: step " + std::to_string(j) +
                                 " of " + std::to_string(S) + " reads row " + checks::repr(x) +
                                 ", but ei has " + std::to_string(ei.nrow) + " rows");
                rows[j - 1].row[k] = ei.row(static_cast<std::uint64_t>(x));
            }
            a = a + s.age_step;
        }
    }
    return rows;
}

void run(const Child& model, const StepRows* rows, std::int32_t S, std::size_t first,
         std::size_t last, Sink& sink) {
    const std::size_t ncol = static_cast<std::size_t>(S) + 1;
    const Setting s = setting(model);
    const Kernels kernels = pick_kernels();
    Block k;
    for (std::size_t i0 = first; i0 < last; i0 += block_size) {
        const std::size_t nb = std::min(block_size, last - i0);
        load_block(model, i0, nb, k);
        const BlockOutput o0 = sink.at(i0, nb, 0);
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t i = i0 + b;
            k.f[b] = model.ffm[i];
            k.m[b] = model.fm[i];
            k.a[b] = model.age[i];
            const std::size_t o = b * o0.stride;
            o0.series[1][o] = model.ffm[i];
            o0.series[2][o] = model.fm[i];
            o0.series[3][o] = model.fm[i] + model.ffm[i];
            o0.series[0][o] = model.age[i];
        }
        sink.written(i0, nb, 0);
        std::copy_n(k.a, nb, k.t);
        kernels.terms(s, nb, k);
        k.start = k.fresh;
        for (std::size_t j = 1; j < ncol; ++j) {
            kernels.step(s, rows[j - 1], model.ei.col_stride, i0, nb, k, sink.at(i0, nb, j));
            sink.written(i0, nb, j);
        }
    }
}

void maintain(const Child& model, std::int32_t S, const MatrixView& target, std::size_t first,
              std::size_t last, double* intake) {
    const std::size_t n = model.n_individuals;
    const Setting s = setting(model);
    const Kernels kernels = pick_kernels();
    Block k;
    double x[block_size], slope[block_size], goal[block_size];
    for (std::size_t i0 = first; i0 < last; i0 += block_size) {
        const std::size_t nb = std::min(block_size, last - i0);
        load_block(model, i0, nb, k);
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t i = i0 + b;
            k.f[b] = model.ffm[i];
            k.m[b] = model.fm[i];
            k.a[b] = model.age[i];
            slope[b] = 0.0;
        }
        std::copy_n(k.a, nb, k.t);
        kernels.terms(s, nb, k);
        k.start = k.fresh;
        // The first guess: the reference intake at the start.
        std::copy_n(k.start.ir, nb, x);
        for (std::int32_t j = 1; j <= S; ++j) {
            const auto row = static_cast<std::uint64_t>(j);
            for (std::size_t b = 0; b < nb; ++b) goal[b] = target(row, i0 + b);
            kernels.hold(s, goal, x, slope, nb, k);
            std::copy_n(x, nb, intake + (row - 1) * n + i0);
        }
        std::copy_n(x, nb, intake + static_cast<std::size_t>(S) * n + i0);
    }
}

}  // namespace child_block

void Child::integrate(std::int32_t S, const ChildTrajectory& out) const {
    const std::vector<child_block::StepRows> rows = child_block::prepare(*this, S, out.time);
    if (n_individuals == 0) return;
    RowSink sink(out, static_cast<std::size_t>(S) + 1);
    child_block::run(*this, rows.data(), S, 0, n_individuals, sink);
}

ChildRK4Result Child::rk4(double days) const {
    const std::int32_t S = steps(days);
    ChildRK4Result r;
    r.nrow = n_individuals;
    r.ncol = static_cast<std::uint64_t>(S) + 1;
    const std::size_t size = r.nrow * r.ncol;
    r.time.assign(r.ncol, 0.0);
    std::vector<double> age_rows(size), ffm_rows(size), fm_rows(size), bw_rows(size);
    integrate(S, {r.time.data(), age_rows.data(), ffm_rows.data(), fm_rows.data(), bw_rows.data()});
    // The record keeps each time point's values side by side.
    auto step_major = [&](const std::vector<double>& rows_) {
        std::vector<double> v(size);
        for (std::uint64_t k = 0; k < r.nrow; ++k)
            for (std::uint64_t s = 0; s < r.ncol; ++s) v[s * r.nrow + k] = rows_[k * r.ncol + s];
        return v;
    };
    r.age = step_major(age_rows);
    r.fat_free_mass = step_major(ffm_rows);
    r.fat_mass = step_major(fm_rows);
    r.body_weight = step_major(bw_rows);
    r.correct_values = true;
    return r;
}

}  // namespace qel
