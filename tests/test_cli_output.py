"""What ``norvane rank`` hands a script: every output format read back by an
independent reader, the JSON record of the run, the exit status of a run
that did not converge, and --output FILE written whole or not at all."""

import csv
import io
import json
import os
import signal
import stat
import subprocess
import sys
import time

import pytest

import norvane
from norvane import cli
from norvane.cli import main
from norvane.di_graph import DiGraph

EDGES = "a b 2.0\nb c\nc a 0.5\na c 1.5\nc c 0.25\nb d 3\ne a\n"
TIGHT = ["--tol", "1e-12"]


@pytest.fixture
def edge_file(tmp_path):
    path = tmp_path / "edges.txt"
    path.write_text(EDGES)
    return path


def expected(edge_file, **options):
    graph = DiGraph.read_edgelist(str(edge_file))
    return norvane.rank(graph, warn=False, **{"tol": 1e-12, **options})


def read_table(path):
    lines = path.read_text().splitlines()
    assert lines[0].split() == ["rank", "node", "score"]
    return [(row.split()[1], float(row.split()[2])) for row in lines[1:]]


def read_with_pandas(sep):
    def read(path):
        pd = pytest.importorskip("pandas")
        frame = pd.read_csv(path, sep=sep, dtype={"node": str})
        assert list(frame.columns) == ["rank", "node", "score"]
        assert frame["rank"].tolist() == list(range(1, len(frame) + 1))
        return list(zip(frame["node"], frame["score"]))
    return read


def read_jsonl(path):
    pd = pytest.importorskip("pandas")
    frame = pd.read_json(path, lines=True, dtype={"node": str}, precise_float=True)
    assert frame["rank"].tolist() == list(range(1, len(frame) + 1))
    return list(zip(frame["node"], frame["score"]))


def read_json(path):
    items = json.loads(path.read_text())["scores"]
    assert [item["rank"] for item in items] == list(range(1, len(items) + 1))
    return [(item["node"], item["score"]) for item in items]


def read_parquet(path):
    pq = pytest.importorskip("pyarrow.parquet")
    table = pq.read_table(path)
    assert table.column_names == ["rank", "node", "score"]
    columns = table.to_pydict()
    assert columns["rank"] == list(range(1, table.num_rows + 1))
    return list(zip(columns["node"], columns["score"]))


READERS = {"table": read_table, "csv": read_with_pandas(","), "tsv": read_with_pandas("\t"),
           "json": read_json, "jsonl": read_jsonl, "parquet": read_parquet}


@pytest.mark.parametrize("name, options, fmt", [
    ("out.csv", [], "csv"),
    ("out.tsv", [], "tsv"),
    ("out.json", [], "json"),
    ("out.jsonl", [], "jsonl"),
    ("out.ndjson", [], "jsonl"),
    ("out.parquet", [], "parquet"),
    ("out.txt", [], "table"),
    ("ranks", [], "table"),
    ("out.data", ["--format", "tsv"], "tsv"),
    ("out.csv", ["--format", "json"], "json"),   # --format wins over the suffix
])
def test_each_format_reads_back_as_the_engines_scores(edge_file, tmp_path, capfd, name,
                                                      options, fmt):
    out = tmp_path / name
    assert main(["rank", str(edge_file), "--output", str(out), *options, *TIGHT]) == 0
    captured = capfd.readouterr()
    assert captured.out == ""
    # every node but for the table, in ranking order, every score bit for bit
    # (the table's six digits excepted)
    result = expected(edge_file)
    got = READERS[fmt](out)
    if fmt == "table":
        assert got == [(n, float(f"{s:.6e}")) for n, s in result.top(5)]
    else:
        assert got == result.top(5)
    if fmt != "parquet":
        # the file holds what stdout would have shown
        assert main(["rank", str(edge_file), "--format", fmt, *TIGHT]) == 0
        assert capfd.readouterr().out == out.read_text()
    assert sorted(os.listdir(tmp_path)) == sorted(["edges.txt", name])


@pytest.mark.parametrize("fmt", sorted(READERS))
def test_top_limits_every_format(edge_file, tmp_path, capfd, fmt):
    out = tmp_path / f"out.{fmt}"
    assert main(["rank", str(edge_file), "-o", str(out), "--format", fmt, "--top", "2",
                 *TIGHT]) == 0
    assert [name for name, _ in READERS[fmt](out)] == [n for n, _ in expected(edge_file).top(2)]


@pytest.mark.parametrize("options, arguments", [
    ([], {"personalization": None, "seeds": None}),
    (["--seeds", "a,d", "--alpha", "0.5", "--max-iter", "50"],
     {"personalization": None, "seeds": ["a", "d"], "alpha": 0.5, "max_iter": 50}),
    (["--personalization", "P", "--lenient", "--top", "3"],
     {"personalization": "P", "seeds": None, "lenient": True, "top": 3}),
])
def test_json_records_the_run_beside_the_scores(edge_file, tmp_path, capfd, options,
                                                arguments):
    weights = tmp_path / "p.txt"
    weights.write_text("a 1\nzz 2\n")
    options = [str(weights) if option == "P" else option for option in options]
    status = main(["rank", str(edge_file), "--format", "json", *TIGHT, *options])
    assert status == 0
    record = json.loads(capfd.readouterr().out)
    given = {"personalization": ["a", "d"]} if "--seeds" in options else (
        {"personalization": {"a": 1.0}} if "--personalization" in options else {})
    result = expected(edge_file, **given, alpha=arguments.get("alpha", 0.85),
                      max_iter=arguments.get("max_iter", 1000))
    assert (record["iterations"], record["change"], record["threshold"], record["converged"]) \
        == (result.iterations, result.change, result.threshold, result.converged)
    assert (record["nodes"], record["edges"]) == (5, 7)
    defaults = {"file": str(edge_file), "engine": "native", "nodetype": "str", "alpha": 0.85,
                "accuracy": None, "tol": 1e-12, "max_iter": 1000, "init_score": None,
                "dangling_weight": None,
                "lenient": False, "top": None}
    if "P" in arguments.values():
        arguments = {**arguments, "personalization": str(weights)}
    assert record["arguments"] == {**defaults, **arguments}
    assert list(record)[-1] == "scores"
    assert [(i["node"], i["score"]) for i in record["scores"]] == \
        result.top(arguments.get("top") or 5)


@pytest.mark.parametrize("options, status, converged", [
    ([], 0, True),
    (["--max-iter", "3"], 4, False),
    (["--max-iter", "3", "--allow-unconverged"], 0, False),
    # the starting scores were asked for: nothing stopped the run
    (["--max-iter", "0"], 0, False),
    # a tol the first step always meets converges, with a warning
    (["--tol", "0.4"], 0, True),
])
def test_exit_status_says_whether_the_run_converged(edge_file, tmp_path, capfd, options,
                                                    status, converged):
    out = tmp_path / "out.json"
    assert main(["rank", str(edge_file), "-o", str(out), *options]) == status
    err = capfd.readouterr().err
    record = json.loads(out.read_text())
    # an unconverged run still writes its output, every node of it
    assert record["converged"] is converged and len(record["scores"]) == 5
    assert ("not converged in --max-iter" in err) == (status == 4 or "--allow-unconverged"
                                                       in options)


def test_help_documents_exit_status_4():
    text = " ".join(cli.RANK_DESCRIPTION.split())
    assert "4 when --max-iter stopped the iteration before it converged" in text
    assert "--allow-unconverged makes this 0" in text


# ---------------------------------------------------------------- atomic output

OLD = "the previous ranking\n"


@pytest.fixture
def old_output(tmp_path):
    path = tmp_path / "out" / "ranks.csv"
    path.parent.mkdir()
    path.write_text(OLD)
    path.chmod(0o640)
    return path


def left_intact(path):
    """FILE as it was, and nothing else in its folder: no temporary left."""
    return path.read_text() == OLD and os.listdir(path.parent) == [path.name]


@pytest.mark.parametrize("options, files, status", [
    (["--seeds", "a,zz"], {}, 2),                                     # a name after --output
    (["--personalization", "p.txt"], {"p.txt": "a 1\nb x\n"}, 2),
    ([], {"edges.txt": "a b\nb\n"}, 2),                               # a malformed edge list
    ([], {"edges.txt": "a b 1\nb c 2\nb a -3\n"}, 1),                 # the ranking fails
    (["--engine", "spark"], {"edges.txt": None}, 2),                 # no such file
])
def test_a_failing_run_leaves_the_old_file(edge_file, tmp_path, old_output, capfd, options,
                                           files, status, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name, text in files.items():
        if text is None:
            (tmp_path / name).unlink()
        else:
            (tmp_path / name).write_text(text)
    assert main(["rank", "edges.txt", "--output", str(old_output), *options]) == status
    assert capfd.readouterr().err.count("\n") == 1
    assert left_intact(old_output)


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
@pytest.mark.parametrize("failure, status, message", [
    (OSError(28, "No space left on device"), 3,
     "norvane: error: cannot write the output: {}: No space left on device\n"),
    (KeyboardInterrupt(), 130, "norvane: interrupted\n"),
])
def test_a_write_that_fails_midway_leaves_the_old_file(edge_file, old_output, capfd, monkeypatch,
                                                      fmt, failure, status, message):
    write = cli.WRITERS[fmt]

    def fail_midway(out, ranked, run):
        write(out, ranked[:2], run)
        out.flush()
        assert os.listdir(old_output.parent) != [old_output.name]   # the temporary is there
        raise failure

    monkeypatch.setitem(cli.WRITERS, fmt, fail_midway)
    assert main(["rank", str(edge_file), "-o", str(old_output), "--format", fmt, "-q"]) == status
    assert capfd.readouterr().err == message.format(old_output)
    assert left_intact(old_output)


def test_a_finished_run_replaces_the_file_and_keeps_its_mode(edge_file, old_output, capfd):
    assert main(["rank", str(edge_file), "-o", str(old_output), *TIGHT]) == 0
    assert read_with_pandas(",")(old_output) == expected(edge_file).top(5)
    assert stat.S_IMODE(old_output.stat().st_mode) == 0o640
    assert os.listdir(old_output.parent) == [old_output.name]
    fresh = old_output.parent / "fresh.csv"
    assert main(["rank", str(edge_file), "-o", str(fresh)]) == 0
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o666 & ~umask


@pytest.mark.parametrize("where, reason", [
    ("missing/out.csv", "No such file or directory"),
    (".", "Is a directory"),
])
def test_a_destination_that_cannot_be_written_is_told_before_the_ranking(
        edge_file, tmp_path, capfd, monkeypatch, where, reason):
    monkeypatch.chdir(tmp_path)
    assert main(["rank", str(edge_file), "-o", where]) == 3
    # no summary lines: nothing was loaded or ranked
    assert capfd.readouterr().err == f"norvane: error: cannot write the output: {where}: {reason}\n"
    assert sorted(os.listdir(tmp_path)) == ["edges.txt"]


def test_output_to_a_file_needs_no_stdout(edge_file, tmp_path):
    out = tmp_path / "out.csv"
    done = subprocess.run([sys.executable, "-m", "norvane", "rank", str(edge_file), "-o", str(out),
                           *TIGHT], preexec_fn=lambda: os.close(1), stderr=subprocess.PIPE,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert read_with_pandas(",")(out) == expected(edge_file).top(5)


def test_parquet_without_pyarrow_is_bad_input(edge_file, tmp_path, capfd, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    monkeypatch.setitem(sys.modules, "pyarrow.parquet", None)
    out = tmp_path / "out.parquet"
    assert main(["rank", str(edge_file), "-o", str(out)]) == 2
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and "pip install pyarrow" in err
    assert not out.exists() and os.listdir(tmp_path) == ["edges.txt"]


def test_parquet_carries_the_json_record(edge_file, tmp_path, capfd):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out.parquet"
    assert main(["rank", str(edge_file), "-o", str(out), *TIGHT]) == 0
    assert main(["rank", str(edge_file), "--format", "json", *TIGHT]) == 0
    record = json.loads(capfd.readouterr().out)
    del record["scores"]
    assert json.loads(pq.read_schema(out).metadata[b"norvane"]) == record


def test_csv_and_tsv_quote_what_needs_quoting(tmp_path, capfd):
    # names from the standard library graph hold no separators; these do
    graph = tmp_path / "g.txt"
    graph.write_text('"a,b" c\\td\n')
    for fmt, sep in [("csv", ","), ("tsv", "\t")]:
        assert main(["rank", str(graph), "--format", fmt]) == 0
        rows = list(csv.reader(io.StringIO(capfd.readouterr().out), delimiter=sep))
        assert sorted(row[1] for row in rows[1:]) == ['"a,b"', "c\\td"]


# The writer of fmt writes two rows, flushes them to the temporary file, and
# the process then gets signum; a handled signal lands in the middle of the
# write, as one from outside would.
KILLED_MIDWAY = """
import os, sys
from norvane import cli

fmt, signum = sys.argv[1], int(sys.argv[2])
write = cli.WRITERS[fmt]

def signalled_midway(out, ranked, run):
    write(out, ranked[:2], run)
    out.flush()
    os.kill(os.getpid(), signum)
    write(out, ranked, run)

cli.WRITERS[fmt] = signalled_midway
sys.exit(cli.main(sys.argv[3:]))
"""


def temporaries(path):
    """What beside FILE is its temporary, as the help names it: .NAME.<random>.part."""
    return [name for name in os.listdir(path.parent)
            if name.startswith(f".{path.name}.") and name.endswith(".part")]


@pytest.mark.parametrize("fmt, signum, status, said", [
    *[(fmt, signal.SIGKILL, -signal.SIGKILL, "") for fmt in sorted(READERS)],
    ("csv", signal.SIGTERM, 143, "norvane: terminated by SIGTERM\n"),
    ("parquet", signal.SIGTERM, 143, "norvane: terminated by SIGTERM\n"),
    ("jsonl", signal.SIGHUP, 129, "norvane: terminated by SIGHUP\n"),
    ("json", signal.SIGINT, 130, "norvane: interrupted\n"),
])
def test_a_run_killed_mid_write_leaves_the_old_file(edge_file, old_output, fmt, signum, status,
                                                     said):
    done = subprocess.run([sys.executable, "-c", KILLED_MIDWAY, fmt, str(int(signum)), "rank",
                           str(edge_file), "-o", str(old_output), "--format", fmt, "-q"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == status, done.stderr
    assert done.stderr == said
    assert old_output.read_text() == OLD
    if signum == signal.SIGKILL:
        # nothing runs after SIGKILL: the temporary stays, with the part written
        stray, = temporaries(old_output)
        assert sorted(os.listdir(old_output.parent)) == sorted([old_output.name, stray])
        assert (old_output.parent / stray).stat().st_size > 0
    else:
        assert left_intact(old_output)


def test_sigterm_during_the_ranking_removes_the_temporary(tmp_path, old_output):
    ring = tmp_path / "ring.txt"
    ring.write_text("".join(f"{i} {(i + 1) % 20000}\n{i} {(i * 7) % 20000}\n"
                            for i in range(20000)))
    # tol 0 never converges: the run goes on until the signal ends it
    proc = subprocess.Popen([sys.executable, "-m", "norvane", "rank", str(ring), "-o",
                             str(old_output), "--tol", "0", "--max-iter", str(10**12), "-q"],
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not temporaries(old_output) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert temporaries(old_output), "the run never made its temporary file"
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 143
    finally:
        proc.kill()
        proc.wait()
    assert proc.stderr.read() == "norvane: terminated by SIGTERM\n"
    assert left_intact(old_output)


def test_a_symbolic_link_keeps_naming_the_replaced_file(edge_file, old_output, capfd):
    link = old_output.parent / "latest.csv"
    link.symlink_to(old_output.name)
    assert main(["rank", str(edge_file), "-o", str(link), *TIGHT]) == 0
    assert link.is_symlink() and os.readlink(link) == old_output.name
    assert read_with_pandas(",")(old_output) == expected(edge_file).top(5)
    assert stat.S_IMODE(old_output.stat().st_mode) == 0o640
    assert sorted(os.listdir(old_output.parent)) == sorted([old_output.name, link.name])


def _full_device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 7))   # what /dev/full is
    except (PermissionError, AttributeError):
        pytest.skip("needs the right to make a device node")


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_file_that_is_not_regular_is_written_straight_and_stays(edge_file, tmp_path, kind):
    # renamed over, a pipe or a device would become a plain file
    target = tmp_path / f"out.{kind}"
    command = [sys.executable, "-m", "norvane", "rank", str(edge_file), "-o", str(target),
               "--format", "csv", "-q", *TIGHT]
    if kind == "fifo":
        os.mkfifo(target)
        proc = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
        with open(target) as fifo:
            received = fifo.read()
        assert proc.wait(timeout=120) == 0, proc.stderr.read()
        assert list(csv.reader(io.StringIO(received)))[1:] == [
            [str(rank), name, repr(score)]
            for rank, (name, score) in enumerate(expected(edge_file).top(5), 1)]
        assert stat.S_ISFIFO(os.lstat(target).st_mode)
    else:
        _full_device(target)
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        assert done.returncode == 3
        assert done.stderr == (f"norvane: error: cannot write the output: {target}: No space "
                               "left on device\n")
        assert stat.S_ISCHR(os.lstat(target).st_mode)
    assert sorted(os.listdir(tmp_path)) == sorted([target.name, "edges.txt"])


# ---------------------------------------------------------------- the compact path
# norvane rank builds its ranker straight from FILE, with no DiGraph: its
# output is the DiGraph path's, node order and bits alike.

def _gzip(text):
    import gzip
    return gzip.compress(text.encode())


COMPACT_CASES = {
    # name: (file name, contents, CLI options, read_edgelist options, rank options)
    "int ids, weights": ("g.txt", "1 2 0.5\n2 3\n3 1 2\n1 3\n4 1\n-7 2 0.125\n",
                         ["--nodetype", "int"], {"nodetype": int}, {}),
    "str ids, repeats, self-loops": ("g.txt", "a b 1\nb b 2\na b 3\nb a\nc a\nc a 0.5\nd c\n",
                                     [], {}, {}),
    "csv header by name": ("g.csv", "w,dst,src\n1.5,y,x\n2,z,y\n1,x,z\n0.5,q,z\n",
                           ["--source", "src", "--target", "dst", "--weight-column", "w"],
                           {"source": "src", "target": "dst", "weight": "w"}, {}),
    "tsv, quotes, unweighted": ("g.tsv", 'u\tv\textra\n"a b"\tc\t9\nc\t"a b"\t9\nc\td\t9\n',
                                ["--unweighted"], {"weight": None}, {}),
    "no header, delimiter, comments": ("g.dat", "% c\n1;2;2\n2;3\n3;1 % end\n",
                                       ["--delimiter", ";", "--comments", "%", "--no-header",
                                        "--nodetype", "int"],
                                       {"delimiter": ";", "comments": "%", "header": False,
                                        "nodetype": int}, {}),
    "gzip, personalization": ("g.txt.gz", _gzip("a b 2\nb c\nc a\nc d 4\n"),
                              ["--personalization", "{seeds}", "--threads", "2"], {},
                              {"personalization": {"a": 2.0, "d": 1.0}}),
    "dangling, seeds, accuracy": ("g.txt", "x y\ny z\nz x\nw x\nx v\n",
                                  ["--seeds", "w,v", "--accuracy", "1e-12"], {},
                                  {"personalization": ["w", "v"], "accuracy": 1e-12}),
}


@pytest.mark.parametrize("case", sorted(COMPACT_CASES))
def test_the_compact_path_ranks_as_the_digraph_path(tmp_path, capfd, case):
    name, contents, cli_options, read_options, rank_options = COMPACT_CASES[case]
    path = tmp_path / name
    if isinstance(contents, bytes):
        path.write_bytes(contents)
    else:
        path.write_text(contents)
    seeds = tmp_path / "seeds.txt"
    seeds.write_text("a 2\nd 1\n")
    options = [option.format(seeds=seeds) for option in cli_options]
    assert main(["rank", str(path), "--format", "csv", "-q", *options]) == 0
    rows = list(csv.reader(io.StringIO(capfd.readouterr().out)))
    graph = DiGraph.read_edgelist(str(path), **read_options)
    result = norvane.rank(graph, warn=False, **rank_options)
    assert rows[0] == ["rank", "node", "score"]
    assert rows[1:] == [[str(rank), str(node), repr(score)]
                        for rank, (node, score) in enumerate(cli.ranking_order(result.scores), 1)]


@pytest.mark.parametrize("suffix", [".parquet", ".feather"])
def test_a_table_file_ranks_as_the_digraph_path(tmp_path, capfd, suffix):
    pa = pytest.importorskip("pyarrow")
    path = tmp_path / f"g{suffix}"
    table = pa.table({"s": [5, 7, 5, 9, 7], "t": [7, 9, 7, 5, 7], "w": [1.0, 2.0, 3.0, 0.5, 1.0]})
    if suffix == ".parquet":
        pytest.importorskip("pyarrow.parquet").write_table(table, path)
    else:
        pytest.importorskip("pyarrow.feather").write_feather(table, path)
    for nodetype in ("int", "str"):
        assert main(["rank", str(path), "--format", "json", "-q", "--nodetype", nodetype]) == 0
        items = json.loads(capfd.readouterr().out)["scores"]
        graph = DiGraph.read_edgelist(str(path), nodetype=int if nodetype == "int" else str)
        result = norvane.rank(graph, warn=False)
        assert [(item["node"], item["score"]) for item in items] == \
            cli.ranking_order(result.scores)


def test_standard_input_and_ids_beyond_64_bits_take_the_compact_path_or_say_why(tmp_path):
    edges = "1 2\n2 3\n3 1\n1 3\n"
    done = subprocess.run([sys.executable, "-m", "norvane", "rank", "-", "--nodetype", "int",
                           "--format", "csv", "-q"], input=edges, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    path = tmp_path / "g.txt"
    path.write_text(edges)
    result = norvane.rank(DiGraph.read_edgelist(str(path), nodetype=int), warn=False)
    assert done.stdout.splitlines()[1:] == [
        f"{rank},{node},{score!r}" for rank, (node, score) in
        enumerate(cli.ranking_order(result.scores), 1)]
    # A name beyond int64: a DiGraph takes it from a file; from a pipe it is bad input.
    huge = "1 18446744073709551616\n18446744073709551616 1 2\n"
    path.write_text(huge)
    from_file = subprocess.run([sys.executable, "-m", "norvane", "rank", str(path), "--nodetype",
                                "int", "--format", "csv", "-q"], capture_output=True, text=True,
                               timeout=120)
    assert from_file.returncode == 0, from_file.stderr
    result = norvane.rank(DiGraph.read_edgelist(str(path), nodetype=int), warn=False)
    assert from_file.stdout.splitlines()[1:] == [
        f"{rank},{node},{score!r}" for rank, (node, score) in
        enumerate(cli.ranking_order(result.scores), 1)]
    from_pipe = subprocess.run([sys.executable, "-m", "norvane", "rank", "-", "--nodetype",
                                "int"], input=huge, capture_output=True, text=True, timeout=120)
    assert from_pipe.returncode == 2
    assert from_pipe.stderr == ("norvane: error: node id 18446744073709551616 does not fit in "
                                "64 bits\n")


# Rankings the writers are given: a result's arrays (names made a chunk at a
# time) and the list of (name, score) pairs the other engines hand them.
WRITTEN = {
    "str names": (["a", "b\u00e9", 'q"uote', "c,d", "e\tf"], [0.1, 0.3, 0.3, 0.2, 0.1]),
    "int names": ([10, -3, 2**40, 7], [0.25, 0.5, 0.125, 0.125]),
    "one node": (["only"], [1.0]),
}


@pytest.mark.parametrize("fmt", ["table", "csv", "tsv", "json", "jsonl"])
@pytest.mark.parametrize("names", sorted(WRITTEN))
@pytest.mark.parametrize("chunk", [1, 2, 1 << 16])
def test_streamed_output_is_the_whole_list_written_at_once(monkeypatch, fmt, names, chunk):
    from norvane.engine import Ranker

    node_names, scores = WRITTEN[names]
    monkeypatch.setattr(cli, "CHUNK_ROWS", chunk)
    # A graph whose scores are given: a ring ranked with max_iter 0 keeps the start.
    ranker = Ranker.from_arrays(node_names, node_names[1:] + node_names[:1])
    total = sum(scores)
    result = ranker.run(init_score=dict(zip(node_names, scores)), max_iter=0, warn=False)
    pairs = result.top(len(node_names))
    assert [score * total for _, score in pairs] == pytest.approx(sorted(scores, reverse=True))
    run = {"arguments": {"file": "g"}, "nodes": len(node_names), "change": None}
    for k in [len(node_names), 2, 0]:
        ranked = cli.ResultRanking(result, result._order(k))
        seen = []
        ranked.progress = seen.append
        streamed, whole = io.StringIO(), io.StringIO()
        cli.WRITERS[fmt](streamed, ranked, run)
        # The rows written so far, after each chunk: rising to all of them.
        assert seen == sorted(set(seen)) and seen[-1:] == ([min(k, len(node_names))] if k else [])
        cli.WRITERS[fmt](whole, pairs[:k], run)
        assert streamed.getvalue() == whole.getvalue()
        assert list(ranked) == pairs[:k] and list(ranked[1:][:1]) == pairs[:k][1:2]
        if fmt == "json":
            reference = json.dumps({**run, "scores": [
                {"rank": rank, "node": name, "score": score}
                for rank, (name, score) in enumerate(pairs[:k], 1)]}, indent=1) + "\n"
            assert streamed.getvalue() == reference


def test_parquet_from_a_result_is_the_list_written_at_once(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    from norvane.engine import Ranker

    for names in (["x", "y", "z", "w"], [4, 3, 2, 1]):
        result = Ranker.from_arrays(names, names[1:] + names[:1], [1.0, 2.0, 3.0, 4.0]).run(
            warn=False)
        pairs = result.top(3)
        tables = []
        for ranked in (cli.ResultRanking(result, result._order(3)), pairs):
            with open(tmp_path / "out.parquet", "wb") as out:
                cli.WRITERS["parquet"](out, ranked, {"change": 1.0})
            tables.append(pq.read_table(tmp_path / "out.parquet"))
        assert tables[0].equals(tables[1]) and tables[0].schema.metadata == tables[1].schema.metadata
        assert list(zip(*tables[0].to_pydict().values())) == [
            (rank, name, score) for rank, (name, score) in enumerate(pairs, 1)]


@pytest.mark.parametrize("edges", ["a b -2\na c 1\nc a\n", "c a\na b 1e308\na c 1e308\n"])
def test_out_weights_that_cannot_be_shares_fail_the_ranking_as_on_the_digraph_path(
        tmp_path, capfd, edges):
    from norvane.engine import Ranker

    path = tmp_path / "g.txt"
    path.write_text(edges)
    with pytest.raises(ValueError) as refused:
        Ranker(DiGraph.read_edgelist(str(path)))
    assert main(["rank", str(path)]) == 1
    captured = capfd.readouterr()
    assert captured.out == ""
    assert captured.err == f"norvane: error: ranking failed: {refused.value}\n"
