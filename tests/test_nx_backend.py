"""The networkx backend: nx.pagerank(G, backend="norvane") and automatic dispatch.

networkx is the oracle here: the backend must give its scores (within 1e-12,
same keys in the same order) and its exceptions for the same arguments on
every graph type. networkx finds backends through installed entry points; when
this interpreter has none for norvane (the package is imported from a build
tree), the tests run in a child interpreter that sees them."""

import importlib.metadata
import os
import struct
import subprocess
import sys
import textwrap
import warnings

import networkx as nx
import numpy as np
import pytest

import norvane
from norvane.di_graph import DiGraph
from pagerank_oracle import run_pagerank as reference_pagerank

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(norvane.__file__)))
INSTALLED = "norvane" in nx.utils.backends.backends
in_process = pytest.mark.skipif(not INSTALLED, reason="run by test_backend_tests_in_a_child_interpreter")


def entry_points_dir(tmp_path):
    """A dist-info directory that declares the backend's entry points, for a
    child interpreter that does not have the installed distribution."""
    if importlib.metadata.entry_points(group="networkx.backends", name="norvane"):
        return None
    info = tmp_path / "norvane_nx_entry_points-0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: norvane-nx-entry-points\nVersion: 0\n")
    (info / "entry_points.txt").write_text(
        "[networkx.backends]\nnorvane = norvane.nx_backend:backend_interface\n\n"
        "[networkx.backend_info]\nnorvane = norvane.nx_backend:get_info\n")
    return str(tmp_path)


def child_env(tmp_path, **extra):
    env = dict(os.environ, **extra)
    shim = entry_points_dir(tmp_path)
    paths = [p for p in (env.get("PYTHONPATH"), shim) if p]
    # The package under test comes first, as in this interpreter.
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT, *paths, HERE])
    return env


@pytest.fixture(autouse=True)
def quiet_cache_note():
    # networkx warns on every use of a cached conversion; that is the point here.
    nx.config.warnings_to_ignore.add("cache")
    yield
    nx.config.warnings_to_ignore.discard("cache")


def sample(graph_type, seed=0):
    """Weighted edges, some without a weight, a node whose out-weights are all
    0.0 (dangling), a node without out-edges, an isolated node and a self-loop."""
    rng = np.random.default_rng(seed)
    G = graph_type()
    G.add_node("isolated")
    for _ in range(80):
        u, v = (int(x) for x in rng.integers(0, 15, 2))
        if rng.random() < 0.15:
            G.add_edge(u, v)
        else:
            G.add_edge(u, v, weight=float(rng.random()) * 2, cost=int(rng.integers(1, 5)))
    G.add_edge("zero", 1, weight=0.0)
    G.add_edge("zero", 2, weight=0.0)
    G.add_edge(3, "sink", weight=1.5)
    G.add_edge(4, 4, weight=0.5)
    return G


GRAPH_TYPES = [nx.DiGraph, nx.Graph, nx.MultiDiGraph, nx.MultiGraph]

CALLS = {
    "defaults": {},
    "tight": {"tol": 1e-12},
    "alpha": {"alpha": 0.6, "tol": 1e-11},
    "unweighted": {"weight": None, "tol": 1e-11},
    "other attribute": {"weight": "cost", "tol": 1e-11},
    "personalization": {"personalization": {1: 2, 5: 1, "sink": 0.5, "not a node": 100}, "tol": 1e-11},
    "negative personalization": {"personalization": {1: -2.0, 5: -1.0}, "tol": 1e-11},
    "nstart": {"nstart": {n: 1 + (hash(str(n)) % 7) for n in range(15)}, "tol": 1e-11},
    "dangling": {"dangling": {"sink": 3, 2: 1}, "personalization": {3: 1, 4: 1}, "tol": 1e-11},
    "max_iter ends it": {"max_iter": 3, "tol": 1e-12},
    "max_iter 0": {"max_iter": 0},
    "tol 0": {"tol": 0.0, "max_iter": 20},
    "zero personalization": {"personalization": {1: 0, 2: 0}},
    "cancelling personalization": {"personalization": {1: 1.0, 2: -1.0}},
    "zero nstart": {"nstart": {1: 0}},
    "zero dangling": {"dangling": {"sink": 0}},
    "int arguments": {"alpha": 1, "tol": 1},
}


def outcome(call):
    try:
        return call()
    except Exception as error:  # the exception type is the outcome
        return type(error)


@in_process
@pytest.mark.parametrize("graph_type", GRAPH_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("kwargs", CALLS.values(), ids=CALLS.keys())
def test_backend_gives_networkx_scores_and_exceptions(graph_type, kwargs):
    G = sample(graph_type)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # networkx dividing by a zero sum
        expected = outcome(lambda: nx.pagerank(G, backend="networkx", **kwargs))
        ours = outcome(lambda: nx.pagerank(G, backend="norvane", **kwargs))
    if isinstance(expected, type):
        assert ours is expected
        return
    assert isinstance(ours, dict)
    assert list(ours) == list(expected)
    assert all(type(value) is float for value in ours.values())
    assert max(abs(ours[n] - expected[n]) for n in G) < 1e-12


@in_process
def test_empty_graph_and_graph_without_edges():
    assert nx.pagerank(nx.DiGraph(), backend="norvane") == {}
    G = nx.Graph()
    G.add_nodes_from("abc")
    assert nx.pagerank(G, backend="norvane") == nx.pagerank(G)


def bits(scores):
    return {n: struct.pack("<d", v) for n, v in scores.items()}


@in_process
@pytest.mark.parametrize("tol", [1e-6, 1e-10, 1e-13])
def test_default_call_equals_the_exact_iteration_bit_for_bit(tol):
    """With no vectors given, the backend runs exactly run_pagerank's iteration
    on the converted graph."""
    G = sample(nx.DiGraph, seed=5)
    reference = reference_pagerank(DiGraph.from_networkx(G), tol=tol)
    assert bits(nx.pagerank(G, tol=tol, backend="norvane")) == bits(reference)


@in_process
def test_converted_graph_and_ranker_are_cached_until_the_graph_changes():
    G = sample(nx.DiGraph, seed=1)
    first = nx.pagerank(G, backend="norvane", tol=1e-10)
    cache = G.__networkx_cache__["backends"]["norvane"]
    (converted,) = cache.values()
    ranker = converted._rankers["weight"]
    second = nx.pagerank(G, backend="norvane", tol=1e-10, alpha=0.5)
    assert list(cache.values()) == [converted] and converted._rankers["weight"] is ranker
    assert second != first
    # networkx hands the same conversion to weight=None calls: it ranks the unweighted graph.
    unweighted = nx.pagerank(G, backend="norvane", weight=None, tol=1e-10)
    expected = nx.pagerank(G, backend="networkx", weight=None, tol=1e-10)
    assert max(abs(unweighted[n] - expected[n]) for n in G) < 1e-12
    assert converted._rankers["weight"] is ranker and None in converted._rankers
    # A change through networkx's methods empties the cache: the next call sees the new edge.
    G.add_edge("new", 1, weight=5.0)
    assert G.__networkx_cache__ == {}
    third = nx.pagerank(G, backend="norvane", tol=1e-10)
    expected = nx.pagerank(G, backend="networkx", tol=1e-10)
    assert "new" in third and max(abs(third[n] - expected[n]) for n in G) < 1e-12
    # Without a cache every call converts again and still gives the same scores.
    G.__networkx_cache__ = None
    assert nx.pagerank(G, backend="norvane", tol=1e-10) == third


@in_process
def test_no_warnings_of_its_own():
    G = sample(nx.DiGraph)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        nx.pagerank(G, backend="norvane", tol=1.0)  # N * tol >= 2: the engine would warn
        with pytest.raises(nx.PowerIterationFailedConvergence):
            nx.pagerank(G, backend="norvane", max_iter=1, tol=1e-12)


@in_process
def test_threads_come_from_the_backend_config():
    G = sample(nx.DiGraph, seed=2)
    config = nx.config.backends.norvane
    try:
        config.threads = 1
        one = nx.pagerank(G, backend="norvane", tol=1e-12)
        (converted,) = G.__networkx_cache__["backends"]["norvane"].values()
        assert converted._rankers["weight"].threads == 1
        config.threads = 3
        three = nx.pagerank(G, backend="norvane", tol=1e-12)
        assert converted._rankers["weight"].threads == 3
    finally:
        config.threads = None
    assert bits(one) == bits(three)


@in_process
def test_backend_info_and_dispatch_by_priority():
    assert "norvane" in nx.pagerank.backends
    assert "norvane" in nx.pagerank.__doc__  # networkx lists the backend in the docstring
    G = sample(nx.DiGraph, seed=3)
    with nx.config(backend_priority=["norvane"]):
        ours = nx.pagerank(G, tol=1e-11)
    assert "norvane" in G.__networkx_cache__["backends"]
    expected = nx.pagerank(G, backend="networkx", tol=1e-11)
    assert max(abs(ours[n] - expected[n]) for n in G) < 1e-12
    # Functions the backend does not have run in networkx.
    with nx.config(backend_priority=["norvane"]):
        assert nx.hits(G) == nx.hits(G, backend="networkx")
    with pytest.raises(NotImplementedError, match="not implemented by 'norvane'"):
        nx.hits(G, backend="norvane")


def test_dispatch_from_the_environment(tmp_path):
    script = textwrap.dedent("""
        import networkx as nx
        G = nx.DiGraph([(1, 2, {"weight": 3.0}), (2, 3, {}), (3, 1, {})])
        scores = nx.pagerank(G, tol=1e-12)
        assert "norvane" in G.__networkx_cache__["backends"], "not dispatched"
        expected = nx.pagerank(G, backend="networkx", tol=1e-12)
        assert max(abs(scores[n] - expected[n]) for n in G) < 1e-12
        print("ok")
    """)
    env = child_env(tmp_path, NETWORKX_BACKEND_PRIORITY="norvane")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stdout + done.stderr


def run_pytest(tmp_path, args, **env):
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args],
                          cwd=tmp_path, env=child_env(tmp_path, **env), capture_output=True, text=True,
                          timeout=600)
    return done.returncode, done.stdout + done.stderr


def test_networkx_pagerank_suite_through_the_backend(tmp_path):
    """networkx's own pagerank tests in its backend-testing mode: every
    dispatchable call goes to norvane, and those it does not provide (graph
    generators, google_matrix) fall back to networkx."""
    code, output = run_pytest(
        tmp_path, ["--pyargs", "networkx.algorithms.link_analysis.tests.test_pagerank",
                   "-o", "log_level=DEBUG", "-rA"],
        NETWORKX_TEST_BACKEND="norvane", NETWORKX_FALLBACK_TO_NX="True")
    assert code == 0, output
    assert " failed" not in output and " passed" in output, output
    # The log shows that pagerank itself ran on the backend, not on the fallback.
    assert output.count("Using backend 'norvane' for call to 'pagerank'") >= 10, output


@pytest.mark.skipif(INSTALLED, reason="the tests above ran in this interpreter")
def test_backend_tests_in_a_child_interpreter(tmp_path):
    code, output = run_pytest(tmp_path, [os.path.join(HERE, "test_nx_backend.py"), "-k",
                                         "not child_interpreter and not suite_through and not environment"])
    assert code == 0, output
    assert " skipped" not in output, output
