"""Thousands of run_pagerank calls, succeeding and failing in every way the
other tests know, must leave reference counts, object counts and memory where
they were.

The calls run in a child process so that the measurements see nothing but
them: reference counts of the argument objects and the number of objects the
collector tracks must not change at all, nor, within a few, the number of
blocks of Python's object allocator; memory traced by tracemalloc (Python
objects) and the C heap in use (mallinfo2, which sees the native buffers) must
stay within a small tolerance, and so must the resident set size. The C heap
and RSS checks are skipped in the sanitizer run, whose allocator owns both.
"""

from pagerank_helpers import result_of, run_python

LEAK_CHILD = """
import ctypes, gc, os, tracemalloc
from norvane.di_graph import DiGraph
from norvane.pagerank import run_pagerank

SANITIZED = bool(os.environ.get("NORVANE_SANITIZED"))

def ring(n, removed=0, negative_at=None):
    graph = DiGraph()
    names = [f"n{i}" for i in range(n)]
    for name in names:
        graph.add_node(name)
    for k, name in enumerate(names):
        graph.add_edge(name, names[(k + 1) % n], 1.0 + k % 3)
        graph.add_edge(name, names[(k * 7 + 2) % n], 0.5)
    for name in names[1:1 + removed]:
        graph.remove_node(name)
    if negative_at is not None:
        graph.add_edge(names[negative_at], names[0], -10.0)
    return graph

big = ring(400, removed=40)
small = ring(5)
negative = ring(400, negative_at=390)
unready = DiGraph.__new__(DiGraph)
weights = {name: 1.0 + (k % 5) for k, name in enumerate(big.nodes())}
partial = {name: 2.0 for name in big.nodes()[::3]}

class Custom:
    def values(self):
        return [1.0, 2.0, 3.0]
    def get(self, key, default):
        return 1.5

class Fails:
    def __init__(self, where):
        self.where = where
    def values(self):
        if self.where == "values":
            raise LookupError("values")
        return [1.0]
    def get(self, key, default):
        if self.where == "get":
            raise KeyError(key)
        return "text" if self.where == "division" else Quotient()

class Quotient:
    def __truediv__(self, total):
        return "not a number"

class Changes:
    def __init__(self, graph, remove):
        self.graph, self.remove = graph, remove
    def values(self):
        return [1.0]
    def get(self, key, default):
        if self.remove:
            self.graph.remove_node(key)
        else:
            self.graph.add_node(("new", key))
        return 1.0

def changed(remove):
    graph = ring(30)
    return run_pagerank(graph, None, Changes(graph, remove))

def native_keywords():
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    values = (ctypes.py_object * 2)(small, 0.5)
    return call(run_pagerank, ctypes.cast(values, ctypes.c_void_p), 1, (1,))

slot_call = type(run_pagerank).__call__
CASES = [
    (lambda: run_pagerank(big, max_iter=3), None),
    (lambda: run_pagerank(big, weights, partial, weights, max_iter=3), None),
    (lambda: run_pagerank(big, max_iter=0), None),
    (lambda: run_pagerank(small, Custom(), Custom(), Custom(), alpha=1.5, tol=0.0, max_iter=4), None),
    (lambda: run_pagerank(graph=small, tol=1e-3, alpha=True), None),
    (lambda: slot_call(run_pagerank, small, alpha=0.5, max_iter=2), None),
    (lambda: run_pagerank(DiGraph(), {}), None),
    (lambda: run_pagerank.__defaults__, None),
    (lambda: run_pagerank(), TypeError),
    (lambda: run_pagerank(small, None, None, None, 0.85, 100, 1e-6, None), TypeError),
    (lambda: run_pagerank(small, bogus=1), TypeError),
    (lambda: run_pagerank(small, graph=small), TypeError),
    (lambda: slot_call(run_pagerank, small, bogus=1), TypeError),
    (native_keywords, TypeError),
    (lambda: run_pagerank(None), TypeError),
    (lambda: run_pagerank(small, max_iter=True), TypeError),
    (lambda: run_pagerank(small, alpha="x"), TypeError),
    (lambda: run_pagerank(small, tol=None), TypeError),
    (lambda: run_pagerank(big, 5), AttributeError),
    (lambda: run_pagerank(big, Fails("values")), LookupError),
    (lambda: run_pagerank(big, {"a": "x", "b": "y"}), TypeError),
    (lambda: run_pagerank(big, weights, Fails("get")), KeyError),
    (lambda: run_pagerank(big, weights, weights, Fails("division")), TypeError),
    (lambda: run_pagerank(big, weights, weights, Fails("quotient")), TypeError),
    (lambda: run_pagerank(big, None, {}), ZeroDivisionError),
    (lambda: run_pagerank(big, weights, max_iter=2**31), OverflowError),
    (lambda: run_pagerank(big, max_iter=-2**70), OverflowError),
    (lambda: run_pagerank(unready), AttributeError),
    (lambda: changed(remove=False), RuntimeError),
    (lambda: changed(remove=True), RuntimeError),
    (lambda: run_pagerank(negative), RuntimeError),
    (lambda: run_pagerank(negative, max_iter=0), RuntimeError),
]
KERNEL_FAILURES = 2

from pagerank_helpers import c_heap, run_rounds

def rounds(count):
    run_rounds(CASES, count)

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

watched = [big, small, negative, unready, weights, partial, run_pagerank, DiGraph, Custom,
           *big.nodes()[:5], *weights.values()]

rounds(30)
gc.collect()
refs = [sys.getrefcount(obj) for obj in watched]
objects, blocks = len(gc.get_objects()), sys.getallocatedblocks()
heap, resident = (0, 0) if SANITIZED else (c_heap(), rss())
N = 1000
rounds(N)
gc.collect()
refs_after = [sys.getrefcount(obj) for obj in watched]
objects_after, blocks_after = len(gc.get_objects()), sys.getallocatedblocks()
heap_after, resident_after = (0, 0) if SANITIZED else (c_heap(), rss())

tracemalloc.start()
M = 150
rounds(5)
gc.collect()
traced = tracemalloc.get_traced_memory()[0]
rounds(M)
gc.collect()
traced_after = tracemalloc.get_traced_memory()[0]
tracemalloc.stop()

report(calls=len(CASES) * (35 + N + M), kernel_failures=KERNEL_FAILURES * (35 + N + M),
       refs=refs, refs_after=refs_after, objects=[objects, objects_after], blocks=[blocks, blocks_after],
       traced=[traced, traced_after], heap=[heap, heap_after], rss=[resident, resident_after],
       sanitized=SANITIZED)
"""


def test_no_leaks_over_thousands_of_calls():
    proc = run_python(LEAK_CHILD)
    report = result_of(proc)
    assert report["calls"] > 10000
    assert report["refs_after"] == report["refs"]
    before, after = report["objects"]
    assert after - before <= 5, report["objects"]
    # one object kept per call of any one case would add N blocks
    before, after = report["blocks"]
    assert after - before < 100, report["blocks"]
    before, after = report["traced"]
    assert after - before < 16 * 1024, report["traced"]
    if not report["sanitized"]:
        before, after = report["heap"]
        assert after - before < 64 * 1024, report["heap"]
        before, after = report["rss"]
        assert after - before < 4 * 1024 * 1024, report["rss"]
    # one kernel line per kernel failure, nothing else
    lines = [line for line in proc.stdout.splitlines() if not line.startswith("RESULT ")]
    assert len(lines) == report["kernel_failures"]
    assert set(lines) == {"[Err] Sum of out weights is negative for node 390"}
