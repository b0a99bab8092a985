"""PageRank over weighted directed graphs, in native code.

``norvane.di_graph`` holds the graph type ``DiGraph``; ``norvane.pagerank``
holds ``run_pagerank``.
"""

from typing import TYPE_CHECKING, Any

__version__ = "0.1.0"

# The engine (norvane.engine) loads on first use of its names: it brings numpy,
# which the graph and run_pagerank do without and which a second interpreter
# in the process cannot load.
_ENGINE_NAMES = ("PageRankResult", "Ranker", "rank")

if TYPE_CHECKING:
    from norvane.engine import PageRankResult, Ranker, rank


def __getattr__(name: str) -> Any:
    if name in _ENGINE_NAMES:
        from norvane import engine

        value = getattr(engine, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'norvane' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *_ENGINE_NAMES})
