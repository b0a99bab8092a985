"""Rankings beside writer threads: a ranking waits for a change in progress,
ranks the graph as it is between two changes, never fails because another
thread changed the graph, and names the version it ranked.

The writer's names are frozen dataclasses, so hashing and comparing them runs
Python code, which lets the GIL pass in the middle of a change. Each result is
checked against a ranking of the graph at the version it names, rebuilt
afterwards by replaying the writer's changes in order: same layout, so the
same bits. NORVANE_STRESS_RANKINGS sets how many rankings the stress test
makes (a few seconds' worth by default).
"""

import os
import random
import threading
import time
from dataclasses import dataclass

import numpy as np
import pytest

import norvane
from norvane import _engine
from norvane.di_graph import DiGraph
from norvane.engine import Ranker, rank
from norvane.pagerank import run_pagerank

TIMEOUT = 120.0
RANKINGS = int(os.environ.get("NORVANE_STRESS_RANKINGS", "300"))


@dataclass(frozen=True)
class Page:
    url: str


HUB = Page("hub")  # never removed, so every vector below has a node to weigh
POOL = [Page(f"p{k}") for k in range(40)]
NEW = [Page(f"n{k}") for k in range(150)]


def initial_edges():
    return [(HUB, page, 1.0) for page in POOL[:10]] + [(page, HUB, 2.0) for page in POOL[:10]]


def changes(seed):
    """An endless, repeatable stream of changes: batches of edges (new names
    among them), weight updates, removed edges and removed nodes."""
    rng = random.Random(seed)
    names = POOL + NEW
    while True:
        roll = rng.random()
        if roll < 0.55:
            yield ("add", [(rng.choice(names), rng.choice(names), rng.choice([0.5, 1.0, 3.0]))
                           for _ in range(rng.randrange(1, 21))])
        elif roll < 0.7:
            yield ("add", [(HUB, rng.choice(names), rng.random())])
        elif roll < 0.85:
            yield ("remove_edge", rng.choice(names), rng.choice(names))
        else:
            yield ("remove_node", rng.choice(names))


def apply(graph, change):
    kind = change[0]
    try:
        if kind == "add":
            graph.add_edges_from(change[1])
        elif kind == "remove_edge":
            graph.remove_edge(change[1], change[2])
        else:
            graph.remove_node(change[1])
    except KeyError:  # an absent edge or node: the graph is left as it was
        pass


def version(graph):
    return _engine.graph_version(graph)


# What each reader calls, and how to rank a rebuilt graph the same way.
PERS = {HUB: 1.0, POOL[1]: 2.0, NEW[0]: 0.5}
READERS = {
    "rank": lambda g: rank(g, personalization=PERS, strict=False, tol=1e-10, warn=False, threads=2),
    "run": lambda ranker: ranker.run(warn=False),
    "run_seeds": lambda ranker: ranker.run(personalization=[HUB, POOL[2]], strict=False,
                                           warn=False),
    "run_many": lambda ranker: ranker.run_many([[HUB], PERS], strict=False, warn=False),
    "run_pagerank": lambda g: run_pagerank(g, tol=1e-10),
}


def results_of(kind, value):
    if kind == "run_pagerank":
        return [value]
    return value if isinstance(value, list) else [value]


def same(kind, got, expected):
    if kind == "run_pagerank":
        [got], [expected] = got, expected
        return list(got) == list(expected) and np.array(list(got.values())).tobytes() == \
            np.array(list(expected.values())).tobytes()
    return all(a.array.tobytes() == b.array.tobytes() and list(a.scores) == list(b.scores)
               for a, b in zip(got, expected))


def stress(rankings, seed):
    """A writer beside one reader thread per kind, until each reader has made
    its share of `rankings`; returns the writer's log, what each reader saw,
    and every exception raised."""
    share = -(-rankings // len(READERS))
    graph = DiGraph(initial_edges())
    log = [(version(graph), -1)]  # (version after, index of the change)
    stop = threading.Event()
    seen = []
    errors = []

    def writer():
        try:
            for index, change in enumerate(changes(seed)):
                # A few changes per ranking, not thousands: the replay below
                # makes every change again.
                while len(log) > 4 * len(seen) + 20 and not stop.is_set():
                    time.sleep(0.0005)
                if stop.is_set():
                    return
                apply(graph, change)
                log.append((version(graph), index))
        except BaseException as exc:
            errors.append(("writer", exc))

    def reader(kind):
        target = Ranker(graph, threads=2) if kind.startswith("run") and kind != "run_pagerank" \
            else graph
        call = READERS[kind]
        try:
            for _ in range(share):
                if stop.is_set():
                    return
                before = version(graph)
                value = call(target)
                after = version(graph)
                results = results_of(kind, value)
                if kind != "run_pagerank":
                    for result in results:
                        # A result of an older version says it is stale, and
                        # only such a result does.
                        stale = result.stale
                        now = version(graph)
                        if (result.version != after and not stale) or (stale and result.version == now):
                            errors.append((kind, AssertionError(
                                f"stale is {stale}: ranked {result.version}, then {after}, {now}")))
                seen.append((kind, before, after, value))
        except BaseException as exc:
            errors.append((kind, exc))

    write = threading.Thread(target=writer, daemon=True)
    readers = [threading.Thread(target=reader, args=(kind,), daemon=True) for kind in READERS]
    write.start()
    for thread in readers:
        thread.start()
    deadline = time.monotonic() + TIMEOUT * max(1, rankings // 2000)
    for thread in readers:
        thread.join(max(0.0, deadline - time.monotonic()))
    stop.set()
    write.join(TIMEOUT)
    assert not any(thread.is_alive() for thread in [write, *readers]), "a thread is stuck"
    return log, seen, errors


def check_against_replay(log, seen, seed):
    """Replays the writer's changes on a fresh graph and ranks it at every
    version a reader may have ranked: each result equals one of those rankings
    (the engine's, the one at the version it names)."""
    wanted = {}  # version -> [(kind, value, index in seen)]
    for k, (kind, before, after, value) in enumerate(seen):
        if kind == "run_pagerank":
            span = {v for v, _ in log if before <= v <= after}
        else:
            span = {result.version for result in results_of(kind, value)}
            assert len(span) == 1 and before <= min(span) <= after, (kind, before, after, span)
        for v in span:
            wanted.setdefault(v, []).append(k)
    matched = set()
    graph = DiGraph(initial_edges())
    stream = changes(seed)
    done = -1
    for v, index in log:
        while done < index:
            apply(graph, next(stream))
            done += 1
        for k in wanted.pop(v, ()):
            kind, _, _, value = seen[k]
            if k in matched:
                continue
            target = graph if kind in ("rank", "run_pagerank") else Ranker(graph, threads=1)
            if same(kind, results_of(kind, value), results_of(kind, READERS[kind](target))):
                matched.add(k)
    missing = [(seen[k][0], seen[k][1], seen[k][2]) for k in range(len(seen)) if k not in matched]
    assert not missing, f"{len(missing)} of {len(seen)} results match no version they could have ranked"


@pytest.mark.parametrize("seed", [1, 2])
def test_readers_beside_a_writer_never_fail_and_rank_a_version_they_name(seed):
    log, seen, errors = stress(RANKINGS // 2, seed)
    assert errors == []
    assert len(seen) >= RANKINGS // 2
    kinds = {kind for kind, *_ in seen}
    assert kinds == set(READERS)
    # The writer got through while the readers ranked: the test saw changes.
    assert len({v for v, _ in log}) > 10
    check_against_replay(log, seen, seed)


def test_a_ranking_waits_for_a_change_in_progress():
    # The writer's name holds its change open until the reader has asked:
    # the reader must wait, not read names the change has put in but whose
    # nodes it has not yet added.
    asked = threading.Event()

    class Slow(Page):
        def __hash__(self):
            asked.wait(TIMEOUT)
            time.sleep(0.05)
            return hash(self.url)

    graph = DiGraph(initial_edges())
    before = version(graph)
    writer = threading.Thread(target=graph.add_edges_from,
                              args=([(HUB, Slow(f"s{k}")) for k in range(5)],), daemon=True)
    writer.start()
    time.sleep(0.05)  # the writer is inside its change
    outcome = {}

    def read():
        outcome["result"] = rank(graph, warn=False)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    asked.set()
    writer.join(TIMEOUT)
    reader.join(TIMEOUT)
    result = outcome["result"]
    assert result.version == version(graph) > before and not result.stale
    assert len(result.scores) == len(graph) == 11 + 5


def test_run_pagerank_waits_for_a_change_that_began_before_it():
    asked = threading.Event()

    class Slow(Page):
        def __hash__(self):
            asked.wait(TIMEOUT)
            return hash(self.url)

    graph = DiGraph(initial_edges())
    writer = threading.Thread(target=graph.add_edge, args=(HUB, Slow("late")), daemon=True)
    writer.start()
    time.sleep(0.05)
    outcome = {}
    reader = threading.Thread(target=lambda: outcome.update(scores=run_pagerank(graph)), daemon=True)
    reader.start()
    time.sleep(0.05)
    asked.set()
    writer.join(TIMEOUT)
    reader.join(TIMEOUT)
    assert outcome["scores"] == run_pagerank(graph) and len(outcome["scores"]) == 12


class Meddler:
    """A name whose __hash__ runs `action` once: code that the ranking runs."""

    action = None

    def __init__(self, tag):
        self.tag = tag

    def __hash__(self):
        action, Meddler.action = Meddler.action, None
        if action:
            action()
        return hash(self.tag)

    def __eq__(self, other):
        return isinstance(other, Meddler) and self.tag == other.tag


@pytest.fixture
def meddler():
    yield Meddler
    Meddler.action = None


# The vectors are made before the name is armed: making a dict hashes its keys.
@pytest.mark.parametrize("vector, call", [
    (lambda seed: {seed: 1.0}, lambda g, vector: rank(g, personalization=vector)),
    (lambda seed: [seed], lambda g, vector: Ranker(g).run(init_score=vector)),
    (lambda seed: {seed: 2.0}, lambda g, vector: Ranker(g).run_many([[Meddler("b")], vector])),
])
def test_a_name_that_changes_the_graph_while_vectors_are_read_is_an_error(meddler, vector, call):
    a, b = Meddler("a"), Meddler("b")
    graph = DiGraph([(a, b), (b, a)])
    given = vector(Meddler("a"))
    meddler.action = lambda: graph.add_edge(Meddler("c"), a)
    with pytest.raises(RuntimeError, match="^the graph changed while the weight vectors were read; "
                                           "nothing was ranked$"):
        call(graph, given)
    assert len(graph) == 3
    # The graph is left usable: the next call ranks it as it is now.
    assert len(rank(graph).scores) == 3


def test_a_name_whose_code_waits_for_a_writer_thread_does_not_deadlock(meddler):
    # The name's code starts a writer and gives it a while: the writer waits
    # for the ranking's lock; the ranking ranks the graph as it was, and says
    # it is stale once the writer is through.
    a, b = Meddler("a"), Meddler("b")
    graph = DiGraph([(a, b), (b, a)])
    writers = []

    def start_writer():
        writer = threading.Thread(target=graph.add_edge, args=(b, Meddler("c")), daemon=True)
        writer.start()
        writer.join(0.2)
        writers.append(writer)

    given = {Meddler("a"): 1.0}
    meddler.action = start_writer
    result = rank(graph, personalization=given)
    writers[0].join(TIMEOUT)
    assert not writers[0].is_alive() and len(graph) == 3
    assert len(result.scores) == 2 and result.stale


@pytest.mark.parametrize("threads", [1, 3])
def test_a_change_while_a_run_iterates_is_reported_not_ranked(threads):
    graph = DiGraph([(k, (k + 1) % 50) for k in range(50)] + [(0, 25)])
    expected = rank(graph, tol=0.0, max_iter=200, warn=False, threads=1)
    ranker = Ranker(graph, threads=threads)
    # Started once the run iterates: its change lands during the run or after it.
    thread = threading.Thread(target=graph.add_edge, args=(1, 30, 5.0), daemon=True)
    result = ranker.run(tol=0.0, max_iter=200, warn=False, progress_interval=0,
                        progress=lambda i, c: i == 1 and thread.start())
    thread.join(TIMEOUT)
    assert result.array.tobytes() == expected.array.tobytes()
    assert result.version == expected.version and result.stale and ranker.stale
    fresh = ranker.run(tol=0.0, max_iter=200, warn=False)
    assert not fresh.stale and fresh.version > result.version
    assert fresh.array.tobytes() == rank(graph, tol=0.0, max_iter=200, warn=False).array.tobytes()


def test_the_package_names_the_same_functions():
    assert norvane.rank is rank and norvane.Ranker is Ranker
