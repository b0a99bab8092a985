"""The top-level names of the norvane package, each checked in a fresh
interpreter: importing the package loads no extension, and each name loads
its own module on first use."""

import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest


def run_child(code):
    done = subprocess.run([sys.executable, "-W", "error", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_import_loads_no_extension_and_names_load_their_modules():
    report = run_child("""
        import json, sys
        import norvane
        loaded = sorted(m for m in sys.modules if m.startswith("norvane."))
        from norvane import DiGraph, run_pagerank
        import norvane.di_graph, norvane.pagerank
        after_graph = "norvane.engine" in sys.modules
        from norvane import rank, Ranker, PageRankResult
        import norvane.engine
        print(json.dumps({
            "loaded": loaded,
            "same": [DiGraph is norvane.di_graph.DiGraph, run_pagerank is norvane.pagerank.run_pagerank,
                     rank is norvane.engine.rank, Ranker is norvane.engine.Ranker],
            "engine_with_graph": after_graph,
            "listed": all(name in dir(norvane) for name in norvane.__all__),
            "ranks": run_pagerank(DiGraph([("a", "b")]), tol=0.0, max_iter=1),
        }))
        """)
    assert report["loaded"] == []
    assert report["same"] == [True] * 4
    assert report["engine_with_graph"] is False
    assert report["listed"]
    assert set(report["ranks"]) == {"a", "b"}


def test_star_import_and_unknown_name():
    report = run_child("""
        import json
        from norvane import *
        import norvane
        try:
            norvane.missing
        except AttributeError as exc:
            message = str(exc)
        print(json.dumps({"names": sorted(k for k in globals() if not k.startswith("_")), "message": message}))
        """)
    assert {"DiGraph", "DiNode", "DiEdge", "run_pagerank", "rank", "Ranker", "PageRankResult"} <= set(report["names"])
    assert report["message"] == "module 'norvane' has no attribute 'missing'"


TYPED_USE = """\
import copy
import pickle
from norvane import DiGraph, run_pagerank

g = DiGraph([("a", "b", 2.0)])
pairs: list[tuple[object, object]] = list(g.edges)
triples: list[tuple[object, object, float]] = g.edges(data="weight")
weight: float = g.edges(data=True)[0][2]["weight"]
weights = g.edges(data="weight")
count: int = len(g.nodes) + len(g.edges) + g.out_degree("a") + g.in_degree("a")
degrees = dict(g.out_degree())
successor_weight: float = g["a"]["b"]["weight"]
copied: DiGraph = g.copy().reverse().subgraph(["a"])
flag: bool = "a" in g.nodes and ("a", "b") in g.edges and g.is_directed()
scores: dict[object, float] = run_pagerank(pickle.loads(pickle.dumps(copy.deepcopy(g))))
wrong: int = g.edges()  # E
names: str = g.nodes()  # E
degree: str = g.out_degree("a")  # E
g.out_degree(weight=1)  # E
g.edges(data=True, colour=1)  # E
"""


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_top_level_names_and_views_type_check(tmp_path):
    # The stubs type the new API: mypy accepts the good lines and flags each marked one.
    # mypy reads the package this process imports (a build tree comes first on the path).
    import norvane
    root = pathlib.Path(norvane.__file__).resolve().parents[1]
    env = dict(os.environ)
    if "site-packages" not in root.parts:
        env["MYPYPATH"] = str(root)
    path = tmp_path / "use.py"
    path.write_text(TYPED_USE)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", str(path)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300, env=env)
    assert "Cannot find implementation or library stub" not in done.stdout, done.stdout
    flagged = {int(line.split(":")[1]) for line in done.stdout.splitlines() if ": error" in line}
    marked = {i for i, line in enumerate(TYPED_USE.splitlines(), 1) if line.endswith("# E")}
    assert flagged == marked, done.stdout
