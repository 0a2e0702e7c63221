#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "qel/energy.hpp"

using namespace qel::energy;

TEST_CASE(parse_method_rejects_null_and_keeps_target) {
    Method m = Method::Stepwise_R;
    CHECK(!parse_method(nullptr, &m));
    CHECK(!parse_method("Linear", nullptr));
    CHECK(!parse_method("linear", &m));
    CHECK(m == Method::Stepwise_R);
    CHECK(parse_method("Logarithmic", &m) && m == Method::Logarithmic);
    CHECK(static_cast<int>(Method::Stepwise_L) == 3);
}

TEST_CASE(output_ncols_floors_the_last_time_point) {
    const double neg_zero[] = {-0.0};
    CHECK(output_ncols(neg_zero, 1) == 1);
    const double t[] = {0.0, 10.7};
    CHECK(output_ncols(t, 2) == 11);
    const double big[] = {0.0, 2147483646.5};
    CHECK(output_ncols(big, 2) == 2147483647u);
}

// The row-by-row builder that fills caller arrays must give the day-major one's bits.
TEST_CASE(rows_equal_day_major_for_every_method) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(1000.0, 4000.0);
    const std::vector<std::vector<double>> time_sets = {
        {0.0, 10.0}, {0.0, 0.3, 0.6, 5.0}, {2.0, 5.0}, {0.0, 10.0, 5.0}, {0.0, 4.0, 4.0, 9.0},
        {-3.0, 2.5, 17.25}, {0.5}, {0.0, NAN, 6.0}, {0.0, 1.0, 2.0, 3.0, 30.0},
    };
    for (const auto& times : time_sets) {
        for (std::uint64_t n : {0u, 1u, 5u, 33u}) {
            const std::uint64_t nt = times.size();
            std::vector<double> day_major_values(n * nt), row_values(n * nt);
            for (std::uint64_t i = 0; i < n; ++i)
                for (std::uint64_t k = 0; k < nt; ++k)
                    day_major_values[k * n + i] = row_values[i * nt + k] = value(rng);
            const std::uint64_t nd = output_ncols(times.data(), nt);
            for (int mi = 0; mi < 5; ++mi) {
                const auto m = static_cast<Method>(mi);
                std::vector<double> by_day(n * nd), by_row(n * nd), transposed(n * nd);
                build_deterministic(day_major_values.data(), n, nt, times.data(), m, by_day.data());
                build_rows(row_values.data(), n, nt, times.data(), m, by_row.data());
                for (std::uint64_t i = 0; i < n; ++i)
                    for (std::uint64_t d = 0; d < nd; ++d) transposed[i * nd + d] = by_day[d * n + i];
                CHECK(check::same_bits(transposed, by_row));
            }
        }
    }
}

TEST_CASE(check_times_rejects_what_the_builder_cannot_use) {
    auto rejects = [](std::vector<double> t, std::uint64_t cols) {
        try {
            check_times(t.data(), t.size(), cols);
        } catch (const std::invalid_argument&) {
            return true;
        }
        return false;
    };
    CHECK(rejects({}, 0));
    CHECK(rejects({0.0, 1.0}, 3));
    CHECK(rejects({1.0}, 1));
    CHECK(rejects({0.0, -0.5}, 2));
    CHECK(rejects({0.0, NAN}, 2));
    CHECK(rejects({0.0, INFINITY}, 2));
    CHECK(rejects({0.0, 2147483647.0}, 2));
    CHECK(!rejects({0.0, 2147483646.9}, 2));
    CHECK(!rejects({-0.0}, 1));
    CHECK(!rejects({0.99}, 1));
}
