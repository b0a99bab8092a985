"""What the Spark test modules share: whether Spark can run here, and a
local[2] session for a module."""

import os
import shutil
import sys

import pytest

from pagerank_helpers import SANITIZED


def skip_without_spark():
    """Skip the module (or the test, from a fixture) where Spark cannot run."""
    if SANITIZED:
        # Nothing native of ours runs there, and the JVM would inherit the preloaded
        # sanitizer runtime, whose signal handlers fight the JVM's own.
        pytest.skip("the Spark path has no native code to sanitize", allow_module_level=True)
    pytest.importorskip("pyspark", reason="pyspark is not installed (pip install 'norvane[spark]')")
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        pytest.skip("Spark needs Java 17 or later, and none is on PATH or in JAVA_HOME",
                    allow_module_level=True)


def local_session(app_name, shuffle_partitions=None):
    """A module fixture's body: a local[2] session, stopped after the module
    (the next module's getOrCreate then makes a new one)."""
    # The Python workers that read locally made DataFrames must be this interpreter.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    builder = SparkSession.builder.master("local[2]").appName(app_name)
    if shuffle_partitions is not None:
        builder = builder.config("spark.sql.shuffle.partitions", str(shuffle_partitions))
    session = (builder.config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false")
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()
