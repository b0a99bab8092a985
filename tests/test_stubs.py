"""The type stubs match the built modules (stubtest) and type real use right
(mypy accepts good calls and flags bad ones)."""

import importlib.util
import re
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed")

STUBTEST = [sys.executable, "-m", "mypy.stubtest", "norvane"]


def test_stubtest(tmp_path):
    done = subprocess.run(STUBTEST, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


GOOD = """\
from array import array
from collections import Counter, OrderedDict
from norvane.di_graph import DiEdge, DiGraph, DiNode
from norvane.pagerank import run_pagerank

graph = DiGraph([("a", "b"), ("b", "c", 2.5)])
graph.add_node("d")
graph.add_nodes_from(["e", "f"])
graph.add_edge("c", "a", weight=0.5)
graph.add_edges_from([("d", "a"), ("e", "f", 1.0)])
graph.remove_edge("e", "f")
graph.remove_node("f")
count: int = len(graph) + graph.number_of_nodes() + graph.number_of_edges() + graph.slot_count
flags: list[bool] = ["a" in graph, graph.has_node("a"), graph.has_edge("a", "b")]
names: list[object] = graph.nodes() + list(graph.successors("a")) + list(graph.predecessors("b"))
triples = [(u, v, w + 1.0) for u, v, w in graph.edges(data="weight")]
degrees: int = graph.in_degree("a") + graph.out_degree("a") + graph.id_of("a")
node: DiNode = graph.node("a")
ident: int = node.id
edge: DiEdge = graph.edge("a", "b")
weight: float = edge.weight
same: DiGraph = edge.graph
loaded: DiGraph = DiGraph.read_edgelist("edges.txt", nodetype=int, comments="%", delimiter=",")
arrays = DiGraph.from_arrays(array("q", [0, 1]), array("q", [1, 2]), array("d", [0.5, 1.5]))
arrays.add_edges_from_arrays(array("i", [2]), array("i", [0]))
summed = DiGraph.from_arrays([0, 1, 0], [1, 2, 1], [0.5, 1.0, 2.0], duplicates="sum")
for name in arrays:
    print(name)
graph.clear()

scores: dict[object, float] = run_pagerank(graph)
run_pagerank(graph, {"a": 1.0}, {"a": 1}, {"b": 2.0}, 0.85, 100, 1e-6)
run_pagerank(graph, personalization=Counter("abc"), dangling_weight=OrderedDict(a=1.0),
             alpha=1, max_iter=10, tol=0)

class Weights:
    def values(self) -> list[float]:
        return [1.0]
    def get(self, key: object, default: float) -> float:
        return 1.0

run_pagerank(graph, init_score=Weights())
total: float = sum(run_pagerank(graph).values())
"""

BAD = """\
from norvane.di_graph import DiGraph
from norvane.pagerank import run_pagerank

graph = DiGraph()
run_pagerank(None)  # E
run_pagerank(graph, max_iter="10")  # E
run_pagerank(graph, max_iter=10.0)  # E
run_pagerank(graph, alpha="0.85")  # E
run_pagerank(graph, personalization=[1.0, 2.0])  # E
run_pagerank(graph, beta=1)  # E
run_pagerank()  # E
name: str = run_pagerank(graph)["a"]  # E
graph.add_edge("a", "b", "heavy")  # E
size: str = graph.slot_count  # E
DiGraph.read_edgelist("edges.txt", int)  # E
DiGraph.read_edgelist("edges.txt", nodetype=float)  # E
DiGraph.from_arrays([0, 1], [1, 2], duplicates="max")  # E
graph.node("a").id = 3  # E
"""


def mypy_errors(tmp_path, source):
    path = tmp_path / "use.py"
    path.write_text(source)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--strict-optional", "--no-error-summary", str(path)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert "Cannot find implementation or library stub" not in done.stdout, done.stdout
    return done.stdout, {int(m.group(1)) for m in re.finditer(r"^.*use\.py:(\d+): error",
                                                               done.stdout, re.MULTILINE)}


def test_good_use_type_checks(tmp_path):
    output, lines = mypy_errors(tmp_path, GOOD)
    assert lines == set(), output


def test_bad_use_is_flagged_line_by_line(tmp_path):
    output, lines = mypy_errors(tmp_path, BAD)
    marked = {i for i, line in enumerate(BAD.splitlines(), 1) if line.endswith("# E")}
    assert lines == marked, textwrap.indent(output, "  ")
