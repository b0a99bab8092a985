"""DiGraph.read_edgelist as a reader of files: gzip by content, pipes, FIFOs
and standard input, the line limit, repeated edges over many lines, signals,
and the CLI's - and personalization limit. The parsing of single lines is in
test_di_graph.py."""

import gzip
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from norvane.di_graph import DiGraph
from graph_helpers import check_native, reference_graph, slow_writer, snapshot
from pagerank_helpers import SANITIZED

LIMIT = 64 << 20
TEXT = "# g\n1 2\n2 3 0.5\n3 1\n1 2 -2e3\n4 4 nan\n2 3\n"


def python(code, *args, **kwargs):
    """Runs code in a fresh interpreter; the CompletedProcess."""
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 120)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], **kwargs)


# ---------------------------------------------------------------- gzip by content

@pytest.mark.parametrize("name, packed", [
    ("edges.txt", True),       # gzip whatever the name
    ("edges", True),
    ("edges.gz", False),       # a .gz name on plain text: text
    ("edges.txt.gz", True),
])
def test_gzip_is_told_by_content(tmp_path, name, packed):
    path = tmp_path / name
    path.write_bytes(gzip.compress(TEXT.encode()) if packed else TEXT.encode())
    got = DiGraph.read_edgelist(path, nodetype=int)
    assert snapshot(got) == snapshot(reference_graph(TEXT, int))
    check_native(got)


@pytest.mark.parametrize("packed", [False, True])
def test_standard_input_pipe_and_fifo(tmp_path, packed):
    data = gzip.compress(TEXT.encode()) if packed else TEXT.encode()
    source = tmp_path / "data"
    source.write_bytes(data)
    code = """
        import sys
        from norvane.di_graph import DiGraph
        print(DiGraph.read_edgelist(sys.argv[1], nodetype=int).edges(data="weight"))
    """
    expected = str(reference_graph(TEXT, int).edges(data="weight"))
    through_pipe = python(code, "/dev/stdin", input=data.decode("latin-1"), encoding="latin-1")
    with open(source, "rb") as stdin:
        redirected = python(code, "/dev/stdin", stdin=stdin)
    assert through_pipe.stdout.strip() == redirected.stdout.strip() == expected, through_pipe.stderr
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = slow_writer(fifo, source, 7, 0.001)
    from_fifo = python(code, fifo)
    writer.wait()
    assert from_fifo.stdout.strip() == expected, from_fifo.stderr


@pytest.mark.parametrize("damage, reason", [
    (lambda data: data[: len(data) // 2], "gzip data ends early (a truncated file?)"),
    (lambda data: data[:-8] + bytes(8), "not valid gzip data: incorrect data check"),
    (lambda data: b"\x1f\x8b\x08\x00" + b"\xff" * 40, "not valid gzip data"),
])
def test_damaged_gzip_is_one_clear_message(tmp_path, damage, reason):
    data = gzip.compress(b"".join(b"%d %d\n" % (i, i + 1) for i in range(20000)))
    path = tmp_path / "edges.gz"
    path.write_bytes(damage(data))
    with pytest.raises(OSError) as info:
        DiGraph.read_edgelist(path)
    message = str(info.value)
    assert message.startswith(f"{path}: {reason}")
    assert message.count(str(path)) == 1 and "<fd:" not in message
    assert info.value.strerror.startswith(reason)
    cli = subprocess.run([sys.executable, "-m", "norvane", "rank", str(path)], capture_output=True, text=True)
    assert cli.returncode == 2
    assert cli.stderr.startswith(f"norvane: error: cannot read {path}: {reason}")
    assert cli.stderr.count(str(path)) == 1 and cli.stderr.count("\n") == 1


# ---------------------------------------------------------------- the line limit

def test_line_at_the_limit_is_read_one_longer_is_not(tmp_path):
    name = "n" * (LIMIT - 2)
    path = tmp_path / "long.txt"
    path.write_text(f"a b\n{name} b\nc d\n")
    g = DiGraph.read_edgelist(path)
    assert g.number_of_edges() == 3 and g.has_edge(name, "b")
    del g
    path.write_text(f"a b\n{name}nn b\nc d\n")
    with pytest.raises(ValueError, match=r"long\.txt, line 2: line longer than 64 MiB \(67108864 bytes\)$"):
        DiGraph.read_edgelist(path)


def test_endless_line_is_an_error(tmp_path):
    with pytest.raises(ValueError, match=r"^/dev/zero, line 1: line longer than 64 MiB"):
        DiGraph.read_edgelist("/dev/zero")
    zeros = tmp_path / "zeros.gz"
    with gzip.open(zeros, "wb", compresslevel=1) as f:
        for _ in range(66):
            f.write(bytes(1 << 20))
    with pytest.raises(ValueError, match=r"zeros\.gz, line 1: line longer than 64 MiB"):
        DiGraph.read_edgelist(zeros)


def test_long_line_through_a_pipe_is_the_same_graph(tmp_path):
    text = "1 2\n" + "x" * (5 << 20) + " y 0.25\r\n" + "y z\n" * 1000 + "z x 3"
    path = tmp_path / "long.txt"
    path.write_text(text)
    code = """
        import sys
        from norvane.di_graph import DiGraph
        g = DiGraph.read_edgelist(sys.argv[1])
        print(len(g.nodes()[1]), g.edges(data="weight")[1:])
    """
    with open(path, "rb") as stdin:
        piped = subprocess.run(f"cat {path} | {sys.executable} -c '{textwrap.dedent(code)}' /dev/stdin",
                               shell=True, capture_output=True, text=True, stdin=stdin)
    g = reference_graph(text)
    assert piped.stdout.strip() == f"{len(g.nodes()[1])} {g.edges(data='weight')[1:]}", piped.stderr


# ---------------------------------------------------------------- repeated edges

@pytest.mark.parametrize("nodetype", [str, int])
def test_repeats_over_millions_of_lines_keep_first_place_and_last_weight(tmp_path, nodetype):
    # Enough lines that the reader merges repeats several times on the way.
    first = "5 6 0.5\n1 2\n2 3 2\n3 1 -0.0\n2 1\n1 1 7\n"
    middle = "2 3 9\n9 1 0.125\n1 2 nan\n3 1 inf\n5 6\n" * 1_000_000
    last = "3 1 1e-320\n1 2 4\n7 5\n"
    path = tmp_path / "repeats.txt"
    path.write_text(first + middle + last)
    got = DiGraph.read_edgelist(path, nodetype=nodetype)
    # Places from the first lines, weights from the last occurrence of each.
    expected = reference_graph(first + middle[: len(middle) // 1_000_000] + last, nodetype)
    assert snapshot(got) == snapshot(expected)
    check_native(got)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves terabytes of address space")
def test_memory_follows_distinct_edges_not_lines():
    # 30 million lines of one edge through a pipe (no file size to go by), with
    # the address space limited to 160 MB over what the interpreter holds:
    # keeping every line costs 240 MB.
    data = b"1 2\n" * 30_000_000
    code = """
        import resource, sys
        from norvane.di_graph import DiGraph
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + (160 << 20), resource.RLIM_INFINITY))
        g = DiGraph.read_edgelist("/dev/stdin", nodetype=int)
        print(g.edges(data="weight"))
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], input=data, capture_output=True,
                          timeout=120)
    assert done.stdout.decode().strip() == "[(1, 2, 1.0)]", done.stderr.decode()[-500:]


# ---------------------------------------------------------------- signals

@pytest.mark.parametrize("packed", [False, True])
def test_signal_handlers_do_not_break_a_read_from_a_fifo(tmp_path, packed):
    text = "".join(f"{i} {i * 7 % 1000} {i % 5}\n" for i in range(20000))
    source = tmp_path / "data"
    source.write_bytes(gzip.compress(text.encode()) if packed else text.encode())
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code = """
        import signal, sys
        from norvane.di_graph import DiGraph
        fired = []
        signal.signal(signal.SIGALRM, lambda *_: fired.append(1))
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)   # EINTR on every blocked read
        g = DiGraph.read_edgelist(sys.argv[1], nodetype=int)
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(len(fired) > 5, g.number_of_edges(), sum(w for _, _, w in g.edges(data="weight")))
    """
    writer = slow_writer(fifo, source, 4096, 0.005)
    done = python(code, fifo)
    writer.wait()
    g = reference_graph(text, int)
    assert done.stdout.split() == ["True", str(g.number_of_edges()), str(sum(w for _, _, w in g.edges(data="weight")))], \
        done.stderr


@pytest.mark.parametrize("packed", [False, True, None])   # None: no writer, open() waits
def test_ctrl_c_stops_a_read_that_waits(tmp_path, packed):
    source = tmp_path / "data"
    source.write_bytes(gzip.compress(TEXT.encode() * 100) if packed else TEXT.encode() * 100)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code = """
        import sys, time
        from norvane.di_graph import DiGraph
        print("reading", flush=True)
        try:
            DiGraph.read_edgelist(sys.argv[1])
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """
    # The writer holds the FIFO open once its data is written; without one, open() waits.
    writer = slow_writer(fifo, source, 64, 0.001, stall=60) if packed is not None else None
    reader = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), str(fifo)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline() == "reading\n"
        time.sleep(1.0)
        reader.send_signal(signal.SIGINT)
        out, err = reader.communicate(timeout=30)
        assert out == "interrupted\n", err
    finally:
        if writer:
            writer.kill()
            writer.wait()
        reader.kill()
        reader.wait()


# ---------------------------------------------------------------- the command line

def test_cli_reads_standard_input_plain_or_gzip(tmp_path):
    path = tmp_path / "edges.txt"
    path.write_text("# g\na b\nb c 2\nc a 0.5\na c\n")
    expected = subprocess.run([sys.executable, "-m", "norvane", "rank", str(path), "--format", "csv"],
                              capture_output=True, text=True)
    assert expected.returncode == 0, expected.stderr
    for data in (path.read_bytes(), gzip.compress(path.read_bytes())):
        got = subprocess.run([sys.executable, "-m", "norvane", "rank", "-", "--format", "csv"], input=data,
                             capture_output=True)
        assert got.returncode == 0, got.stderr
        assert got.stdout.decode() == expected.stdout


@pytest.mark.parametrize("option", ["--personalization", None])
def test_cli_endless_line_is_one_error_line(tmp_path, option):
    path = tmp_path / "edges.txt"
    path.write_text("a b\n")
    args = [str(path), "--personalization", "/dev/zero"] if option else ["/dev/zero"]
    done = subprocess.run([sys.executable, "-m", "norvane", "rank", *args], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1
    assert done.stderr.startswith("norvane: error: /dev/zero")
    assert "line longer than 64 MiB" in done.stderr
