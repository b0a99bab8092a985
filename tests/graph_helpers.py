"""Shared helpers of the DiGraph tests: what a graph shows through its API and
through its native records, reference graphs, and writers that feed a reader
through a FIFO."""

import ctypes
import random
import subprocess
import sys
import textwrap

from norvane.di_graph import DiGraph
from pagerank_oracle import bits


# ---------------------------------------------------------------- a graph's state

def snapshot(g):
    """Everything observable of a graph, weights compared bit for bit."""
    nodes = g.nodes()
    return (
        nodes,
        [(u, v, bits(w)) for u, v, w in g.edges(data="weight")],
        [g.id_of(n) for n in nodes],
        [list(g.successors(n)) for n in nodes],
        [list(g.predecessors(n)) for n in nodes],
        g.slot_count,
        len(g),
        g.number_of_edges(),
    )


def read_pointer(addr):
    return ctypes.c_void_p.from_address(addr).value


def read_int64(addr):
    return ctypes.c_int64.from_address(addr).value


def native_view(g):
    """The graph as the ranking module reads it: the pinned offsets of the records.

    Returns (node_count, slots), slots[i] being None for an empty slot or
    (name, in-list as [(source id, weight)], out-list as [target id], in_degree).
    """
    store = read_pointer(id(g) + 16)
    assert store
    node_slots = read_pointer(store)
    begin, end = read_pointer(node_slots), read_pointer(node_slots + 8)
    n_slots = (end - begin) // 8 if begin else 0
    slots = []
    for i in range(n_slots):
        rec = read_pointer(begin + 8 * i)
        if rec is None:
            slots.append(None)
            continue
        name = ctypes.cast(read_pointer(rec), ctypes.py_object).value
        in_list = []
        edge = read_pointer(rec + 8)
        while edge:
            in_list.append((read_int64(edge), ctypes.c_double.from_address(edge + 16).value))
            edge = read_pointer(edge + 40)
        out_list = []
        edge = read_pointer(rec + 24)
        while edge:
            out_list.append(read_int64(edge + 8))
            edge = read_pointer(edge + 24)
        slots.append((name, in_list, out_list, read_int64(rec + 16)))
    return read_int64(store + 16), slots


def name_to_id(g):
    return ctypes.cast(read_pointer(id(g) + 24), ctypes.py_object).value


def check_native(g):
    """The records agree with the Python view and with the ranking's invariants."""
    node_count, slots = native_view(g)
    assert node_count == len(g) == sum(s is not None for s in slots)
    assert len(slots) == g.slot_count
    names = name_to_id(g)
    assert type(names) is dict
    assert len(names) == node_count
    for name, i in names.items():
        assert type(i) is int
        assert slots[i] is not None and slots[i][0] is name
    for i, s in enumerate(slots):
        if s is None:
            continue
        name, in_list, out_list, in_degree = s
        assert in_degree == len(in_list) == g.in_degree(name)
        assert [slots[j][0] for j, _ in in_list] == list(g.predecessors(name))
        assert [slots[j][0] for j in out_list] == list(g.successors(name))
        for j, w in in_list:
            assert i in slots[j][2]
            assert bits(w) == bits(g.edge(slots[j][0], name).weight)


# ---------------------------------------------------------------- reference graphs

def reference_graph(text, nodetype=str, comments="#", delimiter=None):
    """The graph an edge-list text describes, built with add_edge line by line."""
    g = DiGraph()
    for line in text.split("\n"):
        if comments and comments in line:
            line = line[:line.index(comments)]
        if delimiter is None:
            fields = line.split()
        else:
            fields = [f.strip() for f in line.strip().split(delimiter)] if line.strip() else []
        if fields:
            g.add_edge(nodetype(fields[0]), nodetype(fields[1]), float(fields[2]) if len(fields) == 3 else 1.0)
    return g


def churned_graph(seed, n_names=12):
    """A graph whose list orders differ from any order of its node ids: edges
    removed and added again, weights replaced, nodes removed (empty slots,
    trailing ones included) and names that are not all strings."""
    rng = random.Random(seed)
    names = [f"n{i}" for i in range(n_names - 3)] + [7, (1, "t"), -0.5]

    def add_edges(g, count):
        for _ in range(count):
            g.add_edge(rng.choice(names), rng.choice(names), rng.choice([1.0, 0.5, 2.0, -0.0, rng.random()]))

    g = DiGraph()
    add_edges(g, 60)
    for u, v, _ in rng.sample(g.edges(data="weight"), 15):
        g.remove_edge(u, v)
    for name in rng.sample(g.nodes(), 2):
        g.remove_node(name)
    add_edges(g, 40)
    g.add_node("last")
    g.remove_node("last")   # a trailing empty slot
    return g


# ---------------------------------------------------------------- edge-list files

def slow_writer(fifo, data_file, piece, pause, stall=0.0):
    """A process writing data_file into fifo in pieces, then holding it open for `stall` s."""
    code = f"""
        import sys, time
        data = open({str(data_file)!r}, "rb").read()
        with open({str(fifo)!r}, "wb", buffering=0) as out:
            for i in range(0, len(data), {piece}):
                out.write(data[i:i + {piece}])
                time.sleep({pause})
            time.sleep({stall})
    """
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)])
