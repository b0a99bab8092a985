"""HITS, eigenvector and Katz centrality: norvane.hits, norvane.eigenvector_centrality,
norvane.katz_centrality and their Ranker methods.

networkx is the oracle: its power iterations, within 1e-12 on random graphs
(the iterations agree bit for bit; numpy's pairwise sums and math.hypot round
the last normalisation differently); the thread count never changes a bit."""

import importlib.metadata
import os
import struct
import subprocess
import sys
import warnings

import networkx as nx
import numpy as np
import pytest

import norvane
from norvane.di_graph import DiGraph
from norvane.engine import Ranker
from norvane.link_analysis import CentralityResult, HitsResult


def random_graph(seed, n=80, m=400, weighted=True):
    """A networkx DiGraph with self-loops, nodes without in- or out-edges,
    an isolated node, 0.0 weights and edges without a weight; and its DiGraph."""
    rng = np.random.default_rng(seed)
    G = nx.DiGraph()
    G.add_nodes_from(range(n))
    G.add_node("isolated")
    for _ in range(m):
        u, v = (int(x) for x in rng.integers(0, n, 2))
        if rng.random() < 0.1 or not weighted:
            G.add_edge(u, v)
        else:
            G.add_edge(u, v, weight=0.0 if rng.random() < 0.05 else float(rng.random()) * 3)
    G.add_edge(3, 3, weight=0.5)
    return G, DiGraph.from_networkx(G, weight="weight")


def bits(values):
    return struct.pack(f"{len(values)}d", *values)


def max_gap(ours, theirs):
    assert list(ours) == list(theirs)  # same nodes, same order
    return max((abs(ours[n] - theirs[n]) for n in theirs), default=0.0)


MEASURES = {
    "hits": (lambda g, **kw: norvane.hits(g, **kw), lambda G, **kw: nx.hits(G, **kw)),
    "eigenvector": (lambda g, **kw: norvane.eigenvector_centrality(g, **kw),
                    lambda G, **kw: nx.eigenvector_centrality(G, **kw)),
    "katz": (lambda g, **kw: norvane.katz_centrality(g, **kw),
             lambda G, **kw: nx.katz_centrality(G, **kw)),
}

CALLS = [
    ("hits", {"tol": 1e-12, "max_iter": 2000}),
    ("hits", {"tol": 1e-11, "max_iter": 2000, "normalized": False}),
    ("hits", {"tol": 1e-11, "max_iter": 2000, "nstart": "ramp"}),
    ("eigenvector", {"tol": 1e-12, "max_iter": 2000}),
    ("eigenvector", {"tol": 1e-12, "max_iter": 2000, "weight": "weight"}),
    ("eigenvector", {"tol": 1e-11, "max_iter": 2000, "weight": "weight", "nstart": "ramp"}),
    ("katz", {"tol": 1e-12, "alpha": 0.05}),
    ("katz", {"tol": 1e-12, "alpha": 0.1, "weight": "weight", "normalized": False}),
    ("katz", {"tol": 1e-12, "alpha": 0.05, "beta": "ramp", "nstart": "ramp", "weight": "weight"}),
]


def with_vectors(G, kwargs):
    ramp = {n: 1.0 + i % 5 for i, n in enumerate(G)}
    return {k: dict(ramp) if v == "ramp" else v for k, v in kwargs.items()}


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("measure, kwargs", CALLS, ids=lambda x: str(x))
def test_agrees_with_networkx(measure, kwargs, seed):
    G, graph = random_graph(seed)
    ours_of, theirs_of = MEASURES[measure]
    ours = ours_of(graph, **with_vectors(G, kwargs))
    theirs = theirs_of(G, **with_vectors(G, kwargs))
    assert ours.converged
    if measure == "hits":
        assert isinstance(ours, HitsResult)
        assert max_gap(ours.hubs.scores, theirs[0]) < 1e-12
        assert max_gap(ours.authorities.scores, theirs[1]) < 1e-12
        hubs, authorities = ours
        assert hubs is ours.hubs.scores and authorities is ours.authorities.scores
    else:
        assert isinstance(ours, CentralityResult)
        assert max_gap(ours.scores, theirs) < 1e-12


@pytest.mark.parametrize("measure", MEASURES)
def test_every_thread_count_gives_the_same_bits(measure):
    # Big enough that the native team has work for all eight threads.
    G, graph = random_graph(11, n=3000, m=40000)
    kwargs = {"hits": {"tol": 1e-10}, "eigenvector": {"tol": 1e-9, "weight": "weight"},
              "katz": {"alpha": 0.02, "weight": "weight"}}[measure]
    ours_of = MEASURES[measure][0]
    arrays = set()
    for threads in range(1, 9):
        result = ours_of(graph, threads=threads, **kwargs)
        parts = (result.hubs, result.authorities) if measure == "hits" else (result,)
        arrays.add((result.iterations, b"".join(bits(p.array.tolist()) for p in parts)))
    assert len(arrays) == 1


def test_empty_slots_are_no_nodes():
    G, graph = random_graph(5)
    for name in [7, 20, 21, "isolated"]:
        graph.remove_node(name)
        G.remove_node(name)
    assert graph.slot_count > len(graph)
    for measure, kwargs in CALLS:
        ours = MEASURES[measure][0](graph, **with_vectors(G, kwargs))
        theirs = MEASURES[measure][1](G, **with_vectors(G, kwargs))
        parts = [(ours.hubs, theirs[0]), (ours.authorities, theirs[1])] if measure == "hits" else [
            (ours, theirs)]
        for result, expected in parts:
            assert max_gap(result.scores, expected) < 1e-12
            dead = [i for i in range(graph.slot_count) if i not in set(map(graph.id_of, graph))]
            assert not result.array[dead].any()
            names, values = result.to_numpy()
            assert dict(zip(names.tolist(), values.tolist())) == result.scores


def test_ranker_keeps_its_rows_until_the_graph_changes():
    G, graph = random_graph(2)
    ranker = Ranker(graph, threads=2)
    first = ranker.katz_centrality(weight="weight", alpha=0.05)
    links = ranker._links.links[True]
    assert ranker.katz_centrality(weight="weight", alpha=0.05).array.tobytes() == first.array.tobytes()
    assert ranker._links.links[True] is links
    # HITS needs the rows by source too; eigenvector and Katz then use those.
    ranker.hits()
    assert ranker._links.links[True] is not links and ranker._links.links[True].link.out_rows
    graph.add_edge(0, 1, 25.0)
    G.add_edge(0, 1, weight=25.0)
    fresh = ranker.katz_centrality(weight="weight", alpha=0.05)
    assert max_gap(fresh.scores, nx.katz_centrality(G, alpha=0.05, weight="weight")) < 1e-12
    assert ranker.eigenvector_centrality(weight="weight").converged
    assert ranker.hits().converged


@pytest.mark.parametrize("call, iterations", [
    (lambda g: norvane.hits(g, max_iter=2, tol=0.0), 2),
    (lambda g: norvane.eigenvector_centrality(g, max_iter=3, tol=0.0), 3),
    (lambda g: norvane.katz_centrality(g, max_iter=1, tol=0.0), 1),
    (lambda g: norvane.katz_centrality(g, max_iter=0), 0),
    (lambda g: norvane.hits(g, max_iter=-5), 0),
])
def test_a_run_max_iter_ends_says_so(call, iterations):
    _, graph = random_graph(1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(graph)
    assert not result.converged and result.iterations == iterations
    # Only a run that iterated and was stopped is warned of.
    texts = [str(w.message) for w in caught]
    assert len(texts) == (1 if iterations else 0), texts
    assert all(f"max_iter={iterations} iterations ended before the change" in t for t in texts)


def test_warn_false_is_silent():
    _, graph = random_graph(1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert not norvane.hits(graph, max_iter=2, tol=0.0, warn=False).converged
        assert not norvane.katz_centrality(graph, max_iter=2, tol=0.0, warn=False).converged


def test_results_of_small_graphs_by_hand():
    cycle = DiGraph([("a", "b"), ("b", "c"), ("c", "a")])
    result = norvane.eigenvector_centrality(cycle, tol=1e-12)
    assert result.scores == pytest.approx({n: 3 ** -0.5 for n in "abc"}, abs=1e-15)
    path = DiGraph([("a", "b"), ("b", "c")])
    katz = norvane.katz_centrality(path, alpha=0.5, normalized=False, tol=1e-12)
    assert katz.scores == {"a": 1.0, "b": 1.5, "c": 1.75}
    assert katz.top(1) == [("c", 1.75)]
    assert "CentralityResult(nodes=3" in repr(katz) and "converged=True" in repr(katz)
    hits = norvane.hits(DiGraph([("h", "x"), ("h", "y")]))
    assert hits.hubs.scores == {"h": 1.0, "x": 0.0, "y": 0.0}
    assert hits.authorities.scores == {"h": 0.0, "x": 0.5, "y": 0.5}
    assert repr(hits).startswith("HitsResult(nodes=3")


def test_graphs_without_nodes():
    empty = DiGraph()
    assert norvane.hits(empty).hubs.scores == {} and norvane.hits(empty).converged
    assert norvane.katz_centrality(empty).scores == {}
    with pytest.raises(ValueError, match="null graph"):
        norvane.eigenvector_centrality(empty)


def test_vectors_as_arrays_by_slot():
    G, graph = random_graph(3)
    ramp = {n: 1.0 + i % 5 for i, n in enumerate(G)}
    array = np.zeros(graph.slot_count)
    for n, v in ramp.items():
        array[graph.id_of(n)] = v
    by_name = norvane.katz_centrality(graph, beta=ramp, nstart=ramp, alpha=0.05)
    by_slot = norvane.katz_centrality(graph, beta=array, nstart=array, alpha=0.05)
    assert by_name.array.tobytes() == by_slot.array.tobytes()


@pytest.mark.parametrize("call, error, message", [
    (lambda g: norvane.hits(g, nstart={0: 1.0}), ValueError, "must have a value for every node"),
    (lambda g: norvane.hits(g, nstart={n: 0 for n in g}), ValueError, "must not sum to zero"),
    (lambda g: norvane.eigenvector_centrality(g, nstart={n: 0 for n in g}), ValueError, "all zero"),
    (lambda g: norvane.eigenvector_centrality(g, nstart={**{n: 0 for n in g}, 0: 1, 1: -1}),
     ValueError, "must not sum to zero"),
    (lambda g: norvane.katz_centrality(g, beta={0: 1.0, "nope": 2.0}), KeyError, "nope"),
    (lambda g: norvane.katz_centrality(g, beta="1.0"), TypeError, "beta must be a real number"),
    (lambda g: norvane.katz_centrality(g, alpha=None), TypeError, "alpha must be a real number"),
    (lambda g: norvane.katz_centrality(g, nstart=[1, 2]), TypeError, "mapping from node to number"),
    (lambda g: norvane.katz_centrality(g, nstart=np.ones(3)), ValueError, "one value per slot id"),
    (lambda g: norvane.hits(g, max_iter=2.5), TypeError, "max_iter must be an int, not float"),
    (lambda g: norvane.hits(g, max_iter=True), TypeError, "max_iter must be an int, not bool"),
    (lambda g: norvane.hits(g, weight="cost"), ValueError, "one attribute, 'weight'"),
    (lambda g: norvane.hits(g, threads=0), ValueError, "threads must be at least 1"),
    (lambda g: norvane.hits(nx.DiGraph()), TypeError, "norvane DiGraph or Ranker"),
])
def test_argument_errors(call, error, message):
    _, graph = random_graph(0, n=10, m=30)
    with pytest.raises(error, match=message):
        call(graph)


def test_numpy_integers_are_counts():
    _, graph = random_graph(0, n=10, m=30)
    assert norvane.hits(graph, max_iter=np.int64(50)).converged


FUNCTIONS = {"hits": "hits", "eigenvector": "eigenvector_centrality", "katz": "katz_centrality"}


def measure_of(name, on, graph):
    """The measure as a function of keywords: norvane's on the graph, or the Ranker method."""
    if on == "graph":
        return lambda **kw: getattr(norvane, FUNCTIONS[name])(graph, **kw)
    return getattr(Ranker(graph, threads=3), FUNCTIONS[name])


@pytest.mark.parametrize("on", ["graph", "ranker"])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_progress_is_told_every_iteration_in_order_and_changes_no_bit(name, on):
    _, graph = random_graph(5)
    measure = measure_of(name, on, graph)
    seen = []
    result = measure(progress=lambda i, change: seen.append((i, change)), progress_interval=0)
    assert result.converged and [i for i, _ in seen] == list(range(1, result.iterations + 1))
    assert seen[-1][1] == result.change
    # Seldom (the default interval), it is still told the last iteration.
    last = []
    again = measure(progress=lambda i, change: last.append(i))
    assert last[-1] == result.iterations and len(set(last)) == len(last)
    arrays = lambda r: [r.hubs.array, r.authorities.array] if name == "hits" else [r.array]
    assert [a.tobytes() for a in arrays(again)] == [a.tobytes() for a in arrays(result)]


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("progress, interval, error, message", [
    (lambda i, c: 1 / 0, 0, ZeroDivisionError, "division by zero"),
    (lambda i, c: (_ for _ in ()).throw(KeyboardInterrupt), 0, KeyboardInterrupt, "^$"),
    ("graph.add_edge", 0, RuntimeError,
     "^the progress callback changed the graph during the run; nothing was ranked$"),
    (3, 0.1, TypeError, "^progress must be callable or None, not int$"),
    (None, -1.0, ValueError, "^progress_interval must be a finite number of seconds >= 0, not -1.0$"),
    (None, "0.1", TypeError, "^progress_interval must be a number, not str$"),
], ids=["raises", "interrupts", "changes the graph", "not callable", "negative", "str"])
def test_progress_that_fails_stops_the_run(name, progress, interval, error, message):
    _, graph = random_graph(1, n=10, m=30)
    if progress == "graph.add_edge":
        progress = lambda i, c: graph.add_edge("new", 0)  # noqa: E731
    with pytest.raises(error, match=message):
        measure_of(name, "ranker", graph)(progress=progress, progress_interval=interval,
                                          max_iter=10**6, tol=0.0)


def test_ctrl_c_interrupts_a_long_run():
    # Runs that never converge (tol=0.0), each stopped by a SIGINT from another thread: the
    # iteration looks at the signal handlers while the GIL is released.
    script = """if True:
        import os, signal, threading
        import norvane
        graph = norvane.DiGraph([(0, 1, 1.0), (1, 2, 2.0), (2, 0, 1.0), (2, 1, 0.5)])
        ranker = norvane.Ranker(graph, threads=2)
        for call in (lambda: norvane.hits(graph, max_iter=10**15, tol=0.0),
                     lambda: ranker.eigenvector_centrality(max_iter=10**15, tol=0.0),
                     lambda: norvane.katz_centrality(graph, max_iter=10**15, tol=0.0,
                                                     progress=lambda i, c: None)):
            threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
            try:
                call()
            except KeyboardInterrupt:
                print("interrupted", flush=True)
    """
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": PACKAGE_ROOT})
    assert (done.returncode, done.stdout, done.stderr) == (0, "interrupted\n" * 3, "")


# ---- Through the networkx backend -------------------------------------------

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(norvane.__file__)))
INSTALLED = "norvane" in nx.utils.backends.backends
in_process = pytest.mark.skipif(not INSTALLED, reason="run by test_backend_in_a_child_interpreter")


def child_env(tmp_path, **extra):
    """The environment of a child interpreter that finds the backend's entry
    points (a dist-info directory declares them when no installed
    distribution does) and this package first."""
    env = dict(os.environ, **extra)
    paths = [PACKAGE_ROOT]
    if not importlib.metadata.entry_points(group="networkx.backends", name="norvane"):
        info = tmp_path / "norvane_nx_entry_points-0.dist-info"
        info.mkdir(exist_ok=True)
        (info / "METADATA").write_text("Metadata-Version: 2.1\nName: norvane-nx-entry-points\nVersion: 0\n")
        (info / "entry_points.txt").write_text(
            "[networkx.backends]\nnorvane = norvane.nx_backend:backend_interface\n\n"
            "[networkx.backend_info]\nnorvane = norvane.nx_backend:get_info\n")
        paths.append(str(tmp_path))
    env["PYTHONPATH"] = os.pathsep.join([*paths, *filter(None, [env.get("PYTHONPATH")]), HERE])
    return env


def run_pytest(tmp_path, args, **env):
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args],
                          cwd=tmp_path, env=child_env(tmp_path, **env), capture_output=True, text=True,
                          timeout=900)
    return done.returncode, done.stdout + done.stderr


@pytest.fixture
def quiet_cache_note():
    # networkx warns on every use of a cached conversion; that is the point here.
    nx.config.warnings_to_ignore.add("cache")
    yield
    nx.config.warnings_to_ignore.discard("cache")


def sample(graph_type, seed, connected):
    """Weighted edges, some without a weight, a self-loop; either with a node
    without out-edges and an isolated one, or strongly connected by a cycle."""
    rng = np.random.default_rng(seed)
    G = graph_type()
    nodes = list(range(12)) + ["sink", "isolated"] * (not connected)
    G.add_nodes_from(nodes)
    for _ in range(40):
        u, v = (int(x) for x in rng.integers(0, 12, 2))
        if rng.random() < 0.15:
            G.add_edge(u, v)
        else:
            G.add_edge(u, v, weight=float(rng.random()) * 2, cost=int(rng.integers(1, 5)))
    if connected:
        for u, v in zip(range(12), [*range(1, 12), 0]):
            G.add_edge(u, v, weight=0.5, cost=2)
    else:
        G.add_edge(3, "sink", weight=1.5)
    G.add_edge(4, 4, weight=0.5)
    return G


GRAPH_TYPES = [nx.DiGraph, nx.Graph, nx.MultiDiGraph, nx.MultiGraph]

# (function, arguments, whether norvane runs it or declines it)
BACKEND_CALLS = [
    ("hits", {"tol": 1e-12, "max_iter": 1000}, True),
    ("hits", {"normalized": False, "tol": 1e-11, "max_iter": 1000}, True),
    ("hits", {"nstart": "ramp", "tol": 1e-11, "max_iter": 1000}, True),
    ("hits", {"nstart": {"not a node": 1.0, **{n: 1.0 for n in range(12)}}, "tol": 1e-11,
              "max_iter": 1000}, None),
    ("hits", {"max_iter": 2}, True),
    ("hits", {"max_iter": 0}, True),
    ("hits", {"method": "svd"}, False),
    ("eigenvector_centrality", {"tol": 1e-12, "max_iter": 1000}, True),
    ("eigenvector_centrality", {"tol": 1e-12, "max_iter": 1000, "weight": "weight"}, True),
    ("eigenvector_centrality", {"tol": 1e-12, "max_iter": 1000, "weight": "cost", "nstart": "ramp"}, True),
    ("eigenvector_centrality", {"nstart": {0: 1.0}}, False),
    ("eigenvector_centrality", {"nstart": "zero"}, True),
    ("eigenvector_centrality", {"max_iter": 3}, True),
    ("eigenvector_centrality", {"max_iter": np.int64(1000), "tol": 1e-12}, True),
    ("eigenvector_centrality_numpy", {}, True),
    ("eigenvector_centrality_numpy", {"weight": "weight"}, True),
    ("katz_centrality", {"tol": 1e-12}, True),
    ("katz_centrality", {"alpha": 0.05, "weight": "weight", "normalized": False, "tol": 1e-12}, True),
    ("katz_centrality", {"alpha": 0.05, "beta": "ramp", "nstart": "ramp", "weight": "cost",
                         "tol": 1e-12}, True),
    ("katz_centrality", {"beta": {0: 1.0}}, None),
    ("katz_centrality", {"beta": "a string"}, False),
    ("katz_centrality", {"alpha": 0.9, "max_iter": 50, "weight": "weight"}, True),
    ("katz_centrality_numpy", {"alpha": 0.05}, True),
    ("katz_centrality_numpy", {"alpha": 0.05, "beta": "ramp", "weight": "weight"}, True),
    ("katz_centrality_numpy", {"alpha": 0.9, "weight": "weight"}, True),
]


def with_vectors(G, kwargs):
    ramp = {n: 1.0 + i % 4 for i, n in enumerate(G)}
    zero = dict.fromkeys(G, 0)
    return {k: dict(ramp) if v == "ramp" else dict(zero) if v == "zero" else v
            for k, v in kwargs.items()}


def outcome(call):
    try:
        return call()
    except Exception as error:  # the exception type is the outcome
        return type(error)


def assert_same(ours, theirs, tolerance):
    if isinstance(theirs, type):
        assert ours is theirs
        return
    assert not isinstance(ours, type), ours
    pairs = zip(ours, theirs) if isinstance(theirs, tuple) else [(ours, theirs)]
    for mine, expected in pairs:
        assert list(mine) == list(expected)  # same keys, same order
        assert max((abs(mine[n] - expected[n]) for n in expected), default=0.0) < tolerance


@in_process
@pytest.mark.parametrize("connected", [False, True], ids=["scattered", "connected"])
@pytest.mark.parametrize("graph_type", GRAPH_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("name, kwargs, runs", BACKEND_CALLS, ids=lambda x: repr(x)[:60])
def test_backend_gives_networkx_answers(name, kwargs, runs, graph_type, connected,
                                        quiet_cache_note):
    from norvane.nx_backend import backend_interface

    G = sample(graph_type, 7, connected)
    function = getattr(nx, name)
    arguments = with_vectors(G, kwargs)
    theirs = outcome(lambda: function(G, backend="networkx", **arguments))
    with nx.config(backend_priority=["norvane"]):
        ours = outcome(lambda: function(G, **arguments))
    # networkx's numpy functions solve exactly; the iteration stands in to rounding level.
    assert_same(ours, theirs, 1e-10 if name.endswith("_numpy") else 1e-12)
    if runs is not None:
        assert (backend_interface.can_run(name, (G,), arguments) is True) is runs
    if runs and not isinstance(theirs, type):
        assert "norvane" in G.__networkx_cache__["backends"]


@in_process
def test_backend_is_listed_for_the_family():
    for name in ["hits", "eigenvector_centrality", "eigenvector_centrality_numpy",
                 "katz_centrality", "katz_centrality_numpy"]:
        assert "norvane" in getattr(nx, name).backends


def test_networkx_link_analysis_suites_through_the_backend(tmp_path):
    """networkx's own tests of the five functions in its backend-testing mode:
    every call goes to norvane (those it declines, and the graph generators,
    fall back to networkx); the log proves how many reached norvane."""
    code, output = run_pytest(
        tmp_path, ["--pyargs", "networkx.algorithms.link_analysis.tests.test_hits",
                   "networkx.algorithms.centrality.tests.test_eigenvector_centrality",
                   "networkx.algorithms.centrality.tests.test_katz_centrality",
                   "-o", "log_level=DEBUG", "-rA"],
        NETWORKX_TEST_BACKEND="norvane", NETWORKX_FALLBACK_TO_NX="True")
    assert code == 0, output
    assert " failed" not in output and " passed" in output, output
    reached = {name: output.count(f"Using backend 'norvane' for call to '{name}'")
               for name in ["hits", "eigenvector_centrality", "eigenvector_centrality_numpy",
                            "katz_centrality", "katz_centrality_numpy"]}
    assert all(count >= 5 for count in reached.values()), reached
    assert sum(reached.values()) >= 50, reached


@pytest.mark.skipif(INSTALLED, reason="the backend tests above ran in this interpreter")
def test_backend_in_a_child_interpreter(tmp_path):
    code, output = run_pytest(tmp_path, [os.path.join(HERE, "test_link_analysis.py"), "-k",
                                         "backend and not child_interpreter and not suites"])
    assert code == 0, output
    assert " skipped" not in output, output


@pytest.mark.parametrize("name, kwargs", [
    ("hits", {"tol": 1e-12, "max_iter": 1000}),
    ("eigenvector_centrality", {"weight": "weight", "tol": 1e-12, "max_iter": 1000}),
    ("eigenvector_centrality_numpy", {}),
    ("katz_centrality", {"weight": "weight", "alpha": 0.05, "tol": 1e-12}),
    ("katz_centrality_numpy", {"alpha": 0.05}),
])
def test_backend_functions_take_a_norvane_graph_as_it_is(name, kwargs):
    from norvane.nx_backend import backend_interface

    G = sample(nx.DiGraph, 3, True)
    graph = DiGraph.from_networkx(G, weight="weight")
    assert backend_interface.can_run(name, (graph,), kwargs) is True
    ours = getattr(backend_interface, name)(graph, **kwargs)
    assert_same(ours, getattr(nx, name)(G, backend="networkx", **kwargs),
                1e-10 if name.endswith("_numpy") else 1e-12)
    assert isinstance(backend_interface.can_run(name, (graph,), {**kwargs, "weight": "cost"}),
                      str) or name == "hits"


@in_process
def test_backend_ranks_what_pagerank_declines(quiet_cache_note):
    # An out-weight sum below zero: PageRank leaves the graph to networkx, these measures do not.
    G = nx.DiGraph([(1, 2, {"weight": -1.0}), (2, 3, {"weight": 1.0}), (3, 1, {"weight": 1.0}),
                    (1, 3, {"weight": 0.5})])
    for name, kwargs in [("katz_centrality", {"weight": "weight", "tol": 1e-12}),
                         ("hits", {"tol": 1e-12, "max_iter": 1000})]:
        function = getattr(nx, name)
        assert_same(function(G, backend="norvane", **kwargs), function(G, backend="networkx", **kwargs),
                    1e-12)


@in_process
@pytest.mark.parametrize("name, kwargs", [
    ("hits", {"tol": 1e-12, "max_iter": 1000}), ("eigenvector_centrality", {"weight": "weight"}),
    ("eigenvector_centrality_numpy", {"weight": "weight"}), ("katz_centrality", {"weight": "weight"}),
    ("katz_centrality_numpy", {})])
def test_backend_measures_take_no_pagerank_snapshot(name, kwargs, monkeypatch, quiet_cache_note):
    G, _ = random_graph(4, n=30, m=200)
    G.remove_node("isolated")
    G = G.subgraph(max(nx.strongly_connected_components(G), key=len)).copy()
    expected = getattr(nx, name)(G, backend="networkx", **kwargs)

    def no_snapshot(*args):
        raise AssertionError("a PageRank snapshot was taken")

    monkeypatch.setattr(norvane._engine, "Snapshot", no_snapshot)
    for _ in range(2):  # the first call converts and reads the rows, the second reuses them
        assert_same(getattr(nx, name)(G, backend="norvane", **kwargs), expected,
                    1e-10 if name.endswith("_numpy") else 1e-12)


def test_a_compact_ranker_is_refused_with_the_reason():
    ranker = Ranker.from_arrays(np.array([0, 1, 2]), np.array([1, 2, 0]))
    for measure in (ranker.hits, ranker.eigenvector_centrality, ranker.katz_centrality):
        with pytest.raises(TypeError, match="need a Ranker of a DiGraph: a compact Ranker"):
            measure()
