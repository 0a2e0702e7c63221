#include "qel/energy.hpp"

#include "qel/checks.hpp"
#include "../vecmath/exp.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel::energy {
namespace {

// Nearest double to log(5000), written out so the result does not depend on the
// platform's libm; the Exponential formula uses it in both places.
constexpr double log_5000 = 8.517193191416238;

// Each formula is split into the part that depends only on the interval (formed once per
// interval and individual) and the part evaluated on each day, which is in turn split
// around its call to exp or log so that a run of days can batch those calls. Splitting
// changes no bit: every part is the same value whichever day asks for it.
template <Method M>
struct Formula;

template <>
struct Formula<Method::Linear> {
    static constexpr bool transcendental = false;
    static double coefficient(double a, double b, double h) { return (b - a) / h; }
    static double argument(double c, double x) { return c * x; }
    static double apply(double v) { return v; }
    static double finish(double v, double a, double) { return v + a; }
};

template <>
struct Formula<Method::Exponential> {
    static constexpr bool transcendental = true;
    static double coefficient(double a, double b, double h) {
        return (std::log(b - a + 5000.0) - log_5000) / h;
    }
    static double argument(double c, double x) { return c * x + log_5000; }
    static double apply(double v) { return std::exp(v); }
    static double finish(double v, double a, double) { return v - 5000.0 + a; }
};

template <>
struct Formula<Method::Logarithmic> {
    static constexpr bool transcendental = true;
    static double coefficient(double a, double b, double h) {
        return (std::exp((b - a) / 1000.0) - 1.0) / h;
    }
    static double argument(double c, double x) { return c * x + 1.0; }
    static double apply(double v) { return std::log(v); }
    static double finish(double v, double a, double) { return v * 1000.0 + a; }
};

template <>
struct Formula<Method::Stepwise_L> {
    static constexpr bool transcendental = false;
    static double coefficient(double, double, double) { return 0.0; }
    static double argument(double, double) { return 0.0; }
    static double apply(double v) { return v; }
    static double finish(double, double a, double) { return a; }
};

template <>
struct Formula<Method::Stepwise_R> {
    static constexpr bool transcendental = false;
    static double coefficient(double, double, double) { return 0.0; }
    static double argument(double, double) { return 0.0; }
    static double apply(double v) { return v; }
    static double finish(double, double, double b) { return b; }
};

// The value of one day: the whole formula.
template <Method M>
double evaluate(double c, double a, double b, double x) {
    using F = Formula<M>;
    return F::finish(F::apply(F::argument(c, x)), a, b);
}

// Floor of the last time point as a day number. Valid after check_times.
std::int32_t last_day(const double* times, std::uint64_t n_times) {
    const double x = times[n_times - 1];
    double t = x;
    if (std::fabs(x) < 4503599627370496.0) {  // 2^52: from here on every double is whole
        t = std::trunc(x);
        if (t > x) t -= 1.0;
        t = std::copysign(t, x);  // -0.0 stays -0.0
    }
    return static_cast<std::int32_t>(t);
}

// The interval index advances at most once per day, when the next day reaches the
// interval's right end; a NaN time point never compares true.
inline void advance(std::int32_t& k, std::int32_t d, const double* times) {
    if (static_cast<double>(d + 1) >= times[k + 1]) ++k;
}

template <Method M>
void day_major(const double* values, std::uint64_t n, std::uint64_t n_times,
               const double* times, double* out) {
    using F = Formula<M>;
    const std::int32_t last = last_day(times, n_times);
    std::int32_t k = 0;
    for (std::int32_t d = 0; d < last; ++d) {
        const double t0 = times[k];
        const double t1 = times[k + 1];
        const double x = static_cast<double>(d) - t0;
        const double h = t1 - t0;
        const double* a = values + static_cast<std::uint64_t>(k) * n;
        const double* b = a + n;
        double* o = out + static_cast<std::uint64_t>(d) * n;
        for (std::uint64_t i = 0; i < n; ++i)
            o[i] = evaluate<M>(F::coefficient(a[i], b[i], h), a[i], b[i], x);
        advance(k, d, times);
    }
    const double* lastv = values + (n_times - 1) * n;
    double* o = out + static_cast<std::uint64_t>(last) * n;
    for (std::uint64_t i = 0; i < n; ++i) o[i] = lastv[i];
}

// Days start .. end - 1 of one individual, all on one interval: argument, exp or log, and
// the rest each in a loop of their own, so that the arithmetic vectorises.
template <Method M>
void fill_run(double* o, std::int32_t start, std::int32_t end, double c, double a, double b,
              double t0) {
    using F = Formula<M>;
    if constexpr (F::transcendental) {
        for (std::int32_t e = start; e < end; ++e) o[e] = F::argument(c, static_cast<double>(e) - t0);
        if constexpr (M == Method::Exponential) {
            vecmath::exp(o + start, o + start, static_cast<std::size_t>(end - start));
        } else {
            for (std::int32_t e = start; e < end; ++e) o[e] = F::apply(o[e]);
        }
        for (std::int32_t e = start; e < end; ++e) o[e] = F::finish(o[e], a, b);
    } else {
        for (std::int32_t e = start; e < end; ++e)
            o[e] = F::finish(F::argument(c, static_cast<double>(e) - t0), a, b);
    }
}

// Consecutive days on the same interval. Which interval a day uses depends on the time
// points alone, so the runs are worked out once for everybody; there are at most as many
// runs as intervals.
struct Run {
    std::int32_t start, end, interval;
};

std::vector<Run> runs_of(const double* times, std::int32_t last) {
    std::vector<Run> runs;
    std::int32_t k = 0;
    for (std::int32_t d = 0; d < last; ++d) {
        if (runs.empty() || runs.back().interval != k) runs.push_back({d, d, k});
        runs.back().end = d + 1;
        advance(k, d, times);
    }
    return runs;
}

template <Method M>
void individual_major(const double* values, std::uint64_t n, std::uint64_t n_times,
                      const double* times, double* out) {
    using F = Formula<M>;
    if (n == 0) return;
    const std::int32_t last = last_day(times, n_times);
    const std::uint64_t n_days = static_cast<std::uint64_t>(last) + 1;
    const std::vector<Run> runs = runs_of(times, last);
    for (std::uint64_t i = 0; i < n; ++i) {
        const double* v = values + i * n_times;
        double* o = out + i * n_days;
        for (const Run& r : runs) {
            const double t0 = times[r.interval];
            const double a = v[r.interval];
            const double b = v[r.interval + 1];
            const double c = F::coefficient(a, b, times[r.interval + 1] - t0);
            fill_run<M>(o, r.start, r.end, c, a, b, t0);
        }
        o[last] = v[n_times - 1];
    }
}

template <template <Method> class Kernel>
void dispatch(Method method, const double* values, std::uint64_t n, std::uint64_t n_times,
              const double* times, double* out) {
    switch (method) {
        case Method::Linear: return Kernel<Method::Linear>::run(values, n, n_times, times, out);
        case Method::Exponential: return Kernel<Method::Exponential>::run(values, n, n_times, times, out);
        case Method::Logarithmic: return Kernel<Method::Logarithmic>::run(values, n, n_times, times, out);
        case Method::Stepwise_L: return Kernel<Method::Stepwise_L>::run(values, n, n_times, times, out);
        case Method::Stepwise_R: return Kernel<Method::Stepwise_R>::run(values, n, n_times, times, out);
    }
    throw std::invalid_argument("method must be a known interpolation, got " +
                                std::to_string(static_cast<std::int32_t>(method)));
}

template <Method M>
struct DayMajor {
    static void run(const double* v, std::uint64_t n, std::uint64_t nt, const double* t, double* o) {
        day_major<M>(v, n, nt, t, o);
    }
};

template <Method M>
struct IndividualMajor {
    static void run(const double* v, std::uint64_t n, std::uint64_t nt, const double* t, double* o) {
        individual_major<M>(v, n, nt, t, o);
    }
};

}  // namespace

bool parse_method(const char* name, Method* method) {
    if (name == nullptr || method == nullptr) return false;
    static constexpr struct {
        const char* name;
        Method method;
    } table[] = {
        {"Linear", Method::Linear},         {"Exponential", Method::Exponential},
        {"Logarithmic", Method::Logarithmic}, {"Stepwise_L", Method::Stepwise_L},
        {"Stepwise_R", Method::Stepwise_R},
    };
    for (const auto& entry : table) {
        if (std::strcmp(name, entry.name) == 0) {
            *method = entry.method;
            return true;
        }
    }
    return false;
}

void check_times(const double* times, std::uint64_t n_times, std::uint64_t n_columns) {
    if (n_times == 0) throw std::invalid_argument("times must have at least 1 element, got 0");
    if (n_times != n_columns)
        throw std::invalid_argument("times must have one entry per column of values (" +
                                    std::to_string(n_columns) + "), got " +
                                    std::to_string(n_times));
    const double last = times[n_times - 1];
    // The day count is a 32-bit integer and the last day's index plus one must fit it.
    if (!(last >= 0.0 && last < 2147483647.0))
        throw std::invalid_argument(
            "times[-1] (the last time point) must be finite and in [0, 2147483647), got " +
            checks::repr(last));
    // With one time point there is no interval to interpolate on, so there must be no
    // day before the last.
    if (n_times == 1 && !(last < 1.0))
        throw std::invalid_argument(
            "times with a single time point must have it below 1, got " + checks::repr(last));
}

std::uint64_t output_ncols(const double* times, std::uint64_t n_times) {
    const std::int32_t n_days = last_day(times, n_times) + 1;
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(n_days));
}

void build_deterministic(const double* values, std::uint64_t n_individuals,
                         std::uint64_t n_times, const double* times, Method method,
                         double* out) {
    dispatch<DayMajor>(method, values, n_individuals, n_times, times, out);
}

void build_rows(const double* values, std::uint64_t n_individuals, std::uint64_t n_times,
                const double* times, Method method, double* out) {
    dispatch<IndividualMajor>(method, values, n_individuals, n_times, times, out);
}

}  // namespace qel::energy
