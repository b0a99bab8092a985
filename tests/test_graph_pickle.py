"""Copies of a DiGraph: copy(), reverse(), subgraph(), pickle, copy.copy,
copy.deepcopy and process pools. A copy keeps names, ids, empty slots, weights
and both list orders, so it ranks to the same bits."""

import concurrent.futures
import copy
import multiprocessing
import pickle
import re
import struct

import pytest

from norvane.di_graph import DiGraph
from norvane.pagerank import run_pagerank
from graph_helpers import bits, check_native, churned_graph, native_view, snapshot


def ranking_bits(g, **kwargs):
    return [(name, bits(score)) for name, score in run_pagerank(g, tol=1e-12, **kwargs).items()]


def assert_same_graph(copied, original):
    assert snapshot(copied) == snapshot(original)
    assert native_view(copied) == native_view(original)
    check_native(copied)
    assert ranking_bits(copied) == ranking_bits(original)


COPIES = {
    "copy()": lambda g: g.copy(),
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    **{f"pickle protocol {p}": (lambda g, p=p: pickle.loads(pickle.dumps(g, protocol=p)))
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
}


def mostly_empty_slots():
    # Far more slots than edges: the copy adds its edges one by one instead of in bulk.
    g = churned_graph(9)
    g.add_nodes_from(range(10_000, 16_000))
    for name in range(10_000, 16_000):
        g.remove_node(name)
    g.add_edge("n1", 20_000, 3.0)
    return g


GRAPHS = [lambda seed=seed: churned_graph(seed) for seed in range(4)] + [mostly_empty_slots]


@pytest.mark.parametrize("make_copy", COPIES.values(), ids=COPIES.keys())
@pytest.mark.parametrize("make_graph", GRAPHS)
def test_copy_is_exact_and_ranks_to_the_same_bits(make_copy, make_graph):
    g = make_graph()
    before = snapshot(g)
    copied = make_copy(g)
    assert type(copied) is DiGraph and copied is not g
    assert_same_graph(copied, g)
    assert snapshot(g) == before
    # The copy is independent: changing one leaves the other as it was.
    copied.add_edge("new", "other")
    copied.clear()
    assert snapshot(g) == before


@pytest.mark.parametrize("make_copy", COPIES.values(), ids=COPIES.keys())
def test_copy_of_empty_and_unset_graphs(make_copy):
    for g in (DiGraph(), DiGraph.__new__(DiGraph)):
        copied = make_copy(g)
        assert (copied.nodes(), copied.edges(data="weight"), copied.slot_count) == ([], [], 0)
        copied.add_edge("a", "b")
        assert copied.edges(data="weight") == [("a", "b", 1.0)]


def test_copy_shares_names_and_deepcopy_copies_them():
    class Name:
        def __init__(self, key):
            self.key = key

        def __hash__(self):
            return hash(self.key)

        def __eq__(self, other):
            return isinstance(other, Name) and self.key == other.key

    a, b = Name("a"), Name("b")
    g = DiGraph([(a, b, 2.0)])
    shallow, deep = copy.copy(g), copy.deepcopy(g)
    assert shallow.nodes()[0] is a and g.copy().nodes()[1] is b
    assert deep.nodes() == [a, b] and deep.nodes()[0] is not a
    assert deep.edges(data="weight") == [(a, b, 2.0)] and deep.has_edge(Name("a"), Name("b"))


class Tagged(DiGraph):
    def __init__(self, edges=None, tag="fresh"):
        super().__init__(edges)
        self.tag = tag


@pytest.mark.parametrize("make_copy", COPIES.values(), ids=COPIES.keys())
def test_subclass_keeps_its_type_and_attributes(make_copy):
    g = Tagged([("a", "b")], tag="kept")
    g.add_node("c")
    copied = make_copy(g)
    assert type(copied) is Tagged
    # copy() makes a new graph by type(self)() as networkx does; the others keep the instance dict.
    assert copied.tag == ("fresh" if make_copy is COPIES["copy()"] else "kept")
    assert_same_graph(copied, g)


def test_reverse_turns_every_edge_and_swaps_the_lists():
    g = churned_graph(11)
    r = g.reverse()
    check_native(r)
    assert r.nodes() == g.nodes() and r.slot_count == g.slot_count
    assert [r.id_of(n) for n in r] == [g.id_of(n) for n in g]
    for n in g:
        assert list(r.successors(n)) == list(g.predecessors(n))
        assert list(r.predecessors(n)) == list(g.successors(n))
        for m in g.successors(n):
            assert bits(r.edge(m, n).weight) == bits(g.edge(n, m).weight)
    assert snapshot(r.reverse()) == snapshot(g)


def test_subgraph_keeps_ids_and_list_orders():
    g = churned_graph(5)
    nodes = g.nodes()
    kept = nodes[1::2] + ["not a node"]
    s = g.subgraph(iter(kept))
    check_native(s)
    kept_set = set(kept) & set(nodes)
    assert s.nodes() == [n for n in nodes if n in kept_set]
    assert [s.id_of(n) for n in s] == [g.id_of(n) for n in s]
    assert s.slot_count == max(g.id_of(n) for n in kept_set) + 1
    for n in s:
        assert list(s.successors(n)) == [m for m in g.successors(n) if m in kept_set]
        assert list(s.predecessors(n)) == [m for m in g.predecessors(n) if m in kept_set]
    assert g.subgraph([]).slot_count == 0
    assert_same_graph(g.subgraph(nodes), g.subgraph(reversed(nodes)))
    with pytest.raises(TypeError, match="unhashable"):
        g.subgraph([[1]])


def test_is_directed():
    assert DiGraph().is_directed() is True and DiGraph().is_multigraph() is False


@pytest.mark.parametrize("state, message", [
    ((2, 0, [], b"", b"", b"", b"", None), "unknown format"),
    ((1, 1, ["a"], b"", b"", b"", b"", None), "different lengths"),
    ((1, 1, ["a", "b"], bytes(16), b"", b"", b"", None), "more nodes than slots"),
    ((1, 2, ["a", "b"], bytes(16), b"", b"", b"", None), "out of order"),
    ((1, 2, ["a"], struct.pack("<q", 2), b"", b"", b"", None), "out of order or range"),
    ((1, 2, ["a"], bytes(8), bytes(8), struct.pack("<q", 1), bytes(8), None), "joins no nodes"),
    ((1, 2, ["a", "a"], struct.pack("<2q", 0, 1), b"", b"", b"", None), "repeated node names"),
    ((1, 1, ["a"], bytes(7), b"", b"", b"", None), "bad number columns"),
    ([], "tuple of 8"),
])
def test_bad_state_is_refused_and_changes_nothing(state, message):
    g = DiGraph([("x", "y")])
    before = snapshot(g)
    with pytest.raises(ValueError, match=message):
        g.__setstate__(state)
    assert snapshot(g) == before


def test_setstate_with_unhashable_name_changes_nothing():
    g = DiGraph([("x", "y")])
    before = snapshot(g)
    with pytest.raises(TypeError, match="unhashable"):
        g.__setstate__((1, 1, [[]], bytes(8), b"", b"", b"", None))
    assert snapshot(g) == before


def test_graph_goes_through_process_pools():
    g = churned_graph(3)
    expected = ranking_bits(g)
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        returned = pool.submit(DiGraph.reverse, g).result(timeout=60)
        scores = pool.submit(run_pagerank, g, None, None, None, 0.85, 100, 1e-12).result(timeout=60)
    assert snapshot(returned) == snapshot(g.reverse())
    assert [(name, bits(score)) for name, score in scores.items()] == expected
    with context.Pool(1) as pool:
        assert snapshot(pool.apply(copy.copy, (g,))) == snapshot(g)


class Growing:
    """Names with one hash: comparing two of them adds nodes to a graph once armed."""

    graph = None

    def __init__(self, tag):
        self.tag = tag

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if Growing.graph is not None:
            g, Growing.graph = Growing.graph, None
            g.add_nodes_from(range(1000, 1100))
        return isinstance(other, Growing) and self.tag == other.tag


@pytest.mark.parametrize("call, message", [
    (lambda g: g.subgraph([Growing("b"), "z"]), re.escape("DiGraph changed during subgraph()")),
    (lambda g: g.edges([Growing("b"), "z"]), re.escape("DiGraph changed during edges()")),
    # The name index is copied whole, and the copy notices the change itself.
    (lambda g: g.copy(), "dict mutated during update"),
    (lambda g: g.reverse(), "dict mutated during update"),
])
def test_graph_changed_by_a_name_during_a_copy_or_view_call(call, message):
    g = DiGraph([(Growing("a"), "z"), ("z", Growing("b"))])
    # Removals leave the name index sparse, so copying it compares names of one hash.
    g.add_nodes_from(range(20))
    for n in range(20):
        g.remove_node(n)
    Growing.graph = g
    try:
        with pytest.raises(RuntimeError, match=message):
            call(g)
    finally:
        Growing.graph = None
    check_native(g)
    assert g.number_of_nodes() == 103
