"""The stopping rule that certifies its answer: error_bound against the exact
PageRank vector (solved in rational arithmetic), converged against the bound,
the accuracy keyword on every front end, and the tol rule unchanged."""

import doctest
import json
import math
import random
import subprocess
import sys
import warnings
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import norvane
from norvane import DiGraph, Ranker, rank, run_pagerank
from norvane import _policy, engine
from norvane.cli import main


# ---------------------------------------------------------------- the exact vector

def exact_pagerank(graph, alpha, personalization=None, dangling=None, nodes=None):
    """x* = alpha M x* + (1 - alpha) p in exact arithmetic, M's columns the
    shares of each node's out-weights (a dangling node's: the dangling
    vector), every vector divided by its exact total; solved by Gaussian
    elimination over Fractions. Slot ids index the answer."""
    nodes = list(graph.nodes()) if nodes is None else nodes
    slot = {name: graph.id_of(name) for name in nodes}
    n = graph.slot_count
    live = [slot[name] for name in nodes]

    def vector(given):
        values = [Fraction(0)] * n
        if given is None:
            for s in live:
                values[s] = Fraction(1, len(live))
            return values
        if isinstance(given, (list, tuple, set)):
            given = dict.fromkeys(given, 1.0)
        total = sum(Fraction(w) for w in given.values())
        for name, w in given.items():
            values[slot[name]] = Fraction(w) / total
        return values

    p = vector(personalization)
    w = p if dangling is None else vector(dangling)
    a = Fraction(alpha)
    matrix = [[Fraction(0)] * n for _ in range(n)]
    out: dict[int, list[tuple[int, Fraction]]] = {j: [] for j in live}
    for u, v, weight in graph.edges(data="weight"):
        out[slot[u]].append((slot[v], Fraction(weight)))
    for j in live:
        total = sum(weight for _, weight in out[j])
        if total == 0:
            for i in live:
                matrix[i][j] = w[i]
        else:
            for i, weight in out[j]:
                matrix[i][j] += weight / total
    # (I - alpha M) x = (1 - alpha) p on the live slots
    index = {s: k for k, s in enumerate(live)}
    size = len(live)
    rows = [[(Fraction(int(i == j)) - a * matrix[i][j]) for j in live] + [(1 - a) * p[i]]
            for i in live]
    for col in range(size):
        pivot = next(r for r in range(col, size) if rows[r][col] != 0)
        rows[col], rows[pivot] = rows[pivot], rows[col]
        head = rows[col][col]
        rows[col] = [value / head for value in rows[col]]
        for r in range(size):
            if r != col and rows[r][col] != 0:
                factor = rows[r][col]
                rows[r] = [x - factor * y for x, y in zip(rows[r], rows[col])]
    x = [Fraction(0)] * n
    for s in live:
        x[s] = rows[index[s]][size]
    return x


def exact_distance(array, exact):
    return sum(abs(Fraction(float(value)) - truth) for value, truth in zip(array, exact))


def small_graph(seed, nodes=7, dangling=2):
    rng = random.Random(seed)
    names = [f"n{i}" for i in range(nodes)]
    graph = DiGraph()
    graph.add_nodes_from(names)
    for u in names[dangling:]:
        for v in rng.sample(names, rng.randint(1, 3)):
            graph.add_edge(u, v, rng.choice([1.0, 0.5, 3.0, rng.random() + 0.01]))
    return graph


# ---------------------------------------------------------------- the bound holds

CASES = [
    # (label, graph seed, alpha, personalization, dangling_weight, options)
    ("uniform", 1, 0.85, None, None, {}),
    ("alpha 0", 2, 0.0, None, None, {}),
    ("alpha 0.5, seeds", 3, 0.5, ["n3", "n5"], None, {}),
    ("alpha 0.99", 4, 0.99, None, None, {"accuracy": 1e-9}),
    ("separate dangling vector", 5, 0.85, {"n2": 2.0, "n4": 1.0}, {"n0": 1.0, "n6": 3.0}, {}),
    ("tight", 6, 0.85, {"n1": 1.0}, None, {"accuracy": 1e-13}),
    ("stopped by max_iter", 7, 0.85, None, None, {"max_iter": 3}),
    ("one iteration, alpha 0.99", 8, 0.99, None, None, {"max_iter": 1}),
    ("tol rule", 9, 0.85, None, None, {"tol": 1e-9}),
    ("warm start", 10, 0.85, None, None, {"init_score": {"n0": 1.0}, "accuracy": 1e-8}),
]


@pytest.mark.parametrize("label, seed, alpha, pers, dang, options", CASES,
                         ids=[case[0] for case in CASES])
def test_the_bound_covers_the_distance_from_the_exact_vector(label, seed, alpha, pers, dang,
                                                             options):
    graph = small_graph(seed)
    exact = exact_pagerank(graph, alpha, pers, dang)
    for threads in (1, 4):
        result = rank(graph, alpha=alpha, personalization=pers, dangling_weight=dang,
                      threads=threads, warn=False, **options)
        distance = exact_distance(result.array, exact)
        assert result.error_bound is not None and distance <= Fraction(result.error_bound)
        accuracy = options.get("accuracy", _policy.ACCURACY)
        if "tol" in options:
            assert result.accuracy is None
            assert result.converged == (result.change < len(graph) * options["tol"])
        else:
            assert result.accuracy == accuracy
            assert result.converged == (result.error_bound <= accuracy)
        if "max_iter" not in options:
            assert result.converged
    # the bound is not vacuous: within a factor of the distance or of rounding
    assert result.error_bound <= max(1e3 * float(distance), 1e-12) or alpha == 0.99


@settings(max_examples=40, deadline=None)
@given(seed=st.integers(0, 10**6), alpha=st.sampled_from([0.0, 0.3, 0.5, 0.85, 0.9, 0.99]),
       accuracy=st.sampled_from([1e-3, 1e-6, 1e-10, 1e-13]), max_iter=st.integers(1, 60),
       seeds=st.booleans())
def test_converged_means_the_bound_met_the_accuracy(seed, alpha, accuracy, max_iter, seeds):
    graph = small_graph(seed, nodes=6, dangling=seed % 3)
    pers = ["n1", "n4"] if seeds else None
    exact = exact_pagerank(graph, alpha, pers)
    ranker = Ranker(graph, threads=1 + seed % 3)
    single = ranker.run(personalization=pers, alpha=alpha, accuracy=accuracy,
                        max_iter=max_iter, warn=False)
    batch = ranker.run_many([pers, ["n2"]], alpha=alpha, accuracy=accuracy, max_iter=max_iter,
                            warn=False)
    assert batch[0].array.tobytes() == single.array.tobytes()
    for result in (single, *batch):
        assert result.converged == (result.error_bound is not None
                                    and result.error_bound <= accuracy)
    assert exact_distance(single.array, exact) <= Fraction(single.error_bound)


# ---------------------------------------------------------------- where no bound holds

@pytest.mark.parametrize("options, reason", [
    ({"alpha": 1.0}, "no contraction"),
    ({"max_iter": 0}, "nothing ran"),
    ({"dangling_weight": np.array([0.0, 0.0, 0.0, 2.0])}, "no contraction"),
])
def test_no_bound_where_none_holds(options, reason):
    graph = DiGraph([("a", "b"), ("b", "c"), ("c", "a")])
    graph.add_node("d")
    result = rank(graph, warn=False, **options)
    assert result.error_bound is None and not result.converged, reason
    assert "error_bound=None" in repr(result)


def test_a_graph_without_nodes_is_exact():
    result = rank(DiGraph())
    assert (result.error_bound, result.converged, result.accuracy) == (0.0, True, 1e-6)


@pytest.mark.parametrize("alpha, iterations, change, totals", [
    (0.85, 5, math.nan, (1.0, 1.0, 1.0)),
    (0.85, 5, math.inf, (1.0, 1.0, 1.0)),
    (0.85, 5, 1e-3, (math.nan, 1.0, 1.0)),
    (0.85, 0, 1e-3, (1.0, 1.0, 1.0)),
    (1.0, 5, 1e-3, (1.0, 1.0, 1.0)),
    (0.5, 5, 1e-3, (1.0, 1.0, 2.0)),
    (-0.1, 5, 1e-3, (1.0, 1.0, 1.0)),
])
def test_the_bound_is_none_where_it_cannot_hold(alpha, iterations, change, totals):
    assert _policy.error_bound(alpha, iterations, change, 10, *totals) is None
    assert _policy.change_limit(1e-6, alpha, 10, *totals) == 0.0 or iterations == 0 or \
        not math.isfinite(change)


# ---------------------------------------------------------------- the rule's arithmetic

@pytest.mark.parametrize("alpha", [0.0, 0.5, 0.85, 0.99])
@pytest.mark.parametrize("slots", [1, 10, 10**6, 10**8])
def test_the_change_limit_certifies_the_accuracy(alpha, slots):
    norm = _policy.rounding_headroom(1.0)
    floor = _policy.accuracy_floor(alpha, slots, norm, norm, norm)
    for accuracy in (1e-3, 1e-6, 1e-9, 1e-12):
        limit = _policy.change_limit(accuracy, alpha, slots, norm, norm, norm)
        if accuracy <= floor:
            assert limit == 0.0
            continue
        assert limit > 0.0
        change = limit if math.isfinite(limit) else 1.0
        assert _policy.error_bound(alpha, 1, change, slots, norm, norm, norm) <= accuracy
        # the limit is not wasteful: twice the change breaks the accuracy
        if 0.0 < alpha and math.isfinite(limit):
            assert _policy.error_bound(alpha, 1, 2 * change, slots, norm, norm, norm) > accuracy
    # the floor grows with the graph, about n * 2**-53 * 4 / (1 - alpha)
    assert floor <= (slots + 8) * 2.0**-53 * 5 / (1 - alpha)


def test_native_tol_never_lets_a_larger_change_through():
    rng = random.Random(5)
    for _ in range(2000):
        limit = rng.uniform(1e-12, 1.0)
        nodes = rng.randint(1, 10**9)
        assert nodes * _policy.native_tol(limit, nodes) <= limit
    assert _policy.native_tol(math.inf, 5) == math.inf and _policy.native_tol(0.0, 5) == 0.0


# ---------------------------------------------------------------- the front ends' keywords

@pytest.mark.parametrize("call", [
    lambda g, **kw: rank(g, **kw),
    lambda g, **kw: Ranker(g).run(**kw),
    lambda g, **kw: Ranker(g).run_many([None], **kw)[0],
], ids=["rank", "run", "run_many"])
def test_explicit_tol_is_networkx_rule_bit_for_bit(call):
    graph = small_graph(11, nodes=9)
    for tol in (1e-3, 1e-8, 1e-12):
        result = call(graph, tol=tol, warn=False)
        expected = run_pagerank(graph, tol=tol)
        assert result.scores == expected
        assert [s.hex() for s in result.scores.values()] == [s.hex() for s in expected.values()]
        assert result.threshold == len(graph) * tol and result.accuracy is None
        assert result.error_bound is not None


def test_the_default_rule_is_an_equal_threshold_of_run_pagerank():
    graph = small_graph(12, nodes=9)
    result = rank(graph)
    # the accuracy became a limit on the change: run_pagerank at that threshold agrees
    assert result.scores == run_pagerank(graph, tol=result.threshold / len(graph))
    assert result.converged and result.error_bound <= 1e-6


def test_unreachable_accuracies_warn_before_the_run():
    graph = small_graph(13)
    with pytest.warns(UserWarning) as caught:
        result = rank(graph, accuracy=1e-18)
    (warning,) = caught
    assert warning.filename == __file__
    text = str(warning.message)
    assert text.startswith("accuracy=1e-18 is below the ") and "cannot converge" in text
    assert "pass accuracy=1e-13 or larger (warn=False silences this)" in text
    assert not result.converged and result.iterations == _policy.MAX_ITER
    with pytest.warns(UserWarning, match=r"with alpha=1.0 .* no error bound holds, so the run "
                                         r"cannot converge; pass tol to stop on the change"):
        rank(graph, alpha=1.0, max_iter=5)


@pytest.mark.parametrize("batch", [False, True])
def test_max_iter_warning_speaks_of_the_accuracy(batch):
    graph = small_graph(14)
    with pytest.warns(UserWarning) as caught:
        if batch:
            result = Ranker(graph).run_many([None, ["n3"]], max_iter=3)[0]
        else:
            result = rank(graph, max_iter=3)
    (warning,) = caught
    text = str(warning.message)
    assert warning.filename == __file__
    if batch:
        assert text.startswith("2 of 2 vectors did not converge in max_iter=3 iterations")
    else:
        assert text.startswith(f"the iteration did not converge in max_iter=3 iterations: its "
                               f"error bound {result.error_bound:.3g} is above accuracy=1e-06")
    assert text.endswith("pass a larger max_iter (say max_iter=1000) or a larger accuracy "
                         "(warn=False silences this)")


# ---------------------------------------------------------------- the command line

def test_cli_json_carries_the_bound_and_the_accuracy(tmp_path, capfd):
    path = tmp_path / "edges.txt"
    graph = small_graph(15, nodes=8)
    path.write_text("".join(f"{u} {v} {w!r}\n" for u, v, w in graph.edges(data="weight")))
    for options, accuracy in (([], 1e-6), (["--accuracy", "1e-11"], 1e-11),
                              (["--max-iter", "2", "--allow-unconverged"], 1e-6)):
        assert main(["rank", str(path), "--format", "json", *options]) == 0
        record = json.loads(capfd.readouterr().out)
        assert record["arguments"]["accuracy"] == accuracy
        assert record["arguments"]["tol"] is None
        assert record["converged"] == (record["error_bound"] <= accuracy)
        engine_result = rank(DiGraph.read_edgelist(str(path)), accuracy=accuracy, warn=False,
                             max_iter=2 if "--max-iter" in options else _policy.MAX_ITER)
        assert record["error_bound"] == engine_result.error_bound
    assert main(["rank", str(path), "--format", "json", "--tol", "1e-9"]) == 0
    record = json.loads(capfd.readouterr().out)
    assert record["arguments"]["accuracy"] is None and record["error_bound"] > 0


@pytest.mark.parametrize("options, message", [
    (["--accuracy", "1e-6", "--tol", "1e-6"], "argument --tol: not allowed with argument "
                                              "--accuracy"),
    (["--accuracy", "0"], "argument --accuracy: invalid accuracy (a positive number) value: '0'"),
    (["--accuracy", "nan"], "invalid accuracy (a positive number) value: 'nan'"),
])
def test_cli_refuses_a_bad_rule(tmp_path, options, message):
    path = tmp_path / "edges.txt"
    path.write_text("a b\n")
    done = subprocess.run([sys.executable, "-m", "norvane", "rank", str(path), *options],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and message in done.stderr, done.stderr


# ---------------------------------------------------------------- Spark

def test_spark_takes_the_same_rule(monkeypatch):
    pytest.importorskip("pyspark")
    from pyspark.sql import SparkSession

    # The workers must run this interpreter.
    monkeypatch.setenv("PYSPARK_PYTHON", sys.executable)

    from norvane import spark as on_spark

    session = (SparkSession.builder.master("local[2]").appName("stopping rule")
               .config("spark.ui.enabled", "false").getOrCreate())
    try:
        for seed, alpha, accuracy in ((21, 0.85, 1e-6), (22, 0.5, 1e-10), (23, 0.99, 1e-4)):
            graph = small_graph(seed)
            rows = [(u, v, w) for u, v, w in graph.edges(data="weight")]
            edges = session.createDataFrame(rows, ["src", "dst", "weight"])
            nodes = list(graph.nodes())
            result = on_spark.rank(edges, weight="weight", nodes=nodes, alpha=alpha,
                                   accuracy=accuracy, warn=False)
            assert result.accuracy == accuracy and result.converged
            assert result.error_bound <= accuracy
            scores = result.to_dict()
            exact = exact_pagerank(graph, alpha)
            array = [0.0] * graph.slot_count
            for name, score in scores.items():
                array[graph.id_of(name)] = score
            assert exact_distance(array, exact) <= Fraction(result.error_bound)
            for column in on_spark.Ranker(edges, weight="weight", nodes=nodes).run_many(
                    [None, ["n3"]], alpha=alpha, accuracy=accuracy, max_iter=4, warn=False):
                assert column.converged == (column.error_bound <= accuracy)
        with pytest.raises(ValueError, match="pass accuracy or tol, not both"):
            on_spark.rank(edges, weight="weight", accuracy=1e-6, tol=1e-6)
        with pytest.raises(ValueError, match=r"alpha must be in \[0, 1\], not 1.5"):
            on_spark.rank(edges, weight="weight", alpha=1.5)
    finally:
        session.stop()


# ---------------------------------------------------------------- the package's face

def test_dir_shows_only_public_names():
    code = "import norvane; print(' '.join(dir(norvane)))"
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=60, check=True).stdout.split()
    assert set(shown) == set(norvane.__all__) | {"__version__"}
    assert all(hasattr(norvane, name) for name in shown)


SECTIONS = {
    engine.rank: ("Parameters", "Returns", "Raises", "Examples"),
    engine.Ranker: ("Parameters", "Raises", "Examples"),
    engine.Ranker.run: ("Parameters", "Returns", "Raises", "Examples"),
    engine.Ranker.run_many: ("Parameters", "Returns", "Raises", "Examples"),
    engine.PageRankResult: ("Attributes", "Examples"),
    engine.PageRankResult.top: ("Parameters", "Returns", "Raises", "Examples"),
    engine.PageRankResult.to_numpy: ("Returns", "Examples"),
    engine.PageRankResult.to_pandas: ("Returns", "Raises", "Examples"),
    engine.PageRankResult.to_arrow: ("Returns", "Raises", "Examples"),
}


@pytest.mark.parametrize("item", list(SECTIONS), ids=lambda item: item.__qualname__)
def test_numpydoc_sections_reach_help(item):
    shown = subprocess.run(
        [sys.executable, "-c", f"import pydoc, norvane.engine as e; "
                               f"print(pydoc.render_doc(e.{item.__qualname__}, renderer=pydoc.plaintext))"],
        capture_output=True, text=True, timeout=60, check=True).stdout
    for section in SECTIONS[item]:
        assert f"{section}\n" in shown and f"{'-' * len(section)}\n" in shown, section


def test_the_examples_run():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        failed, tried = doctest.testmod(engine, optionflags=doctest.ELLIPSIS)
    assert failed == 0 and tried > 0
