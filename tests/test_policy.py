"""The ranking policy the front ends share: on the same input the engine, the
command line and Spark give the same warnings, worded each in its own
spelling of the options, and refuse the same weight totals."""

import os
import re
import shutil
import sys

import pytest

from norvane.cli import main
from norvane.di_graph import DiGraph
from norvane.engine import rank
from pagerank_helpers import SANITIZED

EDGES = [("a", "b", 2.0), ("b", "c", 1.0), ("c", "a", 1.0), ("c", "d", 0.5), ("e", "a", 1.0)]
SILENCED = " (warn=False silences this)"


def engine_warning(**options):
    with pytest.warns(UserWarning) as caught:
        rank(DiGraph(EDGES), **options)
    (warning,) = caught
    return str(warning.message)


def command_line_warning(tmp_path, capfd, *options):
    path = tmp_path / "edges.txt"
    path.write_text("".join(f"{u} {v} {w}\n" for u, v, w in EDGES))
    assert main(["rank", str(path), "--format", "csv", *options]) == 0
    (line,) = [line for line in capfd.readouterr().err.splitlines()
               if line.startswith("norvane: warning: ")]
    return line.removeprefix("norvane: warning: ")


def advice(text):
    """What a warning tells the caller to pass, with the options' names left out."""
    told = text.rsplit("; ", 1)[1].removesuffix(SILENCED)
    return re.sub(r"--max-iter|--tol|max_iter=?|tol", "", told)


@pytest.mark.parametrize("tol", [0.4, 1.0, 3e3])
def test_a_vacuous_tol_is_worded_alike_by_the_engine_and_the_command_line(tmp_path, capfd, tol):
    python = engine_warning(tol=tol)
    assert python.endswith(SILENCED)
    assert command_line_warning(tmp_path, capfd, "--tol", repr(tol)) == \
        python.replace("tol=", "--tol ").removesuffix(SILENCED)


@pytest.mark.parametrize("max_iter", [3, 500])
def test_an_unconverged_run_gets_the_same_advice_from_the_engine_and_the_command_line(
        tmp_path, capfd, max_iter):
    python = engine_warning(max_iter=max_iter, tol=0.0)
    command_line = command_line_warning(tmp_path, capfd, "--max-iter", str(max_iter),
                                        "--tol", "0", "--allow-unconverged")
    assert f"max_iter={max_iter} iterations" in python
    assert f"--max-iter {max_iter} iterations" in command_line
    assert advice(command_line) == advice(python)


# ---------------------------------------------------------------- Spark

@pytest.fixture(scope="module")
def spark():
    if SANITIZED:
        pytest.skip("the JVM and the sanitizer runtime's signal handlers do not mix")
    pytest.importorskip("pyspark")
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        pytest.skip("Spark needs Java")
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    session = (SparkSession.builder.master("local[1]").appName("norvane-policy-tests")
               .config("spark.sql.shuffle.partitions", "1")
               .config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false").getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


def spark_rank(session, **options):
    import norvane.spark

    frame = session.createDataFrame(EDGES, "src string, dst string, w double")
    return norvane.spark.rank(frame, weight="w", **options)


def spark_warning(session, **options):
    with pytest.warns(UserWarning) as caught:
        spark_rank(session, **options)
    (warning,) = caught
    return str(warning.message)


def test_spark_words_the_warnings_as_the_engine_does(spark):
    vacuous = spark_warning(spark, tol=1.0)
    assert vacuous.split(" is 2 or more", 1)[1] == engine_warning(tol=1.0).split(" >= 2", 1)[1]
    unconverged = spark_warning(spark, max_iter=3, tol=0.0)
    assert "max_iter=3 iterations" in unconverged
    assert unconverged.rsplit("; ", 1)[1] == engine_warning(max_iter=3, tol=0.0).rsplit("; ", 1)[1]


@pytest.mark.parametrize("weights", [
    {"a": float("inf")},
    {"a": 1.0, "b": -3.0},
    {"not a node": 1.0},
])
def test_spark_refuses_the_totals_the_engine_refuses(spark, weights):
    with pytest.raises(ValueError, match="the sum must be a positive finite number") as engine:
        rank(DiGraph(EDGES), personalization=weights, strict=False)
    with pytest.raises(ValueError, match="the sum must be a positive finite number") as on_spark:
        spark_rank(spark, personalization=weights, strict=False, max_iter=1)
    total = re.compile(r"^personalization: .* sum to (\S+);")
    assert total.match(str(on_spark.value))[1] == total.match(str(engine.value))[1]
