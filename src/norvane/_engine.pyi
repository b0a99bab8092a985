from collections.abc import Buffer, Callable
from typing import Any, final

from norvane.di_graph import DiGraph

# The native half of norvane.engine; use norvane.Ranker, which checks what it passes here.

@final
class Snapshot:
    """The transition rows of a DiGraph, read once on `threads` native threads."""

    def __new__(cls, graph: DiGraph, threads: int) -> Snapshot: ...
    @property
    def graph(self) -> DiGraph: ...
    @property
    def names(self) -> list[Any]: ...
    @property
    def version(self) -> int: ...
    @property
    def stale(self) -> bool: ...
    @property
    def slot_count(self) -> int: ...
    @property
    def node_count(self) -> int: ...
    @property
    def edge_count(self) -> int: ...
    @property
    def threads(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    def live_mask(self) -> bytes: ...
    def dangling_mask(self) -> bytes: ...
    def run(
        self,
        init: Buffer,
        personalization: Buffer,
        dangling: Buffer,
        out: Buffer,
        alpha: float,
        max_iter: int,
        tol: float,
        *,
        progress: Callable[[int, float], object] | None = None,
        progress_interval: float = 0.1,
    ) -> tuple[int, float, float, bool]: ...
    def run_many(
        self,
        init: Buffer,
        personalization: Buffer,
        dangling: Buffer,
        out: Buffer,
        alpha: float,
        max_iter: int,
        tol: float,
        *,
        progress: Callable[[int, float], object] | None = None,
        progress_interval: float = 0.1,
    ) -> list[tuple[int, float, float, bool]]: ...
    def scores_dict(self, out: Buffer, /) -> dict[Any, float]: ...
