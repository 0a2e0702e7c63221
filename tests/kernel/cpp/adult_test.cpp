#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "qel/adult.hpp"

using qel::Adult;
using qel::AdultResult;
using qel::Matrix;
using Vec = std::vector<double>;

namespace {

Vec axpy(const Vec& x, double a, const Vec& y) {  // x + a * y
    Vec out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] + a * y[i];
    return out;
}

Vec step(const Vec& x, const Vec& k1, const Vec& k2, const Vec& k3, const Vec& k4, double h) {
    Vec out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = (((2.0 * k2[i] + k1[i]) + 2.0 * k3[i]) + k4[i]) * h / 6.0 + x[i];
    return out;
}

Vec mid(const Vec& a, const Vec& b) {
    Vec out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = (a[i] + b[i]) * 0.5;
    return out;
}

Vec weight(const Vec& f, const Vec& l, const Vec& ecf, const Vec& g) {
    Vec out(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) out[i] = f[i] + l[i] + ecf[i] + 3.7 * g[i];
    return out;
}

// The run written out with the model's vector operations, one stage after another, as the
// equations read; the fused integrator must reproduce it to the bit.
AdultResult reference_rk4(const Adult& a, double days) {
    const std::int32_t S = a.steps(days);
    const std::size_t n = a.body_weight.size(), ncol = static_cast<std::size_t>(S) + 1;
    const double h = a.dt;
    AdultResult r;
    r.time.assign(ncol, 0.0);
    Matrix* mats[] = {&r.age, &r.adaptive_thermogenesis, &r.extracellular_fluid, &r.glycogen,
                      &r.fat_mass, &r.lean_mass, &r.body_weight, &r.bmi, &r.energy_intake,
                      &r.total_expenditure};
    for (Matrix* m : mats) *m = Matrix{n, ncol, Vec(n * ncol)};
    r.bmi_category = {n, ncol, std::vector<std::string>(n * ncol)};
    auto put = [&](Matrix& m, std::size_t j, const Vec& v) {
        for (std::size_t i = 0; i < n; ++i) m.data[i * ncol + j] = v[i];
    };
    auto bmi_of = [&](const Vec& w) {
        Vec out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = w[i] / (a.height[i] * a.height[i]);
        return out;
    };
    auto put_bmi = [&](std::size_t j, const Vec& w) {
        const Vec b = bmi_of(w);
        put(r.bmi, j, b);
        const auto labels = a.BMIClassifier(b);
        for (std::size_t i = 0; i < n; ++i) r.bmi_category.data[i * ncol + j] = labels[i];
    };

    Vec AT = a.at_init, ECF = a.ecf_init, G = a.glycogen_init, L = a.baseline_lean;
    Vec F = a.fatMass(L);
    Vec age(a.age.begin(), a.age.begin() + static_cast<std::ptrdiff_t>(n));
    put(r.adaptive_thermogenesis, 0, AT);
    put(r.extracellular_fluid, 0, ECF);
    put(r.glycogen, 0, G);
    put(r.lean_mass, 0, L);
    put(r.fat_mass, 0, F);
    put(r.body_weight, 0, Vec(a.body_weight.begin(), a.body_weight.begin() + static_cast<std::ptrdiff_t>(n)));
    put_bmi(0, Vec(a.body_weight.begin(), a.body_weight.begin() + static_cast<std::ptrdiff_t>(n)));
    put(r.energy_intake, 0, a.baseline_ei);
    put(r.age, 0, age);
    put(r.total_expenditure, 0, a.expenditure(0.0, L, F, weight(F, L, ECF, G), AT));

    for (std::size_t j = 0; j + 1 < ncol; ++j) {
        const double t = r.time[j], th = 0.5 * h + t, t1 = h + t;
        const Vec a1 = a.dAT(t, AT), a2 = a.dAT(th, axpy(AT, 0.5 * h, a1)),
                  a3 = a.dAT(th, axpy(AT, 0.5 * h, a2)), a4 = a.dAT(t1, axpy(AT, h, a3));
        const Vec ATn = step(AT, a1, a2, a3, a4, h);
        const Vec e1 = a.dECF(t, ECF), e2 = a.dECF(th, axpy(ECF, 0.5 * h, e1)),
                  e3 = a.dECF(th, axpy(ECF, 0.5 * h, e2)), e4 = a.dECF(t1, axpy(ECF, h, e3));
        const Vec ECFn = step(ECF, e1, e2, e3, e4, h);
        const Vec g1 = a.dG(t, G), g2 = a.dG(th, axpy(G, 0.5 * h, g1)),
                  g3 = a.dG(th, axpy(G, 0.5 * h, g2)), g4 = a.dG(t1, axpy(G, h, g3));
        const Vec Gn = step(G, g1, g2, g3, g4, h);
        const Vec Gm = mid(Gn, G), ATm = mid(ATn, AT), ECFm = mid(ECFn, ECF);
        const Vec l1 = a.dL(t, L, G, AT, ECF);
        const Vec l2 = a.dL(th, axpy(L, 0.5 * h, l1), Gm, ATm, ECFm);
        const Vec l3 = a.dL(th, axpy(L, 0.5 * h, l2), Gm, ATm, ECFm);
        const Vec l4 = a.dL(t1, axpy(L, h, l3), Gn, ATn, ECFn);
        const Vec Ln = step(L, l1, l2, l3, l4, h);
        AT = ATn;
        ECF = ECFn;
        G = Gn;
        L = Ln;
        F = a.fatMass(L);
        const Vec W = weight(F, L, ECF, G);
        r.time[j + 1] = t + h;
        for (double& x : age) x = x + h / 365.0;
        put(r.adaptive_thermogenesis, j + 1, AT);
        put(r.extracellular_fluid, j + 1, ECF);
        put(r.glycogen, j + 1, G);
        put(r.lean_mass, j + 1, L);
        put(r.fat_mass, j + 1, F);
        put(r.body_weight, j + 1, W);
        put_bmi(j + 1, W);
        put(r.age, j + 1, age);
        put(r.energy_intake, j + 1, a.TotalIntake(r.time[j + 1]));
        put(r.total_expenditure, j + 1, a.expenditure(r.time[j + 1], L, F, W, AT));
    }
    return r;
}

bool same(const AdultResult& x, const AdultResult& y) {
    return check::same_bits(x.time, y.time) && check::same_bits(x.age.data, y.age.data) &&
           check::same_bits(x.adaptive_thermogenesis.data, y.adaptive_thermogenesis.data) &&
           check::same_bits(x.extracellular_fluid.data, y.extracellular_fluid.data) &&
           check::same_bits(x.glycogen.data, y.glycogen.data) &&
           check::same_bits(x.fat_mass.data, y.fat_mass.data) &&
           check::same_bits(x.lean_mass.data, y.lean_mass.data) &&
           check::same_bits(x.body_weight.data, y.body_weight.data) &&
           check::same_bits(x.bmi.data, y.bmi.data) && x.bmi_category.data == y.bmi_category.data &&
           check::same_bits(x.energy_intake.data, y.energy_intake.data) &&
           check::same_bits(x.total_expenditure.data, y.total_expenditure.data);
}

struct Population {
    Vec w, ht, age, sex, pal, cf, bcf, bei, bfat;
    Matrix ei, na;
};

Population random_population(std::mt19937_64& rng, std::size_t n, std::size_t rows) {
    auto u = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    Population p;
    for (std::size_t i = 0; i < n; ++i) {
        p.ht.push_back(u(1.45, 2.0));
        p.w.push_back(u(17.0, 45.0) * p.ht.back() * p.ht.back());
        p.age.push_back(u(18.0, 85.0));
        const double s = u(0.0, 1.0);
        p.sex.push_back(s < 0.45 ? 0.0 : s < 0.9 ? 1.0 : u(0.0, 1.0));
        p.pal.push_back(u(1.3, 2.1));
        p.cf.push_back(u(0.3, 0.7));
        p.bcf.push_back(u(0.3, 0.7));
        p.bei.push_back(u(1500.0, 3500.0));
        p.bfat.push_back(u(0.15, 0.45) * p.w.back());
    }
    p.ei = {rows, n, Vec(rows * n)};
    p.na = {rows, n, Vec(rows * n)};
    for (std::size_t i = 0; i < n; ++i) {
        const double level = u(-800.0, 800.0), na_level = u(-1500.0, 1500.0);
        for (std::size_t r = 0; r < rows; ++r) {
            p.ei.data[r * n + i] = level + u(-100.0, 100.0);
            p.na.data[r * n + i] = r % 7 == 0 ? na_level : 0.0;
        }
    }
    if (n > 3) {  // odd values stay confined to their own individual
        p.w[1] = NAN;
        p.ei.data[2 * n + 2] = NAN;
        p.ht[3] = 0.0;
    }
    return p;
}

}  // namespace

TEST_CASE(fused_integrator_matches_vector_operations) {
    std::mt19937_64 rng(2024);
    struct Case { std::size_t n, rows; double dt, days; };
    const Case cases[] = {{0, 5, 1.0, 4.0}, {1, 12, 1.0, 11.0}, {70, 40, 1.0, 39.0},
                          {131, 12, 0.1, 1.05}, {65, 9, 3.0, 100.0}, {9, 6, 2.5, 11.0}};
    for (const Case& k : cases) {
        const Population p = random_population(rng, k.n, k.rows);
        const auto ei = qel::view(p.ei), na = qel::view(p.na);
        const Adult baseline(p.w, p.ht, p.age, p.sex, ei, na, p.pal, p.cf, p.bcf, k.dt, false);
        const Adult given(p.w, p.ht, p.age, p.sex, ei, na, p.pal, p.cf, p.bcf, k.dt, p.bei, p.bfat, true);
        const Adult intake(p.w, p.ht, p.age, p.sex, ei, na, p.pal, p.cf, p.bcf, k.dt, p.bei, false, true);
        const Adult fat(p.w, p.ht, p.age, p.sex, ei, na, p.pal, p.cf, p.bcf, k.dt, p.bfat, false, false);
        for (const Adult* a : {&baseline, &given, &intake, &fat})
            CHECK(same(a->rk4(k.days), reference_rk4(*a, k.days)));
    }
}

TEST_CASE(activity_change_reaches_every_stage_as_in_the_vector_operations) {
    std::mt19937_64 rng(19);
    struct Case { std::size_t n, rows; double dt, days; };
    const Case cases[] = {{70, 40, 1.0, 39.0}, {131, 12, 0.1, 1.05}, {9, 6, 2.5, 11.0}};
    for (const Case& k : cases) {
        const Population p = random_population(rng, k.n, k.rows);
        Matrix act{k.rows, k.n, Vec(k.rows * k.n)};
        for (double& x : act.data) x = std::uniform_real_distribution<double>(-0.5, 0.5)(rng);
        Adult a(p.w, p.ht, p.age, p.sex, qel::view(p.ei), qel::view(p.na), p.pal, p.cf, p.bcf,
                k.dt, p.bei, p.bfat, false);
        const AdultResult still = a.rk4(k.days);
        a.activity_change = qel::view(act);
        const AdultResult active = a.rk4(k.days);
        CHECK(same(active, reference_rk4(a, k.days)));
        CHECK(!check::same_bits(active.body_weight.data, still.body_weight.data));
        // A change of zero everywhere is no change, to the bit.
        const Matrix zero{k.rows, k.n, Vec(k.rows * k.n, 0.0)};
        a.activity_change = qel::view(zero);
        CHECK(same(a.rk4(k.days), still));
    }
}

TEST_CASE(initial_state_worked_numbers) {
    const Vec w{80.0, 80.0}, ht{1.8, 1.8}, age{40.0, 40.0}, sex{0.0, 1.0}, one{1.0, 1.0},
        half{0.5, 0.5}, pal{1.0 / 0.9, 1.0 / 0.9};
    const Matrix zero{1, 2, Vec(2)};
    const Adult a(w, ht, age, sex, qel::view(zero), qel::view(zero), one, half, half, 1.0, false);
    CHECK(a.rmr[0] == 1732.4 && a.rmr[1] == 1566.4);
    CHECK(std::fabs(a.ecf_init[0] - 21.106) < 1e-12);
    CHECK(std::fabs(a.baseline_fat[0] - 17.0342) < 1e-4 && std::fabs(a.baseline_fat[1] - 25.3759) < 1e-4);
    CHECK(a.glycogen_init == half && a.at_init == Vec(2, 0.0) && a.n_individuals == 2);
    CHECK(a.baseline_ei == a.caloric_steady_state);
    const Adult b(w, ht, age, sex, qel::view(zero), qel::view(zero), pal, half, half, 1.0, false);
    CHECK(b.delta == Vec(2, 0.0));
    const Adult given(w, ht, age, sex, qel::view(zero), qel::view(zero), one, half, half, 1.0,
                      Vec{2500.0, 2000.0}, Vec{60.0, 10.0}, false);
    CHECK(given.caloric_steady_state.empty());
    CHECK(given.baseline_lean[0] == 80.0 - (given.ecf_init[0] + 60.0 + 3.7 * 0.5));
    CHECK(given.baseline_lean[0] < 0.0);  // a fat mass beyond the remainder is accepted
    CHECK(given.k_g[0] == 4.0 * 0.5 * 2500.0);
}

TEST_CASE(row_of_a_time_is_its_floor_over_dt) {
    Matrix ei{12, 1, Vec(12)};
    for (std::size_t r = 0; r < 12; ++r) ei.data[r] = static_cast<double>(r);
    const Matrix na{12, 1, Vec(12)};
    const Vec one{1.0};
    const Adult a(Vec{70.0}, Vec{1.7}, Vec{30.0}, Vec{0.0}, qel::view(ei), qel::view(na), Vec{1.5},
                  Vec{0.5}, Vec{0.5}, 1.0, false);
    CHECK(a.deltaEI(2.0)[0] == 2.0 && a.deltaEI(2.999)[0] == 2.0 && a.deltaEI(3.0)[0] == 3.0);
    const Adult tenth(Vec{70.0}, Vec{1.7}, Vec{30.0}, Vec{0.0}, qel::view(ei), qel::view(na),
                      Vec{1.5}, Vec{0.5}, Vec{0.5}, 0.1, false);
    double t = 0.0;
    for (int i = 0; i < 10; ++i) t += 0.1;
    CHECK(t == 0.9999999999999999 && tenth.deltaEI(t)[0] == 9.0);
    CHECK(a.TEF(4.0)[0] == 0.1 * 4.0);
    bool threw = false;
    try {
        a.deltaEI(12.0);
    } catch (const std::invalid_argument&) {
        threw = true;
    }
    CHECK(threw);
}
