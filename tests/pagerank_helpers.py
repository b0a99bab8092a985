"""Shared helpers of the norvane.pagerank tests: subprocesses, traceback entries."""

import ctypes
import json
import os
import subprocess
import sys
import textwrap
import traceback
from importlib.util import find_spec
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent
CALL_ENTRY = "norvane.pagerank.run_pagerank"
INIT_ENTRY = "init norvane.pagerank"
SANITIZED = bool(os.environ.get("NORVANE_SANITIZED"))


def extension_path():
    """The pagerank extension file of the norvane package the tests import."""
    return find_spec("norvane.pagerank").origin


def run_python(code, *, env=None, timeout=120):
    """Run code in a fresh interpreter that inherits this process's environment
    (PYTHONPATH, and LD_PRELOAD in the sanitizer run) and can import the test
    helpers. The code runs after CHILD_PRELUDE and reports through its report()."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        [str(TESTS_DIR)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    full_env.update(env or {})
    source = CHILD_PRELUDE + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", source], capture_output=True,
                          text=True, env=full_env, timeout=timeout, cwd=TESTS_DIR)


def result_of(proc):
    """The JSON report of a run_python child that must have exited cleanly."""
    assert proc.returncode == 0, f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    assert "AddressSanitizer" not in proc.stderr and "runtime error:" not in proc.stderr, proc.stderr
    lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(lines) == 1, proc.stdout + proc.stderr
    return json.loads(lines[0][len("RESULT "):])


def entries(exc, name):
    return [e for e in traceback.extract_tb(exc.__traceback__) if e.name == name]


def assert_native_entry(exc, name=CALL_ENTRY, caller_depth=0):
    """Exactly one traceback entry of the module, pointing into its C++ source,
    directly below the frame that made the call (the test's own frame, unless
    caller_depth says how many frames further in)."""
    found = entries(exc, name)
    assert len(found) == 1, traceback.format_exception(exc)
    entry = found[0]
    assert entry.filename.endswith("pagerank.cpp"), entry.filename
    assert type(entry.lineno) is int and entry.lineno > 0
    frames = traceback.extract_tb(exc.__traceback__)
    assert frames[caller_depth + 1].name == name, [f.name for f in frames]


def assert_no_native_entry(exc):
    assert not entries(exc, CALL_ENTRY), traceback.format_exception(exc)


# Child-side prelude: report an outcome as JSON, exceptions by type and text.
CHILD_PRELUDE = """
import json, sys, traceback
def report(**fields):
    print("RESULT " + json.dumps(fields), flush=True)
def outcome(fn):
    try:
        value = fn()
    except BaseException as exc:
        return {"exc": type(exc).__name__, "msg": str(exc),
                "tb": [(e.name, e.filename, e.lineno) for e in traceback.extract_tb(exc.__traceback__)]}
    return {"value": value}
"""


def dumps(value):
    return json.dumps(value)


def random_pair(seed, *, min_nodes=6, first_int=100, edge_share=0.15, zero_share=0.0):
    """The same random graph as a DiGraph and an nx.DiGraph, and the generator
    that made it: dangling nodes, self-loops, empty slots left by removed nodes
    and, with zero_share, zero-weight edges (beside positive ones too). Odd
    seeds name the nodes by str, even ones by int."""
    import random

    import networkx as nx
    from norvane.di_graph import DiGraph

    rng = random.Random(seed)
    n_nodes = rng.randint(min_nodes, 40)
    names = [f"v{i}" for i in range(n_nodes)] if seed % 2 else list(range(first_int, first_int + n_nodes))
    rng.shuffle(names)
    dangling = set(rng.sample(names, max(1, n_nodes // 5)))
    edges = [(u, v, 0.0 if zero_share and rng.random() < zero_share else rng.uniform(0.05, 4.0))
             for u in names if u not in dangling
             for v in names if rng.random() < edge_share]
    removed = rng.sample(names, max(1, n_nodes // 6))

    graph = DiGraph()
    graph.add_nodes_from(names)
    graph.add_edges_from(edges)
    reference = nx.DiGraph()
    reference.add_nodes_from(names)
    reference.add_weighted_edges_from(edges)
    for name in removed:
        graph.remove_node(name)
        reference.remove_node(name)
    assert graph.slot_count > len(graph) == len(reference)
    return graph, reference, rng


def run_rounds(cases, count):
    """Each (call, expected exception type or None) of cases, count times in a
    row; any other outcome raises."""
    for fn, expected in cases:
        for _ in range(count):
            try:
                fn()
            except Exception as exc:
                if expected is None or type(exc) is not expected:
                    raise
            else:
                assert expected is None, fn


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def c_heap():
    """Bytes the C heap has handed out (glibc's mallinfo2), for leak loops."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd
