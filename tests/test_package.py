"""The top-level names of the norvane package, each checked in a fresh
interpreter: importing the package loads no extension, and each name loads
its own module on first use."""

import json
import subprocess
import sys
import textwrap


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
