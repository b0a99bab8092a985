"""Buffer-protocol inputs read by their real layout: buffers without strides
(ctypes), negative and zero strides, non-contiguous numpy views, and the
layouts refused (more than one dimension, items behind suboffsets). Each
accepted input gives what the same values as a plain list give."""

import array
import ctypes
import subprocess
import sys

import numpy as np
import pytest

try:  # CPython's test exporter: buffers with any strides, offset or suboffsets
    from _testbuffer import ND_PIL, ndarray
except ImportError:
    ND_PIL, ndarray = 0, None

from norvane._engine import Snapshot
from norvane.di_graph import DiGraph, _from_positions

needs_testbuffer = pytest.mark.skipif(ndarray is None, reason="CPython's _testbuffer is not installed")

IDS = [5, 3, 5, 0]
TARGETS = [1, 2, 1, 0]
WEIGHTS = [0.5, 2.0, 1.25, 3.0]

# Factories, so that no two tests share a buffer; each holds IDS or WEIGHTS.
ID_BUFFERS = {
    "ctypes-int64": lambda: (ctypes.c_int64 * 4)(*IDS),
    "ctypes-int32": lambda: (ctypes.c_int32 * 4)(*IDS),
    "ctypes-uint8": lambda: (ctypes.c_uint8 * 4)(*IDS),
    "array-q": lambda: array.array("q", IDS),
    "memoryview-reversed": lambda: memoryview(array.array("q", IDS[::-1]))[::-1],
    "numpy-step-2": lambda: np.array([v for i in IDS for v in (i, 99)], dtype=np.int32)[::2],
    "numpy-column": lambda: np.array([[9, i, 9] for i in IDS], dtype=np.int16)[:, 1],
    "numpy-reversed": lambda: np.array(IDS[::-1], dtype=np.uint64)[::-1],
}
WEIGHT_BUFFERS = {
    "ctypes-double": lambda: (ctypes.c_double * 4)(*WEIGHTS),
    "ctypes-float": lambda: (ctypes.c_float * 4)(*WEIGHTS),
    "array-d": lambda: array.array("d", WEIGHTS),
    "memoryview-reversed": lambda: memoryview(array.array("f", WEIGHTS[::-1]))[::-1],
    "numpy-step-3": lambda: np.repeat(np.array(WEIGHTS), 3)[::3],
    "numpy-column": lambda: np.array([[w, -1.0] for w in WEIGHTS])[:, 0],
}
# Zero strides: every item is the one value.
BROADCAST = {
    "broadcast_to": lambda: np.broadcast_to(np.float64(1.5), (4,)),
    "as_strided": lambda: np.lib.stride_tricks.as_strided(np.array([1.5, 7.0]), shape=(4,), strides=(0,)),
}


@pytest.mark.parametrize("make", [
    *ID_BUFFERS.values(),
    pytest.param(lambda: ndarray(IDS[::-1], shape=[4], strides=[-8], offset=24, format="q"), marks=needs_testbuffer),
], ids=[*ID_BUFFERS.keys(), "ndarray-reversed"])
def test_ids_read_as_the_list_they_hold(make):
    expected = DiGraph.from_arrays(IDS, TARGETS)
    assert DiGraph.from_arrays(make(), TARGETS).edges(data="weight") == expected.edges(data="weight")
    g = DiGraph()
    g.add_edges_from_arrays(TARGETS, make())
    assert g.edges(data="weight") == DiGraph.from_arrays(TARGETS, IDS).edges(data="weight")


@pytest.mark.parametrize("make", {**WEIGHT_BUFFERS, **BROADCAST}.values(),
                         ids={**WEIGHT_BUFFERS, **BROADCAST}.keys())
def test_weights_read_as_the_list_they_hold(make):
    values = [float(v) for v in np.asarray(make(), dtype=np.float64)]
    expected = DiGraph.from_arrays(IDS, TARGETS, values, duplicates="sum")
    assert DiGraph.from_arrays(IDS, TARGETS, make(), duplicates="sum").edges(data="weight") == expected.edges(data="weight")
    g = DiGraph()
    g.add_edges_from_arrays(IDS, TARGETS, make())
    assert g.edges(data="weight") == DiGraph.from_arrays(IDS, TARGETS, values).edges(data="weight")


def test_ids_with_zero_stride():
    ids = np.broadcast_to(np.int64(7), (3,))
    assert DiGraph.from_arrays(ids, [1, 2, 3]).edges(data="weight") == [(7, 1, 1.0), (7, 2, 1.0), (7, 3, 1.0)]


def test_ctypes_arrays_without_strides_in_a_fresh_interpreter():
    # A buffer without strides is C-contiguous; reading strides[0] from it crashed the interpreter.
    code = (
        "import ctypes, norvane\n"
        "ids, w = (ctypes.c_int64 * 2)(1, 2), (ctypes.c_double * 2)(0.5, 4.0)\n"
        "g = norvane.DiGraph.from_arrays(ids, [2, 3], w)\n"
        "g.add_edges_from_arrays([7], (ctypes.c_int32 * 1)(8), (ctypes.c_float * 1)(2.5))\n"
        "print(g.edges(data='weight'))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[(1, 2, 0.5), (2, 3, 4.0), (7, 8, 2.5)]"


@pytest.mark.parametrize("make, error, message", [
    (lambda: memoryview(array.array("q", IDS)).cast("B").cast("q", [2, 2]), ValueError,
     "sources must be one-dimensional, not 2-dimensional"),
    (lambda: ((ctypes.c_int64 * 2) * 2)(), ValueError, "sources must be one-dimensional, not 2-dimensional"),
    (lambda: ctypes.c_int64(5), ValueError, "sources must be one-dimensional, not 0-dimensional"),
    pytest.param(lambda: ndarray(IDS, shape=[4], format="q", flags=ND_PIL), TypeError,
                 "sources must be a direct buffer of integers, not an indirect ndarray", marks=needs_testbuffer),
    pytest.param(lambda: memoryview(ndarray(IDS, shape=[4], format="q", flags=ND_PIL)), TypeError,
                 "sources must be a direct buffer of integers", marks=needs_testbuffer),
], ids=["memoryview-2d", "ctypes-2d", "ctypes-scalar", "suboffsets", "memoryview-suboffsets"])
def test_refused_layouts(make, error, message):
    with pytest.raises(error) as caught:
        DiGraph.from_arrays(make(), IDS)
    assert message in str(caught.value)


def test_from_positions_takes_buffers_without_strides():
    sources, targets = (ctypes.c_uint32 * 3)(0, 1, 0), (ctypes.c_uint32 * 3)(1, 2, 1)
    weights = (ctypes.c_double * 3)(2.0, 1.0, 3.0)
    g = _from_positions(DiGraph, "f", ["a", "b", "c"], sources, targets, weights, "sum")
    assert g.edges(data="weight") == [("a", "b", 5.0), ("b", "c", 1.0)]
    with pytest.raises(ValueError, match="not C-contiguous"):
        _from_positions(DiGraph, "f", ["a", "b"], np.arange(4, dtype=np.uint32)[::2], targets, None, "last")


def test_engine_takes_buffers_without_strides():
    g = DiGraph.from_arrays([0, 1, 2, 2], [1, 2, 0, 3])
    snapshot = Snapshot(g, 1)
    n = snapshot.slot_count
    start = np.full(n, 1.0 / n)
    expected = np.empty(n)
    snapshot.run(start, start, start, expected, 0.85, 100, 1e-12)
    vectors = [(ctypes.c_double * n)(*start) for _ in range(3)]
    out = (ctypes.c_double * n)()
    snapshot.run(*vectors, out, 0.85, 100, 1e-12)
    assert list(out) == expected.tolist()
