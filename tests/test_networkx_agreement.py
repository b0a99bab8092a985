"""run_pagerank against networkx's pagerank on random weighted graphs.

What differs, and why the cases below still agree:
- networkx divides nstart, personalization and dangling by the sum of their
  values over the graph's nodes; run_pagerank divides by the sum of all the
  mapping's values.  Every mapping here has only node keys, so the two sums
  are the same.
- networkx stops on the same rule, summed |change| < N * tol with N the node
  count, but raises PowerIterationFailedConvergence at max_iter where
  run_pagerank returns the last iterate.
- networkx multiplies by 1 / out-weight sum where run_pagerank divides by it,
  and sums in another order, so the iterates differ in the last bits and the
  two may stop a few iterations apart.  At tol 1e-15 with at most 40 nodes
  both are within N * tol * alpha / (1 - alpha) < 4e-13 of the fixed point.
- Neither renormalises the result.
"""

import math

import networkx as nx
import pytest

from norvane.pagerank import run_pagerank
from pagerank_helpers import random_pair

TIGHT = {"tol": 1e-15, "max_iter": 5000}


def preference(rng, nodes, zeros=0.3):
    """Positive weights for most nodes, missing (weight 0) for some."""
    weights = {node: rng.uniform(0.1, 3.0) for node in nodes if rng.random() >= zeros}
    weights.setdefault(nodes[0], 1.0)
    return weights


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("alpha", [0.5, 0.85, 0.9])
@pytest.mark.parametrize("given", ["", "p", "n", "d", "pd", "npd"])
def test_agrees_with_networkx(seed, alpha, given):
    graph, reference, rng = random_pair(seed)
    nodes = list(reference)
    ours, theirs = {}, {}
    if "n" in given:
        ours["init_score"] = theirs["nstart"] = preference(rng, nodes, zeros=0.0)
    if "p" in given:
        ours["personalization"] = theirs["personalization"] = preference(rng, nodes)
    if "d" in given:
        ours["dangling_weight"] = theirs["dangling"] = preference(rng, nodes)
    expected = nx.pagerank(reference, alpha=alpha, weight="weight", **TIGHT, **theirs)
    scores = run_pagerank(graph, alpha=alpha, **TIGHT, **ours)
    assert list(scores) == graph.nodes()
    assert set(scores) == set(expected)
    for node, score in scores.items():
        assert abs(score - expected[node]) <= 1e-12, (node, score, expected[node])


def test_stops_silently_where_networkx_raises():
    graph, reference, rng = random_pair(3)
    personalization = preference(rng, list(reference))
    with pytest.raises(nx.PowerIterationFailedConvergence):
        nx.pagerank(reference, personalization=personalization, max_iter=3, tol=1e-12)
    # networkx's third iterate: one iteration per call (tol = inf stops after
    # the first), each call starting from the last result
    iterate = None
    for _ in range(3):
        iterate = nx.pagerank(reference, personalization=personalization, max_iter=1,
                              tol=math.inf, nstart=iterate)
    scores = run_pagerank(graph, personalization=personalization, max_iter=3, tol=1e-12)
    assert set(scores) == set(iterate)
    for node, score in scores.items():
        assert abs(score - iterate[node]) <= 1e-12
    # and it is not yet the converged ranking
    converged = run_pagerank(graph, personalization=personalization, **TIGHT)
    assert max(abs(scores[n] - converged[n]) for n in scores) > 1e-6
