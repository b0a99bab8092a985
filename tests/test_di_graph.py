"""Tests of norvane.di_graph: the graph's Python interface and its native records."""

import array
import gc
import gzip
import inspect
import itertools
import math
import os
import pathlib
import random
import re
import subprocess
import sys
import weakref

import pytest

from norvane.di_graph import DiEdge, DiGraph, DiNode
from graph_helpers import bits, check_native, name_to_id, native_view, read_pointer, reference_graph, snapshot

# The SNAP graphs shipped beside the repository (../shared/data), or wherever
# NORVANE_SNAP_DIR points; the tests that need them skip without them.
DATA = pathlib.Path(os.environ.get("NORVANE_SNAP_DIR")
                    or pathlib.Path(__file__).resolve().parents[2] / "shared" / "data")


# ---------------------------------------------------------------- helpers

class Model:
    """A plain-Python copy of the graph's rules: ids, list orders, replacement."""

    def __init__(self):
        self.ids = {}          # name -> id (a dict keeps the first of equal names)
        self.slots = []        # id -> name or None
        self.out = {}          # id -> [target ids] in insertion order
        self.inn = {}          # id -> [source ids]
        self.weight = {}       # (s, t) -> weight

    def add_node(self, n):
        if n not in self.ids:
            self.ids[n] = len(self.slots)
            self.slots.append(n)
            self.out[self.ids[n]] = []
            self.inn[self.ids[n]] = []

    def add_edge(self, u, v, w=1.0):
        self.add_node(u)
        self.add_node(v)
        s, t = self.ids[u], self.ids[v]
        if (s, t) not in self.weight:
            self.out[s].append(t)
            self.inn[t].append(s)
        self.weight[s, t] = float(w)

    def _unlink(self, s, t):
        del self.weight[s, t]
        self.out[s].remove(t)
        self.inn[t].remove(s)

    def remove_edge(self, u, v):
        self._unlink(self.ids[u], self.ids[v])

    def remove_node(self, n):
        i = self.ids.pop(n)
        for t in list(self.out[i]):
            self._unlink(i, t)
        for s in list(self.inn[i]):
            self._unlink(s, i)
        del self.out[i], self.inn[i]
        self.slots[i] = None

    def expected(self):
        live = [n for n in self.slots if n is not None]
        name = self.slots
        return (
            live,
            [(name[s], name[t], bits(self.weight[s, t]))
             for s in range(len(name)) if name[s] is not None for t in self.out[s]],
            [self.ids[n] for n in live],
            [[name[t] for t in self.out[self.ids[n]]] for n in live],
            [[name[s] for s in self.inn[self.ids[n]]] for n in live],
            len(self.slots),
            len(live),
            len(self.weight),
        )


# ---------------------------------------------------------------- layout

def test_type_layout():
    # The ranking module checks these sizes when it starts.
    assert (DiNode.__basicsize__, DiEdge.__basicsize__, DiGraph.__basicsize__) == (32, 40, 48)
    assert DiNode.__itemsize__ == DiEdge.__itemsize__ == DiGraph.__itemsize__ == 0
    for t in (DiNode, DiEdge, DiGraph):
        assert t.__module__ == "norvane.di_graph"
    assert DiGraph.__weakrefoffset__ == 32


@pytest.mark.parametrize("handle_type", [DiNode, DiEdge])
def test_handles_are_not_constructible(handle_type):
    with pytest.raises(TypeError):
        handle_type()


def test_text_signatures():
    assert str(inspect.signature(DiGraph)) == "(edges=None)"
    assert str(inspect.signature(DiGraph.add_edge)) == "(self, u, v, /, weight=1.0)"
    assert str(inspect.signature(DiGraph.from_arrays)) == "(sources, targets, weights=None, *, duplicates='last')"
    # nodes, edges, in_degree and out_degree are views (test_graph_views.py).
    for name in ("add_node", "add_nodes_from", "add_edges_from", "add_edges_from_arrays", "remove_node",
                 "remove_edge", "has_node", "has_edge", "number_of_nodes", "number_of_edges",
                 "successors", "predecessors", "node", "edge", "id_of", "clear", "copy", "reverse",
                 "subgraph", "is_directed", "size", "get_edge_data", "nbunch_iter", "neighbors", "has_successor",
                 "has_predecessor", "order", "add_weighted_edges_from", "remove_edges_from", "remove_nodes_from"):
        inspect.signature(getattr(DiGraph, name))
    assert DiGraph.read_edgelist.__doc__.startswith("read_edgelist(path, *, nodetype=str")


# ---------------------------------------------------------------- ids and order

def test_ids_and_list_order_through_removals_and_re_adds():
    g = DiGraph([("a", "b"), ("c", "b", 2.0), ("b", "b"), ("d", "b"), ("b", "a")])
    assert g.nodes() == ["a", "b", "c", "d"]
    assert [g.id_of(n) for n in "abcd"] == [0, 1, 2, 3]
    assert list(g.predecessors("b")) == ["a", "c", "b", "d"]
    assert list(g.successors("b")) == ["b", "a"]

    g.add_edge("a", "b", weight=5)       # replacement keeps the place
    assert list(g.predecessors("b")) == ["a", "c", "b", "d"]
    assert g.edge("a", "b").weight == 5.0 and type(g.edge("a", "b").weight) is float

    g.remove_edge("c", "b")              # the others keep their order
    assert list(g.predecessors("b")) == ["a", "b", "d"]
    g.add_edge("c", "b")                 # a re-added edge goes to the end
    assert list(g.predecessors("b")) == ["a", "b", "d", "c"]

    g.remove_node("a")
    assert list(g.predecessors("b")) == ["b", "d", "c"]
    assert list(g.successors("b")) == ["b"]
    g.add_edge("b", "a")                 # a re-added node takes a new id
    assert g.id_of("a") == 4
    assert g.nodes() == ["b", "c", "d", "a"]
    assert (len(g), g.slot_count) == (4, 5)
    assert g.edges(data="weight") == [("b", "b", 1.0), ("b", "a", 1.0), ("c", "b", 1.0), ("d", "b", 1.0)]
    assert (g.in_degree("b"), g.out_degree("b")) == (3, 2)
    check_native(g)


def test_add_edge_creates_u_before_v_and_self_loops():
    g = DiGraph()
    g.add_edge("v", "u")
    g.add_edge("x", "x")
    assert [g.id_of(n) for n in ("v", "u", "x")] == [0, 1, 2]
    assert list(g.successors("x")) == list(g.predecessors("x")) == ["x"]
    assert (g.in_degree("x"), g.out_degree("x")) == (1, 1)
    check_native(g)


def test_equal_names_are_one_node_and_the_first_object_stays():
    g = DiGraph()
    g.add_edge(1, 1.0)
    g.add_edge(True, 2)
    assert g.nodes() == [1, 2] and type(g.nodes()[0]) is int
    assert g.edges(data="weight") == [(1, 1, 1.0), (1, 2, 1.0)]
    assert g.has_edge(1.0, True)


def test_weights_stored_as_given():
    g = DiGraph()
    cases = [0.0, -0.0, -2.5, math.inf, -math.inf, math.nan, 5e-324, 3, True, 2**60]
    for i, w in enumerate(cases):
        g.add_edge(i, "t", w)
    got = [w for _, _, w in g.edges(data="weight")]
    assert all(type(w) is float for w in got)
    assert [bits(w) for w in got] == [bits(float(w)) for w in cases]


def test_slots_after_removals_and_clear():
    g = DiGraph((i, i + 1) for i in range(5))
    store = read_pointer(id(g) + 16)
    g.remove_node(2)
    g.remove_node(0)
    assert (len(g), g.slot_count) == (4, 6)
    assert g.nodes() == [1, 3, 4, 5] and 2 not in g and not g.has_node(0)
    assert native_view(g)[1][0] is None and native_view(g)[1][2] is None
    g.add_node(2)
    assert g.id_of(2) == 6
    check_native(g)
    g.clear()
    assert (len(g), g.slot_count, g.number_of_edges()) == (0, 0, 0)
    assert read_pointer(id(g) + 16) == store
    g.add_node("new")
    assert g.id_of("new") == 0


@pytest.mark.parametrize("seed", range(6))
def test_random_operations_against_model(seed):
    rng = random.Random(seed)
    g, m = DiGraph(), Model()
    names = list(range(12)) + ["a", "b", (1, 2), 3.5, frozenset({1})]
    for step in range(600):
        op = rng.random()
        u, v = rng.choice(names), rng.choice(names)
        if op < 0.45:
            w = rng.choice([1.0, 0.5, -1.0, 0.0, 7, math.inf])
            g.add_edge(u, v, w)
            m.add_edge(u, v, w)
        elif op < 0.55:
            batch = [(rng.choice(names), rng.choice(names), rng.random()) for _ in range(rng.randrange(12))]
            g.add_edges_from(batch)
            for e in batch:
                m.add_edge(*e)
        elif op < 0.62:
            g.add_nodes_from([u, v, u])
            m.add_node(u)
            m.add_node(v)
        elif op < 0.8:
            if u in m.ids and v in m.ids and (m.ids[u], m.ids[v]) in m.weight:
                g.remove_edge(u, v)
                m.remove_edge(u, v)
            else:
                with pytest.raises(KeyError):
                    g.remove_edge(u, v)
        elif op < 0.9:
            if u in m.ids:
                g.remove_node(u)
                m.remove_node(u)
            else:
                with pytest.raises(KeyError):
                    g.remove_node(u)
        else:
            assert g.has_edge(u, v) == (u in m.ids and v in m.ids and (m.ids[u], m.ids[v]) in m.weight)
        if step % 50 == 0:
            assert snapshot(g) == m.expected()
    assert snapshot(g) == m.expected()
    assert list(g) == m.expected()[0]
    check_native(g)


def test_many_edges_through_the_index():
    # Enough edges for several index resizes and record chunks, then removals
    # that shift index entries and reuse freed records.
    g = DiGraph()
    n = 300
    edges = [(i, (i * 7 + k) % n) for i in range(n) for k in range(40)]
    g.add_edges_from(edges)
    assert g.number_of_edges() == len(set(edges))
    for k, (i, j) in enumerate(edges):
        if k % 3 == 0 and g.has_edge(i, j):
            g.remove_edge(i, j)
    first = {}
    for k, e in enumerate(edges):
        first.setdefault(e, k)
    kept = {e for k, e in enumerate(edges) if first[e] % 3 != 0}
    assert all(g.has_edge(*e) for e in kept) and g.number_of_edges() == len(kept)
    assert [(u, v) for u, v, _ in g.edges(data="weight")] == sorted(kept, key=lambda e: (g.id_of(e[0]), first[e]))
    g.add_edges_from((j, i, 2.0) for i, j in edges[::3])
    check_native(g)


# ---------------------------------------------------------------- handles and iteration

def test_node_and_edge_handles():
    g = DiGraph([("a", "b", 2.5)])
    n, e = g.node("b"), g.edge("a", "b")
    assert (n.name, n.id, n.graph) == ("b", 1, g)
    assert (e.source, e.target, e.weight, e.graph) == ("a", "b", 2.5, g)
    assert repr(n) == "<DiNode 'b' id=1>"
    assert repr(e) == "<DiEdge 'a' -> 'b' weight=2.5>"
    with pytest.raises(AttributeError):
        n.name = "c"
    with pytest.raises(AttributeError):
        e.weight = 1.0
    g.add_edge("a", "b", 4.0)
    assert e.weight == 4.0                     # resolved at each read
    g.remove_edge("a", "b")
    for attr in ("source", "target", "weight"):
        with pytest.raises(RuntimeError, match="removed"):
            getattr(e, attr)
    assert n.name == "b"
    g.remove_node("b")
    for attr in ("name", "id"):
        with pytest.raises(RuntimeError, match="removed"):
            getattr(n, attr)
    assert "removed" in repr(n) and "removed" in repr(e)
    with pytest.raises(KeyError):
        g.node("b")
    with pytest.raises(KeyError):
        g.edge("a", "b")


def test_handles_keep_their_graph_alive():
    g = DiGraph([(1, 2)])
    ref = weakref.ref(g)
    e = g.edge(1, 2)
    del g
    gc.collect()
    assert ref() is not None and e.weight == 1.0 and e.graph.nodes() == [1, 2]


def test_iteration_and_changes_during_it():
    g = DiGraph([(3, 1), (1, 2)])
    g.remove_node(1)
    assert list(g) == [3, 2]
    it = iter(g)
    assert next(it) == 3
    g.add_node(9)
    with pytest.raises(RuntimeError, match="changed during iteration"):
        next(it)
    it = iter(g)
    assert list(it) == [3, 2, 9] and list(it) == []


def test_repr_len_contains():
    g = DiGraph([(1, 2)])
    assert repr(g) == "<DiGraph with 2 nodes and 1 edges>"
    assert len(g) == g.number_of_nodes() == 2 and 1 in g and 5 not in g
    with pytest.raises(TypeError):
        [] in g


# ---------------------------------------------------------------- bad input

def _bad_weight():
    class W:
        def __float__(self):
            raise ArithmeticError("bad float")
    return W()


def _failing_iterable():
    yield (10, 11)
    raise LookupError("midway")


@pytest.mark.parametrize("call, error, message", [
    (lambda g: g.add_node([]), TypeError, "unhashable"),
    (lambda g: g.add_nodes_from([7, 8, {}]), TypeError, "unhashable"),
    (lambda g: g.add_nodes_from(5), TypeError, "not iterable"),
    (lambda g: g.add_edge([], 1), TypeError, "unhashable"),
    (lambda g: g.add_edge("new", []), TypeError, "unhashable"),
    (lambda g: g.add_edge("new", "b", "1.0"), TypeError, "real number, not str"),
    (lambda g: g.add_edge("new", "b", None), TypeError, "real number, not NoneType"),
    (lambda g: g.add_edge("new", "b", 1j), TypeError, "real number, not complex"),
    (lambda g: g.add_edge("new", "b", 10**400), OverflowError, "too large"),
    (lambda g: g.add_edge("new", "b", _bad_weight()), ArithmeticError, "bad float"),
    (lambda g: g.add_edge("new", "b", weight=1.0, extra=2), TypeError, "unexpected keyword argument 'extra'"),
    (lambda g: g.add_edge("new"), TypeError, "missing required argument 'v'"),
    (lambda g: g.add_edges_from([(1, 2), (3, [])]), TypeError, "unhashable"),
    (lambda g: g.add_edges_from([(1, 2), (3,)]), ValueError, "edge 1 has 1 items"),
    (lambda g: g.add_edges_from([(1, 2), [3, 4, 5, 6]]), ValueError, "edge 1 has 4 items"),
    (lambda g: g.add_edges_from([(1, 2), 5]), TypeError, "edge 1 must be a"),
    (lambda g: g.add_edges_from([(1, 2, "w")]), TypeError, "real number"),
    (lambda g: g.add_edges_from(_failing_iterable()), LookupError, "midway"),
    (lambda g: g.remove_node("zz"), KeyError, "'zz'"),
    (lambda g: g.remove_edge("a", "zz"), KeyError, r"\('a', 'zz'\)"),
    (lambda g: g.remove_edge("b", "a"), KeyError, r"\('b', 'a'\)"),
    (lambda g: g.remove_edge("a"), TypeError, "exactly 2 arguments"),
    (lambda g: list(g.successors("zz")), KeyError, "zz"),
    (lambda g: list(g.predecessors("zz")), KeyError, "zz"),
    (lambda g: g.in_degree(99), KeyError, "99"),
    (lambda g: g.id_of([]), TypeError, "unhashable"),
    (lambda g: g.__init__([(1, 2), (3, [])]), TypeError, "unhashable"),
    (lambda g: g.__init__(5), TypeError, "not iterable"),
    (lambda g: g.add_edges_from_arrays(["a", "b"], [2, 3]), TypeError, "sources must hold integers, not dtype <U1"),
    (lambda g: g.add_edges_from_arrays(array.array("d", [1]), array.array("q", [2])), TypeError, "format 'd'"),
    (lambda g: g.add_edges_from_arrays(array.array("q", [1]), array.array("f", [2])), TypeError, "targets"),
    (lambda g: g.add_edges_from_arrays(array.array("q", [1, 2]), array.array("q", [2])), ValueError, "length"),
    (lambda g: g.add_edges_from_arrays(array.array("i", [1]), array.array("i", [2]), ["x"]),
     TypeError, "weights must hold real numbers, not dtype <U1"),
    (lambda g: g.add_edges_from_arrays(memoryview(b"\0" * 16).cast("q", (1, 2)), array.array("q", [1, 2])),
     ValueError, "one-dimensional"),
])
def test_bad_input_leaves_graph_unchanged(call, error, message):
    g = DiGraph([("a", "b", 0.5), ("b", "b")])
    g.add_node("c")
    g.remove_node("c")
    before = snapshot(g)
    with pytest.raises(error, match=message):
        call(g)
    assert snapshot(g) == before
    check_native(g)


def test_key_errors_carry_the_key():
    g = DiGraph([("a", "b")])
    with pytest.raises(KeyError) as info:
        g.remove_edge("a", "zz")
    assert info.value.args == (("a", "zz"),)
    with pytest.raises(KeyError) as info:
        g.remove_node(("t", 1))
    assert info.value.args == (("t", 1),)


class Hostile:
    """A name whose __hash__ or __eq__ runs code chosen by the test."""

    action = None

    def __init__(self, tag, h=None):
        self.tag, self.h = tag, h

    def __hash__(self):
        if Hostile.action:
            Hostile.action("hash", self)
        return hash(self.tag) if self.h is None else self.h

    def __eq__(self, other):
        if Hostile.action:
            Hostile.action("eq", self)
        return isinstance(other, Hostile) and self.tag == other.tag

    def __repr__(self):
        return f"Hostile({self.tag!r})"


@pytest.fixture
def hostile():
    yield Hostile
    Hostile.action = None


@pytest.mark.parametrize("change", [
    lambda g: g.add_node("x"),
    lambda g: g.remove_node("a"),
    lambda g: g.remove_edge("a", "b"),
    lambda g: g.clear(),
    lambda g: g.__init__(),
])
def test_callbacks_cannot_change_the_graph_mid_change(hostile, change):
    g = DiGraph([("a", "b")])
    before = snapshot(g)
    seen = []

    def action(kind, obj):
        seen.append(kind)
        change(g)

    name = Hostile("h")
    Hostile.action = action
    with pytest.raises(RuntimeError, match="while it is being changed"):
        g.add_edges_from([("a", "c"), (name, "a")])
    Hostile.action = None
    assert seen and snapshot(g) == before


@pytest.mark.parametrize("batch", [
    lambda: ["plain", Hostile("b", h=7)],
    lambda: [Hostile("d", h=7), Hostile("b", h=7)],
], ids=["str, then a colliding name", "two colliding names"])
def test_failed_name_insertion_is_rolled_back_without_name_code(hostile, batch):
    # Names of one hash make the name index compare them with ==. Round k fails
    # the k-th comparison, for k = 1, 2, ... until the batch goes in. Every
    # failure must reach the caller and leave the graph as it was, and no name
    # code may run after it: taking out a name that already went in must not
    # hash or compare it. Some round must fail with a name of the batch already
    # in the index, or the rollback was never tried.
    failed_after_an_insertion = False
    for k in itertools.count(1):
        g = DiGraph()
        g.add_node(Hostile("a", h=7))
        before = snapshot(g)
        names = batch()
        comparisons, inserted, late = 0, None, []

        def action(kind, obj):
            nonlocal comparisons, inserted
            if inserted is not None:
                late.append((kind, obj))
            elif kind == "eq":
                comparisons += 1
                if comparisons == k:
                    inserted = [n for n in names if any(key is n for key in name_to_id(g))]
                    raise ArithmeticError(f"comparison {k}")

        Hostile.action = action
        try:
            g.add_nodes_from(names)
        except ArithmeticError as exc:
            assert str(exc) == f"comparison {k}"
        else:
            assert inserted is None, f"comparison {k} failed and the batch went in"
        Hostile.action = None
        if inserted is None:
            break
        assert late == []
        assert snapshot(g) == before
        check_native(g)
        failed_after_an_insertion |= bool(inserted)
    assert failed_after_an_insertion
    assert g.nodes() == [Hostile("a"), *names]
    check_native(g)


def test_graph_changed_from_a_lookup_callback_does_not_crash(hostile):
    g = DiGraph([(Hostile("a"), "b")])

    def action(kind, obj):
        Hostile.action = None
        g.remove_node(Hostile("a"))

    Hostile.action = action
    with pytest.raises((KeyError, RuntimeError)):
        list(g.successors(Hostile("a")))
    assert g.nodes() == ["b"]


def test_tampered_name_index_is_an_error_not_a_crash():
    g = DiGraph([("a", "b")])
    name_to_id(g)["a"] = 99           # reachable only through ctypes or gc
    with pytest.raises(RuntimeError, match="maps to no node"):
        list(g.successors("a"))
    name_to_id(g)["a"] = 0


# ---------------------------------------------------------------- bulk arrays

def test_from_arrays():
    np = pytest.importorskip("numpy")
    pairs = np.array([[5, 6], [6, 7], [5, 6], [-1, 5], [2**40, 2**40]], dtype=np.int64)
    w = np.array([0.5, 1.5, 2.5, -1.0, math.nan])
    g = DiGraph.from_arrays(pairs[:, 0], pairs[:, 1], w)    # strided columns
    assert g.nodes() == [5, 6, 7, -1, 2**40]
    assert all(type(n) is int for n in g.nodes())
    assert [(u, v) for u, v, _ in g.edges(data="weight")] == [(5, 6), (6, 7), (-1, 5), (2**40, 2**40)]
    assert [bits(x) for _, _, x in g.edges(data="weight")] == [bits(2.5), bits(1.5), bits(-1.0), bits(math.nan)]
    ref = DiGraph()
    for (u, v), x in zip(pairs.tolist(), w.tolist()):
        ref.add_edge(u, v, x)
    assert snapshot(g) == snapshot(ref)
    check_native(g)

    g.add_edges_from_arrays(array.array("i", [7, 100]), array.array("i", [5, 5]))
    assert list(g.successors(7)) == [5] and g.id_of(100) == 5
    h = DiGraph.from_arrays(array.array("q"), array.array("q"))
    assert (len(h), h.number_of_edges()) == (0, 0)


def test_bulk_ids_first_hashed_then_direct():
    # Large ids seen early, before the loader's direct table covers them, must
    # still be one node each once it does.
    n = 300_000
    sources = array.array("q", [10**6, -3, 2**62] + list(range(n)) + [10**6, -3, 2**62, 999_999])
    targets = array.array("q", [999_999, 10**6, -3] + list(range(1, n + 1)) + [999_999, 10**6, -3, 0])
    g = DiGraph.from_arrays(sources, targets)
    assert len(g) == n + 5
    assert [g.id_of(k) for k in (10**6, 999_999, -3, 2**62, 0, 1, n)] == [0, 1, 2, 3, 4, 5, n + 4]
    assert g.number_of_edges() == n + 4
    assert list(g.successors(10**6)) == [999_999] and list(g.successors(999_999)) == [0]
    assert list(g.predecessors(10**6)) == [-3] and list(g.predecessors(-3)) == [2**62]


def _load_fresh(edges, start):
    src, dst, w = (array.array(c, col) for c, col in zip("qqd", zip(*edges)))
    return DiGraph.from_arrays(src, dst, w)


def _load_into_emptied(edges, start):
    # Nodes already there and records freed by removals; no edges left.
    g = DiGraph([(start[0], start[1]), (start[1], start[2])])
    g.remove_edge(start[0], start[1])
    g.remove_node(start[1])
    src, dst, w = (array.array(c, col) for c, col in zip("qqd", zip(*edges)))
    g.add_edges_from_arrays(src, dst, w)
    return g


@pytest.mark.parametrize("load", [
    _load_fresh,
    lambda edges, start: DiGraph(edges),
    _load_into_emptied,
])
@pytest.mark.parametrize("seed, n_names, n_edges", [(0, 3, 40), (1, 30, 2000), (2, 400, 3000), (3, 2000, 500)])
def test_bulk_load_then_changes_against_model(load, seed, n_names, n_edges):
    # Many repeats and self-loops: a repeated edge keeps the places of its first
    # occurrence and the weight of its last, in both lists.
    rng = random.Random(seed)
    skewed = lambda: min(int(rng.paretovariate(1.0)) - 1, n_names - 1)
    edges = [(skewed(), rng.randrange(n_names), rng.choice([1.0, -2.5, 0.0, rng.random()]))
             for _ in range(n_edges)]
    start = [n_names + 7, 3, n_names + 9]
    m = Model()
    if load is _load_into_emptied:
        m.add_edge(start[0], start[1])
        m.add_edge(start[1], start[2])
        m.remove_edge(start[0], start[1])
        m.remove_node(start[1])
    for e in edges:
        m.add_edge(*e)
    g = load(edges, start)
    assert snapshot(g) == m.expected()

    # The first changes on a freshly loaded graph: removals before and after
    # any lookup, replacements that keep the place, new edges.
    s0, t0, _ = edges[0]
    g.remove_node(t0)
    m.remove_node(t0)
    for _ in range(300):
        u, v = skewed(), rng.randrange(n_names)
        present = u in m.ids and v in m.ids and (m.ids[u], m.ids[v]) in m.weight
        assert g.has_edge(u, v) == present
        if present and rng.random() < 0.3:
            g.remove_edge(u, v)
            m.remove_edge(u, v)
        else:
            g.add_edge(u, v, 4.0)
            m.add_edge(u, v, 4.0)
    assert snapshot(g) == m.expected()
    check_native(g)


def test_arrays_into_a_graph_with_equal_names():
    g = DiGraph([(True, "x")])
    g.add_edges_from_arrays(array.array("q", [1, 2]), array.array("q", [2, 1]))
    assert g.nodes() == [True, "x", 2]
    assert g.edges(data="weight") == [(True, "x", 1.0), (True, 2, 1.0), (2, True, 1.0)]
    check_native(g)


# ---------------------------------------------------------------- read_edgelist

EDGE_LISTS = {
    "spaces": "1 2\n2 3\n3 1\n",
    "tabs_crlf_no_final_newline": "# c\r\n1\t2\r\n2\t3\t0.25\r\n3\t1",
    "mixed_whitespace_blank_lines": "\n  1 \t 2  \n\n\t\n2 1 -3e2\n   \n",
    "comments_everywhere": "# header\n1 2 # trailing\n#2 3\n 3 4 0.5#x\n",
    "weights": "1 2 inf\n2 3 -inf\n3 4 nan\n4 5 -0.0\n5 6 1e-320\n6 7 1_000.5\n7 8 +2\n8 9 1E3\n",
    "duplicates_replace": "1 2 1\n2 3 1\n1 2 5\n1 3\n1 2\n",
    "self_loops": "1 1\n2 2 3\n1 2\n",
    "int_spellings": "007 7\n+5 -5\n-0 0\n99999999999999999999999 1\n1_0 10\n",
    "unicode_names": "café niño 1\nniño café\n",
}


@pytest.mark.parametrize("case, nodetype", [(c, t) for c in sorted(EDGE_LISTS) for t in (str, int)
                                             if not (t is int and c == "unicode_names")])
@pytest.mark.parametrize("compress", [False, True])
def test_read_edgelist_matches_add_edge(tmp_path, case, nodetype, compress):
    text = EDGE_LISTS[case]
    path = tmp_path / ("g.txt.gz" if compress else "g.txt")
    data = text.encode()
    path.write_bytes(gzip.compress(data) if compress else data)
    got = DiGraph.read_edgelist(path, nodetype=nodetype)
    assert snapshot(got) == snapshot(reference_graph(text, nodetype))
    assert all(type(n) is nodetype for n in got.nodes())
    check_native(got)


@pytest.mark.parametrize("text, delimiter, comments", [
    ("a,b\nb, c ,0.5\n c,a\r\n", ",", "#"),
    ("a;;b;;2\nb;;a\n", ";;", "#"),
    ("x y|z w|3\n", "|", "#"),
    ("1 2 # not a comment\n", None, None),
    ("1 2 %x\n2 3\n", None, "%"),
    ("1 2 //c\n", None, "//"),
])
def test_read_edgelist_delimiter_and_comments(tmp_path, text, delimiter, comments):
    path = tmp_path / "g.txt"  # a .csv name would make its first record a header
    path.write_text(text)
    if comments is None and delimiter is None:
        with pytest.raises(ValueError, match="expected 2 or 3 fields, found 6"):
            DiGraph.read_edgelist(path, comments=None)
        return
    got = DiGraph.read_edgelist(str(path), delimiter=delimiter, comments=comments)
    assert snapshot(got) == snapshot(reference_graph(text, str, comments, delimiter))


def test_read_edgelist_long_lines_and_block_boundaries(tmp_path):
    rng = random.Random(3)
    lines = [f"{rng.randrange(10**6)}\t{rng.randrange(10**6)}\t{rng.random()!r}" for _ in range(40_000)]
    lines.insert(5000, "a" * (3 << 20) + " b")          # longer than the read buffer
    text = "\r\n".join(lines)
    path = tmp_path / "big.txt"
    path.write_text(text)
    assert snapshot(DiGraph.read_edgelist(bytes(path))) == snapshot(reference_graph(text))


@pytest.mark.parametrize("text, line, message", [
    ("1 2\n3\n", 2, "expected 2 or 3 fields, found 1"),
    ("# c\n1 2 3 4\n", 2, "expected 2 or 3 fields, found 4"),
    ("1 2\n\n1 x\n", 3, "invalid int 'x'"),
    ("1 2 abc\n", 1, "invalid weight 'abc'"),
    ("1 2 1.5.5\r\n", 1, "invalid weight '1.5.5'"),
    ("1 2 0x10\n", 1, "invalid weight '0x10'"),
    ("1\x002 3\n", 1, "invalid int"),
])
def test_read_edgelist_malformed_line(tmp_path, text, line, message):
    path = tmp_path / "bad.txt"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        DiGraph.read_edgelist(path, nodetype=int)
    assert str(info.value).startswith(f"{path}, line {line}: ")
    assert message in str(info.value)


def test_read_edgelist_bad_utf8_and_empty_field(tmp_path):
    path = tmp_path / "bad.txt"
    path.write_bytes(b"a b\nc \xff\n")
    with pytest.raises(ValueError, match=r", line 2: node name is not UTF-8: b'\\xff'"):
        DiGraph.read_edgelist(path)
    path.write_text("a,,b\n")
    with pytest.raises(ValueError, match="line 1: empty node name"):
        DiGraph.read_edgelist(path, delimiter=",")


def test_read_edgelist_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        DiGraph.read_edgelist(tmp_path / "missing.txt")
    assert info.value.filename == str(tmp_path / "missing.txt")
    with pytest.raises(IsADirectoryError):
        DiGraph.read_edgelist(tmp_path)
    data = gzip.compress(b"".join(b"%d %d\n" % (i, i + 1) for i in range(20000)))
    (tmp_path / "cut.gz").write_bytes(data[: len(data) // 2])
    with pytest.raises(OSError, match="cut.gz"):
        DiGraph.read_edgelist(tmp_path / "cut.gz")
    (tmp_path / "junk.gz").write_bytes(b"\x1f\x8b\x08\x00" + b"\xff" * 40)
    with pytest.raises(OSError, match="junk.gz"):
        DiGraph.read_edgelist(tmp_path / "junk.gz")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"nodetype": float}, ValueError, "nodetype must be str or int"),
    ({"nodetype": None}, ValueError, "nodetype must be str or int"),
    ({"comments": ""}, ValueError, "comments must not be empty"),
    ({"comments": 5}, TypeError, "comments must be a str or None"),
    ({"delimiter": ""}, ValueError, "delimiter must not be empty"),
    ({"bogus": 1}, TypeError, "unexpected keyword argument 'bogus'"),
])
def test_read_edgelist_bad_arguments(tmp_path, kwargs, error, message):
    path = tmp_path / "g.txt"
    path.write_text("1 2\n")
    with pytest.raises(error, match=message):
        DiGraph.read_edgelist(path, **kwargs)
    with pytest.raises(TypeError):
        DiGraph.read_edgelist(path, int)          # nodetype is keyword-only
    with pytest.raises(TypeError):
        DiGraph.read_edgelist(5.0)


SNAP = [
    # file, nodes, edges, self-loops, dangling (from the data folder's README)
    ("email-Eu-core.txt.gz", 1005, 25571, 642, 137),
    ("Wiki-Vote.txt", 7115, 103689, 0, 1005),
    ("p2p-Gnutella31.txt", 62586, 147892, 0, 46199),
    ("soc-Slashdot0902.txt.gz", 82168, 948464, 78303, 3727),
]


@pytest.mark.skipif(not DATA.is_dir(), reason="no data folder")
@pytest.mark.parametrize("name, n_nodes, n_edges, n_loops, n_dangling", SNAP)
def test_snap_files(name, n_nodes, n_edges, n_loops, n_dangling):
    g = DiGraph.read_edgelist(DATA / name, nodetype=int)
    assert (len(g), g.slot_count, g.number_of_edges()) == (n_nodes, n_nodes, n_edges)
    assert sum(u == v for u, v, _ in g.edges(data="weight")) == n_loops
    assert sum(g.out_degree(n) == 0 for n in g) == n_dangling
    assert sum(g.in_degree(n) for n in g) == n_edges
    if name == "Wiki-Vote.txt":
        nx = pytest.importorskip("networkx")
        h = nx.read_edgelist(DATA / name, create_using=nx.DiGraph, nodetype=int)
        assert g.nodes() == list(h)
        assert [(u, v) for u, v, _ in g.edges(data="weight")] == list(h.edges())
        assert all(list(g.predecessors(n)) == list(h.predecessors(n)) for n in h)
        s = DiGraph.read_edgelist(DATA / name)
        assert s.nodes() == [str(n) for n in g.nodes()]


# ---------------------------------------------------------------- construction, subclasses, gc

def test_new_without_init_is_empty_and_usable():
    g = DiGraph.__new__(DiGraph)
    assert name_to_id(g) is None
    assert (len(g), g.nodes(), g.edges(data="weight"), list(g), g.slot_count) == (0, [], [], [], 0)
    assert not g.has_edge(1, 2) and 1 not in g
    with pytest.raises(KeyError):
        list(g.successors(1))
    with pytest.raises(TypeError):
        g.has_node([])
    g.add_edge(1, 2)
    assert type(name_to_id(g)) is dict and g.edges(data="weight") == [(1, 2, 1.0)]
    check_native(g)


def test_init_again_clears_in_place():
    g = DiGraph([(1, 2), (2, 3)])
    store, names = read_pointer(id(g) + 16), name_to_id(g)
    g.__init__([("x", "y", 3.0)])
    assert read_pointer(id(g) + 16) == store
    assert name_to_id(g) is not names and names == {1: 0, 2: 1, 3: 2}
    assert (g.nodes(), g.edges(data="weight"), g.slot_count) == (["x", "y"], [("x", "y", 3.0)], 2)
    g.__init__()
    assert (len(g), g.slot_count, name_to_id(g)) == (0, 0, {})
    check_native(g)


class Plain(DiGraph):
    pass


class WithInit(DiGraph):
    def __init__(self, edges=None, label="l"):
        super().__init__(edges)
        self.label = label


class NoBaseInit(DiGraph):
    def __init__(self):
        self.label = "no base"


class NeedsArgs(DiGraph):
    def __init__(self, required):
        super().__init__()


@pytest.mark.parametrize("cls", [Plain, WithInit, NoBaseInit])
def test_subclasses(tmp_path, cls):
    g = cls()
    g.add_edge("a", "b")
    g.add_edges_from([("b", "c", 2.0)])
    assert g.edges(data="weight") == [("a", "b", 1.0), ("b", "c", 2.0)]
    assert repr(g) == f"<{cls.__name__} with 3 nodes and 2 edges>"
    check_native(g)
    path = tmp_path / "g.txt"
    path.write_text("1 2\n")
    read = cls.read_edgelist(path, nodetype=int)
    assert type(read) is cls and read.edges(data="weight") == [(1, 2, 1.0)]
    made = cls.from_arrays(array.array("q", [1]), array.array("q", [2]))
    assert type(made) is cls and made.edges(data="weight") == [(1, 2, 1.0)]
    ref = weakref.ref(read)
    del read
    assert ref() is None


def test_classmethod_needing_arguments_or_returning_non_graph(tmp_path):
    path = tmp_path / "g.txt"
    path.write_text("1 2\n")
    with pytest.raises(TypeError, match="required"):
        NeedsArgs.read_edgelist(path)

    class Odd(DiGraph):
        def __new__(cls, *args):
            return 5

    with pytest.raises(TypeError, match="returned int, not a DiGraph"):
        Odd.read_edgelist(path)


def test_subclass_instance_with_own_graph_data(tmp_path):
    class Seeded(DiGraph):
        def __init__(self):
            super().__init__([(True, "seed")])

    path = tmp_path / "g.txt"
    path.write_text("1 2\n2 seed\n")
    with pytest.raises(ValueError, match="invalid int 'seed'"):
        Seeded.read_edgelist(path, nodetype=int)
    g = Seeded.read_edgelist(path)
    assert g.nodes() == [True, "seed", "1", "2"]
    path.write_text("1 2\n")
    g = Seeded.read_edgelist(path, nodetype=int)
    assert g.nodes() == [True, "seed", 2] and g.edges(data="weight") == [(True, "seed", 1.0), (True, 2, 1.0)]
    check_native(g)


@pytest.mark.parametrize("make_cycle", [
    lambda g: g.add_node(g),                              # the graph names itself
    lambda g: g.add_edge("a", (g, "b")),                  # through a tuple name
    lambda g: g.add_node(g.node("a")),                    # through a handle
    lambda g: g.add_node(g.edge("a", "b")),
    lambda g: g.add_node(iter(g)),                        # through an iterator
])
def test_graph_in_reference_cycle_is_collected(make_cycle):
    g = DiGraph([("a", "b")])
    make_cycle(g)
    ref = weakref.ref(g)
    del g
    gc.collect()
    assert ref() is None


def test_subclass_cycle_through_attribute_is_collected():
    g = WithInit([(1, 2)])
    g.me = g
    ref = weakref.ref(g)
    del g
    gc.collect()
    assert ref() is None


def test_names_are_released():
    class Name:
        pass

    a, b = Name(), Name()
    base_a, base_b = sys.getrefcount(a), sys.getrefcount(b)
    g = DiGraph([(a, b)])
    assert sys.getrefcount(a) > base_a
    g.remove_node(a)
    assert sys.getrefcount(a) == base_a
    g.clear()
    assert sys.getrefcount(b) == base_b
    g.add_edge(a, b)
    g.__init__()
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (base_a, base_b)
    g.add_edge(a, b)
    del g
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (base_a, base_b)


def test_name_finalizer_may_use_the_graph_while_it_is_cleared():
    seen = []

    class Watcher:
        def __del__(self):
            seen.append((len(g), g.slot_count))
            g.add_node("from __del__")

    g = DiGraph()
    g.add_edge(Watcher(), "b")
    g.clear()
    assert seen == [(0, 0)] and g.nodes() == ["from __del__"]
    check_native(g)


def test_module_imports_in_fresh_interpreter():
    code = (
        "import norvane.di_graph as m\n"
        "assert m.DiGraph.__module__ == 'norvane.di_graph'\n"
        "g = m.DiGraph([(1, 2)]); print(g)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ}, check=True)
    assert out.stdout.strip() == "<DiGraph with 2 nodes and 1 edges>"
