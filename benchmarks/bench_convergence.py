"""How far a default run is from the exact scores, and whether its top 100 is right.

For each graph (R-MAT scales 4 to 20, 22 with --scale-22, and the SNAP graphs)
the engine runs once to machine precision (tol rule, a summed change below
1e-14 or 3000 iterations) and then once per accuracy in ACCURACIES, each
repeated and interleaved. A row gives the iterations, the median time, whether
the top 100 (in order, and as a set) equals the reference's, the run's
error_bound and its L1 distance from the reference (the reference's own bound
is in the graph's header line, so the true distance is within that of the
figure shown), and the smallest gap between consecutive scores among the
reference's top 101. Writes benchmarks/results/convergence.md.

    python benchmarks/bench_convergence.py            # about 3 minutes
    python benchmarks/bench_convergence.py --scale-22 # a few minutes more, 8 GB
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_graphs  # noqa: E402

from norvane import DiGraph, Ranker  # noqa: E402
from norvane._policy import ACCURACY, ALPHA, MAX_ITER  # noqa: E402

ACCURACIES = (1e-4, 1e-5, 1e-6, 1e-7, 1e-8)
TOP = 100
RESULTS = Path(__file__).resolve().parent / "results" / "convergence.md"


def rmat(scale: int) -> tuple[np.ndarray, np.ndarray, int]:
    src, dst = bench_graphs.simplify(*bench_graphs.rmat_edges(scale), width=scale)
    return bench_graphs.renumber(src, dst)


def graphs(scales: list[int]):
    for scale in scales:
        yield f"rmat-{scale}", rmat(scale)
    for name in bench_graphs.SNAP_FILES:
        path = bench_graphs.SNAP_DIR / name
        if path.is_file():
            yield name.split(".")[0], bench_graphs.renumber(*bench_graphs.read_snap(path))


def top(array: np.ndarray, k: int) -> np.ndarray:
    # Highest first, equal scores by slot, as PageRankResult.top orders them.
    return np.argsort(-array, kind="stable")[:k]


def measure(name: str, src: np.ndarray, dst: np.ndarray, n: int, repeat: int) -> list[str]:
    graph = DiGraph.from_arrays(src, dst)
    ranker = Ranker(graph)
    reference = ranker.run(tol=1e-14 / n, max_iter=3000, warn=False)
    ref = reference.array
    ref_top = top(ref, TOP + 1)
    gaps = -np.diff(ref[ref_top])
    k = min(TOP, ref.shape[0])
    rows = [f"| **{name}** | {n:,} nodes, {src.size:,} edges | reference: "
            f"{reference.iterations} iterations, change {reference.change:.1e}, bound "
            f"{reference.error_bound:.1e} | | | | | |"]
    times: dict[float, list[float]] = {accuracy: [] for accuracy in ACCURACIES}
    results = {}
    for _ in range(repeat):
        for accuracy in ACCURACIES:
            start = time.perf_counter()
            results[accuracy] = ranker.run(accuracy=accuracy, max_iter=3000, warn=False)
            times[accuracy].append(time.perf_counter() - start)
    for accuracy in ACCURACIES:
        result = results[accuracy]
        got = top(result.array, k)
        ordered = np.array_equal(got, ref_top[:k])
        as_set = set(got.tolist()) == set(ref_top[:k].tolist())
        distance = float(np.abs(result.array - ref).sum())
        mark = " (default)" if accuracy == ACCURACY else ""
        rows.append(f"| | accuracy {accuracy:.0e}{mark} | {result.iterations} | "
                    f"{statistics.median(times[accuracy]) * 1e3:.1f} | "
                    f"{'yes' if ordered else 'NO'} / {'yes' if as_set else 'NO'} | "
                    f"{result.error_bound:.2e} | {distance:.2e} | "
                    f"{gaps[:k].min() if gaps.size else float('nan'):.1e} |")
        assert result.error_bound >= distance - reference.error_bound, (name, accuracy)
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scale-22", action="store_true", help="add R-MAT scale 22")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scales", type=int, nargs="*", default=[4, 7, 10, 12, 14, 16, 18, 20])
    args = parser.parse_args()
    scales = args.scales + ([22] if args.scale_22 else [])
    lines = ["# Convergence: the accuracy rule against a run to machine precision", "",
             f"alpha {ALPHA}, default accuracy {ACCURACY:g}, default max_iter {MAX_ITER}; "
             f"times are medians of {args.repeat} interleaved runs on every core; "
             "`bench_convergence.py` made this table.", "",
             "| graph | run | iterations | ms | top 100 equal (order / set) | error_bound | "
             "L1 to reference | least top-101 gap |",
             "|---|---|--:|--:|---|--:|--:|--:|"]
    for name, (src, dst, n) in graphs(scales):
        rows = measure(name, src, dst, n, args.repeat)
        print("\n".join(rows), flush=True)
        lines += rows
    RESULTS.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
