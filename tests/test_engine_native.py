"""norvane._engine.Snapshot: the same bits as run_pagerank and the pure-Python
oracle at every thread count, batches equal to single runs, errors, and (in
subprocesses) interruption and the GIL released while iterating."""

import math
import os
import random
import re
import struct
import sys

import numpy as np
import pytest

from norvane import _engine
from norvane._engine import Snapshot
from norvane.di_graph import DiGraph
from norvane.engine import Ranker, rank
from norvane.pagerank import run_pagerank

import pagerank_oracle as oracle
from pagerank_helpers import SANITIZED, result_of, run_python

THREADS = range(1, 9)


def random_graph(seed, n_nodes, n_edges, odd_weights=False):
    """Nodes with and without edges, removed nodes (empty slots), repeated
    edges, and with odd_weights zero, cancelling, infinite and NaN weights."""
    rng = random.Random(seed)
    g = DiGraph()
    g.add_nodes_from(range(n_nodes))
    for _ in range(n_edges):
        u, v = rng.randrange(n_nodes), rng.randrange(n_nodes)
        w = rng.choice([1.0, 1.0, 0.5, 2.0, rng.random() * 3])
        if odd_weights:
            w = rng.choice([w, w, w, 0.0, 0.0, float("inf"), float("nan"), -0.25])
        g.add_edge(u, v, w)
    for name in rng.sample(range(n_nodes), n_nodes // 10):
        g.remove_node(name)
    if odd_weights:
        # A node whose out-weights cancel to exactly 0.0 is dangling.
        g.add_edge("cancel", 1 if 1 in g else next(iter(g)), 2.0)
        g.add_edge("cancel", "sink", -2.0)
    return g


def nonnegative(g):
    """Drops the out-edges of nodes whose out-weights sum below zero."""
    for name in g.nodes():
        total = 0.0
        for succ in g.successors(name):
            total += g.edge(name, succ).weight
        if total < 0.0:
            for succ in list(g.successors(name)):
                g.remove_edge(name, succ)
    return g


def arrays_for(g, **mappings):
    structure = oracle.Structure(g)
    return [np.array(a, dtype=np.float64) for a in oracle.preference_arrays(structure, **mappings)]


def run_snapshot(snapshot, arrays, alpha=0.85, max_iter=100, tol=1e-6):
    out = np.full(snapshot.slot_count, -1.0)
    report = snapshot.run(*arrays, out, alpha, max_iter, tol)
    return out, report


def same_bits(a, b):
    """Equal bits, NaN against NaN whatever its sign and payload."""
    a, b = np.asarray(a), np.asarray(b)
    both_nan = np.isnan(a) & np.isnan(b)
    return a.shape == b.shape and bool(np.all((a.view(np.uint64) == b.view(np.uint64)) | both_nan))


def dict_array(snapshot, scores):
    out = np.zeros(snapshot.slot_count)
    for name, value in scores.items():
        out[snapshot.graph.id_of(name)] = value
    return out


GRAPHS = {
    "small": lambda: random_graph(1, 40, 120),
    "medium": lambda: random_graph(2, 600, 5000),
    "odd weights": lambda: nonnegative(random_graph(3, 300, 1500, odd_weights=True)),
    "no edges": lambda: random_graph(4, 30, 0),
}

CALLS = [  # keyword arguments of run_pagerank
    {},
    {"tol": 1e-12, "alpha": 0.9},
    {"tol": 0.0, "max_iter": 37},
    {"max_iter": 0},
    {"max_iter": 1},
    {"tol": -1.0, "max_iter": 3, "alpha": 1.7},
]


@pytest.fixture(scope="module", params=list(GRAPHS))
def graph(request):
    return GRAPHS[request.param]()


@pytest.mark.parametrize("call", CALLS)
def test_equals_run_pagerank_at_every_thread_count(graph, call):
    rng = random.Random(7)
    nodes = graph.nodes()
    pers = {name: rng.random() for name in rng.sample(nodes, max(1, len(nodes) // 3))}
    dang = {name: rng.random() for name in nodes}
    for mappings in ({}, {"personalization": pers}, {"personalization": pers, "dangling_weight": dang,
                                                     "init_score": dang}):
        expected = run_pagerank(graph, **mappings, **call)
        arrays = arrays_for(graph, **mappings)
        kwargs = {"alpha": 0.85, "max_iter": 100, "tol": 1e-6, **call}
        for threads in THREADS:
            snapshot = Snapshot(graph, threads)
            out, report = run_snapshot(snapshot, arrays, kwargs["alpha"], kwargs["max_iter"], kwargs["tol"])
            scores = snapshot.scores_dict(out)
            assert list(scores) == list(expected)
            oracle.assert_same_scores(scores, expected)
            assert same_bits(out, dict_array(snapshot, expected))


def test_reports_match_the_oracle():
    """The iteration count and final change, against the pure-Python iteration."""
    g = random_graph(5, 200, 900)
    structure = oracle.Structure(g)
    arrays = oracle.preference_arrays(structure)
    for tol, max_iter in ((1e-6, 100), (1e-10, 100), (1e-12, 15), (0.0, 5), (10.0, 50)):
        expected, iterations = oracle.kernel(structure, *arrays, 0.85, max_iter, tol)
        previous, _ = oracle.kernel(structure, *arrays, 0.85, iterations - 1, tol) if iterations > 1 \
            else (arrays[0], 0)
        change = 0.0
        for new, old in zip(expected, previous):
            change = change + abs(new - old)
        for threads in (1, 3, 8):
            snapshot = Snapshot(g, threads)
            out, report = run_snapshot(snapshot, [np.array(a) for a in arrays], 0.85, max_iter, tol)
            assert same_bits(out, expected)
            threshold = structure.node_count * tol
            assert report == (iterations, change, threshold, threshold > change)


@pytest.mark.parametrize("k_cols", [1, 2, 5, 16])
def test_batch_columns_equal_single_runs(k_cols):
    g = random_graph(6, 400, 3000)
    rng = np.random.default_rng(k_cols)
    n = g.slot_count
    live = np.frombuffer(Snapshot(g, 1).live_mask(), dtype=np.uint8).astype(bool)
    # Columns with different teleport sets converge after different counts.
    pers = rng.random((n, k_cols)) ** np.arange(1, k_cols + 1) * live[:, None]
    pers /= pers.sum(axis=0)
    init = np.where(live[:, None], 1.0 / live.sum(), 0.0) * np.ones(k_cols)
    init[:, 1::2] = 0.0
    init[np.flatnonzero(live)[0], 1::2] = 1.0  # far from the result: more iterations
    dang = np.ascontiguousarray(pers[:, ::-1])
    for tol, max_iter in ((1e-11, 200), (0.0, 20)):
        singles = []
        for c in range(k_cols):
            out = np.empty(n)
            report = Snapshot(g, 1).run(init[:, c].copy(), pers[:, c].copy(), dang[:, c].copy(), out,
                                        0.85, max_iter, tol)
            singles.append((out, report))
        for threads in (1, 2, 4, 7):
            snapshot = Snapshot(g, threads)
            out = np.full((n, k_cols), -1.0)
            reports = snapshot.run_many(init, pers, dang, out, 0.85, max_iter, tol)
            assert len(reports) == k_cols
            for c, (single, report) in enumerate(singles):
                assert same_bits(out[:, c], single), (threads, c)
                assert reports[c] == report
        if tol:
            assert len({r[0] for _, r in singles}) > 1 or k_cols == 1


def test_snapshot_attributes_and_staleness():
    g = DiGraph()
    g.add_edges_from([("a", "b", 2.0), ("b", "c"), ("c", "a"), ("a", "c", 0.0), ("d", "a", 0.0)])
    g.add_node("e")
    g.remove_node("b")
    snapshot = Snapshot(g, 3)
    assert snapshot.graph is g
    assert snapshot.threads == min(3, len(os.sched_getaffinity(0)))
    assert snapshot.slot_count == g.slot_count
    assert snapshot.node_count == len(g)
    assert snapshot.edge_count == g.number_of_edges()
    names = [None] * g.slot_count
    for name in g.nodes():
        names[g.id_of(name)] = name
    assert snapshot.names == names
    assert snapshot.live_mask() == bytes(name is not None for name in names)
    # a and d keep only out-weights of 0.0 and e has none: dangling; the empty slot is not.
    assert snapshot.dangling_mask() == bytes(name in ("a", "d", "e") for name in names)
    # A fixed few kB pad the entry arrays for the look-ahead.
    assert 0 < snapshot.nbytes <= 12 * snapshot.edge_count + 32 * snapshot.slot_count + 16384
    assert not snapshot.stale
    version = snapshot.version
    g.add_edge("e", "a")
    assert snapshot.stale and snapshot.version == version
    # The snapshot still ranks what it took.
    out, _ = run_snapshot(snapshot, [np.full(snapshot.slot_count, 0.25)] * 3)
    assert np.isfinite(out).all()
    assert not Snapshot(g, 1).stale


@pytest.mark.parametrize("threads", [1, 4])
def test_negative_out_weight_sum_names_the_node(threads):
    g = DiGraph()
    g.add_edges_from([(0, 1, 1.0), ("neg", 0, 1.0), ("neg", 1, -3.0), ("late", 0, -1.0)])
    with pytest.raises(ValueError, match=r"out-edge weights of node 'neg' sum to less than 0\.0"):
        Snapshot(g, threads)


def test_argument_errors():
    g = random_graph(8, 10, 20)
    with pytest.raises(TypeError, match="graph must be a norvane.di_graph.DiGraph, not dict"):
        Snapshot({}, 1)
    with pytest.raises(ValueError, match="threads must be at least 1, not 0"):
        Snapshot(g, 0)
    snapshot = Snapshot(g, 2)
    n = snapshot.slot_count
    good = np.full(n, 1.0 / n)
    cases = [
        ((np.zeros(n, dtype=np.float32), good, good, np.empty(n)), TypeError, "init must hold float64"),
        ((good, good, good, np.empty(n + 1)), ValueError, f"out must be a 1-D array of {n} values"),
        ((good, good, good[::2], np.empty(n)), ValueError, "contiguous"),
        ((good, good, good, good), ValueError, "out must not share memory with init"),
        ((good, good, good, bytes(8 * n)), BufferError, "not writable"),
        ((good, good, good, good.copy().reshape(n, 1)), ValueError, "out must be a 1-D array"),
    ]
    for args, exc, text in cases:
        with pytest.raises(exc, match=text):
            snapshot.run(*args, 0.85, 10, 1e-6)
    two = np.full((n, 2), 0.5 / n)
    with pytest.raises(ValueError, match=r"dangling has 3 columns, init has 2"):
        snapshot.run_many(two, two, np.zeros((n, 3)), np.empty((n, 2)), 0.85, 10, 1e-6)
    with pytest.raises(ValueError, match=r"out must not share memory with personalization"):
        snapshot.run_many(two.copy(), two, two.copy(), two[:, :], 0.85, 10, 1e-6)
    with pytest.raises(ValueError, match=r"shape \(%d, K\)" % n):
        snapshot.run_many(good, good, good, np.empty(n), 0.85, 10, 1e-6)
    with pytest.raises(TypeError):
        snapshot.run(good, good, good, np.empty(n), 0.85, 1.5, 1e-6)
    with pytest.raises(ValueError, match=f"out must be a 1-D array of {n} values"):
        snapshot.scores_dict(np.empty(n - 1))


def test_runs_are_independent_of_each_other():
    """A run leaves the snapshot as it found it: the same call gives the same
    bits, before and after runs with other arrays and other widths."""
    g = random_graph(9, 300, 2000)
    snapshot = Snapshot(g, 4)
    arrays = arrays_for(g)
    first, report = run_snapshot(snapshot, arrays, tol=1e-12)
    n = snapshot.slot_count
    snapshot.run_many(np.ones((n, 3)), np.ones((n, 3)), np.ones((n, 3)), np.empty((n, 3)), 0.5, 7, 0.0)
    again, report_again = run_snapshot(snapshot, arrays, tol=1e-12)
    assert same_bits(first, again) and report == report_again


def test_threads_are_capped_at_the_usable_cores():
    cores = len(os.sched_getaffinity(0))
    assert _engine.usable_cores() == cores
    g = random_graph(4, 50, 200)
    assert Snapshot(g, 10**6).threads == Snapshot(g, cores).threads <= cores
    ranker = Ranker(g, threads=10**6)
    assert ranker.threads == cores == Ranker(g).threads
    assert ranker.run().array.tobytes() == Ranker(g, threads=1).run().array.tobytes()


# A NaN or infinite weight makes a run's scores NaN: a ValueError names the
# first such edge in slot order, whatever the thread count.
@pytest.mark.parametrize("weight", [float("nan"), float("inf")])
@pytest.mark.parametrize("threads", [1, 4])
def test_a_nonfinite_weight_that_makes_the_scores_nan_is_named(weight, threads):
    g = DiGraph([("a", "b"), ("b", "c", 2.0), ("c", "a"), ("c", "d", weight), ("d", "a", weight)])
    expected = f"the edge 'c' -> 'd' has weight {weight!r}: the scores are NaN; PageRank needs finite edge weights"
    for call in (lambda: rank(g, threads=threads), lambda: Ranker(g, threads=threads).run(tol=1e-9),
                 lambda: Ranker(g, threads=threads).run_many([["a"], ["b"]])):
        with pytest.raises(ValueError, match="^" + re.escape(expected) + "$"):
            call()
    source, target, found = Snapshot(g, threads).nonfinite_edge()
    assert (source, target, repr(found)) == ("c", "d", repr(weight))
    # run_pagerank keeps its behaviour: NaN scores, no error.
    assert all(math.isnan(score) for score in run_pagerank(g).values())


def test_the_nonfinite_edge_is_looked_for_in_the_snapshots_graph_only():
    g = DiGraph([(0, 1), (1, 0)])
    assert Snapshot(g, 1).nonfinite_edge() is None
    g.add_edge(1, 2, float("inf"))
    snapshot = Snapshot(g, 2)
    assert snapshot.nonfinite_edge() == (1, 2, float("inf"))
    g.add_edge(1, 2, 1.0)
    assert snapshot.stale and snapshot.nonfinite_edge() is None


def test_a_run_that_goes_nan_without_a_nonfinite_weight_is_returned():
    # Finite weights whose out-sum at 0 is the least subnormal: infinite
    # transitions, NaN scores, and no edge to blame.
    g = DiGraph([(0, 1, 1.0), (0, 2, -1.0), (0, 3, 5e-324), (2, 1), (1, 0), (3, 0)])
    result = rank(g, max_iter=5, warn=False)
    assert math.isnan(result.change) and not result.converged


# ---------------------------------------------------------------- subprocesses

AFFINITY_CHILD = """
import os
from norvane import _engine
from norvane.di_graph import DiGraph
from norvane.engine import Ranker
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:CORES])
g = DiGraph([(k, (k * 7 + 1) % 300) for k in range(300)] + [(k, (k * 3) % 300, 0.5) for k in range(300)])
ranker = Ranker(g, threads=64)
report(cores=_engine.usable_cores(), threads=ranker.threads, default=Ranker(g).threads,
       same=ranker.run().array.tobytes() == Ranker(g, threads=1).run().array.tobytes())
"""


@pytest.mark.parametrize("cores", [1, 2])
def test_the_cap_follows_the_affinity_mask(cores):
    if len(os.sched_getaffinity(0)) < cores:
        pytest.skip(f"needs {cores} usable cores")
    got = result_of(run_python(AFFINITY_CHILD.replace("CORES", str(cores))))
    assert got == {"cores": cores, "threads": cores, "default": cores, "same": True}

CHILD_GRAPH = """
import os, signal, threading, time
import numpy as np
from norvane.di_graph import DiGraph
from norvane._engine import Snapshot
rng = np.random.default_rng(1)
n = 20000
g = DiGraph.from_arrays(rng.integers(0, n, 200000), rng.integers(0, n, 200000))
snapshot = Snapshot(g, THREADS)
N = snapshot.slot_count
arrays = [np.full(N, 1.0 / N) for _ in range(3)]
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_sigint_interrupts_a_long_run(threads):
    proc = run_python(CHILD_GRAPH.replace("THREADS", str(threads)) + """
out = np.empty(N)
def interrupt():
    time.sleep(0.5)
    global sent
    sent = time.perf_counter()
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
start = time.perf_counter()
try:
    snapshot.run(*arrays, out, 0.85, 2**31 - 1, 0.0)
    result = {"exc": None}
except KeyboardInterrupt:
    result = {"exc": "KeyboardInterrupt", "latency": time.perf_counter() - sent}
# The snapshot is still whole: a short run afterwards works.
result["after"] = list(snapshot.run(*arrays, out, 0.85, 3, 0.0))
report(**result)
""", timeout=60)
    result = result_of(proc)
    assert result["exc"] == "KeyboardInterrupt"
    assert result["latency"] < (3.0 if SANITIZED else 1.0)
    assert result["after"][0] == 3


def test_signal_handler_exception_propagates_from_a_batch():
    proc = run_python(CHILD_GRAPH.replace("THREADS", "3") + """
class Stop(Exception):
    pass
def handler(signum, frame):
    raise Stop("from the handler")
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.3)
shape = (N, 4)
try:
    snapshot.run_many(*[np.full(shape, 1.0 / N)] * 3, np.empty(shape), 0.85, 2**40, 0.0)
    report(exc=None)
except Stop as exc:
    report(exc=str(exc))
""", timeout=60)
    assert result_of(proc)["exc"] == "from the handler"


@pytest.mark.parametrize("threads", [1, 4])
def test_other_python_threads_run_while_iterating(threads):
    proc = run_python(CHILD_GRAPH.replace("THREADS", str(threads)) + """
out = np.empty(N)
ticks = 0
running = True
def count():
    global ticks
    while running:
        ticks += 1
        time.sleep(0.001)
counter = threading.Thread(target=count)
counter.start()
time.sleep(0.05)
iterations = 1
while True:
    before = ticks
    start = time.perf_counter()
    snapshot.run(*arrays, out, 0.85, iterations, 0.0)
    elapsed = time.perf_counter() - start
    if elapsed > 0.5:
        break
    iterations *= 2
running = False
counter.join()
report(ticks=ticks - before, elapsed=elapsed)
""", timeout=120)
    result = result_of(proc)
    # A sleeping 1 ms loop ticks about elapsed / 1 ms times when it gets the GIL.
    assert result["ticks"] > 0.25 * result["elapsed"] / 0.001, result


MARCH_NATIVE_BUILD = os.environ.get("NORVANE_MARCH_NATIVE_BUILD")

HASH_CHILD = """
import hashlib
import numpy as np
from norvane.di_graph import DiGraph
from norvane._engine import Snapshot
from norvane.pagerank import run_pagerank
digest = hashlib.sha256()
for seed in range(4):
    rng = np.random.default_rng(seed)
    n = 3000
    w = rng.random(40000) * 3
    g = DiGraph.from_arrays(rng.integers(0, n, 40000), rng.integers(0, n, 40000), w)
    N = g.slot_count
    arrays = [np.full(N, 1.0 / N) for _ in range(3)]
    for threads in (1, 3, 8):
        out = np.empty(N)
        Snapshot(g, threads).run(*arrays, out, 0.85, 200, 1e-13)
        digest.update(out.tobytes())
    shape = (N, 5)
    batch = np.empty(shape)
    p = rng.random(shape)
    Snapshot(g, 4).run_many(np.full(shape, 1.0 / N), p, p, batch, 0.85, 100, 1e-12)
    digest.update(batch.tobytes())
    digest.update(np.array(list(run_pagerank(g, tol=1e-12).values())).tobytes())
report(digest=digest.hexdigest())
"""


@pytest.mark.skipif(not MARCH_NATIVE_BUILD, reason="set NORVANE_MARCH_NATIVE_BUILD to a -march=native build dir")
def test_march_native_build_gives_the_same_bits():
    portable = result_of(run_python(HASH_CHILD, timeout=300))["digest"]
    native = result_of(run_python(HASH_CHILD, env={"PYTHONPATH": os.pathsep.join(
        [os.path.dirname(__file__), MARCH_NATIVE_BUILD])}, timeout=300))["digest"]
    assert portable == native
