"""What the progress hooks cost: read_edgelist and Ranker.run with progress=None against a
no-op callback, in one run.

Run by hand, once per build to compare builds (the hook rows are left out when the
importable norvane takes no `progress` keyword):

    PYTHONPATH=<build dir> .venv/bin/python benchmarks/bench_progress.py [--quick] [--repeat 7]
    .venv/bin/python benchmarks/bench_progress.py --json /tmp/new-1.json --label new
    .venv/bin/python benchmarks/bench_progress.py --none-only --json /tmp/new-2.json --label new
    .venv/bin/python benchmarks/bench_progress.py --combine /tmp/old-*.json /tmp/new-*.json

- read_edgelist on soc-Slashdot0902.txt.gz (nodetype=int) and on a generated gzip edge
  list of 10M edges with string names (1M with --quick; cached under benchmarks/cache/);
- Ranker.run, 50 iterations (tol 0), on R-MAT scale 20 (18 with --quick), on one thread
  and on all: progress=None, a no-op at progress_interval=0.1 and a no-op at 0.

The variants take turns within each repeat (the first one rotating), and the tables give
medians; "× None" is the median of the ratios paired within a repeat, so slow drifts of a
shared machine cancel. "calls" comes from one more, untimed, counting run.
--combine prints the progress=None medians of several --json runs per --label, against
the first label; --none-only gives both builds the same work, for that comparison.
"""

from __future__ import annotations

import argparse
import gc
import gzip
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_graphs  # noqa: E402

ITERATIONS = 50
SLASHDOT = bench_graphs.SNAP_DIR / "soc-Slashdot0902.txt.gz"
clock = time.perf_counter


def noop(a, b):
    return None


def named_edges(n_edges: int, seed: int = 7) -> Path:
    """A gzip edge list with string names ("user0001234 user0456789"), skewed sources,
    made once with numpy and cached."""
    path = bench_graphs.CACHE_DIR / f"names-{n_edges}-seed{seed}-v1.txt.gz"
    if path.exists():
        return path
    bench_graphs.CACHE_DIR.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    n_nodes = max(n_edges // 10, 10)
    digits = 7
    prefix = np.frombuffer(b"user", dtype=np.uint8)
    tmp = path.with_suffix(".tmp")
    with gzip.open(tmp, "wb", compresslevel=6) as out:
        for lo in range(0, n_edges, 1 << 21):
            m = min(n_edges, lo + (1 << 21)) - lo
            src = (rng.pareto(1.2, m) * 50).astype(np.int64) % n_nodes
            dst = rng.integers(0, n_nodes, m)
            # One fixed-width line per edge as a byte matrix: no Python loop per line.
            width = 2 * (len(prefix) + digits) + 2
            lines = np.empty((m, width), dtype=np.uint8)
            for col, ids in ((0, src), (len(prefix) + digits + 1, dst)):
                lines[:, col:col + len(prefix)] = prefix
                for k in range(digits):
                    lines[:, col + len(prefix) + digits - 1 - k] = ord("0") + (ids // 10**k) % 10
            lines[:, len(prefix) + digits] = ord(" ")
            lines[:, -1] = ord("\n")
            out.write(lines.tobytes())
    os.replace(tmp, path)
    return path


def accepts_progress(call) -> bool:
    try:
        call(progress=noop)
    except TypeError as e:
        if "progress" in str(e):
            return False
        raise
    return True


def alternate(variants: dict, repeats: int) -> dict:
    """Times each variant `repeats` times, taking turns, the first rotating each repeat."""
    names = list(variants)
    times = {name: [] for name in names}
    for r in range(repeats):
        for name in names[r % len(names):] + names[:r % len(names)]:
            gc.collect()
            start = clock()
            variants[name]()
            times[name].append(clock() - start)
    return times


def summary(times: dict, base: str = "None") -> dict:
    out = {}
    for name, ts in times.items():
        ratios = [t / b for t, b in zip(ts, times[base])]
        out[name] = {"median_s": statistics.median(ts), "min_s": min(ts), "max_s": max(ts),
                     "ratio": statistics.median(ratios), "ratio_min": min(ratios),
                     "ratio_max": max(ratios), "times": ts}
    return out


def counted(call) -> int:
    calls = []
    call(lambda a, b: calls.append(a))
    return len(calls)


def reader_rows(inputs, repeats: int, hooks: bool) -> list[dict]:
    from norvane.di_graph import DiGraph
    rows = []
    for label, path, nodetype in inputs:
        print(f"read_edgelist {label} ...", file=sys.stderr, flush=True)
        kept = []

        def load(**kw):
            # The previous graph is freed before the clock starts, not during the load.
            kept.clear()
            gc.collect()
            kept.append(DiGraph.read_edgelist(path, nodetype=nodetype, **kw))

        variants = {"None": lambda: load(progress=None) if hooks else load()}
        if hooks:
            variants["no-op"] = lambda: load(progress=noop)
        load(**({"progress": None} if hooks else {}))  # warm the page cache
        edges = kept[0].number_of_edges()
        times = alternate(variants, repeats)
        kept.clear()
        row = {"input": label, "bytes": path.stat().st_size, "edges": edges, "variants": summary(times)}
        if hooks:
            row["calls"] = counted(lambda cb: DiGraph.read_edgelist(path, nodetype=nodetype, progress=cb))
        rows.append(row)
    return rows


def engine_rows(scale: int, thread_counts: list[int], repeats: int, hooks: bool) -> tuple[dict, list[dict]]:
    from norvane import Ranker
    from norvane.di_graph import DiGraph
    graph_file = bench_graphs.rmat_graph(scale)
    src, dst, _ = bench_graphs.load_arrays(graph_file.arrays)
    g = DiGraph.from_arrays(src, dst)
    info = {"graph": graph_file.name, "nodes": len(g), "edges": g.number_of_edges()}
    rows = []
    for threads in thread_counts:
        print(f"Ranker.run {graph_file.name}, {threads} threads ...", file=sys.stderr, flush=True)
        ranker = Ranker(g, threads=threads)

        def run(**kw):
            ranker.run(max_iter=ITERATIONS, tol=0.0, warn=False, **kw)

        run()  # the first run prepares the snapshot
        variants = {"None": run}
        if hooks and accepts_progress(lambda **kw: ranker.run(max_iter=1, tol=0.0, warn=False, **kw)):
            variants["no-op, interval 0.1"] = lambda: run(progress=noop, progress_interval=0.1)
            variants["no-op, interval 0"] = lambda: run(progress=noop, progress_interval=0)
        row = {"threads": threads, "variants": summary(alternate(variants, repeats))}
        if len(variants) > 1:
            row["calls"] = {"0.1": counted(lambda cb: run(progress=cb, progress_interval=0.1)),
                            "0": counted(lambda cb: run(progress=cb, progress_interval=0))}
        rows.append(row)
        del ranker
    return info, rows


def pct(ratio: float) -> str:
    return f"{(ratio - 1) * 100:+.1f}%"


def report(res: dict) -> str:
    lines = [f"norvane from `{res['norvane']}`, {res['cores']} cores, {res['repeats']} repeats, "
             f"load average {res['load'][0]:.1f} at the start and {res['load'][1]:.1f} at the end"
             f"{'' if res['hooks'] else '; progress=None rows only'}"
             f"{'' if res['has_keyword'] else ' (no progress keyword in this build)'}.\n",
             "### read_edgelist\n",
             "| input | MB on disk | edges | progress=None s | no-op s | × None (median, range) | calls |",
             "|---|--:|--:|--:|--:|--:|--:|"]
    for row in res["reader"]:
        v = row["variants"]
        none, hook = v["None"], v.get("no-op")
        hook_cells = (f"{hook['median_s']:.3f} | {hook['ratio']:.3f} ({pct(hook['ratio_min'])} .. "
                      f"{pct(hook['ratio_max'])}) | {row['calls']}") if hook else "– | – | –"
        lines.append(f"| {row['input']} | {row['bytes'] / 1e6:.1f} | {row['edges']:,} | "
                     f"{none['median_s']:.3f} | {hook_cells} |")
    info = res["engine_graph"]
    lines += [f"\n### Ranker.run, {ITERATIONS} iterations, tol 0: {info['graph']}, {info['nodes']:,} nodes, "
              f"{info['edges']:,} edges\n",
              "| threads | progress=None ms | no-op, interval 0.1 ms | × None | no-op, interval 0 ms | × None "
              "| calls (0.1 / 0) |",
              "|--:|--:|--:|--:|--:|--:|--:|"]
    for row in res["engine"]:
        v = row["variants"]
        cells = [f"{row['threads']}", f"{v['None']['median_s'] * 1e3:.1f}"]
        for name in ("no-op, interval 0.1", "no-op, interval 0"):
            if name in v:
                cells += [f"{v[name]['median_s'] * 1e3:.1f}",
                          f"{v[name]['ratio']:.3f} ({pct(v[name]['ratio_min'])} .. {pct(v[name]['ratio_max'])})"]
            else:
                cells += ["–", "–"]
        cells.append(f"{row['calls']['0.1']} / {row['calls']['0']}" if "calls" in row else "–")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def combine(paths: list[str]) -> str:
    """progress=None medians over several runs, per label, against the first label."""
    runs = [json.loads(Path(p).read_text()) for p in paths]
    labels = list(dict.fromkeys(r["label"] for r in runs))
    figures: dict = {}
    for r in runs:
        for row in r["reader"]:
            figures.setdefault((f"read_edgelist {row['input']}", "s"), {}).setdefault(r["label"], []).append(
                row["variants"]["None"]["median_s"])
        for row in r["engine"]:
            key = (f"Ranker.run {r['engine_graph']['graph']}, {row['threads']} threads", "ms")
            figures.setdefault(key, {}).setdefault(r["label"], []).append(row["variants"]["None"]["median_s"] * 1e3)
    counts = ", ".join(f"{label}: {sum(r['label'] == label for r in runs)} runs" for label in labels)
    lines = [f"progress=None, median over runs of each run's median ({counts})\n",
             "| what | " + " | ".join(labels) + " | " + " | ".join(f"{x} / {labels[0]}" for x in labels[1:]) + " |",
             "|---|" + "--:|" * (2 * len(labels) - 1)]
    for (what, unit), per_label in figures.items():
        med = {label: statistics.median(per_label[label]) if label in per_label else None for label in labels}
        cells = [f"{med[x]:.3f} {unit}" if unit == "s" and med[x] is not None else
                 (f"{med[x]:.1f} {unit}" if med[x] is not None else "–") for x in labels]
        cells += [f"{med[x] / med[labels[0]]:.3f}" if med[x] and med[labels[0]] else "–" for x in labels[1:]]
        lines.append(f"| {what} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="1M named edges and R-MAT scale 18")
    parser.add_argument("--repeat", type=int, default=5, help="timed repeats of each variant (default 5)")
    parser.add_argument("--none-only", action="store_true",
                        help="progress=None rows only: the same work as on a build without the hooks")
    parser.add_argument("--json", metavar="PATH", help="also write every figure there")
    parser.add_argument("--label", default=None, help="the build's name in --json (default: norvane's folder)")
    parser.add_argument("--combine", nargs="+", metavar="JSON", help="only summarise earlier --json runs")
    args = parser.parse_args(argv)
    if args.combine:
        print(combine(args.combine))
        return 0

    import norvane
    from norvane.di_graph import DiGraph
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as tiny:
        tiny.write("1 2\n")
        tiny.flush()
        has_keyword = accepts_progress(lambda **kw: DiGraph.read_edgelist(tiny.name, **kw))
    hooks = has_keyword and not args.none_only

    n_named = 1_000_000 if args.quick else 10_000_000
    scale = 18 if args.quick else 20
    inputs = []
    if SLASHDOT.exists():
        inputs.append(("soc-Slashdot0902.txt.gz (int)", SLASHDOT, int))
    else:
        print(f"{SLASHDOT}: not found, left out", file=sys.stderr)
    named = named_edges(n_named)
    inputs.append((f"{n_named // 10**6}M named edges .gz (str)", named, str))
    bench_graphs.rmat_graph(scale)  # generated before the clock and the load figure start

    cores = len(os.sched_getaffinity(0))
    load_start = os.getloadavg()[0]
    reader = reader_rows(inputs, args.repeat, hooks)
    engine_graph, engine = engine_rows(scale, [1, cores] if cores > 1 else [1], args.repeat, hooks)
    res = {"label": args.label or os.path.dirname(os.path.dirname(norvane.__file__)),
           "norvane": os.path.dirname(norvane.__file__), "cores": cores, "repeats": args.repeat,
           "hooks": hooks, "has_keyword": has_keyword, "load": [load_start, os.getloadavg()[0]], "reader": reader,
           "engine_graph": engine_graph, "engine": engine}
    print(report(res))
    if args.json:
        Path(args.json).write_text(json.dumps(res, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
