"""Ranker.save and Ranker.open: a prepared graph written to a ranker file and
ranked again from a read-only mapping of it.

The oracle is the ranker that was saved: the opened one ranks bit for bit as
it (random graphs with int and str names, repeats, self-loops, dangling and
isolated nodes, a DiGraph's empty slots, personalization by name, threads
1..8). The format is read here from its documented table, with a pure-Python
copy of its hash, so the file and docs/file-format.md cannot drift apart; and
every kind of damage is a ValueError naming the file and the damage.
"""

from __future__ import annotations

import gc
import os
import random
import struct

import numpy as np
import pytest

from norvane import DiGraph, Ranker

MASK = 2**64 - 1
P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                      0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5)
HEADER = struct.Struct("<8sIIQII10Q")  # the fields before the section table
SECTIONS = ("flags", "dangling", "row_offsets", "sources", "shares", "names", "name_bytes",
            "name_index")


def rotl(x: int, r: int) -> int:
    return ((x << r) | (x >> (64 - r))) & MASK


def lane(acc: int, word: int) -> int:
    return rotl((acc + word * P2) & MASK, 31) * P1 & MASK


def format_hash(data: bytes, seed: int) -> int:
    """The format's 64-bit hash as docs/file-format.md defines it."""
    n, p, h = len(data), 0, 0
    if n >= 32:
        v = [(seed + P1 + P2) & MASK, (seed + P2) & MASK, seed, (seed - P1) & MASK]
        while n - p >= 32:
            words = struct.unpack_from("<4Q", data, p)
            v = [lane(a, w) for a, w in zip(v, words)]
            p += 32
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & MASK
    else:
        h = (seed + P5) & MASK
    h = (h + n) & MASK
    while n - p >= 8:
        h ^= lane(0, struct.unpack_from("<Q", data, p)[0])
        h = (rotl(h, 27) * P1 + P4) & MASK
        p += 8
    while p < n:
        h ^= data[p] * P5 & MASK
        h = rotl(h, 11) * P1 & MASK
        p += 1
    h ^= h >> 33
    h = h * P2 & MASK
    h ^= h >> 29
    h = h * P3 & MASK
    return h ^ (h >> 32)


def section_hash(data: bytes, index: int) -> int:
    block = 1 << 20
    blocks = [format_hash(data[i:i + block], b) for b, i in enumerate(range(0, len(data), block))]
    return format_hash(struct.pack(f"<{len(blocks)}Q", *blocks), index)


def read_header(data: bytes) -> dict:
    """The header's fields and section table by the documented offsets."""
    (magic, version, header_bytes, order, flags, reserved, slots, nodes, entries, dangling,
     padding, name_bytes, table, file_size, block, reserved64) = HEADER.unpack_from(data, 0)
    sections = [struct.unpack_from("<3Q", data, 112 + 24 * i) for i in range(8)]
    (stored_hash,) = struct.unpack_from("<Q", data, 304)
    return dict(magic=magic, version=version, header_bytes=header_bytes, order=order, flags=flags,
                reserved=(reserved, reserved64), slots=slots, nodes=nodes, entries=entries,
                dangling=dangling, padding=padding, name_bytes=name_bytes, table=table,
                file_size=file_size, block=block, sections=dict(zip(SECTIONS, sections)),
                hash=stored_hash)


def reseal(data: bytearray) -> None:
    """The header hash made right again after a change to the header."""
    struct.pack_into("<Q", data, 304, format_hash(bytes(data[:304]), 0))


def random_edges(seed: int, names: str, n_nodes: int = 30, n_edges: int = 90):
    """Edges with repeats, self-loops and dangling nodes (sources from two
    thirds of the pool), and weights."""
    rng = random.Random(seed)
    pool = (rng.sample(range(-10**15, 10**15), n_nodes) if names == "int"
            else [f"n{rng.randrange(10**6)}é" for _ in range(n_nodes)])
    pool = list(dict.fromkeys(pool))
    sources = pool[: 2 * len(pool) // 3]
    src = [rng.choice(sources) for _ in range(n_edges)]
    tgt = [u if rng.random() < 0.1 else rng.choice(pool) for u in src]
    src += src[:10]
    tgt += tgt[:10]
    weight = [rng.choice([0.5, 1.0, 3.0]) for _ in src]
    return src, tgt, weight, pool


def ranker_of(kind: str, seed: int) -> Ranker:
    names = "str" if "str" in kind else "int"
    src, tgt, weight, pool = random_edges(seed, names)
    if kind.startswith("digraph"):
        graph = DiGraph()
        graph.add_nodes_from(pool[-3:])  # isolated, maybe
        for u, v, w in zip(src, tgt, weight):
            graph.add_edge(u, v, weight=w)
        if kind.endswith("gaps"):  # empty slots where nodes were
            for name in pool[:4]:
                if name in graph:
                    graph.remove_node(name)
        return Ranker(graph, threads=2)
    return Ranker.from_arrays(np.array(src) if names == "int" else src,
                              np.array(tgt) if names == "int" else tgt,
                              np.array(weight) if "weighted" in kind else None,
                              nodes=pool[-3:], threads=2)


KINDS = ["digraph_int", "digraph_str", "digraph_str_gaps", "digraph_int_gaps", "compact_int",
         "compact_str_weighted", "compact_int_weighted"]


def scores_of(result) -> dict:
    names, scores = result.to_numpy()
    return dict(zip(names.tolist(), scores.tolist()))


def same_scores(a, b) -> bool:
    """Equal bits by name (a NaN or -0.0 would need more than ==)."""
    sa, sb = scores_of(a), scores_of(b)
    return sa.keys() == sb.keys() and all(
        struct.pack("<d", sa[k]) == struct.pack("<d", sb[k]) for k in sa)


@pytest.fixture
def saved(tmp_path):
    def save(ranker: Ranker, name: str = "graph.nvr"):
        path = tmp_path / name
        ranker.save(path)
        return path
    return save


@pytest.mark.parametrize("kind", KINDS)
def test_opened_ranker_ranks_bit_for_bit(kind, saved):
    ranker = ranker_of(kind, seed=len(kind))
    path = saved(ranker)
    names = scores_of(ranker.run())
    seeds = list(names)[:3]
    mapping = {name: float(i + 1) for i, name in enumerate(list(names)[-4:])}
    want = [ranker.run(), ranker.run(personalization=seeds, tol=1e-12),
            ranker.run(personalization=mapping, dangling_weight=seeds[:1])]
    want_many = ranker.run_many([seeds, mapping])
    for threads in range(1, 9):
        opened = Ranker.open(path, threads=threads)
        # A count beyond the usable cores is capped at them.
        assert (opened.node_count, opened.slot_count, opened.edge_count, opened.threads) == (
            ranker.node_count, ranker.slot_count, ranker.edge_count,
            min(threads, len(os.sched_getaffinity(0))))
        got = [opened.run(), opened.run(personalization=seeds, tol=1e-12),
               opened.run(personalization=mapping, dangling_weight=seeds[:1])]
        for a, b in zip(want + want_many, got + opened.run_many([seeds, mapping])):
            assert same_scores(a, b)
            assert (a.iterations, a.converged, a.error_bound) == (b.iterations, b.converged,
                                                                  b.error_bound)
        assert got[1].top(5) == want[1].top(5)


@pytest.mark.parametrize("kind", ["digraph_str_gaps", "compact_int_weighted"])
def test_file_matches_its_documented_layout(kind, saved):
    ranker = ranker_of(kind, seed=3)
    data = saved(ranker).read_bytes()
    header = read_header(data)
    assert header["magic"] == b"\x93NORVANE" and header["version"] == 1
    assert (header["header_bytes"], header["order"], header["block"]) == (312, 0x0102030405060708,
                                                                           1 << 20)
    assert header["reserved"] == (0, 0) and header["padding"] == 256
    assert header["hash"] == format_hash(data[:304], 0)
    assert (header["slots"], header["nodes"]) == (ranker.slot_count, ranker.node_count)
    assert header["entries"] == ranker.edge_count and header["file_size"] == len(data)
    assert header["flags"] & 2 == (2 if "str" in kind else 0)
    assert not any(data[312:4096])
    end = 4096
    for index, (name, (offset, size, stored)) in enumerate(header["sections"].items()):
        assert offset == (end + 63) // 64 * 64 if index else offset == 4096
        assert not any(data[end:offset])
        assert stored == section_hash(data[offset:offset + size], index), name
        end = offset + size
    assert end == len(data)
    offset, size, _ = header["sections"]["names"]
    if "str" in kind:
        offsets = np.frombuffer(data, np.int64, header["slots"] + 1, offset)
        start, size_bytes, _ = header["sections"]["name_bytes"]
        texts = [data[start + a:start + b].decode() for a, b in zip(offsets[:-1], offsets[1:])]
    else:
        texts = np.frombuffer(data, np.int64, header["slots"], offset).tolist()
    start, size, _ = header["sections"]["flags"]
    live = list(data[start:start + size])
    assert [t for t, flag in zip(texts, live) if flag] == list(scores_of(ranker.run()))
    assert {t for t, flag in zip(texts, live) if not flag} <= {"", 0}
    assert live.count(0) == ranker.slot_count - ranker.node_count


def test_results_outlive_the_ranker_and_the_file(saved):
    path = saved(ranker_of("compact_str_weighted", 1))
    opened = Ranker.open(path)
    result = opened.run()
    names = opened.run()  # a second result, whose names are not yet made
    want, top = scores_of(result), result.top(3)
    del opened
    gc.collect()
    os.unlink(path)
    assert scores_of(result) == want and scores_of(names) == want
    assert names.top(3) == top and names.scores == want


def test_save_replaces_atomically_and_open_rankers_keep_their_file(saved, tmp_path):
    first = ranker_of("compact_int", 1)
    path = saved(first)
    opened = Ranker.open(path)
    before = scores_of(opened.run())
    saved(ranker_of("digraph_str", 2))  # over it, while it is mapped
    assert scores_of(opened.run()) == before
    assert same_scores(Ranker.open(path).run(), ranker_of("digraph_str", 2).run())
    assert sorted(os.listdir(tmp_path)) == ["graph.nvr"]  # no temporary left


def test_save_into_a_missing_directory_is_an_oserror(tmp_path):
    with pytest.raises(FileNotFoundError):
        ranker_of("compact_int", 1).save(tmp_path / "missing" / "graph.nvr")
    assert os.listdir(tmp_path) == []


def test_a_ranker_of_a_ranker_file_saves_the_same_file(saved):
    path = saved(ranker_of("compact_str_weighted", 4))
    again = saved(Ranker.open(path), "again.nvr")
    assert again.read_bytes() == path.read_bytes()


@pytest.mark.parametrize("nodes, error, message", [
    ([("a", 1), ("b", 2)], TypeError, "cannot save node ('a', 1), a tuple"),
    (["a", 1], TypeError, "cannot save node 1, a int, beside node 'a', a str"),
    ([2, True], TypeError, "cannot save node True, a bool"),
    ([1, 2**70], OverflowError, "cannot save node 1180591620717411303424"),
    ([1.5, 2.5], TypeError, "cannot save node 1.5, a float"),
])
def test_names_a_file_cannot_hold_are_refused(nodes, error, message, tmp_path):
    graph = DiGraph()
    graph.add_edge(nodes[0], nodes[1])
    with pytest.raises(error) as caught:
        Ranker(graph).save(tmp_path / "graph.nvr")
    assert message in str(caught.value)
    assert os.listdir(tmp_path) == []


def flip(offset):
    def damage(data: bytearray, header: dict) -> None:
        data[offset(header) if callable(offset) else offset] ^= 0x10
    return damage


def header_field(fmt: str, at: int, value):
    def damage(data: bytearray, header: dict) -> None:
        struct.pack_into(fmt, data, at, value)
        reseal(data)
    return damage


def section_start(name):
    return lambda header: header["sections"][name][0]


# (damage, the message's words, caught without verify)
DAMAGE = {
    "foreign": (lambda d, h: d.__setitem__(slice(0, 8), b"1 2\n3 4\n"), "not a norvane ranker file", True),
    "empty": (lambda d, h: d.__delitem__(slice(0, None)), "not a norvane ranker file", True),
    "half a header": (lambda d, h: d.__delitem__(slice(100, None)), "truncated", True),
    "truncated": (lambda d, h: d.__delitem__(slice(len(d) - 8, None)), "truncated", True),
    "longer": (lambda d, h: d.extend(b"\0" * 64), "bytes", True),
    "future version": (header_field("<I", 8, 2), "format version 2 is newer", True),
    "other byte order": (header_field("<Q", 16, 0x0807060504030201), "byte order", True),
    "header byte": (flip(40), "header checksum mismatch", True),
    "header gap": (flip(1000), "is not zero", True),
    "hostile count": (header_field("<Q", 48, 2**63), "section", True),
    "overflowing count": (header_field("<Q", 48, 2**64 - 100), "overflow", True),
    "section outside": (header_field("<Q", 112 + 24 * 4, 2**40), "section shares", True),
    "flags byte": (flip(section_start("flags")), "checksum mismatch in section flags", False),
    "source byte": (flip(section_start("sources")), "checksum mismatch in section sources", False),
    "share byte": (flip(lambda h: h["sections"]["shares"][0] + 5), "section shares", False),
    "name byte": (flip(section_start("name_bytes")), "checksum mismatch in section name bytes", False),
    "last byte": (lambda d, h: d.__setitem__(-1, d[-1] ^ 1), "checksum mismatch in section name index", False),
}


@pytest.mark.parametrize("damage", list(DAMAGE), ids=list(DAMAGE))
def test_damaged_files_are_a_value_error_naming_file_and_damage(damage, saved):
    path = saved(ranker_of("compact_str_weighted", 5))
    data = bytearray(path.read_bytes())
    change, message, without_verify = DAMAGE[damage]
    change(data, read_header(bytes(data)))
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError) as caught:
        Ranker.open(path)
    assert str(caught.value).startswith(f"{path}: ") and message in str(caught.value)
    if without_verify:
        with pytest.raises(ValueError, match="^" + str(path)):
            Ranker.open(path, verify=False)
    else:
        Ranker.open(path, verify=False)  # the header alone is sound


def test_open_refuses_what_is_not_a_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        Ranker.open(tmp_path / "missing.nvr")
    with pytest.raises(IsADirectoryError):
        Ranker.open(tmp_path)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        Ranker.open(tmp_path / "missing.nvr", threads=0)


def test_opened_ranker_answers_as_a_compact_one(saved):
    ranker = ranker_of("compact_int", 6)
    path = saved(ranker)
    opened = Ranker.open(path, verify=False)
    assert opened.nbytes == os.path.getsize(path)
    assert opened.graph is None and not opened.stale
    opened.refresh()
    result = opened.run()
    names, _ = result.to_numpy()
    assert names.dtype == np.int64
    with pytest.raises(KeyError):
        opened.run(personalization=["no such node"])
    seed = {int(names[0]): 1.0, int(names[-1]): 2.0}
    assert same_scores(opened.run(personalization=seed), ranker.run(personalization=seed))

