"""PageRank over weighted directed graphs, in native code.

``norvane.di_graph`` holds the graph type ``DiGraph``; ``norvane.pagerank``
holds ``run_pagerank``.
"""

__version__ = "0.1.0"
