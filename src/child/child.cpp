// Construction of the child model and its sex-dependent parameter set.

#include "equations.hpp"
#include "qel/checks.hpp"
#include "qel/child.hpp"

namespace qel {

void check_child_inputs(const std::vector<double>& age, const std::vector<double>& sex,
                        const std::vector<double>& ffm, const std::vector<double>& fm) {
    const std::size_t n = age.size();
    checks::at_least_population("sex", sex.size(), n);
    checks::at_least_population("ffm", ffm.size(), n);
    checks::at_least_population("fm", fm.size(), n);
}

Child::Child(const std::vector<double>& age_, const std::vector<double>& sex_,
             const std::vector<double>& ffm_, const std::vector<double>& fm_,
             const MatrixView& ei_, double dt_, bool check_values_)
    : age(age_), sex(sex_), ffm(ffm_), fm(fm_), ei(ei_), check_values(check_values_), dt(dt_),
      logistic_intake(false) {
    getParameters();
}

Child::Child(const std::vector<double>& age_, const std::vector<double>& sex_,
             const std::vector<double>& ffm_, const std::vector<double>& fm_, double logistic_k_,
             double logistic_q_, double logistic_a_, double logistic_b_, double logistic_nu_,
             double logistic_c_, double dt_, bool check_values_)
    : age(age_), sex(sex_), ffm(ffm_), fm(fm_), check_values(check_values_), dt(dt_),
      logistic_intake(true), logistic_k(logistic_k_), logistic_q(logistic_q_),
      logistic_a(logistic_a_), logistic_b(logistic_b_), logistic_nu(logistic_nu_),
      logistic_c(logistic_c_) {
    getParameters();
}

void Child::build() { getParameters(); }

void Child::getParameters() {
    rho_fm = 9400.0;
    delta_min = 10.0;
    delta_half_age = 12.0;
    delta_exponent = 10.0;
    n_individuals = age.size();
    struct Row {
        std::vector<double>* member;
        double c0, c1;
    };
    const Row table[] = {
        {&expenditure_k, 800.0, 700.0},
        {&delta_max, 19.0, 17.0},
        {&growth_dynamic_a, 3.2, 2.3},
        {&growth_dynamic_t_a, 4.7, 4.5},
        {&growth_dynamic_tau_a, 2.5, 1.0},
        {&growth_dynamic_b, 9.6, 8.4},
        {&growth_dynamic_t_b, 12.5, 11.7},
        {&growth_dynamic_tau_b, 1.0, 0.9},
        {&growth_dynamic_d, 10.1, 1.1},
        {&growth_dynamic_t_d, 15.0, 16.2},
        {&growth_dynamic_tau_d, 1.5, 0.7},
        {&eb_impact_a, 7.2, 16.5},
        {&eb_impact_t_a, 5.6, 4.8},
        {&eb_impact_tau_a, 15.0, 7.0},
        {&eb_impact_b, 30.0, 47.0},
        {&eb_impact_t_b, 9.8, 9.1},
        {&eb_impact_tau_b, 1.5, 1.0},
        {&eb_impact_d, 21.0, 41.0},
        {&eb_impact_t_d, 15.0, 13.5},
        {&eb_impact_tau_d, 2.0, 1.5},
    };
    for (const Row& row : table) {
        std::vector<double> v(n_individuals);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = child_eq::by_sex(sex[i], row.c0, row.c1);
        *row.member = std::move(v);
    }
}

}  // namespace qel
