"""The C library's exp throughput on this machine, and the adult model's floor.

A small C program, compiled on the fly with the system compiler, times calls to exp on
independent arguments; Python cannot call exp fast enough to measure it. The adult
integrator needs four exp calls per individual and step: the fat mass of the three later
Runge-Kutta stages of lean mass and the fat mass of the new state (the first stage
reuses the previous step's fat mass). Everything else is arithmetic, so four exp calls
per individual-step times their cost is the floor of an adult run.
"""

import os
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
    clock_gettime(CLOCK_MONOTONIC, &t);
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


def exp_ns_per_call():
    """Median ns per exp call over the program's trials, or None without a C compiler."""
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        src, exe = Path(tmp, "exp_rate.c"), Path(tmp, "exp_rate")
        src.write_text(SOURCE)
        # The kernel's own flags: optimised, no contraction, the C library's exp.
        subprocess.run([cc, "-O2", "-ffp-contract=off", "-o", str(exe), str(src), "-lm"],
                       check=True, capture_output=True)
        out = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout
    return statistics.median(float(line) for line in out.split())


def adult_floor_seconds(ns_per_exp, individuals, steps):
    return EXP_CALLS_PER_ADULT_STEP * ns_per_exp * 1e-9 * individuals * steps
