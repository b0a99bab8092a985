"""norvane as a networkx backend: ``nx.pagerank(G, backend="norvane")``.

networkx finds this module through the ``networkx.backends`` and
``networkx.backend_info`` entry points of the installed distribution. It
converts a networkx graph with ``convert_from_nx``, keeps the result in the
graph's ``__networkx_cache__`` and calls ``pagerank`` here with it. For
``pagerank`` the adjacency dicts are read natively (on several threads for
plain graphs) into edge columns and a compact ``Ranker`` built from them, with
no ``DiGraph`` between; the ranker lives on the converted graph, so a second
call on an unchanged graph neither converts nor takes the transition rows
again. The link-analysis functions and ``convert_to_nx`` read the graph
through ``DiGraph.from_networkx``, made when they first ask.

``pagerank`` follows networkx's own: the same arguments and defaults,
``nstart``, ``personalization`` and ``dangling`` divided by their sum over the
graph's nodes (keys that are not nodes are ignored, the totals unchecked),
ZeroDivisionError for a personalization that sums to zero, and
``PowerIterationFailedConvergence`` when ``max_iter`` iterations end without
meeting ``N * tol``.

What the engine cannot rank as networkx does, the backend declines, and
networkx runs the call itself (under ``backend_priority``; with
``backend="norvane"`` it raises NotImplementedError): ``alpha`` or ``tol``
that is not a Python or numpy int or double, edge weights that are not real
numbers, and a node whose out-weights sum to less than zero, to something that
is not finite, or to a number whose reciprocal overflows. The arguments are
judged by ``can_run``; the weights once the graph is converted, so the first
call on such a graph is declined by ``pagerank`` raising NotImplementedError
and the later ones by ``can_run``, which finds the reason in the cache.

The cache entry holds the source graph by a weak reference (no cycle through
the cache), pickles and copies to an entry that converts again on first use,
and an entry of a view (``G.subgraph``, ``nx.reverse_view``, ...) is dropped
once the graph under the view has changed through its methods.
"""

from __future__ import annotations

import inspect
import operator
import weakref
from typing import Any

import numpy as np

from norvane import _policy
from norvane.di_graph import DiGraph
from norvane.di_graph import _networkx_columns, _scores_dict  # type: ignore[attr-defined]  # private: not stubbed

__all__ = ["BackendGraph", "backend_interface", "get_info"]

_NAME = "norvane"


# networkx's link-analysis functions norvane provides (norvane.link_analysis), named
# here so that networkx's import of get_info loads no extension.
_LINK_FUNCTIONS = ("hits", "eigenvector_centrality", "eigenvector_centrality_numpy",
                   "katz_centrality", "katz_centrality_numpy")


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
            **{name: {"additional_docs": ("Runs on norvane's native engine, iterated as "
                                          "networkx iterates it, on the configured threads."),
                      "additional_parameters": {}} for name in _LINK_FUNCTIONS},
        },
        "default_config": {"threads": None},
    }


# ---- Views ------------------------------------------------------------------

# The key, in the cache of the graph under a view, of the generation token.
# networkx empties that cache whenever the graph changes through its methods,
# which drops the token: a view's entry made under another token is stale.
_GENERATION_KEY = "norvane view generation"


class _Generation:
    """One unchanged stretch of a graph that views look through."""

    __slots__ = ()


# A view whose underlying graph keeps no cache: nothing tells its entries fresh.
_UNTRACKED = "untracked"


def _underlying(graph: Any) -> Any:
    """The graph a view (of a view ...) looks through; the graph itself if it is not a view."""
    while (inner := getattr(graph, "_graph", None)) is not None and inner is not graph:
        graph = inner
    return graph


def _generation(graph: Any, *, create: bool) -> Any:
    """None for a graph that is not a view; else the token its entries must match."""
    root = _underlying(graph)
    if root is graph:
        return None
    cache = getattr(root, "__networkx_cache__", None)
    if not isinstance(cache, dict):
        return _UNTRACKED
    if create:
        return cache.setdefault(_GENERATION_KEY, _Generation())
    return cache.get(_GENERATION_KEY)


# ---- The converted graph ----------------------------------------------------

def _symmetric(source: Any) -> Any:
    """source, or for an undirected view of a directed graph (to_undirected(as_view=True))
    a copy that reads like networkx's pagerank reads it.

    Such a view shows the edge u - v as G[u][v] from u and as G[v][u] from v; networkx's
    pagerank takes each edge once, from G.edges(data=...), with the data seen first."""
    if source.is_directed() or not _underlying(source).is_directed():
        return source
    import networkx as nx  # type: ignore[import-untyped, unused-ignore]

    copy = nx.MultiGraph() if source.is_multigraph() else nx.Graph()
    copy.add_nodes_from(source)
    if source.is_multigraph():
        copy.add_edges_from(source.edges(keys=True, data=True))
    else:
        copy.add_edges_from(source.edges(data=True))
    return copy


def _declined_weights(error: TypeError) -> str:
    # The conversion's words for a weight that is not a real number (str, None, complex, an
    # int beyond the doubles); networkx reads some of them (numpy parses "1.5", None is NaN).
    if "is not a real number" not in str(error):
        raise error
    return f"norvane reads edge weights as real numbers only: {error}"


def _converted(source: Any, weight: str | None) -> tuple[DiGraph | None, str | None]:
    """The DiGraph of source read with weight, or None and why norvane declines it."""
    try:
        return DiGraph.from_networkx(_symmetric(source), weight=weight), None
    except TypeError as error:
        return None, _declined_weights(error)


class _Columns:
    """A networkx graph read for pagerank: its nodes in networkx's order and its edges as
    columns of node positions and weights (None: every weight 1)."""

    __slots__ = ("names", "source", "target", "weights")

    def __init__(self, source: Any, weight: str | None, threads: int) -> None:
        names, sources, targets, weights = _networkx_columns(_symmetric(source), weight, threads)
        self.names: list[Any] = names
        self.source = np.frombuffer(sources, dtype=np.int64)
        self.target = np.frombuffer(targets, dtype=np.int64)
        self.weights = None if weights is None else np.frombuffer(weights, dtype=np.float64)

    def out_weight_problem(self) -> str | None:
        if self.weights is None or not self.names:
            return None
        # bincount adds each node's weights in edge order, as the engine adds its row.
        sums = np.bincount(self.source, weights=self.weights, minlength=len(self.names))
        return _sums_problem(sums, self.names)

    def ranker(self, threads: int) -> Any:
        from norvane.engine import Ranker

        # Positions for names: node i of the columns is slot i of the ranker.
        return Ranker.from_arrays(self.source, self.target, self.weights,
                                  nodes=np.arange(len(self.names), dtype=np.int64), threads=threads)


def _sums_problem(sums: np.ndarray, names: Any) -> str | None:
    """Why the engine would not rank out-weight sums as networkx does, or None.

    networkx scales each row by 1 / out-weight sum, computed once; the engine
    divides by the sum and refuses a negative one. The two agree wherever the
    sum is zero (dangling), or finite, not negative and with a finite reciprocal."""
    with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
        negative = np.flatnonzero(sums < 0)
        unusable = np.flatnonzero(~np.isfinite(sums) | ((sums != 0) & ~np.isfinite(1.0 / sums)))
    if negative.size:
        return (f"norvane does not rank out-weight sums below zero "
                f"(node {names[int(negative[0])]!r}: {sums[negative[0]]!r})")
    if unusable.size:
        return (f"norvane does not rank an out-weight sum that is not finite or whose "
                f"reciprocal overflows (node {names[int(unusable[0])]!r}: "
                f"{sums[unusable[0]]!r})")
    return None


def _out_weight_problem(graph: DiGraph) -> str | None:
    """_sums_problem of a DiGraph's out-weight sums."""
    sums = np.fromiter((total for _, total in graph.out_degree(weight="weight")),
                       dtype=np.float64, count=len(graph))
    return _sums_problem(sums, graph.nodes())


class BackendGraph:
    """A networkx graph as norvane holds it: the edges networkx's pagerank
    uses (both ways for an undirected graph, parallel edges summed), the
    weight attribute it was read with, and, once ranked, the prepared
    ``Ranker``: for pagerank a compact one built from edge columns, for the
    link-analysis functions and ``graph`` a ``DiGraph`` and its Ranker.

    networkx hands a cached conversion to calls that need fewer attributes
    (weight=None gets the graph converted for weight="weight"), so another
    weight is converted from the source graph on demand and kept beside. The
    source is held weakly: the source's cache holds this object. A pickled or
    copied entry keeps only what it was converted for; the next call on its
    graph adopts that graph as its source and converts again."""

    __networkx_backend__ = _NAME

    def __init__(self, source: Any = None, *, directed: bool, multigraph: bool,
                 weight: str | None) -> None:
        self.directed = directed
        self.multigraph = multigraph
        self.weight = weight
        self._source: weakref.ReferenceType[Any] | None = None
        self._generation: Any = None
        self._variants: dict[Any, DiGraph | None] = {}
        self._columns: dict[Any, _Columns | None] = {}
        self._declined: dict[Any, str] = {}
        self._rankers: dict[Any, Any] = {}  # pagerank's, of the columns
        self._graph_rankers: dict[Any, Any] = {}  # of the DiGraphs
        if source is not None:
            # Converted on first use: a conversion that fails raises in the call, every call,
            # instead of being cached by networkx as a failure that later calls fall back on.
            self._adopt(source)

    def __reduce__(self) -> tuple[Any, ...]:
        # The Ranker's native snapshot does not pickle, and the source cannot go along.
        return (_unconverted, (self.directed, self.multigraph, self.weight))

    def _adopt(self, source: Any) -> None:
        self._source = weakref.ref(source)

    def _source_graph(self) -> Any:
        source = None if self._source is None else self._source()
        if source is None:
            raise NotImplementedError(
                "the norvane backend graph has no networkx graph to convert from "
                "(it was pickled or copied apart from its graph)")
        return source

    def _first_source(self) -> Any:
        source = self._source_graph()
        if not self._variants and not self._columns:
            self._generation = _generation(source, create=True)
        return source

    def _convert(self, weight: str | None) -> None:
        graph, reason = _converted(self._first_source(), weight)
        if reason is None and graph is not None and len(graph) and weight is not None:
            reason = _out_weight_problem(graph)
        # The reason first: a call on another thread that finds the graph finds it too.
        if reason is not None:
            self._declined[weight] = reason
        self._variants[weight] = graph

    def _convert_columns(self, weight: str | None, threads: int) -> None:
        source = self._first_source()
        columns, reason = None, None
        try:
            columns = _Columns(source, weight, threads)
        except TypeError as error:
            reason = _declined_weights(error)
        if columns is not None and weight is not None:
            reason = columns.out_weight_problem()
        if reason is not None:
            self._declined[weight] = reason
        self._columns[weight] = columns

    def declined(self, weight: str | None) -> str | None:
        """Why norvane declines weight's ranking, if it knows (None: it does not decline, or
        the weight is not converted yet)."""
        return self._declined.get(weight)

    def weighted_by(self, weight: str | None) -> DiGraph:
        """The graph read with weight; NotImplementedError if norvane declines it."""
        if weight not in self._variants:
            self._convert(weight)
        graph = self._variants[weight]
        reason = self._declined.get(weight)
        if reason is not None or graph is None:
            raise NotImplementedError(reason)
        return graph

    @property
    def graph(self) -> DiGraph:
        return self.weighted_by(self.weight)

    def is_directed(self) -> bool:
        return self.directed

    def is_multigraph(self) -> bool:
        return self.multigraph

    def __len__(self) -> int:
        columns = self._columns.get(self.weight)
        return len(self.graph) if columns is None else len(columns.names)

    def number_of_nodes(self) -> int:
        return len(self)

    def ranker(self, weight: str | None, threads: int | None) -> Any:
        """The Ranker of weight's graph on threads threads (None: every core this process
        may use), prepared again when the count changes."""
        from norvane.engine import Ranker, _threads

        count = _threads(threads)
        ranker = self._graph_rankers.get(weight)
        if ranker is None or ranker.threads != count:
            ranker = self._graph_rankers[weight] = Ranker(self.weighted_by(weight), threads=count)
        return ranker

    def _ranks_graph(self, weight: str | None) -> bool:
        # An entry that holds a DiGraph of weight and no columns (a norvane graph handed
        # over as itself) ranks the DiGraph; any other converts to columns.
        return weight in self._variants and weight not in self._columns

    def pagerank_nodes(self, weight: str | None, threads: int | None) -> list[Any]:
        """The nodes pagerank ranks for weight, in networkx's order (the conversion made, on
        threads threads, if it is not yet); NotImplementedError if norvane declines it."""
        from norvane.engine import _threads

        if self._ranks_graph(weight):
            return self.weighted_by(weight).nodes()
        if weight not in self._columns:
            self._convert_columns(weight, _threads(threads))
        columns = self._columns[weight]
        reason = self._declined.get(weight)
        if reason is not None or columns is None:
            raise NotImplementedError(reason)
        return columns.names

    def pagerank_ranker(self, weight: str | None, threads: int | None) -> Any:
        """pagerank's Ranker of weight's graph on threads threads (after pagerank_nodes): a
        compact one, slot i for node i, or the DiGraph's."""
        from norvane.engine import _threads

        if self._ranks_graph(weight):
            return self.ranker(weight, threads)
        columns = self._columns[weight]
        assert columns is not None
        count = _threads(threads)
        ranker = self._rankers.get(weight)
        if ranker is None or ranker.threads != count:
            ranker = self._rankers[weight] = columns.ranker(count)
        return ranker

    def __repr__(self) -> str:
        kind = ("Multi" if self.multigraph else "") + ("DiGraph" if self.directed else "Graph")
        graph, columns = self._variants.get(self.weight), self._columns.get(self.weight)
        if columns is not None:
            nodes, edges = len(columns.names), len(columns.source)
        elif graph is not None:
            nodes, edges = len(graph), graph.number_of_edges()
        else:
            return f"<norvane networkx backend graph of a {kind}, not converted, weight={self.weight!r}>"
        return (f"<norvane networkx backend graph of a {kind}: {nodes} nodes, "
                f"{edges} directed edges, weight={self.weight!r}>")


def _unconverted(directed: bool, multigraph: bool, weight: str | None) -> BackendGraph:
    """An entry that converts its graph again on first use (what a cache entry unpickles to)."""
    return BackendGraph(directed=directed, multigraph=multigraph, weight=weight)


def _native_entry(graph: DiGraph, weight: str | None) -> BackendGraph:
    """A norvane DiGraph that networkx hands over as itself (its ``__networkx_backend__``),
    read as a converted graph is: weight "weight" reads its weights, any other attribute
    or None weighs every edge 1, as networkx reads a missing attribute. Nothing is kept
    between calls: the graph has no ``__networkx_cache__`` to tell when it changed."""
    entry = BackendGraph(directed=True, multigraph=False, weight=weight)
    if weight != "weight" or graph.slot_count != len(graph):
        # The backend's vectors have one value a node: a graph with empty slots goes as a
        # copy without them (its in-lists then follow the out-lists' order).
        unit = DiGraph()
        unit.add_nodes_from(graph)
        unit.add_edges_from(graph.edges(data="weight") if weight == "weight" else graph.edges)
        graph = unit
    if weight == "weight" and len(graph):
        reason = _out_weight_problem(graph)
        if reason is not None:
            entry._declined[weight] = reason
    entry._variants[weight] = graph
    return entry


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


def _tend_cache(graph: Any) -> list[BackendGraph]:
    """The norvane entries in graph's cache that still hold, each adopting graph as its
    source; a view's entries made before the graph under it changed are dropped."""
    cache = getattr(graph, "__networkx_cache__", None)
    entries = cache.get("backends", {}).get(_NAME) if isinstance(cache, dict) else None
    if not entries:
        return []
    current = _generation(graph, create=False)
    kept = []
    for key, entry in list(entries.items()):
        if not isinstance(entry, BackendGraph):
            continue
        if ((entry._variants or entry._columns)
                and (entry._generation is not current or current is _UNTRACKED)):
            entries.pop(key, None)
            continue
        if entry._source is None or entry._source() is not graph:
            entry._adopt(graph)
        kept.append(entry)
    return kept


# Python and numpy ints and doubles (np.float64 is a float): what networkx's arithmetic
# on float64 arrays takes to the engine's doubles. A float32 alpha would make networkx's
# 1 - alpha a float32.
_REAL_TYPES = (int, float, np.integer)


def _pagerank_argument_problem(G: Any, alpha: Any = 0.85, personalization: Any = None,
                               max_iter: Any = 100, tol: Any = 1.0e-6, nstart: Any = None,
                               weight: Any = "weight", dangling: Any = None) -> str | None:
    """Why norvane declines these arguments of pagerank (the graph aside), or None."""
    for what, value in (("alpha", alpha), ("tol", tol)):
        if not isinstance(value, _REAL_TYPES):
            return f"norvane takes {what} as a Python or numpy int or double, not {type(value).__name__}"
    return None


# name -> a function of the same arguments as the backend's: why norvane declines them, or
# None. can_run binds the call's arguments to it, so its signature must be the function's.
_ARGUMENT_PROBLEMS: dict[str, Any] = {"pagerank": _pagerank_argument_problem}


_SIGNATURES: dict[Any, inspect.Signature] = {}


def _signature(function: Any) -> inspect.Signature:
    signature = _SIGNATURES.get(function)
    if signature is None:
        signature = _SIGNATURES[function] = inspect.signature(function)
    return signature


def _link_function(name: str) -> Any:
    def call(*args: Any, **kwargs: Any) -> Any:
        from norvane.link_analysis import NX_FUNCTIONS

        return NX_FUNCTIONS[name](*args, **kwargs)

    call.__name__ = call.__qualname__ = name
    return staticmethod(call)


class _BackendInterface:
    """The object networkx loads from the ``networkx.backends`` entry point."""

    @staticmethod
    def convert_from_nx(graph: Any, *, edge_attrs: Any = None, node_attrs: Any = None,
                        preserve_edge_attrs: Any = False, preserve_node_attrs: Any = False,
                        preserve_graph_attrs: Any = False, name: str | None = None,
                        graph_name: str | None = None) -> BackendGraph:
        weight = _weight_attribute(edge_attrs, preserve_edge_attrs is True)
        return BackendGraph(graph, directed=graph.is_directed(), multigraph=graph.is_multigraph(),
                            weight=weight)

    @staticmethod
    def convert_to_nx(obj: Any, *, name: str | None = None) -> Any:
        if isinstance(obj, BackendGraph):
            return obj.graph.to_networkx()
        if isinstance(obj, DiGraph):  # handed over as itself, by its __networkx_backend__
            return obj.to_networkx()
        return obj

    @staticmethod
    def can_run(name: str, args: Any, kwargs: Any) -> bool | str:
        if name in _LINK_FUNCTIONS:
            from norvane.link_analysis import backend_can_run

            _tend_cache(args[0] if args else kwargs.get("G"))
            return backend_can_run(name, args, kwargs)
        problem = _ARGUMENT_PROBLEMS.get(name)
        if problem is None:
            return f"norvane does not provide {name}"
        try:
            bound = _signature(problem).bind(*args, **kwargs)
        except TypeError:
            return True  # arguments networkx's function refuses: its call says how
        reason = problem(*bound.args, **bound.kwargs)
        if reason is not None:
            return reason
        bound.apply_defaults()
        weight = bound.arguments.get("weight")
        for entry in _tend_cache(bound.arguments["G"]):
            reason = entry.declined(weight)
            if reason is not None:
                return reason
        return True

    @staticmethod
    def should_run(name: str, args: Any, kwargs: Any) -> bool:
        return True

    # networkx's link-analysis functions, run on norvane's (link_analysis.py)
    hits = _link_function("hits")
    eigenvector_centrality = _link_function("eigenvector_centrality")
    eigenvector_centrality_numpy = _link_function("eigenvector_centrality_numpy")
    katz_centrality = _link_function("katz_centrality")
    katz_centrality_numpy = _link_function("katz_centrality_numpy")

    @staticmethod
    def pagerank(G: BackendGraph, alpha: float = 0.85, personalization: Any = None,
                 max_iter: int = 100, tol: float = 1.0e-6, nstart: Any = None,
                 weight: str | None = "weight", dangling: Any = None) -> dict[Any, float]:
        import networkx as nx  # type: ignore[import-untyped, unused-ignore]

        if isinstance(G, DiGraph):
            G = _native_entry(G, weight)
        elif not isinstance(G, BackendGraph):
            raise TypeError(f"pagerank: expected a graph converted by the norvane backend, "
                            f"not {type(G).__name__}")
        reason = _pagerank_argument_problem(G, alpha, personalization, max_iter, tol, nstart,
                                            weight, dangling)
        if reason is not None:
            raise NotImplementedError(reason)
        config = getattr(nx.config.backends, _NAME, None)
        threads = getattr(config, "threads", None)
        names = G.pagerank_nodes(weight, threads)
        node_count = len(names)
        if node_count == 0:
            return {}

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
        # networkx's loop is range(max_iter): what range takes, and its TypeError.
        iterations = operator.index(max_iter)
        # networkx iterates on such a vector too, with scores that are all NaN
        # from the first step: it cannot converge.
        if any(v is not None and not np.isfinite(v).all() for v in (init, pers, dang)):
            raise nx.PowerIterationFailedConvergence(max_iter)
        ranker = G.pagerank_ranker(weight, threads)
        # networkx's vectors go in as it divides them, unchecked: Ranker.run would refuse a
        # total that is not a positive finite number.
        snapshot = ranker._current().snapshot
        uniform = np.full(node_count, 1.0 / node_count)
        pers = uniform if pers is None else pers
        out = np.zeros(node_count)
        *_, converged = snapshot.run(uniform if init is None else init, pers,
                                     pers if dang is None else dang, out, float(alpha),
                                     max(-1, min(iterations, 1 << 62)), float(tol))
        if not converged:
            raise nx.PowerIterationFailedConvergence(max_iter)
        if ranker.graph is not None:
            return snapshot.scores_dict(out)
        return _scores_dict(names, out)


backend_interface = _BackendInterface()
