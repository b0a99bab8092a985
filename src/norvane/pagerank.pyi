from collections.abc import Iterable
from typing import Any, Protocol, type_check_only

from norvane.di_graph import DiGraph

__all__ = ["run_pagerank"]

# What a preference mapping must answer: values() is summed once, get(name, 0.0)
# is called for every node. A dict serves, and so does any object with the two.
@type_check_only
class _PreferenceMapping(Protocol):
    def values(self) -> Iterable[Any]: ...
    def get(self, key: Any, default: float, /) -> Any: ...

def run_pagerank(
    graph: DiGraph,
    init_score: _PreferenceMapping | None = None,
    personalization: _PreferenceMapping | None = None,
    dangling_weight: _PreferenceMapping | None = None,
    alpha: float = 0.85,
    max_iter: int = 100,
    tol: float = 1e-06,
) -> dict[Any, float]:
    """Rank the nodes of graph by PageRank power iteration, in native code.

    Returns a new dict from every node name to its score (a float), in the
    graph's node order (id order). The scores are not renormalised.

    init_score, personalization and dangling_weight map node names to
    numbers, each divided by the sum of all its values; any object with
    values() and get(key, default) will do. A missing init_score or
    personalization gives every node 1 / node count; a missing
    dangling_weight takes the personalization weights. alpha is the damping
    factor. The iteration stops when the summed absolute change of all
    scores in one step is below node count * tol, or after max_iter steps
    (an int; 0 or less returns the starting scores). Every sum is taken one
    term at a time in a fixed order, so the same graph, built in the same
    order, and the same arguments give the same scores bit for bit.

    Raises TypeError for a graph that is not a DiGraph or a bad argument,
    ZeroDivisionError for a mapping whose values sum to zero, RuntimeError
    for a node whose out-weights sum to a negative number or a graph changed
    during the call, and MemoryError when a native buffer cannot be had.
    """
