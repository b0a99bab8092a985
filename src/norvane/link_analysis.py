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
from norvane.engine import PageRankResult, Ranker, _as_weights, _Layout, _threads

__all__ = ["CentralityResult", "HitsResult", "eigenvector_centrality", "hits", "katz_centrality"]


class CentralityResult(PageRankResult):
    """The scores of one measure and what its iteration did: ``array``,
    ``scores``, ``iterations``, ``change``, ``threshold``, ``converged``,
    ``top``, ``to_numpy``, ``to_pandas`` and ``to_arrow`` as for PageRank."""

    __slots__ = ()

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
        self.layout = _Layout(link)


def _weighted(weight: Any) -> bool:
    if weight is None:
        return False
    if weight == "weight":
        return True
    raise ValueError(f"weight: a norvane graph's edges have one attribute, 'weight'; "
                     f"give 'weight' or None, not {weight!r}")


def _prepared(graph: DiGraph | Ranker, weighted: bool, out_rows: bool,
              threads: int | None) -> _Prepared:
    """The rows of graph (a Ranker's kept for its next call), current and read with weighted."""
    if isinstance(graph, Ranker):
        count = graph.threads if threads is None else _threads(threads)
        try:
            links = graph._links
        except AttributeError:
            links = None
        if links is None:
            links = graph._links = {}
        prepared = links.get(weighted)
        link = None if prepared is None else prepared.link
        if (link is None or link.stale or link.threads != count or (out_rows and not link.out_rows)):
            prepared = links[weighted] = _Prepared(
                _engine.LinkGraph(graph.graph, weighted, out_rows, count))
        return prepared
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

def hits(graph: DiGraph | Ranker, max_iter: int = 100, tol: float = 1.0e-8, nstart: Any = None,
         normalized: bool = True, *, weight: str | None = "weight", threads: int | None = None,
         warn: bool = True) -> HitsResult:
    """HITS hubs and authorities, as networkx's power iteration.

    From ``nstart`` divided by its sum (default 1 / node count each), each
    iteration takes ``a = A^T h``, ``h = A a`` and divides h by its
    maximum, until the summed absolute change of h is below ``tol`` (tol
    itself, not node_count * tol). Then hubs and authorities are divided by
    their sums (``normalized``) or the authorities by their maximum."""
    count = _max_iter(max_iter)
    tol = _real(tol, "tol")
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
            report = prepared.link.hits(start, hubs, authorities, count, tol, bool(normalized))
    pair = _finish("hits", prepared, [hubs, authorities], report, count, warn)
    return HitsResult(pair[0], pair[1])


def eigenvector_centrality(graph: DiGraph | Ranker, max_iter: int = 100, tol: float = 1.0e-6,
                           nstart: Any = None, weight: str | None = None, *,
                           threads: int | None = None, warn: bool = True) -> CentralityResult:
    """Eigenvector centrality (of the in-edges), as networkx's power iteration.

    From ``nstart`` divided by its sum (default: 1 / node count each), each
    iteration takes ``x + A^T x`` divided by its Euclidean norm, until the
    summed absolute change is below node_count * tol."""
    count = _max_iter(max_iter)
    tol = _real(tol, "tol")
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
        report = prepared.link.eigenvector(start, out, count, tol)
    return _finish("eigenvector_centrality", prepared, [out], report, count, warn)[0]


def katz_centrality(graph: DiGraph | Ranker, alpha: float = 0.1, beta: Any = 1.0,
                    max_iter: int = 1000, tol: float = 1.0e-6, nstart: Any = None,
                    normalized: bool = True, weight: str | None = None, *,
                    threads: int | None = None, warn: bool = True) -> CentralityResult:
    """Katz centrality, as networkx's power iteration.

    From ``nstart`` (default 0 everywhere), each iteration takes
    ``alpha * A^T x + beta``, until the summed absolute change is below
    node_count * tol; then x times 1 / its Euclidean norm (``normalized``).
    ``beta`` is a number or a value for every node."""
    alpha = _real(alpha, "alpha")
    count = _max_iter(max_iter)
    tol = _real(tol, "tol")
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
            report = prepared.link.katz(start, beta_values, out, alpha, count, tol, bool(normalized))
    return _finish("katz_centrality", prepared, [out], report, count, warn)[0]


def _strongly_connected(graph: DiGraph | Ranker, weight: str | None,
                        threads: int | None = None) -> bool:
    """Whether every node reaches every other (the networkx backend's test
    before an eigenvector it would otherwise find ambiguous)."""
    return bool(_prepared(graph, _weighted(weight), True, threads).link.strongly_connected())


def _negative_weight(graph: DiGraph | Ranker, weight: str | None) -> bool:
    """Whether some edge weighs less than 0.0 (or is NaN)."""
    return bool(_prepared(graph, _weighted(weight), False, None).link.negative_weight)
