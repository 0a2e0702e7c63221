// The child integrator: classical Runge-Kutta with a fixed step, over blocks of
// individuals that stay in cache for the whole run.

#include <algorithm>
#include <cmath>
#include <string>

#include "equations.hpp"
#include "qel/checks.hpp"
#include "qel/child.hpp"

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

// Individuals advanced together; their parameters and state stay in the first-level cache.
constexpr std::size_t block_size = 64;

// The age terms of a block at one age each, and the intake when it follows the curve.
struct AgeTerms {
    child_eq::AtAge at[block_size];
    double ei[block_size];
};

child_eq::Person person(const Child& c, std::size_t i) {
    return {{c.growth_dynamic_a[i], c.growth_dynamic_b[i], c.growth_dynamic_d[i],
             c.growth_dynamic_t_a[i], c.growth_dynamic_t_b[i], c.growth_dynamic_t_d[i],
             c.growth_dynamic_tau_a[i], c.growth_dynamic_tau_b[i], c.growth_dynamic_tau_d[i]},
            {c.eb_impact_a[i], c.eb_impact_b[i], c.eb_impact_d[i], c.eb_impact_t_a[i],
             c.eb_impact_t_b[i], c.eb_impact_t_d[i], c.eb_impact_tau_a[i], c.eb_impact_tau_b[i],
             c.eb_impact_tau_d[i]},
            c.expenditure_k[i],
            c.delta_max[i],
            c.sex[i]};
}

child_eq::Constants constants(const Child& c) {
    return {c.rho_fm, c.delta_min, c.delta_half_age, c.delta_exponent};
}

}  // namespace

void Child::reference_intake_grid(std::uint64_t ncol, double* out) const {
    const child_eq::Constants c = constants(*this);
    for (std::size_t i = 0; i < n_individuals; ++i) {
        const child_eq::Person p = person(*this, i);
        double* row = out + i * ncol;
        for (std::uint64_t k = 0; k < ncol; ++k) {
            const double t = age[i] + (dt * static_cast<double>(k)) / 365.0;
            row[k] = child_eq::at_age(p, c, t).ir;
        }
    }
}

void Child::integrate(std::int32_t S, const ChildTrajectory& out) const {
    const std::size_t n = n_individuals;
    const std::size_t ncol = static_cast<std::size_t>(S) + 1;
    const double h = dt;
    const double half_h = 0.5 * h;
    const double age_step = h / 365.0;
    const double half_age_step = (h * 0.5) / 365.0;

    out.time[0] = 0.0;
    for (std::size_t s = 1; s < ncol; ++s) out.time[s] = out.time[s - 1] + h;
    if (n == 0) return;

    // With intake from a matrix, every stage reads the row of the time elapsed since the
    // first individual's start, so the rows follow from that individual's ages alone:
    // worked out once, and refused before any step if one falls outside the matrix.
    std::vector<const char*> rows;
    if (!logistic_intake) {
        if (ei.ncol < n)
            checks::fail("ei must have at least " + std::to_string(n) +
                         " columns (one per individual), got " + std::to_string(ei.ncol));
        if (!std::isfinite(age[0]))
            checks::fail("the intake rows are counted from age[0], which must be finite, got " +
                         checks::repr(age[0]));
        rows.resize(3 * static_cast<std::size_t>(S));
        const double limit = std::min(static_cast<double>(ei.nrow), 2147483648.0);
        double a = age[0];
        for (std::size_t s = 1; s < ncol; ++s) {
            const double stage_age[3] = {a, a + half_age_step, a + age_step};
            for (std::size_t k = 0; k < 3; ++k) {
                const double x = std::floor((stage_age[k] - age[0]) * 365.0 / h);
                if (!(x >= 0.0 && x < limit))
                    checks::fail("ei must have a row for every step: step " + std::to_string(s) +
                                 " of " + std::to_string(S) + " reads row " + checks::repr(x) +
                                 ", but ei has " + std::to_string(ei.nrow) + " rows");
                rows[3 * (s - 1) + k] = ei.row(static_cast<std::uint64_t>(x));
            }
            a = a + age_step;
        }
    }

    const child_eq::Constants c = constants(*this);
    const double inv_nu = 1.0 / logistic_nu;
    for (std::size_t i0 = 0; i0 < n; i0 += block_size) {
        const std::size_t nb = std::min(block_size, n - i0);
        child_eq::Person people[block_size];
        double f[block_size], m[block_size], a[block_size];
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t i = i0 + b;
            people[b] = person(*this, i);
            f[b] = ffm[i];
            m[b] = fm[i];
            a[b] = age[i];
            const std::size_t o = i * ncol;
            out.fat_free_mass[o] = ffm[i];
            out.fat_mass[o] = fm[i];
            out.body_weight[o] = fm[i] + ffm[i];
            out.age[o] = age[i];
        }

        auto age_terms = [&](const double* t, AgeTerms& terms) {
            for (std::size_t b = 0; b < nb; ++b) {
                terms.at[b] = child_eq::at_age(people[b], c, t[b]);
                if (logistic_intake)
                    terms.ei[b] = child_eq::logistic(t[b], logistic_k, logistic_q, logistic_a,
                                                     logistic_b, inv_nu, logistic_c);
            }
        };
        // Intake of the block at one stage: its matrix row, or the curve at the stage age.
        auto intake = [&](const char* row, const AgeTerms& terms, double* ei_out) {
            if (logistic_intake) {
                std::copy(terms.ei, terms.ei + nb, ei_out);
                return;
            }
            for (std::size_t b = 0; b < nb; ++b)
                ei_out[b] = MatrixView::load(row + static_cast<std::int64_t>(i0 + b) * ei.col_stride);
        };
        // Rates at one stage.
        auto rates = [&](const double* sf, const double* sm, const AgeTerms& terms,
                         const double* eis, double* kf, double* km) {
            for (std::size_t b = 0; b < nb; ++b) {
                const child_eq::AtAge& t = terms.at[b];
                const double ee = child_eq::Expenditure(sf[b], sm[b], eis[b], t.ir, t.delta, t.g,
                                                        people[b].expenditure_k, c.rho_fm);
                child_eq::dMass(sf[b], sm[b], eis[b], ee, t.g, c.rho_fm, kf[b], km[b]);
            }
        };

        AgeTerms start, middle, end;
        age_terms(a, start);
        double am[block_size], ae[block_size], eis[block_size];
        double sf[block_size], sm[block_size];
        double k1f[block_size], k1m[block_size], k2f[block_size], k2m[block_size];
        double k3f[block_size], k3m[block_size], k4f[block_size], k4m[block_size];
        for (std::size_t s = 1; s < ncol; ++s) {
            const char* const* r = logistic_intake ? nullptr : &rows[3 * (s - 1)];
            for (std::size_t b = 0; b < nb; ++b) {
                am[b] = a[b] + half_age_step;
                ae[b] = a[b] + age_step;
            }
            age_terms(am, middle);
            age_terms(ae, end);

            // k1 at the step's start.
            intake(r ? r[0] : nullptr, start, eis);
            rates(f, m, start, eis, k1f, k1m);
            // k2 and k3 at the half-step age.
            intake(r ? r[1] : nullptr, middle, eis);
            for (std::size_t b = 0; b < nb; ++b) {
                sf[b] = f[b] + half_h * k1f[b];
                sm[b] = m[b] + half_h * k1m[b];
            }
            rates(sf, sm, middle, eis, k2f, k2m);
            for (std::size_t b = 0; b < nb; ++b) {
                sf[b] = f[b] + half_h * k2f[b];
                sm[b] = m[b] + half_h * k2m[b];
            }
            rates(sf, sm, middle, eis, k3f, k3m);
            // k4 at the full step.
            intake(r ? r[2] : nullptr, end, eis);
            for (std::size_t b = 0; b < nb; ++b) {
                sf[b] = f[b] + h * k3f[b];
                sm[b] = m[b] + h * k3m[b];
            }
            rates(sf, sm, end, eis, k4f, k4m);

            for (std::size_t b = 0; b < nb; ++b) {
                f[b] = child_eq::rk4_step(f[b], k1f[b], k2f[b], k3f[b], k4f[b], h);
                m[b] = child_eq::rk4_step(m[b], k1m[b], k2m[b], k3m[b], k4m[b], h);
                a[b] = ae[b];
                const std::size_t o = (i0 + b) * ncol + s;
                out.fat_free_mass[o] = f[b];
                out.fat_mass[o] = m[b];
                out.body_weight[o] = f[b] + m[b];
                out.age[o] = a[b];
            }
            std::swap(start, end);
        }
    }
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
