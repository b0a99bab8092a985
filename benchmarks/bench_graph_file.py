"""Ranker.save and Ranker.open against loading the text file: R-MAT edge
lists to a ranker, saved, and opened again (with and without verify), with
the first run after each.

Run by hand:  PYTHONPATH=<build dir> .venv/bin/python benchmarks/bench_graph_file.py [--scales 20 22] [--repeat 3]

Every workload runs in a fresh interpreter (its peak RSS, VmHWM, is its own);
the workloads take turns, `--repeat` rounds, and the table shows each phase's
best time. The file is opened with its pages in the page cache (saved just
before), as a file reopened on the same machine is; "rank" is 20 iterations
with no stopping rule, so the first run after open includes the page faults
of mapping the rows in.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import bench_graphs  # noqa: E402

WORKER = textwrap.dedent(r"""
    import json, sys, time
    from norvane import Ranker

    def peak_bytes():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
        return 0

    kind, text, saved, threads, iterations = sys.argv[1:6]
    threads, iterations = int(threads), int(iterations)
    clock = time.perf_counter
    phases = {}
    t = clock()
    if kind == "from_edgelist":
        ranker = Ranker.from_edgelist(text, nodetype=int, threads=threads)
        phases["load"] = clock() - t
        t = clock()
        ranker.save(saved)
        phases["save"] = clock() - t
    else:
        ranker = Ranker.open(saved, threads=threads, verify=kind == "open")
        phases["load"] = clock() - t
    t = clock()
    result = ranker.run(max_iter=iterations, tol=0.0, warn=False)
    phases["rank"] = clock() - t
    t = clock()
    result.top(100)
    phases["top"] = clock() - t
    print(json.dumps({"phases": phases, "peak": peak_bytes(), "edges": ranker.edge_count,
                      "iterations": result.iterations}))
""")

KINDS = ("from_edgelist", "open", "open-noverify")
ITERATIONS = 20


def measure(kind: str, text: Path, saved: Path, threads: int) -> dict:
    done = subprocess.run([sys.executable, "-c", WORKER, kind, str(text), str(saved), str(threads),
                           str(ITERATIONS)], capture_output=True, text=True, env=os.environ.copy())
    if done.returncode != 0:
        raise RuntimeError(f"{kind} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scales", type=int, nargs="+", default=[20, 22])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()
    for scale in args.scales:
        graph = bench_graphs.rmat_graph(scale)
        with tempfile.TemporaryDirectory(dir=BENCH_DIR / "cache") as scratch:
            saved = Path(scratch) / "graph.nvr"
            best: dict[str, dict] = {}
            for _ in range(args.repeat):
                for kind in KINDS:  # from_edgelist first: it writes the file the others open
                    got = measure(kind, graph.path, saved, args.threads)
                    entry = best.setdefault(kind, {"phases": {}, "peak": 0})
                    for phase, seconds in got["phases"].items():
                        entry["phases"][phase] = min(seconds, entry["phases"].get(phase, seconds))
                    entry["peak"] = max(entry["peak"], got["peak"])
            size = saved.stat().st_size
        print(f"\n### R-MAT {scale}: {graph.nodes:,} nodes, {graph.edges:,} edges; "
              f"{graph.path.stat().st_size / 2**20:.0f} MiB of text, a {size / 2**20:.0f} MiB ranker "
              f"file; {args.threads} threads, best of {args.repeat}\n")
        print(f"| workload | load or open s | save s | first {ITERATIONS} iterations s | top-100 s | "
              "peak RSS MiB | open vs from_edgelist |")
        print("|---|---|---|---|---|---|---|")
        load = best["from_edgelist"]["phases"]["load"]
        for kind, entry in best.items():
            phases = entry["phases"]
            save = f"{phases['save']:.3f}" if "save" in phases else ""
            print(f"| {kind} | {phases['load']:.3f} | {save} | {phases['rank']:.3f} | "
                  f"{phases['top']:.4f} | {entry['peak'] / 2**20:.0f} | "
                  f"{phases['load'] / load:.3f} |")


if __name__ == "__main__":
    main()
