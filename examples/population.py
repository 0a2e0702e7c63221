"""Large population runs, for the manual checks in the README.

    python examples/population.py make 100000 adults.csv    # a synthetic population table
    python examples/population.py dask adults.csv out.parquet --days 365
                                      # the same run as `qel population` on a two-worker
                                      # Dask LocalCluster
    python examples/population.py same a.parquet b.parquet  # are two result files equal?
"""

import argparse
import time

import numpy as np


def make(n: int, path: str) -> None:
    """Adults of plausible build, one per row; seeded, so every machine makes the same."""
    rng = np.random.default_rng(20240601)
    sex = rng.integers(0, 2, n)
    height = np.where(sex == 0, rng.normal(1.76, 0.07, n), rng.normal(1.63, 0.065, n))
    bmi = np.clip(rng.lognormal(np.log(26.5), 0.17, n), 17, 50)
    with open(path, "w") as f:
        f.write("id,weight,height,age,sex,pal,intake_change\n")
        for i in range(n):
            f.write(f"{i},{bmi[i] * height[i] ** 2:.1f},{height[i]:.2f},{rng.integers(20, 80)},"
                    f"{'female' if sex[i] else 'male'},{rng.uniform(1.4, 1.9):.2f},"
                    f"{rng.choice([0, -100, -250, -400])}\n")


def dask(source: str, output: str, days: float, series: list[str] | None,
         keep_days: str | float) -> None:
    from distributed import Client, LocalCluster

    import qel

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True) as cluster, \
            Client(cluster) as client:
        start = time.perf_counter()
        print(qel.population(source, days=days, output=output, client=client, series=series,
                             keep_days=keep_days))
        print(f"{time.perf_counter() - start:.1f} s on the cluster")


def same(a: str, b: str) -> None:
    import pyarrow.parquet as pq

    equal = pq.read_table(a).equals(pq.read_table(b))
    print("identical" if equal else "DIFFERENT")
    raise SystemExit(0 if equal else 1)


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make")
    m.add_argument("n", type=int)
    m.add_argument("path")
    d = sub.add_parser("dask")
    d.add_argument("source")
    d.add_argument("output")
    d.add_argument("--days", type=float, default=365)
    d.add_argument("--series", type=lambda s: s.split(","))
    d.add_argument("--keep-days", default="all")
    s = sub.add_parser("same")
    s.add_argument("a")
    s.add_argument("b")
    args = p.parse_args()
    if args.command == "make":
        make(args.n, args.path)
    elif args.command == "dask":
        keep = args.keep_days
        dask(args.source, args.output, args.days, args.series,
             keep if keep in ("all", "last") else float(keep))
    else:
        same(args.a, args.b)
