"""norvane.spark on separate executor JVMs (local-cluster), one of them killed
mid-run: with a checkpoint directory the run recovers and its scores still
agree with norvane.rank's within 1e-12.

The session runs in a child interpreter of its own: a SparkContext's master
cannot change within a process that other test modules' sessions used.
"""

from pagerank_helpers import result_of, run_python
from spark_helpers import skip_without_spark

skip_without_spark()


def test_a_killed_executor_is_recovered_exactly(tmp_path):
    done = run_python(f"""
        import os, random, signal, sys
        os.environ["PYSPARK_PYTHON"] = sys.executable
        from pyspark.sql import SparkSession
        import norvane, norvane.spark
        from norvane.di_graph import DiGraph

        spark = (SparkSession.builder.master("local-cluster[2,1,1024]")
                 .config("spark.ui.enabled", "false")
                 .config("spark.ui.showConsoleProgress", "false").getOrCreate())
        spark.sparkContext.setLogLevel("OFF")
        spark.sparkContext.setCheckpointDir({str(tmp_path / "checkpoints")!r})
        app = spark.sparkContext.applicationId

        def executors():
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{{pid}}/cmdline", "rb") as f:
                        words = f.read().split(b"\\0")
                except OSError:
                    continue
                if b"org.apache.spark.executor.CoarseGrainedExecutorBackend" in words and (
                        app.encode() in words):
                    found.append(int(pid))
            return found

        random.seed(7)
        edges = sorted({{(random.randrange(300), random.randrange(300)) for _ in range(1500)}})
        frame = spark.createDataFrame(edges, "src long, dst long")
        killed = []

        def on_iteration(iteration, change):
            if iteration == 3:
                running = executors()
                os.kill(running[0], signal.SIGKILL)
                killed.append(len(running))

        got = norvane.spark.rank(frame, tol=0.0, max_iter=8, warn=False, checkpoint_every=2,
                                 partitions=4, on_iteration=on_iteration)
        scores = got.to_dict()
        expected = norvane.rank(DiGraph(edges), tol=0.0, max_iter=8, warn=False)
        worst = max(abs(scores[n] - s) for n, s in expected.scores.items())
        report(killed=killed, worst=worst, same_nodes=set(scores) == set(expected.scores),
               iterations=got.iterations)
        spark.stop()
    """, timeout=600)
    outcome = result_of(done)
    assert outcome["killed"] == [2]
    assert outcome["same_nodes"] and outcome["iterations"] == 8
    assert outcome["worst"] <= 1e-12
