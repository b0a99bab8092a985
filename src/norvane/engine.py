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
from collections.abc import Callable, Iterable, Mapping, Set
from operator import itemgetter
from typing import Any, TypeVar

import numpy as np

from norvane import _compact, _engine, _policy
from norvane._policy import ALPHA, MAX_ITER
from norvane.di_graph import DiGraph

__all__ = ["Ranker", "PageRankResult", "rank"]

# What the vector arguments accept; see the module's docstring.
Vector = Mapping[Any, float] | list[Any] | tuple[Any, ...] | Set[Any] | np.ndarray | None
# progress(iteration, change)
Progress = Callable[[int, float], object] | None
_F = TypeVar("_F", bound=Callable[..., Any])


class _Slots:
    """Which slots of native rows (a snapshot, link_analysis's LinkGraph) are
    live and their names. It holds no native memory, so a result that keeps
    it keeps no rows alive."""

    __slots__ = ("slot_count", "node_count", "names", "live_slots", "dead_slots")

    def __init__(self, rows: Any) -> None:
        self.slot_count: int = rows.slot_count
        self.node_count: int = rows.node_count
        names: list[Any] = rows.names
        if self.node_count == self.slot_count:
            # No empty slot: arrays line up with the names as they are.
            self.names = names
            self.live_slots: np.ndarray | None = None
            self.dead_slots: np.ndarray | None = None
        else:
            live = np.frombuffer(rows.live_mask(), dtype=np.uint8).astype(bool)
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


class _Layout(_Slots):
    """A snapshot's slots, and the graph and its version they were read
    from, shared by the snapshot's results."""

    __slots__ = ("graph", "version")

    def __init__(self, snapshot: Any) -> None:
        self.graph: DiGraph = snapshot.graph
        self.version: int = snapshot.version
        super().__init__(snapshot)


class _SavedLayout(_Layout):
    """The slots of a ranker file saved from a DiGraph with empty slots: the
    live slots' names are made once, at open, as the DiGraph's were."""

    __slots__ = ()

    def __init__(self, saved: Any) -> None:
        self.graph = None  # type: ignore[assignment]
        self.version = 0
        _Slots.__init__(self, _SavedSlots(saved))


class _SavedSlots:
    """What _Slots reads, of a SavedGraph: its names as a list by slot."""

    def __init__(self, saved: Any) -> None:
        self.slot_count = saved.slot_count
        self.node_count = saved.node_count
        self.names = saved.names_at(None)
        self.live_mask = saved.live_mask


class _Prepared:
    """A snapshot with what every run on it reuses."""

    __slots__ = ("snapshot", "layout", "_uniform", "_has_dangling")

    def __init__(self, snapshot: Any) -> None:
        self.snapshot = snapshot
        self.layout: Any = (_Layout(snapshot) if snapshot.graph is not None
                            else _SavedLayout(snapshot) if snapshot.node_count != snapshot.slot_count
                            else _compact.CompactLayout(snapshot))
        self._uniform: np.ndarray | None = None
        self._has_dangling: bool | None = None

    def has_dangling(self) -> bool:
        """Whether a dangling vector reaches the iteration at all."""
        if self._has_dangling is None:
            flags = np.frombuffer(self.snapshot.dangling_mask(), dtype=np.uint8)
            self._has_dangling = bool(flags.any())
        return self._has_dangling

    def total(self, vector: np.ndarray) -> float:
        """The L1 norm of a vector over the live slots (the uniform one's is 1.0
        up to its one rounding, which the error bound allows for)."""
        if vector is self._uniform:
            return 1.0 if self.layout.node_count else 0.0
        return float(np.abs(self.layout.live_values(vector)).sum())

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


def _check_options(alpha: Any, max_iter: Any, accuracy: Any,
                   tol: Any) -> tuple[float, int, float | None, float | None]:
    if type(max_iter) is bool or not isinstance(max_iter, int):
        raise TypeError(f"max_iter must be an int, not {type(max_iter).__name__}")
    alpha = _policy.check_alpha(alpha)
    accuracy, tol = _policy.stopping_rule(accuracy, tol)
    return alpha, int(max_iter), accuracy, tol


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
    """The native threads of a ranker: the cores this process may run on, or
    fewer when asked (more would only wait for each other)."""
    cores = _engine.usable_cores()
    if threads is None:
        return cores
    if type(threads) is bool or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return min(threads, cores)


# The sections that run, run_many and rank share, kept once: each
# docstring's {parameters} and {raises} stand for them.
_PARAMETERS_DOC = """\
personalization, init_score, dangling_weight : mapping, list, tuple, set, numpy.ndarray or None
    The teleport weights, the starting scores and where the score of
    dangling nodes goes. None: 1 / node count at every node
    (dangling_weight: the personalization). A mapping from node name to
    weight (a dict, a pandas Series, anything with ``items()``) is divided
    by its total over the graph's nodes; a list, tuple or set of names
    weighs them equally; a numpy array of ``slot_count`` numbers, indexed by
    slot id, is used as given.
alpha : float, default 0.85
    The damping factor, in [0, 1].
max_iter : int, default 1000
    The most iterations to run (0 or less: the starting scores).
accuracy : float, optional
    The L1 distance from the exact PageRank vector to certify: the run
    stops once ``error_bound <= accuracy`` (default 1e-06). Rounding puts a
    floor of about ``n * 3e-15`` under what a graph of n slots can certify
    (at alpha 0.85); a smaller accuracy warns and cannot converge.
tol : float, optional
    networkx's rule instead: stop once the summed absolute change of an
    iteration is below node_count * tol. Not with accuracy.
strict : bool, default True
    Whether a name that is not a node is an error (False: it is left out,
    and out of the sum).
warn : bool, default True
    Whether to warn of a tol the first iteration always meets, an accuracy
    no run can certify, and a run that max_iter ended.
progress : callable, optional
    ``progress(iteration, change)``, called about every progress_interval
    seconds (0: after every iteration) and after the last iteration, with
    the last finished iteration and its summed absolute change; each
    iteration is told at most once, in order. An exception it raises stops
    the run and propagates.
progress_interval : float, default 0.1
    Seconds between progress calls."""
_RAISES_DOC = """\
KeyError
    A name in a vector that is not a node (``strict=True``).
ValueError
    alpha outside [0, 1] or NaN; accuracy not positive; both accuracy and
    tol; a vector whose weights over the nodes do not sum to a positive
    finite number; an array of the wrong shape.
TypeError
    An argument of the wrong type.
RuntimeError
    The graph changed while the vectors were read."""


def _shared_doc(function: _F) -> _F:
    # Docstrings are dedented when compiled, so the sections go in as they
    # are; python -OO leaves none to fill.
    if function.__doc__:
        function.__doc__ = (function.__doc__.replace("{parameters}", _PARAMETERS_DOC)
                            .replace("{raises}", _RAISES_DOC))
    return function


class _NodeScores:
    """One score per slot and the layout of the slots: what the results of
    every measure share (PageRankResult, link_analysis's CentralityResult),
    with the scores by name, top() and the column exports written once."""

    __slots__ = ("array", "_layout", "_scores")

    def __init__(self, array: np.ndarray, layout: Any) -> None:
        array.flags.writeable = False
        self.array = array
        self._layout = layout
        self._scores: dict[Any, float] | None = None

    @property
    def scores(self) -> dict[Any, float]:
        if self._scores is None:
            layout = self._layout
            self._scores = dict(zip(layout.names, layout.live_values(self.array).tolist()))
        return self._scores

    def top(self, k: int = 10) -> list[tuple[Any, float]]:
        """The k highest-scored nodes, highest first.

        Parameters
        ----------
        k : int, default 10
            How many; more than the node count gives them all.

        Returns
        -------
        list of (name, score)
            Equal scores keep node order; NaN comes last.

        Raises
        ------
        TypeError
            When k is not an int.
        ValueError
            When k is negative.

        Examples
        --------
        >>> from norvane import DiGraph, rank
        >>> rank(DiGraph([("a", "b"), ("c", "b")])).top(1)[0][0]
        'b'
        """
        if type(k) is bool or not isinstance(k, int):
            raise TypeError(f"k must be an int, not {type(k).__name__}")
        if k < 0:
            raise ValueError(f"k must be at least 0, not {k}")
        order = self._order(k)
        return list(zip(self._names_of(order), self._values_of(order).tolist()))

    # What top() and the command line's streaming writers share: the order as
    # positions in node order, and names made only for the positions asked.
    def _order(self, k: int) -> np.ndarray:
        """The positions of top(k)'s nodes, highest score first: an O(n)
        selection of the k, then a sort of those alone."""
        # Ascending order of the negated scores is descending order, NaN last.
        keys = -self._layout.live_values(self.array)
        count = keys.shape[0]
        if k == 0 or count == 0:
            return np.zeros(0, dtype=np.intp)
        if k < count:
            bound = np.partition(keys, k - 1)[k - 1]
            candidates = (np.flatnonzero(keys <= bound) if not math.isnan(bound)
                          else np.arange(count))
        else:
            candidates = np.arange(count)
        order: np.ndarray = candidates[np.argsort(keys[candidates], kind="stable")][:k]
        return order

    def _names_of(self, order: np.ndarray) -> list[Any]:
        return self._layout.names_at(order.tolist())

    def _values_of(self, order: np.ndarray) -> np.ndarray:
        values: np.ndarray = self._layout.live_values(self.array)[order]
        return values

    def _names_arrow(self, pa: Any) -> Any:
        """Every node's name as an Arrow array, in node order."""
        return self._layout.names_arrow(pa)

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

        Examples
        --------
        >>> from norvane import DiGraph, rank
        >>> names, scores = rank(DiGraph([("a", "b"), ("b", "a")])).to_numpy()
        >>> names.tolist(), scores.round(6).tolist()
        (['a', 'b'], [0.5, 0.5])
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

        Examples
        --------
        >>> from norvane import DiGraph, rank
        >>> rank(DiGraph([("a", "b"), ("b", "a")])).to_pandas().columns.tolist()
        ['node', 'score']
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

        Examples
        --------
        >>> from norvane import DiGraph, rank
        >>> rank(DiGraph([(1, 2), (2, 1)])).to_arrow().column_names
        ['node', 'score']
        """
        try:
            import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
        except ImportError as exc:
            raise ImportError("to_arrow needs pyarrow: pip install pyarrow") from exc
        return pa.table({"node": self._layout.names_arrow(pa),
                         "score": pa.array(self._live_scores(), type=pa.float64())})


class PageRankResult(_NodeScores):
    """The scores of one run and what the iteration did.

    Made by `rank`, `Ranker.run` and `Ranker.run_many`, never by hand.

    Attributes
    ----------
    array : numpy.ndarray
        One float64 score per slot id (0.0 at empty slots), read only.
    scores : dict
        The same scores from node name to float, in node order, built on
        first use.
    iterations : int
        How many iterations ran.
    change : float
        The summed absolute change of the last iteration (nan if none ran).
    threshold : float
        What the change was compared with: node_count * tol, or under the
        accuracy rule the limit on the change that certifies the accuracy
        (see `error_bound`).
    error_bound : float or None
        An upper bound on the L1 distance between these scores and the
        exact PageRank vector of the same arguments (the graph's weights
        and the vectors as given, in exact arithmetic):
        ``(q * change' + R) / (1 - q)``, where ``q = alpha * max(1, W)`` (W:
        the dangling vector's L1 norm, 1 when normalised) is the factor by
        which one iteration contracts L1 distances, ``change'`` the reported
        change allowed for its own rounding, and ``R`` a bound on the
        rounding of one iteration, about ``n * 2**-53`` times 4 for a graph
        of n slots (``norvane._policy`` derives it term by term). It holds
        because the exact vector is the fixed point of that contraction:
        ``|x_k - x*| <= q (|x_k - x_{k-1}| + |x_k - x*|) + R``. It is None
        where no bound holds: no iteration ran, the change is not a finite
        number, ``q >= 1`` (alpha = 1), or an edge weighs less than 0.0
        where its source's out-weights sum to more (the contraction above
        needs every share ``w_jk / sum_k w_jk`` to be non-negative: a
        negative one makes a column of the transition matrix sum to more
        than 1 in magnitude; under the accuracy rule such a run warns, runs
        max_iter iterations and has ``converged=False``; tol stops it as
        networkx would). On a graph without nodes it is 0.0.
    accuracy : float or None
        The accuracy the run was asked for; None when it stopped by tol.
    converged : bool
        Under the accuracy rule: whether ``error_bound <= accuracy``. Given
        tol: whether ``change < threshold``, as networkx means it.
    version : int
        The graph's version counter (bumped by every change) as ranked: the
        scores are those of the graph as it was between changes then.
    stale : bool
        Whether the graph has changed since (a change in progress in another
        thread is waited for first): then the scores and names are those of
        the version ranked, not of the graph as it is now.

    Examples
    --------
    >>> from norvane import DiGraph, rank
    >>> result = rank(DiGraph([("a", "b"), ("b", "a")]))
    >>> result.converged, result.error_bound <= result.accuracy
    (True, True)
    >>> [name for name, score in result.top(2)]
    ['a', 'b']
    """

    __slots__ = ("iterations", "change", "threshold", "converged", "error_bound", "accuracy")

    def __init__(self, array: np.ndarray, iterations: int, change: float, threshold: float,
                 converged: bool, layout: _Layout, error_bound: float | None = None,
                 accuracy: float | None = None) -> None:
        super().__init__(array, layout)
        self.iterations = iterations
        self.change = change
        self.threshold = threshold
        self.converged = converged
        self.error_bound = error_bound
        self.accuracy = accuracy

    @property
    def version(self) -> int:
        return self._layout.version

    @property
    def stale(self) -> bool:
        if self._layout.graph is None:  # a compact graph never changes
            return False
        return _engine.graph_version(self._layout.graph) != self._layout.version

    def __repr__(self) -> str:
        best = ", ".join(f"{name!r}: {score:.6g}" for name, score in self.top(3))
        more = ", ..." if self._layout.node_count > 3 else ""
        bound = "None" if self.error_bound is None else f"{self.error_bound:.3g}"
        return (f"PageRankResult(nodes={self._layout.node_count}, "
                f"iterations={self.iterations}, change={self.change:.3g}, "
                f"threshold={self.threshold:.3g}, error_bound={bound}, "
                f"converged={self.converged}, top={{{best}{more}}})")


def _as_digraph(graph: Any) -> DiGraph:
    """The graph to rank: a DiGraph as it is, a networkx graph converted."""
    if isinstance(graph, DiGraph):
        return graph
    if type(graph).__module__.split(".")[0] == "networkx" and hasattr(graph, "adj"):
        return DiGraph.from_networkx(graph)
    raise TypeError(f"expected a norvane.DiGraph or a networkx graph, not "
                    f"{type(graph).__name__}: build one with DiGraph(edges), "
                    "DiGraph.from_arrays(sources, targets), DiGraph.from_pandas_edgelist(df), "
                    "DiGraph.from_scipy_sparse(A) or DiGraph.read_edgelist(path)")


class Ranker:
    """A graph prepared for ranking.

    The constructor takes a snapshot of the graph's transition rows on
    ``threads`` native threads. ``run`` and ``run_many`` rank that snapshot;
    when the graph has changed since the snapshot was taken they take a new
    one first, so a ranker never ranks a graph as it used to be.
    ``refresh()`` takes one at once.

    Parameters
    ----------
    graph : DiGraph or networkx graph
        A networkx graph is converted once, by ``DiGraph.from_networkx(G)``
        (edge attribute ``weight``, 1.0 where missing); later changes to it
        are not seen, and ``Ranker.graph`` is the converted graph.
    threads : int, optional
        Native threads for the snapshot and the runs (default: every core
        this process may run on). More than that is capped at it, without
        an error: ``Ranker.threads`` says how many it uses. The scores do
        not depend on it, bit for bit.

    Raises
    ------
    TypeError
        graph is neither a DiGraph nor a networkx graph (the message says
        which constructor builds one), or threads is not an int.
    ValueError
        threads < 1, or a node whose out-weights sum to less than zero.

    Examples
    --------
    >>> from norvane import DiGraph, Ranker
    >>> ranker = Ranker(DiGraph([("a", "b"), ("b", "c"), ("c", "a")]), threads=2)
    >>> [round(score, 6) for score in ranker.run().scores.values()]
    [0.333333, 0.333333, 0.333333]
    >>> [result.top(1)[0][0] for result in ranker.run_many([["a"], ["b"]])]
    ['a', 'b']
    """

    __slots__ = ("_graph", "_threads", "_prepared", "_links")

    def __init__(self, graph: DiGraph, *, threads: int | None = None) -> None:
        graph = _as_digraph(graph)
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

    def save(self, path: Any) -> None:
        """Write the prepared graph (its rows, out-weight shares, dangling
        slots and names) to a ranker file at ``path``, which ``Ranker.open``
        maps and ranks again without preparing anything.

        The file is written beside ``path`` under a temporary name and
        renamed over it once complete and synced, so ``path`` never names a
        half-written file. A DiGraph's empty slots are kept, so slot ids
        (``graph.id_of``, array vectors) mean the same in the opened ranker.
        The format is in docs/file-format.md.

        Raises
        ------
        TypeError
            A node name is neither an int nor a str, or the names mix both
            (the message names the first such node).
        OverflowError
            An int name does not fit in 64 bits.
        OSError
            The file cannot be written.
        """
        snapshot = self._current().snapshot
        names = snapshot.names if self._graph is not None else None
        _engine.save_graph(snapshot, names, path)

    @classmethod
    def open(cls, path: Any, *, threads: int | None = None, verify: bool = True) -> Ranker:
        """A ranker of a file written by ``save``, ranked straight from a
        read-only memory mapping of it (nothing is copied: opening costs
        the checks, not the size).

        Its runs give the same bits as the saved ranker's, on any thread
        count, and its results the same names. It has no graph (``graph``
        is None) and never goes stale. The mapping lives as long as the
        ranker or any of its results; deleting or replacing the file (as
        ``save`` does, by rename) does not disturb it, but a program that
        shortens the file in place makes later reads fail with SIGBUS.

        Parameters
        ----------
        path : str or os.PathLike
        threads : int, optional
            As for ``Ranker(graph)``.
        verify : bool
            Check every section's checksum and the rows' structure (default).
            The header is checked always; ``verify=False`` skips reading the
            whole file, for a huge file you trust: a corrupted one is then
            not detected.

        Raises
        ------
        ValueError
            The file is not a ranker file, is of a newer format version,
            truncated or corrupted (the message names the file and what is
            wrong).
        OSError
            The file cannot be opened.
        """
        threads = _threads(threads)
        return cls._from_native(_engine.SavedGraph.open(path, threads, bool(verify)), threads)

    @classmethod
    def _from_native(cls, native: Any, threads: int) -> Ranker:
        ranker = cls.__new__(cls)
        ranker._threads = threads
        ranker._prepared = _Prepared(native)
        # No DiGraph stands behind it; `graph` says so with None.
        ranker._graph = None  # type: ignore[assignment]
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

    @_shared_doc
    def run(self, *, personalization: Vector = None, init_score: Vector = None,
            dangling_weight: Vector = None, alpha: float = ALPHA, max_iter: int = MAX_ITER,
            accuracy: float | None = None, tol: float | None = None, strict: bool = True,
            warn: bool = True, progress: Progress = None,
            progress_interval: float = 0.1) -> PageRankResult:
        """Rank the graph.

        The iteration stops once its error bound meets the accuracy (or,
        given tol, once the summed absolute change of one iteration is below
        node_count * tol), or after max_iter iterations. UserWarning (unless
        warn=False) when the rule cannot mean anything on this graph and when
        max_iter ends the run unconverged.

        Parameters
        ----------
        {parameters}

        Returns
        -------
        PageRankResult
            The scores, with iterations, change, error_bound and converged.

        Raises
        ------
        {raises}

        Examples
        --------
        >>> from norvane import DiGraph, Ranker
        >>> ranker = Ranker(DiGraph([("a", "b"), ("b", "c"), ("c", "a"), ("c", "b")]))
        >>> result = ranker.run(personalization=["a"], accuracy=1e-9)
        >>> result.converged and result.error_bound <= 1e-9
        True
        >>> ranker.run(tol=1e-10).threshold == 3 * 1e-10
        True
        """
        return self._run(personalization, init_score, dangling_weight, alpha, max_iter,
                         accuracy, tol, strict, warn, progress, progress_interval, stacklevel=2)

    def _run(self, personalization: Vector, init_score: Vector, dangling_weight: Vector,
             alpha: float, max_iter: int, accuracy: float | None, tol: float | None,
             strict: bool, warn: bool, progress: Progress, progress_interval: float,
             stacklevel: int) -> PageRankResult:
        call = _Call(self, alpha, max_iter, accuracy, tol, warn, progress, progress_interval)

        def read() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
            pers = call.vector(personalization, "personalization", strict)
            init = call.vector(init_score, "init_score", strict)
            dang = pers if dangling_weight is None else call.vector(
                dangling_weight, "dangling_weight", strict)
            return pers, init, dang

        pers, init, dang = call.read(self, read)
        dang_label = "personalization" if dangling_weight is None else "dangling_weight"
        if not call.ready(init, [(pers, dang, dang_label)], stacklevel + 1):
            return call.empty()
        out = np.zeros(call.layout.slot_count)
        report = call.run(call.snapshot.run, init, pers, dang, out)
        return call.finish(out, [report], stacklevel + 1)[0]

    @_shared_doc
    def run_many(self, personalizations: Iterable[Vector] | np.ndarray, *,
                 init_score: Vector = None, dangling_weight: Vector = None,
                 alpha: float = ALPHA, max_iter: int = MAX_ITER,
                 accuracy: float | None = None, tol: float | None = None,
                 strict: bool = True, warn: bool = True, progress: Progress = None,
                 progress_interval: float = 0.1) -> list[PageRankResult]:
        """Rank K personalization vectors in one pass over the rows per iteration.

        Each result equals its own ``run()`` bit for bit (under the accuracy
        rule: when the columns' L1 norms agree, as every normalised vector's
        do; otherwise all stop at the smallest column's limit) and stops at
        its own convergence, with its own error_bound and converged.

        Parameters
        ----------
        personalizations : iterable of vectors, or numpy.ndarray
            K vectors, each of the forms ``run`` takes for personalization,
            or an array of shape (slot_count, K) whose columns are used as
            given.
        init_score, dangling_weight : vector, optional
            Shared by all K; dangling_weight defaults to each column's own
            personalization.
        alpha, max_iter, accuracy, tol, strict, warn, progress, progress_interval
            As for ``run``; progress is told the largest change among the
            vectors still running.

        Returns
        -------
        list of PageRankResult
            One per vector, in order (an empty list for none).

        Raises
        ------
        {raises}

        Examples
        --------
        >>> from norvane import DiGraph, Ranker
        >>> ranker = Ranker(DiGraph([("a", "b"), ("b", "c"), ("c", "a")]))
        >>> [result.top(1)[0][0] for result in ranker.run_many([["a"], {"c": 2.0}])]
        ['a', 'c']
        """
        call = _Call(self, alpha, max_iter, accuracy, tol, warn, progress, progress_interval)

        def read() -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
            slot_count = call.layout.slot_count
            if isinstance(personalizations, np.ndarray):
                if personalizations.ndim != 2 or personalizations.shape[0] != slot_count:
                    raise ValueError(f"personalizations: an array needs shape ({slot_count}, K), "
                                     f"one column per vector, not {personalizations.shape}")
                columns: list[Any] = [personalizations[:, k]
                                      for k in range(personalizations.shape[1])]
            elif isinstance(personalizations, (str, bytes, Mapping)):
                raise TypeError("personalizations: expected a list of vectors or a 2-D array, "
                                f"not a {type(personalizations).__name__}")
            else:
                columns = list(personalizations)
            if not columns:
                return None
            pers = np.empty((slot_count, len(columns)))
            for k, column in enumerate(columns):
                pers[:, k] = call.vector(column, f"personalizations[{k}]", strict)
            init = _side_by_side(call.vector(init_score, "init_score", strict), len(columns))
            dang = pers if dangling_weight is None else _side_by_side(
                call.vector(dangling_weight, "dangling_weight", strict), len(columns))
            return pers, init, dang

        vectors = call.read(self, read)
        if vectors is None:
            return []
        pers, init, dang = vectors
        slot_count, count = pers.shape
        dang_labels = [f"personalizations[{k}]" if dangling_weight is None else "dangling_weight"
                       for k in range(count)]
        if not call.ready(init[:, 0], [(pers[:, k], dang[:, k], dang_labels[k])
                                       for k in range(count)], 2):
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
    runs on, then what both do the same way around the native run (the checks,
    the stopping rule's limit and the warning before it, the results, their
    error bounds and the warning after it)."""

    __slots__ = ("prepared", "snapshot", "layout", "alpha", "max_iter", "accuracy", "tol",
                 "native_tol", "warn", "progress", "interval", "totals", "unreachable",
                 "as_given")

    def __init__(self, ranker: Ranker, alpha: Any, max_iter: Any, accuracy: Any, tol: Any,
                 warn: bool, progress: Any, progress_interval: Any) -> None:
        self.alpha, self.max_iter, self.accuracy, self.tol = _check_options(
            alpha, max_iter, accuracy, tol)
        self.interval = _check_progress(progress, progress_interval)
        self.warn = warn
        self.progress = progress
        self.native_tol = 0.0 if self.tol is None else self.tol
        # Per column: the L1 norms of its personalization and dangling vectors.
        self.totals: list[tuple[float, float]] = []
        self.unreachable = False
        # Which vectors came as arrays, used as given rather than normalised.
        self.as_given: dict[str, bool] = {}

    def read(self, ranker: Ranker, reader: Callable[[], Any]) -> Any:
        """reader() under the graph's read lock, on the ranker's current
        snapshot (taken anew if the graph changed): other threads' changes
        wait until the vectors are read, so the slots found are the
        snapshot's. Code run by reader itself (a name's __eq__ or __hash__,
        a mapping's methods, a weight's __float__) can still change the
        graph; that is an error, as the slots found may not be the
        snapshot's."""
        def locked() -> Any:
            self.prepared = prepared = ranker._current()
            self.snapshot = prepared.snapshot
            self.layout = prepared.layout
            vectors = reader()
            if self.snapshot.stale:
                raise RuntimeError("the graph changed while the weight vectors were read; "
                                   "nothing was ranked")
            return vectors

        if ranker._graph is None:  # a compact graph: nothing can change it
            return locked()
        return _engine.read_locked(ranker._graph, locked)

    def vector(self, value: Any, what: str, strict: bool) -> np.ndarray:
        self.as_given[what] = isinstance(value, np.ndarray)
        return _vector(self.prepared, value, what, strict)

    def dangling_norm(self, vector: np.ndarray, what: str) -> float:
        """The L1 norm of the exact dangling vector, which sets the contraction:
        exactly 1 for one the engine normalised without negative weights,
        else the computed norm allowed for its rounding."""
        if not self.as_given.get(what, False) and not (vector < 0.0).any():
            return 1.0
        return _policy.norm_upper_bound(self.prepared.total(vector), self.layout.slot_count)

    def ready(self, init: np.ndarray, columns: list[tuple[np.ndarray, np.ndarray, str]],
              stacklevel: int) -> bool:
        """Whether there is anything to run, once the vectors are read; sets
        the native tol and warns of a rule that cannot mean anything here."""
        node_count = self.layout.node_count
        if node_count == 0:
            return False
        prepared = self.prepared
        # Without a dangling node the dangling vector never enters the
        # iteration: its norm is then taken as a normalised one's, as the
        # front ends that iterate themselves take it.
        dangling = prepared.has_dangling()
        self.totals = [(prepared.total(pers),
                        self.dangling_norm(dang, what) if dangling else 1.0)
                       for pers, dang, what in columns]
        if self.accuracy is None:
            if self.warn:
                text = _policy.vacuous_tol_warning(_policy.PYTHON, node_count, self.native_tol)
                if text is not None:
                    _policy.warn(text, stacklevel + 1)
            return True
        if self.snapshot.negative_shares:
            # No bound holds, so no change certifies the accuracy.
            self.native_tol = 0.0
            self.unreachable = True
            if self.warn:
                _policy.warn(_policy.negative_share_warning(_policy.PYTHON, self.accuracy),
                             stacklevel + 1)
            return True
        start = prepared.total(init)
        slot_count = self.layout.slot_count
        headroom = _policy.rounding_headroom
        limit = min(_policy.change_limit(self.accuracy, self.alpha, slot_count,
                                         headroom(max(start, pers)), headroom(pers), dang)
                    for pers, dang in self.totals)
        self.native_tol = _policy.native_tol(limit, node_count)
        self.unreachable = not limit > 0.0
        if self.warn and self.unreachable:
            floor = max(_policy.accuracy_floor(self.alpha, slot_count, max(start, pers), pers, dang)
                        for pers, dang in self.totals)
            text = _policy.unreachable_accuracy_warning(_policy.PYTHON, self.accuracy,
                                                        self.alpha, slot_count, floor)
            if text is not None:
                _policy.warn(text, stacklevel + 1)
        return True

    def empty(self) -> PageRankResult:
        """The result on a graph without nodes: nothing ran, nothing is left to
        change, and the empty vector is exact."""
        return PageRankResult(np.zeros(self.layout.slot_count), 0, 0.0, 0.0, True, self.layout,
                              0.0, self.accuracy)

    def run(self, method: Callable[..., Any], init: np.ndarray, pers: np.ndarray,
            dang: np.ndarray, out: np.ndarray) -> Any:
        return method(init, pers, dang, out, self.alpha, self.max_iter, self.native_tol,
                      progress=self.progress, progress_interval=self.interval)

    def result(self, array: np.ndarray, report: Any, column: int) -> PageRankResult:
        iterations, change, threshold, converged = report
        layout = self.layout
        pers_total, dang_total = self.totals[column]
        score_total = float(np.abs(layout.live_values(array)).sum())
        bound = None if self.snapshot.negative_shares else _policy.error_bound(
            self.alpha, int(iterations), float(change), layout.slot_count, score_total,
            pers_total, dang_total)
        if self.accuracy is not None:
            converged = bound is not None and bound <= self.accuracy
        return PageRankResult(array, int(iterations), float(change), float(threshold),
                              bool(converged), layout, bound, self.accuracy)

    def unmet(self, result: PageRankResult) -> bool:
        """Whether the run iterated and its rule was not met (under the
        accuracy rule, not when the accuracy was known to be out of reach:
        that was said before the run)."""
        return not self.unreachable and _policy.rule_unmet(
            result.converged, result.iterations, self.max_iter, self.accuracy)

    def check_finite(self, reports: list[Any]) -> None:
        """A run gone NaN is an edge weight that is NaN or infinite, more often
        than not: the first such edge is looked for only then, and named."""
        if not any(iterations > 0 and math.isnan(change)
                   for iterations, change, _threshold, _converged in reports):
            return
        edge = self.snapshot.nonfinite_edge()
        if edge is not None:
            source, target, weight = edge
            raise ValueError(f"the edge {source!r} -> {target!r} has weight {weight!r}: the scores "
                             "are NaN; PageRank needs finite edge weights")

    def finish(self, out: np.ndarray, reports: list[Any], stacklevel: int) -> list[PageRankResult]:
        """One result per column of out (out itself when it has one dimension);
        warns when max_iter ended any of them."""
        self.check_finite(reports)
        layout = self.layout
        if layout.dead_slots is not None:
            out[layout.dead_slots] = 0.0
        if out.ndim == 1:
            # One run: its result without the batch's lists (a small graph's
            # call is mostly this overhead).
            result = self.result(out, reports[0], 0)
            if self.warn and self.unmet(result):
                if self.accuracy is None:
                    text = _policy.unconverged_warning(_policy.PYTHON, self.max_iter,
                                                       result.change, result.threshold)
                else:
                    text = _policy.unmet_accuracy_warning(_policy.PYTHON, self.max_iter,
                                                          self.accuracy, result.error_bound,
                                                          result.change)
                _policy.warn(text, stacklevel + 1)
            return [result]
        results = [self.result(np.ascontiguousarray(out[:, k]), report, k)
                   for k, report in enumerate(reports)]
        if self.warn:
            stopped = [k for k, result in enumerate(results) if self.unmet(result)]
            if stopped:
                rule = "tol" if self.accuracy is None else "accuracy"
                _policy.warn(_policy.unconverged_columns_warning(stopped, len(results),
                                                                 self.max_iter, rule),
                             stacklevel + 1)
        return results


def _side_by_side(vector: np.ndarray, count: int) -> np.ndarray:
    return np.ascontiguousarray(np.broadcast_to(vector[:, None], (vector.shape[0], count)))


@_shared_doc
def rank(graph: DiGraph, *, personalization: Vector = None, init_score: Vector = None,
         dangling_weight: Vector = None, alpha: float = ALPHA, max_iter: int = MAX_ITER,
         accuracy: float | None = None, tol: float | None = None, threads: int | None = None,
         strict: bool = True, warn: bool = True, progress: Progress = None,
         progress_interval: float = 0.1) -> PageRankResult:
    """Rank a graph once: ``Ranker(graph, threads=threads).run(...)``.

    By default the run stops once its ``error_bound``, an upper bound on the
    L1 distance from the exact PageRank vector, meets ``accuracy``, and
    ``converged`` says whether it did; ``tol`` gives networkx's rule instead.

    Parameters
    ----------
    graph : DiGraph or networkx graph
        A networkx graph is converted by ``DiGraph.from_networkx(G)``.
    {parameters}
    threads : int, optional
        Native threads (default, and at most: every core this process may
        run on).

    Returns
    -------
    PageRankResult
        The scores, with iterations, change, error_bound and converged.

    Raises
    ------
    {raises}

    Examples
    --------
    >>> from norvane import DiGraph, rank
    >>> graph = DiGraph([("a", "b"), ("b", "c"), ("c", "a"), ("c", "b")])
    >>> result = rank(graph)
    >>> result.converged, result.top(1)[0][0]
    (True, 'b')
    >>> rank(graph, personalization={"a": 1.0}, accuracy=1e-10).error_bound < 1e-10
    True
    """
    _check_options(alpha, max_iter, accuracy, tol)
    return Ranker(graph, threads=threads)._run(personalization, init_score, dangling_weight,
                                                alpha, max_iter, accuracy, tol, strict, warn,
                                                progress, progress_interval, stacklevel=2)
