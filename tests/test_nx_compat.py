"""norvane.DiGraph read and changed as nx.DiGraph is: the same graph built in
both, every method's answer compared (order included) with networkx's, and
networkx functions called on a norvane.DiGraph."""

import math
from collections.abc import Iterable, Mapping, Set

import networkx as nx
import pytest

from norvane.di_graph import DiGraph

# Dyadic weights, so that networkx's compensated sum() and the lists' plain sums agree exactly.
BUILD = [
    ("add_edge", ("a", "b"), 2.0), ("add_edge", ("b", "c"), 0.5), ("add_edge", ("a", "c"), 0.25),
    ("add_edge", ("c", "a"), 1.0), ("add_node", "lone"), ("add_edge", (3, "a"), 4.0),
    ("add_edge", ("c", "c"), 8.0), ("add_edge", ("b", "a"), 1.5), ("remove_edge", ("a", "b")),
    ("add_edge", ("a", "b"), 3.0), ("add_edge", ("d", "b"), 1.0), ("remove_node", "d"),
    ("add_edge", ("b", "c"), 16.0), ("add_edge", ("e", 3), 0.75),
]


def build(cls):
    g = cls()
    for step in BUILD:
        if step[0] == "add_edge":
            g.add_edge(*step[1], weight=step[2])
        else:
            getattr(g, step[0])(*(step[1] if isinstance(step[1], tuple) else (step[1],)))
    return g


@pytest.fixture
def pair():
    return build(DiGraph), build(nx.DiGraph)


def view_kind(x):
    """networkx's class name of a view of either graph (norvane's views are one type)."""
    return repr(x).partition("(")[0] if type(x).__name__ == "DiGraphView" else type(x).__name__


def plain(x):
    """x as lists and tuples, mappings as their items in order: what both graphs' answers compare as."""
    if x is None or isinstance(x, (bool, int, float, str)):
        return x
    if isinstance(x, tuple):
        return tuple(plain(item) for item in x)
    # Node and edge views are sets and mappings both: compared by what they iterate
    # (their data is compared through nodes[n] and edges[u, v]).
    if isinstance(x, Set) or view_kind(x) in ("NodeView", "OutEdgeView", "InEdgeView"):
        return ("items", [plain(item) for item in x])
    if isinstance(x, Mapping) or (hasattr(x, "keys") and "DegreeView" not in view_kind(x)):
        return ("mapping", [(plain(key), plain(x[key])) for key in x])
    if isinstance(x, Iterable):
        return ("items", [plain(item) for item in x])
    return x


def outcome(call, graph):
    """What call(graph) gives, or the type of what it raises; networkx's NetworkXError for
    a name that is not a node is norvane's KeyError (a deliberate difference)."""
    try:
        return "ok", plain(call(graph))
    except nx.NetworkXError:
        return "raises", KeyError
    except Exception as error:  # noqa: BLE001 - the type is the answer
        return "raises", type(error)


READS = {
    "iter": lambda G: iter(G),
    "len": len,
    "nodes": lambda G: G.nodes,
    "nodes()": lambda G: G.nodes(),
    "nodes(data=True)": lambda G: G.nodes(data=True),
    "nodes.data()": lambda G: G.nodes.data(),
    "nodes[n]": lambda G: G.nodes["a"],
    "nodes[missing]": lambda G: G.nodes["zz"],
    "G[u]": lambda G: G["a"],
    "G[u][v]": lambda G: G["a"]["b"],
    "G[u][v]['weight']": lambda G: G["c"]["c"]["weight"],
    "G[u][missing]": lambda G: G["a"]["zz"],
    "G[missing]": lambda G: G["zz"],
    "G[unhashable]": lambda G: G[["a"]],
    "len(G[u])": lambda G: [len(G[n]) for n in G],
    "v in G[u]": lambda G: [v in G["a"] for v in ["b", "c", "a", "zz", 3]],
    "G[u].items()": lambda G: [(v, dict(d)) for v, d in G["b"].items()],
    "G[u].get": lambda G: (G["a"].get("b"), G["a"].get("zz", 5)),
    "succ": lambda G: G.succ,
    "pred": lambda G: G.pred,
    "adj": lambda G: G.adj,
    "pred[v]": lambda G: G.pred["c"],
    "adj[u][v]": lambda G: G.adj["c"]["a"],
    "successors": lambda G: G.successors("a"),
    "predecessors": lambda G: G.predecessors("c"),
    "neighbors": lambda G: G.neighbors("b"),
    "successors(missing)": lambda G: G.successors("zz"),
    "predecessors(missing)": lambda G: G.predecessors("zz"),
    "edges": lambda G: G.edges,
    "edges()": lambda G: G.edges(),
    "edges(data=True)": lambda G: G.edges(data=True),
    "edges(data='weight')": lambda G: G.edges(data="weight"),
    "edges(data='cost', default=9)": lambda G: G.edges(data="cost", default=9),
    "edges(nbunch)": lambda G: G.edges(["c", "zz", "a", "c"]),
    "edges(node, data=True)": lambda G: G.edges("b", data=True),
    "edges(missing)": lambda G: G.edges(99),
    "edges.data('weight')": lambda G: G.edges.data("weight"),
    "edges[u, v]": lambda G: G.edges["c", "a"],
    "edges[missing]": lambda G: G.edges["a", "zz"],
    "(u, v) in edges": lambda G: [e in G.edges for e in [("a", "b"), ("b", "a"), ("a", "zz"), ("c", "c")]],
    "out_edges": lambda G: G.out_edges,
    "out_edges(data=True)": lambda G: G.out_edges(data=True),
    "in_edges": lambda G: G.in_edges,
    "in_edges(data='weight')": lambda G: G.in_edges(data="weight"),
    "in_edges(nbunch, data=True)": lambda G: G.in_edges(["c", "a"], data=True),
    "in_edges[u, v]": lambda G: G.in_edges["b", "c"],
    "degree": lambda G: G.degree,
    "degree(weight)": lambda G: G.degree(weight="weight"),
    "degree(node)": lambda G: G.degree("c"),
    "degree(node, weight)": lambda G: G.degree("c", weight="weight"),
    "degree[node]": lambda G: G.degree["a"],
    "out_degree": lambda G: G.out_degree,
    "out_degree(nbunch, weight)": lambda G: G.out_degree(["a", "zz", "a", 3], weight="weight"),
    "out_degree(weight='cost')": lambda G: G.out_degree(weight="cost"),
    "in_degree(nbunch)": lambda G: G.in_degree(["c", "b"]),
    "in_degree(node, weight)": lambda G: G.in_degree("a", weight="weight"),
    "in_degree(str not a node)": lambda G: G.in_degree("zz"),
    "in_degree(missing)": lambda G: G.in_degree(99),
    "degree nbunch len and in": lambda G: (len(G.out_degree(["a", "a"])), "b" in G.out_degree(["a"])),
    "size()": lambda G: G.size(),
    "size(weight)": lambda G: G.size(weight="weight"),
    "size(weight='cost')": lambda G: G.size(weight="cost"),
    "number_of_nodes": lambda G: G.number_of_nodes(),
    "order": lambda G: G.order(),
    "number_of_edges()": lambda G: G.number_of_edges(),
    "number_of_edges(u, v)": lambda G: [G.number_of_edges("a", v) for v in ["b", "a", "zz"]],
    "number_of_edges(missing, v)": lambda G: G.number_of_edges("zz", "a"),
    "get_edge_data": lambda G: G.get_edge_data("b", "c"),
    "get_edge_data(missing)": lambda G: (G.get_edge_data("b", "zz"), G.get_edge_data("zz", "b", default=0)),
    "has_edge": lambda G: [G.has_edge(*e) for e in [("a", "b"), ("b", "a"), ("a", "zz")]],
    "has_node": lambda G: [G.has_node(n) for n in ["a", "d", 3, "zz"]],
    "has_successor": lambda G: [G.has_successor("a", "b"), G.has_successor("b", "d")],
    "has_predecessor": lambda G: [G.has_predecessor("a", "c"), G.has_predecessor("c", "a")],
    "nbunch_iter()": lambda G: G.nbunch_iter(),
    "nbunch_iter(node)": lambda G: G.nbunch_iter("b"),
    "nbunch_iter(names)": lambda G: G.nbunch_iter(["c", "zz", "c", 3]),
    "nbunch_iter(not a node)": lambda G: G.nbunch_iter(99),
    "is_directed": lambda G: (G.is_directed(), G.is_multigraph()),
    "copy": lambda G: G.copy().edges(data=True),
    # The lists of a reversed graph are in insertion order, networkx's in the order of
    # the other end's node, and networkx's subgraph view goes in set order: set compares.
    "reverse": lambda G: (list(G.reverse()), sorted(G.reverse().edges(data="weight"), key=repr)),
    "subgraph": lambda G: sorted(G.subgraph(["a", "c", "zz"]).edges(data="weight"), key=repr),
    "G[u] == dict": lambda G: G["a"] == {"b": {"weight": 3.0}, "c": {"weight": 0.25}},
    "edge data == dict": lambda G: (G["a"]["b"] == {"weight": 3.0}, G["a"]["b"] != {"weight": 1.0}),
}


@pytest.mark.parametrize("call", READS.values(), ids=READS.keys())
def test_reads_as_networkx(pair, call):
    ours, theirs = pair
    assert outcome(call, ours) == outcome(call, theirs)


def _set_weight(G):
    G["a"]["b"]["weight"] = 5.5


def _remove_nodes_by_generator(G):
    G.remove_nodes_from(list(n for n in G if n in ("a", "lone", "zz")))


CHANGES = {
    "add_weighted_edges_from": lambda G: G.add_weighted_edges_from([("a", "x", 2.0), ("x", "a", 0.5), ("a", "b", 7.0)]),
    "remove_edges_from": lambda G: G.remove_edges_from([("a", "b"), ("c", "c", {}), ("zz", "a"), ("a", "b")]),
    "remove_nodes_from": lambda G: G.remove_nodes_from(["c", "zz", "c", 3]),
    "remove_nodes_from(generator)": _remove_nodes_by_generator,
    "G[u][v]['weight'] = w": _set_weight,
    "add_edges_from then remove_edge": lambda G: (G.add_edges_from([("q", "a", {"weight": 1.0})])
                                                  if isinstance(G, nx.DiGraph) else G.add_edges_from([("q", "a")]),
                                                  G.remove_edge("b", "a")),
    "remove_edge(missing)": lambda G: G.remove_edge("a", "zz"),
    "remove_node(missing)": lambda G: G.remove_node("zz"),
    "clear": lambda G: G.clear(),
}


def state(G):
    return plain(G.nodes()), plain(G.edges(data=True)), plain(G.pred), plain(G.degree(weight="weight"))


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_changes_as_networkx(pair, change):
    ours, theirs = pair
    assert outcome(change, ours) == outcome(change, theirs)
    assert state(ours) == state(theirs)


@pytest.mark.parametrize("change, error", [
    (lambda g: g.remove_edges_from([("a", "b"), ([], "c")]), TypeError),
    (lambda g: g.remove_edges_from([("a", "b"), 5]), TypeError),
    (lambda g: g.remove_nodes_from(["a", "b", {}]), TypeError),
    (lambda g: g.add_weighted_edges_from([("a", "x", 1.0), ("a", "y", "heavy")]), TypeError),
    (lambda g: g.add_weighted_edges_from([("a", "x", 1.0), ("a", "y")]), ValueError),
], ids=["unhashable edge end", "edge not a sequence", "unhashable node", "weight not a number", "pair"])
def test_a_failing_item_leaves_the_graph_as_it_was(pair, change, error):
    # networkx changes the graph up to the failing item; a DiGraph reads every item first.
    g, _ = pair
    before = state(g)
    with pytest.raises(error):
        change(g)
    assert state(g) == before


def test_views_copy_nothing_and_follow_the_graph(pair):
    g, _ = pair
    atlas, data, adjacency = g["a"], g["a"]["b"], g.succ
    g.add_edge("a", "new", 0.5)
    g["a"]["b"]["weight"] = 9.0
    assert list(atlas) == ["c", "b", "new"] and data["weight"] == 9.0 == g.edge("a", "b").weight
    assert "new" in adjacency and adjacency["new"] == {}
    g.remove_edge("a", "b")
    with pytest.raises(RuntimeError, match="edge from id 0 to id 1 has been removed"):
        data["weight"]
    g.remove_node("a")
    with pytest.raises(RuntimeError, match="node with id 0 has been removed"):
        len(atlas)
    # successors() gives the neighbours at the call: a change after it (another
    # thread's, say) neither ends the iterator nor shows in it.
    before = list(g.successors("b"))
    it = g.successors("b")
    g.add_edge("b", "z")
    assert list(it) == before and list(g.successors("b")) == before + ["z"]


def assert_close(ours, theirs):
    assert list(ours) == list(theirs)
    assert all(math.isclose(ours[n], theirs[n], rel_tol=0, abs_tol=1e-12) for n in theirs)


@pytest.mark.parametrize("function", [
    lambda G: nx.pagerank(G),
    lambda G: nx.pagerank(G, alpha=0.6, weight=None),
    lambda G: nx.hits(G)[0],
    lambda G: nx.hits(G)[1],
    lambda G: nx.katz_centrality(G, alpha=0.05),
], ids=["pagerank", "pagerank unweighted", "hits hubs", "hits authorities", "katz"])
def test_networkx_dispatches_a_norvane_graph_to_norvane(pair, function):
    ours, theirs = pair
    assert DiGraph.__networkx_backend__ == "norvane" == ours.__networkx_backend__
    # networkx cannot read a norvane.DiGraph itself: an answer is norvane's.
    assert_close(function(ours), function(theirs))


@pytest.mark.parametrize("function", [
    lambda G: nx.shortest_path(G, "e", "c"),
    lambda G: nx.shortest_path_length(G, "e"),
    lambda G: [sorted(c, key=str) for c in nx.weakly_connected_components(G)],
    lambda G: [sorted(c, key=str) for c in nx.strongly_connected_components(G)],
    lambda G: nx.dijkstra_path(G, "e", "b"),
    lambda G: sorted(nx.descendants(G, "e"), key=str),
], ids=["shortest_path", "shortest_path_length", "weakly connected", "strongly connected", "dijkstra",
        "descendants"])
def test_functions_norvane_lacks_run_on_networkx_by_conversion(pair, function, monkeypatch):
    ours, theirs = pair
    expected = function(theirs)
    with pytest.raises(NotImplementedError, match="not implemented by"):
        function(ours)
    monkeypatch.setattr(nx.config.backend_priority, "algos", ["norvane", "networkx"])
    assert function(ours) == expected
    # The graph converts as it is, weights, orders and all.
    converted = ours.to_networkx()
    assert plain(converted.pred) == plain(theirs.pred) and plain(converted.adj) == plain(theirs.adj)


def test_a_weight_set_through_a_view_is_a_change_rankings_see(pair):
    from norvane import Ranker

    g, G = pair
    ranker = Ranker(g, threads=1)
    before = ranker.run(warn=False).scores
    g["a"]["b"]["weight"] = G["a"]["b"]["weight"] = 100.0
    assert ranker.stale
    after = ranker.run(tol=1e-12, warn=False).scores
    assert after != before
    assert_close(after, nx.pagerank(G, tol=1e-12))
