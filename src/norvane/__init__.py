"""PageRank over weighted directed graphs, in native code.

``from norvane import DiGraph, run_pagerank`` gives the graph type (from
``norvane.di_graph``) and the exact low-level ranking (from
``norvane.pagerank``); ``rank``, ``Ranker`` and ``PageRankResult`` come from
the engine, ``norvane.engine``; ``hits``, ``eigenvector_centrality`` and
``katz_centrality`` from ``norvane.link_analysis``.
"""

from typing import TYPE_CHECKING, Any

__version__ = "0.1.0"

# Every name loads its module on first use. Importing norvane itself loads no
# extension: the engine brings numpy, which the graph and run_pagerank do
# without and which a second interpreter in the process cannot load, and
# norvane.pagerank reports its own refusal of a second interpreter.
_LAZY_NAMES = {
    "DiGraph": "norvane.di_graph",
    "DiNode": "norvane.di_graph",
    "DiEdge": "norvane.di_graph",
    "run_pagerank": "norvane.pagerank",
    "PageRankResult": "norvane.engine",
    "Ranker": "norvane.engine",
    "rank": "norvane.engine",
    "hits": "norvane.link_analysis",
    "eigenvector_centrality": "norvane.link_analysis",
    "katz_centrality": "norvane.link_analysis",
}

__all__ = ["DiEdge", "DiGraph", "DiNode", "PageRankResult", "Ranker", "eigenvector_centrality", "hits",
           "katz_centrality", "rank", "run_pagerank"]

if TYPE_CHECKING:
    from norvane.di_graph import DiEdge, DiGraph, DiNode
    from norvane.engine import PageRankResult, Ranker, rank
    from norvane.link_analysis import eigenvector_centrality, hits, katz_centrality
    from norvane.pagerank import run_pagerank


def __getattr__(name: str) -> Any:
    module_name = _LAZY_NAMES.get(name)
    if module_name is None:
        raise AttributeError(f"module 'norvane' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module_name), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    # The public names only: not the helpers above, nor the submodules an
    # import happened to load.
    return sorted([*__all__, "__version__"])
