"""DiGraph.from_pandas_edgelist and DiGraph.from_scipy_sparse, past their arguments.

The native loader, norvane.di_graph._from_positions, takes distinct names and
edges given by name position (uint32 columns); these helpers get both out of a
pandas table or a scipy matrix with vectorised pandas/numpy calls, never a
Python loop per edge, and hand them to it.
"""

import numpy as np

from norvane.di_graph import _from_positions  # type: ignore[attr-defined]  # private: not stubbed

# Positions are 32-bit in the loader; one value marks "no record".
_MAX_NODES = 2**32 - 2


def _positions(codes, what):
    if len(codes) and codes.max() > _MAX_NODES:
        raise MemoryError(f"{what}: more than {_MAX_NODES} nodes")
    return np.ascontiguousarray(codes, dtype=np.uint32)


def _weights(values, what):
    column = np.asarray(values)
    if column.dtype.kind not in "biuf":
        raise TypeError(f"{what} must hold real numbers, not dtype {column.dtype}")
    return np.ascontiguousarray(column, dtype=np.float64)


def pandas_columns(df, source, target, weight):
    import pandas as pd  # type: ignore[import-untyped, unused-ignore]

    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"df must be a pandas DataFrame, not {type(df).__name__}")
    for what, column in (("source", source), ("target", target), ("weight", weight)):
        if column is not None and column not in df.columns:
            raise KeyError(f"{what} column {column!r} is not in the DataFrame")
        # A name given to two columns (or a level of a MultiIndex) selects a table, not a column.
        if column is not None and not isinstance(df[column], pd.Series):
            raise ValueError(f"{what} column {column!r} names more than one column of the DataFrame")
    sources = df[source].to_numpy()
    targets = df[target].to_numpy()
    # Interleaved, so that names are numbered in order of first appearance
    # edge by edge (u before v), as the other loaders do.
    if sources.dtype != targets.dtype:
        sources = sources.astype(object)
        targets = targets.astype(object)
    pairs = np.empty(2 * len(sources), dtype=sources.dtype)
    pairs[0::2] = sources
    pairs[1::2] = targets
    codes, uniques = pd.factorize(pairs, use_na_sentinel=True)
    if len(codes) and codes.min() < 0:
        at = int(np.flatnonzero(codes < 0)[0])
        raise ValueError(f"{('source', 'target')[at % 2]} column {(source, target)[at % 2]!r} "
                         f"has a missing value in row {at // 2}")
    names = uniques.tolist() if hasattr(uniques, "tolist") else list(uniques)
    weights = None if weight is None else _weights(df[weight].to_numpy(), f"weight column {weight!r}")
    return names, _positions(codes[0::2], "from_pandas_edgelist"), \
        _positions(codes[1::2], "from_pandas_edgelist"), weights


def _check_stored(matrix):
    """Refuses a matrix whose stored arrays were corrupted after it was made.

    scipy checks them only when the matrix is built; an index out of range
    would name no node, and a decreasing indptr would be read as a negative row.
    """
    n_rows, n_cols = matrix.shape
    if matrix.format in ("csr", "csc"):
        n_major, n_minor = (n_rows, n_cols) if matrix.format == "csr" else (n_cols, n_rows)
        indptr, indices = np.asarray(matrix.indptr), np.asarray(matrix.indices)
        if indptr.ndim != 1 or len(indptr) != n_major + 1:
            raise ValueError(f"A has an indptr of {len(indptr)} entries, not {n_major + 1}")
        if indptr[0] != 0 or np.any(np.diff(indptr) < 0):
            raise ValueError("A has an indptr that does not rise from 0")
        if indptr[-1] != len(indices) or len(indices) != len(matrix.data):
            raise ValueError(f"A stores {len(indices)} indices and {len(matrix.data)} values "
                             f"for indptr's {indptr[-1]} entries")
        coords = ((indices, n_minor),)
    elif matrix.format == "coo":
        if not len(matrix.row) == len(matrix.col) == len(matrix.data):
            raise ValueError(f"A stores {len(matrix.row)} rows, {len(matrix.col)} columns "
                             f"and {len(matrix.data)} values")
        coords = ((np.asarray(matrix.row), n_rows), (np.asarray(matrix.col), n_cols))
    else:
        return
    for index, bound in coords:
        if len(index) and (index.min() < 0 or index.max() >= bound):
            bad = index[(index < 0) | (index >= bound)][0]
            raise ValueError(f"A stores an index {int(bad)} out of range for {bound} nodes")


def scipy_columns(matrix):
    import scipy.sparse as sparse  # type: ignore[import-untyped, unused-ignore]

    if not sparse.issparse(matrix):
        raise TypeError(f"A must be a scipy sparse array or matrix, not {type(matrix).__name__}")
    n_rows, n_cols = matrix.shape
    if n_rows != n_cols:
        raise ValueError(f"A must be square, not of shape {matrix.shape}")
    _check_stored(matrix)
    csr = matrix.tocsr(copy=True)
    csr.sum_duplicates()  # a matrix entry given twice is one entry: its values add up
    rows = np.repeat(np.arange(n_rows, dtype=np.int64), np.diff(csr.indptr))
    weights = _weights(csr.data, "A")
    return list(range(n_rows)), _positions(rows, "from_scipy_sparse"), \
        _positions(csr.indices, "from_scipy_sparse"), weights


def from_pandas_edgelist(cls, df, source, target, weight, duplicates):
    """The graph of DiGraph.from_pandas_edgelist, its arguments checked natively."""
    names, sources, targets, weights = pandas_columns(df, source, target, weight)
    return _from_positions(cls, "from_pandas_edgelist", names, sources, targets, weights, duplicates)


def from_scipy_sparse(cls, matrix):
    """The graph of DiGraph.from_scipy_sparse."""
    names, sources, targets, weights = scipy_columns(matrix)
    return _from_positions(cls, "from_scipy_sparse", names, sources, targets, weights, "last")


def from_arrow(cls, table, source, target, weight, duplicates):
    """The graph of DiGraph.from_arrow (columns chosen as in a Parquet file)."""
    from norvane._tables import table_graph

    return table_graph(cls, "from_arrow", table, source, target, weight, None, "from_arrow", duplicates)
