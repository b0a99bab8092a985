"""norvane.di_graph._from_positions, the native entry of the pandas and scipy
conversions: the graph it builds, and what it refuses before building one."""

import numpy as np
import pytest

from norvane.di_graph import DiGraph, _from_positions


def positions(*values):
    return np.array(values, dtype=np.uint32)


@pytest.mark.parametrize("duplicates, weight", [("last", 3.0), ("sum", 5.0)])
def test_builds_what_add_edge_builds(duplicates, weight):
    g = _from_positions(DiGraph, "f", ["a", "b", "c"], positions(0, 1, 0, 2), positions(1, 2, 1, 0),
                        np.array([2.0, 1.0, 3.0, 0.5]), duplicates)
    assert type(g) is DiGraph
    assert g.edges(data="weight") == [("a", "b", weight), ("b", "c", 1.0), ("c", "a", 0.5)]
    unweighted = _from_positions(DiGraph, "f", [0, 1], positions(1), positions(0), None, "last")
    assert unweighted.edges(data="weight") == [(1, 0, 1.0)] and unweighted.nodes() == [0, 1]


@pytest.mark.parametrize("args, error, message", [
    ((1, "f", [0], positions(0), positions(0), None, "last"), TypeError, "expected a type"),
    ((DiGraph, "f", (0,), positions(0), positions(0), None, "last"), TypeError, "expected a type"),
    ((DiGraph, "f", [0], np.array([0], dtype=np.int64), positions(0), None, "last"), TypeError,
     "sources must be a 1-D buffer of format 'I'"),
    ((DiGraph, "f", [0], positions(0), positions(0), np.array([1], dtype=np.float32), "last"), TypeError,
     "weights must be a 1-D buffer of format 'd'"),
    ((DiGraph, "f", [0], positions(0, 0), positions(0), None, "last"), ValueError,
     "f(): columns of different lengths"),
    ((DiGraph, "f", [0], positions(0), positions(1), None, "last"), SystemError, "f(): edge 0 names no node"),
    ((DiGraph, "f", [1, 1.0], positions(0), positions(1), None, "last"), ValueError,
     "f(): two node names compare equal"),
    ((DiGraph, "f", [0], positions(0), positions(0), None, "first"), ValueError,
     "duplicates must be 'last' or 'sum', not 'first'"),
])
def test_refuses_bad_columns(args, error, message):
    with pytest.raises(error) as raised:
        _from_positions(*args)
    assert message in str(raised.value)
