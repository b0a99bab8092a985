"""The prepared ranking API (norvane.engine): its inputs and their
normalisation, its errors and warnings, its results, snapshots of a changing
graph, and its scores against run_pagerank (bit for bit) and networkx."""

import math
import warnings

import networkx as nx
import numpy as np
import pytest

import pagerank_oracle as oracle
from norvane.di_graph import DiGraph
from norvane.engine import PageRankResult, Ranker, rank
from norvane.pagerank import run_pagerank
from pagerank_helpers import random_pair

TIGHT = {"tol": 1e-15, "max_iter": 5000}
THIS_FILE = __file__


def random_graph(seed):
    """A DiGraph and the same graph in networkx, with zero-weight edges too."""
    return random_pair(seed, min_nodes=5, first_int=50, edge_share=0.2, zero_share=0.1)


def weights(rng, nodes, zeros=0.3, extra=()):
    found = {node: rng.uniform(0.1, 3.0) for node in nodes if rng.random() >= zeros}
    found.setdefault(nodes[0], 1.0)
    found.update({key: rng.uniform(0.1, 3.0) for key in extra})
    return found


def quiet(call, *args, **kwargs):
    """call(...) with its warnings turned into errors, so none may come."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return call(*args, **kwargs)


def assert_same_array(actual, expected):
    assert actual.dtype == np.float64 and actual.shape == expected.shape
    assert actual.tobytes() == np.asarray(expected, dtype=np.float64).tobytes()


# ---------------------------------------------------------------- the same bits as run_pagerank

@pytest.mark.parametrize("seed", range(8))
def test_arrays_equal_to_run_pagerank_give_its_scores_at_every_thread_count(seed):
    graph, _, rng = random_graph(seed)
    nodes = graph.nodes()
    # run_pagerank's own rule: keys that are not nodes count in the sums
    mappings = {"init_score": weights(rng, nodes, zeros=0.0, extra=["nowhere"]),
                "personalization": weights(rng, nodes, extra=[("not", "a", "node")]),
                "dangling_weight": weights(rng, nodes)}
    chosen = {name: mappings[name] for name in rng.sample(sorted(mappings), seed % 4)}
    options = {"alpha": rng.choice([0.5, 0.85, 0.99]), "max_iter": rng.choice([1, 7, 300]),
               "tol": rng.choice([0.0, 1e-9, 1e-3])}
    expected = run_pagerank(graph, **chosen, **options)
    structure = oracle.Structure(graph)
    init, pers, dang = oracle.preference_arrays(
        structure, chosen.get("init_score"), chosen.get("personalization"),
        chosen.get("dangling_weight"))
    oracle_scores, oracle_iterations = oracle.kernel(
        structure, init, pers, dang, options["alpha"], options["max_iter"], options["tol"])
    arrays = {"init_score": np.array(init), "personalization": np.array(pers),
              "dangling_weight": np.array(dang)}
    for threads in range(1, 9):
        result = Ranker(graph, threads=threads).run(**arrays, **options, warn=False)
        oracle.assert_same_scores(result.scores, expected)
        assert list(result.scores) == nodes
        live = [structure.live[i] for i in range(structure.size)]
        assert_same_array(result.array, np.where(live, oracle_scores, 0.0))
        assert result.iterations == oracle_iterations


@pytest.mark.parametrize("seed", range(4))
def test_defaults_are_run_pagerank_defaults(seed):
    graph, _, _ = random_graph(seed)
    for threads in (1, 3):
        result = rank(graph, threads=threads, tol=1e-9, warn=False)
        oracle.assert_same_scores(result.scores, run_pagerank(graph, tol=1e-9))


def test_an_array_is_used_as_given():
    graph = DiGraph([("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 1.0), ("b", "a", 1.0)])
    halves = np.full(3, 0.5)
    result = rank(graph, personalization=halves, dangling_weight=halves, max_iter=1, warn=False)
    # not renormalised: run_pagerank's arrays hold 1/3, these 0.5
    structure = oracle.Structure(graph)
    init = [1 / 3] * 3
    scores, _ = oracle.kernel(structure, init, [0.5] * 3, [0.5] * 3, 0.85, 1, 1e-6)
    assert_same_array(result.array, np.array(scores))
    assert result.array.tobytes() != rank(graph, max_iter=1, warn=False).array.tobytes()
    assert halves.tolist() == [0.5] * 3


# ---------------------------------------------------------------- inputs people have

@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("given", ["p", "n", "d", "npd"])
def test_mappings_are_normalised_over_the_nodes_like_networkx(seed, given):
    graph, reference, rng = random_graph(seed)
    nodes = list(reference)
    ours, theirs = {}, {}
    # keys that are not nodes: networkx leaves them out of its sums
    if "n" in given:
        ours["init_score"] = theirs["nstart"] = weights(rng, nodes, zeros=0.0, extra=["gone"])
    if "p" in given:
        ours["personalization"] = theirs["personalization"] = weights(rng, nodes, extra=[-1])
    if "d" in given:
        ours["dangling_weight"] = theirs["dangling"] = weights(rng, nodes)
    expected = nx.pagerank(reference, weight="weight", **TIGHT, **theirs)
    result = quiet(rank, graph, **TIGHT, **ours, strict=False)
    assert result.converged
    assert list(result.scores) == graph.nodes()
    for node, score in result.scores.items():
        assert abs(score - expected[node]) <= 1e-12, (node, score, expected[node])


def test_seeds_weigh_equally_and_mapping_kinds_agree():
    graph, _, rng = random_graph(5)
    nodes = graph.nodes()
    seeds = rng.sample(nodes, 3)
    expected = rank(graph, personalization={s: 1.0 for s in seeds}).array.tobytes()
    as_seeds = [seeds, tuple(seeds), set(seeds), frozenset(seeds), dict.fromkeys(seeds).keys(),
                seeds + seeds[:1]]                      # a repeated seed counts once
    for kind in as_seeds:
        assert rank(graph, personalization=kind).array.tobytes() == expected, kind
    # the weights' scale and the mapping's type do not matter
    import pandas as pd
    mapping = {s: float(i + 1) for i, s in enumerate(nodes)}
    base = rank(graph, personalization=mapping).array
    scaled = rank(graph, personalization={s: 4 * w for s, w in mapping.items()}).array
    series = rank(graph, personalization=pd.Series(mapping)).array
    ints = rank(graph, personalization={s: i + 1 for i, s in enumerate(nodes)}).array
    reordered = rank(graph, personalization=dict(reversed(mapping.items()))).array
    for other in (scaled, series, ints, reordered):
        assert_same_array(other, base)


def test_strict_false_leaves_unknown_names_out_of_the_sum():
    graph = DiGraph([("a", "b"), ("b", "c"), ("c", "a")])
    for argument in ("personalization", "init_score", "dangling_weight"):
        expected = rank(graph, **{argument: {"a": 1.0, "c": 3.0}}).array.tobytes()
        given = {argument: {"a": 1.0, "zz": 100.0, "c": 3.0}}
        assert rank(graph, **given, strict=False).array.tobytes() == expected
        assert rank(graph, **{argument: ["a", "zz"]}, strict=False).array.tobytes() == \
            rank(graph, **{argument: ["a"]}).array.tobytes()


class Weight:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


@pytest.mark.parametrize("argument", ["personalization", "init_score", "dangling_weight"])
@pytest.mark.parametrize("value, error, message", [
    ({"a": 1.0, "zz": 2.0}, KeyError, r"'zz' is not a node of the graph \(strict=False"),
    (["a", ("x", 1)], KeyError, r"\('x', 1\) is not a node"),
    ({"a": 0.0, "b": 0.0}, ValueError, r"sum to 0\.0; the sum must be a positive finite"),
    ({"a": 1.0, "b": -1.0}, ValueError, r"sum to 0\.0"),
    ({"a": 1.0, "b": -3.0}, ValueError, r"sum to -2\.0"),
    ({"a": math.nan}, ValueError, r"sum to nan"),
    ({"a": math.inf}, ValueError, r"sum to inf"),
    ({}, ValueError, r"sum to 0\.0"),
    ([], ValueError, r"sum to 0\.0"),
    (np.zeros(4), ValueError, r"sum to 0\.0"),
    (np.array([1.0, -1.0, 0.0, 5.0]), ValueError, r"sum to 0\.0"),  # slot 3 is empty
    (np.array([1.0, math.nan, 1.0, 0.0]), ValueError, r"sum to nan"),
    (np.ones(3), ValueError, r"shape \(4,\), not \(3,\)"),
    (np.ones((4, 1)), ValueError, r"shape \(4,\), not \(4, 1\)"),
    (np.ones(4, dtype=bool), TypeError, r"array of bool"),
    (np.array(["a", "b", "c", "d"]), TypeError, r"array of <U1"),
    (np.ones(4, dtype=complex), TypeError, r"array of complex128"),
    ({"a": "1.5"}, TypeError, r"weight of 'a' must be a real number, not str"),
    ({"a": None}, TypeError, r"weight of 'a' must be a real number, not NoneType"),
    ({"a": Weight("x")}, TypeError, r"weight of 'a': Weight.__float__ returned non-float"),
    ({"a": 1.0, "b": 10**400}, OverflowError, r"weight of 'b': int too large to convert"),
    ("a", TypeError, r"expected a mapping of node weights, a list, tuple or set"),
    (3, TypeError, r"got int"),
    (iter(["a"]), TypeError, r"got list_iterator"),
])
def test_bad_vectors(argument, value, error, message):
    graph = DiGraph([("a", "b"), ("b", "c"), ("c", "a"), ("x", "a")])
    graph.remove_node("x")
    with pytest.raises(error, match=message) as caught:
        rank(graph, **{argument: value})
    assert str(caught.value).lstrip("'\"").startswith(f"{argument}: ")


@pytest.mark.parametrize("keywords, error, message", [
    ({"max_iter": 10.0}, TypeError, "max_iter must be an int, not float"),
    ({"max_iter": True}, TypeError, "max_iter must be an int, not bool"),
    ({"alpha": "high"}, ValueError, "could not convert string to float"),
    ({"tol": []}, TypeError, "must be a string or a real number"),
    ({"alpha": 1.5}, ValueError, r"alpha must be in \[0, 1\], not 1.5"),
    ({"alpha": -0.1}, ValueError, r"alpha must be in \[0, 1\], not -0.1"),
    ({"alpha": float("nan")}, ValueError, r"alpha must be in \[0, 1\], not nan"),
    ({"accuracy": 0.0}, ValueError, "accuracy must be a positive number, not 0.0"),
    ({"accuracy": float("nan")}, ValueError, "accuracy must be a positive number, not nan"),
    ({"accuracy": "1e-6"}, TypeError, "accuracy must be a real number, not str"),
    ({"accuracy": 1e-6, "tol": 1e-6}, ValueError, "pass accuracy or tol, not both"),
    ({"threads": 0}, ValueError, "threads must be at least 1, not 0"),
    ({"threads": 2.0}, TypeError, "threads must be an int or None, not float"),
    ({"threads": True}, TypeError, "threads must be an int or None, not bool"),
])
def test_bad_options(keywords, error, message):
    graph = DiGraph([("a", "b")])
    with pytest.raises(error, match=message):
        rank(graph, **keywords)


@pytest.mark.parametrize("make", [nx.DiGraph, nx.Graph, nx.MultiDiGraph])
def test_a_networkx_graph_is_ranked_as_its_conversion(make):
    nx_graph = make()
    nx_graph.add_weighted_edges_from([("a", "b", 2.0), ("b", "c", 1.0), ("c", "a", 0.5),
                                      ("c", "d", 1.0), ("a", "c", 3.0)])
    converted = DiGraph.from_networkx(nx_graph)
    for threads in (1, 3):
        result = rank(nx_graph, threads=threads, tol=1e-10)
        oracle.assert_same_scores(result.scores, run_pagerank(converted, tol=1e-10))
        ranker = Ranker(nx_graph, threads=threads)
        assert type(ranker.graph) is DiGraph and len(ranker.graph) == len(nx_graph)
        assert ranker.run().array.tobytes() == rank(converted).array.tobytes()


@pytest.mark.parametrize("graph", [[("a", "b")], {"a": ["b"]}, None, "a b"])
def test_what_is_not_a_graph_is_refused_with_the_constructors_to_call(graph):
    for call in (Ranker, rank):
        with pytest.raises(TypeError, match=r"expected a norvane.DiGraph or a networkx graph, "
                                            rf"not {type(graph).__name__}: build one with "
                                            r"DiGraph\(edges\), .*DiGraph.read_edgelist\(path\)"):
            call(graph)


def test_negative_out_weight_names_the_node():
    graph = DiGraph([("a", "b", 1.0), ("b", "c", 2.0), ("b", "a", -3.0)])
    with pytest.raises(ValueError, match="'b'"):
        rank(graph)


def ranker_of(edges, build, threads=1):
    """A Ranker of edges made as build says: of a DiGraph, or from columns
    with the names as given or as ints (ord of a one-letter name)."""
    if build == "graph":
        return Ranker(DiGraph(edges), threads=threads)
    source, target, weight = (list(column) for column in zip(*edges))
    if build == "int columns":
        source, target = [ord(n) for n in source], [ord(n) for n in target]
    return Ranker.from_arrays(source, target, weight, threads=threads)


# A source whose out-weight sum no share can be divided by: below 0.0, or
# finite weights whose sum overflows (every share would be 0.0, and the
# source's score would leave the iteration unseen). The lowest slot is named.
OVERFLOWS = "are finite but their sum overflows to inf"


@pytest.mark.parametrize("edges, node, reason", [
    ([("a", "b", 1.0), ("b", "c", 2.0), ("b", "a", -3.0)], "b", "sum to less than 0.0"),
    ([("a", "b", 1.0), ("b", "c", 1e308), ("b", "a", 1e308)], "b", OVERFLOWS),
    ([("b", "c", 1e308), ("b", "a", 1e308), ("b", "d", -1e308)], "b", OVERFLOWS),
    ([("a", "b", 1.7e308), ("a", "c", 1.7e308), ("b", "c", -1.0)], "a", OVERFLOWS),
    ([("a", "b", -1.0), ("c", "b", 1e308), ("c", "a", 1e308)], "a", "sum to less than 0.0"),
], ids=["negative", "overflow", "overflow past a negative weight", "lowest slot", "lowest first"])
@pytest.mark.parametrize("build", ["graph", "columns", "int columns"])
@pytest.mark.parametrize("threads", [1, 4])
def test_an_out_weight_sum_no_share_divides_by_names_its_node(edges, node, reason, build, threads):
    name = repr(ord(node)) if build == "int columns" else repr(node)
    with pytest.raises(ValueError, match=f"^the out-edge weights of node {name} {reason}"):
        ranker_of(edges, build, threads)
    if build == "graph":
        with pytest.raises(ValueError, match=f"node {name} {reason}"):
            rank(DiGraph(edges), threads=threads)


def test_sums_that_come_back_from_near_overflow_rank_and_an_infinite_weight_names_its_edge():
    edges = [("b", "c", 1e308), ("b", "a", -1e308), ("b", "d", 1e308), ("a", "b", 1.0)]
    # The same shares exactly, from weights run_pagerank takes without underflow.
    expected = run_pagerank(DiGraph([("b", "c", 1.0), ("b", "a", -1.0), ("b", "d", 1.0),
                                     ("a", "b", 1.0)]), tol=1e-10, max_iter=1000)
    for build in ("graph", "columns"):
        oracle.assert_same_scores(ranker_of(edges, build).run(tol=1e-10).scores, expected)
    with pytest.raises(ValueError, match="the edge 'b' -> 'c' has weight inf"):
        rank(DiGraph([("b", "c", math.inf), ("b", "a", 1.0)]))


# The error bound's contraction needs every share w / out-weight sum to be
# non-negative: a negative weight where the sum is positive breaks it.
@pytest.mark.parametrize("edges, negative", [
    ([("a", "b", 2.0), ("a", "c", 0.5), ("b", "a", 1.0)], False),
    ([("a", "b", 2.0), ("a", "c", -0.5), ("b", "a", 1.0)], True),
    ([("a", "b", 1.0), ("a", "c", -1.0), ("b", "a", 1.0)], False),  # a dangling sum of 0.0
    ([("a", "b", -0.0), ("a", "c", 1.0), ("b", "a", 1.0)], False),
], ids=["positive", "negative share", "cancelling", "negative zero"])
@pytest.mark.parametrize("build", ["graph", "columns"])
def test_error_bound_is_none_where_a_share_is_negative(edges, negative, build):
    ranker = ranker_of(edges, build, threads=2)
    by_tol = quiet(ranker.run, tol=1e-10, max_iter=2000)
    oracle.assert_same_scores(by_tol.scores, run_pagerank(DiGraph(edges), tol=1e-10, max_iter=2000))
    assert (by_tol.error_bound is None) == negative
    if not negative:
        result = quiet(ranker.run, max_iter=200)
        assert result.converged and result.error_bound <= result.accuracy
        return
    with pytest.warns(UserWarning, match=r"^accuracy=1e-06 cannot be certified: an edge weight "
                                         r"below 0\.0 .* pass tol to stop on the change"):
        result = ranker.run(max_iter=40)
    assert (result.error_bound, result.converged, result.iterations) == (None, False, 40)
    batch = ranker.run_many([{"a": 1.0}, {"b": 1.0}], tol=1e-9, max_iter=5, warn=False)
    assert [column.error_bound for column in batch] == [None, None]


# ---------------------------------------------------------------- warnings

def test_vacuous_tol_warns_at_the_callers_line():
    graph = DiGraph([("a", "b"), ("b", "c"), ("c", "d"), ("d", "a")])
    ranker = Ranker(graph)
    for call in (lambda: rank(graph, tol=0.5), lambda: ranker.run(tol=0.5),
                 lambda: ranker.run_many([None], tol=0.5)):
        with pytest.warns(UserWarning) as caught:
            call()
        assert len(caught) == 1
        text = str(caught[0].message)
        assert "node_count * tol = 2" in text and "pass tol=1e-10 or smaller" in text
        assert "warn=False" in text
        assert caught[0].filename == THIS_FILE
    # just below 2 the first step does not always stop the run
    quiet(rank, graph, tol=0.4999)


def test_vacuous_tol_suggests_a_tol_for_the_graphs_size():
    graph = DiGraph.from_arrays(np.arange(300_000, dtype=np.int64),
                                np.arange(1, 300_001, dtype=np.int64) % 300_000)
    expected = r"tol=1e-05 on 300000 nodes .* = 3 >= 2, .* pass tol=1e-10 "
    with pytest.warns(UserWarning, match=expected):
        rank(graph, tol=1e-5)


def test_unconverged_run_warns_and_says_so():
    graph, _, _ = random_graph(2)
    with pytest.warns(UserWarning) as caught:
        result = rank(graph, max_iter=3, tol=1e-14)
    assert len(caught) == 1 and caught[0].filename == THIS_FILE
    text = str(caught[0].message)
    assert "did not converge in max_iter=3 iterations" in text
    assert "pass a larger max_iter (say max_iter=1000) or a larger tol" in text
    assert f"{result.change:.3g}" in text and f"{result.threshold:.3g}" in text
    assert (result.iterations, result.converged) == (3, False)
    assert result.change >= result.threshold
    # warn=False: the same result, no warning, for either warning
    assert quiet(rank, graph, max_iter=3, tol=1e-14, warn=False).array.tobytes() == \
        result.array.tobytes()
    quiet(rank, graph, tol=1.0, warn=False)


def test_a_converged_run_reports_its_last_step():
    graph, _, _ = random_graph(3)
    result = quiet(rank, graph, tol=1e-12)
    assert result.converged and 1 < result.iterations < 100
    assert result.threshold == len(graph) * 1e-12 and result.change < result.threshold
    # one iteration fewer does not converge
    shorter = rank(graph, tol=1e-12, max_iter=result.iterations - 1, warn=False)
    assert not shorter.converged and shorter.change >= result.threshold


def test_no_iteration():
    graph, _, _ = random_graph(4)
    start = {node: float(i + 1) for i, node in enumerate(graph.nodes())}
    result = quiet(rank, graph, init_score=start, max_iter=0)
    assert (result.iterations, result.converged) == (0, False) and math.isnan(result.change)
    total = sum(start.values())
    assert result.scores == {node: w / total for node, w in start.items()}


def emptied():
    graph = DiGraph([("a", "b")])
    graph.remove_node("a")
    graph.remove_node("b")
    return graph


@pytest.mark.parametrize("graph", [DiGraph(), emptied()], ids=["new", "emptied"])
def test_a_graph_without_nodes(graph):
    result = quiet(rank, graph)
    assert result.scores == {} and result.top() == []
    assert (result.iterations, result.change, result.converged) == (0, 0.0, True)
    assert_same_array(result.array, np.zeros(graph.slot_count))
    assert quiet(Ranker(graph).run_many, [None, None])[1].scores == {}


# ---------------------------------------------------------------- results

def test_result_scores_array_and_repr():
    graph = DiGraph([("a", "b", 2.0), ("b", "c"), ("c", "a", 3.0), ("a", "c", 0.5), ("c", "d"),
                     ("b", "d"), ("x", "a")])
    graph.remove_node("x")
    graph.add_edge("e", "a")
    result = rank(graph, tol=1e-10)
    assert isinstance(result, PageRankResult)
    assert list(result.scores) == graph.nodes() == ["a", "b", "c", "d", "e"]
    assert result.array.shape == (graph.slot_count,) and result.array[graph.slot_count - 2] == 0.0
    assert all(result.array[graph.id_of(n)] == s for n, s in result.scores.items())
    assert all(type(s) is float for s in result.scores.values())
    assert result.scores is result.scores
    with pytest.raises(ValueError, match="read-only"):
        result.array[0] = 1.0
    text = repr(result)
    assert text.startswith(f"PageRankResult(nodes=5, iterations={result.iterations}, ")
    assert "converged=True" in text and f"'{result.top(1)[0][0]}': " in text


def holed():
    """Int names with an empty slot in the middle, a new node after it."""
    graph = DiGraph([(1, 2, 2.0), (2, 3), (3, 1), (3, 4), (9, 1)])
    graph.remove_node(2)
    graph.add_edge(5, 1)
    return graph


@pytest.mark.parametrize("graph", [
    DiGraph([("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")]), holed(), DiGraph(), emptied(),
], ids=["str", "int-with-holes", "new", "emptied"])
def test_columns_hold_the_scores_dict(graph):
    result = quiet(rank, graph, tol=1e-10)
    names, scores = result.to_numpy()
    assert names.dtype == object and scores.dtype == np.float64
    assert names.tolist() == list(result.scores)
    assert scores.tolist() == list(result.scores.values())
    # the caller's to write: result.array stays as it was
    assert scores.flags.writeable and not np.shares_memory(scores, result.array)
    scores[:] = -1.0
    assert result.to_numpy()[1].tolist() == list(result.scores.values())

    pd = pytest.importorskip("pandas")
    frame = result.to_pandas()
    assert list(frame.columns) == ["node", "score"] and frame["score"].dtype == np.float64
    assert list(zip(frame["node"], frame["score"])) == list(result.scores.items())
    if graph.number_of_nodes() and isinstance(graph.nodes()[0], int):
        assert pd.api.types.is_integer_dtype(frame["node"])

    pa = pytest.importorskip("pyarrow")
    table = result.to_arrow()
    assert table.column_names == ["node", "score"]
    assert table.schema.field("score").type == pa.float64()
    assert list(zip(*table.to_pydict().values())) == list(result.scores.items())


def test_columns_keep_a_tuple_name_whole_and_arrow_refuses_mixed_names():
    result = quiet(rank, DiGraph([(("t", 1), "a"), ("a", ("t", 1))]))
    names, _ = result.to_numpy()
    assert names.shape == (2,) and names.tolist() == [("t", 1), "a"]
    pa = pytest.importorskip("pyarrow")
    with pytest.raises(pa.ArrowException):
        result.to_arrow()


def test_top_orders_by_score_then_node_order_with_nan_last():
    # Finite weights whose out-sum at 0 is the least subnormal: 0's transitions
    # are +inf to 1 and -inf to 3, so after two steps 2 is +inf, 3 is -inf and
    # 1 (fed by both) NaN; the cycle's nodes, 4 and the self-loop tie
    graph = DiGraph([(5, 6), (6, 7), (7, 5), (0, 1, 1.0), (0, 3, -1.0), (0, 4, 5e-324), (3, 1),
                     (1, 2), (2, 2), (9, 0), (8, 8)])
    graph.add_node(10)
    result = rank(graph, max_iter=2, warn=False)
    scores = result.scores
    assert [n for n, s in scores.items() if math.isnan(s)] == [1]
    assert (scores[2], scores[3]) == (math.inf, -math.inf)
    assert len(set(scores[n] for n in (4, 5, 6, 7, 8))) == 1
    expected = sorted(scores.items(), key=lambda item: (math.isnan(item[1]), -item[1]))
    for k in range(len(scores) + 3):
        top = result.top(k)
        assert [n for n, _ in top] == [n for n, _ in expected[:k]], k
        assert all(oracle.same_double(s, scores[n]) for n, s in top)
    assert [n for n, _ in result.top()] == [n for n, _ in expected[:10]]
    for bad, error in ((-1, ValueError), (2.0, TypeError), (True, TypeError)):
        with pytest.raises(error):
            result.top(bad)


# ---------------------------------------------------------------- a changing graph

def test_a_changed_graph_is_ranked_afresh():
    graph, _, rng = random_graph(6)
    ranker = Ranker(graph, threads=2)
    assert not ranker.stale
    before = ranker.run(tol=1e-10).array.tobytes()
    assert ranker.run(tol=1e-10).array.tobytes() == before
    changes = [
        lambda: graph.add_edge(graph.nodes()[0], graph.nodes()[1], 7.5),
        lambda: graph.remove_node(graph.nodes()[2]),
        lambda: graph.add_node("new"),
        lambda: graph.remove_edge(*graph.edges(data="weight")[0][:2]),
    ]
    for change in changes:
        change()
        assert ranker.stale
        result = ranker.run(tol=1e-10)
        assert not ranker.stale
        oracle.assert_same_scores(result.scores, run_pagerank(graph, tol=1e-10))
        assert (ranker.node_count, ranker.slot_count, ranker.edge_count) == (
            len(graph), graph.slot_count, graph.number_of_edges())
    # the same slot count after clear() and a rebuild is a new graph too
    edges = graph.edges(data="weight")
    slots = graph.slot_count
    graph.clear()
    graph.add_edges_from([(v, u, w) for u, v, w in edges])
    graph.add_nodes_from(("pad", i) for i in range(slots - len(graph)))
    assert graph.slot_count == slots
    oracle.assert_same_scores(ranker.run_many([None], tol=1e-6)[0].scores, run_pagerank(graph))
    # a result keeps the names of the graph it ranked
    kept = ranker.run()
    graph.add_edge("later", "other")
    assert "later" not in kept.scores


def test_snapshots_are_taken_once_and_again_only_after_a_change(monkeypatch):
    from norvane import engine

    taken = []
    native = engine._engine.Snapshot

    def counted(graph, threads):
        taken.append(threads)
        return native(graph, threads)

    monkeypatch.setattr(engine._engine, "Snapshot", counted)
    graph = DiGraph([("a", "b"), ("b", "c"), ("c", "a")])
    ranker = Ranker(graph, threads=2)
    for _ in range(3):
        ranker.run(personalization=["a"])
    ranker.run_many([None, ["b"]])
    assert taken == [2]
    graph.add_edge("a", "c")
    ranker.run()
    ranker.run()
    assert taken == [2, 2]
    ranker.refresh()
    assert taken == [2, 2, 2]


def test_refresh_and_the_ranker_figures():
    graph = DiGraph([("a", "b"), ("b", "c")])
    import os
    threads = min(3, len(os.sched_getaffinity(0)))  # capped at the usable cores
    ranker = Ranker(graph, threads=3)
    assert ranker.graph is graph and ranker.threads == threads
    assert (ranker.node_count, ranker.slot_count, ranker.edge_count) == (3, 3, 2)
    assert ranker.nbytes > 0
    graph.add_edge("c", "d")
    assert ranker.node_count == 3 and ranker.stale
    ranker.refresh()
    assert ranker.node_count == 4 and not ranker.stale
    assert f"4 nodes, 3 edges, {threads} threads" in repr(ranker)
    assert Ranker(graph).threads == len(os.sched_getaffinity(0))


class Shifty:
    """A name equal to "a" whose hash changes the graph it is looked up in."""

    def __init__(self, graph):
        self.graph = graph
        self.calls = 0

    def __hash__(self):
        self.calls += 1
        self.graph.add_node(("added", self.calls))
        return hash("a")

    def __eq__(self, other):
        return other == "a"


def test_a_graph_changed_while_the_inputs_are_read_is_not_ranked():
    graph = DiGraph([("a", "b"), ("b", "a")])
    ranker = Ranker(graph)
    with pytest.raises(RuntimeError, match="the graph changed while the weight vectors were read"):
        ranker.run(personalization={Shifty(graph): 1.0})


# ---------------------------------------------------------------- batches

def test_run_many_equals_single_runs():
    graph, _, rng = random_graph(7)
    nodes = graph.nodes()
    vectors = [None, rng.sample(nodes, 2), weights(rng, nodes),
               np.array(rng.choices([0.0, 0.5, 2.0], k=graph.slot_count)) + 0.01]
    ranker = Ranker(graph, threads=4)
    vectors[3] /= vectors[3].sum()
    shared = {"init_score": weights(rng, nodes, zeros=0.0), "alpha": 0.9, "tol": 1e-11,
              "max_iter": 1000}
    for dangling in (None, rng.sample(nodes, 1)):
        results = ranker.run_many(vectors, dangling_weight=dangling, **shared)
        assert len(results) == len(vectors)
        for vector, result in zip(vectors, results):
            single = ranker.run(personalization=vector, dangling_weight=dangling, **shared)
            assert_same_array(result.array, single.array)
            assert (result.iterations, result.converged) == (single.iterations, single.converged)
            assert oracle.same_double(result.change, single.change)
    # columns of a 2-D array are vectors given as they are
    matrix = np.stack([np.full(graph.slot_count, 1 / len(graph)), vectors[3]], axis=1)
    by_array = ranker.run_many(matrix)
    assert_same_array(by_array[1].array, ranker.run(personalization=vectors[3]).array)
    assert ranker.run_many([]) == []


def test_run_many_warns_once_for_the_columns_that_stopped():
    graph, _, _ = random_graph(1)
    with pytest.warns(UserWarning) as caught:
        results = Ranker(graph).run_many([None, graph.nodes()[:1]], max_iter=2, tol=1e-15)
    assert len(caught) == 1 and caught[0].filename == THIS_FILE
    assert "2 of 2 vectors did not converge in max_iter=2 iterations (columns 0, 1)" in \
        str(caught[0].message)
    assert [r.converged for r in results] == [False, False]


@pytest.mark.parametrize("value, error, message", [
    (np.ones(4), ValueError, r"shape \(4, K\)"),
    (np.ones((3, 2)), ValueError, r"shape \(4, K\)"),
    ({"a": 1.0}, TypeError, "a list of vectors or a 2-D array, not a dict"),
    ("ab", TypeError, "not a str"),
    ([None, {"zz": 1.0}], KeyError, r"personalizations\[1\]: 'zz' is not a node"),
])
def test_run_many_bad_batches(value, error, message):
    graph = DiGraph([("a", "b"), ("b", "c"), ("c", "d")])
    with pytest.raises(error, match=message):
        Ranker(graph).run_many(value)


# ---------------------------------------------------------------- one ranker, many Python threads

def test_python_threads_sharing_a_ranker_each_get_their_own_bits():
    import threading

    graph, _, rng = random_graph(8)
    ranker = Ranker(graph, threads=3)
    seeds = [[node] for node in graph.nodes()[:8]]
    options = {"tol": 1e-13, "max_iter": 1000}
    expected = [ranker.run(personalization=s, **options).array.tobytes() for s in seeds]
    found = [[] for _ in seeds]

    def work(i):
        for _ in range(4):
            found[i].append(ranker.run(personalization=seeds[i], **options).array.tobytes())

    workers = [threading.Thread(target=work, args=(i,)) for i in range(len(seeds))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert found == [[bits] * 4 for bits in expected]
