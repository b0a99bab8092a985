"""The compact path against the DiGraph path and scipy: R-MAT text files and
numpy columns to the top 100, per phase, with the process's peak RSS per edge.

Run by hand:  PYTHONPATH=<build dir> .venv/bin/python benchmarks/bench_compact.py [--scales 20 22] [--repeat 3]

Every measurement runs in a fresh interpreter (so its peak RSS, VmHWM, is its
own: the interpreter and the imports included, the input arrays too where the
workload starts from arrays); the workloads take turns, `--repeat` rounds, and
the tables show each phase's best time and the largest peak seen. Ratios are
against the DiGraph path in the same run. The graphs are bench_graphs' cached
R-MAT files (generated on first use): ids 0..n-1, repeats and self-loops
removed, one "u v" line per edge.

The scipy workload is the usual pipeline: pyarrow's multi-threaded CSV reader,
a CSR matrix, and the power iteration in numpy. Every workload runs 50
iterations, no stopping rule, so the rank phase is the same work.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import bench_graphs  # noqa: E402

WORKER = textwrap.dedent(r"""
    import json, sys, time
    import numpy as np

    def peak_bytes():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
        return 0

    kind, path, arrays, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    ITERATIONS = int(sys.argv[5])
    phases = {}
    clock = time.perf_counter
    if kind.endswith("numpy"):
        with np.load(arrays) as z:
            src, dst = z["src"], z["dst"]
    if kind.startswith("compact") or kind.startswith("digraph"):
        from norvane import DiGraph, Ranker
        t = clock()
        if kind == "compact-text":
            ranker = Ranker.from_edgelist(path, nodetype=int, threads=threads)
            phases["load"] = clock() - t
        elif kind == "compact-numpy":
            ranker = Ranker.from_arrays(src, dst, threads=threads)
            phases["load"] = clock() - t
        else:
            graph = (DiGraph.read_edgelist(path, nodetype=int) if kind == "digraph-text"
                     else DiGraph.from_arrays(src, dst))
            phases["load"] = clock() - t
            t = clock()
            ranker = Ranker(graph, threads=threads)
            phases["snapshot"] = clock() - t
        t = clock()
        result = ranker.run(max_iter=ITERATIONS, tol=0.0, warn=False)
        phases["rank"] = clock() - t
        iterations = result.iterations
        t = clock()
        top = result.top(100)
        phases["top-100"] = clock() - t
        first = top[0][0]
    else:  # scipy
        import pyarrow.csv as csv
        import scipy.sparse as sp
        t = clock()
        table = csv.read_csv(path, read_options=csv.ReadOptions(column_names=["s", "t"]),
                             parse_options=csv.ParseOptions(delimiter=" "))
        s = table.column("s").to_numpy()
        d = table.column("t").to_numpy()
        del table
        phases["load"] = clock() - t
        t = clock()
        n = int(max(s.max(), d.max())) + 1
        out_degree = np.bincount(s, minlength=n).astype(np.float64)
        matrix = sp.csr_matrix((np.ones(len(s)), (d, s)), shape=(n, n))
        del s, d
        share = np.divide(1.0, out_degree, out=np.zeros(n), where=out_degree != 0)
        dangling = out_degree == 0
        phases["snapshot"] = clock() - t
        t = clock()
        x = np.full(n, 1.0 / n)
        for iterations in range(1, ITERATIONS + 1):
            previous = x
            x = 0.85 * (matrix @ (x * share)) + (0.85 * x[dangling].sum() + 0.15) / n
            change = np.abs(x - previous).sum()  # what a stopping rule would look at
        phases["rank"] = clock() - t
        t = clock()
        order = np.argpartition(-x, 100)[:100]
        order = order[np.argsort(-x[order], kind="stable")]
        phases["top-100"] = clock() - t
        first = int(order[0])
    print(json.dumps({"phases": phases, "peak": peak_bytes(), "iterations": iterations,
                      "first": str(first)}))
""")

KINDS = ("compact-text", "compact-numpy", "digraph-text", "digraph-numpy", "scipy")
# Every workload runs this many iterations (no stopping rule), so that the
# rank phase compares the same work.
ITERATIONS = 50


def measure(kind: str, graph: bench_graphs.GraphFile, threads: int) -> dict:
    """One workload in a fresh interpreter."""
    done = subprocess.run([sys.executable, "-c", WORKER, kind, str(graph.path), str(graph.arrays),
                           str(threads), str(ITERATIONS)], capture_output=True, text=True,
                          env=os.environ.copy())
    if done.returncode != 0:
        raise RuntimeError(f"{kind} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scales", type=int, nargs="+", default=[20, 22])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--kinds", nargs="+", default=list(KINDS), choices=KINDS)
    args = parser.parse_args()
    for scale in args.scales:
        graph = bench_graphs.rmat_graph(scale)
        best: dict[str, dict] = {}
        for _ in range(args.repeat):
            for kind in args.kinds:
                got = measure(kind, graph, args.threads)
                entry = best.setdefault(kind, {"phases": {}, "peak": 0, "iterations": got["iterations"]})
                for phase, seconds in got["phases"].items():
                    entry["phases"][phase] = min(seconds, entry["phases"].get(phase, seconds))
                entry["peak"] = max(entry["peak"], got["peak"])
        print(f"\n### R-MAT {scale}: {graph.nodes:,} nodes, {graph.edges:,} edges, "
              f"{graph.path.stat().st_size / 2**20:.0f} MiB of text; {args.threads} threads, "
              f"best of {args.repeat}\n")
        print("| workload | load s | snapshot s | rank s (iterations) | top-100 s | total s | "
              "peak RSS MiB | B/edge | total vs DiGraph |")
        print("|---|---|---|---|---|---|---|---|---|")
        totals = {kind: sum(entry["phases"].values()) for kind, entry in best.items()}
        for kind, entry in best.items():
            phases = entry["phases"]
            base = totals.get("digraph-text" if "text" in kind or kind == "scipy" else "digraph-numpy")
            ratio = f"{totals[kind] / base:.2f}" if base else "-"
            print(f"| {kind} | {phases['load']:.3f} | {phases.get('snapshot', 0.0):.3f} | "
                  f"{phases['rank']:.3f} ({entry['iterations']}) | {phases['top-100']:.4f} | "
                  f"{totals[kind]:.3f} | {entry['peak'] / 2**20:.0f} | "
                  f"{entry['peak'] / graph.edges:.1f} | {ratio} |")


if __name__ == "__main__":
    main()
