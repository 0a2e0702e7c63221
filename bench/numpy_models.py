"""The eight `_qel_cpp` entry points written in NumPy, as the benchmark's yardstick.

Each function takes the same positional arguments as its kernel twin and returns the
same structure: the same dictionary keys in the same order, float64 arrays of the same
shapes, "BMI_Category" as lists of str. They are written the way a performance-minded
NumPy user would write them:

- vectorised over individuals and processed in blocks of about `BLOCK` individuals, so
  that the per-step working set stays in cache;
- anything that is the same for everybody (step times, the row of a change matrix a
  stage reads, the age increments) is computed once per step, for all steps at once;
- anything that depends only on the intake row (adults) or only on age (children:
  growth and energy-balance curves, reference curves, activity coefficient, reference
  intake) is computed once per row or stage age, for a chunk of `CHUNK` steps at once,
  outside the step loop; the step loop only advances the state;
- the states and derived series (body weight, BMI, expenditure) of a chunk of steps are
  kept step-major, formed at each step while its states are in cache, and copied into
  the preallocated individual-major outputs once per chunk;
- every operation writes in place (`out=`) into work arrays allocated once per block,
  so that no step makes a temporary array; the children's age-only terms are formed a
  few rows at a time, so that their work arrays stay in cache.

Every formula keeps the kernel's order of operations, so the results agree with the
kernel to a few units in the last place; they are not bit-identical because NumPy's
SIMD exp, log and pow may differ from the C library's in the last bit.
"""

import math

import numpy as np

BLOCK = 10_000  # individuals per block
CHUNK = 64  # steps whose row- or age-only terms are formed together
TERM_ELEMENTS = 8192  # elements of each work array of the children's age-only terms

# ---------------------------------------------------------------------------------------
# Energy-intake trajectories

LOG_5000 = 8.517193191416238  # the kernel's literal for log(5000)
METHODS = ("Linear", "Exponential", "Logarithmic", "Stepwise_L", "Stepwise_R")


def _day_runs(times, last):
    """(interval, first day, end day) for each run of days that share one interval."""
    runs, k, start = [], 0, 0
    for d in range(last):
        if d + 1 >= times[k + 1]:
            runs.append((k, start, d + 1))
            k, start = k + 1, d + 1
    if start < last:
        runs.append((k, start, last))
    return runs


def energy_builder(values, times, method, /, *, block=BLOCK):
    values = np.asarray(values, dtype=np.float64)
    times = np.asarray(times, dtype=np.float64)
    if method not in METHODS:
        raise ValueError(f"unknown/unsupported interpolation: {method}")
    n = values.shape[0]
    last = int(math.floor(times[-1]))
    out = np.empty((n, last + 1))
    runs = _day_runs(times, last)
    # The day offsets of each run are the same for everybody.
    offsets = [(k, d0, d1, np.arange(d0, d1, dtype=np.float64) - times[k], times[k + 1] - times[k])
               for k, d0, d1 in runs]
    for b0 in range(0, n, block):
        rows = slice(b0, min(b0 + block, n))
        for k, d0, d1, x, h in offsets:
            a = values[rows, k, None]
            b = values[rows, k + 1, None]
            o = out[rows, d0:d1]
            if method == "Linear":
                np.multiply((b - a) / h, x, out=o)
                o += a
            elif method == "Exponential":
                c = (np.log(b - a + 5000.0) - LOG_5000) / h
                np.multiply(c, x, out=o)
                o += LOG_5000
                np.exp(o, out=o)
                o -= 5000.0
                o += a
            elif method == "Logarithmic":
                c = (np.exp((b - a) / 1000.0) - 1.0) / h
                np.multiply(c, x, out=o)
                o += 1.0
                np.log(o, out=o)
                o *= 1000.0
                o += a
            elif method == "Stepwise_L":
                o[...] = a
            else:
                o[...] = b
        out[rows, last] = values[rows, -1]
    return out


# ---------------------------------------------------------------------------------------
# Adults

RHO_G = 4206.501
NA_CONCENTRATION = 3220.0
XI_NA = 3000.0
XI_CI = 4000.0
RHO_F = 9440.727
RHO_L = 1816.444
GAMMA_F = 3.107075
GAMMA_L = 21.98853
BETA_TEF = 0.1
BETA_AT = 0.14
TAU_AT = 14.0
PARTITION_C = 2.0010130152052907
R_DENOMINATOR_CONST = -2.253772490190639
R_DENOMINATOR_FAT = -1.0189873406995034
GLYCOGEN_INIT = 0.5

INV_TAU_AT = 1.0 / TAU_AT
FAT_EXP_DIVISOR = RHO_F * PARTITION_C  # formed first, as the model does
LEAN_RATE = PARTITION_C / RHO_L

ADULT_SERIES = ("Age", "Adaptive_Thermogenesis", "Extracellular_Fluid", "Glycogen",
                "Fat_Mass", "Lean_Mass", "Body_Weight", "Body_Mass_Index")
CATEGORIES = np.array(["Unknown", "Underweight", "Normal", "Pre-Obese", "Obese"],
                      dtype=object)


def body_fat(body_weight, height, age, sex):
    """Baseline fat mass from the body-fat formula, kg."""
    w, ht, a, s = body_weight, height, age, sex
    b = np.log(w / (ht * ht))
    return ((((37.31 * b + 0.14 * a) - 103.94) * w / 100.0) * (1.0 - s)
            + (((39.96 * b + 0.14 * a) - 102.01) * w / 100.0) * s)


def resting_metabolic_rate(body_weight, height, age, sex):
    h = (9.99 * body_weight + 625.0 * height) - 4.92 * age
    return (h + 5.0) * (1.0 - sex) + (h - 161.0) * sex


def _adult_constants(w, ht, a, s, pal, bcf, bei, bf):
    """Per-individual constants; `bei` or `bf` None means computed, as the variant says."""
    rmr = resting_metabolic_rate(w, ht, a, s)
    ecf0 = ((((0.025 * a + 9.57 * ht) + 0.191 * w) - 12.4) * (1.0 - s)
            + ((5.98 * ht - 4.0) + 0.167 * w) * s)
    if bf is None:
        bf = body_fat(w, ht, a, s)
    bl = w - ((ecf0 + bf) + 3.7 * GLYCOGEN_INIT)
    if bei is None:
        bei = rmr * pal
    delta = (((1.0 - BETA_TEF) * pal - 1.0) * rmr) / w
    k = ((rmr * pal - GAMMA_L * bl) - GAMMA_F * bf) - delta * w
    bci = bcf * bei
    kg = bci / (GLYCOGEN_INIT * GLYCOGEN_INIT)
    return dict(ecf0=ecf0, bf=bf, bl=bl, bei=bei, delta=delta, k=k, bci=bci, kg=kg)


def category_codes(bmi):
    """Index into CATEGORIES of each BMI: bounds belong to the upper class, NaN is Unknown."""
    code = np.ones(bmi.shape, dtype=np.int8)
    code += bmi >= 18.5
    code += bmi >= 25.0
    code += bmi >= 30.0
    code[np.isnan(bmi)] = 0
    return code


def _categories(bmi, block):
    """Category labels as lists of str, sharing the five label objects."""
    labels = []
    for b0 in range(0, bmi.shape[0], block):
        labels += CATEGORIES[category_codes(bmi[b0:b0 + block])].tolist()
    return labels


def _adult_steps(days, h, rows):
    q = math.ceil(days / h)
    return int(min(rows - 1, q))


def _adult(body_weight, height, age, sex, ei_change, na_change, pal, baseline_carb_fraction,
           carb_fraction, dt, days, bei, bf, block):
    f64 = lambda x: np.ascontiguousarray(x, dtype=np.float64)  # noqa: E731
    w, ht, age, sex, pal = map(f64, (body_weight, height, age, sex, pal))
    cf, bcf = f64(carb_fraction), f64(baseline_carb_fraction)
    ei_change, na_change = f64(ei_change), f64(na_change)
    bei = None if bei is None else f64(bei)
    bf = None if bf is None else f64(bf)
    h = float(dt)
    hh = 0.5 * h
    n = w.shape[0]
    c = _adult_constants(w, ht, age, sex, pal, bcf, bei, bf)
    S = _adult_steps(days, h, ei_change.shape[0])

    # Step times and the change-matrix rows each stage reads: the same for everybody.
    time = np.full(S + 1, h)
    time[0] = 0.0
    np.cumsum(time, out=time)
    t = time[:-1]
    row0 = np.floor(t / h).astype(np.intp)
    rowh = np.floor((hh + t) / h).astype(np.intp)
    row1 = np.floor((h + t) / h).astype(np.intp)
    span = max((int(row1[j0:j0 + CHUNK].max()) - int(row0[j0:j0 + CHUNK].min()) + 1
                for j0 in range(0, S, CHUNK)), default=1)

    out = {key: np.empty((n, S + 1)) for key in ADULT_SERIES}
    out["Energy_Intake"] = np.empty((n, S + 1))
    out["Total_Expenditure"] = np.empty((n, S + 1))
    age_out = out["Age"]
    age_out[:, 0] = age
    age_out[:, 1:] = h / 365.0
    np.cumsum(age_out, axis=1, out=age_out)
    ht2 = ht * ht
    series = [out[key] for key in ("Adaptive_Thermogenesis", "Extracellular_Fluid",
                                   "Glycogen", "Lean_Mass", "Fat_Mass")]

    for b0 in range(0, n, block):
        rows = slice(b0, min(b0 + block, n))
        nb = rows.stop - rows.start
        bl, bf_, k, delta, kg, bci, ecf0, bei_ = (
            c[name][rows] for name in ("bl", "bf", "k", "delta", "kg", "bci", "ecf0", "bei"))
        cf_ = cf[rows]
        ht2_ = ht2[rows]

        def fat_mass(lean, out):
            np.subtract(lean, bl, out=out)
            out *= RHO_L
            out /= FAT_EXP_DIVISOR
            np.exp(out, out=out)
            out *= bf_
            return out

        AT = np.zeros(nb)
        E = ecf0.copy()
        G = np.full(nb, GLYCOGEN_INIT)
        L = bl.copy()
        F = fat_mass(L, np.empty(nb))
        B0 = ((F + L) + E) + 3.7 * G
        dei0 = ei_change[0, rows]
        out["Adaptive_Thermogenesis"][rows, 0] = AT
        out["Extracellular_Fluid"][rows, 0] = E
        out["Glycogen"][rows, 0] = G
        out["Lean_Mass"][rows, 0] = L
        out["Fat_Mass"][rows, 0] = F
        out["Body_Weight"][rows, 0] = w[rows]
        out["Body_Mass_Index"][rows, 0] = w[rows] / ht2_
        out["Energy_Intake"][rows, 0] = bei_
        out["Total_Expenditure"][rows, 0] = (
            (((B0 * delta + k) + BETA_TEF * dei0) + AT) + GAMMA_L * L) + GAMMA_F * F

        # Work vectors, allocated once per block.
        k1, k2, k3, k4, x, y = (np.empty(nb) for _ in range(6))
        Gm, ATm, Em, G37m, rgdgm, L2, F2 = (np.empty(nb) for _ in range(7))

        def lean_rate(r, lean, fat, g37, at, ecf, rgdg, out, x=x, y=y):
            # R times partition_c / rho_l, with the body weight of the stage's state.
            np.add(fat, lean, out=x)
            x += ecf
            x += g37
            x *= delta
            x += k
            x += tef[r]
            x += at
            x -= intake[r]
            x += rgdg
            np.multiply(lean, GAMMA_L, out=y)
            x += y
            np.multiply(fat, GAMMA_F, out=y)
            x += y
            np.multiply(fat, R_DENOMINATOR_FAT, out=y)
            y += R_DENOMINATOR_CONST
            np.divide(x, y, out=out)
            out *= LEAN_RATE
            return out

        def d_at(r, at, out):
            np.subtract(at_target[r], at, out=out)
            out *= INV_TAU_AT
            return out

        def d_ecf(r, ecf, out):
            np.subtract(ecf, ecf0, out=out)
            out *= XI_NA
            np.subtract(dna[r], out, out=out)
            out -= carb_na[r]
            out /= NA_CONCENTRATION
            return out

        def d_g(r, g, out):
            np.multiply(g, g, out=out)
            out *= kg
            np.subtract(carb[r], out, out=out)
            out /= RHO_G
            return out

        def rk4_sum(k1, k2, k3, k4, x0, out, y=y):
            np.multiply(k2, 2.0, out=out)
            out += k1
            np.multiply(k3, 2.0, out=y)
            out += y
            out += k4
            out *= h
            out /= 6.0
            out += x0
            return out

        def rk4_state(rate, stage_rows, x0, mid, out):
            # One step of a state whose rate needs only itself and the change rows; the
            # stages are left in k1 .. k4, `mid` holds the last stage's state.
            r0, rh, r1 = stage_rows
            rate(r0, x0, k1)
            for r, k, factor, k_next in ((rh, k1, hh, k2), (rh, k2, hh, k3), (r1, k3, h, k4)):
                np.multiply(k, factor, out=mid)
                mid += x0
                rate(r, mid, k_next)
            return rk4_sum(k1, k2, k3, k4, x0, out)

        # The chunk's buffers, allocated once per block: the row-only terms, the states
        # step-major, and the derived series.
        at_target, tef, intake, carb, carb_na = (np.empty((span, nb)) for _ in range(5))
        buf = np.empty((5, CHUNK, nb))  # AT, ECF, G, L, F
        bw_buf, te_buf, bmi_buf = (np.empty((CHUNK, nb)) for _ in range(3))
        state = np.empty((5, nb))  # the states carried from one chunk to the next

        for j0 in range(0, S, CHUNK):
            j1 = min(j0 + CHUNK, S)
            m = j1 - j0
            lo = int(row0[j0:j1].min())
            hi = int(row1[j0:j1].max())
            nr = hi + 1 - lo
            # Everything that depends only on the intake and sodium rows of this chunk.
            dei = ei_change[lo:hi + 1, rows]
            dna = na_change[lo:hi + 1, rows]
            np.multiply(dei, BETA_AT, out=at_target[:nr])
            np.multiply(dei, BETA_TEF, out=tef[:nr])
            np.add(dei, bei_, out=intake[:nr])
            np.multiply(intake[:nr], cf_, out=carb[:nr])
            np.divide(carb[:nr], bci, out=carb_na[:nr])
            np.subtract(1.0, carb_na[:nr], out=carb_na[:nr])
            carb_na[:nr] *= XI_CI

            for j, r0, rh, r1 in zip(range(j0, j1), row0[j0:j1] - lo, rowh[j0:j1] - lo,
                                     row1[j0:j1] - lo):
                ATn, En, Gn, Ln, Fn = buf[:, j - j0]

                # Adaptive thermogenesis, extracellular fluid and glycogen, each a full
                # step on its own.
                rk4_state(d_at, (r0, rh, r1), AT, x, ATn)
                rk4_state(d_ecf, (r0, rh, r1), E, Em, En)
                rk4_state(d_g, (r0, rh, r1), G, Gm, Gn)
                # Glycogen's first stage is also the first stage's glycogen rate of L.
                np.multiply(k1, RHO_G, out=rgdgm)  # rho_g * dG at (t, G_j)

                # Lean mass, with the other states at the step's start, middle and end.
                np.multiply(G, 3.7, out=G37m)
                lean_rate(r0, L, F, G37m, AT, E, rgdgm, k1)
                np.add(Gn, G, out=Gm)
                Gm *= 0.5
                np.add(ATn, AT, out=ATm)
                ATm *= 0.5
                np.add(En, E, out=Em)
                Em *= 0.5
                np.multiply(Gm, 3.7, out=G37m)
                d_g(rh, Gm, rgdgm)
                rgdgm *= RHO_G
                np.multiply(k1, hh, out=L2)
                L2 += L
                lean_rate(rh, L2, fat_mass(L2, F2), G37m, ATm, Em, rgdgm, k2)
                np.multiply(k2, hh, out=L2)
                L2 += L
                lean_rate(rh, L2, fat_mass(L2, F2), G37m, ATm, Em, rgdgm, k3)
                np.multiply(k3, h, out=L2)
                L2 += L
                np.multiply(Gn, 3.7, out=G37m)
                d_g(r1, Gn, rgdgm)
                rgdgm *= RHO_G
                lean_rate(r1, L2, fat_mass(L2, F2), G37m, ATn, En, rgdgm, k4)
                rk4_sum(k1, k2, k3, k4, L, Ln)
                fat_mass(Ln, Fn)

                # Series derived from the new states, while they are in cache.
                bw, te = bw_buf[j - j0], te_buf[j - j0]
                np.add(Fn, Ln, out=bw)
                bw += En
                np.multiply(Gn, 3.7, out=y)
                bw += y
                np.multiply(bw, delta, out=te)
                te += k
                te += tef[r1]
                te += ATn
                np.multiply(Ln, GAMMA_L, out=y)
                te += y
                np.multiply(Fn, GAMMA_F, out=y)
                te += y
                np.divide(bw, ht2_, out=bmi_buf[j - j0])

                AT, E, G, L, F = ATn, En, Gn, Ln, Fn

            # The chunk's states and series into the individual-major outputs.
            cols = slice(j0 + 1, j1 + 1)
            for dst, src in zip(series, buf):
                dst[rows, cols] = src[:m].T
            out["Body_Weight"][rows, cols] = bw_buf[:m].T
            out["Total_Expenditure"][rows, cols] = te_buf[:m].T
            out["Body_Mass_Index"][rows, cols] = bmi_buf[:m].T
            out["Energy_Intake"][rows, cols] = intake[row1[j0:j1] - lo].T
            # The step loop's states are views into buf, which the next chunk reuses.
            np.copyto(state, buf[:, m - 1])
            AT, E, G, L, F = state

    result = {"Time": time}
    for key in ADULT_SERIES:
        result[key] = out[key]
    result["BMI_Category"] = _categories(out["Body_Mass_Index"], block)
    result["Energy_Intake"] = out["Energy_Intake"]
    result["Total_Expenditure"] = out["Total_Expenditure"]
    result["Correct_Values"] = True
    result["Model_Type"] = "Adult"
    return result


def adult_baseline(body_weight, height, age, sex, ei_change, na_change, pal,
                   baseline_carb_fraction, carb_fraction, dt, days, check_values, /, *,
                   block=BLOCK):
    return _adult(body_weight, height, age, sex, ei_change, na_change, pal,
                  baseline_carb_fraction, carb_fraction, dt, days, None, None, block)


def adult_ei(body_weight, height, age, sex, ei_change, na_change, pal,
             baseline_carb_fraction, carb_fraction, dt, baseline_value, days, check_values,
             value_is_intake, /, *, block=BLOCK):
    value = np.asarray(baseline_value, dtype=np.float64)
    bei, bf = (value, None) if value_is_intake else (None, value)
    return _adult(body_weight, height, age, sex, ei_change, na_change, pal,
                  baseline_carb_fraction, carb_fraction, dt, days, bei, bf, block)


def adult_ei_fat(body_weight, height, age, sex, ei_change, na_change, pal,
                 baseline_carb_fraction, carb_fraction, dt, baseline_ei, baseline_fat, days,
                 check_values, /, *, block=BLOCK):
    return _adult(body_weight, height, age, sex, ei_change, na_change, pal,
                  baseline_carb_fraction, carb_fraction, dt, days, baseline_ei, baseline_fat,
                  block)


# ---------------------------------------------------------------------------------------
# Children

RHO_FM = 9400.0
DELTA_MIN = 10.0
DELTA_HALF_AGE = 12.0
DELTA_EXPONENT = 10.0
FAT_RATE_FACTOR = 180.0 / RHO_FM  # e of the expenditure and reference intake

# Sex-dependent parameters: (value for sex 0, value for sex 1).
CHILD_PARAMETERS = {
    "expenditure_k": (800.0, 700.0),
    "delta_max": (19.0, 17.0),
    "growth_dynamic_a": (3.2, 2.3),
    "growth_dynamic_t_a": (4.7, 4.5),
    "growth_dynamic_tau_a": (2.5, 1.0),
    "growth_dynamic_b": (9.6, 8.4),
    "growth_dynamic_t_b": (12.5, 11.7),
    "growth_dynamic_tau_b": (1.0, 0.9),
    "growth_dynamic_d": (10.1, 1.1),
    "growth_dynamic_t_d": (15.0, 16.2),
    "growth_dynamic_tau_d": (1.5, 0.7),
    "eb_impact_a": (7.2, 16.5),
    "eb_impact_t_a": (5.6, 4.8),
    "eb_impact_tau_a": (15.0, 7.0),
    "eb_impact_b": (30.0, 47.0),
    "eb_impact_t_b": (9.8, 9.1),
    "eb_impact_tau_b": (1.5, 1.0),
    "eb_impact_d": (21.0, 41.0),
    "eb_impact_t_d": (15.0, 13.5),
    "eb_impact_tau_d": (2.0, 1.5),
}

# Reference body composition at whole ages 2 to 18: columns sex 0, sex 1.
FM_TABLE = np.array([
    [2.456, 2.433], [2.576, 2.606], [2.7, 2.8], [2.7, 2.9], [2.8, 3.2], [2.9, 3.7],
    [3.3, 4.3], [3.7, 5.2], [4.8, 7.2], [5.9, 8.5], [6.7, 9.2], [7.0, 10.0], [7.2, 11.3],
    [7.5, 12.8], [8.0, 14.0], [8.4, 14.3], [8.8, 14.3]])
FFM_TABLE = np.array([
    [10.134, 9.477], [12.099, 11.494], [14.0, 13.2], [16.0, 14.7], [17.9, 16.3],
    [19.9, 18.2], [22.0, 20.5], [24.4, 23.3], [27.5, 26.4], [29.5, 28.5], [33.2, 32.4],
    [38.1, 36.1], [43.6, 38.9], [49.1, 40.7], [54.0, 41.7], [57.7, 42.3], [60.0, 42.6]])


class _ChildBlock:
    """The sex-dependent parameters of one block of children, blended once, and the work
    arrays of its age-only terms, allocated on first use and reused."""

    def __init__(self, sex, parameters=True):
        s = sex
        self.n = s.shape[0]
        if parameters:  # the reference masses alone need only the tables
            for name, (c0, c1) in CHILD_PARAMETERS.items():
                setattr(self, name, (1.0 - s) * c0 + s * c1)
            self.delta_span = self.delta_max - DELTA_MIN
        # Each reference table blended per individual: row j, individual i at j * n + i.
        self.fm_table = ((1.0 - s) * FM_TABLE[:, :1] + s * FM_TABLE[:, 1:]).ravel()
        self.ffm_table = ((1.0 - s) * FFM_TABLE[:, :1] + s * FFM_TABLE[:, 1:]).ravel()
        self.column = np.arange(self.n)
        self._work = {}

    def work(self, name, shape, dtype=np.float64):
        """A work array of this shape, kept under `name` for the next call."""
        size = math.prod(shape)
        a = self._work.get(name)
        if a is None or a.size < size:
            a = self._work[name] = np.empty(size, dtype)
        return a[:size].reshape(shape)

    def references(self, t):
        """Reference fat mass and fat-free mass at ages t, individuals on the last axis."""
        w = lambda name, dtype=np.float64: self.work(name, t.shape, dtype)  # noqa: E731
        f = np.floor(t, out=w("floor"))
        j = np.fmax(f, 2.0, out=w("row"))  # a NaN age counts as below 2
        np.minimum(j, 17.0, out=j)
        j -= 2.0
        j *= self.n
        j += self.column
        lo = w("lo", np.intp)
        np.copyto(lo, j, casting="unsafe")  # whole numbers, exact
        hi = np.add(lo, self.n, out=w("hi", np.intp))
        frac = np.subtract(t, f, out=w("frac"))
        above = np.greater_equal(t, 18.0, out=w("above", np.bool_))
        a = w("a")
        out = []
        for table, name in ((self.fm_table, "mr"), (self.ffm_table, "fr")):
            np.take(table, lo, out=a, mode="clip")  # in range by construction
            r = np.take(table, hi, out=w(name), mode="clip")
            r -= a
            r *= frac
            r += a
            np.copyto(r, table[16 * self.n:], where=above)
            out.append(r)
        return out

    def general_ode(self, t, prefix, out):
        p = lambda name: getattr(self, prefix + name)  # noqa: E731
        np.subtract(p("_t_a"), t, out=out)
        out /= p("_tau_a")
        np.exp(out, out=out)
        out *= p("_a")
        z = self.work("z", t.shape)
        for peak in ("b", "d"):
            np.subtract(t, p(f"_t_{peak}"), out=z)
            z /= p(f"_tau_{peak}")
            z *= z
            z *= -0.5
            np.exp(z, out=z)
            z *= p(f"_{peak}")
            out += z
        return out

    def delta(self, t, out):
        np.divide(t, DELTA_HALF_AGE, out=out)
        np.power(out, DELTA_EXPONENT, out=out)
        out += 1.0
        np.divide(1.0, out, out=out)
        out *= self.delta_span
        out += DELTA_MIN
        return out

    def reference_intake(self, t, ir, g, c22, c45):
        """Reference intake at ages t into `ir`, with the growth term into `g` and the
        activity coefficient plus 22.4 and plus 4.5 into `c22` and `c45`."""
        w = lambda name: self.work(name, t.shape)  # noqa: E731
        b = self.general_ode(t, "eb_impact", w("b"))
        self.general_ode(t, "growth_dynamic", g)
        d = self.delta(t, w("d"))
        mr, fr = self.references(t)
        rho = np.multiply(fr, 4.3, out=w("rho"))
        rho += 837.0
        c = np.multiply(rho, 10.4, out=w("c"))
        c /= RHO_FM
        p = np.add(mr, c, out=w("p"))
        np.divide(c, p, out=p)
        np.add(d, 22.4, out=c22)
        np.add(d, 4.5, out=c45)
        tmp, tmp2 = w("tmp"), w("tmp2")
        np.multiply(c22, fr, out=ir)
        np.add(b, self.expenditure_k, out=tmp)
        ir += tmp
        np.multiply(c45, mr, out=tmp)
        ir += tmp
        np.divide(230.0, rho, out=tmp)
        np.multiply(p, b, out=tmp2)
        tmp2 += g
        tmp *= tmp2
        ir += tmp
        np.subtract(1.0, p, out=tmp)
        tmp *= b
        tmp -= g
        tmp *= FAT_RATE_FACTOR
        ir += tmp
        return ir


def mass_reference(age, sex, /, *, block=BLOCK):
    age = np.ascontiguousarray(age, dtype=np.float64)
    sex = np.ascontiguousarray(sex, dtype=np.float64)
    n = age.shape[0]
    fm, ffm = np.empty(n), np.empty(n)
    for b0 in range(0, n, block):
        rows = slice(b0, min(b0 + block, n))
        fm[rows], ffm[rows] = _ChildBlock(sex[rows], parameters=False).references(age[rows])
    return {"FM": fm, "FFM": ffm}


def intake_reference(age, sex, ffm, fm, days, dt, /, *, block=BLOCK):
    age = np.ascontiguousarray(age, dtype=np.float64)
    sex = np.ascontiguousarray(sex, dtype=np.float64)
    n = age.shape[0]
    m = max(math.floor(days / dt) + 1, 0)
    out = np.empty((n, m))
    offsets = (dt * np.arange(m, dtype=np.float64)) / 365.0  # the same for everybody
    for b0 in range(0, n, block):
        rows = slice(b0, min(b0 + block, n))
        P = _ChildBlock(sex[rows])
        t = np.add(offsets[:, None], age[rows], out=P.work("t", (m, rows.stop - rows.start)))
        w = lambda name: P.work(name, t.shape)  # noqa: E731
        out[rows] = P.reference_intake(t, w("ir"), w("g"), w("c22"), w("c45")).T
    return out


def _child(age, sex, ffm, fm, days, dt, intake, block):
    """Shared integrator; `intake(rows, t, steps, stage, out)` puts the intake at stage
    ages t into `out`."""
    age, sex, ffm, fm = (np.ascontiguousarray(x, dtype=np.float64) for x in (age, sex, ffm, fm))
    h = float(dt)
    hh = 0.5 * h
    n = age.shape[0]
    S = math.floor((days - 1.0) / h)
    time = np.full(S + 1, h)
    time[0] = 0.0
    np.cumsum(time, out=time)

    out = {key: np.empty((n, S + 1)) for key in ("Age", "Fat_Free_Mass", "Fat_Mass",
                                                  "Body_Weight")}
    age_out = out["Age"]
    age_out[:, 0] = age
    age_out[:, 1:] = h / 365.0
    np.cumsum(age_out, axis=1, out=age_out)
    out["Fat_Free_Mass"][:, 0] = ffm
    out["Fat_Mass"][:, 0] = fm
    out["Body_Weight"][:, 0] = fm + ffm
    half_year_step = (h * 0.5) / 365.0

    for b0 in range(0, n, block):
        rows = slice(b0, min(b0 + block, n))
        nb = rows.stop - rows.start
        P = _ChildBlock(sex[rows])
        k = P.expenditure_k
        piece = max(1, TERM_ELEMENTS // nb)
        rho, c, p, q, qf, a, num, den, diff, Fs, Ms = (np.empty(nb) for _ in range(11))
        kF = [np.empty(nb) for _ in range(4)]
        kM = [np.empty(nb) for _ in range(4)]
        # The chunk's buffers, allocated once per block: ages, the age-only terms at the
        # stored ages (first and last stages) and at the midpoints (middle stages), the
        # states step-major, and the states carried from one chunk to the next.
        ages_buf = np.empty((CHUNK + 1, nb))
        mid_buf = np.empty((CHUNK, nb))
        # g, 22.4 + delta, 4.5 + delta, 0.24 (intake - reference intake), intake,
        # reference intake
        stored_buf = np.empty((6, CHUNK + 1, nb))
        mid_terms_buf = np.empty((6, CHUNK, nb))
        Fb, Mb, Wb = (np.empty((CHUNK, nb)) for _ in range(3))
        state = np.empty((2, nb))
        F = ffm[rows]
        M = fm[rows]

        def d_mass(terms, i, F, M, dF, dM, rho=rho, c=c, p=p, q=q, qf=qf, a=a, num=num,
                   den=den, diff=diff):
            g, c22, c45, t024, ei = (x[i] for x in terms[:5])
            np.multiply(F, 4.3, out=rho)
            rho += 837.0
            np.multiply(rho, 10.4, out=c)
            c /= RHO_FM
            np.add(M, c, out=p)
            np.divide(c, p, out=p)
            np.subtract(1.0, p, out=q)
            np.divide(230.0, rho, out=a)
            np.multiply(q, FAT_RATE_FACTOR, out=qf)
            # Expenditure: numerator and denominator of its closed form.
            np.multiply(c22, F, out=num)
            num += k
            np.multiply(c45, M, out=diff)
            num += diff
            num += t024
            np.multiply(p, a, out=den)
            np.add(qf, den, out=diff)
            diff *= ei
            num += diff
            np.subtract(a, FAT_RATE_FACTOR, out=diff)
            diff *= g
            num += diff
            den += 1.0
            den += qf
            num /= den
            np.subtract(ei, num, out=diff)  # intake minus expenditure
            np.multiply(diff, p, out=dF)
            dF += g
            dF /= rho
            np.multiply(diff, q, out=dM)
            dM -= g
            dM /= RHO_FM

        def rk4_sum(k, x0, out, tmp=num):
            np.multiply(k[1], 2.0, out=out)
            out += k[0]
            np.multiply(k[2], 2.0, out=tmp)
            out += tmp
            out += k[3]
            out *= h
            out /= 6.0
            out += x0
            return out

        for j0 in range(0, S, CHUNK):
            j1 = min(j0 + CHUNK, S)
            m = j1 - j0
            ages = ages_buf[:m + 1]
            np.copyto(ages, age_out[rows, j0:j1 + 1].T)
            mid = np.add(ages[:-1], half_year_step, out=mid_buf[:m])
            at_stored = stored_buf[:, :m + 1]
            at_mid = mid_terms_buf[:, :m]
            for t, steps, stage, terms in ((ages, range(j0, j1 + 1), "stored", at_stored),
                                           (mid, range(j0, j1), "mid", at_mid)):
                # A few rows at a time, so that the work arrays stay in cache.
                for p0 in range(0, t.shape[0], piece):
                    p1 = min(p0 + piece, t.shape[0])
                    g, c22, c45, t024, ei, ir = terms[:, p0:p1]
                    P.reference_intake(t[p0:p1], ir, g, c22, c45)
                    intake(rows, t[p0:p1], steps[p0:p1], stage, ei)
                    np.subtract(ei, ir, out=t024)
                    t024 *= 0.24

            for i in range(m):
                d_mass(at_stored, i, F, M, kF[0], kM[0])
                np.multiply(kF[0], hh, out=Fs)
                Fs += F
                np.multiply(kM[0], hh, out=Ms)
                Ms += M
                d_mass(at_mid, i, Fs, Ms, kF[1], kM[1])
                np.multiply(kF[1], hh, out=Fs)
                Fs += F
                np.multiply(kM[1], hh, out=Ms)
                Ms += M
                d_mass(at_mid, i, Fs, Ms, kF[2], kM[2])
                np.multiply(kF[2], h, out=Fs)
                Fs += F
                np.multiply(kM[2], h, out=Ms)
                Ms += M
                d_mass(at_stored, i + 1, Fs, Ms, kF[3], kM[3])
                F = rk4_sum(kF, F, Fb[i])
                M = rk4_sum(kM, M, Mb[i])
                np.add(F, M, out=Wb[i])
            cols = slice(j0 + 1, j1 + 1)
            out["Fat_Free_Mass"][rows, cols] = Fb[:m].T
            out["Fat_Mass"][rows, cols] = Mb[:m].T
            out["Body_Weight"][rows, cols] = Wb[:m].T
            # The step loop's states are views into Fb and Mb, which the next chunk reuses.
            np.copyto(state[0], F)
            np.copyto(state[1], M)
            F, M = state

    return {"Time": time, "Age": out["Age"], "Fat_Free_Mass": out["Fat_Free_Mass"],
            "Fat_Mass": out["Fat_Mass"], "Body_Weight": out["Body_Weight"],
            "Correct_Values": True, "Model_Type": "Children"}


def child_classic(age, sex, ffm, fm, ei, days, dt, check_values, /, *, block=BLOCK):
    ei = np.ascontiguousarray(ei, dtype=np.float64)
    age0 = float(np.asarray(age, dtype=np.float64)[0]) if len(age) else 0.0
    h = float(dt)
    S = max(math.floor((days - 1.0) / h), 0)
    # The intake row of every stage follows the first child's ages: one row per step
    # and stage for everybody.
    a0 = np.full(S + 1, h / 365.0)
    a0[0] = age0
    np.cumsum(a0, out=a0)
    stage_rows = {
        "stored": np.floor(((a0 - age0) * 365.0) / h).astype(np.intp),
        "mid": np.floor((((a0[:-1] + (h * 0.5) / 365.0) - age0) * 365.0) / h).astype(np.intp),
    }

    def intake(rows, t, steps, stage, out):
        # Row by row: np.take along the rows of a column slice would copy the whole slice.
        for o, r in zip(out, stage_rows[stage][steps.start:steps.stop]):
            o[...] = ei[r, rows]

    return _child(age, sex, ffm, fm, days, dt, intake, block)


def child_richardson(age, sex, ffm, fm, logistic_k, logistic_q, logistic_a, logistic_b,
                     logistic_nu, logistic_c, days, dt, check_values, /, *, block=BLOCK):
    inv_nu = 1.0 / logistic_nu
    span = logistic_k - logistic_a

    def intake(rows, t, steps, stage, out):
        np.multiply(t, -logistic_b, out=out)
        np.exp(out, out=out)
        out *= logistic_q
        out += logistic_c
        np.power(out, inv_nu, out=out)
        np.divide(span, out, out=out)
        out += logistic_a

    return _child(age, sex, ffm, fm, days, dt, intake, block)
