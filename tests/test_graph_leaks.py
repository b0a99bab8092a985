"""Thousands of copies, pickles, view calls and failed changes of a DiGraph
must leave reference counts, object counts and memory where they were.

The calls run in a child process, measured as in test_pagerank_leaks.py: the
reference counts of the names and graphs must not change at all, the objects
the collector tracks only within a few, and the object allocator's blocks,
the memory traced by tracemalloc and the C heap in use (mallinfo2, which sees
the native records) by less than one small object a call. The C heap check is skipped in
the sanitizer run, whose allocator owns it.
"""

from pagerank_helpers import result_of, run_python

LEAK_CHILD = """
import copy, gc, os, pickle, threading, tracemalloc
from norvane.di_graph import DiGraph

SANITIZED = bool(os.environ.get("NORVANE_SANITIZED"))

names = [f"n{i}" for i in range(60)]
graph = DiGraph()
for k, name in enumerate(names):
    graph.add_edge(name, names[(k * 7 + 3) % 60], 1.0 + k % 4)
    graph.add_edge(name, names[(k + 1) % 60])
for name in names[5:9]:
    graph.remove_node(name)
state = graph.__reduce__()[2]

class Brittle:
    # a == b fails on the second comparison of a round, so the change undoes itself.
    calls = 0
    def __init__(self, tag):
        self.tag = tag
    def __hash__(self):
        return 7
    def __eq__(self, other):
        Brittle.calls += 1
        if Brittle.calls % 2 == 0:
            raise ArithmeticError("==")
        return isinstance(other, Brittle) and self.tag == other.tag

brittle = DiGraph([(Brittle("a"), "z")])

def failed_undo():
    Brittle.calls = 0
    brittle.add_nodes_from(["d", Brittle("b")])

class Foreign:
    __module__ = "networkx.classes.digraph"
    def __iter__(self):
        return iter([("ab", "cd")])
Foreign.__name__ = Foreign.__qualname__ = "DiGraph"

def threads():
    workers = [threading.Thread(target=lambda: graph.copy()) for _ in range(2)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()

CASES = [
    (lambda: graph.copy(), None),
    (lambda: graph.reverse(), None),
    (lambda: graph.subgraph(names[::2] + ["zz"]), None),
    (lambda: pickle.loads(pickle.dumps(graph)), None),
    (lambda: copy.deepcopy(graph), None),
    (lambda: copy.copy(graph), None),
    (lambda: DiGraph().__setstate__(state), None),
    (lambda: list(graph.nodes) + list(graph.edges) + list(graph.out_degree) + list(graph.in_degree(weight="weight")), None),
    (lambda: graph.edges(data=True) + graph.edges(data="weight") + graph.edges(names[:3], data="x") + graph.nodes(data=True), None),
    (lambda: [graph[n] for n in names[:5] + names[10:15]] + [graph.edges["n0", "n1"], graph.out_degree["n0"], ("n0", "n1") in graph.edges], None),
    (lambda: repr(graph.edges), None),
    (threads, None),
    (lambda: graph["zz"], KeyError),
    (lambda: graph.edges(5), KeyError),
    (lambda: graph.edges["n0", "zz"], KeyError),
    (lambda: graph.subgraph([[1]]), TypeError),
    (lambda: DiGraph().__setstate__((1, 2, ["a", "a"], bytes(16), b"", b"", b"", None)), ValueError),
    (lambda: DiGraph().__setstate__((1, 1, [[]], bytes(8), b"", b"", b"", None)), TypeError),
    (lambda: DiGraph(Foreign()), TypeError),
    (failed_undo, ArithmeticError),
]

from pagerank_helpers import c_heap, run_rounds

def rounds(count):
    run_rounds(CASES, count)

watched = [graph, brittle, state, DiGraph, *names[:12], *brittle.nodes()]

rounds(300)  # freelists and caches of pickle and copy fill up first
gc.collect()
refs = [sys.getrefcount(obj) for obj in watched]
objects, blocks = len(gc.get_objects()), sys.getallocatedblocks()
heap = 0 if SANITIZED else c_heap()
N = 2000
rounds(N)
gc.collect()
refs_after = [sys.getrefcount(obj) for obj in watched]
objects_after, blocks_after = len(gc.get_objects()), sys.getallocatedblocks()
heap_after = 0 if SANITIZED else c_heap()

tracemalloc.start()
rounds(50)  # freelists refill under tracing: what they hold counts as traced
gc.collect()
traced = tracemalloc.get_traced_memory()[0]
M = 1000
rounds(M)
gc.collect()
traced_after = tracemalloc.get_traced_memory()[0]
tracemalloc.stop()

report(n=N, m=M, refs=refs, refs_after=refs_after, objects=[objects, objects_after], blocks=[blocks, blocks_after],
       traced=[traced, traced_after], heap=[heap, heap_after], sanitized=SANITIZED,
       nodes=brittle.nodes() == [brittle.nodes()[0], "z"])
"""


def test_no_leaks_over_thousands_of_copies_views_and_failures():
    report = result_of(run_python(LEAK_CHILD, timeout=300))
    assert report["nodes"]
    assert report["refs_after"] == report["refs"]
    before, after = report["objects"]
    assert after - before <= 5, report["objects"]
    # One block kept per call of any one case would add n blocks; pickle's own
    # buffers leave a few hundred of noise.
    before, after = report["blocks"]
    assert after - before < report["n"] // 2, report["blocks"]
    # 64 bytes kept per call of any one case would add 64 * m; the freelists of
    # the tuples, lists and dicts that pickling makes leave up to about 16 KiB.
    before, after = report["traced"]
    assert after - before < 64 * report["m"], report["traced"]
    if not report["sanitized"]:
        before, after = report["heap"]
        assert after - before < 64 * 1024, report["heap"]
