"""norvane.spark against the engine: the same ranking on Spark (local[2]).

Spark adds in no fixed order, so the scores are compared within 1e-12 of
norvane.rank's, and the iteration counts and convergence flags exactly. One
SparkSession serves the module; the graphs are small, since every Spark
iteration costs a few jobs whatever the size.
"""

import math
import os
import subprocess
import sys
import warnings

import pytest

from pagerank_helpers import run_python, result_of
from spark_helpers import local_session, skip_without_spark

skip_without_spark()

import norvane
from norvane.di_graph import DiGraph

CLOSE = 1e-12


@pytest.fixture(scope="module")
def spark():
    yield from local_session("norvane-tests", shuffle_partitions=2)


@pytest.fixture(scope="module")
def ns():
    import norvane.spark
    return norvane.spark


def edge_frame(spark, edges, node_type="string"):
    return spark.createDataFrame([(u, v, float(w)) for u, v, w in edges],
                                 f"src {node_type}, dst {node_type}, w double")


def engine(edges, nodes=(), **kwargs):
    graph = DiGraph(edges)
    graph.add_nodes_from(nodes)
    return norvane.rank(graph, warn=False, **kwargs)


def assert_agrees(got, expected):
    scores = got.to_dict()
    assert set(scores) == set(expected.scores)
    worst = max((abs(scores[n] - s) for n, s in expected.scores.items()), default=0.0)
    assert worst <= CLOSE, (worst, scores, expected.scores)
    assert (got.iterations, got.converged, got.threshold) == (
        expected.iterations, expected.converged, expected.threshold)
    if math.isnan(expected.change):
        assert math.isnan(got.change)
    else:
        assert got.change == pytest.approx(expected.change, rel=1e-9, abs=1e-15)
    assert got.node_count == len(expected.scores)


# a -> b -> c -> a with extra weights; d has no out-edges (dangling), e only
# zero-weight out-edges (dangling too, its edges carry nothing), f out-weights
# that cancel exactly (dangling), g is isolated, and b -> d weighs 0.0 while
# b has other out-weight (an edge that carries nothing from a live row).
MIXED = [("a", "b", 2.0), ("b", "c", 1.0), ("c", "a", 3.0), ("a", "c", 0.5),
         ("c", "d", 1.0), ("b", "d", 0.0), ("e", "a", 0.0), ("e", "c", 0.0),
         ("f", "a", 1.5), ("f", "b", -1.5), ("c", "c", 0.25), ("d", "f", 0.0)]
CHAIN = [(1, 2, 1.0), (2, 3, 1.0), (3, 1, 1.0), (3, 4, 2.0), (5, 1, 1.0)]

CASES = {
    "dangling and zero-weight edges": (MIXED, ["g"], dict(max_iter=6, tol=0.0)),
    "personalization, separate dangling weights, start": (
        MIXED, ["g"], dict(personalization={"a": 2.0, "g": 1.0, "d": 0.5},
                           dangling_weight={"b": 1.0, "f": 3.0},
                           init_score={"c": 1.0, "e": 1.0}, alpha=0.7)),
    "seed list": (CHAIN, [], dict(personalization=[1, 4])),
    "max_iter ends the run unconverged": (MIXED, [], dict(max_iter=3, tol=1e-12)),
    "no iteration: the starting scores": (CHAIN, [6], dict(max_iter=0, init_score={2: 1, 6: 3})),
}


@pytest.mark.parametrize("edges, nodes, kwargs", CASES.values(), ids=CASES.keys())
def test_agrees_with_the_engine(spark, ns, edges, nodes, kwargs):
    node_type = "long" if isinstance(edges[0][0], int) else "string"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = ns.rank(edge_frame(spark, edges, node_type), weight="w", nodes=nodes, **kwargs)
    assert_agrees(got, engine(edges, nodes, **kwargs))


def test_weight_tables_as_dataframes_and_ignored_unknown_names(spark, ns):
    pers = spark.createDataFrame([("a", 1.0), ("c", 2.0), ("zz", 5.0)], "name string, weight double")
    got = ns.rank(edge_frame(spark, MIXED), weight="w", personalization=pers, strict=False)
    assert_agrees(got, engine(MIXED, personalization={"a": 1.0, "c": 2.0, "zz": 5.0},
                              strict=False))
    top = got.top(2)
    assert [name for name, _ in top] == [name for name, _ in
                                         engine(MIXED, personalization={"a": 1, "c": 2}).top(2)]
    got.unpersist()


@pytest.mark.parametrize("policy, merge", [("sum", lambda ws: sum(ws)), ("max", max)])
def test_repeated_edges_follow_the_chosen_policy(spark, ns, policy, merge):
    repeated = CHAIN + [(3, 4, 0.5), (1, 2, 3.0)]
    got = ns.rank(edge_frame(spark, repeated, "long"), weight="w", duplicates=policy)
    merged = {}
    for u, v, w in repeated:
        merged.setdefault((u, v), []).append(w)
    assert_agrees(got, engine([(u, v, merge(ws)) for (u, v), ws in merged.items()]))


def test_unweighted_edges_weigh_one_and_the_session_settings_stay(spark, ns):
    frame = spark.createDataFrame([(u, v) for u, v, _ in CHAIN], "from long, to long")
    spark.conf.set("spark.sql.adaptive.enabled", "true")
    spark.sparkContext.setJobDescription("the caller's")
    got = ns.rank(frame, source="from", target="to", max_iter=5, tol=0.0, warn=False)
    assert spark.conf.get("spark.sql.adaptive.enabled") == "true"
    assert spark.sparkContext.getLocalProperty("spark.job.description") == "the caller's"
    spark.sparkContext.setJobDescription(None)
    assert_agrees(got, engine([(u, v) for u, v, _ in CHAIN], max_iter=5, tol=0.0))


def test_warnings(spark, ns):
    frame = edge_frame(spark, CHAIN, "long")
    with pytest.warns(UserWarning, match=r"node_count \* tol = 5\.0 is 2 or more") as record:
        got = ns.rank(frame, weight="w", tol=1.0)
    assert got.iterations == 1 and got.converged and len(record) == 1
    with pytest.warns(UserWarning, match="stopped after max_iter=2 iterations unconverged"):
        ns.rank(frame, weight="w", max_iter=2, tol=1e-6)
    with pytest.warns(UserWarning, match=r"did not converge in max_iter=2 iterations: its error "
                                         r"bound .* is above accuracy=1e-06; .* larger accuracy"):
        ns.rank(frame, weight="w", max_iter=2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ns.rank(frame, weight="w", max_iter=2, warn=False)


@pytest.mark.parametrize("edges, kwargs, error, message", [
    (CHAIN + [(1, 2, 4.0)], {}, ValueError, r"edge 1 -> 2 is given 2 times; pass duplicates="),
    (CHAIN + [(4, 1, -1.0), (4, 2, 0.5)], {}, ValueError,
     r"the out-weights of node 4 sum to -0\.5, less than zero"),
    (CHAIN, {"personalization": {1: 1.0, 99: 1.0}}, KeyError, "99"),
    (CHAIN, {"dangling_weight": {1: 1.0, 2: -1.0}}, ValueError,
     r"dangling_weight: the weights of the nodes sum to 0\.0"),
    (CHAIN, {"personalization": [1, 1, 2]}, None, None),
    (CHAIN, {"duplicates": "last"}, ValueError, "duplicates must be one of"),
    (CHAIN, {"max_iter": 10.0}, TypeError, "max_iter must be an int"),
    (CHAIN, {"checkpoint_every": 0}, ValueError, "checkpoint_every must be an int"),
])
def test_bad_input_is_refused_before_iterating(spark, ns, edges, kwargs, error, message):
    frame = edge_frame(spark, edges, "long")
    kwargs = {"weight": "w", "max_iter": 1, "warn": False, **kwargs}
    if error is None:  # a repeated seed counts once, as in the engine
        assert_agrees(ns.rank(frame, **kwargs),
                      engine(edges, **{k: v for k, v in kwargs.items() if k not in ("weight", "warn")}))
        return
    with pytest.raises(error, match=message):
        ns.rank(frame, **kwargs)


def test_mismatched_endpoint_types(spark, ns):
    frame = spark.createDataFrame([(1, "a")], "src long, dst string")
    spark.conf.unset("spark.sql.adaptive.enabled")
    with pytest.raises(TypeError, match=r"'src' \(bigint\) and the target column 'dst' \(string\)"):
        ns.rank(frame)
    assert spark.conf.get("spark.sql.adaptive.enabled") == "true"  # Spark's default, as before


# ---- reading edge lists and Parquet tables ---------------------------------

EDGE_TEXT = ("# a SNAP-style header\n"
             "a\tb 2.5\r\n"
             "\n"
             "b c   # a trailing comment\n"
             "  c a -1e-3\n"
             "a b 0.5\n"           # repeated: the last line's weight stands
             "d\x0bc inf\n"
             "c d 1E2\n")


@pytest.mark.parametrize("text, kwargs", [
    (EDGE_TEXT, {}),
    ("1 2\n2 3 4\n+3 1\n-5 1 .5\n1 2 7.\n", {"nodetype": int}),
    ("a, b ,2\n% comment\nb,c\n a b,c , 1\n", {"delimiter": ",", "comments": "%"}),
    ("x y#z\ny x\n", {"comments": None}),
])
def test_edge_lists_read_as_the_native_reader_reads_them(spark, ns, tmp_path, text, kwargs):
    path = tmp_path / "edges.txt"
    path.write_bytes(text.encode())
    expected = sorted(DiGraph.read_edgelist(path, **kwargs).edges(data="weight"))
    got = sorted(tuple(row) for row in ns.read_edgelist(spark, str(path), **kwargs).collect())
    assert got == expected


@pytest.mark.parametrize("text, kwargs", [
    ("a b\nc\n", {}),
    ("a b\n# fine\na b c d\n", {}),
    ("a b 1\na b x1\n", {}),
    ("1 2\n2 x\n", {"nodetype": int}),
    ("a,b\n,b\n", {"delimiter": ","}),
    ("a,b\nb,c,\n", {"delimiter": ","}),
])
def test_malformed_lines_raise_the_native_readers_error(spark, ns, tmp_path, text, kwargs):
    path = tmp_path / "bad.txt"
    path.write_text(text)
    with pytest.raises(ValueError) as native:
        DiGraph.read_edgelist(str(path), **kwargs)
    with pytest.raises(ValueError) as ours:
        ns.read_edgelist(spark, str(path), **kwargs)
    assert str(ours.value) == str(native.value)


def test_read_edgelist_then_rank_agrees(spark, ns, tmp_path):
    path = tmp_path / "edges.txt.gz"
    import gzip
    with gzip.open(path, "wt") as out:
        out.write(EDGE_TEXT.replace("-1e-3", "1e-3").replace("inf", "4"))
    got = ns.rank(ns.read_edgelist(spark, str(path)), weight="weight")
    assert_agrees(got, norvane.rank(DiGraph.read_edgelist(path), warn=False))


def test_parquet_tables(spark, ns, tmp_path):
    weighted = str(tmp_path / "weighted.parquet")
    edge_frame(spark, CHAIN, "long").write.parquet(weighted)
    plain = str(tmp_path / "plain.parquet")
    spark.createDataFrame([(u, v) for u, v, _ in CHAIN], "src long, dst long").write.parquet(plain)
    got = ns.rank(ns.read_parquet(spark, weighted, weight="w"), weight="weight")
    assert_agrees(got, engine(CHAIN))
    got = ns.read_parquet(spark, plain).collect()
    assert sorted(tuple(row) for row in got) == sorted((u, v, 1.0) for u, v, _ in CHAIN)


# ---- without pyspark, and from the command line ---------------------------

def test_import_without_pyspark_says_how_to_install():
    done = run_python("""
        import sys
        sys.modules["pyspark"] = None
        try:
            import norvane.spark
        except ImportError as exc:
            report(message=str(exc))
    """)
    assert "pip install 'norvane[spark]'" in result_of(done)["message"]


def test_command_line_engine_spark(tmp_path):
    path = tmp_path / "edges.txt"
    path.write_text(EDGE_TEXT.replace("inf", "4").replace("-1e-3", "1e-3"))
    env = dict(os.environ, PYSPARK_PYTHON=sys.executable)

    def run(*extra):
        return subprocess.run([sys.executable, "-m", "norvane", "rank", str(path), "--format",
                               "csv", *extra], capture_output=True, text=True, env=env,
                              timeout=240)
    spark_run, native_run = run("--engine", "spark"), run()
    assert spark_run.returncode == 0, spark_run.stderr
    parse = lambda out: {row.split(",")[1]: float(row.split(",")[2])
                         for row in out.splitlines()[1:]}
    ours, expected = parse(spark_run.stdout), parse(native_run.stdout)
    assert set(ours) == set(expected)
    assert max(abs(ours[n] - expected[n]) for n in expected) <= CLOSE


def test_lineage_cut_every_iteration_or_by_reliable_checkpoints(spark, ns, tmp_path):
    frame = edge_frame(spark, MIXED)
    expected = engine(MIXED, max_iter=7, tol=0.0)
    seen = []
    got = ns.rank(frame, weight="w", max_iter=7, tol=0.0, warn=False, checkpoint_every=3,
                  on_iteration=lambda i, change: seen.append((i, change)))
    assert [i for i, _ in seen] == list(range(1, 8))
    assert seen[-1][1] == got.change
    assert_agrees(got, expected)
    spark.sparkContext.setCheckpointDir(str(tmp_path / "checkpoints"))
    # The session keeps the directory: this test comes last.
    assert_agrees(ns.rank(frame, weight="w", max_iter=7, tol=0.0, warn=False,
                          checkpoint_every=3), expected)
    assert any((tmp_path / "checkpoints").iterdir())
