"""Edge tables through pyarrow: Parquet and Arrow IPC (Feather) files for
DiGraph.read_edgelist, and in-memory Tables for DiGraph.from_arrow.

The columns go to the native loader, norvane.di_graph._from_positions, as
arrays: names are numbered by pyarrow's dictionary encoding (order of first
appearance, source before target row by row, as the text reader numbers
them), so no Python object is made per edge, only one per distinct name.
Columns are chosen as in a text file with a header: by name or position, the
weight by default the third of exactly three columns.
"""

import numpy as np

from norvane.di_graph import _from_positions  # type: ignore[attr-defined]  # private: not stubbed

# Positions are 32-bit in the loader; one value marks "no record".
_MAX_NODES = 2**32 - 2


def _pyarrow():
    try:
        import pyarrow  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise ImportError("reading Parquet or Arrow tables needs pyarrow (pip install pyarrow)") from None
    return pyarrow


def _column_index(names, role, column, where):
    """The position of the role's column, chosen by name or position."""
    if isinstance(column, bool) or not isinstance(column, (int, str)):
        raise TypeError(f"{role} must be a column name (str) or position (int), not {type(column).__name__}")
    shown = ", ".join(repr(name) for name in names)
    if isinstance(column, int):
        if not 0 <= column < len(names):
            raise ValueError(f"{where}: the table has {len(names)} columns, so no {role} column at position "
                             f"{column}")
        return column
    found = [i for i, name in enumerate(names) if name == column]
    if not found:
        raise ValueError(f"{where}: the table has no {role} column {column!r}; its columns are {shown}")
    if len(found) > 1:
        raise ValueError(f"{where}: column {column!r} appears twice in the table")
    return found[0]


def _plain(pa, array, role, name, where):
    """One contiguous array of the column's values, dictionaries decoded; a
    missing value is an error naming its row."""
    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks() if array.num_chunks != 1 else array.chunk(0)
    if pa.types.is_dictionary(array.type):
        array = array.dictionary_decode()
    if array.null_count:
        row = int(np.flatnonzero(np.asarray(array.is_null()))[0])
        raise ValueError(f"{where}: {role} column {name!r} has a missing value in row {row}")
    return array


def _names_type(pa, sources, targets, nodetype):
    """The one type both name columns are read as."""
    if nodetype is int:
        return pa.int64()
    if nodetype is str:
        return pa.large_string()
    s, t = sources.type, targets.type
    if pa.types.is_integer(s) and pa.types.is_integer(t):
        return pa.int64()
    if (pa.types.is_string(s) or pa.types.is_large_string(s)) and \
            (pa.types.is_string(t) or pa.types.is_large_string(t)):
        return pa.large_string()
    if s != t:
        raise TypeError(f"the source column holds {s} and the target column {t}: pass nodetype=str or int "
                        "to read both as one type")
    return s


def table_columns(table, source, target, weight, nodetype, where):
    """The table's source and target columns as one Arrow type, and its
    weights (float64, or None), chosen and checked as for read_edgelist."""
    pa = _pyarrow()
    if not isinstance(table, (pa.Table, pa.RecordBatch)):
        raise TypeError(f"table must be a pyarrow Table or RecordBatch, not {type(table).__name__}")
    if nodetype not in (None, str, int):
        raise ValueError(f"nodetype must be str or int, not {nodetype!r}")
    names = table.column_names
    source = 0 if source is None else source
    target = 1 if target is None else target
    at_source = _column_index(names, "source", source, where)
    at_target = _column_index(names, "target", target, where)
    if weight is Ellipsis:
        at_weight = 2 if len(names) == 3 and 2 not in (at_source, at_target) else None
    else:
        at_weight = None if weight is None else _column_index(names, "weight", weight, where)

    sources = _plain(pa, table.column(at_source), "source", names[at_source], where)
    targets = _plain(pa, table.column(at_target), "target", names[at_target], where)
    common = _names_type(pa, sources, targets, nodetype)
    try:
        sources, targets = sources.cast(common), targets.cast(common)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
        raise ValueError(f"{where}: the names cannot be read as {nodetype.__name__ if nodetype else common}: "
                         f"{error}") from None
    weights = None
    if at_weight is not None:
        column = _plain(pa, table.column(at_weight), "weight", names[at_weight], where)
        if not (pa.types.is_integer(column.type) or pa.types.is_floating(column.type)
                or pa.types.is_boolean(column.type)):
            raise TypeError(f"{where}: weight column {names[at_weight]!r} must hold real numbers, "
                            f"not {column.type}")
        weights = np.ascontiguousarray(column.cast(pa.float64()).to_numpy(zero_copy_only=False))
    return sources, targets, weights


def table_graph(cls, fname, table, source, target, weight, nodetype, where, duplicates="last"):
    """The graph of the table's edges (a pyarrow Table or RecordBatch)."""
    pa = _pyarrow()
    sources, targets, weights = table_columns(table, source, target, weight, nodetype, where)
    # Interleaved, so that names are numbered edge by edge, u before v.
    n_edges = len(sources)
    order = np.empty(2 * n_edges, dtype=np.int64)
    order[0::2] = np.arange(n_edges)
    order[1::2] = np.arange(n_edges, 2 * n_edges)
    pairs = pa.concat_arrays([sources, targets]).take(pa.array(order))
    encoded = pairs.dictionary_encode()
    if len(encoded.dictionary) > _MAX_NODES:
        raise MemoryError(f"{fname}: more than {_MAX_NODES} nodes")
    codes = np.asarray(encoded.indices).astype(np.uint32)
    node_names = encoded.dictionary.to_pylist()
    return _from_positions(cls, fname, node_names, np.ascontiguousarray(codes[0::2]),
                           np.ascontiguousarray(codes[1::2]), weights, duplicates)


def _open_arrow(pa, path):
    """An Arrow IPC file (Feather v2), stream, or Feather v1 file as a Table."""
    import pyarrow.feather  # type: ignore[import-untyped, unused-ignore]

    try:
        return pyarrow.feather.read_table(path)
    except pa.ArrowInvalid:
        with pa.OSFile(path, "rb") as stream:
            return pa.ipc.open_stream(stream).read_all()


def read_table(cls, path, kind, nodetype, source, target, weight, progress):
    """The graph of DiGraph.read_edgelist for a Parquet or Arrow file."""
    table = open_table(path, kind, progress)
    return table_graph(cls, "read_edgelist", table, source, target, weight, nodetype, path)


def open_table(path, kind, progress):
    """A Parquet ("parquet") or Arrow ("arrow") file as a pyarrow Table."""
    import os

    pa = _pyarrow()
    size = os.path.getsize(path) if os.path.isfile(path) else None
    if progress is not None:
        progress(0, size)
    try:
        if kind == "parquet":
            import pyarrow.parquet  # type: ignore[import-untyped, unused-ignore]

            table = pyarrow.parquet.read_table(path)
        else:
            table = _open_arrow(pa, path)
    except pa.ArrowInvalid as error:
        shown = "Parquet" if kind == "parquet" else "Arrow IPC (Feather)"
        raise ValueError(f"{path}: not a {shown} file ({error}); pass format='text' for a text edge list") from None
    if progress is not None:
        progress(size if size is not None else 0, size)
    return table
