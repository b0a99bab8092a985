"""HITS, eigenvector and Katz centrality: norvane against networkx, igraph and NetworKit.

Run by hand:

    .venv/bin/python benchmarks/bench_link_analysis.py [--scale 16] [--repeats 3] [--out FILE.md]

The graph is the cached R-MAT graph of bench_graphs.py at --scale (edge
factor 16, repeated edges merged), unweighted, as an nx.DiGraph with nodes
0..n-1 and as a norvane DiGraph built from the same arrays. Each measure
runs with networkx's defaults except Katz's alpha, which is half the
reciprocal of the largest in- or out-degree (networkx's 0.1 diverges on a
graph whose spectral radius is above 10; below that bound it cannot).

Timed, interleaved in every repeat (one call of each tool in turn, the best
and the median of --repeats kept), on the same graph:

- networkx: nx.hits (scipy sparse products), nx.eigenvector_centrality and
  nx.katz_centrality (pure Python), nx.eigenvector_centrality_numpy (ARPACK);
- norvane cold: norvane.<measure>(graph), which reads its rows from the
  graph first, on every core and on one thread;
- norvane warm: the same call on a Ranker, whose rows stay from one call to
  the next;
- backend warm: nx.<measure>(G, backend="norvane") once the conversion is in
  G's cache;
- igraph (hub_score / authority_score, eigenvector_centrality: ARPACK) and
  NetworKit (EigenvectorCentrality, KatzCentrality) where installed. Their
  stopping rules differ from networkx's; the agreement column says how far
  their scores are from networkx's, after the same normalisation.

Ratios are networkx's time over each tool's, in this run. networkx's pure
Python measures are slow: at scale 16 one call takes tens of seconds.
"""

from __future__ import annotations

import argparse
import gc
import os
import platform
import statistics
import sys
import time
import warnings
from pathlib import Path

import networkx as nx
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_graphs import load_arrays, rmat_graph  # noqa: E402

import norvane  # noqa: E402
from norvane.di_graph import DiGraph  # noqa: E402
from norvane.engine import Ranker  # noqa: E402


def timed(call):
    gc.collect()
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def gap(ours: dict, theirs: dict, scale_to_sum: bool = False) -> float:
    """Largest absolute difference after the same normalisation (sum 1 or Euclidean norm 1)."""
    keys = list(theirs)
    a = np.array([ours[k] for k in keys], dtype=float)
    b = np.array([theirs[k] for k in keys], dtype=float)
    if scale_to_sum:
        a, b = a / a.sum(), b / b.sum()
    else:
        a, b = a / np.linalg.norm(a), b / np.linalg.norm(b)
    return float(np.max(np.abs(a - b)))


def optional(name: str):
    try:
        return __import__(name)
    except ImportError:
        return None


def tools(G: nx.DiGraph, graph: DiGraph, src: np.ndarray, dst: np.ndarray, n: int, alpha: float,
          threads: int) -> dict[str, dict[str, object]]:
    """measure -> tool -> a call returning networkx-shaped scores (hits: the authorities)."""
    ranker_all = Ranker(graph, threads=threads)
    ranker_one = Ranker(graph, threads=1)
    katz = {"alpha": alpha}
    table: dict[str, dict[str, object]] = {
        "hits": {
            "networkx": lambda: nx.hits(G)[1],
            "norvane cold": lambda: norvane.hits(graph, threads=threads).authorities.scores,
            "norvane cold, 1 thread": lambda: norvane.hits(graph, threads=1).authorities.scores,
            "norvane warm": lambda: ranker_all.hits().authorities.scores,
            "norvane warm, 1 thread": lambda: ranker_one.hits().authorities.scores,
            "backend warm": lambda: nx.hits(G, backend="norvane")[1],
        },
        "eigenvector": {
            "networkx": lambda: nx.eigenvector_centrality(G),
            "networkx numpy": lambda: nx.eigenvector_centrality_numpy(G, backend="networkx"),
            "norvane cold": lambda: norvane.eigenvector_centrality(graph, threads=threads).scores,
            "norvane cold, 1 thread": lambda: norvane.eigenvector_centrality(graph, threads=1).scores,
            "norvane warm": lambda: ranker_all.eigenvector_centrality().scores,
            "norvane warm, 1 thread": lambda: ranker_one.eigenvector_centrality().scores,
            "backend warm": lambda: nx.eigenvector_centrality(G, backend="norvane"),
        },
        "katz": {
            "networkx": lambda: nx.katz_centrality(G, **katz),
            "norvane cold": lambda: norvane.katz_centrality(graph, threads=threads, **katz).scores,
            "norvane cold, 1 thread": lambda: norvane.katz_centrality(graph, threads=1, **katz).scores,
            "norvane warm": lambda: ranker_all.katz_centrality(**katz).scores,
            "norvane warm, 1 thread": lambda: ranker_one.katz_centrality(**katz).scores,
            "backend warm": lambda: nx.katz_centrality(G, backend="norvane", **katz),
        },
    }
    if "norvane" not in nx.utils.backends.backends:
        for calls in table.values():
            del calls["backend warm"]
    ig = optional("igraph")
    if ig is not None:
        h = ig.Graph(n=n, edges=np.column_stack([src, dst]).tolist(), directed=True)
        table["hits"]["igraph"] = lambda: dict(enumerate(h.authority_score()))
        table["eigenvector"]["igraph"] = lambda: dict(enumerate(h.eigenvector_centrality(directed=True)))
    nk = optional("networkit")
    if nk is not None:
        nk.setNumberOfThreads(threads)
        k = nk.Graph(n, directed=True)
        for u, v in zip(src.tolist(), dst.tolist()):
            k.addEdge(u, v)

        def nk_run(algorithm):
            algorithm.run()
            return dict(enumerate(algorithm.scores()))

        table["eigenvector"]["NetworKit"] = lambda: nk_run(nk.centrality.EigenvectorCentrality(k))
        table["katz"]["NetworKit"] = lambda: nk_run(nk.centrality.KatzCentrality(k, alpha))
    return table


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=16)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", type=Path)
    args = parser.parse_args(argv)
    warnings.simplefilter("ignore")
    nx.config.warnings_to_ignore.add("cache")
    threads = len(os.sched_getaffinity(0))

    graph_file = rmat_graph(args.scale)
    src, dst, n = load_arrays(graph_file.arrays)
    G = nx.DiGraph()
    G.add_nodes_from(range(n))
    G.add_edges_from(zip(src.tolist(), dst.tolist()))
    graph = DiGraph.from_networkx(G, weight=None)
    degrees = max(max(d for _, d in G.in_degree()), max(d for _, d in G.out_degree()))
    alpha = 0.5 / degrees

    # Imports and first-call set-up of every tool on a small graph.
    small = nx.gnp_random_graph(50, 0.1, seed=1, directed=True)
    for measure in tools(small, DiGraph.from_networkx(small, weight=None), np.array([0]),
                         np.array([1]), 50, 0.01, threads).values():
        for call in measure.values():
            try:
                call()
            except Exception:  # a tool that fails here fails again below, and says why
                pass

    table = tools(G, graph, src, dst, n, alpha, threads)
    times: dict[tuple[str, str], list[float]] = {}
    scores: dict[tuple[str, str], dict] = {}
    failures: dict[tuple[str, str], str] = {}
    for _ in range(args.repeats):
        for measure, calls in table.items():
            for tool, call in calls.items():
                key = (measure, tool)
                if key in failures:
                    continue
                try:
                    seconds, result = timed(call)
                except Exception as error:
                    failures[key] = f"{type(error).__name__}: {error}"
                    continue
                times.setdefault(key, []).append(seconds)
                scores[key] = result

    lines = [f"# Link analysis: R-MAT scale {args.scale} ({n:,} nodes, {len(src):,} edges, unweighted)",
             "",
             f"`benchmarks/bench_link_analysis.py --scale {args.scale} --repeats {args.repeats}`, "
             f"{platform.processor() or platform.machine()}, {threads} threads for norvane's "
             f"default, Katz alpha = {alpha:.3g}. Times: best of {args.repeats} interleaved calls "
             "(median beside it); ratio: networkx's best time over the tool's; gap: the largest "
             "absolute difference from networkx's scores after the same normalisation.",
             ""]
    for measure, calls in table.items():
        base = min(times.get((measure, "networkx"), [float("nan")]))
        lines += [f"## {measure}", "", "| tool | best (s) | median (s) | vs networkx | gap |",
                  "|---|---:|---:|---:|---:|"]
        reference = scores.get((measure, "networkx"))
        for tool in calls:
            key = (measure, tool)
            if key in failures:
                lines.append(f"| {tool} | failed: {failures[key][:80]} | | | |")
                continue
            best, median = min(times[key]), statistics.median(times[key])
            difference = (gap(scores[key], reference, scale_to_sum=measure == "hits")
                          if reference is not None else float("nan"))
            lines.append(f"| {tool} | {best:.4f} | {median:.4f} | {base / best:.1f}x | {difference:.1e} |")
        lines.append("")
    missing = [name for name in ("igraph", "networkit") if optional(name) is None]
    if missing:
        lines += [f"Not installed, so not measured: {', '.join(missing)}.", ""]
    text = "\n".join(lines)
    print(text)
    if args.out:
        args.out.write_text(text + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
