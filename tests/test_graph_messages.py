"""Another library's graph or table given where the graph module expects edges:
a TypeError that names the argument, the type and the conversion to call, and
that conversion works."""

import re

import networkx as nx
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from norvane.di_graph import DiGraph
from graph_helpers import snapshot


class OwnGraph(nx.DiGraph):
    pass


# Two-letter names: iterating the graph would give "ab", "cd", which pass for (u, v) pairs.
FOREIGN = {
    "networkx DiGraph": (lambda: nx.DiGraph([("ab", "cd")]), "networkx.classes.digraph.DiGraph",
                         "DiGraph.from_networkx(G)", lambda x: DiGraph.from_networkx(x)),
    "networkx Graph": (lambda: nx.Graph([("ab", "cd")]), "networkx.classes.graph.Graph",
                       "DiGraph.from_networkx(G)", lambda x: DiGraph.from_networkx(x)),
    "networkx MultiDiGraph": (lambda: nx.MultiDiGraph([("ab", "cd")]),
                              "networkx.classes.multidigraph.MultiDiGraph", "DiGraph.from_networkx(G)",
                              lambda x: DiGraph.from_networkx(x)),
    "networkx subclass": (lambda: OwnGraph([("ab", "cd")]), "test_graph_messages.OwnGraph",
                          "DiGraph.from_networkx(G)", lambda x: DiGraph.from_networkx(x)),
    "pandas DataFrame": (lambda: pd.DataFrame({"ab": ["ab"], "cd": ["cd"]}), "pandas.DataFrame",
                         "DiGraph.from_pandas_edgelist(df, source, target, weight)",
                         lambda x: DiGraph.from_pandas_edgelist(x, "ab", "cd")),
    "scipy sparse array": (lambda: sp.csr_array(np.array([[0.0, 2.0], [0.0, 0.0]])),
                           "scipy.sparse._csr.csr_array", "DiGraph.from_scipy_sparse(A)",
                           lambda x: DiGraph.from_scipy_sparse(x)),
    "scipy sparse matrix": (lambda: sp.coo_matrix(np.array([[0.0, 2.0], [0.0, 0.0]])),
                            "scipy.sparse._coo.coo_matrix", "DiGraph.from_scipy_sparse(A)",
                            lambda x: DiGraph.from_scipy_sparse(x)),
}


@pytest.mark.parametrize("make, shown, conversion, convert", FOREIGN.values(), ids=FOREIGN.keys())
@pytest.mark.parametrize("call, where", [
    (lambda g, x: g.__init__(x), "DiGraph()"),
    (lambda g, x: g.add_edges_from(x), "add_edges_from()"),
])
def test_foreign_graph_as_edges_names_the_conversion(make, shown, conversion, convert, call, where):
    g = DiGraph([("x", "y", 2.0)])
    before = snapshot(g)
    foreign = make()
    expected = (f"{where}: edges must be an iterable of (u, v) or (u, v, weight) items, "
                f"not {shown}; convert it with {conversion}")
    with pytest.raises(TypeError, match=re.escape(expected) + "$"):
        call(g, foreign)
    assert snapshot(g) == before
    # The conversion named works on the same object.
    assert convert(foreign).number_of_edges() >= 1


@pytest.mark.parametrize("edges", [
    [("a", "b")],
    (("a", "b"),),
    iter([("a", "b")]),
    pd.Series([("a", "b")]),
    np.array([["a", "b"]]),
    {("a", "b"): 1},
])
def test_ordinary_iterables_of_edges_still_work(edges):
    g = DiGraph(edges)
    assert [(str(u), str(v)) for u, v in g.edges] == [("a", "b")]
