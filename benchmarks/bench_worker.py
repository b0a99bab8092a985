"""One tool on one graph, in a process of its own (run by run_benchmarks.py).

    python bench_worker.py TOOL EDGE_LIST NPZ OUT_JSON SCORES_NPY [--threads K] [--repeat R]

Order matters for the memory figures: the tool's imports, then the load, then
the two timed rankings, and only then the peak RSS is read. Everything after
that (the tight run for the agreement check, norvane's extra measurements) may
allocate freely. Scores are written as float64 indexed by the file's node id.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import resource
import sys
import time
import traceback

DEFAULT = {"alpha": 0.85, "tol": 1e-6, "max_iter": 100}
FIXED_ITERATIONS = 50
TIGHT_TOL = 1e-12          # per node, under the shared N * tol stopping rule
TIGHT_MAX_ITER = 10_000
REPEAT_BUDGET_S = 5.0      # a ranking that takes longer than this is timed once

clock = time.perf_counter


def status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def rss_kb() -> int:
    return status_kb("VmRSS")


def peak_kb() -> int:
    # VmHWM rather than ru_maxrss: across exec the kernel carries the parent's
    # high-water mark into ru_maxrss (and with vfork it is the whole parent's),
    # so the driver's own peak would leak into every worker's figure.
    return status_kb("VmHWM")


def reset_peak() -> bool:
    """Restarts the kernel's RSS high-water mark (VmHWM)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def trim_heap() -> None:
    # Hands freed heap pages back to the system, so that a following call's
    # allocations show up in RSS instead of reusing pages the load left behind.
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def best_time(fn, repeat: int):
    """Minimum wall time over up to `repeat` calls, and the last call's value."""
    best = float("inf")
    total = 0.0
    value = None
    for _ in range(max(1, repeat)):
        value = None
        gc.collect()
        start = clock()
        value = fn()
        elapsed = clock() - start
        best = min(best, elapsed)
        total += elapsed
        if total + elapsed > REPEAT_BUDGET_S:
            break
    return best, value


def save_scores(path: str, n: int, node_ids, values) -> None:
    import numpy as np
    scores = np.full(n, np.nan)
    scores[np.asarray(node_ids, dtype=np.int64)] = np.asarray(values, dtype=np.float64)
    np.save(path, scores)


# Each tool: load(path) -> graph, then rank(graph, mode) -> (scores or None, iterations or None, note)
# with mode one of "default", "fixed", "tight". A rank that returns the string
# "unsupported" in place of the tuple means the tool cannot run that mode.

class Norvane:
    name = "norvane"

    def __init__(self, threads: int):
        from norvane.di_graph import DiGraph
        from norvane.pagerank import run_pagerank
        import norvane
        self.DiGraph, self.run_pagerank = DiGraph, run_pagerank
        module_dir = os.path.dirname(norvane.__file__)
        built = max((os.path.getmtime(os.path.join(module_dir, f)) for f in os.listdir(module_dir)
                     if f.endswith(".so")), default=0.0)
        self.info = {"module": module_dir, "version": norvane.__version__,
                     "built": time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(built)) if built else "?"}

    def load(self, path):
        return self.DiGraph.read_edgelist(path, nodetype=int)

    def kwargs(self, mode, n):
        if mode == "default":
            return dict(DEFAULT)
        if mode == "fixed":
            return {"alpha": 0.85, "tol": 0.0, "max_iter": FIXED_ITERATIONS}
        return {"alpha": 0.85, "tol": TIGHT_TOL, "max_iter": TIGHT_MAX_ITER}

    def rank(self, g, mode, n):
        scores = self.run_pagerank(g, **self.kwargs(mode, n))
        return scores, None, ""

    def to_array(self, scores):
        return list(scores.keys()), list(scores.values())


class NorvaneEngine(Norvane):
    """norvane.rank: the one-call form of the prepared engine (snapshot, then
    iterate on `threads` native threads), as a new user calls it."""
    name = "norvane-engine"

    def __init__(self, threads: int):
        super().__init__(threads)
        import norvane
        self.rank_fn = norvane.rank
        self.threads = threads if threads > 0 else None
        self.info["threads"] = threads if threads > 0 else len(os.sched_getaffinity(0))

    def rank(self, g, mode, n):
        result = self.rank_fn(g, threads=self.threads, warn=False, **self.kwargs(mode, n))
        return result.scores, result.iterations, "" if result.converged or mode == "fixed" else "not converged"


class NetworkX:
    name = "networkx"

    def __init__(self, threads: int):
        import networkx as nx
        import scipy.sparse  # noqa: F401  (nx.pagerank's backend; not billed to the first call)
        self.nx = nx
        self.info = {"version": nx.__version__}

    def load(self, path):
        return self.nx.read_edgelist(path, create_using=self.nx.DiGraph, nodetype=int)

    def rank(self, g, mode, n):
        nx = self.nx
        if mode == "default":
            kw = dict(DEFAULT)
        elif mode == "fixed":
            kw = {"alpha": 0.85, "tol": 0.0, "max_iter": FIXED_ITERATIONS}
        else:
            kw = {"alpha": 0.85, "tol": TIGHT_TOL, "max_iter": TIGHT_MAX_ITER}
        try:
            return nx.pagerank(g, **kw), None, ""
        except nx.PowerIterationFailedConvergence:
            # With tol=0 this is the expected way out after exactly max_iter iterations.
            return None, kw["max_iter"], "" if mode == "fixed" else "did not converge"

    def to_array(self, scores):
        return list(scores.keys()), list(scores.values())


class IGraph:
    name = "igraph"

    def __init__(self, threads: int):
        import igraph
        self.ig = igraph
        self.info = {"version": igraph.__version__}

    def load(self, path):
        return self.ig.Graph.Read_Edgelist(path, directed=True)

    def rank(self, g, mode, n):
        if mode == "fixed":
            return "unsupported"
        # PRPACK takes neither a tolerance nor an iteration limit; the tight run
        # is the same call.
        scores = g.pagerank(damping=0.85, directed=True, implementation="prpack")
        return scores, None, "PRPACK"

    def to_array(self, scores):
        return range(len(scores)), scores


class NetworKit:
    name = "networkit"

    def __init__(self, threads: int):
        import networkit as nk
        self.nk = nk
        self.threads = threads if threads > 0 else nk.getMaxNumberOfThreads()
        nk.setNumberOfThreads(self.threads)
        # getCurrentNumberOfThreads() is omp_get_num_threads(), 1 outside a parallel region.
        self.info = {"version": nk.__version__, "threads": nk.getMaxNumberOfThreads()}

    def load(self, path):
        return self.nk.graphio.EdgeListReader(" ", 0, directed=True).read(path)

    def rank(self, g, mode, n):
        nk = self.nk
        # NetworKit stops on the plain L1 change; scaling by n gives it the same
        # stopping point as the N * tol rule of networkx and norvane.
        if mode == "default":
            tol, max_iter = n * DEFAULT["tol"], DEFAULT["max_iter"]
        elif mode == "fixed":
            tol, max_iter = 0.0, FIXED_ITERATIONS
        else:
            tol, max_iter = n * TIGHT_TOL, TIGHT_MAX_ITER
        pr = nk.centrality.PageRank(g, damp=0.85, tol=tol,
                                    distributeSinks=nk.centrality.SinkHandling.DistributeSinks)
        pr.norm = nk.centrality.Norm.L1_NORM
        pr.maxIterations = max_iter
        pr.run()
        return pr.scores(), pr.numberOfIterations(), ""

    def to_array(self, scores):
        return range(len(scores)), scores


class ScikitNetwork:
    name = "sknetwork"

    def __init__(self, threads: int):
        import sknetwork
        from sknetwork.data import from_csv
        from sknetwork.ranking import PageRank
        self.from_csv, self.PageRank = from_csv, PageRank
        self.info = {"version": sknetwork.__version__}

    def load(self, path):
        return self.from_csv(str(path), delimiter=" ", directed=True, weighted=False, matrix_only=True)

    def rank(self, adjacency, mode, n):
        # Plain L1 change of the renormalised vector, so tol is scaled by n as for NetworKit.
        if mode == "default":
            tol, n_iter = n * DEFAULT["tol"], DEFAULT["max_iter"]
        elif mode == "fixed":
            tol, n_iter = 0.0, FIXED_ITERATIONS
        else:
            tol, n_iter = n * TIGHT_TOL, TIGHT_MAX_ITER
        pr = self.PageRank(damping_factor=0.85, solver="piteration", n_iter=n_iter, tol=tol)
        return pr.fit_predict(adjacency), None, ""

    def to_array(self, scores):
        return range(len(scores)), scores


TOOLS = {cls.name: cls for cls in (Norvane, NorvaneEngine, NetworkX, IGraph, NetworKit, ScikitNetwork)}


def norvane_extras(tool: Norvane, g, npz_path: str, repeat: int, out: dict, default_scores) -> None:
    """Iteration count, Python-side share, working memory and the CSR product, on the same graph."""
    import numpy as np
    from scipy import sparse

    run = tool.run_pagerank
    slots = g.slot_count
    edges = g.number_of_edges()
    n = len(g)
    ex = out["extras"] = {"slots": slots, "nodes": n, "edges": edges}

    # Iterations of the default call: the smallest max_iter that reproduces its
    # result bit for bit (later iterations would change it).
    reference = list(default_scores.values())
    cap = DEFAULT["max_iter"]

    def same(k):
        return list(run(g, max_iter=k).values()) == reference

    lo, hi = 0, 1
    while hi < cap and not same(hi):
        lo, hi = hi, min(2 * hi, cap)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if same(mid):
            hi = mid
        else:
            lo = mid
    out["default"]["iterations"] = hi
    del default_scores, reference


    # A call's working memory: the high-water mark of a 50-iteration call over
    # the RSS just before it. The result dict is made after the native buffers
    # are released, but freed heap pages stay resident, so the mark holds both;
    # the dict's own size (the keys are the graph's names) is taken out after.
    trim_heap()
    if reset_peak():
        before = rss_kb()
        result = run(g, alpha=0.85, tol=0.0, max_iter=FIXED_ITERATIONS)
        ex["call_peak_bytes"] = (status_kb("VmHWM") - before) * 1024
        ex["result_bytes"] = sys.getsizeof(result) + sum(sys.getsizeof(v) for v in result.values())
        del result
        result0 = None
        trim_heap()
        reset_peak()
        before = rss_kb()
        result0 = run(g, max_iter=0)
        ex["call0_peak_bytes"] = (status_kb("VmHWM") - before) * 1024
        del result0
    trim_heap()

    # The Python side of a call: the same node names in a graph without edges,
    # where building the rows costs next to nothing.
    bare = tool.DiGraph()
    bare.add_nodes_from(range(n))
    ex["t_python_side_s"], _ = best_time(lambda: run(bare, max_iter=0), repeat)
    del bare

    # scipy's product with the same normalised transition matrix, 50 times.
    src, dst, n_file = (lambda z: (z["src"], z["dst"], int(z["n"])))(np.load(npz_path))
    out_deg = np.bincount(src, minlength=n_file).astype(np.float64)
    a = sparse.csr_array((1.0 / out_deg[src], (src, dst)), shape=(n_file, n_file))
    a_t = a.T.tocsr()
    x = np.full(n_file, 1.0 / n_file)

    def product_loop(matrix):
        def loop():
            y = x
            for _ in range(FIXED_ITERATIONS):
                y = matrix @ x
            return y
        return loop

    def timed(fn):
        gc.collect()
        start = clock()
        fn()
        return clock() - start

    # The four are timed in turn, round after round, so that a change in the
    # machine's load (memory bandwidth above all) hits them alike; minima kept.
    contenders = {
        "t_fixed_s": lambda: run(g, alpha=0.85, tol=0.0, max_iter=FIXED_ITERATIONS),
        "t_iter0_s": lambda: run(g, max_iter=0),
        "csr_AT_x_s": product_loop(a.T),        # A.T @ x: scipy's transposed view (CSC)
        "csr_gather_s": product_loop(a_t),      # (A.T as CSR) @ x: a row gather like norvane's
    }
    times = {key: [] for key in contenders}
    for _ in range(max(1, repeat)):
        for key, fn in contenders.items():
            times[key].append(timed(fn))
    for key, values in times.items():
        ex[key] = min(values)
    ex["csr_AT_x_iter_s"] = ex.pop("csr_AT_x_s") / FIXED_ITERATIONS
    ex["csr_gather_iter_s"] = ex.pop("csr_gather_s") / FIXED_ITERATIONS
    ex["rounds"] = max(1, repeat)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("tool", choices=sorted(TOOLS))
    ap.add_argument("edge_list")
    ap.add_argument("npz")
    ap.add_argument("out_json")
    ap.add_argument("scores_npy")
    ap.add_argument("--nodes", type=int, required=True)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip-tight", action="store_true")
    args = ap.parse_args(argv)

    out: dict = {"tool": args.tool, "threads": args.threads, "status": "ok"}

    def dump():
        with open(args.out_json, "w") as f:
            json.dump(out, f)

    stage = "import"
    try:
        try:
            tool = TOOLS[args.tool](args.threads)
        except ImportError as exc:
            out["status"] = "missing"
            out["error"] = f"{type(exc).__name__}: {exc}"
            dump()
            return 0
        out["info"] = tool.info
        n = args.nodes
        out["rss_base_kb"] = rss_kb()

        stage = "load"
        start = clock()
        g = tool.load(args.edge_list)
        out["load_s"] = clock() - start
        gc.collect()
        out["rss_load_kb"] = rss_kb()

        results = {}
        for mode in ("default", "fixed"):
            stage = f"rank {mode}"
            t, value = best_time(lambda: tool.rank(g, mode, n), args.repeat)
            if value == "unsupported":
                out[mode] = {"supported": False}
                continue
            scores, iterations, note = value
            out[mode] = {"supported": True, "time_s": t, "iterations": iterations, "note": note}
            if mode == "fixed" and iterations is None and args.tool != "igraph":
                out[mode]["iterations"] = FIXED_ITERATIONS
            results[mode] = scores
            del value, scores
        out["peak_kb"] = peak_kb()
        out["ru_maxrss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

        stage = "tight"
        if not args.skip_tight:
            if args.tool == "igraph":
                tight = results["default"]
            else:
                tight, tight_iter, tight_note = tool.rank(g, "tight", n)
                out["tight"] = {"iterations": tight_iter, "note": tight_note}
            if tight is not None:
                ids, vals = tool.to_array(tight)
                save_scores(args.scores_npy, n, ids, vals)
                out["scores"] = args.scores_npy
                del ids, vals
            del tight
        results.pop("fixed", None)

        if args.tool == "norvane":
            stage = "extras"
            norvane_extras(tool, g, args.npz, args.repeat, out, results.pop("default"))
    except BaseException as exc:  # report and exit; the driver goes on with the next tool
        out["status"] = "error"
        out["stage"] = stage
        out["error"] = f"{type(exc).__name__}: {exc}"
        out["traceback"] = traceback.format_exc(limit=8)
        dump()
        return 1
    dump()
    return 0


if __name__ == "__main__":
    sys.exit(main())
