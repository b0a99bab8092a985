"""nx.pagerank(G, backend="norvane") against nx.pagerank(G) on the same networkx graph.

Run by hand (norvane must be installed with its entry points, or the
entry points put on the path as tests/test_nx_backend.py does):

    .venv/bin/python benchmarks/bench_nx_backend.py [--scale 20] [--repeats 3] [--json out.json]

The graph is an nx.DiGraph built from the cached R-MAT arrays of
bench_graphs.py: nodes 0..n-1 added in that order, each edge with a random
weight in [0.5, 1.5) (--unweighted: no weight attribute, every edge counts 1),
and by default the node labels scattered by a fixed random permutation, so
consecutive edges of the list join unrelated nodes and networkx's dicts are
walked in no memory order (--ids ordered keeps the cached labels, the edge
list sorted by source). In one process and on that one graph it times:

- networkx: nx.pagerank(G) with networkx's own implementation (it builds a
  scipy matrix from the graph on every call);
- cold: the first nx.pagerank(G, backend="norvane") on the graph, with its
  cache emptied: the walk of the adjacency dicts into edge columns, the check
  of the out-weight sums, the compact Ranker's snapshot of the transition
  rows, the iteration and the result dict;
- warm: the next calls, which find the converted graph and its Ranker in the
  graph's cache;
- the cold call's parts on their own (the walk into columns, the backend's
  check of the out-weight sums, the Ranker's snapshot, the run, the result
  dict), the time just to iterate G._adj and read every weight in Python
  (for scale), DiGraph.from_networkx (what the link-analysis functions
  convert with), and cold/warm with the engine on one thread (networkx uses
  one).

Imports and first-call set-up of both libraries happen on a small graph
before any timing. Ratios are networkx's time over the backend's in this run.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import time
import warnings
from pathlib import Path

import networkx as nx
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_graphs import load_arrays, rmat_graph  # noqa: E402


def timed(call):
    gc.collect()
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def build_graph(scale: int, scattered: bool, weighted: bool) -> tuple[nx.DiGraph, float]:
    graph_file = rmat_graph(scale)
    src, dst, n = load_arrays(graph_file.arrays)
    rng = np.random.default_rng(20261219)
    if scattered:
        labels = rng.permutation(n)
        src, dst = labels[src], labels[dst]
    start = time.perf_counter()
    G = nx.DiGraph()
    G.add_nodes_from(range(n))
    if weighted:
        weights = rng.random(len(src)) + 0.5
        G.add_weighted_edges_from(zip(src.tolist(), dst.tolist(), weights.tolist()))
    else:
        G.add_edges_from(zip(src.tolist(), dst.tolist()))
    return G, time.perf_counter() - start


def max_difference(a: dict, b: dict) -> float:
    assert list(a) == list(b), "the results list the nodes in different orders"
    keys = list(a)
    return float(np.max(np.abs(np.fromiter((a[k] for k in keys), float, len(keys))
                               - np.fromiter((b[k] for k in keys), float, len(keys)))))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3, help="warm calls to time (the best counts)")
    parser.add_argument("--rounds", type=int, default=2,
                        help="rounds of networkx, then the backend cold and warm (the best of each counts)")
    parser.add_argument("--ids", choices=("scattered", "ordered"), default="scattered")
    parser.add_argument("--unweighted", action="store_true")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    args = parser.parse_args()

    if "norvane" not in nx.utils.backends.backends:
        sys.exit("the norvane networkx backend is not installed (pip install . registers it)")
    from norvane import di_graph
    from norvane.di_graph import DiGraph
    from norvane.nx_backend import _Columns

    nx.config.warnings_to_ignore.add("cache")
    warnings.simplefilter("ignore", UserWarning)
    small = nx.gnp_random_graph(200, 0.05, directed=True, seed=1)
    nx.pagerank(small)
    nx.pagerank(small, backend="norvane")

    G, build_seconds = build_graph(args.scale, args.ids == "scattered", not args.unweighted)
    threads = len(os.sched_getaffinity(0))
    edges = G.number_of_edges()
    print(f"R-MAT scale {args.scale}, {'unweighted' if args.unweighted else 'weighted'}, "
          f"{args.ids} ids: {G.number_of_nodes():,} nodes, {edges:,} edges "
          f"(nx.DiGraph built in {build_seconds:.1f} s); engine threads: {threads}", flush=True)

    def cold_and_warm(threads_setting):
        nx.config.backends.norvane.threads = threads_setting
        G.__networkx_cache__.clear()
        cold, ours = timed(lambda: nx.pagerank(G, backend="norvane"))
        warm = min(timed(lambda: nx.pagerank(G, backend="norvane"))[0] for _ in range(args.repeats))
        return cold, warm, ours

    # Interleaved, so that a change in the machine's load falls on both sides.
    nx_seconds, cold_seconds, warm_seconds, cold_1_seconds, warm_1_seconds = [], [], [], [], []
    for round_ in range(args.rounds):
        seconds, expected = timed(lambda: nx.pagerank(G, backend="networkx"))
        nx_seconds.append(seconds)
        cold, warm, ours = cold_and_warm(None)
        cold_seconds.append(cold)
        warm_seconds.append(warm)
        cold_1, warm_1, ours_1 = cold_and_warm(1)
        cold_1_seconds.append(cold_1)
        warm_1_seconds.append(warm_1)
        assert ours_1 == ours, "one thread and many give different scores"
        print(f"round {round_ + 1}: networkx {seconds:.3f} s, cold {cold:.3f} s, warm {warm:.3f} s, "
              f"cold on 1 thread {cold_1:.3f} s, warm on 1 thread {warm_1:.3f} s", flush=True)
    t_nx, t_cold, t_warm = min(nx_seconds), min(cold_seconds), min(warm_seconds)
    t_cold_1, t_warm_1 = min(cold_1_seconds), min(warm_1_seconds)
    difference = max_difference(ours, expected)
    nx.config.backends.norvane.threads = None
    G.__networkx_cache__.clear()

    def python_walk():
        total = 0.0
        for neighbours in G._adj.values():
            for data in neighbours.values():
                total += data.get("weight", 1)
        return total

    t_columns, columns = timed(lambda: _Columns(G, "weight", threads))
    t_check, _ = timed(columns.out_weight_problem)
    t_snapshot, ranker = timed(lambda: columns.ranker(threads))
    t_run, result = timed(lambda: ranker.run(warn=False))
    t_dict, _ = timed(lambda: di_graph._scores_dict(columns.names, result.array))
    del columns, ranker, result
    t_python_walk, _ = timed(python_walk)
    t_graph, _ = timed(lambda: DiGraph.from_networkx(G))

    rows = [
        ("networkx", t_nx, None),
        (f"norvane cold, {threads} threads", t_cold, t_nx / t_cold),
        (f"norvane warm, {threads} threads", t_warm, t_nx / t_warm),
        ("norvane cold, 1 thread", t_cold_1, t_nx / t_cold_1),
        ("norvane warm, 1 thread", t_warm_1, t_nx / t_warm_1),
        ("  cold: adjacency walked into columns (native)", t_columns, None),
        ("  cold: out-weight sums checked", t_check, None),
        ("  cold: compact Ranker (snapshot)", t_snapshot, None),
        ("  cold: run", t_run, None),
        ("  cold: scores dict (native)", t_dict, None),
        ("G._adj and its weights iterated in Python", t_python_walk, None),
        ("DiGraph.from_networkx (link analysis)", t_graph, None),
    ]
    print()
    print("| call | seconds | ns per edge | networkx / this |")
    print("|---|--:|--:|--:|")
    for label, seconds, ratio in rows:
        print(f"| {label} | {seconds:.3f} | {seconds / edges * 1e9:,.0f} | "
              f"{'' if ratio is None else f'{ratio:.1f}x'} |")
    print(f"\nmax |score difference| vs networkx: {difference:.2e}")
    print(f"targets: cold >= 10x: {'met' if t_nx / t_cold >= 10 else 'NOT met'}; "
          f"warm >= 300x: {'met' if t_nx / t_warm >= 300 else 'NOT met'}; "
          f"difference <= 1e-12: {'met' if difference <= 1e-12 else 'NOT met'}")
    if args.json:
        args.json.write_text(json.dumps({
            "scale": args.scale, "ids": args.ids, "weighted": not args.unweighted,
            "nodes": G.number_of_nodes(), "edges": edges,
            "threads": threads, "rounds": args.rounds, "networkx": t_nx, "cold": t_cold, "warm": t_warm,
            "cold_1_thread": t_cold_1, "warm_1_thread": t_warm_1, "columns": t_columns,
            "python_walk": t_python_walk, "from_networkx": t_graph,
            "out_weight_check": t_check,
            "snapshot": t_snapshot, "run": t_run, "scores_dict": t_dict,
            "max_difference": difference}, indent=2))


if __name__ == "__main__":
    main()
