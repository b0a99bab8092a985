"""Prepared PageRank: take a graph's transition rows once, rank it many times.

``Ranker(graph)`` snapshots the graph (its rows by target, the out-weight sums,
the dangling flags and the slot-to-name table) in native memory; each
``run`` iterates on that snapshot on ``threads`` native threads with the GIL
released, and returns a ``PageRankResult`` that says whether the iteration
converged. ``rank(graph, ...)`` does both in one call.

The three vectors (``personalization``, ``init_score``, ``dangling_weight``)
each take one of:

- None: 1 / node count for every node (``dangling_weight``: the
  personalization vector);
- a mapping from node name to weight (a dict, a pandas Series, anything with
  ``items()``), divided by the sum of its weights over the graph's nodes;
- a list, tuple or set of seed names: equal weights on those nodes, 0
  elsewhere (a name given twice counts once);
- a numpy array of ``slot_count`` numbers indexed by slot id
  (``graph.id_of``): used exactly as given, not renormalised; what it holds
  at empty slots is ignored.

A mapping key or seed that is not a node raises KeyError naming it, unless
``strict=False`` (then it is left out, and out of the sum). A vector whose
weights on the graph's nodes sum to zero or less, or to something that is not
a finite number, raises ValueError.

This is where the engine parts from ``run_pagerank``, which divides each
mapping by the sum of *all* its values (keys that are not nodes included),
checks nothing about that sum beyond dividing by it, and knows no seed lists
or arrays. Given arrays equal to the ones ``run_pagerank`` builds, the engine
returns the same scores bit for bit, at any thread count.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Iterable, Mapping, Set
from operator import itemgetter
from typing import Any

import numpy as np

from norvane import _compact, _engine, _policy
from norvane._policy import ALPHA, MAX_ITER, TOL
from norvane.di_graph import DiGraph

__all__ = ["Ranker", "PageRankResult", "rank"]

# What the vector arguments accept; see the module's docstring.
Vector = Mapping[Any, float] | list[Any] | tuple[Any, ...] | Set[Any] | np.ndarray | None
# progress(iteration, change)
Progress = Callable[[int, float], object] | None


class _Layout:
    """Which slots are live and their names, shared by a snapshot's results.
    It holds no native memory, so a result does not keep a snapshot alive."""

    __slots__ = ("slot_count", "node_count", "names", "live_slots", "dead_slots")

    def __init__(self, snapshot: Any) -> None:
        self.slot_count: int = snapshot.slot_count
        self.node_count: int = snapshot.node_count
        names: list[Any] = snapshot.names
        if self.node_count == self.slot_count:
            # No empty slot: arrays line up with the names as they are.
            self.names = names
            self.live_slots: np.ndarray | None = None
            self.dead_slots: np.ndarray | None = None
        else:
            live = np.frombuffer(snapshot.live_mask(), dtype=np.uint8).astype(bool)
            self.live_slots = np.flatnonzero(live)
            self.dead_slots = np.flatnonzero(~live)
            self.names = list(map(names.__getitem__, self.live_slots.tolist()))

    def live_values(self, array: np.ndarray) -> np.ndarray:
        return array if self.live_slots is None else array[self.live_slots]

    # The names as results give them (a compact graph's layout has the same).
    def names_at(self, order: list[int]) -> list[Any]:
        names = self.names
        return [names[i] for i in order]

    def names_array(self) -> np.ndarray:
        # fromiter keeps a name that is a tuple as one element.
        return np.fromiter(self.names, dtype=object, count=self.node_count)

    def names_column(self) -> Any:
        return self.names

    def names_arrow(self, pa: Any) -> Any:
        return pa.array(self.names)



class _Prepared:
    """A snapshot with what every run on it reuses."""

    __slots__ = ("snapshot", "layout", "_uniform")

    def __init__(self, snapshot: Any) -> None:
        self.snapshot = snapshot
        self.layout: Any = (_Layout(snapshot) if snapshot.graph is not None
                            else _compact.CompactLayout(snapshot))
        self._uniform: np.ndarray | None = None

    def uniform(self) -> np.ndarray:
        """1 / node count on every live slot, 0.0 on empty ones: the bits
        run_pagerank starts from when no mapping is given."""
        if self._uniform is None:
            layout = self.layout
            vector = np.zeros(layout.slot_count)
            if layout.node_count:
                share = 1.0 / layout.node_count
                if layout.live_slots is None:
                    vector[:] = share
                else:
                    vector[layout.live_slots] = share
            vector.flags.writeable = False
            self._uniform = vector
        return self._uniform


# Weights numpy converts exactly as float() does.
_PLAIN_NUMBERS = {float, int}


def _as_weight(what: str, key: Any, value: Any) -> float:
    if type(value) is float:
        return value
    # float() would parse text and numpy would read None as NaN: neither is a weight.
    if value is None or isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"{what}: the weight of {key!r} must be a real number, "
                        f"not {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError) as exc:
        raise type(exc)(f"{what}: the weight of {key!r}: {exc}") from None


def _normalised(prepared: _Prepared, value: Any, what: str, strict: bool) -> np.ndarray:
    """The per-slot float64 vector of one argument other than None."""
    layout = prepared.layout
    if isinstance(value, np.ndarray):
        if value.ndim != 1 or value.shape[0] != layout.slot_count:
            raise ValueError(f"{what}: an array needs one value per slot id, shape "
                             f"({layout.slot_count},), not {value.shape}")
        if value.dtype.kind not in "iuf":
            raise TypeError(f"{what}: an array of {value.dtype} is not a weight vector "
                            "(give float weights, or the seed names as a list)")
        # A copy: the run reads it without the GIL, so no other thread may write it.
        vector = np.array(value, dtype=np.float64, order="C")
        _policy.check_total(what, float(layout.live_values(vector).sum()))
        return vector

    graph = prepared.snapshot.graph
    graph_id_of = graph.id_of if graph is not None else prepared.snapshot.id_of
    given: float | np.ndarray
    if isinstance(value, (list, tuple, Set)):
        slots, _ = _slots_of(graph_id_of, list(value), what, strict)
        given = 1.0
    elif isinstance(value, Mapping) or hasattr(value, "items"):
        if isinstance(value, Mapping):  # keys() and values() come in the same order
            keys, weights = list(value.keys()), list(value.values())
        else:
            pairs = list(value.items())
            keys = list(map(itemgetter(0), pairs))
            weights = list(map(itemgetter(1), pairs))
        slots, kept = _slots_of(graph_id_of, keys, what, strict)
        if kept is not None:
            keys = [keys[i] for i in kept]
            weights = [weights[i] for i in kept]
        given = _as_weights(what, keys, weights)
    else:
        raise TypeError(f"{what}: expected a mapping of node weights, a list, tuple or set "
                        f"of seed names, or a numpy array; got {type(value).__name__}")

    vector = np.zeros(layout.slot_count)
    vector[slots] = given
    return _policy.ENGINE.normalise(vector, what)


def _slots_of(graph_id_of: Any, keys: list[Any], what: str,
              strict: bool) -> tuple[list[int], list[int] | None]:
    """The slot of each key, and which keys were kept (None: all of them)."""
    try:
        return list(map(graph_id_of, keys)), None
    except KeyError:
        pass
    # Some key is not a node: find it, one key at a time.
    slots: list[int] = []
    kept: list[int] = []
    for i, key in enumerate(keys):
        try:
            slots.append(graph_id_of(key))
        except KeyError:
            if strict:
                raise _policy.UnknownName(what, key) from None
            continue
        kept.append(i)
    return slots, kept


def _as_weights(what: str, keys: list[Any], weights: list[Any]) -> np.ndarray:
    if set(map(type, weights)) <= _PLAIN_NUMBERS:
        try:
            return np.array(weights, dtype=np.float64)
        except OverflowError:  # an int beyond the doubles: say whose
            pass
    return np.array([_as_weight(what, key, weight) for key, weight in zip(keys, weights)],
                    dtype=np.float64)


def _vector(prepared: _Prepared, value: Any, what: str, strict: bool) -> np.ndarray:
    if value is None:
        return prepared.uniform()
    return _normalised(prepared, value, what, strict)


def _check_options(alpha: Any, max_iter: Any, tol: Any) -> tuple[float, int, float]:
    if type(max_iter) is bool or not isinstance(max_iter, int):
        raise TypeError(f"max_iter must be an int, not {type(max_iter).__name__}")
    return float(alpha), int(max_iter), float(tol)


def _check_progress(progress: Any, interval: Any) -> float:
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    if type(interval) is bool or not isinstance(interval, (int, float)):
        raise TypeError(f"progress_interval must be a number, not {type(interval).__name__}")
    interval = float(interval)
    if not (0.0 <= interval < math.inf):
        raise ValueError(f"progress_interval must be a finite number of seconds >= 0, not {interval!r}")
    return interval


def _threads(threads: int | None) -> int:
    if threads is None:
        try:
            return len(os.sched_getaffinity(0))
        except AttributeError:  # no affinity call on this platform
            return os.cpu_count() or 1
    if type(threads) is bool or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return threads


class PageRankResult:
    """The scores of one run and what the iteration did.

    ``array`` holds one float64 score per slot id (0.0 at empty slots), read
    only; ``scores`` the same scores as a dict from node name to float in node
    order, built on first use. ``iterations`` ran; ``change`` is the summed
    absolute change of the last one (nan if none ran), ``threshold`` the
    node_count * tol it was compared with, and ``converged`` whether
    change < threshold. ``to_numpy``, ``to_pandas`` and ``to_arrow`` give the
    names and scores as columns, built from the arrays without a dict.
    """

    __slots__ = ("array", "iterations", "change", "threshold", "converged", "_layout", "_scores")

    def __init__(self, array: np.ndarray, iterations: int, change: float, threshold: float,
                 converged: bool, layout: _Layout) -> None:
        array.flags.writeable = False
        self.array = array
        self.iterations = iterations
        self.change = change
        self.threshold = threshold
        self.converged = converged
        self._layout = layout
        self._scores: dict[Any, float] | None = None

    @property
    def scores(self) -> dict[Any, float]:
        if self._scores is None:
            layout = self._layout
            self._scores = dict(zip(layout.names, layout.live_values(self.array).tolist()))
        return self._scores

    def top(self, k: int = 10) -> list[tuple[Any, float]]:
        """The k highest-scored nodes as (name, score), highest first; equal
        scores keep node order, NaN comes last."""
        if type(k) is bool or not isinstance(k, int):
            raise TypeError(f"k must be an int, not {type(k).__name__}")
        if k < 0:
            raise ValueError(f"k must be at least 0, not {k}")
        layout = self._layout
        # Ascending order of the negated scores is descending order, NaN last.
        keys = -layout.live_values(self.array)
        count = keys.shape[0]
        if k == 0 or count == 0:
            return []
        if k < count:
            bound = np.partition(keys, k - 1)[k - 1]
            candidates = (np.flatnonzero(keys <= bound) if not math.isnan(bound)
                          else np.arange(count))
        else:
            candidates = np.arange(count)
        order = candidates[np.argsort(keys[candidates], kind="stable")][:k].tolist()
        values = (-keys[order]).tolist()
        return list(zip(layout.names_at(order), values))

    def _live_scores(self) -> np.ndarray:
        # A copy: the caller may write it, and array stays as it is.
        values = self._layout.live_values(self.array)
        return values.copy() if values is self.array else values

    def to_numpy(self) -> tuple[np.ndarray, np.ndarray]:
        """The names and the scores as two arrays.

        Returns
        -------
        names : numpy.ndarray
            One-dimensional, of dtype object: each node's name as it is in
            the graph, in the order of ``scores``.
        scores : numpy.ndarray
            One-dimensional float64, writable and not shared with ``array``:
            ``scores[i]`` is the score of ``names[i]``.

        Notes
        -----
        Empty slots are left out, so both arrays have one entry per node.
        """
        names = self._layout.names_array()
        return names, self._live_scores()

    def to_pandas(self) -> Any:
        """The scores as a pandas DataFrame.

        Returns
        -------
        pandas.DataFrame
            Columns ``node`` and ``score`` (float64), one row per node in
            the order of ``scores``; pandas infers the type of ``node`` from
            the names (int64 for int names, its string type for str ones).

        Raises
        ------
        ImportError
            When pandas is not installed.
        """
        try:
            import pandas as pd  # type: ignore[import-untyped, unused-ignore]
        except ImportError as exc:
            raise ImportError("to_pandas needs pandas: pip install pandas") from exc
        return pd.DataFrame({"node": self._layout.names_column(), "score": self._live_scores()})

    def to_arrow(self) -> Any:
        """The scores as a pyarrow Table.

        Returns
        -------
        pyarrow.Table
            Columns ``node`` and ``score`` (double), one row per node in the
            order of ``scores``; pyarrow infers the type of ``node`` from the
            names (int64 for int names, string for str ones).

        Raises
        ------
        ImportError
            When pyarrow is not installed.
        pyarrow.ArrowException, OverflowError
            When the names are of no one type pyarrow can hold in a column
            (mixed types; ints beyond 64 bits raise OverflowError).
        """
        try:
            import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
        except ImportError as exc:
            raise ImportError("to_arrow needs pyarrow: pip install pyarrow") from exc
        return pa.table({"node": self._layout.names_arrow(pa),
                         "score": pa.array(self._live_scores(), type=pa.float64())})

    def __repr__(self) -> str:
        best = ", ".join(f"{name!r}: {score:.6g}" for name, score in self.top(3))
        more = ", ..." if self._layout.node_count > 3 else ""
        return (f"PageRankResult(nodes={self._layout.node_count}, "
                f"iterations={self.iterations}, change={self.change:.3g}, "
                f"threshold={self.threshold:.3g}, converged={self.converged}, "
                f"top={{{best}{more}}})")


class Ranker:
    """A graph prepared for ranking.

    The constructor takes a snapshot of the graph's transition rows on
    ``threads`` native threads (default: every core this process may run on).
    ``run`` and ``run_many`` rank that snapshot; when the graph has changed
    since the snapshot was taken they take a new one first, so a ranker never
    ranks a graph as it used to be. ``refresh()`` takes one at once.
    """

    __slots__ = ("_graph", "_threads", "_prepared", "_links")

    def __init__(self, graph: DiGraph, *, threads: int | None = None) -> None:
        self._threads = _threads(threads)
        self._prepared = _Prepared(_engine.Snapshot(graph, self._threads))
        self._graph = graph

    @classmethod
    def from_arrays(cls, source: Any, target: Any, weight: Any = None, *, nodes: Any = None,
                    duplicates: str = "last", threads: int | None = None) -> Ranker:
        """A ranker of the edges source[i] -> target[i], built straight from
        the columns with no DiGraph in between.

        Parameters
        ----------
        source, target : array-like
            numpy arrays, pandas Series, pyarrow arrays or lists of names:
            integers of any range and dtype, or str. Names are numbered in
            order of first appearance (``nodes`` first, then each edge's
            source before its target), as ``DiGraph.from_arrays`` and
            ``add_edges_from`` number them; integer names stay in native
            int64, str names in one native UTF-8 arena, until a result asks.
        weight : array-like, optional
            One number per edge (default 1.0).
        nodes : iterable, optional
            Names to number first (nodes without edges among them).
        duplicates : {"last", "sum"}
            A repeated edge keeps the place of its first occurrence and the
            weight of its last, or the sum of its weights in input order.
        threads : int, optional
            As for ``Ranker(graph)``.

        The ranker ranks bit for bit as ``Ranker`` of the DiGraph with the
        same nodes in the same order. It has no graph (``graph`` is None),
        never goes stale, and ``refresh()`` does nothing.
        """
        threads = _threads(threads)
        return cls._from_native(_compact.from_arrays(source, target, weight, nodes, duplicates,
                                                     threads), threads)

    @classmethod
    def from_edgelist(cls, path: Any, *, nodetype: type = str, comments: str | None = "#",
                      delimiter: str | None = ..., header: bool | None = None,  # type: ignore[assignment]
                      source: int | str = 0, target: int | str = 1,
                      weight: int | str | None = ...,  # type: ignore[assignment]
                      quotechar: str | None = '"', threads: int | None = None,
                      progress: Callable[[int, int | None], object] | None = None) -> Ranker:
        """A ranker of an edge-list file, read as ``DiGraph.read_edgelist``
        reads it (the same options, lines, errors and node order), into the
        compact graph of ``from_arrays`` with no DiGraph in between. A
        repeated edge keeps its first place and its last weight. Integer
        names beyond 64 bits raise ValueError (DiGraph.read_edgelist takes
        them)."""
        threads = _threads(threads)
        return cls._from_native(_compact.from_edgelist(path, nodetype, comments, delimiter, header,
                                                       source, target, weight, quotechar, threads,
                                                       progress), threads)

    @classmethod
    def from_parquet(cls, path: Any, *, source: str = "source", target: str = "target",
                     weight: str | None = None, duplicates: str = "last",
                     threads: int | None = None) -> Ranker:
        """A ranker of a Parquet table's source, target and (optional) weight
        columns, read by pyarrow and loaded as by ``from_arrays``."""
        threads = _threads(threads)
        return cls._from_native(_compact.from_parquet(path, source, target, weight, duplicates,
                                                      threads), threads)

    @classmethod
    def _from_native(cls, native: Any, threads: int) -> Ranker:
        ranker = cls.__new__(cls)
        ranker._threads = threads
        ranker._prepared = _Prepared(native)
        ranker._graph = None
        return ranker

    @property
    def graph(self) -> DiGraph:
        return self._graph

    @property
    def threads(self) -> int:
        return self._threads

    # The figures of the current snapshot.
    @property
    def node_count(self) -> int:
        return int(self._prepared.snapshot.node_count)

    @property
    def slot_count(self) -> int:
        return int(self._prepared.snapshot.slot_count)

    @property
    def edge_count(self) -> int:
        return int(self._prepared.snapshot.edge_count)

    @property
    def nbytes(self) -> int:
        """Native memory the snapshot holds."""
        return int(self._prepared.snapshot.nbytes)

    @property
    def stale(self) -> bool:
        """True when the graph changed since the snapshot: the next run takes a new one."""
        return bool(self._prepared.snapshot.stale)

    def refresh(self) -> None:
        """Take a new snapshot of the graph now (a ranker made from columns or
        a file has no graph to read again: nothing to do)."""
        if self._graph is None:
            return
        self._prepared = _Prepared(_engine.Snapshot(self._graph, self._threads))

    def _current(self) -> _Prepared:
        prepared = self._prepared
        if prepared.snapshot.stale:
            self.refresh()
            prepared = self._prepared
        return prepared

    def run(self, *, personalization: Vector = None, init_score: Vector = None,
            dangling_weight: Vector = None, alpha: float = ALPHA, max_iter: int = MAX_ITER,
            tol: float = TOL, strict: bool = True, warn: bool = True,
            progress: Progress = None, progress_interval: float = 0.1) -> PageRankResult:
        """Rank the graph. The iteration stops once the summed absolute change
        of one iteration is below node_count * tol, or after max_iter
        iterations (0 or less: the starting scores). UserWarning (unless
        warn=False) when tol is too large for the graph to mean anything and
        when max_iter ends the run unconverged.

        progress(iteration, change), if given, is called about every
        progress_interval seconds (0: after every iteration) and after the
        last iteration, with the number of the last finished iteration and
        its summed absolute change (the figure compared with the threshold);
        each iteration is told at most once, in order. An exception it
        raises stops the run and propagates."""
        return self._run(personalization, init_score, dangling_weight, alpha, max_iter, tol,
                         strict, warn, progress, progress_interval, stacklevel=2)

    def _run(self, personalization: Vector, init_score: Vector, dangling_weight: Vector,
             alpha: float, max_iter: int, tol: float, strict: bool, warn: bool,
             progress: Progress, progress_interval: float, stacklevel: int) -> PageRankResult:
        call = _Call(self, alpha, max_iter, tol, warn, progress, progress_interval)
        pers = call.vector(personalization, "personalization", strict)
        init = call.vector(init_score, "init_score", strict)
        dang = pers if dangling_weight is None else call.vector(
            dangling_weight, "dangling_weight", strict)
        if not call.ready(stacklevel + 1):
            return call.empty()
        out = np.zeros(call.layout.slot_count)
        report = call.run(call.snapshot.run, init, pers, dang, out)
        return call.finish(out, [report], stacklevel + 1)[0]

    def run_many(self, personalizations: Iterable[Vector] | np.ndarray, *,
                 init_score: Vector = None, dangling_weight: Vector = None,
                 alpha: float = ALPHA, max_iter: int = MAX_ITER, tol: float = TOL,
                 strict: bool = True, warn: bool = True, progress: Progress = None,
                 progress_interval: float = 0.1) -> list[PageRankResult]:
        """Rank K personalization vectors in one pass over the rows per
        iteration. personalizations: an iterable of K vectors (each of the
        forms run takes), or a numpy array of shape (slot_count, K) whose
        columns are used as given. init_score and dangling_weight are shared
        by all K (dangling_weight defaults to each column's own
        personalization). Each result equals its own run() bit for bit and
        stops at its own convergence. progress is called as by run(), with
        the largest change among the vectors still running."""
        call = _Call(self, alpha, max_iter, tol, warn, progress, progress_interval)
        slot_count = call.layout.slot_count
        if isinstance(personalizations, np.ndarray):
            if personalizations.ndim != 2 or personalizations.shape[0] != slot_count:
                raise ValueError(f"personalizations: an array needs shape ({slot_count}, K), "
                                 f"one column per vector, not {personalizations.shape}")
            columns: list[Any] = [personalizations[:, k] for k in range(personalizations.shape[1])]
        elif isinstance(personalizations, (str, bytes, Mapping)):
            raise TypeError("personalizations: expected a list of vectors or a 2-D array, "
                            f"not a {type(personalizations).__name__}")
        else:
            columns = list(personalizations)
        count = len(columns)
        if count == 0:
            return []
        pers = np.empty((slot_count, count))
        for k, column in enumerate(columns):
            pers[:, k] = call.vector(column, f"personalizations[{k}]", strict)
        init = _side_by_side(call.vector(init_score, "init_score", strict), count)
        dang = pers if dangling_weight is None else _side_by_side(
            call.vector(dangling_weight, "dangling_weight", strict), count)
        if not call.ready(2):
            return [call.empty() for _ in range(count)]
        out = np.zeros((slot_count, count))
        reports = call.run(call.snapshot.run_many, init, pers, dang, out)
        return call.finish(out, reports, 2)

    # The link-analysis family, on rows of raw weights kept beside the snapshot.
    def hits(self, *args: Any, **kwargs: Any) -> Any:
        """``norvane.hits`` on this ranker's graph and threads; its rows are kept for the next call."""
        from norvane.link_analysis import hits

        return hits(self, *args, **kwargs)

    def eigenvector_centrality(self, *args: Any, **kwargs: Any) -> Any:
        """``norvane.eigenvector_centrality`` on this ranker's graph and threads."""
        from norvane.link_analysis import eigenvector_centrality

        return eigenvector_centrality(self, *args, **kwargs)

    def katz_centrality(self, *args: Any, **kwargs: Any) -> Any:
        """``norvane.katz_centrality`` on this ranker's graph and threads."""
        from norvane.link_analysis import katz_centrality

        return katz_centrality(self, *args, **kwargs)

    def __repr__(self) -> str:
        snapshot = self._prepared.snapshot
        return (f"<norvane.Ranker: {snapshot.node_count} nodes, {snapshot.edge_count} edges, "
                f"{self._threads} threads, {snapshot.nbytes} bytes"
                f"{', stale' if snapshot.stale else ''}>")


class _Call:
    """One call of run or run_many: its options checked and the snapshot it
    runs on, then what both do the same way around the native run (the checks
    and the warning before it, the results and the warning after it)."""

    __slots__ = ("prepared", "snapshot", "layout", "alpha", "max_iter", "tol", "warn",
                 "progress", "interval")

    def __init__(self, ranker: Ranker, alpha: Any, max_iter: Any, tol: Any, warn: bool,
                 progress: Any, progress_interval: Any) -> None:
        self.alpha, self.max_iter, self.tol = _check_options(alpha, max_iter, tol)
        self.interval = _check_progress(progress, progress_interval)
        self.warn = warn
        self.progress = progress
        # Only once the options are known good: this may take a new snapshot.
        self.prepared = prepared = ranker._current()
        self.snapshot = prepared.snapshot
        self.layout: _Layout = prepared.layout

    def vector(self, value: Any, what: str, strict: bool) -> np.ndarray:
        return _vector(self.prepared, value, what, strict)

    def ready(self, stacklevel: int) -> bool:
        """Whether there is anything to run, once the vectors are read; warns
        of a tol the first iteration always meets."""
        # A name's __eq__ or __hash__ ran while the mappings were read; if it
        # changed the graph, the slots found may not be the snapshot's.
        if self.snapshot.stale:
            raise RuntimeError("the graph changed while the weight vectors were read; "
                               "nothing was ranked")
        node_count = self.layout.node_count
        if node_count == 0:
            return False
        if self.warn:
            text = _policy.vacuous_tol_warning(_policy.PYTHON, node_count, self.tol)
            if text is not None:
                _policy.warn(text, stacklevel + 1)
        return True

    def empty(self) -> PageRankResult:
        """The result on a graph without nodes: nothing ran, nothing is left to change."""
        return PageRankResult(np.zeros(self.layout.slot_count), 0, 0.0, 0.0, True, self.layout)

    def run(self, method: Callable[..., Any], init: np.ndarray, pers: np.ndarray,
            dang: np.ndarray, out: np.ndarray) -> Any:
        return method(init, pers, dang, out, self.alpha, self.max_iter, self.tol,
                      progress=self.progress, progress_interval=self.interval)

    def finish(self, out: np.ndarray, reports: list[Any], stacklevel: int) -> list[PageRankResult]:
        """One result per column of out (out itself when it has one dimension);
        warns when max_iter ended any of them."""
        layout = self.layout
        if layout.dead_slots is not None:
            out[layout.dead_slots] = 0.0
        if out.ndim == 1:
            # One run: its result without the batch's lists (a small graph's
            # call is mostly this overhead).
            iterations, change, threshold, converged = reports[0]
            result = PageRankResult(out, int(iterations), float(change), float(threshold),
                                    bool(converged), layout)
            if self.warn and _policy.stopped_by_max_iter(result.converged, result.iterations,
                                                         self.max_iter):
                _policy.warn(_policy.unconverged_warning(_policy.PYTHON, self.max_iter,
                                                         result.change, result.threshold),
                             stacklevel + 1)
            return [result]
        arrays = [np.ascontiguousarray(out[:, k]) for k in range(out.shape[1])]
        results = [PageRankResult(array, int(iterations), float(change), float(threshold),
                                  bool(converged), layout)
                   for array, (iterations, change, threshold, converged) in zip(arrays, reports)]
        if self.warn:
            stopped = [k for k, result in enumerate(results)
                       if _policy.stopped_by_max_iter(result.converged, result.iterations,
                                                      self.max_iter)]
            if stopped:
                _policy.warn(_policy.unconverged_columns_warning(stopped, len(results),
                                                                 self.max_iter),
                             stacklevel + 1)
        return results


def _side_by_side(vector: np.ndarray, count: int) -> np.ndarray:
    return np.ascontiguousarray(np.broadcast_to(vector[:, None], (vector.shape[0], count)))


def rank(graph: DiGraph, *, personalization: Vector = None, init_score: Vector = None,
         dangling_weight: Vector = None, alpha: float = ALPHA, max_iter: int = MAX_ITER,
         tol: float = TOL, threads: int | None = None, strict: bool = True,
         warn: bool = True, progress: Progress = None,
         progress_interval: float = 0.1) -> PageRankResult:
    """Prepare the graph and rank it once: ``Ranker(graph, threads=threads).run(...)``."""
    return Ranker(graph, threads=threads)._run(personalization, init_score, dangling_weight,
                                                alpha, max_iter, tol, strict, warn, progress,
                                                progress_interval, stacklevel=2)
