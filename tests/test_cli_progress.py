"""norvane rank's progress as a person sees it: the command runs with stderr
on a pseudo-terminal (stdout on a pipe, as in `norvane rank big.txt > out`),
and what the terminal would show is replayed from the bytes it received."""

import fcntl
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

import numpy as np
import pytest

from norvane._progress_display import run_fraction

COLUMNS = 120
SUMMARY = [
    r"\d+ nodes, \d+ edges, loaded in \d+\.\d{3} s, ranked in \d+\.\d{3} s",
    r"\d+ iterations, last change \S+, threshold \S+: converged",
]
# A ring-like graph that the iteration needs a second or so for on one
# thread: its slow modes shrink by about alpha per iteration.
RANK = ["--threads", "1", "--alpha", "0.95", "--tol", "1e-13", "--max-iter", "1000"]


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    """About 3M edges with str names, 35 MB: a load of a second or so."""
    rng = np.random.default_rng(5)
    n_edges, n_nodes = 3_000_000, 300_000
    src = rng.integers(0, n_nodes, n_edges)
    dst = (src + rng.integers(1, 30, n_edges)) % n_nodes
    path = tmp_path_factory.mktemp("progress") / "big.txt"
    path.write_text("".join(f"n{u} n{v}\n" for u, v in zip(src.tolist(), dst.tolist())))
    return path


class Run:
    def __init__(self, returncode, stdout, terminal):
        self.returncode = returncode
        self.stdout = stdout
        self.terminal = terminal  # the bytes the terminal received, in order


def run_on_terminal(*args, interrupt_after=None):
    """The CLI with stderr on a pseudo-terminal COLUMNS wide and stdout on a pipe."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, COLUMNS, 0, 0))
    proc = subprocess.Popen([sys.executable, "-m", "norvane", "rank", *map(str, args)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    received = []

    def drain():
        while True:
            try:
                data = os.read(master, 1 << 16)
            except OSError:  # EIO once the last writer closed the terminal
                return
            if not data:
                return
            received.append(data)

    reader = threading.Thread(target=drain)
    reader.start()
    if interrupt_after is not None:
        deadline = time.monotonic() + 60
        while not interrupt_after(b"".join(received)) and time.monotonic() < deadline:
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
    stdout = proc.stdout.read()
    proc.wait(timeout=120)
    reader.join(timeout=60)
    os.close(master)
    return Run(proc.returncode, stdout.decode(), b"".join(received).decode())


def screen(received):
    """The lines a terminal shows after received: \\r returns to the line's
    start, later characters overwrite earlier ones, \\n ends the line."""
    lines, line, column = [], [], 0
    for char in received:
        if char == "\r":
            column = 0
        elif char == "\n":
            lines.append("".join(line).rstrip())
            line, column = [], 0
        else:
            assert char == "\x1b" or char.isprintable(), repr(char)
            assert char != "\x1b", "no escape sequences expected"
            if column < len(line):
                line[column] = char
            else:
                line.append(char)
            column += 1
    if line:
        lines.append("".join(line).rstrip())
    return lines


def frames(received, name):
    """The successive drawings of one bar."""
    return [part for part in re.split(r"[\r\n]", received) if part.startswith(f"{name}:")]


def assert_summary(lines):
    assert len(lines) == len(SUMMARY), lines
    for line, pattern in zip(lines, SUMMARY):
        assert re.fullmatch(pattern, line), line


def mib(path):
    return f"{path.stat().st_size / (1 << 20):.1f}"


def test_bars_advance_and_clear_while_stdout_stays_clean(big_file):
    plain = subprocess.run([sys.executable, "-m", "norvane", "rank", big_file, *RANK,
                            "--format", "csv", "--top", "50"], capture_output=True, text=True)
    run = run_on_terminal(big_file, *RANK, "--format", "csv", "--top", "50")
    assert run.returncode == plain.returncode == 0, run.terminal
    # The data is the same, on or off a terminal, and nothing else is on stdout.
    assert run.stdout == plain.stdout
    rows = run.stdout.splitlines()
    assert rows[0] == "rank,node,score" and len(rows) == 51
    assert all(re.fullmatch(rf"{k},n\d+,\S+", row) for k, row in enumerate(rows[1:], 1))

    loading = frames(run.terminal, "loading")
    total = re.escape(f"{mib(big_file)}M")
    done = [float(m.group(1)) for m in
            (re.search(rf"\| ([\d.]+)M/{total} \[", frame) for frame in loading) if m]
    assert len(set(done)) >= 3 and done == sorted(done), loading
    assert re.match(rf"loading: 100%\|█+\| {total}/{total} .*building the graph\]", loading[-1])
    ranking = frames(run.terminal, "ranking")
    shown = [int(m.group(1)) for m in
             (re.search(r"iteration (\d+), change \S+, threshold 3\.00e-08", f) for f in ranking) if m]
    assert len(shown) >= 3 and shown == sorted(shown), ranking
    percent = [int(re.match(r"ranking: +(\d+)%", f).group(1)) for f in ranking]
    assert percent == sorted(percent) and percent[-1] >= 50
    assert all(len(frame) <= COLUMNS for frame in loading + ranking)
    # Each bar is wiped when it ends: the terminal is left with the summary alone.
    assert_summary(screen(run.terminal))


def test_without_a_terminal_stderr_has_the_summary_alone(big_file):
    # Nor is the bar library loaded.
    code = ("import sys; from norvane.cli import main; status = main(sys.argv[1:]); "
            "print('tqdm' in sys.modules, file=sys.stderr); sys.exit(status)")
    plain = subprocess.run([sys.executable, "-c", code, "rank", big_file, *RANK],
                           capture_output=True, text=True)
    assert plain.returncode == 0
    *summary, loaded = plain.stderr.splitlines()
    assert_summary(summary)
    assert loaded == "False" and "\r" not in plain.stderr


def test_quiet_shows_nothing_on_a_terminal(big_file):
    run = run_on_terminal(big_file, *RANK, "--quiet", "--top", "3")
    assert run.returncode == 0 and run.terminal == ""
    assert len(run.stdout.splitlines()) == 4


def test_verbose_prints_lines_for_the_load_and_each_iteration(big_file):
    plain = subprocess.run([sys.executable, "-m", "norvane", "rank", big_file, *RANK,
                            "--verbose", "--top", "3"], capture_output=True, text=True)
    assert plain.returncode == 0, plain.stderr
    lines = plain.stderr.splitlines()
    loads = [line for line in lines if line.startswith("loading: ")]
    assert loads and loads[-1] == f"loading: {mib(big_file)} MiB of {mib(big_file)} MiB read"
    iterations = [line for line in lines if line.startswith("iteration ")]
    assert all(re.fullmatch(r"iteration \d+: change \S+, threshold 3\.000e-08", line)
               for line in iterations)
    count = int(re.search(r"^(\d+) iterations", lines[-1]).group(1))
    assert [int(line.split()[1][:-1]) for line in iterations] == list(range(1, count + 1))
    assert lines[:len(loads)] == loads and lines[len(loads):-2] == iterations
    assert_summary(lines[-2:])


@pytest.mark.parametrize("while_", ["loading", "ranking"])
def test_ctrl_c_clears_the_bar_and_says_so(big_file, while_):
    run = run_on_terminal(big_file, *RANK, interrupt_after=lambda seen: f"{while_}:".encode() in seen
                          and b"%|" in seen.rsplit(f"{while_}:".encode(), 1)[-1])
    assert run.returncode == 130, run.terminal
    assert screen(run.terminal) == ["norvane: interrupted"]
    assert run.stdout == ""


@pytest.mark.parametrize("iteration, first, change, threshold, expected", [
    (1, 1.0, 1.0, 1e-6, 0.01),          # the first step: only the iterations count
    (10, 1.0, 1e-3, 1e-6, 0.5),         # half way down on a log scale
    (10, 1.0, 1e-7, 1e-6, 1.0),         # past the threshold
    (50, 1.0, 0.5, 1e-6, 0.5),          # slow change: the iterations lead
    (10, 1.0, float("nan"), 1e-6, 0.1),  # NaN: iterations only
    (10, 1.0, 1e-3, 0.0, 0.1),          # tol 0 never converges
])
def test_run_fraction(iteration, first, change, threshold, expected):
    assert run_fraction(iteration, 100, first, change, threshold) == pytest.approx(expected)


@pytest.mark.parametrize("mode", ["bars", "lines"])
def test_each_phase_is_shown_in_turn(tmp_path, capfd, monkeypatch, mode):
    # In process, with the phases' delays at 0 and a chunk of two rows, so
    # that a tiny graph shows every phase: read, sort, rank, write.
    from norvane import _progress_display, cli

    monkeypatch.setattr(cli, "choose_mode", lambda *args, **kwargs: mode)
    monkeypatch.setattr(_progress_display, "_PHASE_DELAY", 0.0)
    monkeypatch.setattr(_progress_display, "_LOAD_LINE_INTERVAL", 0.0)
    monkeypatch.setattr(cli, "CHUNK_ROWS", 2)
    path = tmp_path / "g.txt"
    path.write_text("a b\nb c\nc a\nc d\nd e\n")
    assert cli.main(["rank", str(path), "--format", "csv"]) == 0
    captured = capfd.readouterr()
    assert len(captured.out.splitlines()) == 6
    parts = [part for part in re.split(r"[\r\n]", captured.err) if part.strip()]
    phases = ["ranking" if part.startswith("iteration ") else part.split(":")[0]
              for part in parts[:-2]]
    # Each phase's drawings (or lines) come together, in the order the phases run.
    order = [phase for k, phase in enumerate(phases) if k == 0 or phases[k - 1] != phase]
    assert order == ["loading", "sorting", "ranking", "writing"], phases
    assert_summary(parts[-2:])
    if mode == "lines":
        assert parts[phases.index("sorting")].startswith("sorting: the edges into rows in ")
        assert [part for part in parts if part.startswith("writing")] == [
            "writing: 2 of 5 rows", "writing: 4 of 5 rows", "writing: 5 of 5 rows"]
    else:
        assert all(re.fullmatch(r"writing: +\d+%\|.*\| [\d.]+/5\.00 \[.* rows/s\]", part)
                   for part in parts if part.startswith("writing"))
        # Every bar is wiped when its phase ends: the summary alone is left.
        assert_summary([line for line in screen(captured.err) if line])
