"""The ranking call: preference arrays, what the caller's objects see and in
which order, its failures, the results against the pure-Python reference (bit
for bit) and against networkx, and callbacks that change the graph mid-call."""

import math
import random
import re
import textwrap

import networkx as nx
import pytest

import pagerank_oracle as oracle
from norvane.di_graph import DiGraph
from norvane.pagerank import run_pagerank
from pagerank_helpers import (assert_native_entry, result_of, run_python)

NEGATIVE = "Sum of out weights is negative"


def build(edges=(), nodes=(), removed=()):
    graph = DiGraph()
    for name in nodes:
        graph.add_node(name)
    for u, v, w in edges:
        graph.add_edge(u, v, w)
    for name in removed:
        graph.remove_node(name)
    return graph


# --------------------------------------------------------------------------
# Small graphs with known answers


def test_hand_checked_results():
    # symmetric pair: the start is stationary, one iteration, exactly 0.5 each
    assert run_pagerank(build([("a", "b", 1.0), ("b", "a", 1.0)])) == {"a": 0.5, "b": 0.5}
    # a lone node: all of its score comes back through the dangling share
    assert run_pagerank(build(nodes=["a"])) == {"a": 1.0}
    assert run_pagerank(DiGraph()) == {}
    # no iteration: the uniform start, 1 / live nodes, even with an empty slot
    graph = build([("a", "b", 1.0), ("b", "c", 1.0)], nodes=["x"], removed=["x"])
    assert graph.slot_count == 4
    assert run_pagerank(graph, max_iter=0) == {"a": 1 / 3, "b": 1 / 3, "c": 1 / 3}
    # a chain a -> b, one iteration by hand
    alpha = 0.85
    start = 0.5
    dangling = alpha * start            # b is dangling
    a = 0.0 * alpha + ((1.0 - alpha) * 0.5 + (0.0 + dangling * 0.5))
    b = (0.0 + start * 1.0) * alpha + ((1.0 - alpha) * 0.5 + (0.0 + dangling * 0.5))
    assert run_pagerank(build([("a", "b", 3.0)]), max_iter=1) == {"a": a, "b": b}


INF, NAN = math.inf, math.nan
HAND_GRAPHS = {
    "cycle with a tail": ([("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 1.0), ("c", "d", 0.5)], [], [], {}),
    "self-loops": ([("a", "a", 2.0), ("a", "b", 1.0), ("b", "b", 1.0)], [], [], {}),
    "empty slots": ([("a", "b", 1.0), ("x", "a", 1.0), ("b", "y", 1.0), ("b", "c", 1.0)],
                    ["z"], ["x", "y"], {}),
    "all removed but one": ([("a", "b", 1.0), ("b", "c", 1.0)], [], ["a", "c"], {}),
    "zero weights are dangling": ([("a", "b", 0.0), ("a", "c", 0.0), ("b", "c", 1.0)], [], [], {}),
    "cancelling weights": ([("a", "b", 1.0), ("a", "c", -1.0), ("b", "a", 1.0)], [], [], {}),
    "infinite weight": ([("a", "b", INF), ("a", "c", 1.0), ("c", "a", 1.0)], [], [], {}),
    "nan weight": ([("a", "b", NAN), ("b", "a", 1.0)], [], [], {"max_iter": 5}),
    "tiny and huge": ([("a", "b", 5e-324), ("b", "a", 1e308), ("b", "c", 1e308)], [], [], {}),
    "alpha 0": ([("a", "b", 1.0), ("b", "c", 1.0)], [], [], {"alpha": 0.0}),
    "alpha 1": ([("a", "b", 1.0), ("b", "a", 1.0), ("c", "a", 1.0)], [], [], {"alpha": 1.0}),
    "alpha outside 0..1 drifts": ([("a", "b", 1.0), ("b", "c", 1.0)], [], [],
                                  {"alpha": 1.7, "max_iter": 12}),
    "negative alpha": ([("a", "b", 1.0), ("b", "a", 2.0)], [], [], {"alpha": -0.5}),
    "tol 0 runs every iteration": ([("a", "b", 1.0), ("b", "a", 1.0)], [], [], {"tol": 0.0, "max_iter": 7}),
    "tol nan never converges": ([("a", "b", 1.0), ("b", "c", 1.0)], [], [], {"tol": NAN, "max_iter": 6}),
    "one iteration": ([("a", "b", 1.0), ("b", "a", 1.0)], [], [], {"max_iter": 1}),
    "unnormalised mappings": ([("a", "b", 1.0), ("b", "c", 1.0)], [], [],
                              {"init_score": {"a": 3.0, "zz": 1.0}, "personalization": {"b": -1.0, "c": 3.0},
                               "dangling_weight": {"a": 1, "c": 3}}),
}


@pytest.mark.parametrize("case", HAND_GRAPHS)
def test_hand_graphs_against_reference(case):
    edges, nodes, removed, kwargs = HAND_GRAPHS[case]
    graph = build(edges, nodes, removed)
    oracle.assert_same_scores(run_pagerank(graph, **kwargs), oracle.run_pagerank(graph, **kwargs))


def test_iteration_count_follows_the_rules():
    # Where the iterations stop is visible in the scores: compare against the
    # reference stopped after exactly k iterations.
    graph = build([("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0), ("c", "b", 2.0)])
    structure = oracle.Structure(graph)
    arrays = oracle.preference_arrays(structure)
    converged, ran = oracle.kernel(structure, *arrays, 0.85, 100, 1e-6)
    assert 1 < ran < 100
    for max_iter in (1, 2, ran - 1, ran, ran + 5):
        expected, _ = oracle.kernel(structure, *arrays, 0.85, max_iter, 1e-6)
        scores = run_pagerank(graph, max_iter=max_iter)
        assert [scores[name] for name in "abc"] == [expected[graph.id_of(n)] for n in "abc"]
    assert [run_pagerank(graph)[n] for n in "abc"] == [converged[graph.id_of(n)] for n in "abc"]


# --------------------------------------------------------------------------
# The three preference arrays, read back through probes on a graph without
# edges: max_iter 0 returns the starting scores; alpha 0 with one iteration
# the teleport weights; alpha 1 with one iteration and all starting score on
# one node the dangling weights.


def probe_graph():
    return build(nodes=["a", "gone", "b", "c"], removed=["gone"])


def probes(**mappings):
    graph = probe_graph()
    init = run_pagerank(graph, max_iter=0, **mappings)
    teleport = run_pagerank(graph, alpha=0.0, max_iter=1, **mappings)
    mappings["init_score"] = {"a": 1.0}
    dangling = run_pagerank(graph, alpha=1.0, max_iter=1, **mappings)
    return [[scores[n] for n in "abc"] for scores in (init, teleport, dangling)]


THIRD = 1 / 3
PROBES = {
    "uniform fallbacks": ({}, [THIRD] * 3, [THIRD] * 3, [THIRD] * 3),
    "dangling follows personalization": ({"personalization": {"a": 1, "b": 3}},
                                         [THIRD] * 3, [0.25, 0.75, 0.0], [0.25, 0.75, 0.0]),
    "integer values divide truly": ({"init_score": {"a": 1, "b": 3}}, [0.25, 0.75, 0.0], [THIRD] * 3, [THIRD] * 3),
    "foreign keys count in the sum": ({"dangling_weight": {"c": 2.0, "elsewhere": 2.0}},
                                      [THIRD] * 3, [THIRD] * 3, [0.0, 0.0, 0.5]),
    "negative values pass": ({"personalization": {"a": -1, "b": 3}}, [THIRD] * 3, [-0.5, 1.5, 0.0], [-0.5, 1.5, 0.0]),
    "negative sum passes": ({"init_score": {"a": -2.0}}, [1.0, -0.0, -0.0], [THIRD] * 3, [THIRD] * 3),
    "each mapping on its own": ({"init_score": {"b": 1.0}, "personalization": {"c": 4.0},
                                 "dangling_weight": {"a": 0.5, "b": 0.5}},
                                [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [0.5, 0.5, 0.0]),
}


@pytest.mark.parametrize("case", PROBES)
def test_preference_arrays(case):
    mappings, init, teleport, dangling = PROBES[case]
    seen = probes(**mappings)
    assert [oracle.bits(x) for x in seen[0]] == [oracle.bits(x) for x in init]
    assert seen[1:] == [teleport, dangling]


# --------------------------------------------------------------------------
# What the caller's mappings see, and in which order


class Recorder:
    """A preference mapping that logs values(), the sum's iteration, every
    get, the division of what get returned and its float conversion."""

    def __init__(self, log, tag, weights):
        self.log, self.tag, self.weights = log, tag, weights

    def values(self, *args):
        self.log.append(("values", self.tag) + args)
        return Summed(self)

    def get(self, *args):
        key, default = args
        self.log.append(("get", self.tag, key))
        assert type(default) is float and default == 0.0 and len(args) == 2
        return Share(self, key, self.weights.get(key, default))


class Summed:
    def __init__(self, owner):
        self.owner = owner

    def __iter__(self):
        self.owner.log.append(("sum", self.owner.tag))
        return iter(list(self.owner.weights.values()))


class Share:
    def __init__(self, owner, key, value):
        self.owner, self.key, self.value = owner, key, value

    def __truediv__(self, total):
        self.owner.log.append(("div", self.owner.tag, self.key))
        assert total == sum(self.owner.weights.values())
        return Quotient(self.owner, self.key, self.value / total)


class Quotient:
    def __init__(self, owner, key, value):
        self.owner, self.key, self.value = owner, key, value

    def __float__(self):
        self.owner.log.append(("float", self.owner.tag, self.key))
        return self.value


WEIGHTS = {"i": {"a": 1.0, "b": 3.0}, "p": {"a": 2.0, "b": 0.5, "zz": 1.0}, "d": {"b": 1.0}}


def recorders(log):
    return [Recorder(log, tag, WEIGHTS[tag]) for tag in "ipd"]


def test_order_seen_by_the_mappings():
    graph = build([("a", "b", 1.0), ("b", "a", 2.0)])
    log = []
    scores = run_pagerank(graph, *recorders(log))
    names = [entry[2] for entry in log if entry[0] == "get" and entry[1] == "i"]
    assert sorted(names) == ["a", "b"]
    expected = [(step, tag) for tag in "ipd" for step in ("values", "sum")]
    expected += [(step, tag, name) for name in names for tag in "ipd" for step in ("get", "div", "float")]
    assert log == expected
    # the result walks the name table in the same order, with its very keys
    assert list(scores) == names
    oracle.assert_same_scores(scores, oracle.run_pagerank(graph, *(WEIGHTS[t] for t in "ipd")))

    # max_iter is converted after every mapping method ran, before the kernel
    log.clear()
    negative = build([("a", "b", -1.0), ("b", "a", 2.0)])
    with pytest.raises(OverflowError) as info:
        run_pagerank(negative, *recorders(log), max_iter=2**31)
    assert str(info.value) == "value too large to convert to int"
    assert log == expected
    assert_native_entry(info.value)


def test_graph_without_names_calls_no_get():
    for graph in (DiGraph(), build(nodes=["a", "b"], removed=["a", "b"])):
        log = []
        empty = [Recorder(log, tag, {}) for tag in "ipd"]
        assert run_pagerank(graph, *empty) == {}
        assert log == [(step, tag) for tag in "ipd" for step in ("values", "sum")]


class Lookups(dict):
    """A dict whose get and values are its own, counting lookups of get."""

    def __init__(self, *args):
        super().__init__(*args)
        self.get_lookups = 0

    def __getattribute__(self, name):
        if name == "get":
            dict.__setattr__(self, "get_lookups", dict.__getattribute__(self, "get_lookups") + 1)
        return dict.__getattribute__(self, name)

    def get(self, key, default):
        return 2.0 if key == "b" else 1.0

    def values(self):
        return [1.0, 2.0, 1.0]


class OnlyTwoMethods:
    def values(self):
        return iter((1.0, 3.0))

    def get(self, key, default):
        return {"a": 1.0, "c": 3.0}.get(key, default)


class ValuesOnly:
    def values(self):
        return [1.0]


def test_mapping_kinds():
    graph = build([("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0)])
    lookups = Lookups({"a": 100.0})
    scores = run_pagerank(graph, lookups, max_iter=0)
    # get and values are called as attributes, not read from the dict's storage
    assert [scores[n] for n in "abc"] == [0.25, 0.5, 0.25]
    assert lookups.get_lookups == 3
    oracle.assert_same_scores(run_pagerank(graph, personalization=OnlyTwoMethods()),
                              oracle.run_pagerank(graph, personalization={"a": 1.0, "c": 3.0}))
    assert run_pagerank(DiGraph(), ValuesOnly()) == {}
    with pytest.raises(AttributeError) as info:
        run_pagerank(graph, None, None, ValuesOnly())
    assert str(info.value) == "'ValuesOnly' object has no attribute 'get'"
    assert_native_entry(info.value)


def test_result_dictionary():
    names = [("tuple", 1), "text", 7, frozenset({1})]
    graph = build([(names[0], names[1], 1.0), (names[1], names[2], 1.0), (names[3], names[0], 2.0)])
    first, second = run_pagerank(graph), run_pagerank(graph)
    assert first == second and first is not second and type(first) is dict
    by_value = {repr(k): k for k in first}
    assert all(by_value[repr(name)] is name for name in names)
    assert all(type(v) is float for v in first.values())
    first.clear()
    assert run_pagerank(graph) == second


# --------------------------------------------------------------------------
# Failures of the ranking call: each carries the module's traceback entry


class Raises:
    def __init__(self, where):
        self.where = where

    def values(self):
        if self.where == "values":
            raise LookupError("values failed")
        return [1.0]

    def get(self, key, default):
        if self.where == "get":
            raise KeyError(key)
        return object() if self.where == "plain" else Custom(self.where)


class Custom:
    """What get returns: a division and a float conversion that go wrong."""

    def __init__(self, how):
        self.how = how

    def __truediv__(self, total):
        return {"text": "text", "huge": 10**400, "float raises": self}[self.how]

    def __float__(self):
        raise FloatingPointError("conversion failed")


class Adds:
    def __init__(self, graph, remove=False):
        self.graph, self.remove, self.done = graph, remove, False

    def values(self):
        return [1.0]

    def get(self, key, default):
        if not self.done:
            self.done = True
            if self.remove:
                self.graph.remove_node(key)
            else:
                self.graph.add_node("newcomer")
        return 1.0


def uninitialised():
    return DiGraph.__new__(DiGraph)


class Unready(DiGraph):
    def __init__(self):
        pass


# The graph is a -> b -> c -> a, so its name table starts with "a".
RANKING_ERRORS = {
    "no values": (lambda g: {"init_score": 5}, AttributeError, "'int' object has no attribute 'values'"),
    "values raises": (lambda g: {"personalization": Raises("values")}, LookupError, "values failed"),
    "sum fails": (lambda g: {"dangling_weight": {"a": "x", "b": "y"}}, TypeError,
                  "unsupported operand type(s) for +: 'int' and 'str'"),
    "get raises": (lambda g: {"init_score": Raises("get")}, KeyError, "'a'"),
    "empty mapping": (lambda g: {"personalization": {}}, ZeroDivisionError, "float division by zero"),
    "int values summing to zero": (lambda g: {"init_score": {"a": 1, "b": -1}}, ZeroDivisionError,
                                   "division by zero"),
    "division fails": (lambda g: {"init_score": Raises("plain")}, TypeError,
                       "unsupported operand type(s) for /: 'object' and 'float'"),
    "division overflows": (lambda g: {"init_score": {"a": 10**400, "b": 1 - 10**400}}, OverflowError,
                           "integer division result too large for a float"),
    "quotient not a number": (lambda g: {"init_score": Raises("text")}, TypeError, "must be real number, not str"),
    "quotient overflows": (lambda g: {"dangling_weight": Raises("huge")}, OverflowError,
                           "int too large to convert to float"),
    "quotient conversion raises": (lambda g: {"init_score": Raises("float raises")}, FloatingPointError,
                                   "conversion failed"),
    "get adds a node": (lambda g: {"personalization": Adds(g)}, RuntimeError,
                        "dictionary changed size during iteration"),
    "get removes a node": (lambda g: {"dangling_weight": Adds(g, remove=True)}, RuntimeError,
                           "dictionary changed size during iteration"),
    "max_iter above int32": (lambda g: {"max_iter": 2**31}, OverflowError, "value too large to convert to int"),
    "max_iter below int32": (lambda g: {"max_iter": -(2**31) - 1}, OverflowError, "value too large to convert to int"),
    "max_iter above long": (lambda g: {"max_iter": 2**63}, OverflowError, "Python int too large to convert to C long"),
    "max_iter below long": (lambda g: {"max_iter": -(2**63) - 1}, OverflowError,
                            "Python int too large to convert to C long"),
}


@pytest.mark.parametrize("case", RANKING_ERRORS)
def test_ranking_errors(case):
    make_kwargs, kind, message = RANKING_ERRORS[case]
    graph = build([("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0)])
    with pytest.raises(kind) as info:
        run_pagerank(graph, **make_kwargs(graph))
    assert type(info.value) is kind and str(info.value) == message
    assert_native_entry(info.value)


@pytest.mark.parametrize("make", [uninitialised, Unready], ids=["new without init", "subclass without init"])
def test_graph_without_name_table(make):
    graph = make()
    with pytest.raises(AttributeError) as info:
        run_pagerank(graph)
    assert str(info.value) == "'NoneType' object has no attribute 'items'"
    assert_native_entry(info.value)


def test_negative_out_weight_sum_in_process():
    graph = build([("a", "b", 1.0), ("b", "a", -3.0), ("b", "c", 1.0)])
    for kwargs in ({}, {"max_iter": 0}):
        with pytest.raises(RuntimeError) as info:
            run_pagerank(graph, **kwargs)
        assert NEGATIVE in str(info.value)
        assert_native_entry(info.value)
    # a bad max_iter is refused before the kernel would have failed
    with pytest.raises(OverflowError):
        run_pagerank(graph, max_iter=2**31)


def test_kernel_failure_line_goes_to_the_process_stdout():
    proc = run_python("""
        import io
        from norvane.di_graph import DiGraph
        from norvane.pagerank import run_pagerank
        first = DiGraph([("a", "b", 1.0), ("b", "a", -3.0), ("b", "c", 1.0), ("c", "a", -1.0)])
        # node 0 sums to nan, which passes; node 2 is the first negative one
        second = DiGraph([("p", "q", float("nan")), ("q", "p", 1.0), ("r", "p", -0.5)])
        real, sys.stdout = sys.stdout, io.StringIO()   # the line bypasses sys.stdout
        calls = [outcome(lambda: run_pagerank(first)), outcome(lambda: run_pagerank(first, max_iter=0)),
                 outcome(lambda: run_pagerank(second))]
        captured, sys.stdout = sys.stdout.getvalue(), real
        report(calls=[[c.get("exc"), c.get("msg"), [e[0] for e in c.get("tb", [])]] for c in calls],
               captured=captured, ids=[first.id_of("b"), second.id_of("r")])
        """)
    report = result_of(proc)
    b, r = report["ids"]
    assert report["captured"] == ""
    for exc, message, tb in report["calls"]:
        assert exc == "RuntimeError" and message.startswith(NEGATIVE)
        assert tb.count("norvane.pagerank.run_pagerank") == 1
    proc_lines = [line for line in proc.stdout.splitlines() if line.startswith("[Err] ")]
    assert proc_lines == [f"[Err] {NEGATIVE} for node {b}"] * 2 + [f"[Err] {NEGATIVE} for node {r}"]


# --------------------------------------------------------------------------
# Random graphs, bit for bit against the reference

SPECIALS = [0.0, -0.0, INF, -INF, NAN, 1e308, 5e-324, -1.0]


def random_graph(rng, specials=True):
    n = rng.randint(1, 14)
    names = [rng.choice([f"n{i}", i, (i, "t")]) for i in range(n)]
    graph = DiGraph()
    for name in names:
        graph.add_node(name)
    for u in names:
        targets = [v for v in names if rng.random() < 0.3]
        rng.shuffle(targets)
        style = rng.random()
        if specials and style < 0.1 and len(targets) >= 2:
            w = rng.uniform(0.1, 2.0)
            weights = [w, -w] + [0.0] * (len(targets) - 2)        # cancels to 0.0
        else:
            weights = [rng.choice(SPECIALS) if specials and rng.random() < 0.08 else rng.uniform(0.0, 3.0)
                       for _ in targets]
        for v, w in zip(targets, weights):
            graph.add_edge(u, v, w)
    for name in rng.sample(names, rng.randint(0, n // 3)):
        graph.remove_node(name)
    if rng.random() < 0.3:
        graph.add_node("late")
        live = graph.nodes()
        graph.add_edge("late", rng.choice(live), 1.0)
    return graph


def random_mapping(rng, graph):
    kind = rng.random()
    if kind < 0.4:
        return None
    nodes = graph.nodes()
    chosen = [n for n in nodes if rng.random() < 0.7]
    if kind < 0.55:
        return {n: rng.randint(0, 5) for n in chosen} | {"not a node": 1}
    if kind < 0.6:
        return {n: rng.choice([-1.0, 2.0, 0.5]) for n in chosen}
    return {n: rng.uniform(0.0, 2.0) for n in chosen}


def outcome(fn):
    try:
        return ("ok", fn())
    except oracle.NegativeOutWeightSum as exc:
        return ("negative", exc.node_id)
    except RuntimeError as exc:
        found = re.fullmatch(re.escape(NEGATIVE) + r"(?: for node (\d+))?", str(exc))
        if found:
            return ("negative", int(found.group(1)) if found.group(1) else None)
        return ("error", type(exc), str(exc))
    except Exception as exc:
        return ("error", type(exc), str(exc))


@pytest.mark.parametrize("seed", range(160))
def test_random_graphs_bit_for_bit(seed):
    rng = random.Random(seed)
    graph = random_graph(rng, specials=seed % 4 != 0)
    kwargs = {"init_score": random_mapping(rng, graph), "personalization": random_mapping(rng, graph),
              "dangling_weight": random_mapping(rng, graph),
              "alpha": rng.choice([0.85, 0.5, 0.99, 1.0, 0.0, 1.3]),
              "max_iter": rng.choice([0, 1, 2, 7, 100]), "tol": rng.choice([1e-6, 1e-12, 0.0, 1e-2])}
    ours = outcome(lambda: run_pagerank(graph, **kwargs))
    theirs = outcome(lambda: oracle.run_pagerank(graph, **kwargs))
    if ours[0] == "ok" and theirs[0] == "ok":
        oracle.assert_same_scores(ours[1], theirs[1])
    elif ours[0] == theirs[0] == "negative" and ours[1] is None:
        pass   # the message does not name the node
    elif ours[0] == theirs[0] == "error" and ours[1] is theirs[1] is ZeroDivisionError:
        pass   # the first name visited decides between int and float division
    else:
        assert ours == theirs


# --------------------------------------------------------------------------
# networkx as an outside reference. Differences, and why the inputs agree:
# networkx divides the three vectors by their sums over the graph's nodes,
# run_pagerank by the sum of all values (the mappings below hold node keys
# only); networkx multiplies by 1 / out-weight where run_pagerank divides, and
# sums in other orders, so the last bits differ and the stopping iteration may
# too; networkx raises at max_iter where run_pagerank returns. Both stop when
# the summed change falls below N * tol and treat zero out-weight nodes as
# dangling, spread by the dangling vector or else the personalization.


@pytest.mark.parametrize("edges", [
    [("a", "b", 0.0), ("b", "c", 1.0), ("c", "a", 1.0)],
    [("a", "b", -0.0), ("b", "c", 1.0), ("c", "a", 1.0)],
    [("a", "b", 0.0), ("b", "c", 0.0), ("c", "a", 0.0)],
    [("a", "b", 1.0), ("a", "c", -1.0), ("b", "c", 1.0), ("c", "a", 2.0)],
    [("a", "b", 0.0), ("a", "c", 0.0), ("b", "a", 1.0), ("c", "d", 1.0)],
], ids=["zero", "negative zero", "all zero", "cancelling", "zero beside live"])
def test_zero_out_weight_nodes_are_dangling_like_networkx(edges):
    # their edges carry nothing, so no score turns into NaN
    reference = nx.DiGraph()
    reference.add_weighted_edges_from(edges)
    expected = nx.pagerank(reference, tol=1e-14, max_iter=1000)
    scores = run_pagerank(build(edges, list(reference)), tol=1e-14, max_iter=1000)
    assert all(math.isfinite(v) for v in scores.values())
    assert max(abs(scores[v] - expected[v]) for v in expected) < 1e-12


@pytest.mark.parametrize("seed", range(10))
def test_agrees_with_networkx(seed):
    rng = random.Random(1000 + seed)
    n = rng.randint(5, 30)
    names = [f"v{i}" for i in range(n)]
    edges = [(u, v, rng.uniform(0.1, 3.0)) for u in names for v in names
             if rng.random() < 0.15 and not u.endswith("7")]
    graph, reference = build(edges, names), nx.DiGraph()
    reference.add_nodes_from(names)
    reference.add_weighted_edges_from(edges)
    for name in rng.sample(names, n // 5):
        graph.remove_node(name)
        reference.remove_node(name)
    nodes = list(reference)
    ours, theirs = {}, {}
    for our_name, their_name in [("init_score", "nstart"), ("personalization", "personalization"),
                                 ("dangling_weight", "dangling")]:
        if rng.random() < 0.6:
            ours[our_name] = theirs[their_name] = {v: rng.uniform(0.1, 2.0) for v in nodes}
    alpha = rng.choice([0.5, 0.85, 0.95])
    expected = nx.pagerank(reference, alpha=alpha, tol=1e-15, max_iter=10000, weight="weight", **theirs)
    scores = run_pagerank(graph, alpha=alpha, tol=1e-15, max_iter=10000, **ours)
    assert set(scores) == set(expected)
    assert max(abs(scores[v] - expected[v]) for v in nodes) < 1e-12


# --------------------------------------------------------------------------
# Callbacks that change the graph during a call. The graph must not change
# while a call runs; when it does, the call fails with RuntimeError, and it
# must never crash or touch freed or foreign
# memory. Each case runs in a child with Python's debug allocator over malloc
# (freed objects are overwritten, and visible to the sanitizer run) and with
# ids above the small-int cache, so that a removed entry's id object is freed.

MUTATION_SETUP = """
import itertools
from norvane.di_graph import DiGraph
from norvane.pagerank import run_pagerank
import pagerank_oracle as oracle

fresh = itertools.count()
class Name:
    hook = None          # called once by the next __hash__ or __eq__, then cleared
    on = None
    def __init__(self, label):
        self.label = label
    def _fire(self):
        hook, Name.hook = Name.hook, None
        if hook is not None:
            hook(self)
    def __hash__(self):
        if Name.hook is not None and Name.on == "hash":
            self._fire()
        return hash(self.label)
    def __eq__(self, other):
        if Name.hook is not None and Name.on == "eq":
            self._fire()
        return isinstance(other, Name) and self.label == other.label
    def __repr__(self):
        return f"Name({self.label!r})"

def make_name(kind):
    label = f"node-{next(fresh)}"
    return Name(label) if kind == "object" else label

def make_graph(kind="str", live=6, dead=300):
    graph = DiGraph()
    names = [make_name(kind) for _ in range(dead + live)]
    for name in names:
        graph.add_node(name)
    for name in names[:dead]:
        graph.remove_node(name)
    alive = names[dead:]
    for k, name in enumerate(alive):
        graph.add_edge(name, alive[(k + 1) % live], 1.0 + k)
        graph.add_edge(name, alive[(k + 3) % live], 0.5)
    return graph

def churn(graph, victim=None, kind="str"):
    # same number of names afterwards, more slots
    live = graph.nodes()
    victim = live[-1] if victim is None else victim
    other = next(n for n in live if n is not victim and n != victim)
    before = graph.slot_count
    graph.remove_node(victim)
    graph.add_node(make_name(kind))
    graph.add_node(make_name(kind))
    graph.remove_node(other)
    del live, victim, other
    assert graph.slot_count > before

class Mapping:
    def __init__(self, hook=None):
        self.hook = hook
    def values(self):
        return [1.0, 2.0]
    def get(self, key, default):
        hook, self.hook = self.hook, None
        if hook is not None:
            hook(key)
        return 1.0

def finish(graph, call):
    result = outcome(call)
    Name.hook = None
    value = result.get("value")
    if value is not None:
        result["value"] = {repr(k): v for k, v in value.items()}
        result["floats"] = all(type(v) is float for v in value.values())
    after = graph.nodes()
    again = run_pagerank(graph)
    same = True
    try:
        oracle.assert_same_scores(again, oracle.run_pagerank(graph))
    except AssertionError:
        same = False
    report(result=result, after_same=same, names_after=sorted(map(repr, after)))
"""

MUTATIONS = {
    "get removes its own node and adds one": """
        graph = make_graph()
        init = Mapping(lambda key: churn(graph, victim=key))
        finish(graph, lambda: run_pagerank(graph, init, Mapping(), Mapping()))
        """,
    "get removes a later node and adds one": """
        graph = make_graph()
        finish(graph, lambda: run_pagerank(graph, None, None, Mapping(lambda key: churn(graph))))
        """,
    "a name's __eq__ changes the graph": """
        graph = make_graph("object")
        Name.on = "eq"
        lookup = {Name(n.label): 1.0 for n in graph.nodes()}
        Name.hook = lambda name: churn(graph, kind="object")
        finish(graph, lambda: run_pagerank(graph, personalization=lookup))
        """,
    "a name's __hash__ changes the graph while the result is built": """
        graph = make_graph("object")
        Name.on = "hash"
        Name.hook = lambda name: churn(graph, kind="object")
        finish(graph, lambda: run_pagerank(graph))
        """,
    "a name's __hash__ removes itself while the result is built": """
        graph = make_graph("object")
        Name.on = "hash"
        Name.hook = lambda name: churn(graph, victim=name, kind="object")
        finish(graph, lambda: run_pagerank(graph))
        """,
    "a value's __float__ changes the graph": """
        graph = make_graph()
        class Value:
            def __truediv__(self, total):
                return self
            def __float__(self):
                churn(graph)
                return 0.25
        class Once(Mapping):
            def get(self, key, default):
                hook, self.hook = self.hook, None
                return Value() if hook else 1.0
        finish(graph, lambda: run_pagerank(graph, Once(True)))
        """,
    "get re-initialises the graph": """
        graph = make_graph()
        finish(graph, lambda: run_pagerank(graph, Mapping(lambda key: graph.__init__()), Mapping()))
        """,
    "get re-initialises the graph and refills it with more slots": """
        graph = make_graph()
        def refill(key):
            count = len(graph.nodes())
            graph.__init__()
            extra = [make_name("str") for _ in range(count + 40)]
            for name in extra:
                graph.add_node(name)
            for name in extra[:40]:
                graph.remove_node(name)
        finish(graph, lambda: run_pagerank(graph, Mapping(refill), Mapping(), Mapping()))
        """,
    "values removes a node": """
        graph = make_graph()
        class Values(Mapping):
            def values(self):
                graph.remove_node(graph.nodes()[0])
                return [1.0, 2.0]
        finish(graph, lambda: run_pagerank(graph, None, Values()))
        """,
    "get rebuilds the graph with the same slot count": """
        graph = make_graph()
        def rebuild(key):
            count = graph.slot_count
            graph.clear()
            names = [make_name("str") for _ in range(count)]
            for name in names:
                graph.add_node(name)
            graph.add_edge(names[-1], names[0], 2.0)
            assert graph.slot_count == count
        finish(graph, lambda: run_pagerank(graph, Mapping(rebuild)))
        """,
    "get adds an edge": """
        graph = make_graph()
        def link(key):
            names = graph.nodes()
            graph.add_edge(names[0], names[2], 5.0)
        finish(graph, lambda: run_pagerank(graph, Mapping(link)))
        """,
    "get reweights an edge": """
        graph = make_graph()
        def reweight(key):
            names = graph.nodes()
            graph.add_edge(names[0], names[1], 9.0)
        finish(graph, lambda: run_pagerank(graph, None, None, Mapping(reweight)))
        """,
    "get removes every node": """
        graph = make_graph()
        def clear(key):
            for name in graph.nodes():
                graph.remove_node(name)
        finish(graph, lambda: run_pagerank(graph, Mapping(), Mapping(clear)))
        """,
    "get adds many nodes": """
        graph = make_graph()
        def grow(key):
            for _ in range(500):
                graph.add_node(make_name("str"))
        finish(graph, lambda: run_pagerank(graph, Mapping(grow)))
        """,
    "__hash__ re-initialises the graph while the result is built": """
        graph = make_graph("object")
        Name.on = "hash"
        Name.hook = lambda name: graph.__init__()
        finish(graph, lambda: run_pagerank(graph))
        """,
    "__hash__ adds many nodes while the result is built": """
        graph = make_graph("object")
        Name.on = "hash"
        def grow(name):
            for _ in range(500):
                graph.add_node(make_name("object"))
        Name.hook = grow
        finish(graph, lambda: run_pagerank(graph))
        """,
}
SIZE_CHANGES = {"get removes every node", "get adds many nodes",
                "__hash__ adds many nodes while the result is built"}


@pytest.mark.parametrize("case", MUTATIONS)
def test_graph_changed_during_the_call(case):
    code = MUTATION_SETUP + textwrap.dedent(MUTATIONS[case])
    report = result_of(run_python(code, env={"PYTHONMALLOC": "malloc_debug", "MALLOC_PERTURB_": "204"}))
    result = report["result"]
    if case in SIZE_CHANGES:
        assert [result.get("exc"), result.get("msg")] == ["RuntimeError", "dictionary changed size during iteration"]
    else:
        # any other change is caught before scores are returned
        assert result.get("exc") == "RuntimeError", result
        assert result["msg"].startswith("graph changed during run_pagerank: "), result
        assert "norvane.pagerank.run_pagerank" in [entry[0] for entry in result["tb"]]
    # the graph is sound afterwards and ranks like the reference
    assert report["after_same"], report
