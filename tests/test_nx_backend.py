"""The networkx backend: nx.pagerank(G, backend="norvane") and automatic dispatch.

networkx is the oracle here: the backend must give its scores (within 1e-12,
same keys in the same order) and its exceptions for the same arguments on
every graph type. networkx finds backends through installed entry points; when
this interpreter has none for norvane (the package is imported from a build
tree), the tests run in a child interpreter that sees them."""

import copy
import gc
import importlib.metadata
import math
import os
import pickle
import re
import struct
import subprocess
import sys
import textwrap
import warnings
import weakref

import networkx as nx
import numpy as np
import pytest

import norvane
from norvane.di_graph import DiGraph
from norvane.nx_backend import backend_interface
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


class AdjacencyDict(dict):
    """A neighbour mapping of a dict subclass: the conversion reads a graph that has one on
    its general, one-thread walk."""


def plain_graph(graph_type, weights, seed=0):
    """A graph the conversion reads on several threads where it can: exact dicts, int
    names 0..n-1 added in scattered order, some thousands of edges, weights of one kind."""
    rng = np.random.default_rng(seed)
    G = graph_type()
    G.add_nodes_from(rng.permutation(700).tolist())
    spelled = "".join(["wei", "ght"])  # equal to "weight", another object
    for i, (u, v) in enumerate(rng.integers(0, 700, (5000, 2)).tolist()):
        G.add_edge(u, v)
        data = G[u][v]
        if weights == "float":
            data["weight"] = float(rng.random()) + 0.5
        elif weights == "int":
            data["weight"] = int(rng.integers(0, 9))
        elif weights == "mixed":
            data["weight"] = [1, 2.5, 2**40, 2**70, True][i % 5] if i % 7 else 1.0
            if i % 11 == 0:
                del data["weight"]
        elif weights == "spelled":
            data[spelled] = float(i % 13)
        data["cost"] = i % 3
    return G


def general_copy(G):
    """G's nodes and adjacency, in G's order, one neighbour mapping an AdjacencyDict."""
    H = type(G)()
    first = next(iter(G))
    H._node = G._node
    H._adj = {u: AdjacencyDict(nbrs) if u == first else nbrs for u, nbrs in G._adj.items()}
    return H


@pytest.mark.parametrize("graph_type", [nx.DiGraph, nx.Graph], ids=lambda t: t.__name__)
@pytest.mark.parametrize("weights", ["float", "int", "mixed", "spelled", "none"])
@pytest.mark.parametrize("weight", ["weight", "cost", None])
def test_both_walks_read_the_same_columns_as_from_networkx(graph_type, weights, weight):
    from norvane.di_graph import _networkx_columns

    G = plain_graph(graph_type, weights)
    columns = _networkx_columns(G, weight)
    assert columns == _networkx_columns(general_copy(G), weight)
    names, source, target, read = columns
    expected = DiGraph.from_networkx(G, weight=weight)
    assert names == expected.nodes() == list(G)
    source, target = np.frombuffer(source, np.int64), np.frombuffer(target, np.int64)
    read = np.ones(len(source)) if read is None else np.frombuffer(read, np.float64)
    assert [(names[s], names[t], w) for s, t, w in zip(source.tolist(), target.tolist(),
                                                       read.tolist())] == expected.edges(data="weight")


@pytest.mark.parametrize("bad", ["heavy", None, 1j, 2**1100])
def test_both_walks_refuse_a_weight_that_is_not_a_number(bad):
    from norvane.di_graph import _networkx_columns

    G = plain_graph(nx.DiGraph, "float")
    u, v = list(G.edges)[-1]
    G[u][v]["weight"] = bad
    message = rf"weight {re.escape(repr(bad))} of edge \({u}, {v}\) is not a real number"
    for convert in (lambda: DiGraph.from_networkx(G), lambda: _networkx_columns(G, "weight")):
        with pytest.raises(TypeError, match=message):
            convert()


@in_process
@pytest.mark.parametrize("graph_type", [nx.DiGraph, nx.Graph], ids=lambda t: t.__name__)
def test_backend_ranks_the_columns_as_the_graph_path_ranks_bit_for_bit(graph_type):
    """The compact ranker of the walked columns gives the exact iteration's bits on the
    converted DiGraph, on every thread count, and networkx's node order."""
    G = plain_graph(graph_type, "float", seed=3)
    reference = bits(reference_pagerank(DiGraph.from_networkx(G), tol=1e-10))
    for threads in (1, 2, 8):
        nx.config.backends.norvane.threads = threads
        try:
            G.__networkx_cache__.clear()
            ours = nx.pagerank(G, tol=1e-10, backend="norvane")
        finally:
            nx.config.backends.norvane.threads = None
        assert list(ours) == list(G) and bits(ours) == reference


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
def test_in_place_attribute_edits_are_not_seen_until_the_cache_is_cleared():
    """What the README says networkx's cache does not see."""
    G = sample(nx.DiGraph, seed=9)
    before = nx.pagerank(G, backend="norvane", tol=1e-12)
    u, v = next(iter(G.edges()))
    G[u][v]["weight"] = 50.0
    assert nx.pagerank(G, backend="norvane", tol=1e-12) == before
    G.__networkx_cache__.clear()
    assert_networkx_scores(nx.pagerank(G, backend="norvane", tol=1e-12), G, tol=1e-12)


@in_process
def test_no_warnings_of_its_own():
    G = sample(nx.DiGraph)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        nx.pagerank(G, backend="norvane", tol=1.0)  # N * tol >= 2: the engine would warn
        with pytest.raises(nx.PowerIterationFailedConvergence):
            nx.pagerank(G, backend="norvane", max_iter=1, tol=1e-12)


def cached_entry(G):
    (entry,) = G.__networkx_cache__["backends"]["norvane"].values()
    return entry


@in_process
def test_threads_come_from_the_backend_config():
    G = sample(nx.DiGraph, seed=2)
    config = nx.config.backends.norvane
    every_core = len(os.sched_getaffinity(0))
    runs = []

    def run_on(expected_threads):
        runs.append(nx.pagerank(G, backend="norvane", tol=1e-12))
        assert cached_entry(G)._rankers["weight"].threads == expected_threads

    try:
        config.threads = 1
        run_on(1)
        # A count beyond the usable cores is capped at them.
        config.threads = 3
        run_on(min(3, every_core))
        # None after an int: every core again, not the last count.
        config.threads = None
        run_on(every_core)
        with config(threads=2):
            run_on(min(2, every_core))
        # Leaving the block restores None, and the next call follows it.
        assert config.threads is None
        run_on(every_core)
    finally:
        config.threads = None
    assert len({tuple(bits(scores).items()) for scores in runs}) == 1


DISPATCH = {
    "backend keyword": lambda G, **kwargs: nx.pagerank(G, backend="norvane", **kwargs),
    "backend_priority": lambda G, **kwargs: prioritised(nx.pagerank, G, **kwargs),
}


def prioritised(function, G, **kwargs):
    with nx.config(backend_priority=["norvane"]):
        return function(G, **kwargs)


def assert_networkx_scores(ours, G, **kwargs):
    expected = nx.pagerank(G, backend="networkx", **kwargs)
    assert list(ours) == list(expected)
    assert max(abs(ours[n] - expected[n]) for n in G) < 1e-12


COPIES = {
    "pickle": lambda G: pickle.loads(pickle.dumps(G)),
    "deepcopy": copy.deepcopy,
}


@in_process
@pytest.mark.parametrize("dispatch", DISPATCH.values(), ids=DISPATCH.keys())
@pytest.mark.parametrize("duplicate", COPIES.values(), ids=COPIES.keys())
def test_a_ranked_graph_pickles_and_copies_and_its_copy_ranks_afresh(dispatch, duplicate):
    G = sample(nx.MultiDiGraph, seed=4)
    first = dispatch(G, tol=1e-12)
    assert "norvane" in G.__networkx_cache__["backends"]
    H = duplicate(G)
    # The copy's entry converts H on its first use: the same bits as G's, then its own changes.
    assert bits(dispatch(H, tol=1e-12)) == bits(first)
    assert_networkx_scores(dispatch(H, weight=None, tol=1e-12), H, weight=None, tol=1e-12)
    H.add_edge(1, "only in the copy", weight=2.0)
    assert_networkx_scores(dispatch(H, tol=1e-12), H, tol=1e-12)
    # G and its entry are untouched by the copy's use.
    assert "only in the copy" not in dispatch(G, tol=1e-12)
    assert bits(dispatch(G, tol=1e-12)) == bits(first)
    pickle.loads(pickle.dumps(G))


def reversed_subgraph(G):
    return nx.reverse_view(G.subgraph(list(G)[2:]))


VIEWS = {
    "subgraph": lambda G: G.subgraph(list(G)[1:]),
    "reverse_view": nx.reverse_view,
    "to_undirected view": lambda G: G.to_undirected(as_view=True),
    "subgraph_view": lambda G: nx.subgraph_view(G, filter_edge=lambda u, v, *key: u != 4),
    "view of a view": reversed_subgraph,
}

CHANGES = {
    "add_edge": lambda G: G.add_edge(1, "new", weight=3.0),
    "remove_edge": lambda G: G.remove_edge(*next(iter(G.edges()))),
    "add_weighted_edges_from": lambda G: G.add_weighted_edges_from([(2, 3, 9.0), (3, 5, 0.25)]),
    "remove_node": lambda G: G.remove_node(2),
    "clear_edges": lambda G: G.clear_edges(),
}


@in_process
@pytest.mark.parametrize("dispatch", DISPATCH.values(), ids=DISPATCH.keys())
@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_view_is_ranked_afresh_after_its_graph_changes(dispatch, view, change):
    G = sample(nx.DiGraph, seed=6)
    V = view(G)
    assert_networkx_scores(dispatch(V, tol=1e-12), V, tol=1e-12)
    entry = cached_entry(V)
    assert_networkx_scores(dispatch(V, tol=1e-12), V, tol=1e-12)
    assert cached_entry(V) is entry  # unchanged: the conversion is kept
    change(G)
    assert_networkx_scores(dispatch(V, tol=1e-12), V, tol=1e-12)
    assert_networkx_scores(dispatch(V, weight=None, tol=1e-12), V, weight=None, tol=1e-12)


@in_process
def test_a_view_of_a_graph_without_cache_is_converted_on_every_call():
    G = sample(nx.DiGraph, seed=7)
    G.__networkx_cache__ = None
    V = G.subgraph(list(G)[1:])
    assert_networkx_scores(nx.pagerank(V, backend="norvane", tol=1e-12), V, tol=1e-12)
    G.add_edge(1, "new", weight=3.0)
    assert_networkx_scores(nx.pagerank(V, backend="norvane", tol=1e-12), V, tol=1e-12)


@in_process
@pytest.mark.parametrize("dispatch", DISPATCH.values(), ids=DISPATCH.keys())
def test_a_ranked_graph_is_freed_without_the_cycle_collector(dispatch):
    gc.collect()
    gc.disable()
    try:
        G = sample(nx.Graph, seed=8)
        dispatch(G)
        dispatch(G, weight=None)  # a second weight converted from the source
        assert "norvane" in G.__networkx_cache__["backends"]
        V = G.subgraph(list(G)[1:])
        dispatch(V)
        graph, view = weakref.ref(G), weakref.ref(V)
        del G, V
        assert view() is None and graph() is None
    finally:
        gc.enable()


def graph_with(edges, graph_type=nx.DiGraph):
    """A small graph with a cycle, a dangling node and the extra edges given."""
    G = graph_type()
    G.add_edges_from([(1, 2), (2, 3), (3, 1), (3, 4), (2, 5, {"weight": 0.5})])
    G.add_edges_from(edges)
    return G


# Inputs the engine might take differently from networkx: each must give networkx's
# scores or exception, or be declined by the backend with a reason.
EXOTIC = {
    "negative out-weight sum": (graph_with([(4, 1, {"weight": -5.0})]), {}),
    "negative weight, positive sum": (graph_with([(4, 1, {"weight": -1.0}), (4, 2, {"weight": 3.0})]),
                                      {"max_iter": 5}),
    "weights cancelling to zero": (graph_with([(4, 1, {"weight": -1.0}), (4, 2, {"weight": 1.0})]), {}),
    "infinite weight": (graph_with([(4, 1, {"weight": math.inf})]), {}),
    "NaN weight": (graph_with([(4, 1, {"weight": math.nan})]), {}),
    "subnormal out-weight sum": (graph_with([(4, 1, {"weight": 1e-310})]), {}),
    "out-weight sum overflowing": (graph_with([(4, 1, {"weight": 1e308}), (4, 2, {"weight": 1e308})]), {}),
    "str weight of a number": (graph_with([(4, 1, {"weight": "1.5"})]), {}),
    "str weight": (graph_with([(4, 1, {"weight": "abc"})]), {}),
    "None weight": (graph_with([(4, 1, {"weight": None})]), {}),
    "complex weight": (graph_with([(4, 1, {"weight": 2 + 0j})]), {}),
    "int weight beyond the doubles": (graph_with([(4, 1, {"weight": 10**400})]), {}),
    "bool and numpy weights": (graph_with([(4, 1, {"weight": True}), (4, 2, {"weight": np.float32(2.5)}),
                                           (5, 1, {"weight": np.int64(3)})]), {}),
    "str weight, multigraph": (graph_with([(4, 1, {"weight": "x"})], nx.MultiGraph), {}),
    "max_iter np.int64": (graph_with([]), {"max_iter": np.int64(50)}),
    "max_iter True": (graph_with([]), {"max_iter": True, "tol": 1.0}),
    "max_iter float": (graph_with([]), {"max_iter": 1.5}),
    "max_iter negative": (graph_with([]), {"max_iter": -3}),
    "max_iter huge": (graph_with([]), {"max_iter": 10**30}),
    "alpha np.float32": (graph_with([]), {"alpha": np.float32(0.5)}),
    "alpha np.float64 and np.int64": (graph_with([]), {"alpha": np.float64(0.5), "tol": np.int64(1)}),
    "alpha str": (graph_with([]), {"alpha": "0.5"}),
    "tol None": (graph_with([]), {"tol": None}),
    "alpha above 1": (graph_with([]), {"alpha": 1.5}),
    "alpha NaN": (graph_with([]), {"alpha": math.nan}),
    "tol negative": (graph_with([]), {"tol": -1.0}),
    "tol inf": (graph_with([]), {"tol": math.inf}),
    "personalization total overflows": (graph_with([]), {"personalization": {1: 1e308, 2: 1e308}}),
    "nstart total overflows": (graph_with([]), {"nstart": {1: 1e308, 3: 1e308}}),
    "dangling total overflows": (graph_with([]), {"dangling": {1: 1e308, 3: 1e308}}),
    "personalization infinite": (graph_with([]), {"personalization": {1: math.inf}}),
    "personalization str values": (graph_with([]), {"personalization": {1: "2", 2: "0.5"}}),
    "personalization None value": (graph_with([]), {"personalization": {1: None}}),
    "personalization negative total": (graph_with([]), {"personalization": {1: -1.0, 2: -3.0}}),
    "nstart a list": (graph_with([]), {"nstart": [1, 2]}),
    "weight an int name": (graph_with([(4, 1, {3: 7.0})]), {"weight": 3}),
    "weight unhashable": (graph_with([]), {"weight": ["weight"]}),
    "a view whose filter raises": (nx.subgraph_view(graph_with([]), filter_edge=lambda u, v: 1 / 0), {}),
}


def random_graph(graph_type, rng):
    """Weighted edges on scattered integer and str names, some without a
    weight, a self-loop, a zero-weight row and an isolated node."""
    n = int(rng.integers(2, 30))
    names = [int(x) for x in rng.choice(10**6, size=n, replace=False)]
    names[0] = "s"
    G = graph_type()
    G.add_nodes_from(names)
    for _ in range(int(rng.integers(0, 4 * n))):
        u, v = (names[int(i)] for i in rng.integers(0, n, 2))
        if rng.random() < 0.2:
            G.add_edge(u, v)
        else:
            G.add_edge(u, v, weight=float(rng.choice([0.0, 0.5, 1.0, 7.0])) * float(rng.random() + 0.5))
    G.add_edge(names[-1], names[-1], weight=0.0)
    G.add_node("isolated")
    return G


DIFFERENTIAL_VIEWS = {"graph": lambda G: G, **VIEWS}
DIFFERENTIAL_CALLS = [{}, {"weight": None}, {"alpha": 0.6, "tol": 1e-13},
                      {"personalization": {"s": 1.0, "isolated": 2.0}, "tol": 1e-13},
                      {"nstart": {"s": 3.0}, "dangling": {"isolated": 1.0}, "max_iter": 300}]


def differential_cases():
    rng = np.random.default_rng(2026)
    cases = []
    for graph_type in GRAPH_TYPES:
        for view_name, view in DIFFERENTIAL_VIEWS.items():
            if view_name in ("reverse_view", "view of a view") and not graph_type().is_directed():
                continue
            for k in range(3):
                G = random_graph(graph_type, rng)
                cases.append(pytest.param(view(G), DIFFERENTIAL_CALLS[(k + len(cases)) % 5],
                                          id=f"{graph_type.__name__}-{view_name}-{k}"))
    cases += [pytest.param(G, kwargs, id=name) for name, (G, kwargs) in EXOTIC.items()]
    return cases


def same_outcome(ours, expected):
    if isinstance(expected, type):
        assert ours is expected
    else:
        assert isinstance(ours, dict), ours
        assert list(ours) == list(expected)
        assert all(type(value) is float for value in ours.values())
        assert all(ours[n] == expected[n] or abs(ours[n] - expected[n]) < 1e-12 for n in expected)


@in_process
@pytest.mark.parametrize("G, kwargs", differential_cases())
def test_differential_against_networkx(G, kwargs):
    """Random graphs of the four classes and their views, and inputs at the
    edge of the engine's arithmetic: through backend_priority every call gives
    networkx's scores or networkx's exception, the first call as the later
    ones; called by name, the backend gives the same or declines, always the
    same way, and can_run names its reason once the graph is converted."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # networkx dividing by a zero sum
        expected = outcome(lambda: nx.pagerank(G, backend="networkx", **kwargs))
        for _ in range(2):
            same_outcome(outcome(lambda: prioritised(nx.pagerank, G, **kwargs)), expected)
        if G.__networkx_cache__:
            G.__networkx_cache__.clear()
        named = [outcome(lambda: nx.pagerank(G, backend="norvane", **kwargs)) for _ in range(2)]
    declined = [ours is NotImplementedError for ours in named]
    assert declined[0] == declined[1], named
    if declined[1]:
        reason = backend_interface.can_run("pagerank", (G,), kwargs)
        assert isinstance(reason, str) and reason.startswith("norvane "), reason
        return
    for ours in named:
        same_outcome(ours, expected)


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
        assert nx.closeness_centrality(G) == nx.closeness_centrality(G, backend="networkx")
    with pytest.raises(NotImplementedError, match="not implemented by 'norvane'"):
        nx.closeness_centrality(G, backend="norvane")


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
