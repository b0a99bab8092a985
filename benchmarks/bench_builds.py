"""Two builds of norvane on the same workloads, in one run: did anything get slower?

    .venv/bin/python benchmarks/bench_builds.py before=/tmp/build-before after=/tmp/build-after \\
        [--rebuild after] [--repeat 5] [--inner 3] [--only REGEX] [--json out.json] [--markdown out.md]
    .venv/bin/python benchmarks/bench_builds.py --list

Each build directory is one configured by cmake (-DCMAKE_BUILD_TYPE=Release), whose tree
is an importable package; --rebuild runs `cmake --build` on it first. The networkx rows
need the backend's entry points, which the installed distribution in the venv declares.

The first build is the base of the ratios. For each repeat and each group of workloads, a
fresh worker process per build (PYTHONPATH=<dir>) prepares the group's inputs untimed;
then each workload is timed --inner times in each, the builds taking turns at every timing
(the first one rotating), so the two builds' figures are taken within a second or so of
each other. A build's figure in a repeat is its fastest timing. The table gives the median
over repeats per build and "after / before", the median of the ratios paired within a
repeat (slow drifts of a shared machine cancel), with their range, and the same ratio of
the workers' CPU times, which a descheduled worker does not accrue. Four repeats of three
timings take about 7 minutes on 15 cores.

Thread counts are given explicitly: "1 thread" rows are single-threaded, "all" rows use
every core the process may run on; the networkx backend runs on one thread. Inputs come
from bench_graphs.py (R-MAT scales 16 and 18, cached under benchmarks/cache/) and the
SNAP file soc-Slashdot0902.txt.gz.
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import pickle
import platform
import re
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_graphs  # noqa: E402

SLASHDOT = bench_graphs.SNAP_DIR / "soc-Slashdot0902.txt.gz"
ITERATIONS = 20
SMALL_CALLS = 5000
THRESHOLD = 1.05

GROUPS: dict[str, dict] = {}


def group(name: str):
    """Registers a group's setup: it returns the inputs its workloads share."""
    def register(setup):
        GROUPS[name] = {"setup": setup, "workloads": {}}
        return setup
    return register


def workload(group_name: str, name: str, before=None):
    """Registers fn(ctx) as a timed workload; before(ctx), if given, runs untimed first."""
    def register(fn):
        GROUPS[group_name]["workloads"][name] = (fn, before)
        return fn
    return register


def all_threads() -> int:
    return len(os.sched_getaffinity(0))


# ---- graph building -------------------------------------------------------------------

@group("build")
def build_inputs():
    import numpy as np
    rmat16 = bench_graphs.rmat_graph(16)
    src, dst, _ = bench_graphs.load_arrays(rmat16.arrays)
    pairs = list(zip(src.tolist(), dst.tolist()))
    return {"rmat16_txt": rmat16.path, "src": src, "dst": dst, "weights": np.linspace(0.5, 2.0, src.size),
            "pairs": pairs, "triples": [(u, v, 1.5) for u, v in pairs[:200_000]]}


@workload("build", "read_edgelist soc-Slashdot0902.txt.gz (int)")
def read_snap(ctx):
    from norvane.di_graph import DiGraph
    return DiGraph.read_edgelist(SLASHDOT, nodetype=int)


@workload("build", "read_edgelist R-MAT 16 text (int)")
def read_rmat(ctx):
    from norvane.di_graph import DiGraph
    return DiGraph.read_edgelist(ctx["rmat16_txt"], nodetype=int)


@workload("build", "read_edgelist R-MAT 16 text (str)")
def read_rmat_str(ctx):
    from norvane.di_graph import DiGraph
    return DiGraph.read_edgelist(ctx["rmat16_txt"], nodetype=str)


@workload("build", "from_arrays R-MAT 16, weights")
def from_arrays(ctx):
    from norvane.di_graph import DiGraph
    return DiGraph.from_arrays(ctx["src"], ctx["dst"], ctx["weights"])


@workload("build", "add_edges_from R-MAT 16 (u, v) tuples")
def add_edges_from(ctx):
    from norvane.di_graph import DiGraph
    g = DiGraph()
    g.add_edges_from(ctx["pairs"])
    return g


@workload("build", "add_edge per call, 200k edges")
def add_edge_calls(ctx):
    from norvane.di_graph import DiGraph
    g = DiGraph()
    add = g.add_edge
    for u, v, w in ctx["triples"]:
        add(u, v, w)
    return g


# ---- graph operations -----------------------------------------------------------------

@group("graph")
def graph_inputs():
    from norvane.di_graph import DiGraph
    g = DiGraph.read_edgelist(SLASHDOT, nodetype=int)
    return {"g": g, "names": list(g), "pairs": list(g.edges),
            "pickled": pickle.dumps(g, protocol=5)}


@workload("graph", "`n in G` and id_of for every node, x5")
def node_lookups(ctx):
    g, names = ctx["g"], ctx["names"]
    id_of = g.id_of
    for _ in range(5):
        for n in names:
            n in g  # noqa: B015
            id_of(n)


@workload("graph", "G[n] for every node")
def adjacency_lookups(ctx):
    g = ctx["g"]
    for n in ctx["names"]:
        g[n]


@workload("graph", "has_edge for every 2nd edge")
def edge_lookups(ctx):
    has_edge = ctx["g"].has_edge
    for u, v in ctx["pairs"][::2]:
        has_edge(u, v)


@workload("graph", "G.edges[u, v] for every 4th edge")
def edge_data_lookups(ctx):
    edges = ctx["g"].edges
    for pair in ctx["pairs"][::4]:
        edges[pair]


@workload("graph", "G.edges()")
def edges_listing(ctx):
    return ctx["g"].edges()


@workload("graph", "copy()")
def graph_copy(ctx):
    return ctx["g"].copy()


@workload("graph", "pickle.dumps")
def graph_dumps(ctx):
    return pickle.dumps(ctx["g"], protocol=5)


@workload("graph", "pickle.loads")
def graph_loads(ctx):
    return pickle.loads(ctx["pickled"])


# ---- ranking --------------------------------------------------------------------------

@group("rank")
def rank_inputs():
    import numpy as np
    from norvane import Ranker
    from norvane.di_graph import DiGraph
    src, dst, _ = bench_graphs.load_arrays(bench_graphs.rmat_graph(18).arrays)
    g = DiGraph.from_arrays(src, dst)
    tiny = DiGraph([(i, (i * 7 + 3) % 20) for i in range(20)])
    rankers = {1: Ranker(g, threads=1), all_threads(): Ranker(g, threads=all_threads())}
    for ranker in rankers.values():
        ranker.run(max_iter=1, tol=0.0, warn=False)
    columns = np.random.default_rng(5).random((g.slot_count, 8))
    return {"g": g, "tiny": tiny, "tiny_ranker": Ranker(tiny, threads=1), "rankers": rankers,
            "columns": columns / columns.sum(axis=0)}


@workload("rank", f"run_pagerank R-MAT 18, {ITERATIONS} iterations")
def run_pagerank_rmat(ctx):
    from norvane.pagerank import run_pagerank
    return run_pagerank(ctx["g"], max_iter=ITERATIONS, tol=0.0)


@workload("rank", f"run_pagerank tiny graph, {SMALL_CALLS} calls")
def run_pagerank_tiny(ctx):
    from norvane.pagerank import run_pagerank
    tiny = ctx["tiny"]
    for _ in range(SMALL_CALLS):
        run_pagerank(tiny)


@workload("rank", "Ranker(graph) R-MAT 18, 1 thread")
def ranker_one(ctx):
    from norvane import Ranker
    return Ranker(ctx["g"], threads=1)


@workload("rank", "Ranker(graph) R-MAT 18, all threads")
def ranker_all(ctx):
    from norvane import Ranker
    return Ranker(ctx["g"], threads=all_threads())


@workload("rank", f"Ranker.run R-MAT 18, {ITERATIONS} iterations, 1 thread")
def ranker_run_one(ctx):
    return ctx["rankers"][1].run(max_iter=ITERATIONS, tol=0.0, warn=False)


@workload("rank", f"Ranker.run R-MAT 18, {ITERATIONS} iterations, all threads")
def ranker_run_all(ctx):
    return ctx["rankers"][all_threads()].run(max_iter=ITERATIONS, tol=0.0, warn=False)


@workload("rank", f"run_many R-MAT 18, 8 vectors, {ITERATIONS} iterations, all threads")
def ranker_run_many(ctx):
    return ctx["rankers"][all_threads()].run_many(ctx["columns"], max_iter=ITERATIONS, tol=0.0, warn=False)


@workload("rank", f"Ranker.run tiny graph, defaults, {SMALL_CALLS} calls")
def ranker_run_tiny_defaults(ctx):
    ranker = ctx["tiny_ranker"]
    for _ in range(SMALL_CALLS):
        ranker.run()


@workload("rank", f"Ranker.run tiny graph (dict personalization), {SMALL_CALLS} calls")
def ranker_run_tiny(ctx):
    ranker = ctx["tiny_ranker"]
    personalization = {0: 1.0, 5: 2.0}
    for _ in range(SMALL_CALLS):
        ranker.run(personalization=personalization).scores


@workload("rank", f"rank() tiny graph, {SMALL_CALLS} calls")
def rank_tiny(ctx):
    from norvane import rank
    tiny = ctx["tiny"]
    for _ in range(SMALL_CALLS):
        rank(tiny, threads=1)


# ---- networkx -------------------------------------------------------------------------

@group("networkx")
def networkx_inputs():
    import networkx as nx
    if "norvane" not in nx.utils.backends.backends:
        sys.exit("the norvane networkx backend is not registered (pip install . registers it)")
    nx.config.warnings_to_ignore.add("cache")
    warnings.simplefilter("ignore", UserWarning)
    nx.config.backends.norvane.threads = 1
    src, dst, n = bench_graphs.load_arrays(bench_graphs.rmat_graph(16).arrays)
    G = nx.DiGraph()
    G.add_nodes_from(range(n))
    G.add_edges_from(zip(src.tolist(), dst.tolist()))
    nx.pagerank(nx.gnp_random_graph(50, 0.1, directed=True, seed=1), backend="norvane")
    return {"nx": nx, "G": G}


def cold_cache(ctx):
    ctx["G"].__networkx_cache__.clear()
    gc.collect()


def warm_cache(ctx):
    ctx["nx"].pagerank(ctx["G"], backend="norvane")


@workload("networkx", "nx.pagerank(backend='norvane') R-MAT 16, first call", before=cold_cache)
def nx_first(ctx):
    return ctx["nx"].pagerank(ctx["G"], backend="norvane")


@workload("networkx", "nx.pagerank(backend='norvane') R-MAT 16, warm call", before=warm_cache)
def nx_warm(ctx):
    return ctx["nx"].pagerank(ctx["G"], backend="norvane")


@workload("networkx", "DiGraph.from_networkx R-MAT 16")
def from_networkx(ctx):
    from norvane.di_graph import DiGraph
    return DiGraph.from_networkx(ctx["G"])


# ---- worker ---------------------------------------------------------------------------

def serve(group_name: str) -> None:
    """Prepares a group's inputs, then times the workload named on each line of stdin and
    answers each with its seconds, wall clock and this process's CPU time, one JSON line
    each, until stdin closes."""
    import norvane
    warnings.simplefilter("ignore")  # the figures, not the warnings of a tiny graph's defaults
    spec = GROUPS[group_name]
    ctx = spec["setup"]()
    print(json.dumps({"norvane": os.path.dirname(norvane.__file__)}), flush=True)
    for line in sys.stdin:
        fn, before = spec["workloads"][line.rstrip("\n")]
        if before:
            before(ctx)
        gc.collect()
        start, start_cpu = time.perf_counter(), time.process_time()
        result = fn(ctx)
        seconds, cpu_seconds = time.perf_counter() - start, time.process_time() - start_cpu
        del result  # freed after the clock stops
        print(json.dumps([seconds, cpu_seconds]), flush=True)


class Worker:
    """A worker process on one build, for one group."""

    def __init__(self, label: str, build_dir: Path, group_name: str) -> None:
        self.label = label
        self.proc = subprocess.Popen([sys.executable, __file__, "--worker", group_name],
                                     env=worker_env(build_dir), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def answer(self):
        line = self.proc.stdout.readline()
        if not line:
            sys.exit(f"the worker on {self.label} stopped (exit status {self.proc.wait()})")
        return json.loads(line)

    def time(self, name: str) -> list[float]:
        self.proc.stdin.write(name + "\n")
        self.proc.stdin.flush()
        return self.answer()

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait()


# ---- driver ---------------------------------------------------------------------------

def source_of(build_dir: Path) -> tuple[str, str]:
    """The source tree a build directory was configured from, and its commit and
    uncommitted changes under src/ now."""
    cache = (build_dir / "CMakeCache.txt").read_text()
    source = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.M).group(1)

    def git(*args):
        return subprocess.run(["git", "-C", source, *args], capture_output=True, text=True).stdout.strip()
    dirty = len(git("status", "--porcelain", "--", "src", "CMakeLists.txt").splitlines())
    return source, f"at {git('rev-parse', '--short', 'HEAD')}" + (
        f" with {dirty} uncommitted files under src/" if dirty else "")


def describe(build_dir: Path, source: str, state: str, built_now: bool) -> str:
    linked = max(p.stat().st_mtime for p in (build_dir / "norvane").glob("*.so"))
    linked_at = time.strftime("%H:%M", time.gmtime(linked))
    if built_now:
        return f"{source} {state}, built by this run (extensions linked {linked_at} UTC)"
    return f"{source}, extensions linked {linked_at} UTC (the source is now {state})"


def rebuild(build_dir: Path) -> None:
    out = subprocess.run(["cmake", "--build", str(build_dir), "-j", "6"], capture_output=True, text=True)
    if out.returncode:
        sys.exit(f"building {build_dir} failed:\n{out.stdout[-3000:]}{out.stderr[-3000:]}")


def machine() -> str:
    model = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                  if line.startswith("model name")), platform.processor())
    mem_kb = int(re.search(r"MemTotal:\s+(\d+)", Path("/proc/meminfo").read_text()).group(1))
    return f"{model}, {all_threads()} cores, {mem_kb / 2**20:.0f} GiB, Python {platform.python_version()}"


def worker_env(build_dir: Path) -> dict:
    env = dict(os.environ, PYTHONPATH=str(build_dir), PYTHONHASHSEED="0")
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = "1"
    return env


def measure(builds: dict[str, Path], repeat: int, inner: int, only: str | None) -> dict:
    labels = list(builds)
    # Per workload and build, each repeat's fastest [wall, CPU] seconds.
    times: dict[str, dict[str, list[list[float]]]] = {}
    loads = []
    for r in range(repeat):
        for group_name, spec in GROUPS.items():
            names = [n for n in spec["workloads"] if not only or re.search(only, n)]
            if not names:
                continue
            print(f"repeat {r + 1}/{repeat}: {group_name} ...", file=sys.stderr, flush=True)
            # Both prepare at once; nothing is timed until both are ready.
            workers = {x: Worker(x, builds[x], group_name) for x in labels}
            for x, worker in workers.items():
                imported = Path(worker.answer()["norvane"]).resolve().parent
                if imported != builds[x].resolve():
                    sys.exit(f"{x}: the worker imported norvane from {imported}")
            for name in names:
                loads.append(os.getloadavg()[0])
                best = {x: [math.inf, math.inf] for x in labels}
                for k in range(inner):
                    shift = (r + k) % len(labels)
                    for x in labels[shift:] + labels[:shift]:
                        best[x] = [min(pair) for pair in zip(best[x], workers[x].time(name))]
                for x in labels:
                    times.setdefault(name, {y: [] for y in labels})[x].append(best[x])
            for worker in workers.values():
                worker.close()
    return {"times": times, "loads": loads}


def paired(per_label: dict, x: str, base: str, which: int) -> dict:
    ratios = [t[which] / b[which] for t, b in zip(per_label[x], per_label[base])]
    return {"median": statistics.median(ratios), "min": min(ratios), "max": max(ratios)}


def summarise(labels: list[str], times: dict) -> list[dict]:
    base = labels[0]
    rows = []
    for name, per_label in times.items():
        rows.append({"workload": name,
                     "median_s": {x: statistics.median(t[0] for t in ts) for x, ts in per_label.items()},
                     "ratio": {x: paired(per_label, x, base, 0) for x in labels[1:]},
                     "cpu_ratio": {x: paired(per_label, x, base, 1) for x in labels[1:]}})
    return rows


def table(res: dict) -> str:
    labels = res["labels"]
    head = "| workload | " + " | ".join(f"{x} ms" for x in labels) + " | " + " | ".join(
        f"{x} / {labels[0]} (range) | CPU time {x} / {labels[0]}" for x in labels[1:]) + " |"
    lines = [head, "|---|" + "--:|" * (3 * len(labels) - 2)]
    for row in res["rows"]:
        cells = [f"{row['median_s'][x] * 1e3:.1f}" for x in labels]
        for x in labels[1:]:
            r = row["ratio"][x]
            flag = " **>**" if r["median"] > THRESHOLD else ""
            cells += [f"{r['median']:.3f} ({r['min']:.2f} .. {r['max']:.2f}){flag}",
                      f"{row['cpu_ratio'][x]['median']:.3f}"]
        lines.append(f"| {row['workload']} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def report(res: dict) -> str:
    loads = res["loads"]
    lines = [f"Machine: {res['machine']}.", ""]
    lines += [f"- {x}: `{res['builds'][x]}`, from {res['sources'][x]}" for x in res["labels"]]
    lines += ["", f"{res['repeat']} repeats of a fresh worker per build, each figure the fastest of "
              f"{res['inner']} timings, the builds taking turns at every timing; load average (1 min) "
              f"{res['load'][0]:.1f} at the start, {res['load'][1]:.1f} at the end, "
              f"{min(loads):.1f} .. {max(loads):.1f} over the workloads "
              f"(median {statistics.median(loads):.1f}); {res['seconds'] / 60:.1f} minutes in all.", "",
              f"Wall-clock medians over repeats; the ratio is the median of the per-repeat ratios "
              f"(range in brackets), **>** marks one above {THRESHOLD}. The CPU time ratio is the same "
              f"median for the worker's CPU time (all its threads), which a descheduled process does "
              f"not accrue.", "", table(res)]
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", metavar="LABEL=DIR", help="build directories, the base first")
    parser.add_argument("--repeat", type=int, default=5, help="fresh workers per build and group (default 5)")
    parser.add_argument("--inner", type=int, default=3, help="timings per workload and worker (default 3)")
    parser.add_argument("--only", metavar="REGEX", help="only the workloads whose name matches")
    parser.add_argument("--json", type=Path, help="also write every figure there")
    parser.add_argument("--markdown", type=Path, help="also write the report there")
    parser.add_argument("--rebuild", metavar="LABEL", action="append", default=[],
                        help="run cmake --build on that build first (repeatable)")
    parser.add_argument("--list", action="store_true", help="list the workloads and stop")
    parser.add_argument("--worker", metavar="GROUP", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.list:
        for group_name, spec in GROUPS.items():
            print("\n".join(f"{group_name}: {name}" for name in spec["workloads"]))
        return 0
    if args.worker:
        serve(args.worker)
        return 0
    if len(args.builds) < 2:
        parser.error("give at least two builds, LABEL=DIR each")
    builds = {}
    for item in args.builds:
        label, _, path = item.partition("=")
        builds[label] = Path(path)
    states = {x: source_of(p) for x, p in builds.items()}  # what a rebuild compiles
    for label in args.rebuild:
        print(f"building {label} ...", file=sys.stderr, flush=True)
        rebuild(builds[label])
    sources = {x: describe(p, *states[x], x in args.rebuild) for x, p in builds.items()}
    # Inputs are generated and cached before any worker is timed.
    bench_graphs.rmat_graph(16), bench_graphs.rmat_graph(18)
    if not SLASHDOT.exists():
        sys.exit(f"{SLASHDOT}: not found")

    start, load_start = time.time(), os.getloadavg()[0]
    measured = measure(builds, args.repeat, args.inner, args.only)
    res = {"labels": list(builds), "builds": {x: str(p) for x, p in builds.items()},
           "sources": sources, "machine": machine(),
           "repeat": args.repeat, "inner": args.inner, "load": [load_start, os.getloadavg()[0]],
           "seconds": time.time() - start, **measured}
    res["rows"] = summarise(res["labels"], measured["times"])
    text = report(res)
    print(text)
    if args.json:
        args.json.write_text(json.dumps(res, indent=1))
    if args.markdown:
        args.markdown.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
