"""The command-line front end, run as ``python -m norvane`` in subprocesses,
and the standard-library import graph it ranks by default."""

import csv
import io
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import pytest

import norvane
from norvane.cli import ranking_order
from norvane.di_graph import DiGraph
from norvane.pagerank import run_pagerank
from norvane.stdlib_graph import stdlib_import_edges, stdlib_import_graph, stdlib_modules

SUMMARY = re.compile(r"\d+ nodes, \d+ edges, loaded in \d+\.\d{3} s, ranked in \d+\.\d{3} s\n"
                     r"\d+ iterations?, last change \S+, threshold \S+: (not )?converged\n"
                     r"(norvane: warning: [^\n]*\n)?")


CORES = len(os.sched_getaffinity(0))


def threads_note(threads, cores=CORES):
    return (f"norvane: note: --threads {threads} is more than the cores this process may use "
            f"({cores}); using {cores}\n")


def run_cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "norvane", *map(str, args)],
                          capture_output=True, text=True, cwd=cwd, timeout=120)


def table_rows(stdout):
    lines = stdout.splitlines()
    assert lines[0].split() == ["rank", "node", "score"]
    return [line.split() for line in lines[1:]]


EDGES = """\
# weighted graph with a dangling node (d) and a self-loop
a b 2.0
b c
c a 0.5
a c 1.5
c c 0.25
b d 3
e a
"""


@pytest.fixture
def edge_file(tmp_path):
    path = tmp_path / "edges.txt"
    path.write_text(EDGES)
    return path


# ---------------------------------------------------------------- default graph

def test_default_graph_prints_top_k_of_the_in_process_ranking():
    done = run_cli("rank", "--top", 7)
    assert done.returncode == 0, done.stderr
    rows = table_rows(done.stdout)
    expected = ranking_order(norvane.rank(stdlib_import_graph(), warn=False).scores)[:7]
    assert rows == [[str(i), name, f"{score:.6e}"] for i, (name, score) in enumerate(expected, 1)]
    assert SUMMARY.fullmatch(done.stderr)
    nodes, edges = stdlib_import_edges()
    assert done.stderr.startswith(f"{len(nodes)} nodes, {len(edges)} edges,")


def test_default_table_has_ten_rows():
    done = run_cli("rank")
    assert done.returncode == 0, done.stderr
    assert len(table_rows(done.stdout)) == 10


def test_stdlib_graph_holds_the_library_and_nothing_else():
    nodes, edges = stdlib_import_edges()
    node_set = set(nodes)
    assert len(nodes) == len(node_set)
    assert {"os", "sys", "json", "json.decoder", "email.mime.text", "concurrent.futures",
            "_io", "builtins"} <= node_set
    # test suites, fixtures and installed packages stay out
    for name in nodes:
        parts = name.split(".")
        assert not {"test", "tests", "idle_test", "__phello__"} & set(parts), name
        assert not name.startswith(("_testcapi", "_testinternalcapi")), name
    assert not {"pytest", "networkx", "numpy", "norvane"} & node_set
    edge_set = set(edges)
    assert len(edges) == len(edge_set)
    assert all(u in node_set and v in node_set and u != v for u, v in edges)
    for edge in [
        ("os", "sys"),                                      # import sys
        ("json", "json.decoder"),                           # from .decoder import ...
        ("concurrent.futures.process", "concurrent.futures._base"),  # from pkg import sub
        ("email.mime.text", "email.mime.nonmultipart"),     # from email.mime.x import ...
        ("importlib.util", "importlib._bootstrap"),         # from . import _bootstrap
    ]:
        assert edge in edge_set, edge
    # the same graph on every run, parsed in parallel or not, and the
    # DiGraph holds it in that order
    assert stdlib_import_edges(workers=1) == (nodes, edges)
    assert stdlib_import_edges(workers=3) == (nodes, edges)
    graph = stdlib_import_graph()
    assert graph.nodes() == nodes
    position = {name: i for i, name in enumerate(nodes)}
    assert [(u, v) for u, v, _ in graph.edges(data="weight")] == sorted(edges, key=lambda e: position[e[0]])
    assert {w for _, _, w in graph.edges(data="weight")} == {1.0}


def test_import_resolution_on_a_small_library(tmp_path):
    files = {
        "alpha.py": """
            import os.path, sys as system
            import beta
            import alpha                      # itself: no edge
            import nowhere                    # not a module here: no edge
            def later():
                import pkg.sub.deep
            try:
                from pkg import sub, helper, missing_name
            except ImportError:
                import beta                   # again: one edge only
            """,
        "beta.py": "from . import alpha\n",           # relative beyond a top-level module
        "os.py": "",
        "pkg/__init__.py": "from .helper import thing\nfrom . import sub\n",
        "pkg/helper.py": "from .. import beta\nfrom .sub import deep\n",  # ".." is beyond the top
        "pkg/sub/__init__.py": "from ..helper import *\nimport pkg.sub.nothing\n",
        "pkg/sub/deep.py": """
            class C:
                if True:
                    with open(__file__):
                        match 1:
                            case 1:
                                from .. import helper
                            case _:
                                import alpha
                                from ... import beta  # beyond the top-level package
            """,
        "pkg/test/__init__.py": "import alpha\n",
        "pkg/test/test_x.py": "import alpha\n",
        "nopkg/mod.py": "import alpha\n",            # no __init__.py: not a package
        "site-packages/__init__.py": "",
        "site-packages/other.py": "import alpha\n",
        "broken.py": "import (\n",                   # a syntax error: no imports
    }
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    sources, no_source = stdlib_modules(str(tmp_path))
    assert list(sources) == ["alpha", "beta", "broken", "os", "pkg", "pkg.helper", "pkg.sub",
                             "pkg.sub.deep"]
    assert sources["pkg.sub"] == (str(tmp_path / "pkg/sub/__init__.py"), True)
    assert "sys" in no_source and not set(no_source) & set(sources)
    nodes, edges = stdlib_import_edges(str(tmp_path))
    assert nodes == list(sources) + no_source
    assert edges == [
        ("alpha", "os"), ("alpha", "sys"), ("alpha", "beta"), ("alpha", "pkg.sub.deep"),
        ("alpha", "pkg.sub"), ("alpha", "pkg.helper"), ("alpha", "pkg"),
        ("pkg", "pkg.helper"), ("pkg", "pkg.sub"),
        ("pkg.helper", "pkg.sub.deep"),
        ("pkg.sub", "pkg.helper"),
        ("pkg.sub.deep", "pkg.helper"), ("pkg.sub.deep", "alpha"),
    ]


# ---------------------------------------------------------------- file round trips

def parse_csv(text):
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == ["rank", "node", "score"]
    assert [int(r[0]) for r in rows[1:]] == list(range(1, len(rows)))
    return [(r[1], float(r[2])) for r in rows[1:]]


def parse_json(text):
    items = json.loads(text)["scores"]
    assert [item["rank"] for item in items] == list(range(1, len(items) + 1))
    return [(item["node"], item["score"]) for item in items]


@pytest.mark.parametrize("fmt, parse", [("csv", parse_csv), ("json", parse_json)])
@pytest.mark.parametrize("options, kwargs, status", [
    ([], {}, 0),
    (["--tol", "1e-12", "--max-iter", "500"], {"tol": 1e-12, "max_iter": 500}, 0),
    # --max-iter stops it unconverged: the output is written all the same
    (["--alpha", "0.5", "--max-iter", "3"], {"alpha": 0.5, "max_iter": 3}, 4),
    (["--max-iter", "0"], {"max_iter": 0}, 0),
    (["--threads", "1", "--tol", "1e-12"], {"tol": 1e-12}, 0),
    (["--threads", "7", "--tol", "1e-12"], {"tol": 1e-12}, 0),
])
def test_file_round_trip(edge_file, fmt, parse, options, kwargs, status):
    done = run_cli("rank", edge_file, "--format", fmt, *options)
    assert done.returncode == status, done.stderr
    stderr = done.stderr
    threads = int(options[options.index("--threads") + 1]) if "--threads" in options else 0
    if threads > CORES:
        note = threads_note(threads)
        assert stderr.startswith(note)
        stderr = stderr.removeprefix(note)
    assert SUMMARY.fullmatch(stderr) and stderr.startswith("5 nodes, 7 edges,")
    expected = norvane.rank(DiGraph.read_edgelist(str(edge_file)), warn=False, **kwargs).scores
    # every node, in ranking order, every score bit for bit
    assert parse(done.stdout) == ranking_order(expected)


@pytest.mark.parametrize("options, kwargs, warning", [
    ([], {}, None),
    (["--tol", "1e-12"], {"tol": 1e-12}, None),
    (["--max-iter", "3"], {"max_iter": 3},
     "not converged in --max-iter 3 iterations: the error bound 0.74 is above --accuracy "
     "1e-06; pass a larger --max-iter (say 1000) or a larger --accuracy"),
    (["--max-iter", "3", "--tol", "1e-6"], {"max_iter": 3, "tol": 1e-6},
     "not converged in --max-iter 3 iterations; pass a larger --max-iter (say 1000) or a "
     "larger --tol"),
    (["--max-iter", "0"], {"max_iter": 0}, None),
    (["--max-iter", str(2**31), "--tol", "1e-12"], {"max_iter": 2**31, "tol": 1e-12}, None),
    (["--tol", "0.4"], {"tol": 0.4},
     "--tol 0.4 on 5 nodes makes the threshold node_count * tol = 2 >= 2, which the first "
     "iteration always meets: the run stops after one step whatever the scores; pass --tol "
     "1e-10 or smaller"),
])
def test_stderr_says_how_the_iteration_ended(edge_file, options, kwargs, warning):
    done = run_cli("rank", edge_file, "--format", "csv", *options)
    unconverged = warning is not None and warning.startswith("not converged")
    assert done.returncode == (4 if unconverged else 0), done.stderr
    result = norvane.rank(DiGraph.read_edgelist(str(edge_file)), warn=False, **kwargs)
    plural = "" if result.iterations == 1 else "s"
    outcome = "converged" if result.converged else "not converged"
    lines = done.stderr.splitlines()
    assert lines[1] == (f"{result.iterations} iteration{plural}, last change "
                        f"{result.change:.3e}, threshold {result.threshold:.3e}: {outcome}")
    assert lines[2:] == ([] if warning is None else [f"norvane: warning: {warning}"])


def test_int_nodes_and_personalization(tmp_path):
    graph_file = tmp_path / "g.txt"
    graph_file.write_text("1 2\n2 3 0.5\n3 1\n3 4\n10 1\n")
    weights = tmp_path / "p.txt"
    weights.write_text("# teleport weights\n1 3\n\n4 1.0   # trailing comment\n99 4\n")
    command = ["rank", graph_file, "--nodetype", "int", "--personalization", weights,
               "--format", "json", "--tol", "1e-10"]
    refused = run_cli(*command)
    assert refused.returncode == 2 and refused.stdout == ""
    assert refused.stderr == (f"norvane: error: {weights}: 99 is not a node of the graph "
                              "(--lenient leaves such names out)\n")
    done = run_cli(*command, "--lenient")
    assert done.returncode == 0, done.stderr
    graph = DiGraph.read_edgelist(str(graph_file), nodetype=int)
    # 99 is left out, and out of the sum: run_pagerank's scores without it
    expected = run_pagerank(graph, personalization={1: 3.0, 4: 1.0}, tol=1e-10)
    assert parse_json(done.stdout) == ranking_order(expected)
    assert all(isinstance(node, int) for node, _ in parse_json(done.stdout))


WEIGHTED = "a 3\nzz 5\nd 0.5\n"
BARE = "# seeds\na\nzz\n\nd  # one more\n"


@pytest.mark.parametrize("what", ["personalization", "init_score", "dangling_weight"])
@pytest.mark.parametrize("text, weights", [
    (WEIGHTED, {"a": 3.0, "zz": 5.0, "d": 0.5}),
    (BARE, ["a", "zz", "d"]),
])
def test_weight_files_follow_the_engines_rule(edge_file, tmp_path, what, text, weights):
    path = tmp_path / "w.txt"
    path.write_text(text)
    command = ["rank", edge_file, f"--{what.replace('_', '-')}", path, "--format", "csv",
               "--tol", "1e-12"]
    refused = run_cli(*command)
    assert refused.returncode == 2 and refused.stdout == ""
    assert refused.stderr == (f"norvane: error: {path}: 'zz' is not a node of the graph "
                              "(--lenient leaves such names out)\n")
    done = run_cli(*command, "--lenient")
    assert done.returncode == 0, done.stderr
    graph = DiGraph.read_edgelist(str(edge_file))
    with pytest.raises(KeyError, match=r"'zz' is not a node of the graph"):
        norvane.rank(graph, **{what: weights})
    # bit for bit the engine's scores with strict=False
    expected = norvane.rank(graph, **{what: weights}, strict=False, tol=1e-12, warn=False)
    assert parse_csv(done.stdout) == expected.top(5)


def test_spark_refuses_the_same_names_in_the_same_words(edge_file, tmp_path):
    import importlib.util
    import shutil

    from pagerank_helpers import SANITIZED

    if SANITIZED or importlib.util.find_spec("pyspark") is None or (
            shutil.which("java") is None and not os.environ.get("JAVA_HOME")):
        pytest.skip("needs PySpark and Java, without the sanitizer")
    path = tmp_path / "w.txt"
    path.write_text(WEIGHTED)
    command = ["rank", edge_file, "--personalization", path]
    native = run_cli(*command)
    on_spark = subprocess.run([sys.executable, "-m", "norvane", *map(str, command), "--engine",
                               "spark"], capture_output=True, text=True, timeout=240,
                              env=dict(os.environ, PYSPARK_PYTHON=sys.executable))
    assert native.returncode == on_spark.returncode == 2
    # Spark's own log lines come first
    assert on_spark.stderr.splitlines()[-1:] == native.stderr.splitlines()
    assert on_spark.stdout == ""


@pytest.mark.parametrize("seeds", ["a,d", " a , d", "d,a"])
def test_seeds_are_a_file_of_bare_names(edge_file, tmp_path, seeds):
    path = tmp_path / "seeds.txt"
    path.write_text("a\nd\n")
    from_file = run_cli("rank", edge_file, "--personalization", path, "--format", "csv")
    from_option = run_cli("rank", edge_file, "--seeds", seeds, "--format", "csv")
    assert from_file.returncode == from_option.returncode == 0, from_option.stderr
    expected = norvane.rank(DiGraph.read_edgelist(str(edge_file)), personalization=["a", "d"])
    assert parse_csv(from_option.stdout) == parse_csv(from_file.stdout) == expected.top(5)


@pytest.mark.parametrize("seeds, closest", [
    ("node4", "; closest: 'node3', 'node2', 'node1'"),   # three at most, the best first
    ("kettel", "; closest: 'kettle'"),
    ("elsewhere", ""),
])
def test_an_unknown_seed_is_named_with_the_closest_nodes(tmp_path, seeds, closest):
    graph_file = tmp_path / "g.txt"
    graph_file.write_text("node1 node2\nnode2 node3\nnode3 node1\nnode3 node0\nkettle x\n")
    done = run_cli("rank", graph_file, "--seeds", f"node1,{seeds}")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == (f"norvane: error: --seeds: {seeds!r} is not a node of the graph "
                           f"(--lenient leaves such names out){closest}\n")


def test_top_limits_every_format(edge_file):
    expected = ranking_order(norvane.rank(DiGraph.read_edgelist(str(edge_file)),
                                          warn=False).scores)
    table = run_cli("rank", edge_file, "--top", 2)
    assert [row[1] for row in table_rows(table.stdout)] == [n for n, _ in expected[:2]]
    assert parse_csv(run_cli("rank", edge_file, "--format", "csv", "--top", 3).stdout) == expected[:3]
    assert table_rows(run_cli("rank", edge_file, "--top", 0).stdout) == []
    assert len(table_rows(run_cli("rank", edge_file, "--top", 50).stdout)) == 5


def test_ranking_order_breaks_ties_by_node_order_and_puts_nan_last():
    nan = float("nan")
    scores = {"x": 0.1, "y": nan, "z": 0.3, "w": 0.1, "v": 0.3}
    assert ranking_order(scores) == [("z", 0.3), ("v", 0.3), ("x", 0.1), ("w", 0.1),
                                     ("y", scores["y"])]


def test_closed_pipe_is_not_an_error(tmp_path):
    graph_file = tmp_path / "big.txt"
    graph_file.write_text("".join(f"node{i} node{(i * 7 + 1) % 20000}\n" for i in range(20000)))
    proc = subprocess.Popen([sys.executable, "-m", "norvane", "rank", str(graph_file),
                             "--format", "csv"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "rank,node,score\n"
    proc.stdout.close()
    stderr = proc.stderr.read()
    assert proc.wait(timeout=60) == 0
    assert "Traceback" not in stderr and "Error" not in stderr


def _refuse_constant(constant):
    raise AssertionError(f"{constant} in the JSON output")


def test_json_writes_null_for_numbers_that_are_not_finite(tmp_path):
    # A NaN or infinite edge weight is refused now, naming its edge, so NaN
    # scores come only from run_pagerank; --max-iter 0 still leaves the change
    # NaN and gives no bound.
    graph_file = tmp_path / "g.txt"
    graph_file.write_text("a b nan\nc d 1\nb c inf\n")
    refused = run_cli("rank", graph_file, "--format", "json", "--max-iter", 1)
    assert refused.returncode == 1 and refused.stdout == ""
    assert refused.stderr == ("norvane: error: ranking failed: the edge 'a' -> 'b' has weight "
                              "nan: the scores are NaN; PageRank needs finite edge weights\n")
    graph_file.write_text("a b 2\nc d 1\nb c 0.5\n")
    done = run_cli("rank", graph_file, "--format", "json", "--max-iter", 0)
    assert done.returncode == 0, done.stderr
    record = json.loads(done.stdout, parse_constant=_refuse_constant)
    assert record["change"] is None and record["error_bound"] is None
    assert record["converged"] is False
    expected = ranking_order(run_pagerank(DiGraph.read_edgelist(str(graph_file)), max_iter=0))
    assert [(item["node"], item["score"]) for item in record["scores"]] == expected


def test_json_and_jsonl_write_null_for_scores_that_are_not_finite():
    from norvane import cli

    nan, inf = float("nan"), float("inf")
    ranked = [("a", 0.5), ("b", nan), ("c", inf), ("d", -inf)]
    for fmt in ["json", "jsonl"]:
        out = io.StringIO()
        cli.WRITERS[fmt](out, ranked, {"change": None})
        text = out.getvalue()
        items = (json.loads(text, parse_constant=_refuse_constant)["scores"] if fmt == "json"
                 else [json.loads(line, parse_constant=_refuse_constant)
                       for line in text.splitlines()])
        assert [(item["node"], item["score"]) for item in items] == [
            ("a", 0.5), ("b", None), ("c", None), ("d", None)]


def _closed_stdout():
    os.close(1)


@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
@pytest.mark.parametrize("stdout, reason", [
    ("closed", "stdout is closed"),
    ("/dev/full", "No space left on device"),
])
def test_output_failure_is_one_line_and_exit_status_3(edge_file, fmt, stdout, reason):
    options = dict(capture_output=False, stderr=subprocess.PIPE, text=True, timeout=120)
    command = [sys.executable, "-m", "norvane", "rank", str(edge_file), "--format", fmt]
    if stdout == "closed":
        done = subprocess.run(command, stdout=None, preexec_fn=_closed_stdout, **options)
    else:
        with open(stdout, "w") as sink:
            done = subprocess.run(command, stdout=sink, **options)
    assert done.returncode == 3
    assert done.stderr == f"norvane: error: cannot write the output: {reason}\n"


def _closed_stderr():
    os.close(2)


@pytest.mark.parametrize("stderr", ["closed", "/dev/full"])
def test_stderr_that_cannot_be_written_leaves_the_run_as_it_is(edge_file, tmp_path, stderr):
    command = [sys.executable, "-m", "norvane", "rank", str(edge_file), "--format", "csv"]
    expected = run_cli(*command[3:]).stdout
    out = tmp_path / "out.csv"
    with open(out, "w") as sink:
        if stderr == "closed":
            done = subprocess.run(command, stdout=sink, preexec_fn=_closed_stderr, timeout=120)
        else:
            with open(stderr, "w") as full:
                done = subprocess.run(command, stdout=sink, stderr=full, timeout=120)
    assert done.returncode == 0
    assert out.read_text() == expected
    # and with stdout gone too, the exit status still says so
    both = subprocess.run(command, preexec_fn=lambda: (os.close(1), os.close(2)), timeout=120)
    assert both.returncode == 3


def test_help_documents_the_exit_statuses_and_json_null():
    text = " ".join(run_cli("rank", "--help").stdout.split())
    assert "3 when the output cannot be written" in text
    assert "4 when --max-iter stopped the iteration before it converged" in text
    assert "written as null" in text


# ---------------------------------------------------------------- help and version

def test_help_documents_every_option_and_the_stopping_rule():
    done = run_cli("rank", "--help")
    assert done.returncode == 0
    for option in ["FILE", "--alpha", "--max-iter", "--accuracy", "--tol", "--top", "--nodetype",
                   "--personalization", "--seeds", "--init-score", "--dangling-weight",
                   "--lenient", "--format", "table", "csv", "tsv", "json", "jsonl", "parquet",
                   "--output", "--allow-unconverged", "--threads"]:
        assert option in done.stdout
    text = " ".join(done.stdout.split())
    assert "below node_count * tol" in text and "node_count * tol >= 2" in text
    assert "first iteration" in text and "1e-10" in text
    assert "error bound" in text and "exact PageRank vector" in text
    top = run_cli("--help")
    assert top.returncode == 0 and "rank" in top.stdout and "--version" in top.stdout


def test_version():
    done = run_cli("--version")
    assert done.returncode == 0
    assert done.stdout == f"norvane {norvane.__version__}\n"


# ---------------------------------------------------------------- bad input

@pytest.mark.parametrize("args, files, status, message", [
    (["rank", "missing.txt"], {}, 2, r"cannot read missing\.txt: No such file"),
    (["rank", "adir"], {"adir/x": ""}, 2, r"cannot read adir: Is a directory"),
    (["rank", "g.txt"], {"g.txt": "a b\na b c d\n"}, 2, r"g\.txt.*\b2\b"),
    (["rank", "g.txt"], {"g.txt": "a b\nb c\na b heavy\n"}, 2, r"g\.txt.*\b3\b"),
    (["rank", "g.txt", "--nodetype", "int"], {"g.txt": "1 2\nx 3\n"}, 2, r"g\.txt.*\b2\b"),
    (["rank", "--bogus"], {}, 2, r"unrecognized arguments: --bogus"),
    (["frobnicate"], {}, 2, r"invalid choice: 'frobnicate'"),
    ([], {}, 2, r"required: COMMAND"),
    (["rank", "--alpha", "abc"], {}, 2, r"argument --alpha: invalid float value: 'abc'"),
    (["rank", "--alpha", "1.5"], {}, 2, r"argument --alpha: the damping factor must be in \[0, 1\], not 1\.5"),
    (["rank", "--alpha", "nan"], {}, 2, r"argument --alpha: the damping factor must be in \[0, 1\]"),
    (["rank", "--tol", ""], {}, 2, r"argument --tol: invalid float value"),
    (["rank", "--max-iter", "2.5"], {}, 2, r"argument --max-iter: invalid 64-bit integer"),
    (["rank", "--max-iter", str(2**63)], {}, 2, r"argument --max-iter: invalid 64-bit integer"),
    (["rank", "--top", "-1"], {}, 2, r"argument --top: invalid non-negative integer"),
    (["rank", "--format", "xml"], {}, 2, r"argument --format: invalid choice: 'xml'"),
    (["rank", "--nodetype", "float"], {}, 2, r"argument --nodetype: invalid choice"),
    (["rank", "--nodetype", "int"], {}, 2, r"--nodetype int needs a FILE"),
    (["rank", "g.txt", "--personalization", "nope.txt"], {"g.txt": "a b\n"}, 2,
     r"cannot read nope\.txt: No such file"),
    (["rank", "g.txt", "--personalization", "p.txt"], {"g.txt": "a b\n", "p.txt": "a 1\nb\n"},
     2, r"p\.txt:2: expected 'name weight'"),
    (["rank", "g.txt", "--personalization", "p.txt"], {"g.txt": "a b\n", "p.txt": "a lots\n"},
     2, r"p\.txt:1: weight 'lots' is not a number"),
    (["rank", "g.txt", "--personalization", "p.txt", "--nodetype", "int"],
     {"g.txt": "1 2\n", "p.txt": "1 1\n\ntwo 1\n"}, 2, r"p\.txt:3: node name 'two' is not an int"),
    (["rank", "g.txt", "--personalization", "p.txt"], {"g.txt": "a b\n", "p.txt": "a 1\n\udcff 2\n"},
     2, r"p\.txt: not UTF-8 text"),
    (["rank", "g.txt", "--personalization", "p.txt"], {"g.txt": "a b\n", "p.txt": "a 1\na 2\n"},
     2, r"p\.txt:2: node 'a' listed twice"),
    (["rank", "g.txt", "--personalization", "p.txt"], {"g.txt": "a b\n", "p.txt": "a 1\nb -1\n"},
     2, r"p\.txt: the weights of the graph's nodes sum to 0\.0; the sum must be a positive "
        r"finite number$"),
    (["rank", "g.txt", "--personalization", "p.txt"], {"g.txt": "a b\n", "p.txt": "# none\n"},
     2, r"p\.txt: the weights of the graph's nodes sum to 0\.0"),
    (["rank", "g.txt", "--personalization", "p.txt", "--lenient"],
     {"g.txt": "a b\n", "p.txt": "zz 1\n"}, 2,
     r"p\.txt: the weights of the graph's nodes sum to 0\.0"),
    (["rank", "g.txt", "--init-score", "i.txt"], {"g.txt": "a b\n", "i.txt": "a 1\nb -1\n"},
     2, r"i\.txt: the weights of the graph's nodes sum to 0\.0"),
    (["rank", "g.txt", "--dangling-weight", "d.txt"], {"g.txt": "a b\n", "d.txt": "a inf\n"},
     2, r"d\.txt: the weights of the graph's nodes sum to inf"),
    (["rank", "g.txt", "--personalization", "p.txt"], {"g.txt": "a b\n", "p.txt": "a\nb 1\n"},
     2, r"p\.txt:2: expected a bare name as on line 1, got 'b 1'$"),
    (["rank", "g.txt", "--personalization", "p.txt"], {"g.txt": "a b\n", "p.txt": "\na 1 2\n"},
     2, r"p\.txt:2: expected 'name weight' or a bare name, got 'a 1 2'$"),
    (["rank", "g.txt", "--seeds", "a,,b"], {"g.txt": "a b\n"}, 2, r"--seeds: an empty name"),
    (["rank", "g.txt", "--seeds", "a,b,a"], {"g.txt": "a b\n"}, 2,
     r"--seeds: node 'a' listed twice"),
    (["rank", "g.txt", "--seeds", "1,x", "--nodetype", "int"], {"g.txt": "1 2\n"}, 2,
     r"--seeds: node name 'x' is not an int"),
    (["rank", "g.txt", "--seeds", "a", "--personalization", "p.txt"],
     {"g.txt": "a b\n", "p.txt": "a\n"}, 2,
     r"--personalization: not allowed with argument --seeds"),
    (["rank", "g.txt"], {"g.txt": "a b 1\nb c 2\nb a -3\n"}, 1,
     r"ranking failed: the out-edge weights of node 'b' sum to less than 0\.0"),
    (["rank", "g.txt", "--personalization", "p.txt"], {"g.txt": "a b\n", "p.txt": "a 1\nb -3\n"},
     2, r"p\.txt: the weights of the graph's nodes sum to -2\.0"),
    (["rank", "g.txt", "--personalization", "p.txt"], {"g.txt": "a b\n", "p.txt": "a 1\nzz -3\n"},
     2, r"p\.txt: 'zz' is not a node of the graph \(--lenient leaves such names out\)$"),
    (["rank", "g.txt", "--format", "parquet"], {"g.txt": "a b\n"}, 2,
     r"--format parquet needs --output FILE"),
    (["rank", "g.txt", "--output", "out.xml"], {"g.txt": "a b\n"}, 2,
     r"cannot tell the format of out\.xml from its suffix '\.xml'; pass --format"),
    (["rank", "g.txt", "--threads", "0"], {"g.txt": "a b\n"}, 2,
     r"argument --threads: invalid positive integer value: '0'"),
    (["rank", "g.txt", "--threads", "-3"], {"g.txt": "a b\n"}, 2,
     r"argument --threads: invalid positive integer value: '-3'"),
    # a URI is Spark's to read; the native engine says so before any work
    (["rank", "hdfs://namenode:8020/edges.txt"], {}, 2,
     r"^norvane: error: cannot read hdfs://namenode:8020/edges\.txt: hdfs:// URIs are read by "
     r"--engine spark; the native engine reads a local path or - \(standard input\)$"),
    (["rank", "s3a://bucket/edges.txt", "--threads", "3000000000"], {}, 2,
     r"cannot read s3a://bucket/edges\.txt: s3a:// URIs are read by --engine spark"),
    (["rank", "file:///g.txt", "-o", "out.csv"], {}, 2,
     r"cannot read file:///g\.txt: file:// URIs are read by --engine spark"),
])
def test_bad_input_is_one_line_and_an_exit_status(tmp_path, args, files, status, message):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, errors="surrogateescape")
    done = run_cli(*args, cwd=tmp_path)
    assert done.returncode == status
    assert done.stderr.count("\n") == 1 and done.stderr.endswith("\n"), done.stderr
    assert done.stderr.startswith("norvane")
    assert re.search(message, done.stderr), done.stderr
    # whatever native code prints stays off stdout, which carries only data
    assert done.stdout == ""


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_file(edge_file):
    edge_file.chmod(0)
    done = run_cli("rank", edge_file)
    assert done.returncode == 2
    assert done.stderr == f"norvane: error: cannot read {edge_file}: Permission denied\n"


# ---------------------------------------------------------------- the one-line contract

@pytest.mark.parametrize("args", [["rank", "--help"], ["--help"], ["--version"]])
@pytest.mark.parametrize("stdout, reason", [
    ("closed", "stdout is closed"),
    ("/dev/full", "No space left on device"),
])
def test_help_and_version_that_cannot_be_written_fail_in_one_line(args, stdout, reason):
    options = dict(stderr=subprocess.PIPE, text=True, timeout=120)
    command = [sys.executable, "-m", "norvane", *args]
    if stdout == "closed":
        done = subprocess.run(command, preexec_fn=_closed_stdout, **options)
    else:
        with open(stdout, "w") as sink:
            done = subprocess.run(command, stdout=sink, **options)
    assert done.returncode == 3
    assert done.stderr == f"norvane: error: cannot write the output: {reason}\n"


def test_help_into_a_pipe_closed_early_is_not_an_error():
    proc = subprocess.Popen([sys.executable, "-m", "norvane", "rank", "--help"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout.read(5) == b"usage"
    proc.stdout.close()
    assert proc.wait(timeout=60) == 0
    assert proc.stderr.read() == b""


@pytest.mark.parametrize("threads, cores", [
    (3_000_000_000, CORES),     # beyond any C int: once an OverflowError traceback
    (CORES + 1, CORES),
    (100_000, 1),               # pinned to one core: one thread, not 100,000
    (2, 1),
])
def test_threads_beyond_the_usable_cores_are_cut_to_them_with_a_note(edge_file, threads, cores):
    pinned = {min(os.sched_getaffinity(0))}
    command = [sys.executable, "-m", "norvane", "rank", str(edge_file), "--format", "csv",
               "--tol", "1e-12", "--threads", str(threads)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120,
                          preexec_fn=(lambda: os.sched_setaffinity(0, pinned)) if cores == 1
                          else None)
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith(threads_note(threads, cores))
    assert SUMMARY.fullmatch(done.stderr.removeprefix(threads_note(threads, cores)))
    # the same bits as on one thread
    assert done.stdout == run_cli("rank", edge_file, "--format", "csv", "--tol", "1e-12",
                                  "--threads", "1").stdout
    # --quiet: no note either
    quiet = subprocess.run([*command, "-q"], capture_output=True, text=True, timeout=120)
    assert quiet.returncode == 0 and quiet.stderr == "" and quiet.stdout == done.stdout


# Names that would steer a terminal if printed raw: escape sequences, CR and
# LF, C1 controls (0x9b is a one-byte CSI), bidi and zero-width format
# characters, line separators, DEL, NUL; beside names the table keeps as they are.
HOSTILE_NAMES = ["\x1b[31mred\x1b[0m", "cr\rlf\n", "tab\there", "bidi\u202eevil\u202c",
                 "c1\x85\x9b", "back\\slash", "x\u2028y", "zero\u200bwidth", "del\x7f",
                 "nul\x00x", "\x1b]0;title\x07", "plain", "na\u00efve", "quotes'\""]


def test_the_table_escapes_control_characters_and_the_other_formats_keep_names(tmp_path):
    import ast

    graph_file = tmp_path / "names.csv"
    with open(graph_file, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["source", "target"])
        writer.writerows(zip(HOSTILE_NAMES, HOSTILE_NAMES[1:] + HOSTILE_NAMES[:1]))
    assert DiGraph.read_edgelist(str(graph_file)).nodes() == HOSTILE_NAMES
    table = subprocess.run([sys.executable, "-m", "norvane", "rank", str(graph_file),
                            "--top", "100"], capture_output=True, timeout=120)
    assert table.returncode == 0, table.stderr
    text = table.stdout.decode("utf-8")
    # nothing the terminal would act on: printable characters and line ends only
    assert all(char.isprintable() or char == "\n" for char in text)
    lines = text.splitlines()
    assert len(lines) == len(HOSTILE_NAMES) + 1
    shown = [re.fullmatch(r"\s*\d+  (.*?)\s+\S+", line).group(1) for line in lines[1:]]
    # each cell reads back, as a string literal, to the name
    names = [ast.literal_eval("'" + cell.replace("'", "\\'") + "'") for cell in shown]
    assert sorted(names) == sorted(HOSTILE_NAMES)
    for cell, name in zip(shown, names):
        assert (cell == name) == (name.isprintable() and "\\" not in name)
    # csv and json carry the names exactly (read as bytes: text mode would turn CR into LF)
    for fmt, parse in [("json", parse_json), ("csv", parse_csv)]:
        done = subprocess.run([sys.executable, "-m", "norvane", "rank", str(graph_file),
                               "--format", fmt], capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert sorted(name for name, _ in parse(done.stdout.decode("utf-8"))) == \
            sorted(HOSTILE_NAMES)


def test_the_parse_never_forks_beside_another_thread():
    # fork() beside another thread may hang the child, and CPython warns of
    # it; the workers then come from a fork server, to the same graph.
    script = textwrap.dedent("""
        import json, sys, threading, warnings
        from norvane.stdlib_graph import stdlib_import_edges
        forks = []
        sys.addaudithook(lambda event, args: event == "os.fork" and forks.append(event))
        warnings.simplefilter("always")
        baseline = stdlib_import_edges(workers=1)
        stop = threading.Event()
        thread = threading.Thread(target=stop.wait)
        thread.start()
        with warnings.catch_warnings(record=True) as caught:
            beside_a_thread = stdlib_import_edges(workers=3)
            defaults = stdlib_import_edges()
        stop.set()
        thread.join()
        forks_beside_a_thread = len(forks)
        alone = stdlib_import_edges(workers=3)
        print(json.dumps({"same": beside_a_thread == defaults == alone == baseline,
                          "warnings": [str(w.message) for w in caught],
                          "forks beside a thread": forks_beside_a_thread,
                          "forks alone": len(forks)}))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["same"] and report["warnings"] == []
    assert report["forks beside a thread"] == 0
    assert report["forks alone"] == 3      # forked straight from a process of one thread


# One interpreter and one JVM for every case, each case's stdout and stderr
# in files of its own: the JVM, started first, keeps the stderr it began with.
SPARK_DRIVER = """
import json, os, sys
from pyspark.sql import SparkSession
from norvane.cli import main

SparkSession.builder.config("spark.ui.enabled", "false").getOrCreate().stop()
statuses = []
for case, argv in enumerate(json.loads(sys.argv[1])):
    saved = os.dup(1), os.dup(2)
    with open(f"case{case}.out", "wb") as out, open(f"case{case}.err", "wb") as err:
        os.dup2(out.fileno(), 1)
        os.dup2(err.fileno(), 2)
        try:
            statuses.append(main(argv))
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
print(json.dumps(statuses))
"""


def test_spark_failures_are_one_line_and_uris_are_read(edge_file, tmp_path):
    import gzip
    import importlib.util
    import shutil

    from pagerank_helpers import SANITIZED

    if SANITIZED or importlib.util.find_spec("pyspark") is None or (
            shutil.which("java") is None and not os.environ.get("JAVA_HOME")):
        pytest.skip("needs PySpark and Java, without the sanitizer")
    whole = gzip.compress("".join(f"n{i} n{i * 7 % 5000}\n" for i in range(5000)).encode())
    (tmp_path / "truncated.gz").write_bytes(whole[: len(whole) // 2])
    (tmp_path / "empty").mkdir()
    uri = edge_file.as_uri()
    cases = [  # (argv, exit status, stderr: a line, or None for a run's summary)
        (["truncated.gz"], 2,
         "norvane: error: cannot read truncated.gz: Unexpected end of input stream\n"),
        (["empty"], 2, "norvane: error: cannot read empty: no Parquet files in it (--engine "
                       "spark reads a directory as a Parquet table)\n"),
        ([f"{uri}.missing"], 2,
         f"norvane: error: cannot read {uri}.missing: File file:{edge_file}"
         ".missing does not exist\n"),
        (["s3a://bucket/edges.txt"], 2, "norvane: error: cannot read s3a://bucket/edges.txt: "),
        ([uri, "--format", "csv", "--tol", "1e-12"], 0, None),
    ]
    argv = [["rank", *args, "--engine", "spark"] for args, _, _ in cases]
    done = subprocess.run([sys.executable, "-c", SPARK_DRIVER, json.dumps(argv)],
                          capture_output=True, text=True, timeout=900, cwd=tmp_path,
                          env=dict(os.environ, PYSPARK_PYTHON=sys.executable))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [status for _, status, _ in cases]
    # Spark's own start-up lines are there, but no Python or Java traceback
    assert "Traceback" not in done.stderr and "\tat " not in done.stderr, done.stderr
    for case, (args, status, line) in enumerate(cases):
        stderr = (tmp_path / f"case{case}.err").read_text()
        stdout = (tmp_path / f"case{case}.out").read_text()
        if line is None:
            assert SUMMARY.fullmatch(stderr), stderr
            native = run_cli("rank", edge_file, *args[1:])
            on_spark, here = parse_csv(stdout), parse_csv(native.stdout)
            assert [name for name, _ in on_spark] == [name for name, _ in here]
            assert [score for _, score in on_spark] == pytest.approx(
                [score for _, score in here], abs=1e-12)
        else:
            assert stderr.startswith(line) and stderr.count("\n") == 1, stderr
            assert stdout == ""
