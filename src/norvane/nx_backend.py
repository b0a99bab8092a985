"""norvane as a networkx backend: ``nx.pagerank(G, backend="norvane")``.

networkx finds this module through the ``networkx.backends`` and
``networkx.backend_info`` entry points of the installed distribution. It
converts a networkx graph with ``convert_from_nx`` (``DiGraph.from_networkx``,
which reads the adjacency dicts natively), keeps the result in the graph's
``__networkx_cache__`` and calls ``pagerank`` here with it; the prepared
``Ranker`` lives on the converted graph, so a second call on an unchanged
graph neither converts nor takes the transition rows again.

``pagerank`` follows networkx's own: the same arguments and defaults,
``nstart``, ``personalization`` and ``dangling`` divided by their sum over the
graph's nodes (keys that are not nodes are ignored), ZeroDivisionError for a
personalization that sums to zero, and ``PowerIterationFailedConvergence``
when ``max_iter`` iterations end without meeting ``N * tol``.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from norvane import _policy
from norvane.di_graph import DiGraph

__all__ = ["BackendGraph", "backend_interface", "get_info"]

_NAME = "norvane"


def get_info() -> dict[str, Any]:
    """What networkx shows about the backend (the ``networkx.backend_info`` entry point)."""
    return {
        "backend_name": _NAME,
        "project": "norvane",
        "package": "norvane",
        "short_summary": "Exact, fast PageRank power iteration in native code.",
        "functions": {
            "pagerank": {
                "additional_docs": (
                    "Runs on norvane's native engine, on all the cores this process may use "
                    "(nx.config.backends.norvane.threads sets how many). The converted graph "
                    "and its prepared transition rows stay in the graph's cache."
                ),
                "additional_parameters": {},
            },
        },
        "default_config": {"threads": None},
    }


class BackendGraph:
    """A networkx graph as norvane holds it: a ``DiGraph`` with the edges
    networkx's pagerank uses (both ways for an undirected graph, parallel
    edges summed), the weight attribute it was read with, and, once ranked,
    the prepared ``Ranker``.

    networkx hands a cached conversion to calls that need fewer attributes
    (weight=None gets the graph converted for weight="weight"), so another
    weight is converted from the source graph on demand and kept beside."""

    __networkx_backend__ = _NAME

    def __init__(self, graph: DiGraph, *, directed: bool, multigraph: bool,
                 weight: str | None, source: Any = None) -> None:
        self.graph = graph
        self.directed = directed
        self.multigraph = multigraph
        self.weight = weight
        self._source = source
        self._variants: dict[Any, DiGraph] = {weight: graph}
        self._rankers: dict[Any, Any] = {}

    def weighted_by(self, weight: str | None) -> DiGraph:
        graph = self._variants.get(weight)
        if graph is None:
            if self._source is None:
                raise ValueError(f"pagerank: the graph was converted with weight={self.weight!r}, "
                                 f"not weight={weight!r}")
            graph = self._variants[weight] = DiGraph.from_networkx(self._source, weight=weight)
        return graph

    def is_directed(self) -> bool:
        return self.directed

    def is_multigraph(self) -> bool:
        return self.multigraph

    def __len__(self) -> int:
        return len(self.graph)

    def number_of_nodes(self) -> int:
        return len(self.graph)

    def ranker(self, weight: str | None, threads: int | None) -> Any:
        from norvane.engine import Ranker

        ranker = self._rankers.get(weight)
        if ranker is None or (threads is not None and ranker.threads != threads):
            ranker = self._rankers[weight] = Ranker(self.weighted_by(weight), threads=threads)
        return ranker

    def __repr__(self) -> str:
        kind = ("Multi" if self.multigraph else "") + ("DiGraph" if self.directed else "Graph")
        return (f"<norvane networkx backend graph of a {kind}: {len(self.graph)} nodes, "
                f"{self.graph.number_of_edges()} directed edges, weight={self.weight!r}>")


def _weight_attribute(edge_attrs: Any, preserve_edge_attrs: Any) -> str | None:
    if edge_attrs is None:
        # Every attribute kept (a conversion not made for pagerank): take networkx's default.
        return "weight" if preserve_edge_attrs else None
    if len(edge_attrs) != 1:
        raise NotImplementedError("norvane keeps one edge weight per edge")
    ((attribute, default),) = edge_attrs.items()
    if default != 1:
        raise NotImplementedError(f"norvane counts a missing weight as 1, not {default!r}")
    return attribute


class _BackendInterface:
    """The object networkx loads from the ``networkx.backends`` entry point."""

    @staticmethod
    def convert_from_nx(graph: Any, *, edge_attrs: Any = None, node_attrs: Any = None,
                        preserve_edge_attrs: Any = False, preserve_node_attrs: Any = False,
                        preserve_graph_attrs: Any = False, name: str | None = None,
                        graph_name: str | None = None) -> BackendGraph:
        weight = _weight_attribute(edge_attrs, preserve_edge_attrs is True)
        return BackendGraph(DiGraph.from_networkx(graph, weight=weight),
                            directed=graph.is_directed(), multigraph=graph.is_multigraph(),
                            weight=weight, source=graph)

    @staticmethod
    def convert_to_nx(obj: Any, *, name: str | None = None) -> Any:
        if isinstance(obj, BackendGraph):
            return obj.graph.to_networkx()
        return obj

    @staticmethod
    def can_run(name: str, args: Any, kwargs: Any) -> bool | str:
        return name == "pagerank"

    @staticmethod
    def should_run(name: str, args: Any, kwargs: Any) -> bool:
        return True

    @staticmethod
    def pagerank(G: BackendGraph, alpha: float = 0.85, personalization: Any = None,
                 max_iter: int = 100, tol: float = 1.0e-6, nstart: Any = None,
                 weight: str | None = "weight", dangling: Any = None) -> dict[Any, float]:
        import networkx as nx  # type: ignore[import-untyped, unused-ignore]

        if not isinstance(G, BackendGraph):
            raise TypeError(f"pagerank: expected a graph converted by the norvane backend, "
                            f"not {type(G).__name__}")
        graph = G.weighted_by(weight)
        if len(graph) == 0:
            return {}
        given = any(m is not None for m in (nstart, personalization, dangling))
        names = graph.nodes() if given else []

        def vector(mapping: Any) -> np.ndarray:
            # networkx's own: the mapping's values at the nodes, in node order.
            return np.array([mapping.get(n, 0) for n in names], dtype=float)

        def normalised(mapping: Any, what: str) -> np.ndarray | None:
            if mapping is None:
                return None
            return _policy.NETWORKX.normalise(vector(mapping), what)

        init = normalised(nstart, "nstart")
        pers = normalised(personalization, "personalization")
        dang = normalised(dangling, "dangling")
        # networkx iterates on such a vector too, with scores that are all NaN
        # from the first step: it cannot converge.
        if any(v is not None and not np.isfinite(v).all() for v in (init, pers, dang)):
            raise nx.PowerIterationFailedConvergence(max_iter)
        config = getattr(nx.config.backends, _NAME, None)
        threads = getattr(config, "threads", None)
        result = G.ranker(weight, threads).run(
            personalization=pers, init_score=init, dangling_weight=dang, alpha=alpha,
            max_iter=max_iter, tol=tol, strict=False, warn=False)
        if not result.converged:
            raise nx.PowerIterationFailedConvergence(max_iter)
        return result.scores


backend_interface = _BackendInterface()
