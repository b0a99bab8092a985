"""The compact path of norvane.engine: a ranker built straight from edge
columns or files, with no DiGraph behind it.

The names stay in native memory (an int64 table, or one UTF-8 arena for str
names) until a result asks for them; this module turns the caller's columns
into what the native loader takes and the native names into the columns a
result gives.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from norvane import _engine

__all__ = ["CompactLayout", "from_arrays", "from_edgelist", "from_parquet"]


def _arrow_array(column: Any) -> Any:
    """The column as one pyarrow Array when it is an Arrow array or chunked
    array; None for anything else (pyarrow is not imported for it)."""
    module = type(column).__module__
    if not module.startswith("pyarrow"):
        return None
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks() if column.num_chunks != 1 else column.chunk(0)
    if not isinstance(column, pa.Array):
        return None
    return column


def _kind(what: str, column: Any) -> tuple[str, Any]:
    """("int", int64 array) or ("str", what from_text_columns takes) for one
    column of names."""
    arrow = _arrow_array(column)
    if arrow is not None:
        import pyarrow as pa

        if arrow.null_count:
            raise ValueError(f"{what} holds {arrow.null_count} nulls: every edge needs a name")
        if pa.types.is_integer(arrow.type):
            return "int", _as_int64(what, arrow.to_numpy(zero_copy_only=False))
        if pa.types.is_string(arrow.type) or pa.types.is_large_string(arrow.type):
            if pa.types.is_string(arrow.type):
                arrow = arrow.cast(pa.large_string())
            _validity, offsets, data = arrow.buffers()
            offsets = np.frombuffer(offsets, dtype=np.int64)[arrow.offset:arrow.offset + len(arrow) + 1]
            return "str", (np.ascontiguousarray(offsets), memoryview(data) if data is not None else b"")
        raise TypeError(f"{what}: a column of {arrow.type} is not a column of names "
                        "(give integer or string names)")
    if hasattr(column, "to_numpy") and not isinstance(column, np.ndarray):
        column = column.to_numpy()  # pandas
    array = np.asarray(column) if not isinstance(column, list) else None
    if array is not None:
        if array.ndim != 1:
            raise ValueError(f"{what} must be one-dimensional, not of shape {array.shape}")
        if array.dtype.kind in "iu":
            return "int", _as_int64(what, array)
        if array.dtype.kind == "U":
            return "str", array.tolist()
        if array.dtype.kind == "O" or array.dtype.kind == "T":
            column = array.tolist()
        else:
            raise TypeError(f"{what}: an array of {array.dtype} is not a column of names "
                            "(give integer or string names)")
    column = list(column)
    types = set(map(type, column))
    if types <= {int}:
        return "int", _as_int64(what, np.array(column, dtype=object).astype(np.int64)
                                if column else np.zeros(0, dtype=np.int64))
    if types <= {str}:
        return "str", column
    if types <= {int, str}:
        raise TypeError("the names must be all integers or all strings, not a mix")
    odd = next(kind for kind in types if kind not in (int, str))
    raise TypeError(f"{what}: names of type {odd.__name__} are not integers or strings")


def _as_int64(what: str, array: np.ndarray) -> np.ndarray:
    if array.dtype == np.uint64 and array.size and int(array.max()) > np.iinfo(np.int64).max:
        raise OverflowError(f"{what}: an id above 2**63 - 1 does not fit the int64 names")
    return np.ascontiguousarray(array, dtype=np.int64)


def _weights(weight: Any, count: int) -> np.ndarray | None:
    if weight is None:
        return None
    arrow = _arrow_array(weight)
    if arrow is not None:
        if arrow.null_count:
            raise ValueError(f"weight holds {arrow.null_count} nulls")
        weight = arrow.to_numpy(zero_copy_only=False)
    elif hasattr(weight, "to_numpy") and not isinstance(weight, np.ndarray):
        weight = weight.to_numpy()
    array = np.asarray(weight)
    if array.dtype.kind not in "iuf" or array.ndim != 1:
        raise TypeError(f"weight must be a one-dimensional column of numbers, not {array.dtype} "
                        f"of shape {array.shape}")
    if array.shape[0] != count:
        raise ValueError(f"weight has {array.shape[0]} values for {count} edges")
    return np.ascontiguousarray(array, dtype=np.float64)


def from_arrays(source: Any, target: Any, weight: Any, nodes: Any, duplicates: str,
                threads: int) -> Any:
    """The native graph of the columns: names numbered in order of first
    appearance (nodes first, then each edge's source before its target)."""
    source_kind, source_names = _kind("source", source)
    target_kind, target_names = _kind("target", target)
    count = len(source_names[0]) - 1 if isinstance(source_names, tuple) else len(source_names)
    target_count = (len(target_names[0]) - 1 if isinstance(target_names, tuple)
                    else len(target_names))
    if target_count != count:
        raise ValueError(f"source has {count} names, target {target_count}")
    kinds = {source_kind, target_kind} if count else set()
    node_names = None
    if nodes is not None:
        node_kind, node_names = _kind("nodes", list(nodes) if not hasattr(nodes, "__len__")
                                      else nodes)
        if len(nodes):
            kinds.add(node_kind)
    if not kinds:
        kinds = {"int" if source_kind == target_kind == "int" else "str"}
    if len(kinds) > 1:
        raise TypeError("the names must be all integers or all strings, not a mix")
    weights = _weights(weight, count)
    if kinds == {"int"}:
        return _engine.CompactGraph.from_int_columns(
            source_names, target_names, weights,
            None if node_names is None or not len(node_names) else node_names, duplicates, threads)
    return _engine.CompactGraph.from_text_columns(
        _text(source_names), _text(target_names), weights,
        None if node_names is None else _text(node_names), duplicates, threads)


def _text(names: Any) -> Any:
    # An empty int64 column is an empty list of names to the text loader.
    return [] if isinstance(names, np.ndarray) else names


# The reader's header modes, as compact.cpp numbers them.
_HEADER_ABSENT, _HEADER_PRESENT, _HEADER_GUESS, _HEADER_CHECK = 0, 1, 2, 3


def from_edgelist(path: Any, nodetype: Any, comments: str | None, delimiter: Any,
                  header: bool | None, source: Any, target: Any, weight: Any,
                  quotechar: str | None, threads: int, progress: Any) -> Any:
    """The native graph of an edge-list file, read as DiGraph.read_edgelist
    reads it (its .csv and .tsv defaults included)."""
    if nodetype is not str and nodetype is not int:
        raise ValueError(f"nodetype must be str or int, not {nodetype!r}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    name = os.fsdecode(os.fspath(path)).lower()
    if name.endswith(".gz"):
        name = name[:-3]
    table = name.endswith(".csv") or name.endswith(".tsv")
    if delimiter is Ellipsis:
        delimiter = "," if name.endswith(".csv") else "\t" if name.endswith(".tsv") else None
    for what, text in (("comments", comments), ("delimiter", delimiter)):
        if text is not None and (not isinstance(text, str) or not text):
            raise ValueError(f"{what} must be a non-empty str or None, not {text!r}")
    if quotechar is not None and (not isinstance(quotechar, str) or len(quotechar) != 1
                                  or not " " < quotechar < "\x7f"):
        raise ValueError(f"quotechar must be one printable ASCII character or None, not {quotechar!r}")
    if header is None:
        mode = _HEADER_GUESS if table else _HEADER_CHECK
    elif header is True or header is False:
        mode = _HEADER_PRESENT if header else _HEADER_ABSENT
    else:
        raise TypeError(f"header must be True, False or None, not {type(header).__name__}")
    for what, column in (("source", source), ("target", target), ("weight", weight)):
        if column is None or column is Ellipsis:
            if what != "weight":
                raise TypeError(f"{what} must be a column name (str) or position (int), not None")
            continue
        if isinstance(column, bool) or not isinstance(column, (int, str)):
            raise TypeError(f"{what} must be a column name (str) or position (int), not "
                            f"{type(column).__name__}")
        if isinstance(column, int) and not 0 <= column <= 2**31 - 1:
            raise ValueError(f"{what} must be a position from 0, not {column!r}")
        if isinstance(column, str) and not column:
            raise ValueError(f"{what} must not be empty")
    return _engine.CompactGraph.read_edgelist(
        path, nodetype is int, comments, delimiter, quotechar if delimiter is not None else None,
        mode, source, target, weight, threads, progress)


def from_parquet(path: Any, source: Any, target: Any, weight: Any, duplicates: str,
                 threads: int) -> Any:
    """The native graph of a Parquet table's columns, read by pyarrow."""
    try:
        import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]
    except ImportError as exc:
        raise ImportError("from_parquet needs pyarrow: pip install pyarrow") from exc
    columns = [source, target] + ([weight] if weight is not None else [])
    table = pq.read_table(path, columns=columns)
    return from_arrays(table.column(source), table.column(target),
                       None if weight is None else table.column(weight), None, duplicates,
                       threads)


class CompactLayout:
    """What a compact graph's results share: every slot is a node, and the
    names come from the native tables only when asked for."""

    __slots__ = ("slot_count", "node_count", "live_slots", "dead_slots", "graph", "version",
                 "_native", "_names")

    def __init__(self, native: Any) -> None:
        self.slot_count: int = native.slot_count
        self.node_count: int = native.node_count
        self.live_slots = None
        self.dead_slots = None
        self.graph = None
        self.version = 0
        # Only the names: a result does not keep the rows alive.
        self._native = native.names
        self._names: list[Any] | None = None

    @property
    def names(self) -> list[Any]:
        """Every name as a Python object, in slot order: made on first use."""
        if self._names is None:
            self._names = self._native.names_at(None)
        return self._names

    def live_values(self, array: np.ndarray) -> np.ndarray:
        return array

    def names_at(self, slots: list[int]) -> list[Any]:
        if self._names is not None:
            return [self._names[i] for i in slots]
        return self._native.names_at(slots)

    def names_array(self) -> np.ndarray:
        """int64 for int names (no Python object each), object for str."""
        if self._native.name_kind == "int":
            return np.frombuffer(self._native.int_names(), dtype=np.int64).copy()
        return np.fromiter(self.names, dtype=object, count=self.node_count)

    def names_column(self) -> Any:
        if self._native.name_kind == "int":
            return np.frombuffer(self._native.int_names(), dtype=np.int64).copy()
        return self.names

    def names_arrow(self, pa: Any) -> Any:
        """The names as an Arrow array straight from the native buffers."""
        if self._native.name_kind == "int":
            return pa.array(np.frombuffer(self._native.int_names(), dtype=np.int64))
        offsets, data = self._native.text_names()
        return pa.LargeStringArray.from_buffers(self.node_count, pa.py_buffer(offsets),
                                                pa.py_buffer(data)).cast(pa.string())

    def id_of(self, name: Any) -> int:
        return int(self._native.id_of(name))
