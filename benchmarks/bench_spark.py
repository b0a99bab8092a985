"""norvane.spark on local[N] beside GraphX and the native engine, on the cached R-MAT graphs.

    .venv/bin/python benchmarks/bench_spark.py [--scales 18 20] [--cores 2 4 6]
        [--iterations 10] [--driver-memory 8g] [--out benchmarks/results/spark.md]

Each measurement runs in a process of its own (a fresh JVM for Spark), on the
same edge-list file that bench_graphs.py caches. Spark reads it with
norvane.spark.read_edgelist and runs a fixed number of iterations (tol=0); the
time per iteration is the median gap between successive iterations, so the
set-up (reading, checks, out-weight sums, numbering, blocks) is reported apart.
Shuffle and storage volumes come from Spark's monitoring API (stored: what
stays in Spark's storage while iterating, the blocks and the node table). Peak memory is the
high-water mark (VmHWM) of the JVM plus that of the Python driver. The native
engine (norvane.Ranker, N threads) runs the same iterations on the same file, and
Spark's bundled GraphX (GraphLoader.edgeListFile and staticPageRank through the
pip PySpark's spark-shell, same file, same cores) runs interleaved with ours.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))


def status_kb(pid: int | str, field: str = "VmHWM") -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def fetch(url: str):
    with urllib.request.urlopen(url, timeout=30) as reply:
        return json.load(reply)


def spark_worker(path: str, cores: int, iterations: int, driver_memory: str) -> dict:
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    import norvane.spark as on_spark

    started = time.perf_counter()
    spark = (SparkSession.builder.master(f"local[{cores}]").appName("norvane-bench")
             .config("spark.driver.memory", driver_memory)
             .config("spark.sql.shuffle.partitions", str(cores))
             .config("spark.ui.showConsoleProgress", "false")
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    session_ready = time.perf_counter()
    stamps: list[float] = []
    ui = spark.sparkContext.uiWebUrl
    app = spark.sparkContext.applicationId
    in_storage: list[dict] = []

    def on_iteration(iteration: int, change: float) -> None:
        stamps.append(time.perf_counter())
        if iteration == 2:  # what stays stored while iterating: edge rows, scores
            in_storage.extend(fetch(f"{ui}/api/v1/applications/{app}/storage/rdd"))
            stamps.append(time.perf_counter())

    edges = on_spark.read_edgelist(spark, path, nodetype=int)
    # read_edgelist has resolved repeated edges already: no check for them.
    result = on_spark.rank(edges, weight="weight", max_iter=iterations, tol=0.0, warn=False,
                           duplicates="sum", on_iteration=on_iteration)
    finished = time.perf_counter()
    # The storage query sits between the second and third stamp: not a gap.
    gaps = [b - a for i, (a, b) in enumerate(zip(stamps, stamps[1:])) if i != 1]
    jobs = fetch(f"{ui}/api/v1/applications/{app}/jobs")
    stages = {s["stageId"]: s for s in fetch(f"{ui}/api/v1/applications/{app}/stages")}
    iteration_stages = {sid for job in jobs if "iteration" in (job.get("description") or "")
                        for sid in job["stageIds"]}
    shuffle_write = sum(stages[sid]["shuffleWriteBytes"] for sid in iteration_stages if sid in stages)
    shuffle_records = sum(stages[sid]["shuffleWriteRecords"] for sid in iteration_stages
                          if sid in stages)
    setup_stages = set(stages) - iteration_stages
    setup_shuffle = sum(stages[sid]["shuffleWriteBytes"] for sid in setup_stages)
    # While iterating, the stored frames are the blocks and the node table.
    edge_rows = [r["memoryUsed"] + r["diskUsed"] for r in in_storage]
    jvm_pid = spark.sparkContext._gateway.proc.pid
    jvm_peak = status_kb(jvm_pid) * 1024
    python_peak = status_kb("self") * 1024
    spark.stop()
    return {
        "tool": f"norvane.spark local[{cores}]", "cores": cores,
        "nodes": result.node_count, "edges": result.edge_count, "iterations": result.iterations,
        "session_s": session_ready - started,
        "setup_s": stamps[0] - session_ready - (gaps and statistics.median(gaps) or 0.0),
        "per_iteration_s": statistics.median(gaps) if gaps else None,
        "per_iteration_min_s": min(gaps) if gaps else None,
        "total_s": finished - session_ready,
        "shuffle_bytes_per_iteration": shuffle_write / result.iterations,
        "shuffle_records_per_iteration": shuffle_records / result.iterations,
        "setup_shuffle_bytes": setup_shuffle,
        "edge_rows_stored_bytes": sum(edge_rows),
        "peak_bytes": jvm_peak + python_peak, "jvm_peak_bytes": jvm_peak,
    }


GRAPHX_SCRIPT = """
import org.apache.spark.graphx._
val started = System.nanoTime
val graph = GraphLoader.edgeListFile(sc, "{path}", numEdgePartitions = {cores}).cache()
val edgeCount = graph.edges.count()
val nodeCount = graph.vertices.count()
val loaded = System.nanoTime
var total = 0.0
def timed(iterations: Int): Double = {{
  val t0 = System.nanoTime
  total = graph.staticPageRank(iterations).vertices.map(_._2).sum()
  (System.nanoTime - t0) / 1e9
}}
timed(1)
val one = timed(1)
val many = timed({iterations} + 1)
println(s"GRAPHX $nodeCount $edgeCount ${{(loaded - started) / 1e9}} ${{(many - one) / {iterations}}} $total")
System.exit(0)
"""


def graphx_worker(path: str, cores: int, iterations: int, driver_memory: str) -> dict:
    """Spark's bundled GraphX on the same file and cores, through the pip
    PySpark's spark-shell: GraphLoader.edgeListFile (forced by counting the
    edges and vertices) is its set-up, and staticPageRank's time per
    iteration is the difference between 1 and iterations + 1 of them, so the
    job start-up cancels."""
    import pyspark

    shell = Path(pyspark.__file__).parent / "bin" / "spark-shell"
    script = Path(os.environ.get("TMPDIR", "/tmp")) / f"norvane-graphx-{os.getpid()}.scala"
    script.write_text(GRAPHX_SCRIPT.format(path=path, cores=cores, iterations=iterations))
    try:
        done = subprocess.run([str(shell), "--master", f"local[{cores}]", "--driver-memory",
                               driver_memory, "--conf", "spark.ui.showConsoleProgress=false",
                               "-i", str(script)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=3600)
    finally:
        script.unlink()
    lines = [line for line in done.stdout.splitlines() if line.startswith("GRAPHX ")]
    if not lines:
        raise RuntimeError(f"spark-shell failed ({done.returncode}):\n{done.stderr[-3000:]}")
    nodes, edges, load_s, per_iteration, total = lines[-1].split()[1:]
    return {
        "tool": f"GraphX local[{cores}]", "cores": cores, "nodes": int(nodes),
        "edges": int(edges), "iterations": iterations, "session_s": 0.0,
        "setup_s": float(load_s), "per_iteration_s": float(per_iteration),
        "per_iteration_min_s": float(per_iteration), "peak_bytes": 0,
        "score_sum": float(total),
    }


def native_worker(path: str, cores: int, iterations: int) -> dict:
    from norvane import DiGraph, Ranker

    started = time.perf_counter()
    graph = DiGraph.read_edgelist(path, nodetype=int)
    loaded = time.perf_counter()
    ranker = Ranker(graph, threads=cores)
    prepared = time.perf_counter()
    runs = []
    for _ in range(3):
        t0 = time.perf_counter()
        result = ranker.run(max_iter=iterations, tol=0.0, warn=False)
        runs.append((time.perf_counter() - t0) / result.iterations)
    return {
        "tool": f"norvane.rank, {cores} threads", "cores": cores,
        "nodes": graph.number_of_nodes(), "edges": graph.number_of_edges(),
        "iterations": result.iterations, "session_s": 0.0,
        "setup_s": (loaded - started) + (prepared - loaded),
        "per_iteration_s": min(runs), "per_iteration_min_s": min(runs),
        "peak_bytes": status_kb("self") * 1024,
    }


def run_worker(kind: str, path: Path, cores: int, args) -> dict:
    command = [sys.executable, __file__, "--worker", kind, str(path), str(cores),
               "--iterations", str(args.iterations), "--driver-memory", args.driver_memory]
    done = subprocess.run(command, capture_output=True, text=True, timeout=3600)
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    if done.returncode != 0 or not lines:
        raise RuntimeError(f"{kind} worker failed ({done.returncode}):\n{done.stderr[-3000:]}")
    return json.loads(lines[-1][len("RESULT "):])


def table(rows: list[dict], graph_label: str, native_per_iteration: dict[int, float]) -> str:
    out = [f"**{graph_label}**", "",
           "| tool | set-up s | s / iteration | × native (same N) | shuffle MB / iteration "
           "| shuffle B / edge / iteration | edge rows stored, B / edge | peak RSS MB |",
           "|---|--:|--:|--:|--:|--:|--:|--:|"]
    for row in rows:
        per = row["per_iteration_s"]
        ratio = per / native_per_iteration[row["cores"]] if row["cores"] in native_per_iteration else None
        shuffle = row.get("shuffle_bytes_per_iteration")
        stored = row.get("edge_rows_stored_bytes")
        out.append("| {} | {:.1f} | {:.3f} | {} | {} | {} | {} | {:.0f} |".format(
            row["tool"], row["setup_s"], per, "–" if ratio is None else f"{ratio:.0f}",
            "–" if shuffle is None else f"{shuffle / 1e6:.0f}",
            "–" if shuffle is None else f"{shuffle / row['edges']:.1f}",
            "–" if not stored else f"{stored / row['edges']:.1f}",
            row["peak_bytes"] / 1e6 if row["peak_bytes"] else math.nan))
    return "\n".join(out)


def versus(rows: list[dict]) -> str:
    """norvane.spark beside GraphX on the same cores: the issue's table."""
    by = {(row["tool"].split()[0], row["cores"]): row for row in rows}
    out = ["| cores | norvane.spark set-up s | norvane.spark s/it | GraphX load s | GraphX s/it "
           "| ours / GraphX per it | ours / GraphX set-up |", "|--:|--:|--:|--:|--:|--:|--:|"]
    for cores in sorted({row["cores"] for row in rows}):
        ours, theirs = by.get(("norvane.spark", cores)), by.get(("GraphX", cores))
        if ours is None or theirs is None:
            continue
        out.append(f"| {cores} | {ours['setup_s']:.1f} | {ours['per_iteration_s']:.3f} "
                   f"| {theirs['setup_s']:.1f} | {theirs['per_iteration_s']:.3f} "
                   f"| {ours['per_iteration_s'] / theirs['per_iteration_s']:.1f} "
                   f"| {ours['setup_s'] / theirs['setup_s']:.1f} |")
    return "\n".join(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker", nargs=3, metavar=("KIND", "PATH", "CORES"))
    parser.add_argument("--scales", type=int, nargs="+", default=[18, 20])
    parser.add_argument("--cores", type=int, nargs="+", default=[2, 4, 6])
    parser.add_argument("--iterations", type=int, default=10)
    parser.add_argument("--driver-memory", default="8g")
    parser.add_argument("--out", type=Path, default=BENCH_DIR / "results" / "spark.md")
    args = parser.parse_args()
    if args.worker:
        kind, path, cores = args.worker
        if kind == "spark":
            result = spark_worker(path, int(cores), args.iterations, args.driver_memory)
        elif kind == "graphx":
            result = graphx_worker(path, int(cores), args.iterations, args.driver_memory)
        else:
            result = native_worker(path, int(cores), args.iterations)
        print("RESULT " + json.dumps(result), flush=True)
        return

    from bench_graphs import rmat_graph

    sections, everything = [], {}
    for scale in args.scales:
        graph = rmat_graph(scale)
        rows, native = [], {}
        for cores in args.cores:
            row = run_worker("native", graph.path, cores, args)
            native[cores] = row["per_iteration_s"]
            rows.append(row)
            print(json.dumps(row), flush=True)
        for cores in args.cores:
            # Interleaved, so that a change in the machine's load hits both alike.
            for kind in ("graphx", "spark"):
                row = run_worker(kind, graph.path, cores, args)
                rows.append(row)
                print(json.dumps(row), flush=True)
        sections_vs = versus(rows)
        label = f"R-MAT scale {scale} ({graph.nodes:,} nodes, {graph.edges:,} edges)"
        sections.append(table(rows, label, native) + "\n\n" + sections_vs)
        everything[graph.name] = rows
    command = "benchmarks/bench_spark.py " + " ".join(
        ["--scales", *map(str, args.scales), "--cores", *map(str, args.cores),
         "--iterations", str(args.iterations), "--driver-memory", args.driver_memory])
    text = (f"Measured with `.venv/bin/python {command}`; {args.iterations} iterations, "
            "tol=0.\n\n" + "\n\n".join(sections) + "\n")
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text)
    args.out.with_suffix(".json").write_text(json.dumps(everything, indent=1) + "\n")
    print(text)


if __name__ == "__main__":
    main()
