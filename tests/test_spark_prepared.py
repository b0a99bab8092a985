"""norvane.spark's Ranker and the inputs the engine refuses, on local[2].

The Ranker's results are held to norvane.Ranker's within 1e-12 (Spark adds in
no fixed order); the refusals are held to the native engine's error types and
words. One SparkSession serves the module.
"""

import gzip
import math
import shutil

import pytest

from spark_helpers import local_session, skip_without_spark

skip_without_spark()

import norvane
from norvane.di_graph import DiGraph

CLOSE = 1e-12
# Explicit, so that the comparisons hold whatever the default stopping rule.
RULE = dict(tol=1e-10, max_iter=200)

# A small graph with a dangling node (4), a source-only node (5) and weights.
CHAIN = [(1, 2, 1.0), (2, 3, 1.0), (3, 1, 1.0), (3, 4, 2.0), (5, 1, 1.0), (2, 4, 0.5)]


@pytest.fixture(scope="module")
def spark():
    yield from local_session("norvane-tests-prepared")


@pytest.fixture(scope="module")
def ns():
    import norvane.spark
    return norvane.spark


@pytest.fixture(scope="module")
def chain(spark):
    return spark.createDataFrame(CHAIN, "src long, dst long, w double")


@pytest.fixture(scope="module")
def ranker(ns, chain):
    with ns.Ranker(chain, weight="w") as prepared:
        yield prepared


def native_ranker(edges=CHAIN):
    return norvane.Ranker(DiGraph(edges))


def assert_same(got, expected):
    scores = got.to_dict()
    assert set(scores) == set(expected.scores)
    worst = max(abs(scores[n] - s) for n, s in expected.scores.items())
    assert worst <= CLOSE, (worst, scores, expected.scores)
    assert (got.iterations, got.converged) == (expected.iterations, expected.converged)


# ---- prepared once, run many ------------------------------------------------

RUNS = {
    "uniform": {},
    "personalization and dangling weights": dict(personalization={1: 2.0, 4: 1.0},
                                                 dangling_weight={5: 1.0}, alpha=0.6),
    "a float name equal to a node, as Python compares": dict(personalization={3.0: 1.0, 5: 1.0}),
}


@pytest.mark.parametrize("kwargs", RUNS.values(), ids=RUNS.keys())
def test_ranker_runs_agree_with_the_native_ranker(ranker, kwargs):
    got = ranker.run(**RULE, **kwargs)
    assert_same(got, native_ranker().run(**RULE, **kwargs))
    assert (got.node_count, got.edge_count) == (ranker.node_count, ranker.edge_count) == (5, 6)


def test_run_many_is_each_run_and_a_warm_start_continues(ranker):
    vectors = [{1: 1.0}, [4, 5], None, {2: 1.0, 3: 3.0}]
    native = native_ranker()
    expected = native.run_many(vectors, **RULE, dangling_weight={4: 1.0, 1: 1.0})
    got = ranker.run_many(vectors, **RULE, dangling_weight={4: 1.0, 1: 1.0})
    assert len(got) == len(vectors)
    for ours, theirs in zip(got, expected):
        assert_same(ours, theirs)
    # Each stops at its own convergence: they are not all the same length.
    assert len({result.iterations for result in got}) > 1

    first = ranker.run(tol=1e-4, max_iter=200)
    warm = ranker.run(init_score=first.scores, **RULE)
    assert_same(warm, native.run(init_score=first.to_dict(), **RULE))
    assert warm.iterations < ranker.run(**RULE).iterations


# ---- names of the wrong type, as the native engine treats them -------------

@pytest.mark.parametrize("column_type, kwargs, error, message", [
    ("string", dict(personalization={1: 1.0}), KeyError, r"personalization: 1 is not a node"),
    ("long", dict(personalization={"1": 1.0}), KeyError, r"personalization: '1' is not a node"),
    ("long", dict(init_score={1.5: 1.0}), KeyError, r"init_score: 1\.5 is not a node"),
    ("long", dict(nodes=[3.5]), TypeError, r"nodes: 3\.5 is not a node name of the edges' type"),
    ("string", dict(nodes=["x", None]), TypeError, r"nodes: None is not a node name"),
    ("long", dict(nodes=[2 ** 70]), TypeError, r"is not a node name of the edges' type \(bigint\)"),
])
def test_names_of_another_type_are_not_nodes(spark, ns, column_type, kwargs, error, message):
    edges = [(str(u), str(v)) if column_type == "string" else (u, v) for u, v, _ in CHAIN]
    frame = spark.createDataFrame(edges, f"src {column_type}, dst {column_type}")
    with pytest.raises(error, match=message):
        ns.rank(frame, warn=False, max_iter=1, **kwargs)
    if error is KeyError:
        # Left out when not strict, as natively: then nothing is left to divide by.
        with pytest.raises(ValueError) as native:
            norvane.rank(DiGraph(edges), strict=False, **kwargs)
        with pytest.raises(ValueError) as ours:
            ns.rank(frame, strict=False, max_iter=1, **kwargs)
        assert str(ours.value) == str(native.value).replace("the graph's nodes", "the nodes")


@pytest.mark.parametrize("names, frame_type, fits", [
    # A cast that loses nothing names a node; any other is not a node.
    ([1, 5], "int", True),
    ([1.0, 5.0], "double", True),
    ([1.5], "double", False),
    (["1"], "string", False),
])
def test_weight_frames_of_another_type_with_ansi_off(spark, ns, chain, names, frame_type, fits):
    spark.conf.set("spark.sql.ansi.enabled", "false")
    try:
        weights = spark.createDataFrame([(n, 1.0) for n in names], f"name {frame_type}, w double")
        if fits:
            got = ns.rank(chain, weight="w", personalization=weights, **RULE)
            assert_same(got, native_ranker().run(personalization={int(n): 1.0 for n in names},
                                                 **RULE))
        else:
            with pytest.raises(KeyError, match="personalization: .* is not a node"):
                ns.rank(chain, weight="w", personalization=weights, max_iter=1)
            nodes = spark.createDataFrame([(n,) for n in names], f"name {frame_type}")
            with pytest.raises(TypeError, match="nodes: .* is not a node name"):
                ns.rank(chain, weight="w", nodes=nodes, max_iter=1)
    finally:
        spark.conf.unset("spark.sql.ansi.enabled")


# ---- the rest of what the native engine does --------------------------------

def test_repeated_rows_summed_count_as_one_edge_and_nan_ranks_last(spark, ns):
    repeated = spark.createDataFrame(CHAIN + [(1, 2, 3.0), (1, 2, 0.5)], "src long, dst long, w double")
    got = ns.rank(repeated, weight="w", duplicates="sum", **RULE)
    merged = [(u, v, w + (3.5 if (u, v) == (1, 2) else 0.0)) for u, v, w in CHAIN]
    native = norvane.rank(DiGraph(merged), **RULE)
    assert_same(got, native)
    assert got.edge_count == native_ranker(merged).edge_count == 6

    # NaN scores last, then the highest first, ties by node: native top()'s order.
    scores = [("c", 0.25), ("a", math.nan), ("b", 0.5), ("d", 0.25), ("e", math.nan)]
    result = ns.SparkRankResult(scores=spark.createDataFrame(scores, "node string, score double"),
                                iterations=1, change=0.0, threshold=1.0, converged=True,
                                node_count=5, edge_count=0)
    expected = sorted(scores, key=lambda pair: (math.isnan(pair[1]), -pair[1], pair[0]))
    assert [n for n, _ in result.top(5)] == [n for n, _ in expected] == ["b", "c", "d", "a", "e"]
    assert [n for n, _ in result.top(4)] == ["b", "c", "d", "a"]


def test_an_empty_graph_returns_at_once_as_natively(spark, ns):
    empty = spark.createDataFrame([], "src string, dst string")
    seen = []
    got = ns.rank(empty, on_iteration=lambda *told: seen.append(told))
    native = norvane.rank(DiGraph())
    assert (got.iterations, got.change, got.threshold, got.converged, got.node_count) == (
        native.iterations, native.change, native.threshold, native.converged, 0)
    assert seen == [] and got.to_dict() == {}
    with pytest.raises(KeyError, match="'a' is not a node"):
        ns.rank(empty, personalization={"a": 1.0})


def test_partitions_follow_the_graph_and_the_caller(spark, ns, chain):
    # The session's own setting, whatever an earlier session in this JVM left: a call
    # changes it only while it runs.
    shuffle = spark.conf.get("spark.sql.shuffle.partitions")
    with ns.Ranker(chain, weight="w") as small, ns.Ranker(chain, weight="w", partitions=3) as three:
        assert (small.partitions, three.partitions) == (1, 3)
        for prepared in (small, three):
            result = prepared.run(**RULE)
            assert result.scores.rdd.getNumPartitions() == prepared.partitions
            assert_same(result, native_ranker().run(**RULE))
    assert spark.conf.get("spark.sql.shuffle.partitions") == shuffle
    with pytest.raises(ValueError, match="partitions must be an int of at least 1, not 0"):
        ns.rank(chain, partitions=0)


def test_results_are_refused_after_unpersist(ranker):
    result = ranker.run(**RULE)
    result.unpersist()
    for read in (result.to_dict, result.top):
        with pytest.raises(RuntimeError, match=r"released by unpersist\(\)"):
            read()


def test_non_utf8_names_are_refused_as_the_native_reader_refuses_them(spark, ns, tmp_path):
    path = tmp_path / "bytes.txt"
    path.write_bytes(b"a b\n# \xff in a comment is fine\n\xff c\n\xfe c\n")
    with pytest.raises(ValueError) as native:
        DiGraph.read_edgelist(str(path))
    with pytest.raises(ValueError) as ours:
        ns.read_edgelist(spark, str(path))
    assert str(ours.value) == str(native.value) == f"{path}, line 3: node name is not UTF-8: b'\\xff'"
    zipped = tmp_path / "bytes.txt.gz"
    zipped.write_bytes(gzip.compress(b"a b\nb \xe9t\xe9 2\n"))
    with pytest.raises(ValueError, match=r"line 2: node name is not UTF-8: b'\\xe9t\\xe9'"):
        ns.read_edgelist(spark, str(zipped))


def test_spark_connect_is_refused_in_one_line(ns):
    from pyspark.sql import DataFrame

    remote = type("DataFrame", (DataFrame,), {"__module__": "pyspark.sql.connect.dataframe"})
    with pytest.raises(TypeError) as refused:
        ns.rank(object.__new__(remote))
    assert "Spark Connect" in str(refused.value) and "\n" not in str(refused.value)


def test_reliable_checkpoints_are_checked_first_and_cleaned_up(spark, ns, chain, tmp_path):
    # The session keeps the directory: this test comes last.
    directory = tmp_path / "checkpoints"
    spark.sparkContext.setCheckpointDir(str(directory))
    made = lambda: sorted(p.name for p in directory.rglob("*") if p.is_dir())
    seen = []
    got = ns.rank(chain, weight="w", max_iter=7, tol=0.0, warn=False, checkpoint_every=2,
                  on_iteration=lambda i, change: seen.append(made()))
    assert_same(got, native_ranker().run(max_iter=7, tol=0.0, warn=False))
    # At most the latest checkpoint is kept while iterating, and the result's
    # last one goes with its storage.
    assert max(len([name for name in names if name.startswith("rdd-")]) for names in seen) == 1
    got.unpersist()
    assert not [p for p in directory.rglob("rdd-*")]

    shutil.rmtree(directory)
    directory.write_text("a file where the directory was")
    with pytest.raises(OSError, match=r"the checkpoint directory .* cannot be written"):
        ns.rank(chain, weight="w", on_iteration=lambda *told: pytest.fail("it iterated"))
