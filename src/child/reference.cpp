// Reference body composition by whole age from 2 to 18 years.

#include "equations.hpp"
#include "qel/checks.hpp"
#include "qel/child.hpp"

namespace qel {

namespace child_eq {

// Fat mass at ages 2, 3, ..., 18; sex 0, sex 1.
const double fm_reference[reference_rows][2] = {
    {2.456, 2.433}, {2.576, 2.606}, {2.7, 2.8},   {2.7, 2.9},   {2.8, 3.2},   {2.9, 3.7},
    {3.3, 4.3},     {3.7, 5.2},     {4.8, 7.2},   {5.9, 8.5},   {6.7, 9.2},   {7.0, 10.0},
    {7.2, 11.3},    {7.5, 12.8},    {8.0, 14.0},  {8.4, 14.3},  {8.8, 14.3},
};

// Fat-free mass at ages 2, 3, ..., 18; sex 0, sex 1.
const double ffm_reference[reference_rows][2] = {
    {10.134, 9.477}, {12.099, 11.494}, {14.0, 13.2}, {16.0, 14.7}, {17.9, 16.3}, {19.9, 18.2},
    {22.0, 20.5},    {24.4, 23.3},     {27.5, 26.4}, {29.5, 28.5}, {33.2, 32.4}, {38.1, 36.1},
    {43.6, 38.9},    {49.1, 40.7},     {54.0, 41.7}, {57.7, 42.3}, {60.0, 42.6},
};

}  // namespace child_eq

namespace {

std::vector<double> lookup(const double (&table)[child_eq::reference_rows][2],
                           const std::vector<double>& ages, const std::vector<double>& sex,
                           std::size_t n) {
    checks::at_least_population("ages", ages.size(), n);
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = child_eq::reference(table, ages[i], sex[i]);
    return out;
}

}  // namespace

std::vector<double> Child::FMReference(const std::vector<double>& ages) const {
    return lookup(child_eq::fm_reference, ages, sex, n_individuals);
}

std::vector<double> Child::FFMReference(const std::vector<double>& ages) const {
    return lookup(child_eq::ffm_reference, ages, sex, n_individuals);
}

}  // namespace qel
