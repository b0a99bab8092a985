"""The progress hooks: read_edgelist(progress=...) on files and pipes, and
Ranker.run / run_many / rank(progress=...): what they are told, in which
order, and that a callback that raises stops the work with its exception,
leaking nothing and leaving the graph and the ranker as they were."""

import gc
import gzip
import math
import os
import sys
import time

import numpy as np
import pytest

from norvane.di_graph import DiGraph
from norvane.engine import Ranker, rank
from graph_helpers import slow_writer
from pagerank_helpers import SANITIZED, c_heap


class Stop(Exception):
    pass


def edge_text(n_edges, n_nodes=5000, seed=3):
    rng = np.random.default_rng(seed)
    pairs = rng.integers(0, n_nodes, size=(n_edges, 2))
    return "".join(f"n{u} n{v}\n" for u, v in pairs.tolist()).encode()


@pytest.fixture(scope="module")
def big_graph():
    rng = np.random.default_rng(9)
    n = 20000
    g = DiGraph()
    g.add_nodes_from(range(n))
    g.add_edges_from_arrays(rng.integers(0, n, 200000), rng.integers(0, n, 200000))
    return g


# ---------------------------------------------------------------- read_edgelist

@pytest.mark.parametrize("packed", [False, True])
def test_a_file_is_told_at_its_start_and_as_a_whole_at_its_end(tmp_path, packed):
    data = edge_text(300000)
    path = tmp_path / "edges"
    path.write_bytes(gzip.compress(data, 1) if packed else data)
    size = path.stat().st_size
    calls = []
    graph = DiGraph.read_edgelist(path, progress=lambda done, total: calls.append((done, total)))
    assert graph.edges(data="weight") == DiGraph.read_edgelist(path).edges(data="weight")
    assert len(calls) >= 2 and calls[-1] == (size, size)
    assert {total for _, total in calls} == {size}  # compressed bytes for gzip
    done = [d for d, _ in calls]
    assert done == sorted(done) and 0 < done[0] < size


def test_a_pipe_is_told_a_few_times_a_second_without_a_total(tmp_path):
    data = edge_text(40000)
    source = tmp_path / "data"
    source.write_bytes(data)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = slow_writer(fifo, source, len(data) // 40, 0.03)  # about 1.2 s
    calls = []
    graph = DiGraph.read_edgelist(
        fifo, progress=lambda done, total: calls.append((time.monotonic(), done, total)))
    writer.wait()
    assert graph.number_of_edges() == DiGraph.read_edgelist(source).number_of_edges()
    assert {total for _, _, total in calls} == {None}
    done = [d for _, d, _ in calls]
    assert done == sorted(done) and done[-1] == len(data)
    assert 5 <= len(calls) <= 20
    gaps = [later - earlier for (earlier, _, _), (later, _, _) in zip(calls[1:-2], calls[2:-1])]
    assert min(gaps) >= 0.09


@pytest.mark.parametrize("through, stop_at", [("file", 1), ("file", "last"), ("fifo", 3)])
def test_a_callback_that_raises_stops_the_read_with_its_exception(tmp_path, through, stop_at):
    data = edge_text(40000)
    path = tmp_path / "edges"
    path.write_bytes(data)
    writer = None
    if through == "fifo":
        os.mkfifo(tmp_path / "fifo")
        writer = slow_writer(tmp_path / "fifo", path, len(data) // 40, 0.03)
        path = tmp_path / "fifo"
    calls = []
    error = Stop("enough")

    def progress(done, total):
        calls.append(done)
        if len(calls) == stop_at or (stop_at == "last" and done == total):
            raise error

    with pytest.raises(Stop) as info:
        DiGraph.read_edgelist(path, progress=progress)
    assert info.value is error
    if stop_at != "last":
        assert len(calls) == stop_at and calls[-1] < len(data)
    if writer:
        writer.kill()
        writer.wait()


def test_a_read_stopped_by_its_callback_leaks_nothing(tmp_path):
    path = tmp_path / "edges"
    path.write_bytes(gzip.compress(edge_text(20000)))

    def stop(done, total):
        if done == total:
            raise Stop

    def rounds(count):
        for _ in range(count):
            with pytest.raises(Stop):
                DiGraph.read_edgelist(path, progress=stop)

    rounds(20)
    gc.collect()
    blocks, heap = sys.getallocatedblocks(), c_heap()
    rounds(200)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 100
    if not SANITIZED:
        assert c_heap() - heap < 1 << 20


def test_progress_must_be_callable(tmp_path):
    path = tmp_path / "edges"
    path.write_text("a b\n")
    with pytest.raises(TypeError, match="progress must be callable or None, not int"):
        DiGraph.read_edgelist(path, progress=3)
    assert DiGraph.read_edgelist(path, progress=None).edges(data="weight") == [("a", "b", 1.0)]


# ---------------------------------------------------------------- the engine

def told(call, **keywords):
    seen = []
    result = call(progress=lambda iteration, change: seen.append((iteration, change)), **keywords)
    return result, seen


@pytest.mark.parametrize("threads", [1, 4])
def test_every_iteration_is_told_once_in_order_with_its_change(big_graph, threads):
    ranker = Ranker(big_graph, threads=threads)
    result, seen = told(ranker.run, tol=1e-13, max_iter=500, warn=False, progress_interval=0)
    assert [i for i, _ in seen] == list(range(1, result.iterations + 1))
    assert seen[-1] == (result.iterations, result.change)
    for iteration in (1, 7, result.iterations // 2):
        cut = ranker.run(max_iter=iteration, tol=0.0, warn=False)
        assert cut.change == seen[iteration - 1][1]
    # By default a few times a second: a fast run is told its end only.
    fast, few = told(ranker.run, tol=1e-13, max_iter=500, warn=False)
    assert few[-1] == (fast.iterations, fast.change) and len(few) <= 3
    assert fast.array.tobytes() == result.array.tobytes()


@pytest.mark.parametrize("threads", [1, 3])
def test_a_slow_run_is_told_as_it_goes(big_graph, threads):
    ranker = Ranker(big_graph, threads=threads)
    seen = []

    def progress(iteration, change):
        seen.append((time.monotonic(), iteration))
        time.sleep(0.002)

    start = time.monotonic()
    result = ranker.run(tol=0.0, max_iter=3000, warn=False, progress=progress,
                        progress_interval=0.05)
    elapsed = time.monotonic() - start
    iterations = [i for _, i in seen]
    assert iterations == sorted(set(iterations)) and iterations[-1] == result.iterations == 3000
    assert len(seen) >= min(5, elapsed / 0.05 / 2)
    assert len(seen) <= elapsed / 0.05 + 2
    # An interval longer than the run's own poll for signals is kept too.
    seen.clear()
    start = time.monotonic()
    ranker.run(tol=0.0, max_iter=3000, warn=False, progress=progress, progress_interval=0.4)
    elapsed = time.monotonic() - start
    times = [when for when, _ in seen]
    assert len(seen) <= elapsed / 0.4 + 2
    assert all(later - earlier >= 0.39 for earlier, later in zip(times[:-2], times[1:-1]))


def test_run_many_is_told_the_largest_change_still_running(big_graph):
    ranker = Ranker(big_graph, threads=2)
    vectors = [None, {0: 1.0}, list(range(0, 20000, 3))]
    results, seen = told(ranker.run_many, personalizations=vectors, tol=1e-9, max_iter=500,
                         warn=False, progress_interval=0)
    longest = max(r.iterations for r in results)
    assert [i for i, _ in seen] == list(range(1, longest + 1))
    for iteration, change in seen:
        # The vectors still running after this iteration; after the last, those that ran so long.
        running = [k for k, r in enumerate(results)
                   if r.iterations > iteration or r.iterations == iteration == longest]
        alone = [ranker.run(personalization=vectors[k], max_iter=iteration, tol=0.0, warn=False)
                 for k in running]
        assert change == max(r.change for r in alone)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("stop_at", [1, 5, "last"])
@pytest.mark.parametrize("exception", [Stop, KeyboardInterrupt])
def test_a_callback_that_raises_stops_the_run_and_the_ranker_goes_on(big_graph, threads,
                                                                       stop_at, exception):
    ranker = Ranker(big_graph, threads=threads)
    before = ranker.run(tol=1e-12, max_iter=300, warn=False)
    calls = []
    error = exception("stop")

    def progress(iteration, change):
        calls.append(iteration)
        if len(calls) == stop_at or (stop_at == "last" and iteration == before.iterations):
            raise error

    with pytest.raises(exception) as info:
        ranker.run(tol=1e-12, max_iter=300, warn=False, progress=progress, progress_interval=0)
    assert info.value is error
    if stop_at != "last":
        assert calls == list(range(1, stop_at + 1))
    assert not ranker.stale
    after = ranker.run(tol=1e-12, max_iter=300, warn=False)
    assert after.array.tobytes() == before.array.tobytes()


def test_a_run_stopped_by_its_callback_leaks_nothing(big_graph):
    ranker = Ranker(big_graph, threads=2)

    def stop(iteration, change):
        if iteration == 3:
            raise Stop

    def rounds(count):
        for _ in range(count):
            with pytest.raises(Stop):
                ranker.run(max_iter=10, warn=False, progress=stop, progress_interval=0)
            with pytest.raises(Stop):
                ranker.run_many([None, None], max_iter=10, warn=False, progress=stop,
                                progress_interval=0)

    rounds(10)
    gc.collect()
    blocks, heap = sys.getallocatedblocks(), c_heap()
    rounds(100)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 100
    if not SANITIZED:
        assert c_heap() - heap < 1 << 20


@pytest.mark.parametrize("at", [1, 3, 50])
def test_a_callback_that_changes_the_graph_stops_the_run_with_an_error(at):
    # The run would end on rows that are no longer the graph's: never a success.
    g = DiGraph([(0, 1), (1, 2), (2, 0), (2, 1)])
    ranker = Ranker(g)
    first = ranker.run(warn=False)
    with pytest.raises(RuntimeError, match="^the progress callback changed the graph during the run; "
                                           "nothing was ranked$"):
        ranker.run(tol=0.0, max_iter=50, warn=False, progress_interval=0,
                   progress=lambda iteration, change: iteration == at and g.add_edge(0, 1, 1000.0))
    assert g[0][1]["weight"] == 1000.0 and ranker.stale and first.stale
    # The next run ranks the changed graph, as a fresh ranker does.
    expected = rank(g, tol=0.0, max_iter=50, warn=False)
    again = ranker.run(tol=0.0, max_iter=50, warn=False)
    assert again.array.tobytes() == expected.array.tobytes()
    assert not again.stale and again.version == expected.version > first.version


def test_a_callback_that_only_reads_the_graph_ranks_it():
    g = DiGraph([(0, 1), (1, 2), (2, 0), (2, 1)])
    expected = rank(g, tol=0.0, max_iter=50, warn=False)
    seen = []
    result = rank(g, tol=0.0, max_iter=50, warn=False, progress_interval=0,
                  progress=lambda iteration, change: seen.append(g.number_of_edges()))
    assert result.array.tobytes() == expected.array.tobytes()
    assert seen == [4] * 50 and not result.stale


def test_no_iteration_tells_nothing(big_graph):
    _, seen = told(Ranker(big_graph).run, max_iter=0, warn=False, progress_interval=0)
    assert seen == []
    _, seen = told(rank, graph=DiGraph(), progress_interval=0)
    assert seen == []


@pytest.mark.parametrize("keywords, error, message", [
    ({"progress": 3}, TypeError, "progress must be callable or None, not int"),
    ({"progress_interval": "1"}, TypeError, "progress_interval must be a number, not str"),
    ({"progress_interval": -1.0}, ValueError, "progress_interval must be a finite number"),
    ({"progress_interval": math.inf}, ValueError, "progress_interval must be a finite number"),
    ({"progress_interval": math.nan}, ValueError, "progress_interval must be a finite number"),
])
def test_bad_progress_options(big_graph, keywords, error, message):
    ranker = Ranker(big_graph, threads=1)
    with pytest.raises(error, match=message):
        ranker.run(**keywords)
    with pytest.raises(error, match=message):
        ranker.run_many([None], **keywords)
