"""HITS, eigenvector centrality and Katz centrality in native code.

``hits``, ``eigenvector_centrality`` and ``katz_centrality`` take a
``DiGraph`` or a ``Ranker`` (then the rows they read stay with the ranker
for its next call, as its PageRank snapshot does) and iterate as networkx's
functions of the same names do: the same arguments, defaults, starting
vectors, normalisation and stopping rule, on ``threads`` native threads with
the GIL released, the same bits on every thread count. Each returns a result
that says whether the iteration converged instead of raising; ``warn=False``
silences the UserWarning of a run that ``max_iter`` ended.

These measures read the raw edge weights (``weight="weight"``) or count
every edge as 1 (``weight=None``), and HITS reads the edges both ways; the
PageRank snapshot holds weight shares by target only, so they take their own
rows from the graph's records, once per ranker and weight.

How networkx's arguments map: ``nstart`` and a per-node ``beta`` are
mappings from node name to a number with a value for every node (a name
that is not a node raises KeyError, a node without a value ValueError), or
numpy arrays of ``slot_count`` values indexed by slot id (``graph.id_of``).
networkx's own errors for a starting vector it cannot divide (all zero, a
zero sum) are ValueErrors here.
"""

from __future__ import annotations

import operator
from collections.abc import Mapping
from typing import Any

import numpy as np

from norvane import _engine, _policy
from norvane.di_graph import DiGraph
from norvane.engine import (Progress, Ranker, _as_weights, _check_progress, _NodeScores, _Slots,
                            _threads)

__all__ = ["CentralityResult", "HitsResult", "eigenvector_centrality", "hits", "katz_centrality"]


class CentralityResult(_NodeScores):
    """The scores of one measure and what its iteration did.

    ``array`` holds one float64 score per slot id (0.0 at empty slots), read
    only; ``scores`` the same as a dict from node name to float in node
    order, built on first use; ``top(k)``, ``to_numpy()``, ``to_pandas()``
    and ``to_arrow()`` are PageRankResult's. ``iterations`` ran; ``change``
    is the summed absolute change of the last one (nan if none ran),
    ``threshold`` what it was compared with, and ``converged`` whether
    change < threshold."""

    __slots__ = ("iterations", "change", "threshold", "converged")

    def __init__(self, array: np.ndarray, iterations: int, change: float, threshold: float,
                 converged: bool, layout: _Slots) -> None:
        super().__init__(array, layout)
        self.iterations = iterations
        self.change = change
        self.threshold = threshold
        self.converged = converged

    def __repr__(self) -> str:
        best = ", ".join(f"{name!r}: {score:.6g}" for name, score in self.top(3))
        more = ", ..." if self._layout.node_count > 3 else ""
        return (f"CentralityResult(nodes={self._layout.node_count}, "
                f"iterations={self.iterations}, change={self.change:.3g}, "
                f"threshold={self.threshold:.3g}, converged={self.converged}, "
                f"top={{{best}{more}}})")


class HitsResult:
    """HITS hubs and authorities (each a ``CentralityResult``) and what the
    one iteration that computed both did."""

    __slots__ = ("hubs", "authorities", "iterations", "change", "threshold", "converged")

    def __init__(self, hubs: CentralityResult, authorities: CentralityResult) -> None:
        self.hubs = hubs
        self.authorities = authorities
        self.iterations = hubs.iterations
        self.change = hubs.change
        self.threshold = hubs.threshold
        self.converged = hubs.converged

    def __iter__(self) -> Any:
        """``hubs, authorities = result``: the two score dicts, as networkx's hits returns them."""
        return iter((self.hubs.scores, self.authorities.scores))

    def __repr__(self) -> str:
        return (f"HitsResult(nodes={self.hubs._layout.node_count}, iterations={self.iterations}, "
                f"change={self.change:.3g}, threshold={self.threshold:.3g}, "
                f"converged={self.converged})")


# ---- The rows ---------------------------------------------------------------

class _Prepared:
    """A LinkGraph and the layout of its slots."""

    __slots__ = ("link", "layout")

    def __init__(self, link: Any) -> None:
        self.link = link
        self.layout = _Slots(link)


def _weighted(weight: Any) -> bool:
    if weight is None:
        return False
    if weight == "weight":
        return True
    raise ValueError(f"weight: a norvane graph's edges have one attribute, 'weight'; "
                     f"give 'weight' or None, not {weight!r}")


class _KeptRows:
    """The rows read from one DiGraph and kept between calls (a Ranker's, or
    the networkx backend's converted graph's): a LinkGraph per weighting,
    read again when the graph has changed, another thread count is asked
    for, or HITS needs the rows by source they lack."""

    __slots__ = ("graph", "threads", "links")

    def __init__(self, graph: DiGraph, threads: int) -> None:
        self.graph = graph
        self.threads = threads
        self.links: dict[bool, _Prepared] = {}

    def prepared(self, weighted: bool, out_rows: bool, threads: int | None) -> _Prepared:
        count = self.threads if threads is None else _threads(threads)
        prepared = self.links.get(weighted)
        if prepared is not None:
            link = prepared.link
            if not link.stale and link.threads == count and (link.out_rows or not out_rows):
                return prepared
            # Read again, the rows by source kept if the old ones had them.
            out_rows = out_rows or link.out_rows
        prepared = self.links[weighted] = _Prepared(
            _engine.LinkGraph(self.graph, weighted, out_rows, count))
        return prepared


# What the measures take: a graph, a Ranker (its rows kept on it), or kept rows.
_Target = DiGraph | Ranker | _KeptRows


def _prepared(graph: _Target, weighted: bool, out_rows: bool, threads: int | None) -> _Prepared:
    """The rows of graph (a Ranker's kept for its next call), current and read with weighted."""
    if isinstance(graph, _KeptRows):
        return graph.prepared(weighted, out_rows, threads)
    if isinstance(graph, Ranker):
        if graph.graph is None:
            raise TypeError("the link-analysis measures need a Ranker of a DiGraph: a compact "
                            "Ranker (from_arrays, from_edgelist, ...) keeps weight shares, "
                            "not the raw weights they read")
        # The Ranker's own slot for them, unset until the first call.
        kept: _KeptRows | None = getattr(graph, "_links", None)
        if kept is None:
            kept = _KeptRows(graph.graph, graph.threads)
            setattr(graph, "_links", kept)
        return kept.prepared(weighted, out_rows, threads)
    if not isinstance(graph, DiGraph):
        raise TypeError(f"graph must be a norvane DiGraph or Ranker, not {type(graph).__name__}")
    return _Prepared(_engine.LinkGraph(graph, weighted, out_rows, _threads(threads)))


# ---- Arguments --------------------------------------------------------------

def _max_iter(max_iter: Any) -> int:
    if type(max_iter) is bool:
        raise TypeError("max_iter must be an int, not bool")
    try:
        count = operator.index(max_iter)
    except TypeError:
        raise TypeError(f"max_iter must be an int, not {type(max_iter).__name__}") from None
    return max(-1, min(count, 1 << 62))


def _real(value: Any, what: str) -> float:
    if type(value) is bool or isinstance(value, (str, bytes)) or value is None:
        raise TypeError(f"{what} must be a real number, not {type(value).__name__}")
    return float(value)


def _node_values(prepared: _Prepared, value: Any, what: str) -> np.ndarray:
    """A value per slot from a mapping with a value for every node, or an
    array of slot_count numbers; 0.0 at empty slots."""
    layout = prepared.layout
    if isinstance(value, np.ndarray):
        if value.ndim != 1 or value.shape[0] != layout.slot_count:
            raise ValueError(f"{what}: an array needs one value per slot id, shape "
                             f"({layout.slot_count},), not {value.shape}")
        if value.dtype.kind not in "iuf":
            raise TypeError(f"{what}: an array of {value.dtype} holds no numbers")
        vector = np.array(value, dtype=np.float64)
        if layout.dead_slots is not None:
            vector[layout.dead_slots] = 0.0
        return vector
    if not isinstance(value, Mapping):
        raise TypeError(f"{what} must be a mapping from node to number or a numpy array, "
                        f"not {type(value).__name__}")
    id_of = prepared.link.graph.id_of
    keys = list(value.keys())
    slots = []
    for key in keys:
        try:
            slots.append(id_of(key))
        except KeyError:
            raise _policy.UnknownName(what, key) from None
    if len(set(slots)) != layout.node_count:
        given = set(slots)
        missing = [name for slot, name in enumerate(prepared.link.names)
                   if name is not None and slot not in given]
        raise ValueError(f"{what} must have a value for every node; missing: {missing[:10]!r}"
                         + (" ..." if len(missing) > 10 else ""))
    vector = np.zeros(layout.slot_count)
    vector[slots] = _as_weights(what, keys, list(value.values()))
    return vector


def _live(prepared: _Prepared, vector: np.ndarray) -> np.ndarray:
    return prepared.layout.live_values(vector)


def _finish(name: str, prepared: _Prepared, arrays: list[np.ndarray], report: Any,
            max_iter: int, warn: bool) -> list[CentralityResult]:
    iterations, change, threshold, converged = report
    results = [CentralityResult(array, int(iterations), float(change), float(threshold),
                                bool(converged), prepared.layout) for array in arrays]
    if warn and _policy.stopped_by_max_iter(bool(converged), int(iterations), max_iter):
        _policy.warn(f"{name}: max_iter={max_iter} iterations ended before the change "
                     f"{change:.3g} fell below {threshold:.3g}; the result has converged=False "
                     "(warn=False silences this)", 3)
    return results


# ---- The measures -----------------------------------------------------------

_PROGRESS_DOC = """
``progress(iteration, change)``, if given, is called as ``Ranker.run`` calls
it: about every ``progress_interval`` seconds (0: after every iteration) and
after the last iteration, with its summed absolute change. An exception it
raises stops the run and propagates, as Ctrl-C does (KeyboardInterrupt); a
change it makes to the graph stops the run with RuntimeError."""


def _progress_doc(function: Any) -> Any:
    # Docstrings are dedented when compiled, so the text goes in as it is;
    # python -OO leaves none to fill.
    if function.__doc__:
        function.__doc__ = function.__doc__.replace("{progress}", _PROGRESS_DOC)
    return function


@_progress_doc
def hits(graph: DiGraph | Ranker, max_iter: int = 100, tol: float = 1.0e-8, nstart: Any = None,
         normalized: bool = True, *, weight: str | None = "weight", threads: int | None = None,
         warn: bool = True, progress: Progress = None,
         progress_interval: float = 0.1) -> HitsResult:
    """HITS hubs and authorities, as networkx's power iteration.

    From ``nstart`` divided by its sum (default 1 / node count each), each
    iteration takes ``a = A^T h``, ``h = A a`` and divides h by its
    maximum, until the summed absolute change of h is below ``tol`` (tol
    itself, not node_count * tol). Then hubs and authorities are divided by
    their sums (``normalized``) or the authorities by their maximum.
    {progress}"""
    count = _max_iter(max_iter)
    tol = _real(tol, "tol")
    interval = _check_progress(progress, progress_interval)
    prepared = _prepared(graph, _weighted(weight), True, threads)
    layout = prepared.layout
    if nstart is None:
        start = np.zeros(layout.slot_count)
        if layout.node_count:
            start[layout.live_slots if layout.live_slots is not None else slice(None)] = (
                1.0 / layout.node_count)
    else:
        start = _node_values(prepared, nstart, "nstart")
        total = _live(prepared, start).sum()
        if total == 0:
            raise ValueError("nstart values must not sum to zero")
        start = start / total
    hubs = np.zeros(layout.slot_count)
    authorities = np.zeros(layout.slot_count)
    if layout.node_count == 0:
        report = (0, 0.0, tol, True)
    else:
        with np.errstate(all="ignore"):
            report = prepared.link.hits(start, hubs, authorities, count, tol, bool(normalized),
                                        progress=progress, progress_interval=interval)
    pair = _finish("hits", prepared, [hubs, authorities], report, count, warn)
    return HitsResult(pair[0], pair[1])


@_progress_doc
def eigenvector_centrality(graph: DiGraph | Ranker, max_iter: int = 100, tol: float = 1.0e-6,
                           nstart: Any = None, weight: str | None = None, *,
                           threads: int | None = None, warn: bool = True,
                           progress: Progress = None,
                           progress_interval: float = 0.1) -> CentralityResult:
    """Eigenvector centrality (of the in-edges), as networkx's power iteration.

    From ``nstart`` divided by its sum (default: 1 / node count each), each
    iteration takes ``x + A^T x`` divided by its Euclidean norm, until the
    summed absolute change is below node_count * tol.
    {progress}"""
    count = _max_iter(max_iter)
    tol = _real(tol, "tol")
    interval = _check_progress(progress, progress_interval)
    prepared = _prepared(graph, _weighted(weight), False, threads)
    layout = prepared.layout
    if layout.node_count == 0:
        raise ValueError("cannot compute centrality for the null graph")
    if nstart is None:
        start = np.zeros(layout.slot_count)
        start[layout.live_slots if layout.live_slots is not None else slice(None)] = (
            1 / layout.node_count)
    else:
        values = _node_values(prepared, nstart, "nstart")
        live = _live(prepared, values)
        if not live.any():
            raise ValueError("initial vector cannot have all zero values")
        # networkx's sum: Python's, in the mapping's order.
        order = ([prepared.link.graph.id_of(k) for k in nstart] if isinstance(nstart, Mapping)
                 else (layout.live_slots if layout.live_slots is not None
                       else range(layout.slot_count)))
        total = sum(values[list(order)].tolist())
        if total == 0:
            raise ValueError("nstart values must not sum to zero")
        start = values / total
    out = np.zeros(layout.slot_count)
    with np.errstate(all="ignore"):
        report = prepared.link.eigenvector(start, out, count, tol, progress=progress,
                                           progress_interval=interval)
    return _finish("eigenvector_centrality", prepared, [out], report, count, warn)[0]


@_progress_doc
def katz_centrality(graph: DiGraph | Ranker, alpha: float = 0.1, beta: Any = 1.0,
                    max_iter: int = 1000, tol: float = 1.0e-6, nstart: Any = None,
                    normalized: bool = True, weight: str | None = None, *,
                    threads: int | None = None, warn: bool = True, progress: Progress = None,
                    progress_interval: float = 0.1) -> CentralityResult:
    """Katz centrality, as networkx's power iteration.

    From ``nstart`` (default 0 everywhere), each iteration takes
    ``alpha * A^T x + beta``, until the summed absolute change is below
    node_count * tol; then x times 1 / its Euclidean norm (``normalized``).
    ``beta`` is a number or a value for every node.
    {progress}"""
    alpha = _real(alpha, "alpha")
    count = _max_iter(max_iter)
    tol = _real(tol, "tol")
    interval = _check_progress(progress, progress_interval)
    prepared = _prepared(graph, _weighted(weight), False, threads)
    layout = prepared.layout
    if isinstance(beta, (Mapping, np.ndarray)):
        beta_values = _node_values(prepared, beta, "beta")
    else:
        beta_values = np.zeros(layout.slot_count)
        beta_values[layout.live_slots if layout.live_slots is not None else slice(None)] = (
            _real(beta, "beta"))
    start = np.zeros(layout.slot_count) if nstart is None else _node_values(prepared, nstart, "nstart")
    out = np.zeros(layout.slot_count)
    if layout.node_count == 0:
        report = (0, 0.0, 0.0, True)
    else:
        with np.errstate(all="ignore"):
            report = prepared.link.katz(start, beta_values, out, alpha, count, tol,
                                        bool(normalized), progress=progress,
                                        progress_interval=interval)
    return _finish("katz_centrality", prepared, [out], report, count, warn)[0]


def _strongly_connected(graph: _Target, weight: str | None,
                        threads: int | None = None) -> bool:
    """Whether every node reaches every other (the networkx backend's test
    before an eigenvector it would otherwise find ambiguous)."""
    return bool(_prepared(graph, _weighted(weight), True, threads).link.strongly_connected())


def _negative_weight(graph: _Target, weight: str | None) -> bool:
    """Whether some edge weighs less than 0.0 (or is NaN)."""
    return bool(_prepared(graph, _weighted(weight), False, None).link.negative_weight)


# ---- The networkx backend ---------------------------------------------------
#
# nx.hits, nx.eigenvector_centrality(_numpy) and nx.katz_centrality(_numpy)
# as norvane.nx_backend dispatches them: G is the backend's converted graph,
# the arguments are networkx's, and so are the results, their order and the
# exceptions. What these functions cannot answer as networkx does,
# backend_can_run declines with a reason, and networkx runs the call itself.

# The numpy variants solve exactly (ARPACK, a linear solve); the power
# iteration stands in for them until its change is at rounding level.
_EXACT_MAX_ITER = 100_000
_EXACT_TOL = 1e-14

# Numbers networkx's arithmetic takes to a double as this engine does (a
# float32 alpha would keep networkx's products in float32).
_REAL_TYPES = (int, float, np.integer)


def _networkx() -> Any:
    import networkx as nx  # type: ignore[import-untyped, unused-ignore]

    return nx


def _backend_ranker(G: Any, weight: Any) -> tuple[Any, str | None]:
    """What the measures run on, and the weight they read there. For the backend's converted
    graph: the rows of G read with networkx's weight attribute (None: every edge 1), kept on G
    for its next call, with no PageRank snapshot beside them; networkx may hand over a
    conversion made for another attribute, so the backend graph converts this one if it has
    to. A norvane DiGraph comes as it is."""
    if isinstance(G, DiGraph):
        if weight not in (None, "weight"):
            raise NotImplementedError(f"a norvane graph's edges have one attribute, 'weight', "
                                      f"not {weight!r}")
        return G, weight
    nx = _networkx()
    config = getattr(nx.config.backends, "norvane", None)
    count = _threads(getattr(config, "threads", None))
    try:
        graph = G.weighted_by(weight)
    except NotImplementedError:
        # Out-weight sums PageRank cannot take (below zero, not finite) mean nothing here:
        # the converted graph serves all the same.
        graph = getattr(G, "_variants", {}).get(weight)
        if not isinstance(graph, DiGraph):
            raise
    kept: dict[Any, _KeptRows] = vars(G).setdefault("_link_rows", {})
    rows = kept.get(weight)
    if rows is None or rows.graph is not graph:
        rows = kept[weight] = _KeptRows(graph, count)
    rows.threads = count
    return rows, "weight"


def _graph_of(target: _Target) -> DiGraph:
    return target if isinstance(target, DiGraph) else target.graph


def _source_of(G: Any) -> Any:
    """The networkx graph G was converted from, for the calls networkx answers itself."""
    if isinstance(G, DiGraph):
        return G.to_networkx()
    source = getattr(G, "_source_graph", None)
    source = source() if callable(source) else getattr(G, "_source", None)
    if source is None:
        raise NotImplementedError("norvane: no networkx graph to hand this call back to")
    return source


def _in_order(scores: dict[Any, float], keys: Any) -> dict[Any, float]:
    return {key: scores[key] for key in keys}


def _failed(max_iter: Any) -> Exception:
    exception: Exception = _networkx().PowerIterationFailedConvergence(max_iter)
    return exception


def nx_hits(G: Any, max_iter: Any = 100, tol: Any = 1.0e-8, nstart: Any = None,
            normalized: Any = True, *, method: str = "power_iteration") -> Any:
    """``nx.hits`` (method="power_iteration") on the backend's graph."""
    target, weight = _backend_ranker(G, "weight")
    if len(_graph_of(target)) == 0:
        return {}, {}
    count = operator.index(max_iter)
    if count <= 0:
        raise _failed(max_iter)
    if nstart is not None:
        # Keys that are not nodes networkx ignores.
        nstart = {name: nstart[name] for name in _graph_of(target)}
    result = hits(target, count, tol, nstart, normalized, weight=weight, warn=False)
    if not result.converged:
        raise _failed(max_iter)
    return result.hubs.scores, result.authorities.scores


def nx_eigenvector_centrality(G: Any, max_iter: Any = 100, tol: Any = 1.0e-6, nstart: Any = None,
                              weight: Any = None) -> dict[Any, float]:
    """``nx.eigenvector_centrality`` on the backend's graph."""
    nx = _networkx()
    target, weight = _backend_ranker(G, weight)
    if len(_graph_of(target)) == 0:
        raise nx.NetworkXPointlessConcept("cannot compute centrality for the null graph")
    if nstart is not None and all(v == 0 for v in nstart.values()):
        raise nx.NetworkXError("initial vector cannot have all zero values")
    result = eigenvector_centrality(target, operator.index(max_iter), tol, nstart, weight,
                                    warn=False)
    if not result.converged:
        raise _failed(max_iter)
    return result.scores if nstart is None else _in_order(result.scores, nstart)


def nx_eigenvector_centrality_numpy(G: Any, weight: Any = None, max_iter: Any = 50,
                                    tol: Any = 0) -> dict[Any, float]:
    """``nx.eigenvector_centrality_numpy`` on the backend's graph: the power
    iteration to rounding level, where the Perron vector is unique."""
    nx = _networkx()
    target, read = _backend_ranker(G, weight)
    if len(_graph_of(target)) == 0:
        raise nx.NetworkXPointlessConcept("cannot compute centrality for the null graph")
    if not _strongly_connected(target, read):
        raise nx.AmbiguousSolution("`eigenvector_centrality_numpy` does not give consistent "
                                   "results for disconnected graphs")
    if not _negative_weight(target, read):
        result = eigenvector_centrality(target, _EXACT_MAX_ITER, _EXACT_TOL, None, read,
                                        warn=False)
        if result.converged:
            return result.scores
    # Negative weights, or an iteration too slow: networkx's eigensolver answers.
    exact: dict[Any, float] = nx.eigenvector_centrality_numpy(
        _source_of(G), weight=weight, max_iter=max_iter, tol=tol, backend="networkx")
    return exact


def _katz_beta(G: Any, beta: Any, target: _Target) -> Any:
    """networkx's reading of beta: a number, or a mapping with every node (NetworkXError else)."""
    nx = _networkx()
    try:
        return float(beta)
    except (TypeError, ValueError, AttributeError) as err:
        if set(beta) != set(_graph_of(target)):
            raise nx.NetworkXError("beta dictionary must have a value for every node") from err
        return beta


def nx_katz_centrality(G: Any, alpha: Any = 0.1, beta: Any = 1.0, max_iter: Any = 1000,
                       tol: Any = 1.0e-6, nstart: Any = None, normalized: Any = True,
                       weight: Any = None) -> dict[Any, float]:
    """``nx.katz_centrality`` on the backend's graph."""
    target, weight = _backend_ranker(G, weight)
    if len(_graph_of(target)) == 0:
        return {}
    result = katz_centrality(target, alpha, _katz_beta(G, beta, target), operator.index(max_iter),
                             tol, nstart, normalized, weight, warn=False)
    if not result.converged:
        raise _failed(max_iter)
    return result.scores if nstart is None else _in_order(result.scores, nstart)


def nx_katz_centrality_numpy(G: Any, alpha: Any = 0.1, beta: Any = 1.0, normalized: Any = True,
                             weight: Any = None) -> dict[Any, float]:
    """``nx.katz_centrality_numpy`` on the backend's graph: the iteration to
    rounding level where it converges, networkx's linear solve elsewhere."""
    nx = _networkx()
    target, read = _backend_ranker(G, weight)
    if len(_graph_of(target)) == 0:
        return {}
    if isinstance(beta, Mapping):
        if set(beta) != set(_graph_of(target)):
            raise nx.NetworkXError("beta dictionary must have a value for every node")
        order: Any = beta.keys()
        scale = max((abs(float(v)) for v in beta.values()), default=1.0)
    else:
        order = None
        scale = abs(float(beta))
    result = katz_centrality(target, alpha, beta, _EXACT_MAX_ITER, _EXACT_TOL * max(1.0, scale),
                             None, False, read, warn=False)
    if result.converged:
        scores = result.scores if order is None else _in_order(result.scores, order)
        values = np.array(list(scores.values()))
        norm = np.sign(np.sum(values)) * np.linalg.norm(values) if normalized else 1
        if norm != 0 and np.isfinite(norm):
            return dict(zip(scores, (values / norm).tolist()))
    exact: dict[Any, float] = nx.katz_centrality_numpy(
        _source_of(G), alpha=alpha, beta=beta, normalized=normalized, weight=weight,
        backend="networkx")
    return exact


NX_FUNCTIONS: dict[str, Any] = {
    "hits": nx_hits,
    "eigenvector_centrality": nx_eigenvector_centrality,
    "eigenvector_centrality_numpy": nx_eigenvector_centrality_numpy,
    "katz_centrality": nx_katz_centrality,
    "katz_centrality_numpy": nx_katz_centrality_numpy,
}


def _nodes_of(graph: Any) -> set[Any]:
    nx = _networkx()
    if isinstance(graph, nx.Graph):
        return set(graph)
    if hasattr(graph, "weighted_by"):  # the backend's converted graph
        return set(graph.graph)
    return set(graph)


def _numbers(values: Any) -> bool:
    return all(isinstance(v, _REAL_TYPES) for v in values)


def _vector_problem(what: str, vector: Any, nodes: set[Any], *, exact: bool) -> str | None:
    if not isinstance(vector, Mapping):
        return f"norvane takes {what} as a dict of numbers, not {type(vector).__name__}"
    keys = set(vector)
    if (keys != nodes) if exact else not keys >= nodes:
        return f"norvane takes {what} with a value for every node" + ("" if not exact else
                                                                      " and no other key")
    if not _numbers(vector.values()):
        return f"norvane takes {what}'s values as Python or numpy ints or doubles"
    return None


def backend_can_run(name: str, args: Any, kwargs: Any) -> bool | str:
    """True, or why norvane leaves this call to networkx."""
    import inspect

    try:
        bound = inspect.signature(NX_FUNCTIONS[name]).bind(*args, **kwargs)
    except TypeError:
        return True  # arguments networkx itself refuses: let its call say so
    bound.apply_defaults()
    arguments = bound.arguments
    for what in ("alpha", "tol"):
        if what in arguments and not isinstance(arguments[what], _REAL_TYPES):
            return f"norvane takes {what} as a Python or numpy int or double"
    if not name.endswith("_numpy"):
        try:
            operator.index(arguments["max_iter"])
        except TypeError:
            return "norvane takes max_iter as an int"
    if name == "hits" and arguments.get("method") != "power_iteration":
        return "norvane computes hits by power iteration only"
    if isinstance(arguments["G"], DiGraph) and arguments.get("weight") not in (None, "weight"):
        return "a norvane graph's edges have one attribute, 'weight'"
    nstart = arguments.get("nstart")
    beta = arguments.get("beta")
    if nstart is None and not isinstance(beta, Mapping):
        if "beta" in arguments and not isinstance(beta, _REAL_TYPES):
            return "norvane takes beta as a number or a dict with a value for every node"
        return True
    nodes = _nodes_of(arguments["G"])
    if nstart is not None:
        problem = _vector_problem("nstart", nstart, nodes, exact=name != "hits")
        if problem is not None:
            return problem
        total = sum(nstart[n] for n in nodes) if name == "hits" else sum(nstart.values())
        if total == 0 and (name == "hits" or any(v != 0 for v in nstart.values())):
            return "norvane leaves an nstart that sums to zero to networkx"
    if isinstance(beta, Mapping):
        problem = _vector_problem("beta", beta, nodes, exact=True)
        if problem is not None:
            return problem
    return True
