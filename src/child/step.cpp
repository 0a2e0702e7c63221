// The child integrator's work on a block. Built once per instruction set, with the
// functions' suffix and the compiler's target flags set by the build; everything else here
// has internal linkage, so code for a wider instruction set never stands in for the
// baseline's.

#include <cmath>
#include <cstring>

#include "../vecmath/exp.hpp"
#include "../vecmath/pow.hpp"
#include "block.hpp"
#include "qel/matrix.hpp"

#ifndef QEL_ISA
#define QEL_ISA baseline
#endif
#define QEL_CAT2(a, b) a##_##b
#define QEL_CAT(a, b) QEL_CAT2(a, b)

namespace qel::child_block {
namespace {

child_eq::Curve curve(const double (&p)[9][block_size], std::size_t b) {
    return {p[0][b], p[1][b], p[2][b], p[3][b], p[4][b], p[5][b], p[6][b], p[7][b], p[8][b]};
}

// The age terms at the ages k.t, into `out`, one of the block's.
void age_terms(const Setting& s, std::size_t nb, Block& k, AgeTerms& out) {
    const child_eq::Constants& c = s.c;
    const double* t = k.t;
    for (std::size_t b = 0; b < nb; ++b) {
        const child_eq::Exponents g = child_eq::curve_exponents(t[b], curve(k.growth, b));
        const child_eq::Exponents e = child_eq::curve_exponents(t[b], curve(k.balance, b));
        k.x[0][b] = g.a;
        k.x[1][b] = g.b;
        k.x[2][b] = g.d;
        k.x[3][b] = e.a;
        k.x[4][b] = e.b;
        k.x[5][b] = e.d;
        k.x[6][b] = child_eq::delta_base(t[b], c.delta_half_age);
    }
    for (int j = 0; j < 6; ++j) vecmath::QEL_CAT(exp, QEL_ISA)(k.x[j], k.x[j], nb);
    vecmath::QEL_CAT(pow, QEL_ISA)(k.x[6], c.delta_exponent, k.x[6], nb);
    if (s.logistic_intake) {
        for (std::size_t b = 0; b < nb; ++b) k.x[7][b] = child_eq::logistic_exponent(t[b], s.logistic_b);
        vecmath::QEL_CAT(exp, QEL_ISA)(k.x[7], k.x[7], nb);
        for (std::size_t b = 0; b < nb; ++b)
            k.x[7][b] = child_eq::logistic_base(k.x[7][b], s.logistic_q, s.logistic_c);
        vecmath::QEL_CAT(pow, QEL_ISA)(k.x[7], s.inv_nu, k.x[7], nb);
        for (std::size_t b = 0; b < nb; ++b)
            out.ei[b] = child_eq::logistic_from_power(k.x[7][b], s.logistic_k, s.logistic_a);
    }
    // The reference tables, looked up by whole age.
    double fr[block_size], mr[block_size];
    for (std::size_t b = 0; b < nb; ++b) {
        fr[b] = child_eq::reference(child_eq::ffm_reference, t[b], k.sex[b]);
        mr[b] = child_eq::reference(child_eq::fm_reference, t[b], k.sex[b]);
    }
    for (std::size_t b = 0; b < nb; ++b) {
        const double g = child_eq::curve_sum(curve(k.growth, b), k.x[0][b], k.x[1][b], k.x[2][b]);
        const double eb = child_eq::curve_sum(curve(k.balance, b), k.x[3][b], k.x[4][b], k.x[5][b]);
        const double delta = child_eq::delta_from_power(k.x[6][b], k.delta_max[b], c.delta_min);
        out.g[b] = g;
        out.delta[b] = delta;
        out.ir[b] = child_eq::IntakeReference(k.expenditure_k[b], eb, fr[b], mr[b], delta, g, c.rho_fm);
    }
}

// The stage's intake: a row of the matrix, or the curve at the stage's age.
void intake(const Setting& s, const char* row, std::int64_t col_stride, std::size_t i0,
            std::size_t nb, const AgeTerms& terms, double* out) {
    if (s.logistic_intake) {
        std::memcpy(out, terms.ei, nb * sizeof(double));
        return;
    }
    const char* p = row + static_cast<std::int64_t>(i0) * col_stride;
    if (col_stride == static_cast<std::int64_t>(sizeof(double))) {
        std::memcpy(out, p, nb * sizeof(double));
        return;
    }
    for (std::size_t b = 0; b < nb; ++b)
        out[b] = MatrixView::load(p + static_cast<std::int64_t>(b) * col_stride);
}

// Rates of stage j at the stage state (sf, sm).
void rates(const Setting& s, std::size_t nb, Block& k, const AgeTerms& terms, int j) {
    const double rho_fm = s.c.rho_fm;
    for (std::size_t b = 0; b < nb; ++b) {
        const double ee = child_eq::Expenditure(k.sf[b], k.sm[b], k.ei[b], terms.ir[b],
                                                terms.delta[b], terms.g[b], k.expenditure_k[b],
                                                rho_fm);
        child_eq::dMass(k.sf[b], k.sm[b], k.ei[b], ee, terms.g[b], rho_fm, k.kf[j][b], k.km[j][b]);
    }
}

// The state of the stage after stage j: x + factor * k_j.
void stage_state(std::size_t nb, Block& k, int j, double factor) {
    for (std::size_t b = 0; b < nb; ++b) {
        k.sf[b] = k.f[b] + factor * k.kf[j][b];
        k.sm[b] = k.m[b] + factor * k.km[j][b];
    }
}

// The age terms at the middle and end of the step that starts at the block's ages.
void step_terms(const Setting& s, std::size_t nb, Block& k) {
    // The two middle stages share their age, and the end of this step is the start of the
    // next, so each step evaluates the age terms at two new ages.
    for (std::size_t b = 0; b < nb; ++b) k.t[b] = k.a[b] + s.half_age_step;
    age_terms(s, nb, k, k.middle);
    for (std::size_t b = 0; b < nb; ++b) k.t[b] = k.ae[b] = k.a[b] + s.age_step;
    age_terms(s, nb, k, k.end);
}

// A step from the block's state that every stage takes with intake x, without taking it:
// the end masses go to (ef, em).
void trial(const Setting& s, std::size_t nb, Block& k, const double* x, double* ef, double* em) {
    std::memcpy(k.ei, x, nb * sizeof(double));
    std::memcpy(k.sf, k.f, nb * sizeof(double));
    std::memcpy(k.sm, k.m, nb * sizeof(double));
    rates(s, nb, k, k.start, 0);
    stage_state(nb, k, 0, s.half_h);
    rates(s, nb, k, k.middle, 1);
    stage_state(nb, k, 1, s.half_h);
    rates(s, nb, k, k.middle, 2);
    stage_state(nb, k, 2, s.h);
    rates(s, nb, k, k.end, 3);
    for (std::size_t b = 0; b < nb; ++b) {
        ef[b] = child_eq::rk4_step(k.f[b], k.kf[0][b], k.kf[1][b], k.kf[2][b], k.kf[3][b], s.h);
        em[b] = child_eq::rk4_step(k.m[b], k.km[0][b], k.km[1][b], k.km[2][b], k.km[3][b], s.h);
    }
}

// A step's intake change that measures the slope when it is not yet known, kcal/day.
constexpr double probe = 100.0;
// How close to the target a step must end, kg; a microgram is far below anything a growth
// reference can tell apart, and every step starts from where the last one ended, so
// nothing builds up.
constexpr double tolerance = 1e-6;
// Secant steps at most; the end weight is so nearly affine in intake that one suffices
// almost always.
constexpr int passes = 4;

}  // namespace

void QEL_CAT(terms, QEL_ISA)(const Setting& s, std::size_t nb, Block& k) { age_terms(s, nb, k, k.fresh); }

void QEL_CAT(step, QEL_ISA)(const Setting& s, const StepRows& r, std::int64_t col_stride,
                            std::size_t i0, std::size_t nb, Block& k, const BlockOutput& out) {
    step_terms(s, nb, k);

    intake(s, r.row[0], col_stride, i0, nb, k.start, k.ei);
    std::memcpy(k.sf, k.f, nb * sizeof(double));
    std::memcpy(k.sm, k.m, nb * sizeof(double));
    rates(s, nb, k, k.start, 0);
    intake(s, r.row[1], col_stride, i0, nb, k.middle, k.ei);
    stage_state(nb, k, 0, s.half_h);
    rates(s, nb, k, k.middle, 1);
    stage_state(nb, k, 1, s.half_h);
    rates(s, nb, k, k.middle, 2);
    intake(s, r.row[2], col_stride, i0, nb, k.end, k.ei);
    stage_state(nb, k, 2, s.h);
    rates(s, nb, k, k.end, 3);

    for (std::size_t b = 0; b < nb; ++b) {
        k.f[b] = child_eq::rk4_step(k.f[b], k.kf[0][b], k.kf[1][b], k.kf[2][b], k.kf[3][b], s.h);
        k.m[b] = child_eq::rk4_step(k.m[b], k.km[0][b], k.km[1][b], k.km[2][b], k.km[3][b], s.h);
        k.a[b] = k.ae[b];
    }
    for (std::size_t b = 0; b < nb; ++b) {
        const std::size_t o = b * out.stride;
        out.series[0][o] = k.a[b];
        out.series[1][o] = k.f[b];
        out.series[2][o] = k.m[b];
        out.series[3][o] = k.f[b] + k.m[b];
    }
    k.start = k.end;
}

void QEL_CAT(hold, QEL_ISA)(const Setting& s, const double* target, double* intake,
                            double* slope, std::size_t nb, Block& k) {
    step_terms(s, nb, k);
    // At a fixed state the rates are affine in intake, and the end of one step is nearly
    // so: its weight rises with intake at a slope that changes little from step to step.
    // So: a trial at the last intake, then secant steps along the slope, each trial
    // refining the slope, until the child ends within the tolerance. Each child stops on
    // its own: one that has converged keeps its intake and end while the others go on, so
    // its result does not depend on which children share its block.
    double x0[block_size], w0[block_size], x1[block_size], ef[block_size], em[block_size];
    double end_f[block_size], end_m[block_size];
    bool open[block_size];
    trial(s, nb, k, intake, ef, em);
    bool unknown = false;
    for (std::size_t b = 0; b < nb; ++b) {
        x0[b] = intake[b];
        w0[b] = ef[b] + em[b];
        end_f[b] = ef[b];
        end_m[b] = em[b];
        open[b] = true;
        unknown = unknown || !(slope[b] > 0.0);
    }
    if (unknown) {
        for (std::size_t b = 0; b < nb; ++b) x1[b] = x0[b] + probe;
        trial(s, nb, k, x1, ef, em);
        for (std::size_t b = 0; b < nb; ++b)
            if (!(slope[b] > 0.0)) slope[b] = ((ef[b] + em[b]) - w0[b]) / probe;
    }
    for (int pass = 0; pass < passes; ++pass) {
        // A closed child's lane repeats its last trial; its values are not read.
        for (std::size_t b = 0; b < nb; ++b)
            if (open[b]) intake[b] = x0[b] + (target[b] - w0[b]) / slope[b];
        trial(s, nb, k, intake, ef, em);
        bool done = true;
        for (std::size_t b = 0; b < nb; ++b) {
            if (!open[b]) continue;
            const double w = ef[b] + em[b];
            const double dx = intake[b] - x0[b];
            const double secant = (w - w0[b]) / dx;
            // A step too small to measure the slope keeps the one it has.
            if (dx != 0.0 && secant > 0.0 && std::isfinite(secant)) slope[b] = secant;
            x0[b] = intake[b];
            w0[b] = w;
            end_f[b] = ef[b];
            end_m[b] = em[b];
            if (std::fabs(w - target[b]) > tolerance) done = false;
            else open[b] = false;
        }
        if (done) break;
    }
    for (std::size_t b = 0; b < nb; ++b) {
        k.f[b] = end_f[b];
        k.m[b] = end_m[b];
        k.a[b] = k.ae[b];
    }
    k.start = k.end;
}

}  // namespace qel::child_block
