"""Graph operations against networkx on the same graph, in one process:
copies, pickling, reversal, views and per-call lookups.

    PYTHONPATH=build/<dir> .venv/bin/python benchmarks/bench_graph_ops.py [--graph FILE] [--repeat N]

Each figure is the minimum of --repeat runs, in seconds; "×" is networkx's
time over norvane's. The per-call rows (`in`, add_edge) show what the
graph's per-call lock costs next to networkx's dict lookups.
"""

import argparse
import copy
import gc
import os
import pathlib
import pickle
import time

import networkx as nx

from norvane.di_graph import DiGraph

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_GRAPH = pathlib.Path(os.environ.get("NORVANE_SNAP_DIR") or HERE.parents[1] / "shared" / "data") \
    / "soc-Slashdot0902.txt.gz"


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--graph", type=pathlib.Path, default=DEFAULT_GRAPH)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    g = DiGraph.read_edgelist(args.graph, nodetype=int)
    G = nx.DiGraph()
    G.add_nodes_from(g.nodes())
    G.add_weighted_edges_from(g.edges(data="weight"))
    names = g.nodes()
    edges = g.edges(data="weight")
    print(f"{args.graph.name}: {g.number_of_nodes():,} nodes, {g.number_of_edges():,} edges\n")

    def build_ours():
        h = DiGraph()
        for u, v, w in edges:
            h.add_edge(u, v, w)

    def build_theirs():
        H = nx.DiGraph()
        for u, v, w in edges:
            H.add_edge(u, v, weight=w)

    rows = [
        ("copy()", lambda: g.copy(), lambda: G.copy()),
        ("reverse()", lambda: g.reverse(), lambda: G.reverse(copy=True)),
        ("subgraph(half the nodes)", lambda: g.subgraph(names[::2]), lambda: G.subgraph(names[::2]).copy()),
        ("pickle.dumps", lambda: pickle.dumps(g, protocol=5), lambda: pickle.dumps(G, protocol=5)),
        ("pickle.loads", (lambda data=pickle.dumps(g, protocol=5): pickle.loads(data)),
         (lambda data=pickle.dumps(G, protocol=5): pickle.loads(data))),
        ("copy.deepcopy", lambda: copy.deepcopy(g), lambda: copy.deepcopy(G)),
        ("list(G.edges)", lambda: list(g.edges), lambda: list(G.edges)),
        ("G.edges(data=True)", lambda: g.edges(data=True), lambda: list(G.edges(data=True))),
        ("list(G.out_degree)", lambda: list(g.out_degree), lambda: list(G.out_degree)),
        ("G[u] for every node", lambda: [g[n] for n in names], lambda: [G[n] for n in names]),
        ("`n in G` for every node", lambda: [n in g for n in names], lambda: [n in G for n in names]),
        ("add_edge for every edge", build_ours, build_theirs),
    ]
    sizes = (len(pickle.dumps(g, protocol=5)), len(pickle.dumps(G, protocol=5)))
    print("| operation | norvane | networkx | × |")
    print("|---|--:|--:|--:|")
    for label, ours, theirs in rows:
        t_ours, t_theirs = best(ours, args.repeat), best(theirs, args.repeat)
        print(f"| {label} | {t_ours:.4f} | {t_theirs:.4f} | {t_theirs / t_ours:.1f} |")
    print(f"\npickled size: norvane {sizes[0] / 1e6:.1f} MB, networkx {sizes[1] / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
