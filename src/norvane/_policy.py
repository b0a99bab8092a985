"""Ranking policy for every front end: the defaults, the stopping rules and
the error bound, what a weight vector is divided by, the check on its total
and the texts of the warnings (a tol too large for the graph, an accuracy the
bound cannot reach, a run that max_iter ended).

Two stopping rules. ``norvane.rank``, ``Ranker``, ``norvane.spark.rank`` and
the command line stop, by default, once the error bound of the scores (see
``error_bound``) meets the requested ``accuracy``; ``change_limit`` turns that
accuracy into a limit on the summed change, so the native iteration itself is
the one ``run_pagerank`` runs. Given ``tol`` instead, they stop as
``run_pagerank`` and networkx do: once the summed absolute change of one
iteration is below node_count * tol.

Three rule sets share the tol rule and part on the weight vectors:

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
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import numpy as np

__all__ = ["ALPHA", "MAX_ITER", "TOL", "ACCURACY", "stopping_rule", "error_bound",
           "change_limit", "accuracy_floor", "rounding_headroom", "unreachable_accuracy_warning",
           "unmet_accuracy_warning", "native_tol", "norm_upper_bound", "check_alpha", "rule_unmet", "rule_warning",
           "shown_tol", "nominal_limit", "nominal_bound", "rule_converged", "start_warning",
           "end_warning", "RuleSet", "RUN_PAGERANK", "ENGINE", "NETWORKX",
           "Voice", "PYTHON", "COMMAND_LINE", "SPARK", "check_total", "UnknownName",
           "unknown_name_reason", "threshold", "converged", "tol_is_vacuous", "suggested_tol",
           "suggested_max_iter", "stopped_by_max_iter", "vacuous_tol_warning", "unconverged_warning",
           "unconverged_columns_warning", "warn"]

ALPHA = 0.85
# Measured (benchmarks/results/convergence.md): the default accuracy takes at
# most 67 iterations on the benchmark graphs, and at alpha 0.85 never more
# than 100 (the bound falls by alpha per iteration from at most 2 alpha /
# (1 - alpha)); 1000 leaves room for alpha up to 0.98.
MAX_ITER = 1000
# run_pagerank's and networkx's tol; the engine's front ends use it only when given.
TOL = 1e-6
# The L1 distance from the exact scores that a default run certifies. On every
# benchmark graph (R-MAT scales 4 to 22, the SNAP graphs) a tenth of this
# accuracy's precision already gives the top 100 of a run to machine
# precision; and the rounding floor of the bound stays below it up to about
# 4e8 slots.
ACCURACY = 1e-6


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


# ---- The error bound ----------------------------------------------------------
#
# Why it holds. Take the exact map F(x) = alpha P^T x + alpha d(x) w + (1 - alpha) p
# of the arguments given (the graph's weights, the vectors as the caller gave
# them), where column j of P holds the shares w_jk / sum_k w_jk of j's out-edges
# and d(x) is the score on the dangling nodes. Every column of P sums to 1 when
# the edge weights are non-negative, and a dangling column is the dangling
# vector, so ||F(x) - F(y)||_1 <= q ||x - y||_1 with q = alpha max(1, W), W the
# dangling vector's L1 norm: F contracts when q < 1, and the exact PageRank
# vector x* is its one fixed point. An iteration computes x_k = F(x_{k-1}) + e_k,
# e_k its rounding (and the rounding of the vectors' normalisation, folded in),
# so ||x_k - x*|| <= q (||x_k - x_{k-1}|| + ||x_k - x*||) + ||e_k||, that is
#
#     ||x_k - x*||_1 <= (q * change + R) / (1 - q),    R >= ||e_k||_1.
#
# R, with u = 2^-53 and n the slot count (no sum of the iteration has more
# than n terms: a row has one term per source, an out-weight sum one per
# target, the dangling mass one per slot, and the zero padding adds exactly):
# every sum of m terms taken in any order is within gamma_(m-1) = (m-1)u /
# (1 - (m-1)u) of the sum of its terms' magnitudes (Higham, Accuracy and
# Stability of Numerical Algorithms, 2nd ed., sections 3.1 and 4.2), a share is
# one division off its out-weight sum, and a slot's update rounds each of its
# three terms at most four times. Adding up, with X = ||x_{k-1}||_1, P the
# personalization's L1 norm, g = gamma_(n+1) and h = gamma_4 (the shares and
# the row sums each give g alpha X, the dangling mass g alpha X W, normalising
# the two vectors g (1 - alpha) P + g alpha X W, the update h times its terms):
#
#     R <= (1 + g)^2 (2 g + h) alpha X (1 + W) + (1 + g)^2 (g + h) (1 - alpha) P + 2^-1000,
#
# the last term for the products that underflow (fewer than 2^64 of them, each
# off by at most 2^-1075). The change the iteration reports is a sum of n
# rounded magnitudes, so the exact one is at most change / (1 - gamma_n), and
# X <= ||x_k||_1 / (1 - gamma_n) + that. R grows with n: an accuracy below
# R / (1 - q) cannot be certified, however long the run.
#
# It does not hold, and error_bound gives None, when nothing iterated, the
# change is not a finite number, or q >= 1 (alpha = 1, or a dangling vector
# whose L1 norm is 1 / alpha or more). It assumes non-negative shares: a
# negative weight (at a source whose sum is positive) makes a column of P sum
# to more than 1 in magnitude, and the figure is then no bound. The engine's
# snapshot says when it holds such a share (negative_shares); the front ends
# then give no bound.

_UNIT = 2.0 ** -53
_UNDERFLOW = 2.0 ** -1000
# Each figure below is a handful of roundings off the formula it computes.
_OWN_ROUNDING = 16 * _UNIT


def _gamma(terms: int) -> float:
    bound = terms * _UNIT
    return bound / (1.0 - bound) if bound < 0.5 else math.inf


def _contraction(alpha: float, dangling_total: float) -> float:
    return alpha * max(1.0, dangling_total)


def _rounding_parts(alpha: float, slot_count: int, personalization_total: float,
                    dangling_total: float) -> tuple[float, float]:
    """R = slope * X + offset: the rounding of one iteration from a vector of L1 norm X."""
    g = _gamma(slot_count + 1)
    sums = g * (1.0 + g) ** 2
    update = _gamma(4) * (1.0 + g) ** 2
    slope = (sums * 2.0 + update) * alpha * (1.0 + dangling_total)
    offset = (sums + update) * (1.0 - alpha) * personalization_total + _UNDERFLOW
    return slope, offset


def _certifies(alpha: float, *totals: float) -> bool:
    return 0.0 <= alpha < 1.0 and all(map(math.isfinite, totals))


def error_bound(alpha: float, iterations: int, change: float, slot_count: int,
                score_total: float, personalization_total: float,
                dangling_total: float) -> float | None:
    """An upper bound on the L1 distance between the scores of a run and the
    exact PageRank vector of its arguments (see the comment above), or None
    where no bound holds.

    change is the run's last summed change, score_total the L1 norm of its
    scores (summed in any order), personalization_total and dangling_total
    those of the vectors the iteration used."""
    if iterations < 1 or not _certifies(alpha, change, score_total, personalization_total,
                                        dangling_total):
        return None
    q = _contraction(alpha, dangling_total)
    if not q < 1.0:
        return None
    g = _gamma(slot_count)
    step = change / (1.0 - g)
    previous_total = score_total / (1.0 - g) + step
    slope, offset = _rounding_parts(alpha, slot_count, personalization_total, dangling_total)
    bound = (q * step + slope * previous_total + offset) / (1.0 - q)
    return bound * (1.0 + _OWN_ROUNDING)


def norm_upper_bound(total: float, terms: int) -> float:
    """An upper bound on an L1 norm that a sum of terms magnitudes, taken in
    any order, computed as total."""
    return total / (1.0 - _gamma(terms)) * (1.0 + 2 * _UNIT)


def rounding_headroom(total: float) -> float:
    """An L1 norm rounded up to a multiple of 2^-10 (with room for its own
    rounding): vectors whose norms differ only in their last bits, as every
    normalised vector's do, get one change limit."""
    if not math.isfinite(total):
        return total
    return math.ceil(abs(total) * (1.0 + 2.0 ** -20) * 1024.0) / 1024.0


def accuracy_floor(alpha: float, slot_count: int, score_total: float,
                   personalization_total: float, dangling_total: float) -> float:
    """The smallest bound a run can certify: its rounding term alone (inf
    where no bound holds)."""
    if not _certifies(alpha, score_total, personalization_total, dangling_total):
        return math.inf
    q = _contraction(alpha, dangling_total)
    if not q < 1.0:
        return math.inf
    slope, offset = _rounding_parts(alpha, slot_count, personalization_total, dangling_total)
    return (slope * score_total + offset) / (1.0 - q) * (1.0 + _OWN_ROUNDING)


def change_limit(accuracy: float, alpha: float, slot_count: int, score_total: float,
                 personalization_total: float, dangling_total: float) -> float:
    """The limit on the summed change below which error_bound meets accuracy,
    for scores of L1 norm score_total (an estimate made before the run: the
    result's converged is decided by the bound itself). 0.0 when no change
    is small enough, inf when any change is."""
    if not _certifies(alpha, score_total, personalization_total, dangling_total):
        return 0.0
    q = _contraction(alpha, dangling_total)
    if not q < 1.0:
        return 0.0
    g = _gamma(slot_count)
    slope, offset = _rounding_parts(alpha, slot_count, personalization_total, dangling_total)
    # (q + slope) * step + slope * score_total / (1 - g) + offset <= (1 - q) * accuracy
    room = (1.0 - q) * accuracy / (1.0 + _OWN_ROUNDING) - slope * score_total / (1.0 - g) - offset
    if not room > 0.0:
        return 0.0
    if q + slope == 0.0:
        return math.inf
    return room / (q + slope) * (1.0 - g) * (1.0 - _OWN_ROUNDING)


def native_tol(limit: float, node_count: int) -> float:
    """The tol whose node_count * tol, as the native iteration forms it, is
    at most limit."""
    if not limit > 0.0 or node_count == 0:
        return 0.0
    if math.isinf(limit):
        return math.inf
    return limit / node_count * (1.0 - 4 * _UNIT)


def stopping_rule(accuracy: object, tol: object,
                  default: float = ACCURACY) -> tuple[float | None, float | None]:
    """(accuracy, tol) from a front end's two keywords, one of them None: the
    accuracy rule unless tol is given; both given is an error."""
    if accuracy is not None and tol is not None:
        raise ValueError("pass accuracy or tol, not both: accuracy bounds the distance from "
                         "the exact scores, tol is networkx's limit on the change per node")
    if tol is not None:
        return None, float(tol)  # type: ignore[arg-type]
    if accuracy is None:
        return default, None
    if type(accuracy) is bool or not isinstance(accuracy, (int, float)):
        raise TypeError(f"accuracy must be a real number, not {type(accuracy).__name__}")
    value = float(accuracy)
    if not value > 0.0:
        raise ValueError(f"accuracy must be a positive number, not {value!r}")
    return value, None


def check_alpha(alpha: object) -> float:
    """The front ends' alpha: a number in [0, 1] (NaN is not)."""
    value = float(alpha)  # type: ignore[arg-type]
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"alpha must be in [0, 1], not {value!r}")
    return value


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
    # Fields: accuracy.
    given_accuracy: str = "accuracy={accuracy!r}"
    # Fields: accuracy, max_iter, bound.
    unmet_opening: str = ("the iteration did not converge in max_iter={max_iter} iterations: "
                          "its error bound {bound} is above accuracy={accuracy!r}")
    pass_accuracy: str = "accuracy={:.0e}"
    accuracy: str = "accuracy"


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
    pass_tol="--tol {:.0e}", more_iterations="--max-iter (say {})", tol="--tol", silenced="",
    given_accuracy="--accuracy {accuracy!r}",
    unmet_opening="not converged in --max-iter {max_iter} iterations: the error bound "
                  "{bound} is above --accuracy {accuracy!r}",
    pass_accuracy="--accuracy {:.0e}", accuracy="--accuracy")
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


def _more_work(voice: Voice, max_iter: int, rule: str | None = None) -> str:
    return (f"pass a larger {voice.more_iterations.format(suggested_max_iter(max_iter))} "
            f"or a larger {voice.tol if rule is None else rule}{voice.silenced}")


def unconverged_warning(voice: Voice, max_iter: int, change: float, limit: float) -> str:
    """The warning for a run that max_iter ended before the stopping rule."""
    opening = voice.unconverged_opening.format(max_iter=max_iter, change=change, threshold=limit)
    return f"{opening}; {_more_work(voice, max_iter)}"


def unconverged_columns_warning(stopped: list[int], count: int, max_iter: int,
                                rule: str = "tol") -> str:
    """The warning for the columns of one batch of runs that max_iter ended
    (rule: the option whose limit they missed, tol or accuracy)."""
    listed = ", ".join(map(str, stopped[:10])) + (", ..." if len(stopped) > 10 else "")
    return (f"{len(stopped)} of {count} vectors did not converge in max_iter={max_iter} "
            f"iterations (columns {listed}); {_more_work(PYTHON, max_iter, rule)}")


def _bound_text(bound: float | None, change: float) -> str:
    return f"{bound:.3g}" if bound is not None else f"unknown (the last change was {change!r})"


def unmet_accuracy_warning(voice: Voice, max_iter: int, accuracy: float, bound: float | None,
                           change: float) -> str:
    """The warning for a run whose error bound max_iter left above the accuracy."""
    opening = voice.unmet_opening.format(accuracy=accuracy, max_iter=max_iter,
                                         bound=_bound_text(bound, change))
    return f"{opening}; {_more_work(voice, max_iter, voice.accuracy)}"


def _round_up_decade(value: float) -> float:
    return 10.0 ** math.ceil(math.log10(value))


def unreachable_accuracy_warning(voice: Voice, accuracy: float, alpha: float, slot_count: int,
                                 floor: float) -> str | None:
    """The warning for an accuracy no run can certify (floor: accuracy_floor);
    None when the accuracy is reachable."""
    given = voice.given_accuracy.format(accuracy=accuracy)
    if math.isinf(floor):
        return (f"{given} cannot be certified: with alpha={alpha!r} (or a dangling vector "
                f"whose total is 1 / alpha or more) the iteration is no contraction and no "
                f"error bound holds, so the run cannot converge; pass {voice.tol} to stop "
                f"on the change{voice.silenced}")
    if floor < accuracy:
        return None
    return (f"{given} is below the {floor:.3g} that rounding lets the error bound reach on "
            f"{slot_count} slots, so the run cannot converge; pass "
            f"{voice.pass_accuracy.format(_round_up_decade(2.0 * floor))} or larger"
            f"{voice.silenced}")


def negative_share_warning(voice: Voice, accuracy: float) -> str:
    """The warning for an accuracy asked of a graph with an edge weight below
    0.0 (where its source's sum is positive): no error bound holds there."""
    given = voice.given_accuracy.format(accuracy=accuracy)
    return (f"{given} cannot be certified: an edge weight below 0.0 makes a share of its "
            f"source's out-weight negative, and no error bound holds, so the run cannot "
            f"converge; pass {voice.tol} to stop on the change{voice.silenced}")


def rule_unmet(has_converged: bool, iterations: int, max_iter: int,
               accuracy: float | None) -> bool:
    """True when a run iterated and its stopping rule was not met: given tol,
    when max_iter ended it; under the accuracy rule, whenever its bound is
    above the accuracy (or unknown)."""
    if accuracy is None:
        return stopped_by_max_iter(has_converged, iterations, max_iter)
    return not has_converged and max_iter > 0 and iterations > 0


def rule_warning(voice: Voice, result: Any, node_count: int, alpha: float, max_iter: int,
                 tol: float | None) -> str | None:
    """The one warning about a finished run, for a front end that words its
    warnings after the run (the command line): result has iterations,
    change, threshold, error_bound, accuracy and converged."""
    if result.accuracy is None:
        text = vacuous_tol_warning(voice, node_count, tol)  # type: ignore[arg-type]
        if text is None and stopped_by_max_iter(result.converged, result.iterations, max_iter):
            text = unconverged_warning(voice, max_iter, result.change, result.threshold)
        return text
    if not rule_unmet(result.converged, result.iterations, max_iter, result.accuracy):
        return None
    if result.threshold == 0.0:  # no change was small enough: the accuracy is out of reach
        text = unreachable_accuracy_warning(voice, result.accuracy, alpha, node_count,
                                            accuracy_floor(alpha, node_count, 1.0, 1.0, 1.0))
        if text is not None:
            return text
    return unmet_accuracy_warning(voice, max_iter, result.accuracy, result.error_bound,
                                  result.change)


# ---- Front ends that iterate themselves (Spark) ------------------------------
# They take the vectors as normalised with non-negative weights (the dangling
# vector's exact L1 norm is then 1) and the scores' L1 norm as 1, which the
# iteration keeps for such vectors; _NOMINAL allows for rounding.

_NOMINAL = 1.0 + 2.0 ** -10


def nominal_limit(accuracy: float | None, tol: float | None, alpha: float,
                  node_count: int) -> float:
    """What the change is compared with: node_count * tol, or the limit that
    certifies accuracy (formed as the native engine forms its threshold, so
    both compare with the same number)."""
    if accuracy is None:
        return threshold(node_count, tol)  # type: ignore[arg-type]
    limit = change_limit(accuracy, alpha, node_count, _NOMINAL, _NOMINAL, 1.0)
    return threshold(node_count, native_tol(limit, node_count))


def nominal_bound(alpha: float, iterations: int, change: float,
                  node_count: int) -> float | None:
    return error_bound(alpha, iterations, change, node_count, _NOMINAL, _NOMINAL, 1.0)


def rule_converged(change: float, limit: float, bound: float | None,
                   accuracy: float | None) -> bool:
    """converged: change < limit given tol, the bound met under the accuracy rule."""
    if accuracy is None:
        return converged(change, limit)
    return bound is not None and bound <= accuracy


def start_warning(voice: Voice, accuracy: float | None, tol: float | None, alpha: float,
                  node_count: int) -> str | None:
    """The warning before a run: a vacuous tol, or an accuracy out of reach."""
    if accuracy is None:
        return vacuous_tol_warning(voice, node_count, tol)  # type: ignore[arg-type]
    return unreachable_accuracy_warning(
        voice, accuracy, alpha, node_count,
        accuracy_floor(alpha, node_count, _NOMINAL, _NOMINAL, 1.0))


def end_warning(voice: Voice, max_iter: int, accuracy: float | None, has_converged: bool,
                iterations: int, change: float, limit: float, bound: float | None) -> str | None:
    """The warning after a run whose rule was not met (none when the accuracy
    was out of reach: start_warning said so)."""
    if not rule_unmet(has_converged, iterations, max_iter, accuracy):
        return None
    if accuracy is None:
        return unconverged_warning(voice, max_iter, change, limit)
    if limit == 0.0:
        return None
    return unmet_accuracy_warning(voice, max_iter, accuracy, bound, change)


def shown_tol(accuracy: float | None, tol: float | None, alpha: float, slot_count: int,
              node_count: int) -> float:
    """The tol a progress display compares the change with: tol itself, or
    what the accuracy rule gives vectors of L1 norm 1 (the defaults, and
    every normalised vector)."""
    if tol is not None:
        return tol
    return native_tol(change_limit(ACCURACY if accuracy is None else accuracy, alpha,
                                   slot_count, _NOMINAL, _NOMINAL, 1.0), node_count)


def warn(text: str, stacklevel: int) -> None:
    """UserWarning with text; stacklevel counts from the caller of warn."""
    warnings.warn(text, UserWarning, stacklevel=stacklevel + 1)
