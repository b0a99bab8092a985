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
) -> dict[Any, float]: ...
