"""DiGraph.from_networkx / to_networkx / from_pandas_edgelist / from_scipy_sparse and
the dtypes and duplicate policies of from_arrays.

Oracles: networkx's own adjacency matrix (to_scipy_sparse_array, which sums
parallel edges and doubles undirected ones as networkx's pagerank does), a
DiGraph built edge by edge with add_edge (the reference for node order, list
order and the last-weight-wins rule), and the pure-Python ranking."""

import array
import math
import struct
from decimal import Decimal
from fractions import Fraction

import networkx as nx
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from norvane.di_graph import DiGraph
from norvane.pagerank import run_pagerank
from pagerank_oracle import run_pagerank as reference_pagerank


def bits(scores):
    return {name: struct.pack("<d", value) for name, value in scores.items()}


def structure(graph):
    """Everything that fixes the ranking's bits: ids, weights and both list orders."""
    return (graph.nodes(), [graph.id_of(n) for n in graph.nodes()], graph.edges(data="weight"),
            [list(graph.predecessors(n)) for n in graph.nodes()])


def matrix_of(graph, nodelist):
    index = {name: i for i, name in enumerate(nodelist)}
    dense = np.zeros((len(nodelist), len(nodelist)))
    for u, v, w in graph.edges(data="weight"):
        assert dense[index[u], index[v]] == 0.0, "an edge appears twice"
        dense[index[u], index[v]] = w
    return dense


def weighted(graph_type, seed):
    rng = np.random.default_rng(seed)
    G = graph_type()
    G.add_nodes_from(["isolated", 7])
    for _ in range(60):
        u, v = (int(x) for x in rng.integers(0, 12, 2))
        if rng.random() < 0.2:
            G.add_edge(u, v)  # no weight attribute: counts as 1
        elif rng.random() < 0.1:
            G.add_edge(u, v, weight=int(rng.integers(1, 4)), cost=2.5)
        else:
            G.add_edge(u, v, weight=float(rng.random()) * 3, cost=0.5)
    G.add_edge("loop", "loop", weight=2.0)
    return G


GRAPH_TYPES = [nx.DiGraph, nx.Graph, nx.MultiDiGraph, nx.MultiGraph]


@pytest.mark.parametrize("graph_type", GRAPH_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("weight", ["weight", "cost", None])
def test_from_networkx_gives_networkx_adjacency_and_ranking(graph_type, weight):
    G = weighted(graph_type, seed=len(graph_type.__name__))
    g = DiGraph.from_networkx(G, weight=weight)
    nodelist = list(G)
    assert g.nodes() == nodelist
    assert [g.id_of(n) for n in nodelist] == list(range(len(G)))
    expected = nx.to_scipy_sparse_array(G, nodelist=nodelist, weight=weight, dtype=float).toarray()
    # Parallel edges add up in another order in scipy: equal up to rounding.
    np.testing.assert_allclose(matrix_of(g, nodelist), expected, rtol=1e-15, atol=0)
    if not G.is_multigraph():
        np.testing.assert_array_equal(matrix_of(g, nodelist), expected)
    # Out-lists keep networkx's adjacency order.
    for u in nodelist:
        assert list(g.successors(u)) == list(G.adj[u])
    ours = run_pagerank(g, tol=1e-13)
    theirs = nx.pagerank(G, weight=weight, tol=1e-13)
    assert max(abs(ours[n] - theirs[n]) for n in G) < 1e-12


def test_from_networkx_reads_every_kind_of_name_and_weight():
    """Exact ints and floats are read without Python code; every other kind
    (numpy scalars, bools, Fraction, Decimal, attribute keys of other types,
    neighbours given as an equal object of another type) the general way."""
    G = nx.DiGraph()
    weights = [2.5, 3, True, np.float64(0.25), np.int32(7), Fraction(1, 3), Decimal("1.5"), 2**70]
    for i, w in enumerate(weights):
        G.add_edge(i, i + 1, weight=w)
    G.add_edge(10, 11, weight=4.0)
    G[10][11][5] = "a key that is not a str"
    G.add_edge(np.int64(12), 13, weight=0.5)
    G.add_edge("a", 1.0, weight=6.0)   # 1.0 is node 1: the neighbour key is the float
    G.add_edge("b", True)              # and True is node 1 too
    G.add_edge(2**40, 0)               # a name too large for the direct table
    g = DiGraph.from_networkx(G)
    nodelist = list(G)
    assert g.nodes() == nodelist
    expected = nx.to_scipy_sparse_array(G, nodelist=nodelist, dtype=float).toarray()
    np.testing.assert_array_equal(matrix_of(g, nodelist), expected)
    assert g.edge("a", 1).weight == 6.0 and g.has_edge("b", 1)


def test_from_networkx_default_weight_and_subclass():
    class Sub(DiGraph):
        pass

    G = nx.DiGraph([(1, 2, {"weight": 4}), (2, 1, {})])
    g = Sub.from_networkx(G)
    assert type(g) is Sub
    assert g.edges(data="weight") == [(1, 2, 4.0), (2, 1, 1.0)]
    assert DiGraph.from_networkx(nx.DiGraph()).nodes() == []


def test_from_networkx_reads_graph_views_and_dict_subclasses():
    class Inner(dict):
        pass

    class Custom(nx.DiGraph):
        adjlist_inner_dict_factory = Inner

    G = Custom([(1, 2), (2, 3), (3, 1)])
    view = nx.subgraph_view(G, filter_node=lambda n: n != 3)
    assert DiGraph.from_networkx(G).edges(data="weight") == [(1, 2, 1.0), (2, 3, 1.0), (3, 1, 1.0)]
    assert DiGraph.from_networkx(view).edges(data="weight") == [(1, 2, 1.0)]


@pytest.mark.parametrize(
    "argument, error, message",
    [
        ([(1, 2)], TypeError, "G must be a networkx graph, not list"),
        (nx.DiGraph([(1, 2, {"weight": "heavy"})]), TypeError, "weight 'heavy' of edge (1, 2) is not a real number"),
        (nx.DiGraph([(1, 2, {"weight": None})]), TypeError, "weight None of edge (1, 2)"),
    ],
)
def test_from_networkx_errors(argument, error, message):
    with pytest.raises(error) as caught:
        DiGraph.from_networkx(argument)
    assert message in str(caught.value)


def test_from_networkx_refuses_an_unhashable_weight_name():
    G = nx.DiGraph([(1, 2, {"w": 3.0})])
    with pytest.raises(TypeError, match=r"from_networkx\(\): weight must be a hashable attribute name or None, "
                                        r"not list") as caught:
        DiGraph.from_networkx(G, weight=[1])
    assert isinstance(caught.value.__cause__, TypeError)
    assert DiGraph.from_networkx(G, weight=("w",)).edges(data="weight") == [(1, 2, 1.0)]  # hashable, just absent


def test_from_networkx_name_whose_eq_changes_the_source():
    G = nx.DiGraph()
    meddling = []

    class Meddler:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            if meddling:
                G.clear()  # empties the dicts being read
            return self is other

    a, b, c = Meddler(), Meddler(), Meddler()
    G.add_edges_from([(a, b), (b, c), (c, a)])
    meddling.append(True)
    try:
        g = DiGraph.from_networkx(G)
    except (ValueError, KeyError, RuntimeError):
        return
    assert set(g.nodes()) <= {a, b, c}


def test_to_networkx_keeps_names_weights_and_both_list_orders():
    g = DiGraph()
    g.add_node("lonely")
    g.add_edges_from([("b", "c", 2.5), ("a", "c", 0.5), ("c", "b"), ("a", "b", 3.0), ("c", "c", 0.25)])
    g.add_node("gone")
    g.remove_node("gone")
    H = g.to_networkx()
    assert type(H) is nx.DiGraph
    assert list(H) == g.nodes()
    for n in g.nodes():
        assert list(H.succ[n]) == list(g.successors(n))
        assert list(H.pred[n]) == list(g.predecessors(n))
    assert sorted(H.edges(data="weight"), key=repr) == sorted(g.edges(data="weight"), key=repr)
    H.add_edge("a", "z", weight=1.0)  # a normal, consistent networkx graph
    assert H.has_edge("a", "z") and H.in_degree("z") == 1
    assert H["c"]["b"] is H.pred["b"]["c"]  # one attribute dict per edge, shared as networkx does


def test_to_networkx_stops_when_a_name_changes_the_graph():
    g = DiGraph()

    class Meddler:
        armed = False

        def __hash__(self):
            if Meddler.armed:
                Meddler.armed = False
                g.remove_edge(self, "b")  # frees a record the conversion is about to read
            return 7

    m = Meddler()
    g.add_edges_from([(m, "b", 2.0), ("b", m), ("b", "c")])
    Meddler.armed = True
    with pytest.raises(RuntimeError, match="the graph changed during the conversion"):
        g.to_networkx()
    assert g.edges(data="weight") == [("b", m, 1.0), ("b", "c", 1.0)]
    assert list(g.to_networkx().edges(data="weight")) == [("b", m, 1.0), ("b", "c", 1.0)]


def test_round_trip_ranks_to_the_same_bits():
    G = weighted(nx.DiGraph, seed=3)
    g = DiGraph.from_networkx(G)
    again = DiGraph.from_networkx(g.to_networkx())
    assert structure(again) == structure(g)
    args = dict(personalization={1: 1.0, "loop": 2.0}, tol=1e-12)
    assert bits(run_pagerank(again, **args)) == bits(run_pagerank(g, **args))
    assert bits(run_pagerank(g, **args)) == bits(reference_pagerank(g, **args))


def reference_graph(sources, targets, weights=None, duplicates="last"):
    """The graph that add_edge in row order makes; 'sum' adds the repeats' weights in order."""
    g = DiGraph()
    rows = zip(sources, targets, weights if weights is not None else [1.0] * len(sources))
    for u, v, w in rows:
        if duplicates == "sum" and g.has_node(u) and g.has_node(v) and g.has_edge(u, v):
            w = g.edge(u, v).weight + w
        g.add_edge(u, v, float(w))
    return g


@pytest.mark.parametrize("duplicates", ["last", "sum"])
@pytest.mark.parametrize(
    "sources, targets",
    [
        (["x", "y", "x", "z", "x"], ["y", "x", "y", "z", "y"]),   # strings, a repeated edge, a self-loop
        ([10, 3, 10, 3], [3, 10, 3, 7]),                            # ints stay ints
        ([("t", 1), 2.5, ("t", 1)], [2.5, frozenset(), 2.5]),       # any hashable object
    ],
)
def test_from_pandas_edgelist_matches_edge_by_edge(sources, targets, duplicates):
    weights = [0.1, 0.2, 0.3, 0.7, 0.9][: len(sources)]
    df = pd.DataFrame({"s": sources, "t": targets, "w": weights})
    g = DiGraph.from_pandas_edgelist(df, "s", "t", weight="w", duplicates=duplicates)
    expected = reference_graph(sources, targets, weights, duplicates)
    assert structure(g) == structure(expected)
    assert all(type(a) is type(b) for a, b in zip(g.nodes(), expected.nodes()))
    unweighted = DiGraph.from_pandas_edgelist(df, "s", "t")
    assert structure(unweighted) == structure(reference_graph(sources, targets))


def test_from_pandas_edgelist_default_columns_and_errors():
    df = pd.DataFrame({"source": ["a", "b"], "target": ["b", None], "weight": [1.0, 2.0]})
    assert DiGraph.from_pandas_edgelist(df.iloc[:1]).edges(data="weight") == [("a", "b", 1.0)]
    with pytest.raises(ValueError, match=r"target column 'target' has a missing value in row 1"):
        DiGraph.from_pandas_edgelist(df)
    with pytest.raises(KeyError, match="weight column 'w' is not in the DataFrame"):
        DiGraph.from_pandas_edgelist(df, weight="w")
    with pytest.raises(TypeError, match="df must be a pandas DataFrame, not dict"):
        DiGraph.from_pandas_edgelist({"source": [1]})
    with pytest.raises(TypeError, match="must hold real numbers, not dtype object"):
        DiGraph.from_pandas_edgelist(pd.DataFrame({"source": [1], "target": [2], "w": ["heavy"]}), weight="w")
    with pytest.raises(ValueError, match="duplicates must be 'last' or 'sum', not 'first'"):
        DiGraph.from_pandas_edgelist(df, duplicates="first")


@pytest.mark.parametrize("what, columns", [
    ("source", ["s", "s", "t", "w"]),
    ("target", ["s", "t", "t", "w"]),
    ("weight", ["s", "t", "w", "w"]),
])
def test_from_pandas_edgelist_refuses_a_duplicated_column_name(what, columns):
    df = pd.DataFrame([[1, 2, 3, 4]], columns=columns)
    name = {"source": "s", "target": "t", "weight": "w"}[what]
    with pytest.raises(ValueError, match=f"{what} column '{name}' names more than one column of the DataFrame"):
        DiGraph.from_pandas_edgelist(df, "s", "t", "w")


def test_from_scipy_sparse_rows_are_sources():
    dense = np.array([[0.0, 2.0, 0.0, 0.0], [1.5, 0.0, 0.5, 0.0], [0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 4.0, 1.0]])
    for matrix in (sp.csr_array(dense), sp.csc_matrix(dense), sp.coo_array(dense)):
        g = DiGraph.from_scipy_sparse(matrix)
        assert g.nodes() == [0, 1, 2, 3]  # node 2 has no out-edges, and it is kept
        np.testing.assert_array_equal(matrix_of(g, range(4)), dense)
    # Entries given twice add up; a stored zero is an edge of weight 0.0.
    coo = sp.coo_array((np.array([1.0, 2.0, 0.0]), (np.array([0, 0, 1]), np.array([1, 1, 0]))), shape=(3, 3))
    assert DiGraph.from_scipy_sparse(coo).edges(data="weight") == [(0, 1, 3.0), (1, 0, 0.0)]
    G = nx.from_scipy_sparse_array(sp.csr_array(dense), create_using=nx.DiGraph)
    ours = run_pagerank(DiGraph.from_scipy_sparse(sp.csr_array(dense)), tol=1e-13)
    assert max(abs(ours[n] - v) for n, v in nx.pagerank(G, tol=1e-13).items()) < 1e-12
    with pytest.raises(ValueError, match=r"A must be square, not of shape \(2, 3\)"):
        DiGraph.from_scipy_sparse(sp.csr_array((2, 3)))
    with pytest.raises(TypeError, match="A must be a scipy sparse array or matrix, not ndarray"):
        DiGraph.from_scipy_sparse(dense)


def corrupted(format, **arrays):
    matrix = sp.csr_array(np.array([[0.0, 2.0, 0.0], [1.0, 0.0, 3.0], [0.0, 0.0, 0.0]])).asformat(format)
    for name, value in arrays.items():
        setattr(matrix, name, np.array(value, dtype=getattr(matrix, name).dtype))
    return matrix


@pytest.mark.parametrize("matrix, message", [
    (corrupted("csr", indices=[1, 0, 3]), "A stores an index 3 out of range for 3 nodes"),
    (corrupted("csr", indices=[1, -1, 2]), "A stores an index -1 out of range for 3 nodes"),
    (corrupted("csc", indices=[1, 0, 7]), "A stores an index 7 out of range for 3 nodes"),
    (corrupted("coo", row=[0, 1, 5]), "A stores an index 5 out of range for 3 nodes"),
    (corrupted("coo", col=[0, 1]), "A stores 3 rows, 2 columns and 3 values"),
    (corrupted("csr", indptr=[0, 2, 1, 3]), "A has an indptr that does not rise from 0"),
    (corrupted("csr", indptr=[1, 1, 3, 3]), "A has an indptr that does not rise from 0"),
    (corrupted("csr", indptr=[0, 1, 3]), "A has an indptr of 3 entries, not 4"),
    (corrupted("csr", indptr=[0, 1, 2, 2]), "A stores 3 indices and 3 values for indptr's 2 entries"),
    (corrupted("csr", data=[1.0, 2.0]), "A stores 3 indices and 2 values for indptr's 3 entries"),
])
def test_from_scipy_sparse_refuses_corrupted_storage(matrix, message):
    with pytest.raises(ValueError) as caught:
        DiGraph.from_scipy_sparse(matrix)
    assert message in str(caught.value)


ID_INPUTS = [
    *(np.array([5, 3, 5, 0], dtype=t) for t in (np.int8, np.int16, np.int32, np.int64,
                                                np.uint8, np.uint16, np.uint32, np.uint64)),
    array.array("h", [5, 3, 5, 0]),
    array.array("Q", [5, 3, 5, 0]),
    pd.Series([5, 3, 5, 0]),
    [5, 3, 5, 0],
    (5, 3, 5, 0),
    np.array([[5, 9], [3, 9], [5, 9], [0, 9]])[:, 0],  # a strided column
]
WEIGHT_INPUTS = [
    *(np.array([0.5, 2.0, 1.25, 3.0], dtype=t) for t in (np.float16, np.float32, np.float64, np.longdouble)),
    np.array([1, 2, 3, 4], dtype=np.int8),
    np.array([True, False, True, True]),
    pd.Series([0.5, 2.0, 1.25, 3.0], dtype="float32"),
    [0.5, 2, 1.25, 3.0],
]


@pytest.mark.parametrize("ids", ID_INPUTS, ids=lambda a: f"{type(a).__name__}-{getattr(a, 'dtype', '')}")
def test_from_arrays_takes_any_integer_ids(ids):
    targets = np.array([1, 2, 1, 0])
    g = DiGraph.from_arrays(ids, targets)
    assert structure(g) == structure(reference_graph([5, 3, 5, 0], [1, 2, 1, 0]))
    assert all(type(n) is int for n in g.nodes())
    h = DiGraph()
    h.add_edges_from_arrays(targets, ids)
    assert h.edges(data="weight") == [(1, 5, 1.0), (2, 3, 1.0), (0, 0, 1.0)]


@pytest.mark.parametrize("weights", WEIGHT_INPUTS, ids=lambda a: f"{type(a).__name__}-{getattr(a, 'dtype', '')}")
@pytest.mark.parametrize("duplicates", ["last", "sum"])
def test_from_arrays_takes_any_real_weights(weights, duplicates):
    sources, targets = [5, 3, 5, 0], [1, 2, 1, 0]
    as_floats = [float(w) for w in np.asarray(weights).astype(np.float64)]
    g = DiGraph.from_arrays(sources, targets, weights, duplicates=duplicates)
    assert structure(g) == structure(reference_graph(sources, targets, as_floats, duplicates))


def test_duplicates_sum_adds_in_input_order_and_ranks_exactly():
    # 0.1 + 0.2 + 0.3 differs from 0.1 + (0.2 + 0.3): the order is observable.
    sources = np.array([0, 1, 0, 2, 0, 1], dtype=np.int64)
    targets = np.array([1, 2, 1, 0, 1, 0], dtype=np.int64)
    weights = np.array([0.1, 1.0, 0.2, 1.0, 0.3, 1.0])
    g = DiGraph.from_arrays(sources, targets, weights, duplicates="sum")
    assert g.edges(data="weight") == [(0, 1, (0.1 + 0.2) + 0.3), (1, 2, 1.0), (1, 0, 1.0), (2, 0, 1.0)]
    assert (0.1 + 0.2) + 0.3 != 0.1 + (0.2 + 0.3)
    ones = DiGraph.from_arrays([1, 1, 2], [2, 2, 1], duplicates="sum")
    assert ones.edges(data="weight") == [(1, 2, 2.0), (2, 1, 1.0)]
    last = DiGraph.from_arrays(sources, targets, weights)
    assert last.edge(0, 1).weight == 0.3
    assert bits(run_pagerank(g, tol=1e-12)) == bits(reference_pagerank(g, tol=1e-12))


@pytest.mark.parametrize(
    "sources, targets, weights, error, message",
    [
        (["a", "b"], [1, 2], None, TypeError, "sources must hold integers, not dtype <U1"),
        ([1, 2], np.array([1.5, 2.0]), None, TypeError, "targets must hold integers, not dtype float64"),
        (pd.Series(["a", "b"]), [1, 2], None, TypeError, "sources must hold integers, not dtype object"),
        ([1, 2], [1, 2], ["x", "y"], TypeError, "weights must hold real numbers, not dtype <U1"),
        ([1, 2], [1, 2], np.array([1 + 2j, 1j]), TypeError, "weights must hold real numbers, not dtype complex128"),
        (np.array([1, 2], dtype=">i8"), [1, 2], None, TypeError,
         "sources must hold integers in native byte order, not dtype >i8"),
        (np.array([2**63, 1], dtype=np.uint64), [1, 2], None, OverflowError,
         "sources[0] = 9223372036854775808 does not fit a signed 64-bit id"),
        (np.zeros((2, 2), dtype=np.int64), [1, 2], None, ValueError, "sources must be one-dimensional"),
        ([1, 2], [1, 2, 3], None, ValueError, "differ in length"),
        (None, [1], None, TypeError, "sources must be an array of integers, not NoneType"),
        ([1], [2], [1.0], ValueError, "duplicates must be 'last' or 'sum', not 'max'"),
    ],
)
def test_from_arrays_errors_name_the_argument_and_dtype(sources, targets, weights, error, message):
    kwargs = {"duplicates": "max"} if "duplicates" in message else {}
    with pytest.raises(error) as caught:
        DiGraph.from_arrays(sources, targets, weights, **kwargs)
    assert message in str(caught.value)


def test_sum_of_large_edge_table_matches_pandas_groupby():
    rng = np.random.default_rng(7)
    sources = rng.integers(0, 300, 20000)
    targets = rng.integers(0, 300, 20000)
    weights = rng.random(20000)
    g = DiGraph.from_arrays(sources, targets, weights, duplicates="sum")
    frame = pd.DataFrame({"s": sources, "t": targets, "w": weights})
    expected = {}
    for s, t, w in zip(sources.tolist(), targets.tolist(), weights.tolist()):
        expected[(s, t)] = expected.get((s, t), 0.0) + w if (s, t) in expected else w
    assert {(u, v): w for u, v, w in g.edges(data="weight")} == expected
    assert g.number_of_edges() == len(frame.groupby(["s", "t"]))
    assert not any(math.isnan(w) for _, _, w in g.edges(data="weight"))
