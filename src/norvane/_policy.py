"""Ranking policy for every front end: the defaults, the stopping rule, what a
weight vector is divided by, the check on its total and the texts of the two
warnings (a tol too large for the graph, a run that max_iter ended).

Three rule sets share the stopping rule (stop once the summed absolute change
of one iteration is below node_count * tol) and part on the weight vectors:

- ``RUN_PAGERANK``: ``norvane.run_pagerank``'s own, kept in its native code:
  a mapping is divided by the sum of all its values, keys that are not nodes
  included, and nothing is checked beyond that division.
- ``ENGINE``: ``norvane.rank`` and ``Ranker`` (and ``norvane.spark`` and the
  command line, which follow them): divided by the sum over the graph's
  nodes, which must be a positive finite number. A name that is not a node
  raises ``UnknownName`` unless the caller leaves such names out.
- ``NETWORKX``: the networkx backend, as ``networkx.pagerank`` does it:
  divided by the sum over the graph's nodes, unchecked but for a
  personalization that sums to zero.

In all three a vector that is not given is 1 / node count at every node, and
a dangling vector that is not given is the personalization vector.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import numpy as np

__all__ = ["ALPHA", "MAX_ITER", "TOL", "RuleSet", "RUN_PAGERANK", "ENGINE", "NETWORKX",
           "Voice", "PYTHON", "COMMAND_LINE", "SPARK", "check_total", "UnknownName",
           "unknown_name_reason", "threshold", "converged", "tol_is_vacuous", "suggested_tol",
           "suggested_max_iter", "stopped_by_max_iter", "vacuous_tol_warning", "unconverged_warning",
           "unconverged_columns_warning", "warn"]

ALPHA = 0.85
MAX_ITER = 100
TOL = 1e-6


def threshold(node_count: int, tol: float) -> float:
    """What the summed change of an iteration is compared with."""
    return node_count * tol


def converged(change: float, limit: float) -> bool:
    # Written so that a change that is not a number never converges.
    return limit > change


def tol_is_vacuous(node_count: int, tol: float) -> bool:
    """True when the first iteration always meets the stopping rule: the
    summed change of vectors that each sum to 1 is at most 2."""
    return threshold(node_count, tol) >= 2.0


def suggested_tol(node_count: int) -> float:
    # A threshold of 1e-4 in all keeps the result well below the scores' size.
    return min(1e-10, 10.0 ** math.floor(math.log10(1e-4 / node_count)))


def suggested_max_iter(max_iter: int) -> int:
    return max(10 * max_iter, 1000)


def stopped_by_max_iter(has_converged: bool, iterations: int, max_iter: int) -> bool:
    """True when max_iter, not the stopping rule, ended a run that iterated."""
    return not has_converged and max_iter > 0 and iterations >= max_iter


def check_total(what: str, total: float, nodes: str = "the graph's nodes") -> None:
    """A weight vector's total over the nodes must be a positive finite number:
    dividing by anything else gives no weights at all."""
    if not (total > 0.0 and math.isfinite(total)):
        raise ValueError(f"{what}: the weights of {nodes} sum to {total!r}; "
                         "the sum must be a positive finite number")


class UnknownName(KeyError):
    """A weight vector names something that is not a node of the graph. Every
    front end refuses such a name unless told to leave it out (``strict=False``,
    ``--lenient``), and then leaves it out of the sum too. ``what`` is the
    vector, ``name`` the name, so a front end can say it in its own words."""

    def __init__(self, what: str, name: object) -> None:
        super().__init__(f"{what}: {unknown_name_reason(name, 'strict=False')}")
        self.what = what
        self.name = name


def unknown_name_reason(name: object, lenient: str) -> str:
    """Why a name is refused, with the option (lenient) that leaves it out."""
    return f"{name!r} is not a node of the graph ({lenient} leaves such names out)"


@dataclass(frozen=True)
class RuleSet:
    """What one family of front ends divides a weight vector by, and which
    totals it refuses. ``normalise`` takes the vector's weights at the
    graph's nodes (0.0 elsewhere) and divides them in place."""

    name: str
    # The divisor is the sum of every value given, names that are not nodes
    # included, rather than the sum of the weights at the nodes.
    divides_by_every_value: bool
    # A total that is not a positive finite number raises ValueError.
    checks_total: bool
    # The vectors whose zero total raises ZeroDivisionError, as the division does;
    # any other total is divided by as it is.
    zero_total_fails: frozenset[str]

    def threshold(self, node_count: int, tol: float) -> float:
        return threshold(node_count, tol)

    def converged(self, change: float, limit: float) -> bool:
        return converged(change, limit)

    def normalise(self, weights: np.ndarray, what: str,
                  every_value_total: float | None = None) -> np.ndarray:
        if self.divides_by_every_value:
            if every_value_total is None:
                raise TypeError(f"the {self.name} rule divides by the sum of every value given")
            total = every_value_total
        else:
            # One pairwise sum in slot order: the same total whatever order the weights came in.
            total = float(weights.sum())
        if self.checks_total:
            check_total(what, total)
            weights /= total
            return weights
        if total == 0 and what in self.zero_total_fails:
            raise ZeroDivisionError(f"{what}: the weights sum to zero")
        import numpy as np  # not at the top: the command line starts without it

        # An unchecked total may be 0.0, infinite or NaN: the quotients say so, silently.

        with np.errstate(divide="ignore", invalid="ignore"):
            weights /= total
        return weights


RUN_PAGERANK = RuleSet("run_pagerank", divides_by_every_value=True, checks_total=False,
                       zero_total_fails=frozenset({"init_score", "personalization",
                                                   "dangling_weight"}))
ENGINE = RuleSet("engine", divides_by_every_value=False, checks_total=True,
                 zero_total_fails=frozenset())
NETWORKX = RuleSet("networkx", divides_by_every_value=False, checks_total=False,
                   zero_total_fails=frozenset({"personalization"}))


# ---- Warnings ---------------------------------------------------------------

@dataclass(frozen=True)
class Voice:
    """How one front end words the two warnings: its openings, and how it
    names the options (keyword arguments in Python, options on the command
    line) in the advice that follows."""

    # Fields: tol, nodes, threshold.
    vacuous_opening: str
    # Fields: max_iter, change, threshold.
    unconverged_opening: str
    pass_tol: str
    more_iterations: str
    tol: str
    silenced: str


_LAST_CHANGE = "the last change was {change:.3g}, the threshold node_count * tol = {threshold:.3g}"
_VACUOUS = " on {nodes} nodes makes the threshold node_count * tol = {threshold:.3g} >= 2"

PYTHON = Voice(
    vacuous_opening="tol={tol!r}" + _VACUOUS,
    unconverged_opening="the iteration did not converge in max_iter={max_iter} iterations: "
                        + _LAST_CHANGE,
    pass_tol="tol={:.0e}", more_iterations="max_iter (say max_iter={})", tol="tol",
    silenced=" (warn=False silences this)")
COMMAND_LINE = Voice(
    vacuous_opening="--tol {tol!r}" + _VACUOUS,
    unconverged_opening="not converged in --max-iter {max_iter} iterations",
    pass_tol="--tol {:.0e}", more_iterations="--max-iter (say {})", tol="--tol", silenced="")
SPARK = Voice(
    vacuous_opening="node_count * tol = {threshold!r} is 2 or more",
    unconverged_opening="stopped after max_iter={max_iter} iterations unconverged: "
                        + _LAST_CHANGE,
    pass_tol=PYTHON.pass_tol, more_iterations=PYTHON.more_iterations, tol=PYTHON.tol,
    silenced=PYTHON.silenced)


def vacuous_tol_warning(voice: Voice, node_count: int, tol: float) -> str | None:
    """The warning for a tol the first iteration always meets; None when tol is usable."""
    if not tol_is_vacuous(node_count, tol):
        return None
    opening = voice.vacuous_opening.format(tol=tol, nodes=node_count,
                                           threshold=threshold(node_count, tol))
    return (f"{opening}, which the first iteration always meets: the run stops after one step "
            f"whatever the scores; pass {voice.pass_tol.format(suggested_tol(node_count))} "
            f"or smaller{voice.silenced}")


def _more_work(voice: Voice, max_iter: int) -> str:
    return (f"pass a larger {voice.more_iterations.format(suggested_max_iter(max_iter))} "
            f"or a larger {voice.tol}{voice.silenced}")


def unconverged_warning(voice: Voice, max_iter: int, change: float, limit: float) -> str:
    """The warning for a run that max_iter ended before the stopping rule."""
    opening = voice.unconverged_opening.format(max_iter=max_iter, change=change, threshold=limit)
    return f"{opening}; {_more_work(voice, max_iter)}"


def unconverged_columns_warning(stopped: list[int], count: int, max_iter: int) -> str:
    """The warning for the columns of one batch of runs that max_iter ended."""
    listed = ", ".join(map(str, stopped[:10])) + (", ..." if len(stopped) > 10 else "")
    return (f"{len(stopped)} of {count} vectors did not converge in max_iter={max_iter} "
            f"iterations (columns {listed}); {_more_work(PYTHON, max_iter)}")


def warn(text: str, stacklevel: int) -> None:
    """UserWarning with text; stacklevel counts from the caller of warn."""
    warnings.warn(text, UserWarning, stacklevel=stacklevel + 1)
