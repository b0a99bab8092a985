"""G.nodes, G.edges, G.out_degree, G.in_degree and G[u], against networkx's
views of the same graph, liveness, errors and ownership of the views."""

import gc
import weakref

import networkx as nx
import pytest

from norvane.di_graph import DiGraph
from graph_helpers import bits, churned_graph


def as_networkx(g):
    """The same graph in networkx: nodes in id order, each node's successors in out-list order."""
    reference = nx.DiGraph()
    reference.add_nodes_from(g.nodes())
    reference.add_weighted_edges_from(g.edges(data="weight"))
    return reference


@pytest.fixture(params=[0, 1, 2])
def graphs(request):
    g = churned_graph(request.param)
    g.add_node("alone")
    return g, as_networkx(g)


NOT_NODES = ["zz", 99, (1, "u"), None]

SAME_AS_NETWORKX = {
    "iter nodes": (lambda g: list(g.nodes), lambda G: list(G.nodes)),
    "nodes(data=True)": (lambda g: g.nodes(data=True), lambda G: list(G.nodes(data=True))),
    "nodes(data='x', default=3)": (lambda g: g.nodes(data="x", default=3),
                                   lambda G: list(G.nodes(data="x", default=3))),
    "iter edges": (lambda g: list(g.edges), lambda G: list(G.edges)),
    "edges(data=False)": (lambda g: g.edges(data=False), lambda G: list(G.edges(data=False))),
    "edges(data=True)": (lambda g: g.edges(data=True), lambda G: list(G.edges(data=True))),
    "edges(data='weight')": (lambda g: g.edges(data="weight"), lambda G: list(G.edges(data="weight"))),
    "edges(data='color', default=0)": (lambda g: g.edges(data="color", default=0),
                                       lambda G: list(G.edges(data="color", default=0))),
    "edges(node)": (lambda g: g.edges("n1"), lambda G: list(G.edges("n1"))),
    "edges(nodes, data='weight')": (lambda g: g.edges(["n3", "zz", 7, "n3"], data="weight"),
                                    lambda G: list(G.edges(["n3", "zz", 7, "n3"], data="weight"))),
    "iter out_degree": (lambda g: list(g.out_degree), lambda G: list(G.out_degree)),
    "out_degree()": (lambda g: list(g.out_degree()), lambda G: list(G.out_degree())),
    "in_degree()": (lambda g: list(g.in_degree()), lambda G: list(G.in_degree())),
    "out_degree(weight='other')": (lambda g: list(g.out_degree(weight="other")),
                                   lambda G: list(G.out_degree(weight="other"))),
    "lengths": (lambda g: [len(g.nodes), len(g.edges), len(g.out_degree), len(g.in_degree)],
                lambda G: [len(G.nodes), len(G.edges), len(G.out_degree), len(G.in_degree)]),
    "G[u]": (lambda g: [[(v, dict(d)) for v, d in g[n].items()] for n in g],
             lambda G: [list(G[n].items()) for n in G]),
    "degree(nbunch)": (lambda g: list(g.in_degree(["n3", "zz", "n3"])), lambda G: list(G.in_degree(["n3", "zz", "n3"]))),
    "edges[u, v]": (lambda g: [g.edges[u, v] for u, v in g.edges], lambda G: [G.edges[e] for e in G.edges]),
    "degree[name]": (lambda g: [(g.out_degree[n], g.in_degree[n]) for n in g],
                     lambda G: [(G.out_degree[n], G.in_degree[n]) for n in G]),
    "node in": (lambda g: [n in g.nodes for n in g.nodes() + NOT_NODES],
                lambda G: [n in G.nodes for n in list(G) + NOT_NODES]),
    "edge in": (lambda g: [e in g.edges for e in [*g.edges, ("n1", "zz"), ("zz", "n1"), ("n1",), "ab", 5]],
                lambda G: [e in G.edges for e in [*G.edges, ("n1", "zz"), ("zz", "n1")]] + [False] * 3),
}


@pytest.mark.parametrize("ours, theirs", SAME_AS_NETWORKX.values(), ids=SAME_AS_NETWORKX.keys())
def test_views_agree_with_networkx(graphs, ours, theirs):
    g, G = graphs
    assert ours(g) == theirs(G)


@pytest.mark.parametrize("direction", ["out", "in"])
def test_weighted_degrees_sum_one_term_at_a_time_in_list_order(graphs, direction):
    # networkx's sum() compensates its rounding, hence the tolerance against it.
    g, G = graphs
    view = getattr(g, f"{direction}_degree")
    for name, total in view(weight="weight"):
        expected = 0.0
        if direction == "out":
            for m in g.successors(name):
                expected += g.edge(name, m).weight
        else:
            for m in g.predecessors(name):
                expected += g.edge(m, name).weight
        assert bits(total) == bits(expected) == bits(view(name, weight="weight"))
        assert abs(total - getattr(G, f"{direction}_degree")(name, weight="weight")) <= 1e-12


def test_calls_give_lists_and_degrees():
    g = DiGraph([("a", "b", 2.0), ("b", "a"), ("a", "c", 0.5)])
    g.remove_edge("b", "a")
    g.add_edge("b", "a", 3.0)
    assert g.nodes() == ["a", "b", "c"] and type(g.nodes()) is list
    # edges() gives networkx's pairs, and edges(data="weight") the triples it once gave.
    assert g.edges() == [("a", "b"), ("a", "c"), ("b", "a")] == list(g.edges) and type(g.edges()) is list
    assert g.edges(data="weight") == [("a", "b", 2.0), ("a", "c", 0.5), ("b", "a", 3.0)]
    assert (g.out_degree("a"), g.in_degree("a"), g.out_degree(name := "c")) == (2, 1, 0)
    assert type(g.out_degree("a")) is int and g.in_degree("a", weight="weight") == 3.0
    assert type(g.out_degree()).__name__ == "DiGraphView" and dict(g.out_degree()) == {"a": 2, "b": 1, name: 0}
    assert g["a"] == {"b": {"weight": 2.0}, "c": {"weight": 0.5}} and g["c"] == {}


def test_views_are_live_and_iterators_notice_changes():
    g = DiGraph([("a", "b")])
    nodes, edges, out_degree = g.nodes, g.edges, g.out_degree
    g.add_edge("b", "c", 2.0)
    g.remove_node("a")
    assert (list(nodes), list(edges), list(out_degree)) == (["b", "c"], [("b", "c")], [("b", 1), ("c", 0)])
    assert (len(nodes), len(edges)) == (2, 1)
    for view in (nodes, edges, out_degree, g.in_degree(weight="weight")):
        it = iter(view)
        next(it)
        g.add_edge("c", "b")
        with pytest.raises(RuntimeError, match="DiGraph changed during iteration"):
            next(it)
        g.remove_edge("c", "b")
    # A view keeps its graph alive; an exhausted iterator stays exhausted.
    orphan = DiGraph([("x", "y")]).edges
    it = iter(orphan)
    assert list(it) == [("x", "y")] and list(it) == []
    assert orphan.graph.nodes() == ["x", "y"]


def test_views_of_empty_graphs_and_empty_slots():
    g = DiGraph.__new__(DiGraph)
    assert (list(g.nodes), list(g.edges), len(g.edges), "a" in g.nodes, g.edges(data=True)) == ([], [], 0, False, [])
    g = DiGraph([("a", "b"), ("c", "d")])
    g.remove_node("a")
    g.remove_node("d")
    assert list(g.edges) == [] and list(g.nodes) == ["b", "c"] and list(g.in_degree) == [("b", 0), ("c", 0)]
    assert repr(g.nodes) == "NodeView(['b', 'c'])" and repr(g.edges) == "OutEdgeView([])"


@pytest.mark.parametrize("call, error, message", [
    (lambda g: g["zz"], KeyError, "zz"),
    (lambda g: g[["a"]], TypeError, "unhashable"),
    (lambda g: g.out_degree(99), KeyError, "neither a node nor an iterable"),
    (lambda g: g.in_degree([["a"]]), TypeError, "unhashable"),
    (lambda g: g.out_degree["zz"], KeyError, "zz"),
    (lambda g: g.out_degree(weight=1), TypeError, "weight must be a str or None, not int"),
    (lambda g: g.in_degree("a", "weight", 3), TypeError, "at most 2 positional"),
    (lambda g: g.edges(color=1), TypeError, "unexpected keyword argument 'color'"),
    (lambda g: g.edges(5), KeyError, "neither a node nor an iterable"),
    (lambda g: g.edges([["a"]]), TypeError, "unhashable"),
    (lambda g: g.edges["a", "zz"], KeyError, "zz"),
    (lambda g: g.edges["a"], KeyError, "a"),
    (lambda g: g.nodes["zz"], KeyError, "zz"),
    (lambda g: g.nodes["a"].__setitem__("colour", 1), TypeError, "nodes carry no attributes: cannot set 'colour'"),
    (lambda g: g["a"]["b"].__setitem__("colour", 1), TypeError, "one attribute, 'weight': cannot set 'colour'"),
    (lambda g: g["a"]["b"].__delitem__("weight"), TypeError, "cannot delete 'weight'"),
    (lambda g: g["a"]["b"]["colour"], KeyError, "colour"),
    (lambda g: g["a"]["zz"], KeyError, "zz"),
    (lambda g: g.succ.__setitem__("a", {}), TypeError, "AdjacencyView of a DiGraph is read-only"),
    (lambda g: g["a"](), TypeError, "'AtlasView' object is not callable"),
    (lambda g: g.size(weight=2), TypeError, "weight must be a str or None, not int"),
    (lambda g: g.add_weighted_edges_from([("a", "b", 1.0)], weight="cost"), TypeError, "cannot set 'cost'"),
    (lambda g: g.add_weighted_edges_from([("a", "b")]), ValueError, "item 0 is not a"),
    (lambda g: g.remove_edges_from([("a",)]), ValueError, "item 0 has fewer than 2"),
    (lambda g: g.number_of_edges("zz", "a"), KeyError, "zz"),
    (lambda g: g.nodes(1, 2, 3), TypeError, "at most 2 positional"),
    (lambda g: [] in g.nodes, TypeError, "unhashable"),
])
def test_view_errors(call, error, message):
    g = DiGraph([("a", "b")])
    with pytest.raises(error, match=message):
        call(g)


def test_views_are_not_settable_or_instantiable():
    g = DiGraph()
    for name in ("nodes", "edges", "out_degree", "in_degree"):
        with pytest.raises(AttributeError):
            setattr(g, name, [])
    with pytest.raises(TypeError):
        type(g.nodes)()


def test_unhashable_nbunch_of_names_is_an_iterable():
    g = DiGraph([("a", "b", 2.0), ("b", "c"), ("c", "a")])
    assert g.edges(["c", "a"]) == [("c", "a"), ("a", "b")]
    assert g.edges({"b"}, data=True) == [("b", "c", {"weight": 1.0})]
    # A tuple that names a node is that node, as in networkx.
    g.add_edge(("a", "b"), "a")
    assert g.edges(("a", "b")) == [(("a", "b"), "a")]


def test_views_leave_no_cycle():
    # The graph goes with its last reference, views and iterators included, without a collection.
    g = DiGraph([("a", "b")])
    alive = weakref.ref(g)
    views = [g.nodes, g.edges, g.out_degree, g.in_degree(weight="weight"), iter(g.edges), iter(g.in_degree),
             g["a"], g["a"]["b"], g.succ, g.pred, g.degree(["a"]), iter(g.degree(["a"])), g.successors("a"),
             g.nodes["a"]]
    del g
    assert alive() is not None and views[0].graph is alive()
    gc.disable()
    try:
        del views
        assert alive() is None
    finally:
        gc.enable()
