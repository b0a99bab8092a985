"""A DiGraph shared by threads: one thread's call at a time, waits instead of
spurious errors, and failed changes that leave the graph exactly as it was.

The names below run Python code in __hash__ or __eq__ that sleeps, which lets
the GIL pass to another thread in the middle of a call on the graph.
"""

import sys
import threading
import time

import pytest

from norvane.di_graph import DiGraph
from norvane.engine import Ranker, rank
from norvane.pagerank import run_pagerank
from pagerank_helpers import result_of, run_python
from graph_helpers import check_native, name_to_id, snapshot

TIMEOUT = 20.0


class Gate:
    """A name whose __eq__ can hold a call open until another thread has started its own."""

    hold = None  # called from __eq__ while set

    def __init__(self, tag, h=None):
        self.tag, self.h = tag, h

    def __hash__(self):
        return hash(self.tag) if self.h is None else self.h

    def __eq__(self, other):
        if Gate.hold:
            Gate.hold(self)
        return isinstance(other, Gate) and self.tag == other.tag

    def __repr__(self):
        return f"Gate({self.tag!r})"


@pytest.fixture
def gate():
    yield Gate
    Gate.hold = None


def start(target):
    outcome = {}

    def run():
        try:
            outcome["value"] = target()
        except BaseException as exc:  # handed to the test thread
            outcome["error"] = exc

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def finish(thread, outcome):
    thread.join(TIMEOUT)
    assert not thread.is_alive(), "the other thread is stuck"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


A, B = Gate("a", h=7), Gate("b", h=7)


@pytest.mark.parametrize("other_change, expected", [
    (lambda g: g.add_node("x"), [A, B, "x"]),
    (lambda g: g.add_edge("x", Gate("a", h=7)), [A, B, "x"]),
    (lambda g: g.add_edges_from([("x", "y")]), [A, B, "x", "y"]),
    (lambda g: g.remove_node(Gate("a", h=7)), [B]),
    (lambda g: g.clear(), []),
])
def test_change_from_another_thread_waits_for_a_running_change(gate, other_change, expected):
    # b's lookup compares it with a (equal hashes); that comparison holds this
    # thread's change open until the other thread has started its own.
    g = DiGraph()
    g.add_node(Gate("a", h=7))
    go, started = threading.Event(), threading.Event()

    def hold(name):
        Gate.hold = None
        go.set()
        started.wait(TIMEOUT)
        time.sleep(0.05)

    def other():
        go.wait(TIMEOUT)
        started.set()
        other_change(g)
        return g.nodes()

    thread, outcome = start(other)
    Gate.hold = hold
    g.add_node(Gate("b", h=7))
    assert finish(thread, outcome) == expected
    check_native(g)


@pytest.mark.parametrize("read", [
    lambda g, n: g.id_of(n),
    lambda g, n: n in g,
    lambda g, n: list(g.successors(n)),
    lambda g, n: g.node(n).id,
    lambda g, n: g.has_edge(n, n),
    lambda g, n: [g.nodes(), g.number_of_nodes(), len(g), list(g)],
    lambda g, n: [g[n], n in g.nodes, g.out_degree(n), g.in_degree[n], list(g.out_degree)],
    lambda g, n: g.copy().nodes(),
    lambda g, n: g.subgraph([n]).nodes(),
    # Rankings read the graph as its own reads do (their scores are dicts).
    lambda g, n: rank(g, warn=False).scores,
    lambda g, n: Ranker(g, threads=2).run(personalization=[n], warn=False).scores,
    lambda g, n: run_pagerank(g),
])
def test_reader_in_another_thread_waits_for_a_running_change(gate, read):
    # The change puts "n" into the name index, then inserts c, whose equal hash
    # makes the index compare it with a: the first comparison made once "n" is
    # in the index holds the change open while "n" has an index entry but no
    # node yet.
    n = "n"
    g = DiGraph([(Gate("a", h=7), "z")])
    go, started = threading.Event(), threading.Event()

    def hold(name):
        if any(key is n for key in name_to_id(g)):
            Gate.hold = None
            go.set()
            started.wait(TIMEOUT)
            time.sleep(0.05)

    def reader():
        go.wait(TIMEOUT)
        started.set()
        return read(g, "n"), g.nodes()

    Gate.hold = hold
    thread, outcome = start(reader)
    g.add_nodes_from([n, Gate("c", h=7)])
    Gate.hold = None
    assert go.is_set(), "no comparison held the change with n in the index"
    value, nodes = finish(thread, outcome)
    assert nodes == [Gate("a"), "z", "n", Gate("c")]
    if isinstance(value, dict):
        assert list(value) == nodes
    check_native(g)


def test_change_from_a_name_in_the_same_thread_still_raises(gate):
    g = DiGraph([(Gate("a", h=7), "z")])
    seen = []

    def hold(name):
        Gate.hold = None
        seen.append(g.id_of("z"))   # a read from within the change goes through
        g.add_node("x")

    Gate.hold = hold
    with pytest.raises(RuntimeError, match="cannot change a DiGraph from code that runs while it is being changed"):
        g.add_node(Gate("b", h=7))
    assert seen == [1]
    assert g.nodes() == [Gate("a"), "z"]
    # The failed change released the graph: this thread and others can change it again.
    g.add_node("x")
    thread, outcome = start(lambda: g.add_node("y"))
    finish(thread, outcome)
    assert g.nodes() == [Gate("a"), "z", "x", "y"]


class Yielding:
    """A name whose hash gives the GIL away, so that calls of several threads interleave."""

    def __init__(self, thread, i):
        self.key = (thread, i)

    def __hash__(self):
        time.sleep(0)
        return hash(self.key)

    def __eq__(self, other):
        return isinstance(other, Yielding) and self.key == other.key

    def __repr__(self):
        return f"Yielding{self.key}"


def test_threads_changing_and_reading_one_graph():
    g = DiGraph()
    n_threads, n_edges = 4, 60
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        def work(t):
            for i in range(n_edges):
                u, v = Yielding(t, i), Yielding(t, i + 1)
                g.add_edge(u, v, float(i))
                assert list(g.successors(u)) == [v]
                assert g.id_of(v) > g.id_of(u)
                if i % 3 == 2:
                    g.remove_edge(u, v)
                    g.add_edges_from([(u, v, float(i))])
                if i % 5 == 4:
                    g.add_nodes_from([Yielding(t, -i)])
                    g.remove_node(Yielding(t, -i))
        threads = [start(lambda t=t: work(t)) for t in range(n_threads)]
        for thread, outcome in threads:
            finish(thread, outcome)
    finally:
        sys.setswitchinterval(old_interval)
    check_native(g)
    assert g.number_of_edges() == n_threads * n_edges
    for t in range(n_threads):
        path = [Yielding(t, i) for i in range(n_edges + 1)]
        assert [list(g.successors(u)) for u in path[:-1]] == [[v] for v in path[1:]]
        assert [g.edge(u, v).weight for u, v in zip(path, path[1:])] == [float(i) for i in range(n_edges)]


class Brittle:
    """Existing node a and new node b share a hash, so the name index compares them.
    While armed with (graph, d), the first comparison made once d is in the graph's
    index raises, and from then on hashing d raises, so an undo that hashed d again
    would fail."""

    armed = None
    broken = False

    def __init__(self, tag, h=None):
        self.tag, self.h = tag, h

    def __hash__(self):
        if Brittle.broken and self.tag == "d":
            raise LookupError("hash of d fails now")
        return hash(self.tag) if self.h is None else self.h

    def __eq__(self, other):
        if Brittle.armed and not Brittle.broken:
            g, d = Brittle.armed
            if any(key is d for key in name_to_id(g)):
                Brittle.broken = True
                raise ArithmeticError("== fails")
        return isinstance(other, Brittle) and self.tag == other.tag

    def __repr__(self):
        return f"Brittle({self.tag!r})"


@pytest.mark.parametrize("change", [
    lambda g, d, b: g.add_nodes_from([d, b]),
    lambda g, d, b: g.add_edge(d, b, 2.0),
    lambda g, d, b: g.add_edges_from([("z", d), (d, b, 0.5)]),
    lambda g, d, b: g.add_edges_from([(d, "y")] * 20 + [(f"n{i}", "y") for i in range(20)] + [(b, d)]),
])
def test_failed_change_leaves_the_graph_exactly_as_it_was(change):
    a = Brittle("a", h=7)
    g = DiGraph([(a, "z", 3.0), ("z", a)])
    g.remove_edge("z", a)
    g.add_node("y")
    before = snapshot(g)
    d = Brittle("d")
    Brittle.armed, Brittle.broken = (g, d), False
    try:
        with pytest.raises(ArithmeticError):
            change(g, d, Brittle("b", h=7))
        assert Brittle.broken
    finally:
        Brittle.armed, Brittle.broken = None, False
    assert snapshot(g) == before
    check_native(g)


def test_fork_while_another_thread_holds_the_graph():
    # The child has no thread to finish that call: the graph must not stay held there.
    report = result_of(run_python("""
        import os, threading, time, warnings
        from norvane.di_graph import DiGraph
        warnings.simplefilter("ignore", DeprecationWarning)   # fork() with threads running

        entered, release = threading.Event(), threading.Event()

        class Slow:
            def __hash__(self):
                return 7
            def __eq__(self, other):
                entered.set()
                release.wait(30)
                return False

        g = DiGraph([(Slow(), "z")])
        worker = threading.Thread(target=lambda: g.add_node(Slow()))
        worker.start()
        entered.wait(30)
        pid = os.fork()
        if pid == 0:
            g.add_edge("x", "y")
            ok = g.nodes()[1:] == ["z", "x", "y"] and list(g.successors("x")) == ["y"]
            os._exit(0 if ok else 3)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.01)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            status = -1
        release.set()
        worker.join()
        g.add_node("after")
        report(status=status, nodes=len(g))
        """))
    assert report["status"] == 0
    assert report["nodes"] == 4
