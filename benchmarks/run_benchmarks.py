"""norvane against networkx, igraph, NetworKit and scikit-network.

    make bench                                   # = python benchmarks/run_benchmarks.py (quick)
    python benchmarks/run_benchmarks.py --full   # every tool on every graph

Quick: the SNAP graphs (when ../shared/data or $NORVANE_SNAP_DIR exists) and R-MAT scales 16 and 18
with every tool, and scale 20 without networkx. Full: every tool on all of them,
networkx included at scale 20 (it needs several minutes and about 6.5 GB there).
Each tool runs on each graph in a fresh process, so its peak RSS is its own.
Results go to benchmarks/results/<mode>.md, .json and .png.
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import bench_graphs
from bench_worker import FIXED_ITERATIONS, TIGHT_TOL

BENCH_DIR = Path(__file__).resolve().parent
RESULTS_DIR = BENCH_DIR / "results"
WORKER = BENCH_DIR / "bench_worker.py"

ALL_THREADS = 0


# (label, worker tool, threads); threads 0 means all cores.
TOOLS = [
    ("norvane", "norvane", 1),
    ("norvane.rank-1t", "norvane-engine", 1),
    ("norvane.rank-all", "norvane-engine", ALL_THREADS),
    ("networkx", "networkx", 1),
    ("igraph", "igraph", 1),
    ("networkit-1t", "networkit", 1),
    ("networkit-all", "networkit", ALL_THREADS),
    ("sknetwork", "sknetwork", 1),
]
SLOW_TOOLS = {"networkx"}
TARGET_GRAPHS = ("rmat-20", "soc-Slashdot0902")


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def plan(mode: str, scales: list[int], with_snap: bool) -> list[tuple[bench_graphs.GraphFile, list[str]]]:
    labels = [t[0] for t in TOOLS]
    jobs = []
    if with_snap:
        for g in bench_graphs.snap_graphs():
            jobs.append((g, labels))
    for scale in scales:
        log(f"graph rmat-{scale}: preparing (cached under {bench_graphs.CACHE_DIR})")
        g = bench_graphs.rmat_graph(scale)
        tools = labels if (mode == "full" or scale < 20) else [x for x in labels if x not in SLOW_TOOLS]
        jobs.append((g, tools))
    return jobs


def run_worker(label: str, graph: bench_graphs.GraphFile, workdir: Path, timeout: float, repeat: int) -> dict:
    _, tool, threads = next(t for t in TOOLS if t[0] == label)
    out_json = workdir / f"{graph.name}.{label}.json"
    scores = workdir / f"{graph.name}.{label}.npy"
    cmd = [sys.executable, str(WORKER), tool, str(graph.path), str(graph.arrays), str(out_json), str(scores),
           "--nodes", str(graph.nodes), "--threads", str(threads), "--repeat", str(repeat)]
    env = dict(os.environ)
    if threads == 1:
        for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            env[var] = "1"
    load_avg = os.getloadavg()[0]
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return {"tool": label, "status": "timeout", "error": f"no result within {timeout:.0f} s",
                "wall_s": time.perf_counter() - start}
    wall = time.perf_counter() - start
    if out_json.exists():
        result = json.loads(out_json.read_text())
    else:
        tail = (stderr or stdout or "").strip().splitlines()[-3:]
        result = {"status": "crashed", "error": f"exit status {proc.returncode}: " + " | ".join(tail)}
    result["tool"] = label
    result["wall_s"] = wall
    result["load_avg_before"] = load_avg
    if result["status"] == "error" and stderr.strip():
        result.setdefault("stderr_tail", stderr.strip().splitlines()[-3:])
    return result


def reference_path(graph: bench_graphs.GraphFile) -> Path:
    return graph.path.with_suffix(f".ref-networkx-tol{TIGHT_TOL:g}.npy")


def agreement(graph: bench_graphs.GraphFile, results: dict[str, dict]) -> str | None:
    """Max |score - networkx score| after tight runs; the networkx scores are cached per graph."""
    ref_file = reference_path(graph)
    nx_result = results.get("networkx", {})
    if nx_result.get("scores") and Path(nx_result["scores"]).exists():
        shutil.copyfile(nx_result["scores"], ref_file)
    if not ref_file.exists():
        return None
    ref = np.load(ref_file)
    for res in results.values():
        path = res.get("scores")
        if path and Path(path).exists():
            scores = np.load(path)
            res["max_abs_diff"] = float(np.max(np.abs(scores - ref))) if scores.shape == ref.shape else None
    return "this run" if nx_result.get("scores") else "cached"


# ---------------------------------------------------------------- formatting

def fmt_s(x) -> str:
    if x is None:
        return "–"
    if x >= 100:
        return f"{x:.0f}"
    if x >= 1:
        return f"{x:.2f}"
    if x >= 0.01:
        return f"{x:.3f}"
    return f"{x * 1e3:.2f}ms"


def fmt_ratio(x, base) -> str:
    if x is None or not base:
        return "–"
    return f"{x / base:.1f}×"


def fmt_mb(kb) -> str:
    return "–" if kb is None or kb < 0 else f"{kb / 1024:.0f}"


def fmt_bytes_mb(b) -> str:
    if b is None:
        return "–"
    mb = b / 2**20
    return f"{mb:.0f}" if mb >= 10 else f"{mb:.2f}"


def fmt_sci(x) -> str:
    return "–" if x is None else f"{x:.1e}"


def ok(res: dict) -> bool:
    return res.get("status") == "ok"


def md_table(header: list[str], rows: list[list[str]]) -> str:
    align = ["---"] + ["--:"] * (len(header) - 1)
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(align) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def graph_table(results: dict[str, dict]) -> str:
    base = results.get("norvane", {})
    b_load = base.get("load_s") if ok(base) else None
    b_def = base.get("default", {}).get("time_s") if ok(base) else None
    b_fix = base.get("fixed", {}).get("time_s") if ok(base) else None
    header = ["tool", "load s", "×", "rank s (default)", "×", "iters", f"rank s ({FIXED_ITERATIONS} it)", "×",
              "RSS after load MB", "peak RSS MB", "×", "max |Δ| vs networkx"]
    b_peak = base.get("peak_kb") if ok(base) else None
    rows = []
    for label, res in results.items():
        if not ok(res):
            rows.append([label, f"{res.get('status')}: {res.get('error', '')[:90]}"] + [""] * (len(header) - 2))
            continue
        d, f = res.get("default", {}), res.get("fixed", {})
        d_t = d.get("time_s")
        f_t = f.get("time_s") if f.get("supported") else None
        iters = d.get("iterations")
        iter_s = "–" if iters is None else str(iters)
        if d.get("note") and d["note"] != "PRPACK":
            iter_s += f" ({d['note']})"
        rows.append([
            label, fmt_s(res.get("load_s")), fmt_ratio(res.get("load_s"), b_load),
            fmt_s(d_t), fmt_ratio(d_t, b_def), iter_s,
            fmt_s(f_t) if f.get("supported") else "cannot fix", fmt_ratio(f_t, b_fix),
            fmt_mb(res.get("rss_load_kb")), fmt_mb(res.get("peak_kb")), fmt_ratio(res.get("peak_kb"), b_peak),
            fmt_sci(res.get("max_abs_diff")),
        ])
    return md_table(header, rows)


def norvane_figures(res: dict) -> dict | None:
    if not ok(res) or "extras" not in res:
        return None
    ex = res["extras"]
    t_fixed = ex["t_fixed_s"]
    t0 = ex["t_iter0_s"]
    fig = {
        "t_fixed": t_fixed, "t0": t0, "python_side": ex["t_python_side_s"],
        "per_iter": (t_fixed - t0) / FIXED_ITERATIONS, "per_iter_gross": t_fixed / FIXED_ITERATIONS,
        "csr_AT_x": ex["csr_AT_x_iter_s"], "csr_gather": ex["csr_gather_iter_s"],
        "slots": ex["slots"], "edges": ex["edges"],
        "work_gross": ex.get("call_peak_bytes"), "result": ex.get("result_bytes"),
    }
    fig["work"] = None if fig["work_gross"] is None else fig["work_gross"] - fig["result"]
    fig["budget"] = 16 * fig["edges"] + 64 * fig["slots"]
    return fig


def extras_table(all_results: dict[str, dict[str, dict]]) -> str:
    header = ["graph", "call, max_iter=0", "Python side (edgeless twin)", f"call, {FIXED_ITERATIONS} it",
              "per iteration", "A.T @ x", "ratio", "CSR gather", "ratio",
              "peak MB", "result dict MB", "working MB", "B/edge", "B/slot", "budget MB"]
    rows = []
    for gname, results in all_results.items():
        fig = norvane_figures(results.get("norvane", {}))
        if fig is None:
            continue
        work = fig["work"]
        rows.append([
            gname, fmt_s(fig["t0"]), f"{fmt_s(fig['python_side'])} ({fig['python_side'] / fig['t_fixed']:.1%})",
            fmt_s(fig["t_fixed"]), fmt_s(fig["per_iter"]),
            fmt_s(fig["csr_AT_x"]), f"{fig['per_iter'] / fig['csr_AT_x']:.2f}",
            fmt_s(fig["csr_gather"]), f"{fig['per_iter'] / fig['csr_gather']:.2f}",
            fmt_bytes_mb(fig["work_gross"]), fmt_bytes_mb(fig["result"]), fmt_bytes_mb(work),
            "–" if work is None else f"{work / fig['edges']:.1f}",
            "–" if work is None else f"{work / fig['slots']:.0f}",
            fmt_bytes_mb(fig["budget"]),
        ])
    return md_table(header, rows)


# ---------------------------------------------------------------- targets

def targets(all_results: dict[str, dict[str, dict]]) -> list[str]:
    lines = []

    def line(name, graph, passed, figures):
        verdict = "n/a " if passed is None else ("PASS" if passed else "MISS")
        lines.append(f"{verdict} {graph:17} {name}: {figures}")

    for gname in TARGET_GRAPHS:
        results = all_results.get(gname)
        if results is None:
            line("all targets", gname, None, "graph not run")
            continue

        def get(label, *keys):
            res = results.get(label, {})
            if not ok(res):
                return None
            for k in keys:
                res = res.get(k) if isinstance(res, dict) else None
                if res is None:
                    return None
            return res

        def why(label):
            res = results.get(label)
            if res is None:
                return "not run"
            return "figure missing" if ok(res) else f"{res.get('status', '?')} ({res.get('error', '')[:60]})"

        nv_def, nv_fix, nv_load = get("norvane", "default", "time_s"), get("norvane", "fixed", "time_s"), \
            get("norvane", "load_s")
        nv_peak = get("norvane", "peak_kb")

        def missing(**figures):
            return "; ".join(f"{label}: {why(label)}" for label, value in figures.items() if value is None)

        def speed(name, other, mine, theirs, factor=1.0):
            if mine is None or theirs is None:
                line(name, gname, None, missing(**{"norvane": mine, other: theirs}))
            else:
                line(name, gname, theirs >= factor * mine if factor > 1 else mine < theirs,
                     f"norvane {fmt_s(mine)} s, {other} {fmt_s(theirs)} s, {theirs / mine:.1f}×")

        speed("rank >= 30x faster than networkx (default)", "networkx", nv_def,
              get("networkx", "default", "time_s"), 30)
        speed("rank faster than igraph PRPACK (default)", "igraph", nv_def, get("igraph", "default", "time_s"))
        speed(f"rank faster than NetworKit 1 thread ({FIXED_ITERATIONS} it)", "networkit-1t", nv_fix,
              get("networkit-1t", "fixed", "time_s"))
        speed(f"rank faster than scikit-network ({FIXED_ITERATIONS} it)", "sknetwork", nv_fix,
              get("sknetwork", "fixed", "time_s"))

        # The engine's one-call form, preparing included, against NetworKit on as many cores.
        en_all, nk_all = get("norvane.rank-all", "fixed", "time_s"), get("networkit-all", "fixed", "time_s")
        if en_all is None or nk_all is None:
            line(f"norvane.rank all cores <= 0.5x NetworKit all cores ({FIXED_ITERATIONS} it)", gname, None,
                 missing(**{"norvane.rank-all": en_all, "networkit-all": nk_all}))
        else:
            line(f"norvane.rank all cores <= 0.5x NetworKit all cores ({FIXED_ITERATIONS} it)", gname,
                 en_all <= 0.5 * nk_all,
                 f"norvane.rank {fmt_s(en_all)} s, NetworKit {fmt_s(nk_all)} s, {en_all / nk_all:.2f}x")

        fig = norvane_figures(results.get("norvane", {}))
        if fig is None:
            line("per iteration <= scipy CSR product", gname, None, missing(norvane=None))
        else:
            line("per iteration <= scipy CSR product", gname, fig["per_iter"] <= fig["csr_AT_x"],
                 f"norvane {fig['per_iter'] * 1e3:.2f} ms/it (net of the max_iter=0 call), "
                 f"A.T @ x {fig['csr_AT_x'] * 1e3:.2f} ms ({fig['per_iter'] / fig['csr_AT_x']:.2f}×); "
                 f"pre-transposed CSR gather {fig['csr_gather'] * 1e3:.2f} ms "
                 f"({fig['per_iter'] / fig['csr_gather']:.2f}×)")

        speed("read_edgelist >= 20x faster than networkx", "networkx", nv_load, get("networkx", "load_s"), 20)
        ig_load = get("igraph", "load_s")
        if nv_load is None or ig_load is None:
            line("read_edgelist within 2x of igraph", gname, None, missing(norvane=nv_load, igraph=ig_load))
        else:
            line("read_edgelist within 2x of igraph", gname, nv_load <= 2 * ig_load,
                 f"norvane {fmt_s(nv_load)} s, igraph {fmt_s(ig_load)} s, {nv_load / ig_load:.2f}× igraph's")

        nx_peak = get("networkx", "peak_kb")
        if nv_peak is None or nx_peak is None:
            line("peak RSS <= 1/4 of networkx's", gname, None, missing(norvane=nv_peak, networkx=nx_peak))
        else:
            line("peak RSS <= 1/4 of networkx's", gname, 4 * nv_peak <= nx_peak,
                 f"norvane {nv_peak / 1024:.0f} MB, networkx {nx_peak / 1024:.0f} MB, {nv_peak / nx_peak:.1%}")

        if fig is None or fig["work"] is None:
            line("call working memory <= 16 B/edge + 64 B/slot", gname, None,
                 missing(norvane=None) if fig is None else "not measured (no /proc/self/clear_refs)")
        else:
            line("call working memory <= 16 B/edge + 64 B/slot", gname, fig["work"] <= fig["budget"],
                 f"{fig['work'] / 2**20:.1f} MB against {fig['budget'] / 2**20:.1f} MB "
                 f"(peak {fig['work_gross'] / 2**20:.1f} MB less the result dict {fig['result'] / 2**20:.1f} MB; "
                 f"{fig['edges']} edges, {fig['slots']} slots): "
                 f"{fig['work'] / fig['edges']:.1f} B/edge or {fig['work'] / fig['slots']:.0f} B/slot")

        if fig is None:
            line(f"Python side < 10% of a {FIXED_ITERATIONS}-iteration call", gname, None, missing(norvane=None))
        else:
            share = fig["python_side"] / fig["t_fixed"]
            line(f"Python side < 10% of a {FIXED_ITERATIONS}-iteration call", gname, share < 0.10,
                 f"{fig['python_side'] * 1e3:.1f} ms of {fig['t_fixed'] * 1e3:.0f} ms = {share:.1%} "
                 f"(max_iter=0 call, rows included: {fig['t0'] * 1e3:.1f} ms = {fig['t0'] / fig['t_fixed']:.1%})")
    return lines


# ---------------------------------------------------------------- chart

def chart(all_results, graphs, path: Path) -> str | None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib is not installed: no chart"
    panels = [("load (read the edge list)", lambda r: r.get("load_s")),
              ("rank, default settings", lambda r: r.get("default", {}).get("time_s")),
              (f"rank, {FIXED_ITERATIONS} iterations (igraph cannot fix the count)",
               lambda r: r.get("fixed", {}).get("time_s"))]
    colours = plt.get_cmap("tab10").colors
    fig, axes = plt.subplots(1, 3, figsize=(17, 5.5), sharex=True)
    for ax, (title, get) in zip(axes, panels):
        for index, (label, *_) in enumerate(TOOLS):
            colour = colours[index % len(colours)]
            width = 2.6 if label == "norvane" else 1.3
            # R-MAT scales as a line, SNAP graphs as open markers of the same colour.
            for kind, style in (("rmat", {"marker": "o", "linestyle": "-"}),
                                ("snap", {"marker": "s", "linestyle": "none", "markerfacecolor": "none"})):
                xs, ys = [], []
                for g in sorted((g for g in graphs if g.kind == kind), key=lambda g: g.edges):
                    res = all_results.get(g.name, {}).get(label)
                    value = get(res) if res and ok(res) else None
                    if value:
                        xs.append(g.edges)
                        ys.append(value)
                if xs:
                    ax.plot(xs, ys, color=colour, linewidth=width, label=label if kind == "rmat" else None,
                            **style)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("edges")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("seconds")
    axes[0].legend(fontsize=8, title="lines: R-MAT; squares: SNAP", title_fontsize=8)
    fig.suptitle("PageRank: time against edges, one process per tool and graph")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return None


# ---------------------------------------------------------------- main

def machine() -> str:
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    mem = ""
    try:
        mem = f", {os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') / 2**30:.0f} GB RAM"
    except (ValueError, OSError):
        pass
    return f"{cpu}, {os.cpu_count()} cores{mem}, {platform.system()} {platform.release()}, " \
           f"Python {platform.python_version()}"


def source_state() -> str:
    """The commit the measured sources come from, and whether src/ had local changes."""
    repo = BENCH_DIR.parent
    try:
        head = subprocess.run(["git", "-C", str(repo), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(repo), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return head + (" with uncommitted changes in src/" if dirty else "")


NOTES = f"""\
Notes:
- Every tool reads the same cached edge list (ids 0..n-1, "u v" lines) with its own reader, in a
  process of its own; "peak RSS" is that process's high-water mark (VmHWM) after the load and
  both rankings, so it includes the interpreter and the tool's imports. (Not ru_maxrss: Linux
  carries the parent's high-water mark across exec into it.) "×" is the tool's figure over
  norvane's.
- Default ranking: alpha 0.85, tol 1e-6, max_iter 100. networkx and norvane stop when the summed
  absolute change is below node count × tol. NetworKit (L1 norm, sinks distributed) and
  scikit-network (power iteration) stop on the plain summed change, so they get tol × node count
  to stop at the same point. igraph's PRPACK takes neither a tolerance nor an iteration limit,
  so it cannot run a fixed count ("cannot fix") and its default is its own solver.
- "iters": norvane's count is the smallest max_iter that reproduces the default result bit for
  bit; NetworKit reports its own; networkx, igraph and scikit-network report none (–).
- {FIXED_ITERATIONS}-iteration ranking: tol 0 (never met), max_iter {FIXED_ITERATIONS}; networkx then raises
  PowerIterationFailedConvergence after the {FIXED_ITERATIONS} iterations, which is caught.
- networkit-all runs one OpenMP thread per core. While other processes hold cores, each
  iteration's barrier waits for a descheduled thread (about 30 ms an iteration at load average
  5 to 8 on this 15-core machine, against 0.07 ms at 1.5 on Wiki-Vote), so its small-graph
  figures follow the load average printed under each table. A ranking time is the best of up
  to 3 runs (fewer when a run takes seconds); a load runs once.
- scikit-network's power iteration gives a dangling node a restart weight of 1 rather than
  spreading its score, so its scores differ from networkx's wherever there are dangling nodes
  (it agrees to 1e-13 on a graph without them).
- max |Δ| vs networkx: after a tight run of each tool (tol {TIGHT_TOL:g} per node, as above), against
  networkx at the same tolerance, cached per graph under benchmarks/cache/.
- With node count × tol >= 2 the default stopping rule is met after the first iteration, since
  the summed change of two probability vectors is at most 2; networkx behaves the same.
- norvane extras: "per iteration" is (50-iteration call − max_iter=0 call) / 50, compared with
  one scipy product of the normalised transition matrix A (CSR): A.T @ x (scipy's transposed
  view) and the pre-transposed CSR (a row gather, like norvane's rows). These four are timed
  in turn for 3 rounds and the minima kept, so the "50 it" call here can differ from the
  table's. "Python side" is a
  max_iter=0 call on a graph with the same node names and no edges. Working memory: the RSS
  high-water mark of one 50-iteration call over the RSS just before it ("peak"), less the size of
  the result dict and its floats; bytes per edge and per slot each divide the whole of it.
"""


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_const", const="quick", dest="mode",
                      help="SNAP graphs, R-MAT 16 and 18 with every tool, 20 without networkx (default)")
    mode.add_argument("--full", action="store_const", const="full", dest="mode",
                      help="every tool on every graph, networkx at R-MAT 20 included")
    ap.add_argument("--scales", type=int, nargs="*", default=None, help="R-MAT scales (default 16 18 20)")
    ap.add_argument("--graphs", nargs="*", default=None, help="only these graph names")
    ap.add_argument("--tools", nargs="*", default=None, choices=[t[0] for t in TOOLS], help="only these tools")
    ap.add_argument("--no-snap", action="store_true", help="leave out the SNAP graphs")
    ap.add_argument("--timeout", type=float, default=None, help="seconds per worker (quick 900, full 3600)")
    ap.add_argument("--repeat", type=int, default=3, help="timed repeats of a short ranking (minimum kept)")
    ap.add_argument("--out", default=None, help="results file stem (default: benchmarks/results/<mode>)")
    ap.add_argument("--replot", metavar="JSON", help="only redraw the chart of an earlier run's .json")
    args = ap.parse_args(argv)
    if args.replot:
        saved = json.loads(Path(args.replot).read_text())
        graphs = [bench_graphs.GraphFile(**{**g, "path": Path(g["path"]), "arrays": Path(g["arrays"])})
                  for g in saved["graphs"]]
        note = chart(saved["results"], graphs, Path(args.replot).with_suffix(".png"))
        log(note or f"wrote {Path(args.replot).with_suffix('.png')}")
        return 0
    args.mode = args.mode or "quick"
    timeout = args.timeout or (900 if args.mode == "quick" else 3600)
    scales = args.scales if args.scales is not None else [16, 18, 20]

    started = time.perf_counter()
    load_before = os.getloadavg()
    jobs = plan(args.mode, scales, with_snap=not args.no_snap)
    if args.graphs:
        jobs = [(g, t) for g, t in jobs if g.name in args.graphs]
    if args.tools:
        jobs = [(g, [x for x in t if x in args.tools]) for g, t in jobs]
    if not any(g.kind == "snap" for g, _ in jobs) and not args.no_snap:
        log(f"SNAP graphs: {bench_graphs.SNAP_DIR} not found, skipped")

    all_results: dict[str, dict[str, dict]] = {}
    sources = {}
    blocks = []
    with tempfile.TemporaryDirectory(prefix="norvane-bench-") as tmp:
        workdir = Path(tmp)
        for graph, tools in jobs:
            results = {}
            for label in tools:
                log(f"{graph.name:17} {label:14} ...")
                res = run_worker(label, graph, workdir, timeout, args.repeat)
                log(f"{'':17} {label:14} {res['status']} in {res['wall_s']:.1f} s"
                    + (f" ({res.get('error')})" if res["status"] != "ok" else ""))
                results[label] = res
            sources[graph.name] = agreement(graph, results)
            all_results[graph.name] = results
            title = (f"### {graph.name}: {graph.nodes:,} nodes, {graph.edges:,} edges, "
                     f"{graph.dangling:,} dangling, {graph.self_loops:,} self-loops")
            ref_note = {None: "no networkx reference for this graph",
                        "cached": "networkx reference from the cache",
                        "this run": "networkx reference from this run"}[sources[graph.name]]
            loads = [r["load_avg_before"] for r in results.values() if "load_avg_before" in r]
            load_note = f"; load average {min(loads):.1f} to {max(loads):.1f}" if loads else ""
            block = f"{title}\n\n{graph_table(results)}\n\n({ref_note}; node count × tol = " \
                    f"{graph.nodes * 1e-6:.3g} at the default tol{load_note})\n"
            blocks.append(block)
            print(block, flush=True)
            for r in results.values():
                r.pop("scores", None)

    extras = extras_table(all_results)
    target_lines = targets(all_results)
    print("### norvane: iteration cost, Python side and working memory\n")
    print(extras + "\n")
    print("### Targets\n")
    print("\n".join(target_lines))
    elapsed = time.perf_counter() - started

    out_stem = Path(args.out) if args.out else RESULTS_DIR / args.mode
    out_stem.parent.mkdir(parents=True, exist_ok=True)
    png = out_stem.with_suffix(".png")
    chart_note = chart(all_results, [g for g, _ in jobs], png)
    versions = {}
    for results in all_results.values():
        for label, res in results.items():
            if ok(res) and "info" in res:
                versions.setdefault(label.split("-")[0], res["info"])
    header = (f"# PageRank benchmark ({args.mode})\n\n"
              f"Run {dt.datetime.now().isoformat(timespec='seconds')} with "
              f"`{' '.join(['python', 'benchmarks/run_benchmarks.py'] + (argv if argv is not None else sys.argv[1:]))}`"
              f", {elapsed / 60:.1f} min.\n\n"
              f"Machine: {machine()}; load average {load_before[0]:.1f} at the start, "
              f"{os.getloadavg()[0]:.1f} at the end.\n\n"
              f"Sources: commit {source_state()} when the run started; norvane imported from "
              f"`{versions.get('norvane', {}).get('module', '?')}`, extensions built "
              f"{versions.get('norvane', {}).get('built', '?')}.\n\n"
              f"Versions: " + ", ".join(f"{k} {v.get('version', '?')}" for k, v in versions.items()) + ".\n\n"
              + ("" if chart_note else f"![time against edges]({png.name})\n\n"))
    md = (header + "\n".join(blocks) + "\n### norvane: iteration cost, Python side and working memory\n\n"
          + extras + "\n\n### Targets\n\n```text\n" + "\n".join(target_lines) + "\n```\n\n" + NOTES)
    out_stem.with_suffix(".md").write_text(md)
    out_stem.with_suffix(".json").write_text(json.dumps(
        {"mode": args.mode, "elapsed_s": elapsed, "graphs": [g.meta for g, _ in jobs],
         "results": all_results, "targets": target_lines}, indent=1))
    log(f"\nwrote {out_stem.with_suffix('.md')}, .json" + ("" if chart_note else ", .png")
        + (f" ({chart_note})" if chart_note else "") + f"; {elapsed / 60:.1f} min in all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
