from collections.abc import Buffer, Callable, Hashable, Iterable, Iterator, Mapping, Sequence
from os import PathLike
from typing import Any, ClassVar, Literal, Self, final, overload, type_check_only

from typing_extensions import disjoint_base

# Node names are any hashable objects; what comes back is the very object stored.
_Edge = tuple[Hashable, Hashable] | tuple[Hashable, Hashable, float]
# A 1-D column of numbers: a buffer (numpy array, array.array), a pandas Series or a sequence.
_Numbers = Buffer | Sequence[float] | Any

@final
class DiNode:
    """A handle on one node, made by DiGraph.node(). It keeps its graph alive
    and finds the node by id at each read; once the node is removed, reading
    name or id raises RuntimeError."""
    @property
    def name(self) -> Any:
        """The node's name."""
    @property
    def id(self) -> int:
        """The node's id: the index of its slot."""
    @property
    def graph(self) -> DiGraph:
        """The graph of the node."""

@final
class DiEdge:
    """A handle on one edge, made by DiGraph.edge(). It finds the edge by its
    end points at each read; once the edge is removed, reading source, target
    or weight raises RuntimeError."""
    @property
    def source(self) -> Any:
        """The name of the edge's source."""
    @property
    def target(self) -> Any:
        """The name of the edge's target."""
    @property
    def weight(self) -> float:
        """The edge's weight."""
    @property
    def graph(self) -> DiGraph:
        """The graph of the edge."""

# The views are one runtime type, norvane.di_graph.DiGraphView, that is not
# published; these classes describe what each kind answers.
@type_check_only
class _EdgeData(Mapping[str, float]):
    """G[u][v], G.edges[u, v]: {'weight': w}, read from the edge index at each
    access; RuntimeError once the edge is removed."""
    def __getitem__(self, key: str, /) -> float: ...
    def __setitem__(self, key: Literal["weight"], value: float, /) -> None:
        """Sets the weight as add_edge() does; any other key raises TypeError."""
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    @property
    def graph(self) -> DiGraph: ...

@type_check_only
class _NodeData(Mapping[str, Any]):
    """G.nodes[n]: always empty; setting a key raises TypeError."""
    def __getitem__(self, key: str, /) -> Any: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...

@type_check_only
class _AtlasView(Mapping[Any, _EdgeData]):
    """G[u], G.succ[u], G.pred[v]: neighbour -> edge data, in list order."""
    def __getitem__(self, name: Hashable, /) -> _EdgeData: ...
    def __iter__(self) -> Iterator[Any]: ...
    def __len__(self) -> int: ...
    @property
    def graph(self) -> DiGraph: ...

@type_check_only
class _AdjacencyView(Mapping[Any, _AtlasView]):
    """G.succ (G.adj), G.pred: node -> its neighbour mapping, in id order."""
    def __getitem__(self, name: Hashable, /) -> _AtlasView: ...
    def __iter__(self) -> Iterator[Any]: ...
    def __len__(self) -> int: ...
    @property
    def graph(self) -> DiGraph: ...

@type_check_only
class _NodeView:
    """G.nodes: iterates the names in id order; len(), `in` and nodes[n] work."""
    @overload
    def __call__(self, data: Literal[False] = False, default: Any = None) -> list[Any]:
        """A new list of the names in id order."""
    @overload
    def __call__(self, data: Literal[True], default: Any = None) -> list[tuple[Any, _NodeData]]:
        """(name, {}) pairs: nodes carry no attributes."""
    @overload
    def __call__(self, data: str, default: Any = None) -> list[tuple[Any, Any]]:
        """(name, default) pairs."""
    def data(self, data: Any = True, default: Any = None) -> list[tuple[Any, Any]]: ...
    def __iter__(self) -> Iterator[Any]: ...
    def __len__(self) -> int: ...
    def __contains__(self, name: object, /) -> bool: ...
    def __getitem__(self, name: Hashable, /) -> _NodeData: ...
    @property
    def graph(self) -> DiGraph: ...

@type_check_only
class _EdgeView:
    """G.edges (G.out_edges), G.in_edges: iterates (u, v) pairs by source (by
    target) in id order, each node's edges in list order; len(), `(u, v) in`
    and edges[u, v] work."""
    @overload
    def __call__(
        self, nbunch: Any = None, data: Literal[False] = False, default: Any = None
    ) -> list[tuple[Any, Any]]:
        """(u, v) pairs, of the edges of nbunch (a node, or an iterable of
        names; names that are not nodes are ignored) or of all nodes."""
    @overload
    def __call__(
        self, nbunch: Any = None, *, data: Literal[True], default: Any = None
    ) -> list[tuple[Any, Any, _EdgeData]]:
        """(u, v, {'weight': w}) triples."""
    @overload
    def __call__(
        self, nbunch: Any = None, *, data: str, default: Any = None
    ) -> list[tuple[Any, Any, Any]]:
        """(u, v, w) triples for data='weight', (u, v, default) for any other name."""
    def data(self, data: Any = True, default: Any = None, nbunch: Any = None) -> list[tuple[Any, ...]]: ...
    def __iter__(self) -> Iterator[tuple[Any, Any]]: ...
    def __len__(self) -> int: ...
    def __contains__(self, edge: object, /) -> bool: ...
    def __getitem__(self, edge: tuple[Hashable, Hashable], /) -> _EdgeData:
        """{'weight': w} of the edge u -> v; KeyError if it is absent."""
    @property
    def graph(self) -> DiGraph: ...

@type_check_only
class _DegreeView:
    """G.degree, G.out_degree, G.in_degree: iterates (name, degree) pairs in
    id order (or nbunch order); len(), `in` and view[name] work."""
    # None is hashable too: the first overload that matches wins, as at run time.
    @overload
    def __call__(  # type: ignore[overload-overlap]
        self, nbunch: None = None, weight: str | None = None
    ) -> _DegreeView:
        """A view of all degrees; weight='weight' sums the weights in list order."""
    @overload
    def __call__(
        self, nbunch: list[Any] | set[Any] | Iterator[Any], weight: str | None = None
    ) -> _DegreeView:
        """A view of the degrees of the names of an iterable that are nodes."""
    @overload
    def __call__(self, nbunch: Hashable, weight: None = None) -> int:
        """The degree of a node (a str that is no node reads as its letters, as networkx reads it)."""
    @overload
    def __call__(self, nbunch: Hashable, weight: str) -> int | float:
        """weight='weight': the sum of the weights in list order (a float);
        any other name counts the edges, as networkx does for a missing
        attribute."""
    def __iter__(self) -> Iterator[tuple[Any, int | float]]: ...
    def __len__(self) -> int: ...
    def __contains__(self, name: object, /) -> bool: ...
    def __getitem__(self, name: Hashable, /) -> int | float: ...
    @property
    def graph(self) -> DiGraph: ...

@disjoint_base
class DiGraph:
    """A weighted directed graph whose nodes are hashable objects.

    Every node has an id, the index of its slot, given in order of first
    appearance; a removed node leaves an empty slot whose id is never given
    again. Each node keeps its out-edges and in-edges in insertion order, and
    the ranking sums in those orders, so they fix its results bit for bit.
    A failed call leaves the graph as it was. One thread's call at a time
    uses a graph; calls from other threads wait for it."""
    def __init__(self, edges: Iterable[_Edge] | None = None) -> None:
        """Empty the graph, then add edges ((u, v) or (u, v, weight) items) as
        add_edges_from() does."""
    def __len__(self) -> int:
        """The number of nodes."""
    def __contains__(self, key: object, /) -> bool:
        """Whether key is a node."""
    def __iter__(self) -> Iterator[Any]:
        """The node names in id order."""
    __networkx_backend__: ClassVar[str]
    def __getitem__(self, name: Hashable, /) -> _AtlasView:
        """name's successor mapping (successor -> {'weight': w}), a view in
        out-list order; KeyError if name is absent."""
    def add_node(self, name: Hashable, /) -> None:
        """Add node name, unless the graph has it; it gets the next id."""
    def add_nodes_from(self, names: Iterable[Hashable], /) -> None:
        """Add each name the graph lacks, in order; all or nothing."""
    def add_edge(self, u: Hashable, v: Hashable, /, weight: float = 1.0) -> None:
        """Add the edge u -> v (creating u, then v, if missing) at the end of
        u's out-list and v's in-list; an existing edge gets the new weight and
        keeps its place."""
    def add_edges_from(self, edges: Iterable[_Edge], /) -> None:
        """Add each (u, v) or (u, v, weight) item in order, as add_edge()
        does; all or nothing."""
    def add_edges_from_arrays(
        self, sources: _Numbers, targets: _Numbers, weights: _Numbers | None = None
    ) -> None:
        """Add the edges sources[i] -> targets[i] of weight weights[i] (1.0 when
        weights is None), in order, as add_edges_from() does: a repeated edge
        replaces the weight. Ids may have any integer dtype, weights any integer
        or real dtype; numpy arrays, array.array, pandas Series and sequences
        are accepted. The names are the ids as Python ints."""
    def remove_node(self, name: Hashable, /) -> None:
        """Remove node name and its edges; its slot stays empty. KeyError if absent."""
    def remove_edge(self, u: Hashable, v: Hashable, /) -> None:
        """Remove the edge u -> v; the others keep their order. KeyError((u, v)) if absent."""
    def has_node(self, name: Hashable, /) -> bool:
        """Whether name is a node; the same as name in graph."""
    def has_edge(self, u: Hashable, v: Hashable, /) -> bool:
        """Whether the graph has the edge u -> v."""
    def number_of_nodes(self) -> int:
        """The number of nodes; the same as len(graph)."""
    def number_of_edges(self, u: Hashable | None = None, v: Hashable | None = None) -> int:
        """The number of edges; with u, 1 for the edge u -> v and 0 without it."""
    def order(self) -> int:
        """The number of nodes."""
    def size(self, weight: str | None = None) -> int | float:
        """The number of edges; weight='weight': the sum of their weights."""
    def get_edge_data(self, u: Hashable, v: Hashable, default: Any = None) -> _EdgeData | Any:
        """G[u][v], or default if the graph has no edge u -> v."""
    def has_successor(self, u: Hashable, v: Hashable, /) -> bool:
        """Whether the graph has the edge u -> v."""
    def has_predecessor(self, u: Hashable, v: Hashable, /) -> bool:
        """Whether the graph has the edge v -> u."""
    def nbunch_iter(self, nbunch: Any = None) -> Iterator[Any]:
        """The nodes of nbunch that are in the graph (all for None)."""
    def add_weighted_edges_from(
        self, ebunch_to_add: Iterable[tuple[Hashable, Hashable, float]], weight: str = "weight"
    ) -> None:
        """Add each (u, v, weight) triple as add_edges_from() does."""
    def remove_edges_from(self, ebunch: Iterable[Sequence[Any]], /) -> None:
        """Remove the edges (u, v, ...) that are present; all or nothing."""
    def remove_nodes_from(self, nodes: Iterable[Hashable], /) -> None:
        """Remove the nodes that are present and their edges."""
    @property
    def nodes(self) -> _NodeView:
        """The nodes as a view; nodes() is a new list of the names in id order."""
    @property
    def edges(self) -> _EdgeView:
        """The edges as a view of (u, v) pairs, called as networkx's."""
    @property
    def out_edges(self) -> _EdgeView:
        """The same view as edges."""
    @property
    def in_edges(self) -> _EdgeView:
        """The edges by target, each target's in in-list order."""
    @property
    def succ(self) -> _AdjacencyView:
        """node -> successor mapping."""
    @property
    def adj(self) -> _AdjacencyView:
        """The same view as succ."""
    @property
    def pred(self) -> _AdjacencyView:
        """node -> predecessor mapping."""
    @property
    def degree(self) -> _DegreeView:
        """out-degree plus in-degree, as out_degree is read and called."""
    def successors(self, name: Hashable, /) -> Iterator[Any]:
        """The targets of name's out-edges, in out-list order, as they are at
        the call: a later change neither ends the iterator nor shows in it."""
    def neighbors(self, name: Hashable, /) -> Iterator[Any]:
        """The same as successors(name)."""
    def predecessors(self, name: Hashable, /) -> Iterator[Any]:
        """The sources of name's in-edges, in in-list order, as they are at
        the call."""
    @property
    def in_degree(self) -> _DegreeView:
        """in_degree(name) is the number of edges into name; in_degree() a
        view of (name, degree) pairs."""
    @property
    def out_degree(self) -> _DegreeView:
        """out_degree(name) is the number of edges out of name; out_degree() a
        view of (name, degree) pairs."""
    def node(self, name: Hashable, /) -> DiNode:
        """A DiNode handle on node name; KeyError if it is absent."""
    def edge(self, u: Hashable, v: Hashable, /) -> DiEdge:
        """A DiEdge handle on the edge u -> v; KeyError((u, v)) if it is absent."""
    def id_of(self, name: Hashable, /) -> int:
        """The id of node name; KeyError if it is absent."""
    def clear(self) -> None:
        """Remove all nodes and edges; ids start again from 0."""
    def copy(self) -> Self:
        """A new graph, made by type(self)(), with the same nodes, ids, empty
        slots, edges, weights and list orders: it ranks to the same bits."""
    def reverse(self) -> Self:
        """A new graph, made by type(self)(), with every edge turned around;
        the nodes keep their ids, out-lists and in-lists change places."""
    def subgraph(self, nodes: Iterable[Hashable], /) -> Self:
        """A new graph, made by type(self)(), with the given nodes that are in
        this graph and the edges between them; ids and list orders are kept."""
    def is_directed(self) -> bool:
        """True."""
    def is_multigraph(self) -> bool:
        """False."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle support: names, ids, empty slots, weights and both list
        orders round-trip exactly (pickle, copy.copy, copy.deepcopy)."""
    def __setstate__(self, state: tuple[Any, ...], /) -> None:
        """Replace the graph's contents with a state made by __reduce__()."""
    @property
    def slot_count(self) -> int:
        """The number of node slots, empty ones included: one more than the
        largest id given so far."""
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
    def from_arrow(
        cls,
        table: Any,
        source: str | int = 0,
        target: str | int = 1,
        weight: str | int | None = ...,
        *,
        duplicates: Literal["last", "sum"] = "last",
    ) -> Self:
        """A new graph with one edge per row of a pyarrow Table or
        RecordBatch, read straight into columns chosen by name or position
        (by default the weight is the third of three columns; None: 1.0).
        Names keep the column type, numbered in order of first appearance."""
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
        delimiter: str | None = ...,
        header: bool | None = None,
        source: str | int = 0,
        target: str | int = 1,
        weight: str | int | None = ...,
        quotechar: str | None = '"',
        format: Literal["text", "parquet", "arrow"] | None = None,
        progress: Callable[[int, int | None], object] | None = None,
    ) -> Self:
        """A new graph with the edges of an edge-list file (`u v` or
        `u v weight` lines, CSV/TSV with RFC 4180 quoting, gzip read by
        content; Parquet and Arrow files through pyarrow), in file order;
        ValueError names the file and line of a malformed one.

        delimiter defaults to "," for .csv names, a tab for .tsv, and runs
        of whitespace otherwise. header=None takes the first record of a
        .csv/.tsv file as a header unless its fields are all numbers, and
        refuses (naming the line) a first record of other files that looks
        like one. source, target and weight choose columns by position or
        header name; weight=None weighs every edge 1.0, and by default the
        weight is the third of three fields. format (None: by the name's
        suffix) is "text", "parquet" or "arrow".

        progress(done, total), if given, is called with the bytes of the file
        read so far (compressed bytes for gzip) and its size (None for a
        pipe): once the file is open, about every 0.1 s, and once when all of
        it is read. An exception it raises stops the read and propagates."""
