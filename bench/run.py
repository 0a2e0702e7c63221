"""Times every `_qel_cpp` entry point against the NumPy models in numpy_models.py.

For each entry point and population size (1,000, 10,000 and 100,000 individuals over
365 days with a step of one day; inputs from inputs.py, fixed seed) it reports:

- kernel ms, numpy ms: median CPU time of the repeats: user and system time of this
  process (all its threads) and of the child processes it waited for, so time spent
  waiting for a processor on a shared machine is not counted. Kernel and NumPy calls are
  interleaved (kernel, numpy, kernel, numpy, ...) so that a slow spell hits both; the
  garbage collector runs before every call, outside the timing.
- ratio: numpy ms / kernel ms.
- Mstep/s: individual-steps per second of the kernel, in millions (a simulation
  advances every individual by one step; the reference intake and the energy builder
  fill one value per individual and day; the reference masses one per individual).
- conv %: the share of the kernel's time spent turning its results into Python
  objects, estimated by making the same objects again after every kernel call, with
  the kernel's result already freed. The kernel writes its series straight into the
  arrays it returns, so their part is only what fresh memory costs: every result array
  allocated anew and written once (in the allocator state the kernel's arrays met: fresh
  pages, paged in by the writes, or recycled ones). Then, for adults, the n lists of
  S + 1 category labels, built by list repetition over each row's runs of equal
  labels, which stores a reference to one of the five shared str objects per element
  in C as the kernel's loop does (or, if the kernel made one str per element, making
  them so too). The garbage collector stays on, as it is during the kernel's call.
  The median of these times (CPU time, as the kernel's) over the kernel's median. A
  layout change (a kernel that
  works step-major and transposes on output) counts as computation, not conversion.
- peak MiB: peak resident memory of one kernel call, in a fresh process per entry point
  and size: the high-water mark (VmHWM, reset through /proc/self/clear_refs just before
  the call, with the inputs built and freed heap handed back by malloc_trim) minus the
  resident size just before the call.
- ret MiB, peak/ret: the size of what the call returns (array data, list objects and
  distinct str objects) and the peak's multiple of it.
- max rel: the largest relative difference between kernel and NumPy results (sizes up
  to 10,000, from one more untimed call of each), a check that both computed the same
  thing.

The population row runs `qel population` (the command, in a fresh process, as a user
runs it) on 5,000 adults for 20 years (7300 days), keeping every 30th day of Body_Weight
and writing Parquet: wall time, with the processors the runner uses. Against it, the NumPy
adult model on the same people over one year, scaled to twenty: a NumPy user who keeps
sampled days pays per step, not for twenty years of stored series.

The population pipeline rows (100,000 adults, or --population-scale times that) run the
README run and two 20-year runs with `qel population` on all cores and on one, beside
bench/numpy_population.py as a plain script and as one that also computes qel's
statistics (--statistics), and beside the floor (engine CPU over the cores plus Parquet
encoding). The large row runs 1,000,000 adults x 20 years (every 30th day of
Body_Weight) once, against its engine floor and ten times the 100,000 row of the same
work, with its peak memory. The survey row (survey_cost.py) runs 100,000 adults x 10
years under two scenarios with and without survey weights, groups and cases, in CPU time.
The study row (study_cost.py) runs the same study with 200 draws of the levy's effect,
against one run of it, in CPU time and peak memory.

It then prints the floor of the adult model: four calls to exp per individual-step times
their measured cost (CPU time of a small C or C++ program, the median of its trials),
for the C library's exp and for the kernel's vector exp (the latter the floor used from
there on), plus the first write of the ten result series to fresh memory at its measured
cost per byte, for 100,000 x 365; and for each adult
entry point how far the kernel is from that floor and what ratio to NumPy a kernel at
the floor would reach. Then it times 100,000 plans for a goal on day 180 (`qel.plan`,
maintenance intake included) against one 180-day simulation of the same people, run
like for like through the engine (plan_bench.py, wall and CPU time; 10,000 with
--quick), one plan for one person against one run of her (200 calls of each, 50 with
--quick), and children's own baseline against the reference intake for 10,000 children
over three years (child_baseline.py; 2,000 with --quick). Last, it checks the targets.

    ./dev bench [--quick] [--sizes 1000,10000] [--repeats N] [--only adult] [--save]
    ./dev bench --only population    # the population rows alone
"""

import argparse
import ctypes
import gc
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import _qel_cpp
import child_baseline
import exp_floor
import inputs
import numpy_models as nm
import plan_bench
import study_cost
import survey_cost

SIZES = (1_000, 10_000, 100_000)
REPEATS = {1_000: 7, 10_000: 5, 100_000: 3}
QUICK_SIZES = (1_000, 10_000)
QUICK_REPEATS = {1_000: 3, 10_000: 2}
COMPARE_UP_TO = 10_000
RESULTS_DIR = Path(__file__).resolve().parent / "results"
ADULTS = ("adult_baseline", "adult_ei", "adult_ei_fat")


# ---------------------------------------------------------------------------------------
# What a call returns, and what turning it into Python objects costs

def _arrays(result):
    if isinstance(result, np.ndarray):
        return [result]
    return [v for v in result.values() if isinstance(v, np.ndarray)]


def returned_bytes(result):
    """Array data, list objects and distinct str objects of a result."""
    total = sum(a.nbytes for a in _arrays(result))
    if isinstance(result, dict) and "BMI_Category" in result:
        labels = result["BMI_Category"]
        total += sys.getsizeof(labels) + sum(map(sys.getsizeof, labels))
        sizes = {}
        for row in labels:
            sizes.update(zip(map(id, row), map(sys.getsizeof, row)))
        total += sum(sizes.values())
    return total


def _shares_strings(labels):
    sample = [s for row in labels[:64] for s in row]
    return len({id(s) for s in sample}) <= len(set(sample))


def _label_runs(codes):
    """Each row's category labels as (str, count) runs, in tuples the collector ignores."""
    n, m = codes.shape
    change = np.ones(codes.shape, dtype=bool)
    np.not_equal(codes[:, 1:], codes[:, :-1], out=change[:, 1:])
    rows, starts = np.nonzero(change)
    ends = np.empty_like(starts)
    ends[:-1] = starts[1:]
    bounds = np.searchsorted(rows, np.arange(n + 1))
    ends[bounds[1:] - 1] = m
    pairs = list(zip(nm.CATEGORIES[codes[rows, starts]].tolist(), (ends - starts).tolist()))
    return tuple(tuple(pairs[bounds[i]:bounds[i + 1]]) for i in range(n))


class Conversion:
    """The Python objects a kernel call made, to be made again at the same size: its
    arrays, each allocated anew and written once, and its category lists."""

    def __init__(self, result):
        # Only the shapes are kept, so that the result can be freed first and the new
        # arrays meet the memory state the kernel met.
        self.shapes = [a.shape for a in _arrays(result)]
        self.runs = self.codes = None
        if isinstance(result, dict) and "BMI_Category" in result:
            codes = nm.category_codes(result["Body_Mass_Index"])
            if _shares_strings(result["BMI_Category"]):
                self.runs = _label_runs(codes)
            else:
                self.codes = codes

    def seconds(self):
        gc.collect()
        t0 = cpu_seconds()
        made = []
        for shape in self.shapes:
            dst = np.empty(shape)
            dst.fill(1.0)
            made.append(dst)
        if self.runs is not None:
            # List repetition stores a reference to the shared str per element in C,
            # as the kernel's loop does.
            for row in self.runs:
                if len(row) == 1:
                    label, count = row[0]
                    made.append([label] * count)
                else:
                    labels = []
                    for label, count in row:
                        labels += [label] * count
                    made.append(labels)
        if self.codes is not None:
            fresh = nm.CATEGORIES.astype(str)  # one new str per element, as decoding makes
            for b0 in range(0, self.codes.shape[0], 1000):
                made.append(fresh[self.codes[b0:b0 + 1000]].tolist())
        return cpu_seconds() - t0


def fresh_memory_ns_per_byte(nbytes=1 << 30, repeats=3):
    """What a new array's first write costs per byte: the price of fresh memory that any
    result pays, the kernel's or NumPy's, whatever computes it."""
    times = []
    for _ in range(repeats):
        gc.collect()
        t0 = cpu_seconds()
        a = np.empty(nbytes // 8)
        a.fill(1.0)
        times.append(cpu_seconds() - t0)
        del a
    return statistics.median(times) / nbytes * 1e9


def max_relative_difference(kernel, numpy):
    worst = 0.0
    for a, b in zip(kernel, numpy):
        differ = a != b
        if differ.any():
            with np.errstate(all="ignore"):
                worst = max(worst, float(np.nanmax(np.abs(a[differ] - b[differ])
                                                   / np.abs(a[differ]))))
    return worst


# ---------------------------------------------------------------------------------------
# Peak memory, in a fresh process per entry point and size

def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"/proc/self/status has no {field}")


def probe(case, n):
    """Run once in this (fresh) process and print what the kernel call used."""
    args = inputs.make(case, n)
    fn = getattr(_qel_cpp, inputs.entry_point(case))
    gc.collect()
    try:  # hand freed heap back, so the call cannot grow into pages counted as before
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    before = _status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the high-water mark to the current resident size
    result = fn(*args)
    peak = _status_kib("VmHWM")
    print(json.dumps({"peak_bytes": (peak - before) * 1024,
                      "returned_bytes": returned_bytes(result)}))


def measure_memory(case, n):
    out = subprocess.run([sys.executable, __file__, "--probe", case, str(n)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


# ---------------------------------------------------------------------------------------
# Timing

def cpu_seconds():
    """User and system time of this process (all threads) and of its waited-for children."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.process_time() + children.ru_utime + children.ru_stime


def _timed(fn, args, clock=time.perf_counter):
    gc.collect()
    t0 = clock()
    result = fn(*args)
    return clock() - t0, result


def bench_case(case, n, repeats, memory):
    name = inputs.entry_point(case)
    kernel, numpy = getattr(_qel_cpp, name), getattr(nm, name)
    warm = inputs.make(case, 64)
    kernel(*warm)
    numpy(*warm)
    args = inputs.make(case, n)
    tk, tn, tc = [], [], []
    row = {"case": case, "n": n, "repeats": repeats, "steps": inputs.steps(case, n)}
    conversion = None
    for _ in range(repeats):
        t, res = _timed(kernel, args, cpu_seconds)
        tk.append(t)
        if conversion is None:
            conversion = Conversion(res)
        # Freed first, so the collector walks no more objects than in the kernel's call.
        del res
        tc.append(conversion.seconds())
        t, res = _timed(numpy, args, cpu_seconds)
        tn.append(t)
        del res
    del conversion
    if n <= COMPARE_UP_TO:
        row["max_rel"] = max_relative_difference(_arrays(kernel(*args)), _arrays(numpy(*args)))
    row["conversion_s"] = statistics.median(tc)
    row["kernel_s"] = statistics.median(tk)
    row["numpy_s"] = statistics.median(tn)
    row["ratio"] = row["numpy_s"] / row["kernel_s"]
    row["steps_per_s"] = row["steps"] / row["kernel_s"]
    row["conversion_share"] = row["conversion_s"] / row["kernel_s"]
    if memory:
        row.update(measure_memory(case, n))
        row["peak_over_returned"] = row["peak_bytes"] / row["returned_bytes"]
    return row


HEADER = (f"{'entry point':<27}{'n':>8}{'kernel ms':>11}{'numpy ms':>11}{'ratio':>8}"
          f"{'Mstep/s':>9}{'conv %':>8}{'peak MiB':>10}{'ret MiB':>9}{'peak/ret':>9}"
          f"{'max rel':>9}")


def format_row(r):
    mib = 2.0 ** 20
    mem = f"{'-':>10}{'-':>9}{'-':>9}"
    if "peak_bytes" in r:
        mem = (f"{r['peak_bytes'] / mib:10.1f}{r['returned_bytes'] / mib:9.1f}"
               f"{r['peak_over_returned']:9.2f}")
    rel = f"{r['max_rel']:9.0e}" if "max_rel" in r else f"{'-':>9}"
    return (f"{r['case']:<27}{r['n']:>8}{1e3 * r['kernel_s']:11.2f}{1e3 * r['numpy_s']:11.2f}"
            f"{r['ratio']:8.1f}{r['steps_per_s'] / 1e6:9.1f}{100 * r['conversion_share']:8.1f}"
            f"{mem}{rel}")


# ---------------------------------------------------------------------------------------
# The population row

POPULATION = dict(n=5_000, days=7_300, keep_days=30, series="Body_Weight", repeats=3)
_TABLE = ("weight", "height", "age", "sex", "intake_change", "sodium_change", "pal",
          "baseline_carb_fraction", "carb_fraction")


def population_table(path, n):
    """The benchmark's adults as a population table, and the NumPy model's arguments for
    the same people over one year. Values are written exactly (repr round-trips)."""
    args = inputs.make("adult_baseline", n)
    weight, height, age, sex, ei, na, pal, bcf, cf = args[:9]
    columns = (weight, height, age, sex, ei[0], na[0], pal, bcf, cf)
    with open(path, "w") as f:
        f.write(",".join(_TABLE) + "\n")
        for row in zip(*(c.tolist() for c in columns)):
            f.write(",".join(map(repr, row)) + "\n")
    return args


def bench_population(repeats):
    p = POPULATION
    with tempfile.TemporaryDirectory() as tmp:
        table, out = Path(tmp) / "adults.csv", Path(tmp) / "out.parquet"
        args = population_table(table, p["n"])
        command = [sys.executable, "-m", "qel", "population", str(table), "--days",
                   str(p["days"]), "--keep-days", str(p["keep_days"]), "--series", p["series"],
                   "--parquet", str(out), "--no-progress"]
        tq, tn = [], []
        for _ in range(repeats):
            t0 = time.perf_counter()
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
            tq.append(time.perf_counter() - t0)
            t, res = _timed(nm.adult_baseline, args)
            del res
            tn.append(t * p["days"] / inputs.DAYS)
        import pyarrow.parquet as pq

        rows = pq.read_metadata(out).num_rows
    row = {"case": "population", "n": p["n"], "repeats": repeats, "days": p["days"],
           "rows": rows, "qel_s": statistics.median(tq), "numpy_s": statistics.median(tn)}
    row["ratio"] = row["numpy_s"] / row["qel_s"]
    return row


def format_population(r):
    return (f"population: qel population, {r['n']:,} adults x {r['days']} days, every "
            f"{POPULATION['keep_days']}th day of {POPULATION['series']} to Parquet "
            f"({r['rows']:,} rows): {r['qel_s']:.2f} s wall ({os.cpu_count()} cores); NumPy "
            f"one year x {r['days'] / inputs.DAYS:g}: {r['numpy_s']:.2f} s; ratio "
            f"{r['ratio']:.1f}")


# The population pipeline rows: each run in a fresh process, beside the NumPy script doing
# the same (plain, and computing qel's statistics too) and the floor (engine CPU time over
# the cores, plus Parquet encoding of the same table from memory). --population-scale
# shrinks the numbers of people.
PIPELINE = [("README run: all series", 100_000, 365, None, None),
            ("20 years, Body_Weight", 100_000, 7_300, 30, "Body_Weight"),
            ("20 years, all series", 100_000, 7_300, 30, None)]
# The large run, against its engine floor and ten times the 100,000 run of the same work:
# one run of qel, timed and its peak memory taken together; the engine's CPU time measured
# on its first tenth and scaled (the engine costs the same per person).
LARGE = ("20 years, Body_Weight", 1_000_000, 7_300, 30, "Body_Weight")


def _engine_floor(table, days, keep, series, tmp, people=None, write=True):
    """Engine CPU seconds for the first `people` of `table` (all by default; in blocks of
    10,000, every core) and seconds to encode the same long table to Parquet with the
    settings qel uses (with `write`)."""
    import pyarrow.parquet as pq

    from qel._population import table as population_table
    from qel._population.sinks import parquet as sinks
    from qel._result import Selection

    run = population_table.prepare_population(str(table), "adult", {"days": days}).run
    selection = Selection("adult", series, keep or "all")
    cpu = encode = 0.0
    writer = None
    stop = run.n if people is None else min(people, run.n)
    for start in range(0, stop, 10_000):
        part = run.take(np.arange(start, min(start + 10_000, stop)))
        t0 = time.process_time()
        result = part.run(selection, codes=True)
        cpu += time.process_time() - t0
        if not write:
            continue
        result.individuals = np.arange(start, start + result.n_individuals)
        block = sinks.arrow_table([result], None)
        t0 = time.perf_counter()
        if writer is None:
            writer = pq.ParquetWriter(tmp / "floor.parquet", block.schema,
                                      **sinks.parquet_options(block.column_names))
        writer.write_table(block)
        encode += time.perf_counter() - t0
    if writer is not None:
        t0 = time.perf_counter()
        writer.close()
        encode += time.perf_counter() - t0
    return cpu, encode


def _wall(command):
    t0 = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


_PEAK = ("import resource, subprocess, sys, time; t0 = time.perf_counter(); "
         "subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL); "
         "print(time.perf_counter() - t0, "
         "resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")


def _timed_peak(command):
    """Wall seconds and peak resident memory (MB) of `command` (one process: threads
    share it)."""
    out = subprocess.run([sys.executable, "-c", _PEAK, *command], check=True,
                         capture_output=True, text=True).stdout
    wall, peak = out.split()[-2:]
    return float(wall), int(peak) / 1024


def _peak_mb(command):
    return _timed_peak(command)[1]


def _commands(table, days, keep, series, tmp):
    extra = (["--keep-days", str(keep)] if keep else []) + (
        ["--series", series] if series else [])
    qel_cmd = [sys.executable, "-m", "qel", "population", str(table), "--days",
               str(days), *extra, "--no-progress"]
    numpy_cmd = [sys.executable, str(Path(__file__).parent / "numpy_population.py"),
                 str(table), str(tmp / "n.parquet"), "--days", str(days), *extra]
    return qel_cmd, numpy_cmd


def bench_pipeline(scale):
    cores = len(os.sched_getaffinity(0))
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for label, n, days, keep, series in PIPELINE:
            n = max(1, int(n * scale))
            table = tmp / f"adults{n}.csv"
            if not table.exists():
                population_table(table, n)
            qel_cmd, numpy_cmd = _commands(table, days, keep, series, tmp)
            wall = _wall([*qel_cmd, "--parquet", str(tmp / "q.parquet")])
            peak = _peak_mb([*qel_cmd, "--parquet", str(tmp / "q.parquet")])
            one = _wall(["taskset", "-c", "0", *qel_cmd, "--parquet", str(tmp / "q1.parquet")])
            numpy_s = _wall(numpy_cmd)
            numpy_one = _wall(["taskset", "-c", "0", *numpy_cmd])
            numpy_stats = _wall([*numpy_cmd, "--statistics"])
            cpu, write = _engine_floor(table, days, keep, series, tmp)
            floor = cpu / cores + write
            row = {"case": f"pipeline: {label}", "n": n, "days": days, "qel_s": wall,
                   "qel_one_core_s": one, "numpy_s": numpy_s, "numpy_one_core_s": numpy_one,
                   "numpy_statistics_s": numpy_stats,
                   "engine_cpu_s": cpu, "write_s": write, "floor_s": floor,
                   "peak_mb": peak}
            if label.startswith("README"):
                zarr = tmp / "q.zarr"
                row["zarr_s"] = _wall([*qel_cmd, "--zarr", str(zarr)])
            rows.append(row)
        rows.append(bench_large(scale, cores, tmp, rows))
    return rows


def bench_large(scale, cores, tmp, rows):
    """The large row: qel's wall time and peak, its engine floor, and ten times the same
    run of a tenth as many people (the row of 100,000 at scale 1)."""
    label, n, days, keep, series = LARGE
    n = max(1, int(n * scale))
    table = tmp / f"adults{n}.csv"
    population_table(table, n)
    qel_cmd, _ = _commands(table, days, keep, series, tmp)
    wall, peak = _timed_peak([*qel_cmd, "--parquet", str(tmp / "large.parquet")])
    tenth = max(1, n // 10)
    cpu, _ = _engine_floor(table, days, keep, series, tmp, people=tenth, write=False)
    cpu *= n / tenth
    (tmp / "large.parquet").unlink()
    small = next((r for r in rows if r["case"] == f"pipeline: {label}" and r["n"] == tenth),
                 None)
    return {"case": f"pipeline large: {label}", "n": n, "days": days, "qel_s": wall,
            "peak_mb": peak, "engine_cpu_s": cpu, "floor_s": cpu / cores,
            "ten_times_s": None if small is None else 10 * small["qel_s"]}


def format_pipeline(r):
    if r["case"].startswith("pipeline large"):
        text = (f"{r['case']} ({r['n']:,} x {r['days']}): qel {r['qel_s']:.2f} s, engine "
                f"floor {r['floor_s']:.2f} s (engine CPU {r['engine_cpu_s']:.2f} s, from "
                f"the first tenth); qel/floor {r['qel_s'] / r['floor_s']:.2f}")
        if r["ten_times_s"]:
            text += (f", qel / (10 x the run of a tenth as many) "
                     f"{r['qel_s'] / r['ten_times_s']:.2f}")
        return text + f"; peak RSS {r['peak_mb']:.0f} MB"
    text = (f"{r['case']} ({r['n']:,} x {r['days']}): qel {r['qel_s']:.2f} s "
            f"(one core {r['qel_one_core_s']:.2f} s), NumPy script {r['numpy_s']:.2f} s "
            f"(one core {r['numpy_one_core_s']:.2f} s; with qel's statistics "
            f"{r['numpy_statistics_s']:.2f} s), floor {r['floor_s']:.2f} s "
            f"(engine CPU {r['engine_cpu_s']:.2f} s, Parquet write {r['write_s']:.2f} s); "
            f"qel/floor {r['qel_s'] / r['floor_s']:.2f}, NumPy/qel "
            f"{r['numpy_s'] / r['qel_s']:.2f}, NumPy with statistics/qel "
            f"{r['numpy_statistics_s'] / r['qel_s']:.2f}, one core NumPy/qel "
            f"{r['numpy_one_core_s'] / r['qel_one_core_s']:.2f}; peak RSS {r['peak_mb']:.0f} MB")
    if "zarr_s" in r:
        text += f"; Zarr {r['zarr_s']:.2f} s"
    return text


# ---------------------------------------------------------------------------------------
# Targets

def check_targets(rows):
    by = {(r["case"], r["n"]): r for r in rows}
    checks = []

    def ratio(label, cases, n, at_least):
        for case in cases:
            r = by.get((case, n))
            if r:
                checks.append((f"{label}: {case} at {n:,}", f"{r['ratio']:.1f}x",
                               f">= {at_least}x", r["ratio"] >= at_least))

    # Against NumPy models that work in place in preallocated arrays.
    ratio("adult", ADULTS, 10_000, 2.5)
    ratio("child", ("child_classic", "child_richardson"), 10_000, 2.5)
    ratio("adult", ADULTS, 100_000, 2.5)
    ratio("child", ("child_classic", "child_richardson"), 100_000, 2.5)
    ratio("energy builder", ("energy_builder[Exponential]", "energy_builder[Logarithmic]"),
          100_000, 3)
    ratio("small population", inputs.CASES, 1_000, 5)
    for r in rows:
        if r["case"] == "pipeline: README run: all series":
            name = f"README run at {r['n']:,}"
            checks += [
                (f"{name}: NumPy script / qel", f"{r['numpy_s'] / r['qel_s']:.2f}x", ">= 1.5x",
                 r["numpy_s"] / r["qel_s"] >= 1.5),
                (f"{name}: NumPy with statistics / qel",
                 f"{r['numpy_statistics_s'] / r['qel_s']:.2f}x", ">= 3x",
                 r["numpy_statistics_s"] / r["qel_s"] >= 3),
                (f"{name}: qel / floor", f"{r['qel_s'] / r['floor_s']:.2f}x", "<= 1.5x",
                 r["qel_s"] / r["floor_s"] <= 1.5)]
        if r["case"].startswith("pipeline large"):
            name = f"{r['n']:,} x {r['days']}"
            checks.append((f"{name}: qel / engine floor", f"{r['qel_s'] / r['floor_s']:.2f}x",
                           "<= 1.5x", r["qel_s"] / r["floor_s"] <= 1.5))
            if r["ten_times_s"]:
                checks.append((f"{name}: qel / 10 x a tenth",
                               f"{r['qel_s'] / r['ten_times_s']:.2f}x", "<= 1.15x",
                               r["qel_s"] / r["ten_times_s"] <= 1.15))
        if r["case"].startswith("pipeline") and ("README" in r["case"] or "large" in r["case"]):
            checks.append((f"memory: {r['case'][len('pipeline'):].strip(' :')} at {r['n']:,}",
                           f"{r['peak_mb']:.0f} MB", "<= 800 MB", r["peak_mb"] <= 800))
    pop = by.get(("population", POPULATION["n"]))
    if pop:
        checks.append((f"population: {pop['n']:,} x {pop['days']}, sampled, to Parquet",
                       f"{pop['ratio']:.1f}x", ">= 4x", pop["ratio"] >= 4))
    for case in ADULTS:
        sized = [r for r in rows if r["case"] == case and "peak_bytes" in r]
        if sized:
            r = max(sized, key=lambda r: r["n"])
            checks.append((f"memory: {case} at {r['n']:,}", f"{r['peak_over_returned']:.2f}x",
                           "<= 1.5x returned", r["peak_over_returned"] <= 1.5))
    return checks


# ---------------------------------------------------------------------------------------

def machine():
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f
                       if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "python": platform.python_version(),
            "numpy": np.__version__, "date": time.strftime("%Y-%m-%d %H:%M:%S")}


def parse_args(argv):
    p = argparse.ArgumentParser(prog="./dev bench", description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help=f"sizes {', '.join(map(str, QUICK_SIZES))} with fewer repeats")
    p.add_argument("--sizes", help="comma-separated population sizes")
    p.add_argument("--repeats", type=int, help="repeats for every size")
    p.add_argument("--only", help="run the cases whose name contains this text")
    p.add_argument("--population-scale", type=float, default=1.0,
                   help="scale the pipeline rows' numbers of people (default 1: 100,000)")
    p.add_argument("--no-memory", action="store_true", help="skip the peak-memory runs")
    p.add_argument("--save", action="store_true", help=f"write JSON and Markdown to {RESULTS_DIR}")
    p.add_argument("--probe", nargs=2, metavar=("CASE", "N"), help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv=None):
    a = parse_args(argv)
    if a.probe:
        probe(a.probe[0], int(a.probe[1]))
        return 0
    sizes = (tuple(int(s) for s in a.sizes.split(",")) if a.sizes
             else QUICK_SIZES if a.quick else SIZES)
    repeats = QUICK_REPEATS if a.quick else REPEATS
    cases = [c for c in inputs.CASES if not a.only or a.only in c]
    population = not a.only or a.only in "population"
    info = machine()
    lines = []

    def say(line=""):
        print(line, flush=True)
        lines.append(line)

    say(f"qel benchmark: {info['cpu']}, {info['cores']} cores, Python {info['python']}, "
        f"NumPy {info['numpy']}, {info['date']}")
    say(f"{inputs.DAYS} days, step 1 day; kernel ms and numpy ms are CPU time (process and "
        f"children), median of interleaved kernel/NumPy repeats "
        f"({', '.join(f'{n:,}: {a.repeats or repeats.get(n, 3)}' for n in sizes)})")
    say()
    rows = []
    if cases:
        say(HEADER)
    for case in cases:
        for n in sizes:
            r = bench_case(case, n, a.repeats or repeats.get(n, 3), not a.no_memory)
            rows.append(r)
            say(format_row(r))
    if population:
        r = bench_population(a.repeats or POPULATION["repeats"])
        rows.append(r)
        say()
        say(format_population(r))
        for r in bench_pipeline(a.population_scale):
            rows.append(r)
            say(format_pipeline(r))

    ns = exp_floor.exp_ns_per_call()
    vector_ns = exp_floor.vector_exp_ns_per_call()
    floor = None
    say()
    if ns is None:
        say("adult floor: no C compiler found to time the C library's exp")
    else:
        old_floor = exp_floor.adult_floor_seconds(ns, 100_000, inputs.DAYS)
        floor = old_floor
        say(f"adult floor: {exp_floor.EXP_CALLS_PER_ADULT_STEP} exp calls per "
            f"individual-step x {ns:.2f} ns (C library exp, median) x 100,000 x "
            f"{inputs.DAYS} = {old_floor:.3f} s")
        if vector_ns is not None:
            floor = exp_floor.adult_floor_seconds(vector_ns, 100_000, inputs.DAYS)
            say(f"  with the kernel's vector exp, {vector_ns:.2f} ns per argument (median, "
                f"blocks of 64): {floor:.3f} s, the floor used below")
        # The ten series an adult run returns must be written to fresh memory.
        per_byte = fresh_memory_ns_per_byte()
        points = inputs.DAYS + 1
        memory = 10 * 8 * 100_000 * points * per_byte * 1e-9
        say(f"result memory floor: 10 series x 8 bytes x 100,000 x {points} points x "
            f"{per_byte:.3f} ns per byte (first write of a new array) = {memory:.3f} s")
        say(f"  together {floor + memory:.3f} s for 100,000 x {inputs.DAYS}")
        for case in ADULTS:
            sized = [r for r in rows if r["case"] == case]
            if sized:
                r = max(sized, key=lambda r: r["n"])
                scale = r["n"] / 100_000
                at_n = (floor + memory) * scale
                say(f"  {case} at {r['n']:,}: kernel {r['kernel_s']:.3f} s = "
                    f"{r['kernel_s'] / at_n:.1f} x the floor at that size; NumPy "
                    f"{r['numpy_s']:.3f} s, so a kernel at the floor would be "
                    f"{r['numpy_s'] / at_n:.1f} x faster than NumPy")

    checks = check_targets(rows)
    if population:
        line, check = survey_cost.describe(
            survey_cost.bench(max(1, int(100_000 * a.population_scale))))
        say()
        say(line)
        checks.append(check)
        line, check = study_cost.describe(
            study_cost.bench(max(1, int(100_000 * a.population_scale)), 3650,
                             20 if a.quick else 200))
        say(line)
        checks.append(check)
    if not a.only or a.only in "plan":
        line, check = plan_bench.describe(plan_bench.bench(10_000 if a.quick else 100_000))
        say()
        say(line)
        checks.append(check)
        line, check = plan_bench.describe_one(plan_bench.bench_one(
            repeats=50 if a.quick else 200))
        say(line)
        checks.append(check)
    if not a.only or a.only in "baseline":
        line, check = child_baseline.describe(
            child_baseline.bench(2_000 if a.quick else 10_000))
        say()
        say(line)
        checks.append(check)
    if checks:
        say()
        say("targets")
        for label, got, want, ok in checks:
            say(f"  {'PASS' if ok else 'FAIL'}  {label:<52}{got:>9}  (want {want})")

    if a.save:
        RESULTS_DIR.mkdir(exist_ok=True)
        stem = RESULTS_DIR / time.strftime("bench-%Y%m%d-%H%M%S")
        record = {"machine": info, "exp_ns": ns, "vector_exp_ns": vector_ns,
                  "adult_floor_s": floor, "rows": rows,
                  "targets": [dict(zip(("target", "got", "want", "pass"), c)) for c in checks]}
        stem.with_suffix(".json").write_text(json.dumps(record, indent=2))
        stem.with_suffix(".md").write_text("```\n" + "\n".join(lines) + "\n```\n")
        print(f"\nsaved {stem}.json and {stem}.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
