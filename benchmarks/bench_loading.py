"""Graph loading: norvane.di_graph against networkx (and igraph when installed).

Run by hand:  PYTHONPATH=<build dir> .venv/bin/python benchmarks/bench_loading.py [--quick]

Every measurement runs in a fresh interpreter, so that memory figures are the
tool's own: "graph MiB" is the resident set kept by the loaded graph (RSS after
the load minus RSS before it, input data already in memory), "peak MiB" the
high-water mark of the load above the same baseline. Times are the best of a
few loads in that process. Ratios compare tools measured in this same run.

--reader measures read_edgelist on its own: time and peak RSS on the SNAP
graph, R-MAT and 50M lines of one repeated edge; one long line from a file
and through `cat |`; and how late a SIGINT is answered during a big load.
Run it once per build (PYTHONPATH) to compare builds.

The "load + rank" table reads each graph once per tool and ranks it once
(norvane.pagerank, networkx.pagerank, igraph's pagerank), reporting absolute
figures with the interpreter included: the load's time, the RSS after it, and
the peak RSS of load and ranking together.
"""

import argparse
import gzip
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

DATA = pathlib.Path(os.environ.get("NORVANE_SNAP_DIR")
                    or pathlib.Path(__file__).resolve().parents[2] / "shared" / "data")
SLASHDOT = DATA / "soc-Slashdot0902.txt.gz"

WORKER = textwrap.dedent(r"""
    import gc, json, sys, time

    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024
        raise KeyError(key)

    def reset_peak():
        # Writing 5 to clear_refs resets VmHWM to the current RSS.
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass

    tool, task, path, repeats = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    if task == "load_rank":
        if tool == "norvane":
            from norvane.di_graph import DiGraph
            from norvane.pagerank import run_pagerank
            load = lambda: DiGraph.read_edgelist(path, nodetype=int)
            rank = run_pagerank
            count = lambda g: (len(g), g.number_of_edges())
        elif tool == "networkx":
            import networkx as nx
            import scipy.sparse  # networkx's ranking backend, imported before the baseline
            load = lambda: nx.read_edgelist(path, create_using=nx.DiGraph, nodetype=int)
            rank = nx.pagerank
            count = lambda g: (g.number_of_nodes(), g.number_of_edges())
        else:
            import igraph
            load = lambda: igraph.Graph.Read_Edgelist(path, directed=True)
            rank = lambda g: g.pagerank(directed=True)
            count = lambda g: (g.vcount(), g.ecount())
        gc.collect()
        base = status("VmRSS:")
        t0 = time.perf_counter()
        graph = load()
        seconds = time.perf_counter() - t0
        gc.collect()
        loaded = status("VmRSS:")
        t0 = time.perf_counter()
        scores = rank(graph)
        rank_seconds = time.perf_counter() - t0
        nodes, n_edges = count(graph)
        print(json.dumps({"seconds": seconds, "rank_seconds": rank_seconds, "base_bytes": base,
                          "rss_bytes": loaded, "peak_bytes": status("VmHWM:"), "nodes": nodes,
                          "edges": n_edges}))
        sys.exit(0)
    edges = None
    if task in ("add_edges_from", "from_arrays"):
        import numpy as np
        pairs = np.loadtxt(path, dtype=np.int64, comments="#", ndmin=2)
        sources, targets = np.ascontiguousarray(pairs[:, 0]), np.ascontiguousarray(pairs[:, 1])
        edges = list(zip(sources.tolist(), targets.tolist()))
        del pairs

    if tool == "norvane":
        from norvane.di_graph import DiGraph
        if task == "read_edgelist":
            load = lambda: DiGraph.read_edgelist(path, nodetype=int)
        elif task == "add_edges_from":
            def load():
                g = DiGraph()
                g.add_edges_from(edges)
                return g
        else:
            load = lambda: DiGraph.from_arrays(sources, targets)
        count = lambda g: (len(g), g.number_of_edges())
    elif tool == "networkx":
        import networkx as nx
        if task == "read_edgelist":
            load = lambda: nx.read_edgelist(path, create_using=nx.DiGraph, nodetype=int)
        else:
            def load():
                g = nx.DiGraph()
                g.add_edges_from(edges)
                return g
        count = lambda g: (g.number_of_nodes(), g.number_of_edges())
    elif tool == "igraph":
        import igraph
        if task == "read_edgelist":
            load = lambda: igraph.Graph.Read_Edgelist(path, directed=True)
        else:
            load = lambda: igraph.Graph(edges=edges, directed=True)
        count = lambda g: (g.vcount(), g.ecount())

    gc.collect()
    base = status("VmRSS:")
    reset_peak()
    t0 = time.perf_counter()
    graph = load()
    best = time.perf_counter() - t0
    kept = status("VmRSS:") - base
    peak = status("VmHWM:") - base
    nodes, n_edges = count(graph)
    for _ in range(repeats - 1):
        del graph
        gc.collect()
        t0 = time.perf_counter()
        graph = load()
        best = min(best, time.perf_counter() - t0)
    print(json.dumps({"seconds": best, "graph_bytes": kept, "peak_bytes": peak,
                      "nodes": nodes, "edges": n_edges}))
""")


def run(tool, task, path, repeats):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", WORKER, tool, task, str(path), str(repeats)],
                          capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(proc.stdout)


def have(module):
    proc = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True)
    return proc.returncode == 0


def synthetic_edges(path, n_nodes, n_edges, seed=7):
    """A random directed multigraph's edge list (duplicates replace, as in real data)."""
    import numpy as np
    rng = np.random.default_rng(seed)
    # Skewed ids, like the degree spread of real graphs.
    sources = (rng.pareto(1.2, n_edges) * 50).astype(np.int64) % n_nodes
    targets = rng.integers(0, n_nodes, n_edges)
    with open(path, "w") as f:  # no comment line: igraph's reader takes none
        np.savetxt(f, np.column_stack([sources, targets]), fmt="%d", delimiter="\t")


def load_rank_table(graphs, tools):
    rows = [(label, tool, run(tool, "load_rank", path, 1)) for label, path in graphs for tool in tools]
    print(f"\nload + rank, one fresh process each (MiB include the interpreter)\n"
          f"{'graph':<18} {'tool':<9} {'load s':>8} {'x faster':>9} {'rank s':>7} {'base MiB':>9} "
          f"{'RSS MiB':>8} {'B/edge':>7} {'peak MiB':>9} {'peak/nx':>8}")
    reference = {label: r for label, tool, r in rows if tool == "networkx" and "seconds" in r}
    for label, tool, r in rows:
        if "error" in r:
            print(f"{label:<18} {tool:<9} failed: {r['error']}")
            continue
        nx = reference.get(label)
        speedup = f"{nx['seconds'] / r['seconds']:.1f}" if nx else "-"
        peak_share = f"{100 * r['peak_bytes'] / nx['peak_bytes']:.1f}%" if nx else "-"
        print(f"{label:<18} {tool:<9} {r['seconds']:8.2f} {speedup:>9} {r['rank_seconds']:7.2f} "
              f"{r['base_bytes'] / 2**20:9.0f} {r['rss_bytes'] / 2**20:8.0f} "
              f"{(r['rss_bytes'] - r['base_bytes']) / r['edges']:7.1f} {r['peak_bytes'] / 2**20:9.0f} "
              f"{peak_share:>8}")
    print("B/edge: (RSS after the load - RSS before it) / edges; peak/nx: peak RSS over networkx's.")


SIGINT_CHILD = textwrap.dedent(r"""
    import signal, sys, time
    from norvane.di_graph import DiGraph
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job starts with SIGINT ignored
    print("ready", flush=True)
    try:
        DiGraph.read_edgelist(sys.argv[1], nodetype=int)
        print("done", time.monotonic(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
""")

LONG_LINE = textwrap.dedent(r"""
    import sys, time
    from norvane.di_graph import DiGraph
    t0 = time.perf_counter()
    try:
        DiGraph.read_edgelist(sys.argv[1])
        outcome = "read"
    except ValueError as e:
        outcome = "ValueError (line limit)" if "longer than" in str(e) else str(e)
    print(f"{time.perf_counter() - t0:.2f} {outcome}")
""")


def sigint_latency(path, steps):
    """SIGINT sent at `steps` points of a load: [(seconds into the load, seconds until answered)]."""
    import signal
    import time
    load = run("norvane", "read_edgelist", path, 1)
    answered = []
    for k in range(steps):
        proc = subprocess.Popen([sys.executable, "-c", SIGINT_CHILD, str(path)], stdout=subprocess.PIPE, text=True)
        proc.stdout.readline()
        start = time.monotonic()
        time.sleep(load["seconds"] * (k + 0.5) / steps)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        what, when = proc.stdout.readline().split()
        proc.wait()
        if what == "interrupted":
            answered.append((sent - start, float(when) - sent))
    return load["seconds"], answered


def reader_figures(tmp, rmat_scale, repeats):
    files = []
    if SLASHDOT.exists():
        files.append(("soc-Slashdot0902 .gz", SLASHDOT))
    if rmat_scale:
        sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
        import bench_graphs
        files.append((f"rmat-{rmat_scale}", bench_graphs.rmat_graph(rmat_scale).path))
    ones = tmp / "ones.txt"
    with open(ones, "wb") as f:
        for _ in range(50):
            f.write(b"1 2\n" * 1_000_000)
    files.append(("50M lines of '1 2'", ones))
    print(f"\nread_edgelist (nodetype=int), fresh process each; peak is VmHWM over the baseline\n"
          f"{'input':<22} {'seconds':>8} {'peak MiB':>9} {'nodes':>9} {'edges':>10}")
    for label, path in files:
        r = run("norvane", "read_edgelist", path, repeats)
        if "error" in r:
            print(f"{label:<22} failed: {r['error']}")
            continue
        print(f"{label:<22} {r['seconds']:8.2f} {r['peak_bytes'] / 2**20:9.0f} {r['nodes']:9d} {r['edges']:10d}")
    ones.unlink()

    print("\none long line (a name of that many bytes): seconds from a file and through cat")
    for megabytes in (60, 200):
        path = tmp / f"line{megabytes}.txt"
        with open(path, "wb") as f:
            f.write(b"a" * (megabytes * 10**6) + b" b\n1 2\n")
        direct = subprocess.run([sys.executable, "-c", LONG_LINE, str(path)], capture_output=True, text=True)
        piped = subprocess.run(f"cat {path} | {sys.executable} -c '{LONG_LINE}' /dev/stdin", shell=True,
                               capture_output=True, text=True)
        print(f"  {megabytes} MB: file {direct.stdout.strip() or direct.stderr[-200:]}; "
              f"cat | {piped.stdout.strip() or piped.stderr[-200:]}")
        path.unlink()

    if rmat_scale:
        seconds, answered = sigint_latency(files[-2][1], 12)
        if not answered:
            print("\nSIGINT: every load finished before it was answered")
            return
        late = [round(a, 3) for _, a in answered]
        print(f"\nSIGINT during a {seconds:.2f} s load of rmat-{rmat_scale}, at {len(answered)} points: answered "
              f"after at most {max(late):.3f} s (median {sorted(late)[len(late) // 2]:.3f} s): {late}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller synthetic graph, fewer repeats")
    parser.add_argument("--rmat", type=int, default=20, metavar="SCALE",
                        help="R-MAT scale of the load + rank table (edge factor 16; 0: leave it out)")
    parser.add_argument("--only-load-rank", action="store_true", help="print only the load + rank table")
    parser.add_argument("--reader", action="store_true",
                        help="only read_edgelist's own figures: memory, long lines, pipes, SIGINT")
    args = parser.parse_args()
    repeats, slow_repeats = (2, 1) if args.quick else (5, 2)
    n_synthetic = 1_000_000 if args.quick else 4_000_000

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench_loading_"))
    if args.reader:
        reader_figures(tmp, args.rmat, 3 if args.quick else 5)
        return
    graphs = []
    if SLASHDOT.exists():
        # igraph's reader takes no comments and no gzip: a plain copy without them,
        # for every tool alike; norvane also reads the .gz file itself.
        plain = tmp / "soc-Slashdot0902.edges"
        with gzip.open(SLASHDOT, "rt") as src, open(plain, "w") as dst:
            dst.writelines(line for line in src if not line.startswith("#"))
        graphs.append(("soc-Slashdot0902", plain, SLASHDOT))
    synthetic = tmp / "synthetic.edges"
    synthetic_edges(synthetic, n_synthetic // 4, n_synthetic)
    graphs.append((f"synthetic {n_synthetic // 10**6}M", synthetic, None))

    tools = ["norvane", "networkx"] + (["igraph"] if have("igraph") else [])
    if "igraph" not in tools:
        print("igraph: not installed, left out")

    ranked = [(label, plain) for label, plain, _ in graphs if label == "soc-Slashdot0902"]
    if args.rmat:
        # Graph500 R-MAT (a=0.57, b=0.19, c=0.19), cached under benchmarks/cache.
        sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
        import bench_graphs
        ranked.append((f"rmat-{args.rmat}", bench_graphs.rmat_graph(args.rmat).path))
    load_rank_table(ranked, tools)
    if args.only_load_rank:
        return

    rows = []
    for label, plain, gz in graphs:
        for task in ("read_edgelist", "add_edges_from", "from_arrays"):
            for tool in tools:
                if task == "from_arrays" and tool != "norvane":
                    continue
                result = run(tool, task, plain, slow_repeats if tool == "networkx" else repeats)
                rows.append((label, task, tool, result))
                if task == "read_edgelist" and tool == "norvane" and gz:
                    rows.append((label, "read_edgelist .gz", tool, run(tool, task, gz, repeats)))

    print(f"\n{'graph':<18} {'task':<18} {'tool':<9} {'seconds':>8} {'x faster':>9} "
          f"{'graph MiB':>9} {'B/edge':>7} {'peak MiB':>9}")
    reference = {}
    for label, task, tool, r in rows:
        if tool == "networkx" and "seconds" in r:
            reference[label, task.split(" ")[0]] = r["seconds"]
    for label, task, tool, r in rows:
        if "error" in r:
            print(f"{label:<18} {task:<18} {tool:<9} failed: {r['error']}")
            continue
        nx_time = reference.get((label, task.split(" ")[0]))
        if nx_time is None and task == "from_arrays":
            nx_time = reference.get((label, "add_edges_from"))
        speedup = f"{nx_time / r['seconds']:.1f}" if nx_time else "-"
        print(f"{label:<18} {task:<18} {tool:<9} {r['seconds']:8.3f} {speedup:>9} "
              f"{r['graph_bytes'] / 2**20:9.1f} {r['graph_bytes'] / r['edges']:7.0f} "
              f"{r['peak_bytes'] / 2**20:9.1f}")
    print("\n'x faster' is networkx's time for the same task over the tool's (from_arrays: over"
          " networkx's add_edges_from). Edges counted after duplicates merged:")
    for label, task, tool, r in rows:
        if task == "read_edgelist" and "nodes" in r:
            print(f"  {label} {tool}: {r['nodes']} nodes, {r['edges']} edges")

    print()
    for label, _, _ in graphs:
        ours = {t: r for (l, t, tool, r) in rows if l == label and tool == "norvane" and "seconds" in r}
        for task, target in (("read_edgelist", 10), ("add_edges_from", 3)):
            nx_time = reference.get((label, task))
            if nx_time and task in ours:
                ratio = nx_time / ours[task]["seconds"]
                print(f"{'PASS' if ratio >= target else 'MISS'}  {label}: {task} {ratio:.1f}x networkx "
                      f"(target {target}x)")


if __name__ == "__main__":
    main()
