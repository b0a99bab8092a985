"""The compact path: Ranker.from_arrays, from_edgelist and from_parquet build
the engine's rows straight from columns, with the names in native memory.

The oracle is the DiGraph path: a Ranker made this way ranks bit for bit as
Ranker(DiGraph) of the same nodes in the same order, on random graphs with
int and str names, repeated edges, self-loops, dangling and isolated nodes,
and personalization by name, on every thread count.
"""

from __future__ import annotations

import gzip
import random
import warnings

import numpy as np
import pytest

from norvane import DiGraph, Ranker

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")


def random_edges(seed: int, n_nodes: int, n_edges: int, names: str, weighted: bool):
    """Edges with repeats, self-loops and sources from two thirds of the
    nodes (the rest dangling), and a few isolated nodes listed first."""
    rng = random.Random(seed)
    if names == "int":
        pool = rng.sample(range(-10**12, 10**12), n_nodes)
    else:
        pool = [f"n{rng.randrange(10**9)}é" for _ in range(n_nodes)]
        pool = list(dict.fromkeys(pool))
    sources = pool[: max(1, 2 * len(pool) // 3)]
    src, tgt = [], []
    for _ in range(n_edges):
        u = rng.choice(sources)
        v = u if rng.random() < 0.05 else rng.choice(pool)
        src.append(u)
        tgt.append(v)
    if n_edges > 3:  # repeats, some far apart
        for _ in range(n_edges // 5):
            i = rng.randrange(len(src))
            src.append(src[i])
            tgt.append(tgt[i])
    weight = [rng.choice([0.5, 1.0, 2.0, rng.random() * 3]) for _ in src] if weighted else None
    used = set(src) | set(tgt)
    isolated = [name for name in pool if name not in used][:3]
    return src, tgt, weight, isolated


def digraph_of(src, tgt, weight, nodes, duplicates="last"):
    """The DiGraph with the same nodes in the same order: nodes first, then
    each edge's source before its target."""
    if duplicates == "sum":
        frame = pd.DataFrame({"s": src, "t": tgt, "w": weight if weight is not None
                              else [1.0] * len(src)})
        graph = DiGraph.from_pandas_edgelist(frame, "s", "t", "w", duplicates="sum")
        if nodes:
            raise AssertionError("the sum oracle has no isolated nodes")
        return graph
    graph = DiGraph()
    graph.add_nodes_from(nodes)
    if weight is None:
        graph.add_edges_from(zip(src, tgt))
    else:
        graph.add_edges_from(zip(src, tgt, weight))
    return graph


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def column(values, form: str, names: str):
    """The same column as numpy, pandas, pyarrow or a list."""
    if form == "list":
        return list(values)
    if form == "numpy":
        return np.array(values, dtype=np.int64 if names == "int" else object)
    if form == "pandas":
        return pd.Series(values)
    whole = pa.array(values, type=pa.int64() if names == "int" else pa.string())
    # Two chunks, the second a slice with an offset into its buffers.
    return pa.chunked_array([whole[: len(values) // 2], whole[len(values) // 2:]])


GRAPHS = [
    # seed, nodes, edges, names, weighted
    (1, 1, 1, "int", False),
    (2, 12, 40, "int", True),
    (3, 12, 40, "str", False),
    (4, 300, 2000, "str", True),
    (5, 2000, 20000, "int", True),
    (6, 2000, 20000, "str", False),
]


@pytest.mark.parametrize("seed,n_nodes,n_edges,names,weighted", GRAPHS)
@pytest.mark.parametrize("form", ["numpy", "pandas", "arrow", "list"])
def test_from_arrays_ranks_as_the_digraph(seed, n_nodes, n_edges, names, weighted, form):
    src, tgt, weight, isolated = random_edges(seed, n_nodes, n_edges, names, weighted)
    graph = digraph_of(src, tgt, weight, isolated)
    expected_ranker = Ranker(graph, threads=3)
    expected = expected_ranker.run(tol=1e-12, warn=False)
    ranker = Ranker.from_arrays(column(src, form, names), column(tgt, form, names),
                                None if weight is None else np.array(weight),
                                nodes=isolated, threads=3)
    assert ranker.graph is None and not ranker.stale
    assert (ranker.node_count, ranker.slot_count, ranker.edge_count) == (
        graph.number_of_nodes(), graph.slot_count, graph.number_of_edges())
    result = ranker.run(tol=1e-12, warn=False)
    assert same_bits(result.array, expected.array)
    assert (result.iterations, result.converged) == (expected.iterations, expected.converged)
    assert result.scores == expected.scores
    assert list(result.scores) == list(graph.nodes)
    # By name: a mapping, seeds, and init/dangling vectors.
    seeds = [src[0], tgt[-1]]
    by_name = dict(zip(seeds, [2.0, 1.0]))
    for kwargs in ({"personalization": by_name}, {"personalization": seeds},
                   {"init_score": by_name, "dangling_weight": seeds}):
        assert same_bits(ranker.run(tol=1e-12, warn=False, **kwargs).array,
                         expected_ranker.run(tol=1e-12, warn=False, **kwargs).array), kwargs
    many = ranker.run_many([by_name, seeds], tol=1e-12, warn=False)
    for got, want in zip(many, expected_ranker.run_many([by_name, seeds], tol=1e-12, warn=False)):
        assert same_bits(got.array, want.array)


@pytest.mark.parametrize("names", ["int", "str"])
def test_thread_counts_give_the_same_bits(names):
    src, tgt, weight, isolated = random_edges(11, 3000, 40000, names, True)
    arrays = [Ranker.from_arrays(src, tgt, weight, nodes=isolated, threads=threads)
              .run(tol=1e-12, warn=False).array for threads in range(1, 9)]
    for array in arrays[1:]:
        assert same_bits(array, arrays[0])


@pytest.mark.parametrize("names", ["int", "str"])
def test_duplicates_sum_ranks_as_the_digraph(names):
    src, tgt, weight, _ = random_edges(7, 200, 3000, names, True)
    expected = Ranker(digraph_of(src, tgt, weight, [], "sum")).run(tol=1e-12, warn=False)
    got = Ranker.from_arrays(src, tgt, weight, duplicates="sum").run(tol=1e-12, warn=False)
    assert same_bits(got.array, expected.array)
    if names == "int":
        oracle = DiGraph.from_arrays(np.array(src), np.array(tgt), np.array(weight), duplicates="sum")
        assert same_bits(Ranker(oracle).run(tol=1e-12, warn=False).array, got.array)


def test_int_names_of_any_range_and_dtype():
    src = np.array([2**62, -(2**63), 7, 2**62], dtype=np.int64)
    tgt = np.array([7, 2**62, -(2**63), 0], dtype=np.int64)
    expected = Ranker(DiGraph.from_arrays(src, tgt)).run(warn=False)
    for dtype_src, dtype_tgt in ((src, tgt), (src.astype(object), tgt.astype(object))):
        result = Ranker.from_arrays(dtype_src, dtype_tgt).run(warn=False)
        assert same_bits(result.array, expected.array)
        assert result.scores == expected.scores
    small = Ranker.from_arrays(np.array([3, 1], dtype=np.uint8), np.array([1, 2], dtype=np.int16))
    assert small.run(warn=False).to_numpy()[0].tolist() == [3, 1, 2]
    with pytest.raises(OverflowError, match="does not fit"):
        Ranker.from_arrays(np.array([2**64 - 1], dtype=np.uint64), np.array([0], dtype=np.uint64))


def test_results_without_a_dict():
    src, tgt, weight, isolated = random_edges(3, 500, 4000, "str", True)
    graph = digraph_of(src, tgt, weight, isolated)
    expected = Ranker(graph).run(warn=False)
    result = Ranker.from_arrays(pa.array(src), pa.array(tgt), weight, nodes=isolated).run(warn=False)
    assert result.top(25) == expected.top(25)
    assert result.top(0) == [] and result.top(10**6) == expected.top(10**6)
    names, scores = result.to_numpy()
    want_names, want_scores = expected.to_numpy()
    assert names.tolist() == want_names.tolist() and same_bits(scores, want_scores)
    assert result.to_arrow().equals(expected.to_arrow())
    assert result.to_pandas().equals(expected.to_pandas())
    assert result._scores is None  # none of them built the dict
    ints = Ranker.from_arrays(np.array([5, 9, 5]), np.array([9, 5, 1])).run(warn=False)
    names, _ = ints.to_numpy()
    assert names.dtype == np.int64 and names.tolist() == [5, 9, 1]
    assert ints.to_arrow().column("node").type == pa.int64()
    assert ints.to_pandas()["node"].dtype == np.int64


@pytest.mark.parametrize("src,tgt,missing", [
    ([1, 2], [2, 3], "a"), ([1, 2], [2, 3], 2**70), ([1, 2], [2, 3], 1.5),
    (["a", "b"], ["b", "c"], 1), (["a", "b"], ["b", "c"], "\ud800"), (["a", "b"], ["b", "c"], b"a"),
])
def test_names_that_are_not_nodes(src, tgt, missing):
    ranker = Ranker.from_arrays(src, tgt)
    expected_ranker = Ranker(digraph_of(src, tgt, None, []))
    with pytest.raises(KeyError) as got:
        ranker.run(personalization={missing: 1.0})
    with pytest.raises(KeyError) as expected:
        expected_ranker.run(personalization={missing: 1.0})
    assert str(got.value) == str(expected.value)
    vector = {missing: 1.0, src[0]: 1.0}
    assert same_bits(ranker.run(personalization=vector, strict=False, warn=False).array,
                     expected_ranker.run(personalization=vector, strict=False, warn=False).array)


def test_names_equal_to_int_names():
    # What equals an int name and hashes as it finds it, as in a DiGraph's dict.
    ranker = Ranker.from_arrays([0, 1, 2], [1, 2, 0])
    expected_ranker = Ranker(digraph_of([0, 1, 2], [1, 2, 0], None, []))
    for key in (True, np.int32(2), 2.0):
        assert same_bits(ranker.run(personalization={key: 1.0}).array,
                         expected_ranker.run(personalization={key: 1.0}).array), key


@pytest.mark.parametrize("src,tgt,weight,error,message", [
    ([1, "a"], [2, 3], None, TypeError, "all integers or all strings"),
    ([1, 2], [3], None, ValueError, "source has 2 names, target 1"),
    ([1, 2], [3, 4], [1.0], ValueError, "weight has 1 values for 2 edges"),
    ([1.5], [2.5], None, TypeError, "names of type float are not integers or strings"),
    (np.array([1.5]), np.array([2.5]), None, TypeError, "float64 is not a column of names"),
    (["a", "b"], ["b", "a"], [1.0, -2.0], ValueError,
     "the out-edge weights of node 'b' sum to less than 0.0"),
    (pa.array(["a", None]), pa.array(["b", "c"]), None, ValueError, "holds 1 nulls"),
])
def test_bad_columns(src, tgt, weight, error, message):
    with pytest.raises(error, match=message):
        Ranker.from_arrays(src, tgt, weight)


def test_negative_out_weight_names_the_node_as_the_digraph_does():
    src, tgt, weight = ["x", "y", "z"], ["y", "z", "x"], [1.0, -1.0, -3.0]
    with pytest.raises(ValueError) as expected:
        Ranker(digraph_of(src, tgt, weight, []))
    with pytest.raises(ValueError) as got:
        Ranker.from_arrays(src, tgt, weight)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("names", ["int", "str"])
@pytest.mark.parametrize("duplicates", ["last", "sum"])
def test_a_nonfinite_weight_is_named_as_the_digraph_names_it(names, duplicates):
    # The lowest source slot, then its first out-edge; repeats merged first,
    # so a NaN that a later repeat replaces is not the one named, and a sum
    # that overflows is.
    nan, inf = float("nan"), float("inf")
    src = [0, 1, 2, 2, 3, 2, 1, 4, 4]
    tgt = [1, 2, 0, 3, 0, 3, 0, 0, 0]
    weight = [1.0, 2.0, 1.0, nan, inf, 3.0, 1.0, 1e308, 1e308]
    if names == "str":
        src, tgt = [f"v{u}" for u in src], [f"v{v}" for v in tgt]
    with pytest.raises(ValueError) as expected:
        Ranker(digraph_of(src, tgt, weight, [], duplicates)).run()
    for threads in (1, 3):
        with pytest.raises(ValueError) as got:
            Ranker.from_arrays(src, tgt, weight, duplicates=duplicates, threads=threads).run()
        assert str(got.value) == str(expected.value)
        assert "has weight" in str(got.value)
    path_free = Ranker.from_arrays(src[:3], tgt[:3], weight[:3], duplicates=duplicates)
    assert path_free.run(warn=False).scores


def test_bad_duplicates():
    with pytest.raises(ValueError, match="duplicates must be 'last' or 'sum', not 'first'"):
        Ranker.from_arrays([1], [2], duplicates="first")


def test_empty_and_nodes_only():
    empty = Ranker.from_arrays(np.array([], dtype=np.int64), np.array([], dtype=np.int64))
    assert (empty.node_count, empty.edge_count) == (0, 0)
    assert empty.run().top() == []
    lonely = Ranker.from_arrays([], [], nodes=["a", "b"])
    assert lonely.run().scores == Ranker(digraph_of([], [], None, ["a", "b"])).run().scores


EDGE_LISTS = [
    # text, reader options
    ("1 2\n2 3\n3 1\n1 2 0.5\n# comment\n\n4 1 2.5\n", {"nodetype": int}),
    ("a b\nb c\nc a\nb b\nd a\na b 3\n", {}),
    ("src,dst,w\nx,y,1.5\ny,z,2\n\"q,r\",x,1\n", {"delimiter": ","}),
]


@pytest.mark.parametrize("text,options", EDGE_LISTS)
@pytest.mark.parametrize("compress", [False, True])
def test_from_edgelist_ranks_as_read_edgelist(tmp_path, text, options, compress):
    path = tmp_path / ("edges.txt.gz" if compress else "edges.txt")
    data = text.encode()
    path.write_bytes(gzip.compress(data) if compress else data)
    header = options.get("delimiter") == ","
    graph = DiGraph.read_edgelist(path, header=header or None, **options)
    expected = Ranker(graph).run(warn=False)
    calls = []
    ranker = Ranker.from_edgelist(path, header=header or None,
                                  progress=lambda done, total: calls.append((done, total)),
                                  **options)
    result = ranker.run(warn=False)
    assert same_bits(result.array, expected.array)
    assert result.scores == expected.scores
    assert calls and calls[-1][0] == path.stat().st_size


@pytest.mark.parametrize("weighted", [False, True])
def test_from_edgelist_is_the_same_on_every_thread_count(tmp_path, weighted):
    # Ids 0 .. n-1 and a file of some MiB: the text is parsed on several threads.
    rng = random.Random(21)
    lines = [f"{rng.randrange(5000)} {rng.randrange(5000)}" for _ in range(300000)]
    if weighted:
        lines = [f"{line} {rng.choice([1.0, 0.25, 3.0, rng.random()])!r}" for line in lines]
    lines[::997] = ["# a comment"] * len(lines[::997])
    path = tmp_path / "edges.txt"
    path.write_text("\n".join(lines))
    expected = Ranker(DiGraph.read_edgelist(path, nodetype=int)).run(tol=1e-12, warn=False)
    for threads in range(1, 9):
        got = Ranker.from_edgelist(path, nodetype=int, threads=threads).run(tol=1e-12, warn=False)
        assert same_bits(got.array, expected.array), threads


@pytest.mark.parametrize("text,options,error,message", [
    ("1 2\n2 x\n", {"nodetype": int}, ValueError, r"line 2: invalid int 'x'"),
    ("a b c d\n", {}, ValueError, "line 1"),
    (b"a \xff\n", {}, ValueError, "line 1"),
    ("1 2\n%d 3\n" % 2**70, {"nodetype": int}, ValueError, "does not fit in 64 bits"),
])
def test_from_edgelist_errors_as_read_edgelist(tmp_path, text, options, error, message):
    path = tmp_path / "bad.txt"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    with pytest.raises(error, match=message) as got:
        Ranker.from_edgelist(path, **options)
    if "64 bits" not in message:
        with pytest.raises(error) as expected:
            DiGraph.read_edgelist(path, **options)
        assert str(got.value) == str(expected.value)


def test_from_edgelist_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        Ranker.from_edgelist(tmp_path / "absent.txt")


def test_from_parquet(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    src, tgt, weight, _ = random_edges(5, 300, 3000, "str", True)
    path = tmp_path / "edges.parquet"
    pq.write_table(pa.table({"source": src, "target": tgt, "w": weight}), path)
    got = Ranker.from_parquet(path, weight="w").run(tol=1e-12, warn=False)
    expected = Ranker(digraph_of(src, tgt, weight, [])).run(tol=1e-12, warn=False)
    assert same_bits(got.array, expected.array)
    unweighted = Ranker.from_parquet(path).run(tol=1e-12, warn=False)
    assert same_bits(unweighted.array,
                     Ranker(digraph_of(src, tgt, None, [])).run(tol=1e-12, warn=False).array)


def test_results_keep_the_names_not_the_rows():
    # A result of a billion-edge graph must not hold its 12 GB of rows.
    import gc

    from norvane import _engine

    result = Ranker.from_arrays(["a", "b", "c"], ["b", "c", "a"]).run()
    held = gc.get_referents(result._layout)
    assert not any(isinstance(o, _engine.CompactGraph) for o in held)
    assert any(isinstance(o, _engine.CompactNames) for o in held)
    assert sorted(name for name, _ in result.top(3)) == ["a", "b", "c"]


def test_small_graph_with_many_threads():
    # The build and the run start threads for their work, not for the count asked.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ranker = Ranker.from_arrays([1, 2, 3], [2, 3, 1], threads=3000)
    assert ranker.run().converged


@pytest.fixture
def split_small():
    """Loading threads take a few edges and bytes each, so that tiny inputs
    split as a large file does; the defaults come back afterwards."""
    from norvane import _engine

    previous = _engine.CompactGraph._set_load_split(4, 16)
    yield
    _engine.CompactGraph._set_load_split(*previous)


def small_text(rng: random.Random, weighted: bool, dense: bool) -> str:
    """A tiny edge list with repeats, self-loops, a hub, comments and blank
    lines; ids 0 .. n-1 when dense (the parallel path's table), else sparse."""
    n = 40
    ids = list(range(n)) if dense else [rng.randrange(10**15) for _ in range(n)]
    lines = []
    for k in range(600):
        u, v = rng.choice(ids[: 2 * n // 3]), rng.choice(ids)
        if k % 5 == 0:
            v = ids[3]
        line = f"{u} {v}"
        if weighted:
            line += f" {rng.choice([1.0, 0.5, 2.0, rng.random()])!r}"
        lines.append(line)
        if k % 50 == 0:
            lines.append(lines[k // 2])
        if k % 97 == 0:
            lines.append("# a comment" if k % 2 else "")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("weighted,dense", [(False, True), (True, True), (False, False)])
def test_split_loads_give_the_digraphs_bits_on_every_thread_count(tmp_path, split_small,
                                                                  weighted, dense):
    rng = random.Random(31 + 2 * weighted + dense)
    path = tmp_path / "edges.txt"
    text = small_text(rng, weighted, dense)
    path.write_text(text)
    graph = DiGraph.read_edgelist(path, nodetype=int)
    expected = Ranker(graph).run(tol=1e-12, warn=False)
    fields = [line.split() for line in text.splitlines() if line and not line.startswith("#")]
    src = np.array([int(f[0]) for f in fields], dtype=np.int64)
    tgt = np.array([int(f[1]) for f in fields], dtype=np.int64)
    weight = np.array([float(f[2]) for f in fields]) if weighted else None
    for threads in range(1, 9):
        from_file = Ranker.from_edgelist(path, nodetype=int, threads=threads)
        from_columns = Ranker.from_arrays(src, tgt, weight, threads=threads)
        for ranker in (from_file, from_columns):
            got = ranker.run(tol=1e-12, warn=False)
            assert same_bits(got.array, expected.array), threads
            assert list(got.scores) == list(graph.nodes), threads
            assert ranker.edge_count == graph.number_of_edges()


@pytest.mark.parametrize("names", ["int", "str"])
def test_split_sum_rule_on_every_thread_count(split_small, names):
    src, tgt, weight, _ = random_edges(17, 30, 400, names, True)
    expected = Ranker(digraph_of(src, tgt, weight, [], "sum")).run(tol=1e-12, warn=False)
    for threads in range(1, 9):
        got = Ranker.from_arrays(src, tgt, weight, duplicates="sum", threads=threads)
        assert same_bits(got.run(tol=1e-12, warn=False).array, expected.array), threads


def test_progress_on_the_parallel_path(tmp_path, split_small):
    path = tmp_path / "edges.txt"
    path.write_text("".join(f"{i} {(i * 7) % 50}\n" for i in range(50)))
    size = path.stat().st_size
    calls = []
    Ranker.from_edgelist(path, nodetype=int, threads=4,
                         progress=lambda done, total: calls.append((done, total)))
    assert calls == [(0, size), (size, size)]

    def stop(done, total):
        if done:
            raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        Ranker.from_edgelist(path, nodetype=int, threads=4, progress=stop)


@pytest.mark.parametrize("form", ["one member", "two members", "truncated", "trailing junk"])
def test_gzip_on_the_parallel_path_reads_as_read_edgelist(tmp_path, split_small, form):
    text = small_text(random.Random(5), True, True).encode()
    half = text.index(b"\n", len(text) // 2) + 1
    data = {"one member": gzip.compress(text),
            "two members": gzip.compress(text[:half]) + gzip.compress(text[half:]),
            "truncated": gzip.compress(text)[:-9],
            "trailing junk": gzip.compress(text) + b"junk"}[form]
    path = tmp_path / "edges.txt.gz"
    path.write_bytes(data)
    try:
        graph = DiGraph.read_edgelist(path, nodetype=int)
    except (ValueError, OSError, EOFError) as exc:
        for threads in (1, 4):
            with pytest.raises(type(exc)) as got:
                Ranker.from_edgelist(path, nodetype=int, threads=threads)
            assert str(got.value) == str(exc)
        return
    expected = Ranker(graph).run(tol=1e-12, warn=False)
    for threads in range(1, 9):
        got = Ranker.from_edgelist(path, nodetype=int, threads=threads).run(tol=1e-12, warn=False)
        assert same_bits(got.array, expected.array), threads
        assert list(got.scores) == list(graph.nodes)
