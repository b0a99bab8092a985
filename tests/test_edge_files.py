"""Every common kind of edge file, read by DiGraph.read_edgelist, the command
line and norvane.spark.read_edgelist, against pandas' reading of the same
file (pandas told explicitly what the file is), and the files that are not
edge lists, refused in one line that says what they look like."""

import csv
import gzip
import io
import math
import os
import subprocess
import sys
import zipfile

import pytest

from norvane.di_graph import DiGraph

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
import pyarrow.feather  # noqa: E402
import pyarrow.parquet  # noqa: E402


def run_cli(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "norvane", *map(str, args)], input=stdin,
                          capture_output=True, timeout=120)


def _parquet(table):
    sink = io.BytesIO()
    pyarrow.parquet.write_table(table, sink)
    return sink.getvalue()


def _feather(table, version=2):
    sink = io.BytesIO()
    pyarrow.feather.write_feather(table, sink, version=version)
    return sink.getvalue()


def _stream(table):
    sink = io.BytesIO()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return sink.getvalue()


QUOTED = ('source,target,weight\r\n"a,1",b,2\r\n"say ""hi""", c,0.5\r\n'
          '# a comment line\r\nb,"a,1",1\r\n"a,1",b,4\r\n')
STR_TABLE = pa.table({"src": ["a", "b", "a", "c"], "dst": ["b", "c", "b", "a"],
                      "weight": [1.0, 2.0, 3.0, 0.5]})
INT_TABLE = pa.table({"w": [0.5, 2.0, 1.0], "to": pa.array([2, 3, 1], pa.int32()),
                      "from": pa.array([1, 2, 3], pa.int64())})

# name, bytes, the reader's options, how pandas reads it: read_csv's options
# (or "parquet"/"feather"), the columns as (source, target, weight or None),
# and whether Spark reads it (line-based, it cannot follow a quoted line feed).
FILES = [
    ("snap.txt", b"# FromNodeId ToNodeId\n1\t2\n2\t3\t0.5\n3 1\n1 2 7\n",
     {"nodetype": int},
     {"sep": r"\s+", "comment": "#", "header": None, "names": [0, 1, 2]}, (0, 1, 2), True),
    ("header.txt", b"src dst w\n1 2 3\n2 3 1\n", {"header": True, "nodetype": int},
     {"sep": r"\s+"}, ("src", "dst", "w"), True),
    ("edges.csv", QUOTED.encode(), {},
     {"comment": "#", "skipinitialspace": True}, ("source", "target", "weight"), True),
    ("edges.csv.gz", gzip.compress(QUOTED.encode()), {},
     {"comment": "#", "skipinitialspace": True}, ("source", "target", "weight"), True),
    ("edges.tsv", b"from\tto\nx\ty\ny\tz\nz\tx\n", {}, {"sep": "\t"}, ("from", "to", None), True),
    ("numbers.csv", b"1,2\n2,3\n3,1\n", {"nodetype": int}, {"header": None}, (0, 1, None), True),
    ("columns.csv", b"w,dst,src\n0.5,b,a\n2,c,b\n1,a,c\n", {"source": "src", "target": "dst", "weight": "w"},
     {}, ("src", "dst", "w"), True),
    ("unweighted.csv", b"source,target,weight\na,b,5\nb,a,6\n", {"weight": None}, {},
     ("source", "target", None), True),
    ("positions.txt", b"a x b 2\nb y c 3\n", {"source": 0, "target": 2, "weight": 3},
     {"sep": r"\s+", "header": None}, (0, 2, 3), True),
    ("semicolons.txt", b"a;b;1\r\nb;c;2\r\n", {"delimiter": ";"},
     {"sep": ";", "header": None}, (0, 1, 2), True),
    ("quoted_line_feed.csv", b'source,target\n"two\nlines",b\nb,c\n', {}, {}, ("source", "target", None), False),
    ("edges.parquet", _parquet(STR_TABLE), {}, "parquet", ("src", "dst", "weight"), True),
    ("edges.feather", _feather(STR_TABLE), {}, "feather", ("src", "dst", "weight"), True),
    ("ints.arrow", _feather(INT_TABLE), {"source": "from", "target": "to", "weight": "w"}, "feather",
     ("from", "to", "w"), True),
    ("stream.arrows", _stream(STR_TABLE), {}, "stream", ("src", "dst", "weight"), False),
    ("v1.feather", _feather(STR_TABLE.drop_columns("weight"), version=1), {}, "feather",
     ("src", "dst", None), False),
    ("table.bin", _parquet(STR_TABLE), {"format": "parquet"}, "parquet", ("src", "dst", "weight"), False),
]
FILE_IDS = [case[0] for case in FILES]


def pandas_graph(path, how, columns):
    """The graph of pandas' reading of the file: names in order of first
    appearance, source before target, a repeated edge with its last weight."""
    return DiGraph.from_pandas_edgelist(*pandas_edges(path, how, columns))


def pandas_edges(path, how, columns):
    """pandas' table of the file and its source, target and weight columns."""
    if how == "parquet":
        frame = pd.read_parquet(path)
    elif how == "feather":
        frame = pd.read_feather(path)
    elif how == "stream":
        with pa.OSFile(str(path), "rb") as source:
            frame = pa.ipc.open_stream(source).read_all().to_pandas()
    else:
        frame = pd.read_csv(path, **how)
    frame.columns = [str(c) for c in frame.columns]
    source, target, weight = columns
    if weight is not None:  # a line without a weight weighs 1.0
        frame[str(weight)] = frame[str(weight)].fillna(1.0)
    return frame, str(source), str(target), None if weight is None else str(weight)


def graph_state(graph):
    return graph.nodes(), [(u, v, w if not math.isnan(w) else "nan") for u, v, w in graph.edges(data="weight")]


@pytest.fixture
def edge_file(request, tmp_path):
    name, data, options, how, columns, on_spark = request.param
    path = tmp_path / name
    path.write_bytes(data)
    return path, options, how, columns, on_spark


@pytest.mark.parametrize("edge_file", FILES, ids=FILE_IDS, indirect=True)
def test_native_reader_reads_as_pandas_does(edge_file):
    path, options, how, columns, _ = edge_file
    expected = pandas_graph(path, how, columns)
    got = DiGraph.read_edgelist(path, **options)
    assert graph_state(got) == graph_state(expected)
    assert [type(n) for n in got.nodes()] == [type(n) for n in expected.nodes()]


def cli_options(options):
    args = []
    for key, value in options.items():
        if key == "weight" and value is None:
            args.append("--unweighted")
        elif key == "weight":
            args += ["--weight-column", value]
        elif key == "header":
            args.append("--header" if value else "--no-header")
        elif key == "format":
            args += ["--input-format", value]
        elif key == "nodetype":
            args += ["--nodetype", value.__name__]
        else:
            args += [f"--{key}", value]
    return args


def cli_scores(stdout):
    rows = list(csv.reader(io.StringIO(stdout.decode())))
    assert rows[0] == ["rank", "node", "score"]
    return {node: float(score) for _, node, score in rows[1:]}


@pytest.mark.parametrize("edge_file", FILES, ids=FILE_IDS, indirect=True)
def test_command_line_reads_as_pandas_does(edge_file, tmp_path):
    # The same run on pandas' rows written out plainly (csv.writer's quoting,
    # in file order, so the names are numbered alike) gives the same bits.
    path, options, how, columns, _ = edge_file
    frame, source, target, weight = pandas_edges(path, how, columns)
    plain = tmp_path / "plain.csv"
    with open(plain, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["u", "v", "w"])
        weights = frame[weight] if weight else [1.0] * len(frame)
        writer.writerows(zip(frame[source], frame[target], map(repr, map(float, weights))))
    nodetype = "int" if pd.api.types.is_integer_dtype(frame[source]) else "str"
    expected = run_cli("rank", plain, "--format", "csv", "-q", "--nodetype", nodetype)
    done = run_cli("rank", path, "--format", "csv", "-q", *cli_options(options))
    assert done.returncode == expected.returncode == 0, done.stderr
    assert cli_scores(done.stdout) == cli_scores(expected.stdout)


@pytest.mark.parametrize("packed", [False, True])
def test_standard_input_csv_with_a_header(packed):
    data = b"u,v,w\n1,2,0.5\n2,1,2\n"
    done = run_cli("rank", "-", "--delimiter", ",", "--header", "--format", "csv", "-q",
                   stdin=gzip.compress(data) if packed else data)
    assert done.returncode == 0, done.stderr
    expected = run_cli("rank", "-", "--format", "csv", "-q", stdin=b"1 2 0.5\n2 1 2\n")
    assert cli_scores(done.stdout) == cli_scores(expected.stdout)


@pytest.mark.parametrize("table", [STR_TABLE, INT_TABLE, INT_TABLE.to_batches()[0]])
@pytest.mark.parametrize("duplicates", ["last", "sum"])
def test_from_arrow_is_from_pandas_edgelist(table, duplicates):
    names = table.column_names
    columns = ("src", "dst", "weight") if "src" in names else ("from", "to", "w")
    got = DiGraph.from_arrow(table, *columns, duplicates=duplicates)
    expected = DiGraph.from_pandas_edgelist(table.to_pandas(), *columns, duplicates=duplicates)
    assert graph_state(got) == graph_state(expected)
    by_default = DiGraph.from_arrow(table.select(list(columns)), duplicates=duplicates)
    assert graph_state(by_default) == graph_state(expected)
    unweighted = DiGraph.from_arrow(table, *columns[:2], weight=None)
    assert {w for _, _, w in unweighted.edges(data="weight")} == {1.0}


@pytest.mark.parametrize("table, kwargs, error, message", [
    ({"a": [1]}, {}, TypeError, "table must be a pyarrow Table or RecordBatch, not dict"),
    (pa.table({"a": ["x", None], "b": ["y", "z"]}), {}, ValueError,
     "source column 'a' has a missing value in row 1"),
    (pa.table({"a": ["x"], "b": ["y"]}), {"source": "c"}, ValueError,
     "the table has no source column 'c'; its columns are 'a', 'b'"),
    (pa.table({"a": ["x"], "b": ["y"]}), {"target": 2}, ValueError,
     "the table has 2 columns, so no target column at position 2"),
    (pa.table({"a": ["x"], "b": [1]}), {}, TypeError,
     "the source column holds string and the target column int64"),
    (pa.table({"a": ["x"], "b": ["y"], "w": ["heavy"]}), {}, TypeError,
     "weight column 'w' must hold real numbers, not string"),
    (pa.table({"a": ["x"], "b": ["y"]}), {"source": True}, TypeError,
     "source must be a column name (str) or position (int), not bool"),
])
def test_from_arrow_refuses(table, kwargs, error, message):
    with pytest.raises(error) as info:
        DiGraph.from_arrow(table, **kwargs)
    assert message in str(info.value)


def _zip():
    sink = io.BytesIO()
    with zipfile.ZipFile(sink, "w") as archive:
        archive.writestr("edges.txt", "1 2\n")
    return sink.getvalue()


# name, bytes, options, the message after "{path}" (", line N: ..." or ": ..."),
# and whether pandas too fails on the file as read_csv takes it.
WRONG = [
    ("edges.txt", _parquet(STR_TABLE), {}, ": a Parquet file, not a text edge list: pass format='parquet'", False),
    ("edges.csv", _feather(STR_TABLE), {}, ": an Arrow IPC (Feather) file, not a text edge list: "
     "pass format='arrow'", False),
    ("edges.txt", _stream(STR_TABLE), {}, ": an Arrow IPC (Feather) file", False),
    ("edges.txt", _zip(), {}, ": a zip archive, not a text edge list", False),
    ("edges.dat", bytes(range(256)) * 8, {}, ": binary data, not a text edge list", False),
    ("edges.txt", b"source target\n1 2\n2 3\n", {}, ", line 1: looks like a header ('source', 'target'), "
     "not an edge: pass header=True to skip it, or header=False", False),
    ("edges.txt", b"# made by hand\nsrc dst weight\n1 2 1\n", {}, ", line 2: looks like a header ('src', 'dst', "
     "'weight')", False),
    ("edges.txt", b"from to\n1 2\n", {"nodetype": int}, ", line 1: looks like a header", False),
    ("edges.csv", b'a,b\n"x,y\n', {}, ", line 2: a quoted field is not closed by the end of the file", True),
    ("edges.csv", b'a,b\n"x"y,z\n', {}, ", line 2: text after the closing quote of a field: 'y,z'", False),
    ("edges.csv", b"a,b\n1,2\n", {"source": "nope"}, ", line 1: the header has no source column 'nope'; "
     "its columns are 'a', 'b'", False),
    ("edges.txt", b"1 2\n", {"source": "a"}, ", line 1: the source column is chosen by name, 'a', but the file "
     "has no header", False),
    ("edges.csv", b"1,2\n", {"target": "b"}, ", line 1: the target column is chosen by name, 'b', but the first "
     "record is not a header (its fields are all numbers)", False),
    ("edges.csv", b"a,b,w\nx,y,1\nx,y\n", {}, ", line 3: expected 3 fields, as the header has, found 2", False),
    ("edges.csv", b"a,a\nx,y\n", {"source": "a"}, ", line 1: column 'a' appears twice in the header", False),
    ("edges.txt", b"a b c\n", {"weight": 3}, ", line 1: expected at least 4 fields, found 3", False),
    ("edges.parquet", b"1 2\n", {}, ": not a Parquet file", False),
]


@pytest.mark.parametrize("name, data, options, message, pandas_fails", WRONG)
def test_wrong_files_get_one_line_naming_what_they_are(tmp_path, name, data, options, message, pandas_fails):
    path = tmp_path / name
    path.write_bytes(data)
    with pytest.raises(ValueError) as info:
        DiGraph.read_edgelist(path, **options)
    assert str(info.value).startswith(f"{path}{message}")
    assert "\n" not in str(info.value)
    done = run_cli("rank", path, *cli_options(options))
    assert done.returncode == 2
    assert done.stderr.decode().startswith(f"norvane: error: {path}{message}")
    assert done.stderr.decode().count("\n") == 1
    if pandas_fails:
        with pytest.raises(pd.errors.ParserError):
            pd.read_csv(path)


@pytest.mark.parametrize("header, expected", [
    (True, [("3", "4", 1.0)]),
    (False, [("1", "2", 1.0), ("3", "4", 1.0)]),
])
def test_a_header_that_is_numbers_is_read_as_told(tmp_path, header, expected):
    path = tmp_path / "g.csv"
    path.write_text("1,2\n3,4\n")
    assert DiGraph.read_edgelist(path, header=header).edges(data="weight") == expected
    (tmp_path / "g.txt").write_text("a b\n1 2\n")
    assert DiGraph.read_edgelist(tmp_path / "g.txt", header=header).edges(data="weight") == \
        ([("1", "2", 1.0)] if header else [("a", "b", 1.0), ("1", "2", 1.0)])


@pytest.mark.parametrize("text", [
    "source target\nalice bob\n",       # words everywhere: names, not a header
    "1 2\nsource target\n",             # only a first line can be a header
    "source target\n",                  # nothing to tell it from
])
def test_whitespace_files_that_are_not_headers_read_as_before(tmp_path, text):
    path = tmp_path / "g.txt"
    path.write_text(text)
    expected = [tuple(line.split()) + (1.0,) for line in text.splitlines()]
    assert DiGraph.read_edgelist(path).edges(data="weight") == expected


@pytest.mark.parametrize("kwargs, error, message", [
    ({"header": 1}, TypeError, "header must be True, False or None, not int"),
    ({"source": -1}, ValueError, "source must be a position from 0, not -1"),
    ({"target": 1.0}, TypeError, "target must be a column name (str) or position (int), not float"),
    ({"weight": ""}, ValueError, "weight must not be empty"),
    ({"quotechar": "ab"}, ValueError, "quotechar must be one printable ASCII character or None"),
    ({"quotechar": ",", "delimiter": ","}, ValueError, "quotechar must not be part of the delimiter"),
    ({"format": "csv"}, ValueError, "format must be 'text', 'parquet', 'arrow' or None, not 'csv'"),
])
def test_reader_options_are_checked(tmp_path, kwargs, error, message):
    path = tmp_path / "g.txt"
    path.write_text("1 2\n")
    with pytest.raises(error) as info:
        DiGraph.read_edgelist(path, **kwargs)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("quotechar", ["'", None])
def test_quotechar(tmp_path, quotechar):
    path = tmp_path / "g.csv"
    path.write_text("a,b\n'x,y',\"z\"\n")
    expected = [("x,y", '"z"', 1.0)] if quotechar else [("'x", "y'", 1.0)]
    if quotechar is None:
        with pytest.raises(ValueError, match="line 2: expected 2 fields, as the header has, found 3"):
            DiGraph.read_edgelist(path, quotechar=quotechar)
        return
    assert DiGraph.read_edgelist(path, quotechar=quotechar).edges(data="weight") == expected


def test_table_progress_is_told_start_and_end(tmp_path):
    path = tmp_path / "g.parquet"
    path.write_bytes(_parquet(STR_TABLE))
    calls = []
    DiGraph.read_edgelist(path, progress=lambda done, total: calls.append((done, total)))
    size = os.path.getsize(path)
    assert calls == [(0, size), (size, size)]


# ---------------------------------------------------------------- Spark

@pytest.fixture(scope="module")
def spark():
    from spark_helpers import local_session, skip_without_spark

    skip_without_spark()
    yield from local_session("norvane-edge-files", shuffle_partitions=2)


SPARK_FILES = [case for case in FILES if case[5]]


@pytest.mark.parametrize("edge_file", SPARK_FILES, ids=[case[0] for case in SPARK_FILES], indirect=True)
def test_spark_reader_reads_as_pandas_does(spark, edge_file):
    import norvane.spark as on_spark

    path, options, how, columns, _ = edge_file
    expected = pandas_graph(path, how, columns)
    got = on_spark.read_edgelist(spark, str(path), **options).collect()
    assert sorted((row[0], row[1], row[2]) for row in got) == sorted(expected.edges(data="weight"))


# Spark reads text a line at a time: the files a line of which is wrong.
SPARK_WRONG = [case for case in WRONG if case[3].startswith(", line") and not case[4]]


@pytest.mark.parametrize("name, data, options, message, pandas_fails", SPARK_WRONG)
def test_spark_reader_refuses_as_the_native_one(spark, tmp_path, name, data, options, message, pandas_fails):
    import norvane.spark as on_spark

    path = tmp_path / name
    path.write_bytes(data)
    with pytest.raises(ValueError) as info:
        on_spark.read_edgelist(spark, str(path), **options)
    assert str(info.value).startswith(f"{path}{message}")


@pytest.mark.parametrize("text", ["", "# only a comment\n\n"])
def test_command_line_refuses_a_file_without_edges(tmp_path, text):
    path = tmp_path / "g.txt"
    path.write_text(text)
    assert DiGraph.read_edgelist(path).nodes() == []      # an empty graph, for the library
    done = run_cli("rank", path)
    assert done.returncode == 2
    assert done.stderr.decode() == (f"norvane: error: {path}: no edges: the file is empty or holds only "
                                    "comments and blank lines (pass an edge list: one 'source target "
                                    "[weight]' line an edge)\n")


@pytest.mark.parametrize("text", [
    'a,b\n"x""y", z \n  "p" ,q\n',            # doubled quote, spaces outside quotes
    'a,b\nx"y,"z"\n',                          # a quote inside an unquoted field
    'a,b,c\n"#1",2,3 # trailing\n"q,r",s,\n',  # comment text in quotes; an empty last field
    'a,b\n"x"y,z\n',                           # text after a closing quote
    'a,b\n"",z\n',                             # an empty quoted name
    'a;b\n"x;1";y\n',
])
def test_spark_quoting_is_the_native_readers(spark, tmp_path, text):
    import norvane.spark as on_spark

    path = tmp_path / ("g.txt" if ";" in text else "g.csv")
    path.write_text(text)
    options = {"delimiter": ";", "header": True} if ";" in text else {}
    try:
        expected = sorted(DiGraph.read_edgelist(path, **options).edges(data="weight"))
    except ValueError as error:
        with pytest.raises(ValueError) as info:
            on_spark.read_edgelist(spark, str(path), **options).collect()
        assert str(info.value) == str(error)
        return
    got = on_spark.read_edgelist(spark, str(path), **options).collect()
    assert sorted(tuple(row) for row in got) == expected
