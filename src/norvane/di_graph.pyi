from collections.abc import Buffer, Hashable, Iterable, Iterator, Sequence
from os import PathLike
from typing import Any, Literal, Self, final

from typing_extensions import disjoint_base

# Node names are any hashable objects; what comes back is the very object stored.
_Edge = tuple[Hashable, Hashable] | tuple[Hashable, Hashable, float]
# A 1-D column of numbers: a buffer (numpy array, array.array), a pandas Series or a sequence.
_Numbers = Buffer | Sequence[float] | Any

@final
class DiNode:
    @property
    def name(self) -> Any: ...
    @property
    def id(self) -> int: ...
    @property
    def graph(self) -> DiGraph: ...

@final
class DiEdge:
    @property
    def source(self) -> Any: ...
    @property
    def target(self) -> Any: ...
    @property
    def weight(self) -> float: ...
    @property
    def graph(self) -> DiGraph: ...

@disjoint_base
class DiGraph:
    def __init__(self, edges: Iterable[_Edge] | None = None) -> None: ...
    def __len__(self) -> int: ...
    def __contains__(self, key: object, /) -> bool: ...
    def __iter__(self) -> Iterator[Any]: ...
    def add_node(self, name: Hashable, /) -> None: ...
    def add_nodes_from(self, names: Iterable[Hashable], /) -> None: ...
    def add_edge(self, u: Hashable, v: Hashable, /, weight: float = 1.0) -> None: ...
    def add_edges_from(self, edges: Iterable[_Edge], /) -> None: ...
    def add_edges_from_arrays(
        self, sources: _Numbers, targets: _Numbers, weights: _Numbers | None = None
    ) -> None:
        """Add the edges sources[i] -> targets[i] of weight weights[i] (1.0 when
        weights is None), in order, as add_edges_from() does: a repeated edge
        replaces the weight. Ids may have any integer dtype, weights any integer
        or real dtype; numpy arrays, array.array, pandas Series and sequences
        are accepted. The names are the ids as Python ints."""
    def remove_node(self, name: Hashable, /) -> None: ...
    def remove_edge(self, u: Hashable, v: Hashable, /) -> None: ...
    def has_node(self, name: Hashable, /) -> bool: ...
    def has_edge(self, u: Hashable, v: Hashable, /) -> bool: ...
    def number_of_nodes(self) -> int: ...
    def number_of_edges(self) -> int: ...
    def nodes(self) -> list[Any]: ...
    def edges(self) -> list[tuple[Any, Any, float]]: ...
    def successors(self, name: Hashable, /) -> list[Any]: ...
    def predecessors(self, name: Hashable, /) -> list[Any]: ...
    def in_degree(self, name: Hashable, /) -> int: ...
    def out_degree(self, name: Hashable, /) -> int: ...
    def node(self, name: Hashable, /) -> DiNode: ...
    def edge(self, u: Hashable, v: Hashable, /) -> DiEdge: ...
    def id_of(self, name: Hashable, /) -> int: ...
    def clear(self) -> None: ...
    @property
    def slot_count(self) -> int: ...
    @classmethod
    def from_arrays(
        cls,
        sources: _Numbers,
        targets: _Numbers,
        weights: _Numbers | None = None,
        *,
        duplicates: Literal["last", "sum"] = "last",
    ) -> Self:
        """A new graph with the edges of add_edges_from_arrays(). A repeated
        (source, target) pair keeps the list places of its first occurrence and
        gets the weight of its last ("last") or the sum of its weights in input
        order ("sum")."""
    @classmethod
    def from_networkx(cls, G: Any, weight: str | None = "weight") -> Self:
        """A new graph with the nodes (in list(G) order) and edges of a networkx
        graph. weight names the edge attribute (missing: 1.0), None gives 1.0 to
        every edge. An undirected graph gives each edge both ways, a multigraph
        one edge per node pair weighing the sum of its parallel edges."""
    def to_networkx(self) -> Any:
        """A new networkx.DiGraph with the nodes in id order and each edge's
        weight as its 'weight' attribute; successors and predecessors keep the
        out-list and in-list orders. Empty slots are left out."""
    @classmethod
    def from_pandas_edgelist(
        cls,
        df: Any,
        source: Hashable = "source",
        target: Hashable = "target",
        weight: Hashable | None = None,
        *,
        duplicates: Literal["last", "sum"] = "last",
    ) -> Self:
        """A new graph with one edge per row of a pandas DataFrame. Names are
        the column values (numbered in order of first appearance, row by row,
        source before target); a repeated edge takes the weight of its last row
        ("last") or the sum of its rows' weights ("sum")."""
    @classmethod
    def from_scipy_sparse(cls, A: Any) -> Self:
        """A new graph from a square scipy sparse matrix: nodes 0 .. n-1 (all of
        them) and an edge i -> j of weight A[i, j] per stored entry (rows are
        sources). Entries stored twice add up."""
    # The runtime method carries no signature, so stubtest cannot check this one.
    @classmethod
    def read_edgelist(
        cls,
        path: str | bytes | PathLike[str] | PathLike[bytes],
        *,
        nodetype: type[str] | type[int] = ...,
        comments: str | None = "#",
        delimiter: str | None = None,
    ) -> Self: ...
