"""The cost of exp on this machine, and the adult model's floor.

A small C program, compiled on the fly with the system compiler, times calls to the C
library's exp on independent arguments, in CPU time of the process; Python cannot call
exp fast enough to measure it. A small C++ program does the same for the kernel's vector exp (src/vecmath), built
from the kernel's own sources with the kernel's flags, called on blocks of 64 arguments
as the integrators call it. The adult
integrator needs four exp calls per individual and step: the fat mass of the three later
Runge-Kutta stages of lean mass and the fat mass of the new state (the first stage
reuses the previous step's fat mass). Everything else is arithmetic, so four exp calls
per individual-step times their cost is the floor of an adult run.
"""

import os
import platform
import shutil
import statistics
import subprocess
import tempfile
from pathlib import Path

EXP_CALLS_PER_ADULT_STEP = 4

SOURCE = r"""
#include <math.h>
#include <stdio.h>
#include <time.h>

enum { N = 1 << 14, REPS = 64, TRIALS = 9 };
static double x[N], y[N];

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);  // CPU time: a busy machine adds no wait
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(void) {
    /* Fat-mass exponents are lean-mass changes over 10.4 kg: small numbers. */
    for (int i = 0; i < N; ++i) x[i] = -1.0 + 2.0 * i / N;
    double sink = 0.0;
    for (int t = 0; t < TRIALS; ++t) {
        double t0 = now();
        for (int r = 0; r < REPS; ++r) {
            for (int i = 0; i < N; ++i) y[i] = exp(x[i]);
            __asm__ volatile("" ::: "memory"); /* every repeat calls exp again */
            sink += y[r];
        }
        printf("%.6f\n", (now() - t0) / ((double)N * REPS) * 1e9);
    }
    fprintf(stderr, "%g\n", sink);
    return 0;
}
"""


VECTOR_SOURCE = r"""
#include <stdio.h>
#include <time.h>

#include "exp.hpp"

enum { N = 1 << 14, BLOCK = 64, REPS = 64, TRIALS = 9 };
static double x[N], y[N];

static double now() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);  // CPU time: a busy machine adds no wait
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main() {
    for (int i = 0; i < N; ++i) x[i] = -1.0 + 2.0 * i / N;
    qel::vecmath::exp(x, y, N);  // the check before first use, outside the timing
    double sink = 0.0;
    for (int t = 0; t < TRIALS; ++t) {
        double t0 = now();
        for (int r = 0; r < REPS; ++r) {
            for (int i = 0; i < N; i += BLOCK) qel::vecmath::exp(x + i, y + i, BLOCK);
            __asm__ volatile("" ::: "memory");
            sink += y[r];
        }
        printf("%.6f\n", (now() - t0) / ((double)N * REPS) * 1e9);
    }
    fprintf(stderr, "%g\n", sink);
    return 0;
}
"""

VECMATH = Path(__file__).resolve().parent.parent / "src" / "vecmath"


def _median_of_program(compile_commands, exe):
    for command in compile_commands:
        subprocess.run(command, check=True, capture_output=True)
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout
    return statistics.median(float(line) for line in out.split())


def exp_ns_per_call():
    """Median ns per exp call over the program's trials, or None without a C compiler."""
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        src, exe = Path(tmp, "exp_rate.c"), Path(tmp, "exp_rate")
        src.write_text(SOURCE)
        # The kernel's own flags: optimised, no contraction, the C library's exp.
        return _median_of_program(
            [[cc, "-O2", "-ffp-contract=off", "-o", str(exe), str(src), "-lm"]], exe)


def vector_exp_ns_per_call():
    """Median ns per argument of the kernel's vector exp, or None where it is not built.

    None without a C++ compiler or off x86-64; on a CPU without AVX2 and FMA, or where the
    check before first use found a difference, this times the C library's exp again.
    """
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if (not cxx or platform.machine().lower() not in ("x86_64", "amd64")
            or not (VECMATH / "exp.cpp").is_file()):
        return None
    flags = ["-O2", "-std=c++17", "-ffp-contract=off", f"-I{VECMATH}"]
    with tempfile.TemporaryDirectory() as tmp:
        src, exe = Path(tmp, "vector_exp_rate.cpp"), Path(tmp, "vector_exp_rate")
        src.write_text(VECTOR_SOURCE)
        parts = [(VECMATH / "exp.cpp", ["-DQEL_HAVE_VECTOR_EXP"]),
                 (VECMATH / "exp_avx2.cpp", ["-mavx2", "-mfma"]),
                 (VECMATH / "exp_avx512.cpp", ["-mavx512f"]), (src, [])]
        objects = [Path(tmp, f"{i}.o") for i in range(len(parts))]
        commands = [[cxx, *flags, *extra, "-c", str(p), "-o", str(o)]
                    for (p, extra), o in zip(parts, objects)]
        commands.append([cxx, "-o", str(exe), *map(str, objects)])
        return _median_of_program(commands, exe)


def adult_floor_seconds(ns_per_exp, individuals, steps):
    return EXP_CALLS_PER_ADULT_STEP * ns_per_exp * 1e-9 * individuals * steps
