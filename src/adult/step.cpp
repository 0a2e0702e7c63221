// The adult integrator's step over a block. Built once per instruction set, with the
// function's suffix and the compiler's target flags set by the build; everything else here
// has internal linkage, so code for a wider instruction set never stands in for the
// baseline's.

#include <cmath>
#include <cstring>

#include "../vecmath/exp.hpp"
#include "block.hpp"

#ifndef QEL_ISA
#define QEL_ISA baseline
#endif
#define QEL_CAT2(a, b) a##_##b
#define QEL_CAT(a, b) QEL_CAT2(a, b)

namespace qel::adult_block {
namespace {

void gather(const char* row, std::int64_t col_stride, std::size_t i0, std::size_t nb, double* out) {
    const char* p = row + static_cast<std::int64_t>(i0) * col_stride;
    if (col_stride == static_cast<std::int64_t>(sizeof(double))) {
        std::memcpy(out, p, nb * sizeof(double));
        return;
    }
    for (std::size_t b = 0; b < nb; ++b) out[b] = MatrixView::load(p + static_cast<std::int64_t>(b) * col_stride);
}
}  // namespace

void QEL_CAT(step, QEL_ISA)(const adult_eq::Constants& c, double h, const StepRows& r,
                            const ColStrides& cs, std::size_t i0, std::size_t nb, Block& block,
                            std::size_t slot, double age_step) {
    const BlockConstants& kb = block.k;
    BlockState& st = block.s;
    StepWork& w = block.w;
    const double half_h = 0.5 * h;
    for (int s = 0; s < 3; ++s) {
        gather(r.ei[s], cs.ei, i0, nb, w.dei[s]);
        gather(r.na[s], cs.na, i0, nb, w.dna[s]);
    }
    if (r.act[0] != nullptr) {
        for (int s = 0; s < 3; ++s) {
            gather(r.act[s], cs.act, i0, nb, w.delta[s]);
            for (std::size_t b = 0; b < nb; ++b)
                w.delta[s][b] = adult_eq::activity_delta(kb.delta[b], w.delta[s][b]);
        }
    }
    // Adaptive thermogenesis, extracellular fluid and glycogen, each a full step on its
    // own; then the first lean-mass stage, which reuses this step's fat mass and glycogen
    // rate at the start.
    for (std::size_t b = 0; b < nb; ++b) {
        const double d0 = w.dei[0][b], dh = w.dei[1][b], d1 = w.dei[2][b];
        const double at = st.at[b];
        const double a1 = adult_eq::dAT(c, d0, at);
        const double a2 = adult_eq::dAT(c, dh, at + half_h * a1);
        const double a3 = adult_eq::dAT(c, dh, at + half_h * a2);
        const double a4 = adult_eq::dAT(c, d1, at + h * a3);
        const double at_n = adult_eq::rk4_step(at, a1, a2, a3, a4, h);

        const double bei = kb.baseline_ei[b], cf = kb.carb_fraction[b];
        const double ci0 = adult_eq::CI(d0, bei, cf);
        const double cih = adult_eq::CI(dh, bei, cf);
        const double ci1 = adult_eq::CI(d1, bei, cf);
        const double ecf = st.ecf[b], e0 = kb.ecf_init[b], cbi = kb.baseline_carb_intake[b];
        const double e1 = adult_eq::dECF(c, w.dna[0][b], ecf, e0, ci0, cbi);
        const double e2 = adult_eq::dECF(c, w.dna[1][b], ecf + half_h * e1, e0, cih, cbi);
        const double e3 = adult_eq::dECF(c, w.dna[1][b], ecf + half_h * e2, e0, cih, cbi);
        const double e4 = adult_eq::dECF(c, w.dna[2][b], ecf + h * e3, e0, ci1, cbi);
        const double ecf_n = adult_eq::rk4_step(ecf, e1, e2, e3, e4, h);

        const double g = st.g[b], kg = kb.k_g[b];
        const double g1 = adult_eq::dG(c, ci0, g, kg);
        const double g2 = adult_eq::dG(c, cih, g + half_h * g1, kg);
        const double g3 = adult_eq::dG(c, cih, g + half_h * g2, kg);
        const double g4 = adult_eq::dG(c, ci1, g + h * g3, kg);
        const double g_n = adult_eq::rk4_step(g, g1, g2, g3, g4, h);

        // Lean mass sees the other states at the step's start, midpoint average and end.
        w.at_n[b] = at_n;
        w.ecf_n[b] = ecf_n;
        w.g_n[b] = g_n;
        w.at_m[b] = (at_n + at) * 0.5;
        w.ecf_m[b] = (ecf_n + ecf) * 0.5;
        w.g_m[b] = (g_n + g) * 0.5;
        w.dg_m[b] = adult_eq::dG(c, cih, w.g_m[b], kg);  // shared by the two middle stages
        w.dg_n[b] = adult_eq::dG(c, ci1, g_n, kg);

        const double ei0 = adult_eq::TotalIntake(d0, bei);
        w.k[0][b] = adult_eq::dL(c, adult_eq::R(c, st.f[b], st.l[b], g, at, ecf, ei0, g1,
                                                adult_eq::TEF(c, d0), w.delta[0][b],
                                                kb.expenditure_k[b]));
        w.ls[b] = st.l[b] + half_h * w.k[0][b];
    }
    // The fat mass of a lean mass: exponents, exp over the block, masses.
    auto fat = [&](const double* lean, double* out) {
        for (std::size_t b = 0; b < nb; ++b)
            w.x[b] = adult_eq::fat_exponent(c, lean[b], kb.baseline_lean[b]);
        vecmath::QEL_CAT(exp, QEL_ISA)(w.x, w.x, nb);
        for (std::size_t b = 0; b < nb; ++b) out[b] = adult_eq::fat_from_exp(w.x[b], kb.baseline_fat[b]);
    };
    auto stage_fat = [&] { fat(w.ls, w.fs); };
    // A middle stage's rate, and the lean mass of the stage after it.
    auto middle_stage = [&](std::size_t k, double factor) {
        for (std::size_t b = 0; b < nb; ++b) {
            const double dh = w.dei[1][b];
            w.k[k][b] = adult_eq::dL(
                c, adult_eq::R(c, w.fs[b], w.ls[b], w.g_m[b], w.at_m[b], w.ecf_m[b],
                               adult_eq::TotalIntake(dh, kb.baseline_ei[b]), w.dg_m[b],
                               adult_eq::TEF(c, dh), w.delta[1][b], kb.expenditure_k[b]));
            w.ls[b] = st.l[b] + factor * w.k[k][b];
        }
    };
    stage_fat();
    middle_stage(1, half_h);
    stage_fat();
    middle_stage(2, h);
    stage_fat();
    for (std::size_t b = 0; b < nb; ++b) {
        const double ei1 = adult_eq::TotalIntake(w.dei[2][b], kb.baseline_ei[b]);
        const double tef1 = adult_eq::TEF(c, w.dei[2][b]);
        w.k[3][b] = adult_eq::dL(c, adult_eq::R(c, w.fs[b], w.ls[b], w.g_n[b], w.at_n[b],
                                                w.ecf_n[b], ei1, w.dg_n[b], tef1, w.delta[2][b],
                                                kb.expenditure_k[b]));
        st.l[b] = adult_eq::rk4_step(st.l[b], w.k[0][b], w.k[1][b], w.k[2][b], w.k[3][b], h);
    }
    fat(st.l, st.f);

    // The new time point, kept in the history until it is copied to the rows.
    for (std::size_t b = 0; b < nb; ++b) {
        const double l = st.l[b], f = st.f[b];
        st.at[b] = w.at_n[b];
        st.ecf[b] = w.ecf_n[b];
        st.g[b] = w.g_n[b];
        st.age[b] = st.age[b] + age_step;
        const double bw = adult_eq::bodyWeight(f, l, st.ecf[b], st.g[b]);
        w.bw[b] = bw;
        w.bmi[b] = bw / kb.height2[b];
        w.ei[b] = adult_eq::TotalIntake(w.dei[2][b], kb.baseline_ei[b]);
        w.te[b] = adult_eq::expenditure(c, l, f, bw, st.at[b], adult_eq::TEF(c, w.dei[2][b]),
                                        w.delta[2][b], kb.expenditure_k[b]);
    }
    // Plain loops: a library copy of a few hundred bytes costs more in its start-up.
    const double* values[10] = {st.age, st.at, st.ecf, st.g, st.f, st.l, w.bw, w.bmi, w.ei, w.te};
    for (std::size_t k = 0; k < 10; ++k) {
        double* to = block.out.series[k][slot];
        const double* from = values[k];
        for (std::size_t b = 0; b < nb; ++b) to[b] = from[b];
    }
    for (std::size_t b = 0; b < nb; ++b) block.out.category[slot][b] = adult_eq::category(w.bmi[b]);
}

}  // namespace qel::adult_block
