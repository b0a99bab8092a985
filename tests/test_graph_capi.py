"""The C API capsule norvane.di_graph._C_API, called through ctypes as another
extension would call it."""

import ctypes
import threading

from norvane import di_graph
from norvane.di_graph import DiGraph

CAPSULE_NAME = b"norvane.di_graph._C_API"

_api = ctypes.pythonapi
_api.PyCapsule_IsValid.restype = ctypes.c_int
_api.PyCapsule_IsValid.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_Import.restype = ctypes.c_void_p
_api.PyCapsule_Import.argtypes = [ctypes.c_char_p, ctypes.c_int]

# PYFUNCTYPE: called with the GIL held, as the C API expects.
_Lock = ctypes.PYFUNCTYPE(None, ctypes.py_object)


class _CAPI(ctypes.Structure):
    _fields_ = [("graph_type", ctypes.c_void_p), ("read_lock", _Lock), ("read_unlock", _Lock)]


def capi():
    """The struct the capsule points to, as PyCapsule_Import finds it."""
    return _CAPI.from_address(_api.PyCapsule_Import(CAPSULE_NAME, 0))


def test_capsule_is_named_and_points_at_the_graph_type():
    capsule = di_graph._C_API
    assert type(capsule).__name__ == "PyCapsule"
    assert _api.PyCapsule_IsValid(capsule, CAPSULE_NAME) == 1
    assert _api.PyCapsule_GetPointer(capsule, CAPSULE_NAME) == ctypes.addressof(capi())
    assert capi().graph_type == id(DiGraph)


def test_read_lock_nests_and_keeps_other_threads_out_until_released():
    api = capi()
    graph = DiGraph([("a", "b")])
    api.read_lock(graph)
    api.read_lock(graph)
    # The holder's own calls go through, changes included.
    graph.add_edge("b", "c")
    done = threading.Event()
    worker = threading.Thread(target=lambda: (graph.add_edge("c", "a"), done.set()))
    worker.start()
    api.read_unlock(graph)
    assert not done.is_set()  # still held once; the worker cannot have changed the graph
    assert graph.number_of_edges() == 2
    api.read_unlock(graph)
    worker.join(timeout=60)
    assert done.is_set()
    assert graph.edges(data="weight") == [("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0)]
