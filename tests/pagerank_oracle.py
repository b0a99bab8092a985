"""A pure-Python run_pagerank, step for step, for bit-exact comparison.

Python floats are IEEE doubles and CPython evaluates every float operation on
its own (no contraction, no reassociation), so repeating the module's
operations in the same order and grouping reproduces its results bit for bit.
The graph is read only through its public API: slot ids from ``id_of``,
out-lists from ``successors`` and in-lists from ``predecessors``, whose orders
are the orders in which the native code sums.
"""

import math
import operator
import struct

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


class NegativeOutWeightSum(Exception):
    """What the native kernel reports for the lowest slot whose out-weights
    add up to less than 0.0."""

    def __init__(self, node_id):
        super().__init__(node_id)
        self.node_id = node_id


def as_double(value):
    """PyFloat_AsDouble: a float (or subclass) is read directly, anything else
    goes through __float__, then __index__."""
    if isinstance(value, float):
        return float.__float__(value)
    kind = type(value)
    if hasattr(kind, "__float__"):
        result = kind.__float__(value)
        if not isinstance(result, float):
            raise TypeError(f"{kind.__name__}.__float__ returned non-float (type {type(result).__name__})")
        return float.__float__(result)
    if hasattr(kind, "__index__"):
        return float(operator.index(value))
    raise TypeError(f"must be real number, not {kind.__name__}")


def norm_weight(weight, out_sum):
    """An in-link's weight share; a source whose out-weights sum to exactly 0.0
    is dangling and its edges carry nothing."""
    return 0.0 if out_sum == 0.0 else weight / out_sum


class Structure:
    """The graph as the kernel sees it, indexed by slot id."""

    def __init__(self, graph):
        self.size = graph.slot_count
        self.node_count = len(graph.nodes())
        self.names = {}                       # name -> id
        self.live = [False] * self.size
        self.out_weights = [None] * self.size  # weights in out-list order
        self.in_links = [None] * self.size     # (source id, weight) in in-list order
        for name in graph.nodes():
            idx = graph.id_of(name)
            self.names[name] = idx
            self.live[idx] = True
        for name, idx in self.names.items():
            self.out_weights[idx] = [graph.edge(name, succ).weight for succ in graph.successors(name)]
            self.in_links[idx] = [(self.names[pred], graph.edge(pred, name).weight)
                                  for pred in graph.predecessors(name)]


def preference_arrays(structure, init_score=None, personalization=None, dangling_weight=None,
                      names=None):
    """The three per-slot arrays, with the module's sums, divisions and order.
    ``names`` is the visiting order of the name table (defaults to id order)."""
    size = structure.size
    init = [0.0] * size
    pers = [0.0] * size
    dang = [0.0] * size
    mappings = (init_score, personalization, dangling_weight)
    sums = [None if m is None else sum(m.values()) for m in mappings]
    if names is None:
        names = sorted(structure.names, key=structure.names.__getitem__)

    def weight(mapping, total, name):
        return as_double(mapping.get(name, 0.0) / total)

    for name in names:
        idx = structure.names[name]
        if init_score is not None:
            init[idx] = weight(init_score, sums[0], name)
        else:
            init[idx] = 1.0 / structure.node_count
        if personalization is not None:
            pers[idx] = weight(personalization, sums[1], name)
        else:
            pers[idx] = 1.0 / structure.node_count
        if dangling_weight is not None:
            dang[idx] = weight(dangling_weight, sums[2], name)
        else:
            dang[idx] = pers[idx]
    return init, pers, dang


def kernel(structure, init, pers, dang, alpha, max_iter, tol):
    """The power iteration; returns (score per slot, iterations run)."""
    size = structure.size
    live = structure.live
    out_sum = [0.0] * size
    for i in range(size):
        if not live[i]:
            continue
        total = 0.0
        for w in structure.out_weights[i]:
            total = total + w
        if total < 0.0:
            raise NegativeOutWeightSum(i)
        out_sum[i] = total
    rows = [None] * size
    for j in range(size):
        if live[j]:
            rows[j] = [(src, norm_weight(w, out_sum[src])) for src, w in structure.in_links[j]]

    score = list(init[:size])
    if max_iter <= 0:
        return score, 0
    threshold = float(structure.node_count) * tol
    iterations = 0
    while True:
        new = [0.0] * size
        dangling = 0.0
        for j in range(size):
            if live[j] and out_sum[j] == 0.0:
                dangling = dangling + score[j]
        dangling_alpha = dangling * alpha
        for j in range(size):
            if not live[j]:
                continue
            t = new[j] + dangling_alpha * dang[j]
            t = (1.0 - alpha) * pers[j] + t
            s = 0.0
            for src, w in rows[j]:
                s = s + score[src] * w
            new[j] = s * alpha + t
        change = 0.0
        for j in range(size):
            change = change + abs(new[j] - score[j])
        score = new
        iterations += 1
        if threshold > change or iterations >= max_iter:
            return score, iterations


def run_pagerank(graph, init_score=None, personalization=None, dangling_weight=None,
                 alpha=0.85, max_iter=100, tol=1e-6):
    """The whole call, failing where the module fails (NegativeOutWeightSum
    stands for the kernel's RuntimeError). Keys come in id order."""
    structure = Structure(graph)
    arrays = preference_arrays(structure, init_score, personalization, dangling_weight)
    if not INT32_MIN <= max_iter <= INT32_MAX:
        raise OverflowError("value too large to convert to int")
    score, _ = kernel(structure, *arrays, as_double(alpha), max_iter, as_double(tol))
    return {name: score[idx] for name, idx in sorted(structure.names.items(), key=lambda kv: kv[1])}


def bits(x):
    return struct.pack("<d", x)


def same_double(a, b):
    """Equal bits, or both not a number (a NaN's sign and payload are not pinned)."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return bits(a) == bits(b)


def assert_same_scores(actual, expected):
    assert type(actual) is dict
    assert set(actual) == set(expected)
    wrong = {name: (actual[name], expected[name]) for name in expected
             if type(actual[name]) is not float or not same_double(actual[name], expected[name])}
    assert not wrong, f"scores differ (actual, expected): {wrong}"
