#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "qel/child.hpp"

using qel::Child;
using qel::ChildRK4Result;
using qel::Matrix;
using Vec = std::vector<double>;

namespace {

// The run written out with the model's vector operations, four dMass calls per step, as the
// integrator is described; the fused integrator must reproduce it to the bit.
ChildRK4Result reference_rk4(const Child& c, double days) {
    const std::int32_t S = c.steps(days);
    const std::size_t n = c.n_individuals, ncol = static_cast<std::size_t>(S) + 1;
    const double h = c.dt;
    ChildRK4Result r;
    r.nrow = n;
    r.ncol = ncol;
    r.time.assign(ncol, 0.0);
    r.age.assign(n * ncol, 0.0);
    r.fat_free_mass.assign(n * ncol, 0.0);
    r.fat_mass.assign(n * ncol, 0.0);
    r.body_weight.assign(n * ncol, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        r.fat_free_mass[k] = c.ffm[k];
        r.fat_mass[k] = c.fm[k];
        r.body_weight[k] = c.fm[k] + c.ffm[k];
        r.age[k] = c.age[k];
    }
    Vec a(n), F(n), M(n), am(n), ae(n), F2(n), M2(n);
    Vec k1F(n), k1M(n), k2F(n), k2M(n), k3F(n), k3M(n), k4F(n), k4M(n);
    for (std::size_t s = 1; s < ncol; ++s) {
        for (std::size_t k = 0; k < n; ++k) {
            a[k] = r.age[(s - 1) * n + k];
            F[k] = r.fat_free_mass[(s - 1) * n + k];
            M[k] = r.fat_mass[(s - 1) * n + k];
        }
        c.dMass(a, F, M, k1F, k1M);
        for (std::size_t k = 0; k < n; ++k) {
            am[k] = a[k] + (h * 0.5) / 365.0;
            F2[k] = F[k] + (0.5 * h) * k1F[k];
            M2[k] = M[k] + (0.5 * h) * k1M[k];
        }
        c.dMass(am, F2, M2, k2F, k2M);
        for (std::size_t k = 0; k < n; ++k) {
            F2[k] = F[k] + (0.5 * h) * k2F[k];
            M2[k] = M[k] + (0.5 * h) * k2M[k];
        }
        c.dMass(am, F2, M2, k3F, k3M);
        for (std::size_t k = 0; k < n; ++k) {
            ae[k] = a[k] + h / 365.0;
            F2[k] = F[k] + h * k3F[k];
            M2[k] = M[k] + h * k3M[k];
        }
        c.dMass(ae, F2, M2, k4F, k4M);
        for (std::size_t k = 0; k < n; ++k) {
            const double Fn = ((((k1F[k] + 2.0 * k2F[k]) + 2.0 * k3F[k]) + k4F[k]) * h) / 6.0 + F[k];
            const double Mn = ((((k1M[k] + 2.0 * k2M[k]) + 2.0 * k3M[k]) + k4M[k]) * h) / 6.0 + M[k];
            r.fat_free_mass[s * n + k] = Fn;
            r.fat_mass[s * n + k] = Mn;
            r.body_weight[s * n + k] = Fn + Mn;
            r.age[s * n + k] = r.age[(s - 1) * n + k] + h / 365.0;
        }
        r.time[s] = r.time[s - 1] + h;
    }
    return r;
}

bool same(const ChildRK4Result& x, const ChildRK4Result& y) {
    return x.nrow == y.nrow && x.ncol == y.ncol && check::same_bits(x.time, y.time) &&
           check::same_bits(x.age, y.age) && check::same_bits(x.fat_free_mass, y.fat_free_mass) &&
           check::same_bits(x.fat_mass, y.fat_mass) && check::same_bits(x.body_weight, y.body_weight);
}

struct Population {
    Vec age, sex, ffm, fm;
    Matrix ei;
};

Population random_population(std::mt19937_64& rng, std::size_t n, std::size_t rows) {
    auto u = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    Population p;
    for (std::size_t i = 0; i < n; ++i) {
        p.age.push_back(u(1.0, 19.0));
        const double s = u(0.0, 1.0);
        p.sex.push_back(s < 0.45 ? 0.0 : s < 0.9 ? 1.0 : u(0.0, 1.0));
        p.ffm.push_back(u(8.0, 50.0));
        p.fm.push_back(u(1.5, 15.0));
    }
    p.ei = {rows, n + 2, Vec(rows * (n + 2))};  // extra columns are accepted and unread
    for (double& x : p.ei.data) x = u(1000.0, 3000.0);
    if (n > 3) {
        p.fm[2] = NAN;
        p.age[3] = 30.0;  // beyond the reference tables
    }
    return p;
}

}  // namespace

TEST_CASE(child_fused_integrator_matches_vector_operations) {
    std::mt19937_64 rng(99);
    struct Case { std::size_t n, rows; double dt, days; };
    const Case cases[] = {{0, 3, 1.0, 2.0}, {1, 12, 1.0, 11.0}, {70, 40, 1.0, 39.0},
                          {131, 25, 0.5, 12.0}, {9, 6, 2.5, 12.4}};
    for (const Case& k : cases) {
        const Population p = random_population(rng, k.n, k.rows);
        const Child classic(p.age, p.sex, p.ffm, p.fm, qel::view(p.ei), k.dt, false);
        const Child logistic(p.age, p.sex, p.ffm, p.fm, 2400.0, 1.3, 900.0, 0.35, 1.7, 1.1, k.dt, true);
        CHECK(same(classic.rk4(k.days), reference_rk4(classic, k.days)));
        CHECK(same(logistic.rk4(k.days), reference_rk4(logistic, k.days)));
        // nu = 1, where the power is its base; with Q = inf and C = -inf that base is a
        // NaN whose sign the library's pow clears.
        for (double q : {1.3, HUGE_VAL}) {
            const Child first(p.age, p.sex, p.ffm, p.fm, 2400.0, q, 900.0, 0.35, 1.0,
                              q == HUGE_VAL ? -HUGE_VAL : 1.1, k.dt, true);
            CHECK(same(first.rk4(k.days), reference_rk4(first, k.days)));
        }
    }
}

TEST_CASE(child_parameters_follow_sex_code) {
    const Matrix ei{1, 4, Vec(4)};
    const Child c(Vec{5.0, 5.0, 5.0, 5.0}, Vec{0.0, 1.0, 0.5, 2.0}, Vec(4), Vec(4), qel::view(ei), 1.0, false);
    CHECK(c.expenditure_k == (Vec{800.0, 700.0, 750.0, 600.0}));
    CHECK(c.growth_dynamic_d[0] == 10.1 && c.growth_dynamic_d[1] == 1.1);
    CHECK(!c.logistic_intake && c.n_individuals == 4);
    const Child l(Vec{}, Vec{}, Vec{}, Vec{}, 1, 1, 1, 1, 1, 1, 1.0, false);
    CHECK(l.logistic_intake && l.ei.nrow == 0 && l.expenditure_k.empty());
}

TEST_CASE(child_balance_identities) {
    const Matrix ei{1, 2, Vec(2)};
    const Vec t{12.0, 0.0};
    const Child c(t, Vec{0.0, 1.0}, Vec(2), Vec(2), qel::view(ei), 1.0, false);
    const Vec delta = c.Delta(t);
    CHECK(delta[0] == (19.0 + 10.0) / 2.0 && delta[1] == 17.0);
    CHECK(c.cP(Vec{20.0, 30.0}, Vec{0.0, 0.0}) == (Vec{1.0, 1.0}));
    // On the reference curves with the reference intake, intake minus expenditure is the
    // energy-balance term.
    const Vec ages{6.3, 13.7};
    const Vec fr = c.FFMReference(ages), mr = c.FMReference(ages), ir = c.IntakeReference(ages);
    const Matrix intake{1, 2, ir};
    const Child on_curve(ages, Vec{0.0, 1.0}, fr, mr, qel::view(intake), 1.0, false);
    const Vec ee = on_curve.Expenditure(ages, fr, mr), b = on_curve.EB_impact(ages);
    for (int i = 0; i < 2; ++i) CHECK(std::fabs((ir[i] - ee[i]) - b[i]) < 1e-9 * ir[i]);
    bool threw = false;
    try {
        on_curve.Intake(Vec{6.3 + 2.0 / 365.0, 0.0});  // row 2 of a one-row matrix
    } catch (const std::invalid_argument&) {
        threw = true;
    }
    CHECK(threw);
}
