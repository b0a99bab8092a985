"""Benchmark inputs: R-MAT graphs and the SNAP edge lists, as cached edge-list files.

Every tool reads the same file, so each graph is written once in the one form
that all the readers accept: "u v" per line, ids 0..n-1 with no gaps (so that
readers which size the graph by the largest id make no isolated nodes), single
spaces, LF line ends, no comments. The edge order of the source is kept.
Beside each file an .npz holds the same edges as arrays.
"""

from __future__ import annotations

import gzip
import json
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
CACHE_DIR = BENCH_DIR / "cache"
# The SNAP graphs sit beside the repository (../shared/data) unless NORVANE_SNAP_DIR says otherwise.
SNAP_DIR = Path(os.environ.get("NORVANE_SNAP_DIR") or BENCH_DIR.parents[1] / "shared" / "data")

# Graph500 Kronecker parameters; d = 1 - a - b - c = 0.05.
RMAT_A, RMAT_B, RMAT_C = 0.57, 0.19, 0.19
RMAT_EDGE_FACTOR = 16
RMAT_SEED = 20240601
# Bump when the generator or the file layout changes, so stale caches are not reused.
FORMAT_VERSION = 1

SNAP_FILES = ("email-Eu-core.txt.gz", "Wiki-Vote.txt", "p2p-Gnutella31.txt", "soc-Slashdot0902.txt.gz")


@dataclass(frozen=True)
class GraphFile:
    name: str          # short label used in tables
    kind: str          # "rmat" or "snap"
    path: Path         # canonical edge list
    arrays: Path       # .npz with src, dst (int64) and n
    nodes: int
    edges: int
    self_loops: int
    dangling: int      # nodes without out-edges (a self-loop is an out-edge)

    @property
    def meta(self) -> dict:
        return {"name": self.name, "kind": self.kind, "path": str(self.path), "arrays": str(self.arrays),
                "nodes": self.nodes, "edges": self.edges, "self_loops": self.self_loops,
                "dangling": self.dangling}


def rmat_edges(scale: int, edge_factor: int = RMAT_EDGE_FACTOR, seed: int = RMAT_SEED,
               chunk: int = 1 << 22) -> tuple[np.ndarray, np.ndarray]:
    """Raw R-MAT edge list (self-loops and duplicates still in), vertex labels permuted."""
    rng = np.random.default_rng(seed)
    n = 1 << scale
    m = edge_factor * n
    ab = RMAT_A + RMAT_B
    c_norm = RMAT_C / (1.0 - ab)
    a_norm = RMAT_A / ab
    src = np.empty(m, dtype=np.int64)
    dst = np.empty(m, dtype=np.int64)
    for lo in range(0, m, chunk):
        hi = min(m, lo + chunk)
        u = np.zeros(hi - lo, dtype=np.int64)
        v = np.zeros(hi - lo, dtype=np.int64)
        for level in range(scale):
            row_bit = rng.random(hi - lo) > ab
            col_bit = rng.random(hi - lo) > np.where(row_bit, c_norm, a_norm)
            u |= row_bit.astype(np.int64) << level
            v |= col_bit.astype(np.int64) << level
        src[lo:hi] = u
        dst[lo:hi] = v
    # As the Graph500 generator does: without the permutation the hubs sit at the
    # lowest ids and every tool gets an unrealistically cache-friendly layout.
    label = rng.permutation(n)
    return label[src], label[dst]


def simplify(src: np.ndarray, dst: np.ndarray, width: int) -> tuple[np.ndarray, np.ndarray]:
    """Drops self-loops and repeated edges, keeping each first occurrence in order."""
    keep = src != dst
    src, dst = src[keep], dst[keep]
    _, first = np.unique(src * (np.int64(1) << width) + dst, return_index=True)
    first.sort()
    return src[first], dst[first]


def renumber(src: np.ndarray, dst: np.ndarray) -> tuple[np.ndarray, np.ndarray, int]:
    """Maps the ids that occur to 0..n-1, keeping their relative order."""
    ids = np.unique(np.concatenate([src, dst]))
    return np.searchsorted(ids, src), np.searchsorted(ids, dst), int(ids.size)


def write_edgelist(path: Path, src: np.ndarray, dst: np.ndarray, chunk: int = 1 << 20) -> None:
    tmp = path.with_suffix(path.suffix + ".tmp")
    with open(tmp, "w", encoding="ascii", newline="\n") as out:
        for lo in range(0, src.size, chunk):
            s = src[lo:lo + chunk].tolist()
            d = dst[lo:lo + chunk].tolist()
            out.write("".join(f"{a} {b}\n" for a, b in zip(s, d)))
    os.replace(tmp, path)


def read_snap(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """Parses a SNAP edge list: '#' comments, any whitespace, CRLF, maybe no final newline."""
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rb") as f:
        data = f.read()
    tokens = []
    for line in data.splitlines():
        if not line.strip() or line.lstrip().startswith(b"#"):
            continue
        parts = line.split()
        tokens.append(parts[0])
        tokens.append(parts[1])
    pairs = np.array(tokens, dtype=np.int64).reshape(-1, 2)
    return pairs[:, 0].copy(), pairs[:, 1].copy()


def _stats(src: np.ndarray, dst: np.ndarray, n: int) -> dict:
    has_out = np.zeros(n, dtype=bool)
    has_out[src] = True
    return {"nodes": n, "edges": int(src.size), "self_loops": int(np.count_nonzero(src == dst)),
            "dangling": int(n - np.count_nonzero(has_out))}


def _cached(stem: str, name: str, kind: str, build) -> GraphFile:
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    path = CACHE_DIR / f"{stem}.txt"
    arrays = CACHE_DIR / f"{stem}.npz"
    meta_path = CACHE_DIR / f"{stem}.json"
    if path.exists() and arrays.exists() and meta_path.exists():
        meta = json.loads(meta_path.read_text())
    else:
        src, dst, n = build()
        np.savez(arrays, src=src, dst=dst, n=np.int64(n))
        write_edgelist(path, src, dst)
        meta = _stats(src, dst, n)
        meta_path.write_text(json.dumps(meta))
    return GraphFile(name=name, kind=kind, path=path, arrays=arrays, **meta)


def rmat_graph(scale: int) -> GraphFile:
    def build():
        src, dst = simplify(*rmat_edges(scale), width=scale)
        return renumber(src, dst)
    stem = f"rmat-s{scale}-ef{RMAT_EDGE_FACTOR}-seed{RMAT_SEED}-v{FORMAT_VERSION}"
    return _cached(stem, f"rmat-{scale}", "rmat", build)


def snap_graphs(names: tuple[str, ...] = SNAP_FILES) -> list[GraphFile]:
    """The SNAP graphs that are present; an empty list when the folder is missing."""
    graphs = []
    for file_name in names:
        source = SNAP_DIR / file_name
        if not source.is_file():
            continue
        label = file_name.split(".")[0]

        def build(source=source):
            return renumber(*read_snap(source))
        graphs.append(_cached(f"snap-{label}-v{FORMAT_VERSION}", label, "snap", build))
    return graphs


def load_arrays(graph_arrays: str | Path) -> tuple[np.ndarray, np.ndarray, int]:
    with np.load(graph_arrays) as z:
        return z["src"], z["dst"], int(z["n"])
