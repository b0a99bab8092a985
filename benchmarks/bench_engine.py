"""The prepared engine (norvane.Ranker / norvane._engine.Snapshot) on R-MAT scale 20 and
soc-Slashdot0902, with its rivals measured in the same run.

    python benchmarks/bench_engine.py [--graphs rmat-20 soc-Slashdot0902] [--rounds 3]

Per graph, in one process (NetworKit in a process of its own, so that its OpenMP threads
do not spin beside ours):
- preparing (Snapshot) and 50 iterations (tol 0) at 1, 2, 4, 8 and all threads, per
  iteration, with the bytes one iteration must move over that time beside the memory
  bandwidth a plain copy reaches on as many threads;
- scipy's A.T @ x with the same transition matrix, per iteration (one thread);
- a second Ranker.run on a prepared ranker against its iterations (its overhead);
- run_many with K = 16 vectors against one vector, on one thread and on all;
- NetworKit, 50 iterations, on one thread and on all;
- the snapshot's bytes per edge and per slot.
Writes benchmarks/results/engine.md and engine.json and prints the target lines.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import gc
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import bench_graphs

BENCH_DIR = Path(__file__).resolve().parent
RESULTS_DIR = BENCH_DIR / "results"
ITERATIONS = 50
BATCH = 16
clock = time.perf_counter


def all_threads() -> int:
    return len(os.sched_getaffinity(0))


def best(fn, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        gc.collect()
        start = clock()
        fn()
        times.append(clock() - start)
    return min(times)


def copy_bandwidth(threads: int, megabytes: int = 256, rounds: int = 3) -> float:
    """Bytes per second that `threads` threads reach copying one large array
    (read + write), each its own share; numpy copies with the GIL released."""
    n = megabytes * 2**20 // 8
    src = np.ones(n)
    dst = np.empty(n)
    bounds = np.linspace(0, n, threads + 1).astype(np.int64)

    def part(i):
        np.copyto(dst[bounds[i]:bounds[i + 1]], src[bounds[i]:bounds[i + 1]])

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        t = best(lambda: list(pool.map(part, range(threads))), rounds)
    return 2 * n * 8 / t


def iteration_bytes(slots: int, entries: int, id_bytes: int) -> int:
    """What one iteration must move at least: each entry's id and share, each slot's row
    offset and flags, the old vector gathered once, the new one written, and the
    personalization and dangling weights read."""
    return entries * (id_bytes + 8) + slots * (8 + 1 + 8 + 8 + 8 + 8)


NETWORKIT_CHILD = r"""
import json, sys, time
import networkit as nk
path, threads, iterations, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
nk.setNumberOfThreads(threads)
g = nk.graphio.EdgeListReader(" ", 0, directed=True).read(path)
times = []
for _ in range(rounds):
    pr = nk.centrality.PageRank(g, damp=0.85, tol=0.0,
                                distributeSinks=nk.centrality.SinkHandling.DistributeSinks)
    pr.norm = nk.centrality.Norm.L1_NORM
    pr.maxIterations = iterations
    start = time.perf_counter()
    pr.run()
    times.append(time.perf_counter() - start)
print(json.dumps({"time_s": min(times), "iterations": pr.numberOfIterations(), "threads": threads}))
"""


def networkit(path: Path, threads: int, rounds: int) -> dict | None:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, "-c", NETWORKIT_CHILD, str(path), str(threads), str(ITERATIONS),
                           str(rounds)], capture_output=True, text=True, env=env, timeout=1800)
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["?"])[-1]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def measure(graph: bench_graphs.GraphFile, thread_counts: list[int], rounds: int) -> dict:
    from scipy import sparse
    from norvane.di_graph import DiGraph
    from norvane._engine import Snapshot
    from norvane.engine import Ranker

    arrays = np.load(graph.arrays)
    src, dst, n_file = arrays["src"], arrays["dst"], int(arrays["n"])
    g = DiGraph.from_arrays(src, dst)
    slots, edges = g.slot_count, g.number_of_edges()
    res: dict = {"graph": graph.name, "nodes": len(g), "slots": slots, "edges": edges}

    out_deg = np.bincount(src, minlength=n_file).astype(np.float64)
    a = sparse.csr_array((1.0 / out_deg[src], (src, dst)), shape=(n_file, n_file))
    x = np.full(n_file, 1.0 / n_file)
    a_t = a.T

    def scipy_loop():
        for _ in range(ITERATIONS):
            a_t @ x

    uniform = np.full(slots, 1.0 / slots)
    one = [uniform, uniform, uniform]
    out = np.empty(slots)
    wide = [np.ascontiguousarray(np.tile(uniform[:, None], (1, BATCH))) for _ in range(3)]
    wide_out = np.empty((slots, BATCH))

    rows = []
    scipy_times = []
    for threads in thread_counts:
        prepare = best(lambda: Snapshot(g, threads), rounds)
        snapshot = Snapshot(g, threads)
        run = best(lambda: snapshot.run(*one, out, 0.85, ITERATIONS, 0.0), rounds)
        scipy_times.append(best(scipy_loop, 1))
        rows.append({"threads": threads, "prepare_s": prepare, "run_s": run, "per_iter_s": run / ITERATIONS,
                     "copy_bandwidth": copy_bandwidth(threads)})
        if threads in (1, thread_counts[-1]):
            rows[-1]["batch_per_iter_s"] = best(
                lambda: snapshot.run_many(*wide, wide_out, 0.85, ITERATIONS, 0.0), rounds) / ITERATIONS
        res["nbytes"] = snapshot.nbytes
        del snapshot
    res["scipy_AT_x_per_iter_s"] = min(scipy_times) / ITERATIONS
    id_bytes = 4 if slots < 2**31 else 8
    res["iteration_bytes"] = iteration_bytes(slots, edges, id_bytes)
    for row in rows:
        row["bandwidth"] = res["iteration_bytes"] / row["per_iter_s"]
    res["threads"] = rows

    # A prepared ranker's second run, through the Python API, against the same
    # iterations on a bare snapshot, timed in turn.
    ranker = Ranker(g, threads=1)
    ranker.run(max_iter=1, tol=0.0, warn=False)
    snapshot = Snapshot(g, 1)
    ranker_times, snapshot_times = [], []
    for _ in range(max(3, rounds)):
        ranker_times.append(best(lambda: ranker.run(max_iter=ITERATIONS, tol=0.0, warn=False), 1))
        snapshot_times.append(best(lambda: snapshot.run(*one, out, 0.85, ITERATIONS, 0.0), 1))
    del snapshot
    res["ranker_run_50_s"] = min(ranker_times)
    res["ranker_run_overhead_s"] = min(ranker_times) - min(snapshot_times)
    res["ranker_run_0_s"] = best(lambda: ranker.run(max_iter=0, warn=False), rounds)
    res["one_iteration_s"] = min(snapshot_times) / ITERATIONS

    del g, a, a_t
    gc.collect()
    res["networkit"] = {str(t): networkit(graph.path, t, rounds) for t in (1, thread_counts[-1])}
    return res


def fmt_ms(s) -> str:
    return "–" if s is None else (f"{s * 1e3:.1f}" if s >= 0.01 else f"{s * 1e3:.2f}")


def report(results: list[dict]) -> tuple[str, list[str]]:
    blocks, lines = [], []

    def target(name, graph, passed, figures):
        lines.append(f"{'PASS' if passed else 'MISS'} {graph:17} {name}: {figures}")

    for res in results:
        rows = res["threads"]
        first, last = rows[0], rows[-1]
        head = (f"### {res['graph']}: {res['nodes']:,} nodes, {res['edges']:,} edges; snapshot "
                f"{res['nbytes'] / 2**20:.0f} MB = {res['nbytes'] / res['edges']:.1f} B/edge or "
                f"12 B/edge + {(res['nbytes'] - 12 * res['edges']) / res['slots']:.1f} B/slot\n")
        table = ["| threads | prepare ms | × 1 thread iteration | 50 it ms | per iteration ms | speed-up | "
                 "GB/s moved | copy GB/s | share of copy | K=16 per iteration ms | × one vector |",
                 "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
        for row in rows:
            batch = row.get("batch_per_iter_s")
            table.append(
                f"| {row['threads']} | {fmt_ms(row['prepare_s'])} | {row['prepare_s'] / first['per_iter_s']:.1f} | "
                f"{fmt_ms(row['run_s'])} | {fmt_ms(row['per_iter_s'])} | "
                f"{first['per_iter_s'] / row['per_iter_s']:.1f} | {row['bandwidth'] / 1e9:.1f} | "
                f"{row['copy_bandwidth'] / 1e9:.1f} | {row['bandwidth'] / row['copy_bandwidth']:.0%} | "
                f"{fmt_ms(batch)} | {'–' if batch is None else f'{batch / row['per_iter_s']:.1f}'} |")
        nk = res["networkit"]
        nk1, nk_all = nk.get("1") or {}, nk.get(str(last["threads"])) or {}
        peers = (f"scipy A.T @ x: {fmt_ms(res['scipy_AT_x_per_iter_s'])} ms per iteration; "
                 f"NetworKit {ITERATIONS} it: {fmt_ms(nk1.get('time_s'))} ms on 1 thread, "
                 f"{fmt_ms(nk_all.get('time_s'))} ms on {last['threads']}; a prepared Ranker's "
                 f"{ITERATIONS}-iteration run: {fmt_ms(res['ranker_run_50_s'])} ms, "
                 f"{fmt_ms(res['ranker_run_overhead_s'])} ms over its iterations; max_iter=0: "
                 f"{fmt_ms(res['ranker_run_0_s'])} ms.")
        blocks.append(head + "\n" + "\n".join(table) + "\n\n" + peers + "\n")

        g = res["graph"]
        if nk_all.get("time_s"):
            ratio = last["run_s"] / nk_all["time_s"]
            target(f"all threads <= 0.5x NetworKit all threads ({ITERATIONS} it)", g, ratio <= 0.5,
                   f"{fmt_ms(last['run_s'])} ms against {fmt_ms(nk_all['time_s'])} ms, {ratio:.2f}x")
        ratio = first["per_iter_s"] / res["scipy_AT_x_per_iter_s"]
        target("one thread per iteration <= 0.8x scipy A.T @ x", g, ratio <= 0.8,
               f"{fmt_ms(first['per_iter_s'])} ms against {fmt_ms(res['scipy_AT_x_per_iter_s'])} ms, {ratio:.2f}x")
        ratio = first["prepare_s"] / first["per_iter_s"]
        target("preparing <= 3 iterations, one thread", g, ratio <= 3,
               f"{fmt_ms(first['prepare_s'])} ms = {ratio:.1f} iterations "
               f"(all threads: {fmt_ms(last['prepare_s'])} ms = "
               f"{last['prepare_s'] / first['per_iter_s']:.1f} one-thread or "
               f"{last['prepare_s'] / last['per_iter_s']:.1f} all-thread iterations)")
        overhead = res["ranker_run_overhead_s"]
        target("second run's overhead < one iteration", g, overhead < res["one_iteration_s"],
               f"{fmt_ms(overhead)} ms against {fmt_ms(res['one_iteration_s'])} ms")
        for row in (first, last):
            ratio = row["batch_per_iter_s"] / row["per_iter_s"]
            target(f"run_many K={BATCH} <= 4x one vector, {row['threads']} thread(s)", g, ratio <= 4,
                   f"{fmt_ms(row['batch_per_iter_s'])} ms against {fmt_ms(row['per_iter_s'])} ms, {ratio:.1f}x")
        extra = res["nbytes"] - 12 * res["edges"]
        target("snapshot <= 12 B/edge + 32 B/slot", g, extra <= 32 * res["slots"],
               f"{res['nbytes']:,} bytes = 12 B x {res['edges']:,} edges + {extra / res['slots']:.1f} B x "
               f"{res['slots']:,} slots")
    return "\n".join(blocks), lines


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--graphs", nargs="*", default=["rmat-20", "soc-Slashdot0902"])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out", default=str(RESULTS_DIR / "engine"))
    args = ap.parse_args(argv)
    n_all = all_threads()
    thread_counts = sorted({t for t in (1, 2, 4, 8) if t <= n_all} | {n_all})
    graphs = []
    for name in args.graphs:
        if name.startswith("rmat-"):
            graphs.append(bench_graphs.rmat_graph(int(name.split("-")[1])))
        else:
            found = [g for g in bench_graphs.snap_graphs() if g.name == name]
            if not found:
                print(f"{name}: not found, skipped", file=sys.stderr)
            graphs.extend(found)
    load_before = os.getloadavg()[0]
    started = clock()
    results = []
    for graph in graphs:
        print(f"{graph.name} ...", file=sys.stderr, flush=True)
        results.append(measure(graph, thread_counts, args.rounds))
    tables, lines = report(results)
    import norvane
    header = (f"# The prepared engine\n\nRun {time.strftime('%Y-%m-%dT%H:%M:%S')} with "
              f"`python benchmarks/bench_engine.py {' '.join(argv if argv is not None else sys.argv[1:])}`, "
              f"{(clock() - started) / 60:.1f} min, norvane from `{os.path.dirname(norvane.__file__)}`, "
              f"{n_all} cores, load average {load_before:.1f} at the start and {os.getloadavg()[0]:.1f} at the end. "
              f"Best of {args.rounds} rounds. \"GB/s moved\": the bytes one iteration must move "
              f"(12 per edge, 41 per slot) over its time; \"copy GB/s\": a numpy copy of 256 MB split "
              f"over as many threads.\n\n")
    md = header + tables + "\n### Targets\n\n```text\n" + "\n".join(lines) + "\n```\n"
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.with_suffix(".md").write_text(md)
    out.with_suffix(".json").write_text(json.dumps({"results": results, "targets": lines}, indent=1))
    print(md)
    return 0


if __name__ == "__main__":
    sys.exit(main())
