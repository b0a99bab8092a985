"""PageRank on Apache Spark, with the engine's semantics.

``rank(edges, ...)`` takes a Spark DataFrame of edges and runs the same power
iteration as ``norvane.rank``, so a graph too large for one machine gets the
same ranking on a cluster: the same dangling rule, the same separate dangling
vector, the same normalisation of the weight vectors over the nodes and the
same stopping rule. The set-up numbers the nodes and cuts the edges once into
native blocks of target rows kept on the executors; each iteration broadcasts
the scores, every block computes its targets' row sums natively (through
mapInArrow), and only those sums come back to the driver, which updates the
scores natively as the engine does.

A target's row sum takes its in-links in ascending node number, one term at
a time, and the update, the change and the dangling mass are sums over the
nodes in that order: for a given ``partitions`` the scores are the same bits
whatever the cores, the executors or the task retries. The numbering follows
the partitions, and the out-weight sums are Spark's (added in no fixed order),
so another partition count agrees to rounding; against the engine the scores
agree within 1e-12 on the graphs of the tests, not bit for bit.

``read_edgelist`` reads SNAP-style text edge lists with the rules of
``DiGraph.read_edgelist``, ``read_parquet`` Parquet edge tables.
"""

from __future__ import annotations

import math
import numbers
import os
import re
import uuid
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass, field, replace
from functools import partial
from typing import Any

try:
    from pyspark import StorageLevel
    from pyspark.sql import DataFrame, SparkSession
    from pyspark.sql import functions as F
    from pyspark.sql import types as T
except ImportError:  # pragma: no cover - exercised in a subprocess
    # Raised while the original is handled, so the traceback shows both.
    raise ImportError(
        "norvane.spark needs PySpark, which did not import; install it with: "
        "pip install 'norvane[spark]'")

from norvane import _policy
from norvane._policy import ALPHA, MAX_ITER

__all__ = ["Ranker", "SparkRankResult", "rank", "read_edgelist", "read_parquet"]

DUPLICATE_POLICIES = ("reject", "sum", "max")
# checkpoint_every's default with a checkpoint directory; the iteration keeps
# its scores on the driver, so it has no lineage to cut.
RELIABLE_CHECKPOINT_EVERY = 10

# Column names inside the plans; the result's columns are "node" and "score".
_SRC, _DST, _W = "src", "dst", "w"
_ADAPTIVE = "spark.sql.adaptive.enabled"
_SHUFFLE_PARTITIONS = "spark.sql.shuffle.partitions"
# The default partitioning: a partition is a task in every iteration, worth
# its scheduling cost only with EDGES_PER_PARTITION edge rows in it; past
# the cores, one per EDGES_PER_TASK keeps a task's hash tables small.
EDGES_PER_PARTITION = 50_000
EDGES_PER_TASK = 1_000_000
# Up to this many nodes the node table is broadcast to the tasks that number
# the edges' endpoints; past it both are shuffled by node.
BROADCAST_NODES = 2_000_000


@dataclass
class SparkRankResult:
    """The scores and the convergence report of one ``rank`` call.

    ``scores`` is a DataFrame ``(node, score)``, one row per node in no
    particular order, kept in Spark's storage (the node table with the
    scores beside it) so that reading it does not repeat the iteration.
    ``unpersist()`` releases that storage and the broadcast it was made
    from: save or collect the scores first, since they cannot be read
    afterwards (``to_dict`` and ``top`` then raise RuntimeError).
    ``iterations`` is the number of iterations run, ``change`` the summed
    absolute change of the last one (NaN when none ran), ``threshold`` what
    it was compared with (``node_count * tol``, or the limit that certifies
    the accuracy), ``error_bound`` an upper bound on the L1 distance from
    the exact PageRank vector, as ``norvane.PageRankResult.error_bound``
    (None where none holds; it takes the weight vectors' weights and the
    edge weights as non-negative), ``accuracy`` the accuracy asked for (None
    given tol), and ``converged`` whether ``error_bound <= accuracy``, or
    given tol whether ``change < threshold``.
    """

    scores: DataFrame
    iterations: int
    change: float
    threshold: float
    converged: bool
    node_count: int
    edge_count: int
    error_bound: float | None = None
    accuracy: float | None = None
    _cached: list = field(default_factory=list, repr=False)
    _released: bool = field(default=False, repr=False)

    def _readable(self) -> DataFrame:
        if self._released:
            raise RuntimeError("the scores were released by unpersist(); "
                               "save or collect them before releasing")
        return self.scores

    def to_dict(self) -> dict:
        """{node: score}, collected to the driver."""
        return {row[0]: row[1] for row in self._readable().toLocalIterator()}

    def top(self, k: int = 10) -> list[tuple[Any, float]]:
        """The k best (node, score) pairs, highest first, NaN scores last as
        in the native engine; ties by node."""
        rows = (self._readable().orderBy(F.isnan("score").asc(), F.desc("score"), F.asc("node"))
                .limit(k).collect())
        return [(row[0], row[1]) for row in rows]

    def unpersist(self) -> None:
        """Releases the stored scores; they cannot be read afterwards."""
        for frame in self._cached:
            _release(frame)
            _drop_checkpoint(frame)
        self._cached.clear()
        self._released = True


def rank(
    edges: DataFrame,
    *,
    source: str = "src",
    target: str = "dst",
    weight: str | None = None,
    nodes: DataFrame | Iterable[Any] | None = None,
    personalization: Any = None,
    init_score: Any = None,
    dangling_weight: Any = None,
    alpha: float = ALPHA,
    max_iter: int = MAX_ITER,
    accuracy: float | None = None,
    tol: float | None = None,
    duplicates: str = "reject",
    strict: bool = True,
    warn: bool = True,
    checkpoint_every: int | None = None,
    partitions: int | None = None,
    on_iteration: Callable[[int, float], None] | None = None,
) -> SparkRankResult:
    """PageRank of the graph whose edges are the rows of ``edges``.

    The nodes are every endpoint, plus the names in ``nodes`` (a DataFrame
    whose first column holds them, or an iterable) for nodes without edges;
    a name in ``nodes`` must be of the endpoints' type (TypeError otherwise:
    it cannot be a node, and is not converted to one).
    ``weight`` names a numeric column of edge weights; without it every edge
    weighs 1.0. ``duplicates`` says what several rows with the same source
    and target mean: "reject" (ValueError naming one such edge), "sum" (one
    edge of their summed weight) or "max" (the largest weight).

    ``personalization``, ``init_score`` and ``dangling_weight``: None (1 /
    node count at every node; the dangling weights default to the
    personalization weights), a dict name -> weight, a list, tuple or set of
    names (equal weights), or a DataFrame of (name, weight) in its first two
    columns (such as an earlier result's ``scores``, a warm start). Each is
    divided by the sum of its weights over the nodes; a name that is not a
    node (a name of another type never is: 1 is not the node "1") raises
    KeyError unless ``strict=False`` (then it is ignored), and weights whose
    sum over the nodes is not a positive finite number raise ValueError.

    A node whose out-weights sum to exactly 0.0 (no out-edges, zero or
    cancelling weights) is dangling and its edges carry nothing; a negative
    sum raises ValueError naming the node. The iteration stops once its
    error bound is at most ``accuracy`` (default 1e-06; the bound is
    ``norvane.rank``'s), or given ``tol`` instead once the summed absolute
    change of all scores falls below ``node_count * tol``, or after
    ``max_iter`` iterations; alpha must be in [0, 1]. With ``warn`` a
    UserWarning says when ``node_count * tol >= 2`` (the first iteration
    always meets the rule), when no run can certify the accuracy, and when
    ``max_iter`` ends the run unconverged. A graph without nodes returns
    at once: no iteration, converged, as natively.

    Spark's settings: ``partitions`` is the number of blocks of the edges
    (a task each per iteration), of the node table and of every shuffle of
    the set-up; by default one per 50,000 edges, at most the cores (or one
    per million edges, where that is more) and at most
    ``spark.sql.shuffle.partitions``. The scores live on the driver between
    iterations, so no lineage grows: with a checkpoint directory set on the
    SparkContext the blocks are written there once (the directory is checked
    for writing first; the files go with the Ranker), so that a lost
    executor's blocks are read back rather than rebuilt from the source.
    ``checkpoint_every`` is checked and kept for compatibility; it no longer
    changes what runs. While ``rank`` runs, adaptive query execution is off
    in the session and the shuffle partitions are ``partitions`` (both
    restored afterwards). ``on_iteration(iteration, change)`` is called
    after each iteration. To rank one graph several times, build a
    ``Ranker``.
    """
    run_options = _check_run_options(alpha, max_iter, accuracy, tol)
    with Ranker(edges, source=source, target=target, weight=weight, nodes=nodes,
                duplicates=duplicates, checkpoint_every=checkpoint_every,
                partitions=partitions) as ranker:
        return ranker._run(personalization, init_score, dangling_weight, *run_options,
                           strict, warn, on_iteration, depth=2)


class Ranker:
    """A Spark edge table prepared for ranking: checked, merged, its nodes
    numbered and its edges cut into native blocks of target rows once, kept
    in Spark's storage, and ranked by ``run`` and ``run_many`` as often as
    wanted.

    The arguments are ``rank``'s that describe the graph and how Spark holds
    it. ``unpersist()`` (or leaving a ``with`` block) releases the storage;
    the results made so far stay readable until their own ``unpersist()``.
    """

    def __init__(self, edges: DataFrame, *, source: str = "src", target: str = "dst",
                 weight: str | None = None, nodes: DataFrame | Iterable[Any] | None = None,
                 duplicates: str = "reject", checkpoint_every: int | None = None,
                 partitions: int | None = None) -> None:
        _check_classic(edges)
        if duplicates not in DUPLICATE_POLICIES:
            raise ValueError(f"duplicates must be one of {', '.join(map(repr, DUPLICATE_POLICIES))}, "
                             f"not {duplicates!r}")
        if checkpoint_every is not None and (type(checkpoint_every) is not int
                                             or checkpoint_every < 1):
            raise ValueError(f"checkpoint_every must be an int of at least 1, not {checkpoint_every!r}")
        if partitions is not None and (type(partitions) is not int or partitions < 1):
            raise ValueError(f"partitions must be an int of at least 1, not {partitions!r}")
        for column in (source, target) + ((weight,) if weight is not None else ()):
            if column not in edges.columns:
                raise ValueError(f"edges has no column {column!r} (its columns: {', '.join(edges.columns)})")
        spark = edges.sparkSession
        context = spark.sparkContext
        reliable = context.getCheckpointDir() is not None
        if reliable:
            _check_checkpoint_dir(context)
        if checkpoint_every is None:
            checkpoint_every = RELIABLE_CHECKPOINT_EVERY if reliable else 1
        self._spark = spark
        self._stored: list[DataFrame] = []
        self._options = _RankOptions(
            source=source, target=target, weight=weight, nodes=nodes,
            personalization=None, init_score=None, dangling_weight=None, alpha=ALPHA,
            max_iter=MAX_ITER, tol=None, duplicates=duplicates, strict=True, warn=True,
            checkpoint_every=checkpoint_every, reliable=reliable, on_iteration=None,
            partitions=partitions or 0)
        with _session_settings(spark, partitions):
            try:
                self._graph = _build_graph(spark, edges, self._options, self._stored)
            except BaseException:
                self.unpersist()
                raise
        self._options = replace(self._options, partitions=self._graph.partitions)

    @property
    def node_count(self) -> int:
        return self._graph.node_count

    @property
    def edge_count(self) -> int:
        """The number of distinct edges (repeated rows merged as ``duplicates`` says)."""
        return self._graph.edge_count

    @property
    def partitions(self) -> int:
        return self._graph.partitions

    def __enter__(self) -> Ranker:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.unpersist()

    def unpersist(self) -> None:
        """Releases the prepared graph's storage."""
        for frame in self._stored:
            _release(frame)
            _drop_checkpoint(frame)
        self._stored.clear()

    def run(self, *, personalization: Any = None, init_score: Any = None,
            dangling_weight: Any = None, alpha: float = ALPHA, max_iter: int = MAX_ITER,
            accuracy: float | None = None, tol: float | None = None, strict: bool = True,
            warn: bool = True,
            on_iteration: Callable[[int, float], None] | None = None) -> SparkRankResult:
        """Rank the prepared graph, with ``rank``'s weight vectors, stopping
        rule and warnings; ``init_score=earlier.scores`` starts from an
        earlier result (a warm start)."""
        run_options = _check_run_options(alpha, max_iter, accuracy, tol)
        return self._run(personalization, init_score, dangling_weight, *run_options,
                         strict, warn, on_iteration, depth=1)

    def run_many(self, personalizations: Iterable[Any], *, init_score: Any = None,
                 dangling_weight: Any = None, alpha: float = ALPHA, max_iter: int = MAX_ITER,
                 accuracy: float | None = None, tol: float | None = None, strict: bool = True,
                 warn: bool = True,
                 on_iteration: Callable[[int, float], None] | None = None
                 ) -> list[SparkRankResult]:
        """Rank K personalization vectors (each of the forms ``run`` takes)
        in one pass over the edges per iteration: each iteration sends the K
        scores of a node along its edges together. ``init_score`` and
        ``dangling_weight`` are shared (the dangling weights default to each
        vector's own personalization). Each result stops at its own
        convergence, as ``norvane.Ranker.run_many``'s do; on_iteration gets
        the largest change among the vectors still running. The K results
        share one storage: ``unpersist()`` on any releases it for all."""
        alpha, max_iter, accuracy, tol = _check_run_options(alpha, max_iter, accuracy, tol)
        if isinstance(personalizations, (str, bytes, Mapping, DataFrame)):
            raise TypeError("personalizations: expected a list of vectors, "
                            f"not a {type(personalizations).__name__}")
        columns = list(personalizations)
        if not columns:
            return []
        options = replace(self._options, init_score=init_score, dangling_weight=dangling_weight,
                          alpha=alpha, max_iter=max_iter, accuracy=accuracy, tol=tol,
                          strict=strict, warn=warn, on_iteration=on_iteration)
        with _session_settings(self._spark, self.partitions):
            return _rank_many(self._spark, self._graph, columns, options, depth=2)

    def _run(self, personalization: Any, init_score: Any, dangling_weight: Any, alpha: float,
             max_iter: int, accuracy: float | None, tol: float | None, strict: bool, warn: bool,
             on_iteration: Callable[[int, float], None] | None, depth: int) -> SparkRankResult:
        options = replace(self._options, personalization=personalization, init_score=init_score,
                          dangling_weight=dangling_weight, alpha=alpha, max_iter=max_iter,
                          accuracy=accuracy, tol=tol, strict=strict, warn=warn,
                          on_iteration=on_iteration)
        with _session_settings(self._spark, self.partitions):
            return _rank(self._spark, self._graph, options, depth + 1)

    def __repr__(self) -> str:
        return (f"<norvane.spark.Ranker: {self.node_count} nodes, {self.edge_count} edges, "
                f"{self.partitions} partitions>")


def _check_run_options(alpha: Any, max_iter: Any, accuracy: Any,
                       tol: Any) -> tuple[float, int, float | None, float | None]:
    if type(max_iter) is not int:
        raise TypeError(f"max_iter must be an int, not {type(max_iter).__name__}")
    alpha = _policy.check_alpha(alpha)
    accuracy, tol = _policy.stopping_rule(accuracy, tol)
    return alpha, max_iter, accuracy, tol


def _check_classic(edges: Any) -> None:
    """A classic session's DataFrame: the iteration drives the JVM (lineage
    cuts, storage, checkpoint files), which a Spark Connect client cannot."""
    if not isinstance(edges, DataFrame):
        raise TypeError(f"edges must be a Spark DataFrame, not {type(edges).__name__}")
    if type(edges).__module__.startswith("pyspark.sql.connect"):
        raise TypeError("norvane.spark needs a classic SparkSession (it drives the JVM), and "
                        "these edges belong to a Spark Connect session: run it where "
                        "SparkSession.builder.master(...) or spark-submit makes a classic one, "
                        "or rank on the driver with norvane.rank on edges.toArrow()")


@contextmanager
def _session_settings(spark: SparkSession, partitions: int | None) -> Iterator[None]:
    """The session as the plans need it, restored on the way out whatever
    happens: adaptive execution off and, once known, ``partitions`` for every
    shuffle; the jobs named in Spark's UI."""
    context = spark.sparkContext
    previous_description = context.getLocalProperty("spark.job.description")
    # Adaptive execution hides the partitioning of what it plans (the scores
    # would then be shuffled to the edges again in every iteration), and it
    # prints a cached plan twice over, so that plans between two lineage cuts
    # take time doubling with every iteration.
    previous = {key: spark.conf.get(key, None) for key in (_ADAPTIVE, _SHUFFLE_PARTITIONS)}
    spark.conf.set(_ADAPTIVE, "false")
    if partitions is not None:
        spark.conf.set(_SHUFFLE_PARTITIONS, str(partitions))
    try:
        yield
    finally:
        context.setLocalProperty("spark.job.description",
                                 previous_description)  # type: ignore[arg-type]  # None unsets
        for key, value in previous.items():
            if value is None:
                spark.conf.unset(key)
            else:
                spark.conf.set(key, value)


@dataclass(frozen=True)
class _RankOptions:
    """The checked arguments of one rank() call and the session settings it
    runs with, handed whole to each phase of the run."""

    source: str
    target: str
    weight: str | None
    nodes: DataFrame | Iterable[Any] | None
    personalization: Any
    init_score: Any
    dangling_weight: Any
    alpha: float
    max_iter: int
    tol: float | None
    duplicates: str
    strict: bool
    warn: bool
    # Iterations between lineage cuts, reliable ones when the context has a
    # checkpoint directory.
    checkpoint_every: int
    reliable: bool
    on_iteration: Callable[[int, float], None] | None
    partitions: int
    # None: the tol rule.
    accuracy: float | None = None


@dataclass(frozen=True)
class _Graph:
    """The prepared graph: the node table (node, slot, dangling) and the
    blocks of target rows, both in Spark's storage, and on the driver what
    the iteration needs of them (each block's target slots, the dangling
    slots) and their sizes."""

    table: DataFrame
    blocks: DataFrame
    targets: dict[int, Any]
    dangling: Any
    node_type: T.DataType
    node_count: int
    edge_count: int
    partitions: int


def _describe(spark: SparkSession, text: str) -> None:
    # Names the jobs in Spark's UI, so a long run shows where it is.
    spark.sparkContext.setLocalProperty("spark.job.description", f"norvane.spark.rank: {text}")


def _store(frame: DataFrame, stored: list[DataFrame]) -> DataFrame:
    frame = frame.persist(StorageLevel.MEMORY_AND_DISK)
    stored.append(frame)
    return frame


def _rank(spark: SparkSession, graph: _Graph, options: _RankOptions, depth: int) -> SparkRankResult:
    """One run on a prepared graph; depth counts the frames up to the
    caller, whom the warnings name."""
    return _rank_many(spark, graph, [options.personalization], options, depth + 1, single=True)[0]


def _empty_result(node_type: T.DataType, spark: SparkSession, edge_count: int) -> SparkRankResult:
    # As natively on a graph without nodes: nothing ran, nothing is left to change.
    schema = T.StructType([T.StructField("node", node_type), T.StructField("score", T.DoubleType())])
    return SparkRankResult(scores=spark.createDataFrame([], schema), iterations=0, change=0.0,
                           threshold=0.0, converged=True, node_count=0,
                           edge_count=edge_count, error_bound=0.0)


def _partition_count(spark: SparkSession, edge_rows: int) -> int:
    """One partition per EDGES_PER_PARTITION edge rows, but no more than the
    cores (or one per EDGES_PER_TASK rows where that is more) and the
    session's shuffle partitions: a small graph is not cut into 200 pieces,
    each a task in every iteration, and a large one keeps every core busy."""
    ceiling = int(spark.conf.get(_SHUFFLE_PARTITIONS) or 200)
    cores = spark.sparkContext.defaultParallelism
    wanted = -(-edge_rows // EDGES_PER_PARTITION)
    return max(1, min(ceiling, wanted, max(cores, -(-edge_rows // EDGES_PER_TASK))))


def _build_graph(spark: SparkSession, edges: DataFrame, options: _RankOptions,
                 stored: list[DataFrame]) -> _Graph:
    """The edges checked (no nulls, repeats as options.duplicates says, no
    negative out-weight sum), the nodes numbered and the edges cut into
    blocks of target rows, so that bad input is refused before anything is
    normalised or iterated."""
    source, target, weight = options.source, options.target, options.weight
    node_type = edges.schema[source].dataType
    if edges.schema[target].dataType != node_type:
        raise TypeError(f"the source column {source!r} ({node_type.simpleString()}) and the target "
                        f"column {target!r} ({edges.schema[target].dataType.simpleString()}) "
                        "must have the same type")
    w = F.col(weight).cast("double") if weight is not None else F.lit(1.0)
    # Stored as read: every check and the blocks below read the source once.
    e = _store(edges.select(F.col(source).alias(_SRC), F.col(target).alias(_DST), w.alias(_W)),
               stored)

    _describe(spark, "checking the edges")
    nulls = _first(e.agg(F.sum(F.when(F.col(_SRC).isNull() | F.col(_DST).isNull(), 1).otherwise(0)),
                         F.sum(F.when(F.col(_W).isNull(), 1).otherwise(0)), F.count(F.lit(1))))
    partitions = options.partitions or _partition_count(spark, int(nulls[2]))
    spark.conf.set(_SHUFFLE_PARTITIONS, str(partitions))
    if nulls[0]:
        raise ValueError(f"edges: {nulls[0]} rows have a null {source!r} or {target!r}")
    if nulls[1]:
        raise ValueError(f"edges: {nulls[1]} rows have a null or non-numeric weight {weight!r}")

    if options.duplicates == "reject":
        _describe(spark, "looking for repeated edges")
        repeated = (e.groupBy(_SRC, _DST).count().where(F.col("count") > 1)
                    .orderBy(_SRC, _DST).limit(1).collect())
        if repeated:
            u, v, count = repeated[0]
            raise ValueError(f"edge {u!r} -> {v!r} is given {count} times; pass duplicates='sum' "
                             "or duplicates='max' to say what repeated edges mean")
    elif options.duplicates == "max":
        e = e.groupBy(_SRC, _DST).agg(F.max(_W).alias(_W))
    # "sum" keeps the repeated rows: they count in the out-weight sum, and the
    # blocks merge them into one link of their summed weight.

    # Out-weight sums; "dangling" is an exact 0.0 (a NaN sum is not dangling).
    out = _store(e.groupBy(_SRC).agg(F.sum(_W).alias("out_w")), stored)
    _describe(spark, "out-weight sums")
    negative = out.where(F.col("out_w") < 0.0).orderBy(_SRC).limit(1).collect()
    if negative:
        name, total = negative[0]
        raise ValueError(f"the out-weights of node {name!r} sum to {total!r}, less than zero")

    endpoints = (e.select(F.col(_SRC).alias("node"))
                 .union(e.select(F.col(_DST).alias("node"))))
    if options.nodes is not None:
        extra = _names_frame(spark, options.nodes, node_type, "nodes")
        endpoints = endpoints.union(extra)
    is_dangling = F.col("out_w").isNull() | (F.col("out_w") == 0.0)
    # The nodes numbered 0..n-1: by partition of their hash, then by name
    # within it, so that a partition computed again numbers its nodes the same.
    named = (endpoints.distinct()
             .join(out.withColumnRenamed(_SRC, "node"), "node", "left")
             .select("node", is_dangling.alias("dangling"), "out_w")
             .repartition(partitions, "node").sortWithinPartitions("node")
             .select("node", "dangling", "out_w", F.spark_partition_id().alias("part"),
                     F.monotonically_increasing_id().alias("id")))
    numbered = _store(named, stored)
    _describe(spark, "numbering the nodes")
    counts: dict[int, int] = dict(numbered.groupBy("part").count().collect())
    offsets, node_count = [], 0
    for part in range(partitions):
        offsets.append(node_count)
        node_count += counts.get(part, 0)
    first_id = F.shiftleft(F.col("part").cast("long"), 33)
    slot = (F.col("id") - first_id + F.element_at(F.array(*map(F.lit, offsets)), F.col("part") + 1))
    table = _store(numbered.select("node", slot.alias("slot"), "dangling", "out_w"), stored)

    # Each edge with its source's slot and out-weight sum, then its target's
    # slot; the last join leaves every target's in-edges in one partition,
    # which becomes one block.
    sources = table.select(F.col("node").alias(_SRC), F.col("slot").alias("s"), "out_w")
    targets = table.select(F.col("node").alias(_DST), F.col("slot").alias("t"))
    if node_count <= BROADCAST_NODES:
        # The node table goes to every task: the edges are shuffled once, by target.
        linked = (e.join(F.broadcast(sources), _SRC).join(F.broadcast(targets), _DST)
                  .select("t", "s", F.col(_W).alias("w"), "out_w")
                  .repartition(partitions, "t"))
    else:
        linked = (e.join(sources.hint("shuffle_merge"), _SRC)
                  .join(targets.hint("shuffle_merge"), _DST)
                  .select("t", "s", F.col(_W).alias("w"), "out_w"))
    with _arrow_calls():
        blocks = linked.mapInArrow(_build_blocks,
                                   "block int, payload binary, targets binary, links long")
    blocks = _store(blocks, stored)
    _describe(spark, "building the blocks")
    if options.reliable:
        # A lost executor's blocks come back from the files, not from the source.
        checkpointed = blocks.checkpoint(eager=True)
        _release(blocks)
        stored.remove(blocks)
        blocks = _store(checkpointed, stored)
    with _arrow_calls():
        made = blocks.select("block", "targets", "links").toArrow()
    block_ids = made.column("block").to_pylist()
    block_targets = {block: made.column("targets")[i].as_buffer() for i, block in enumerate(block_ids)}
    edge_count = int(sum(made.column("links").to_pylist()))
    if len(block_ids) != len(set(block_ids)) or sum(len(t) for t in block_targets.values()) > 4 * node_count:
        raise RuntimeError("the edges were not partitioned by target as the blocks need")
    dangling = _dangling_flags(table, node_count)
    # The edges and the numbering are in the blocks and the table now.
    for frame in list(stored):
        if not any(frame is kept for kept in (table, blocks)):
            _release(frame)
            stored.remove(frame)
    return _Graph(table=table.select("node", "slot"), blocks=blocks.select("block", "payload"),
                  targets=block_targets, dangling=dangling, node_type=node_type,
                  node_count=node_count, edge_count=edge_count, partitions=partitions)


@contextmanager
def _arrow_calls() -> Iterator[None]:
    # PySpark checks for pandas on every Arrow call and warns about versions it
    # has not tried; the calls here pass Arrow batches only, no pandas.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="PySpark does not yet fully support pandas",
                                category=FutureWarning)
        yield


def _build_blocks(batches: Iterator[Any]) -> Iterator[Any]:
    """Executor side: one partition's edges (t, s, w, out_w) as one block."""
    import numpy
    import pyarrow  # type: ignore[import-untyped, unused-ignore]
    from pyspark import TaskContext

    from norvane import _engine

    parts: dict[str, list[Any]] = {"t": [], "s": [], "w": [], "out_w": []}
    for batch in batches:
        for name, chunks in parts.items():
            chunks.append(batch.column(name).to_numpy(zero_copy_only=False))
    columns = [numpy.ascontiguousarray(numpy.concatenate(chunks) if chunks else numpy.zeros(0),
                                       dtype=kind)
               for chunks, kind in zip(parts.values(), ("int64", "int64", "float64", "float64"))]
    payload, links = _engine.block_build(*columns)
    context = TaskContext.get()
    block = context.partitionId() if context is not None else 0
    yield pyarrow.RecordBatch.from_arrays(
        [pyarrow.array([block], pyarrow.int32()), pyarrow.array([payload], pyarrow.binary()),
         pyarrow.array([_engine.block_targets(payload)], pyarrow.binary()),
         pyarrow.array([links], pyarrow.int64())],
        names=["block", "payload", "targets", "links"])


def _multiply_blocks(scores: Any, columns: int, batches: Iterator[Any]) -> Iterator[Any]:
    """Executor side: each block's row sums for the broadcast scores."""
    import pyarrow  # type: ignore[import-untyped, unused-ignore]

    from norvane import _engine

    vector = scores.value
    for batch in batches:
        blocks = batch.column("block")
        payloads = batch.column("payload")
        sums = [_engine.block_multiply(payloads[i].as_buffer(), vector, columns)
                for i in range(batch.num_rows)]
        yield pyarrow.RecordBatch.from_arrays([blocks, pyarrow.array(sums, pyarrow.binary())],
                                              names=["block", "sums"])


def _attach_scores(scores: Any, columns: int, batches: Iterator[Any]) -> Iterator[Any]:
    """Executor side: the nodes' scores by slot, one column per vector."""
    import numpy
    import pyarrow  # type: ignore[import-untyped, unused-ignore]

    matrix = numpy.frombuffer(scores.value, dtype=numpy.float64).reshape(-1, columns)
    for batch in batches:
        slots = batch.column("slot").to_numpy(zero_copy_only=False)
        picked = matrix[slots]
        yield pyarrow.RecordBatch.from_arrays(
            [batch.column("node"), *[pyarrow.array(picked[:, k]) for k in range(columns)]],
            names=["node", *[f"s{k}" for k in range(columns)]])


def _dangling_flags(table: DataFrame, node_count: int) -> Any:
    import numpy

    flags = numpy.zeros(node_count, dtype=numpy.uint8)
    with _arrow_calls():
        found = table.select("slot", "dangling").toArrow()
    if found.num_rows:
        flags[found.column("slot").to_numpy()] = found.column("dangling").to_numpy(
            zero_copy_only=False)
    return flags


def _dense_vector(spark: SparkSession, graph: _Graph, frame: DataFrame | None,
                  label: str) -> Any:
    """A checked weight vector by slot, divided by its total over the nodes
    (None: 1 / node count at every node)."""
    import numpy

    from norvane import _engine

    n = graph.node_count
    if frame is None:
        return numpy.full(n, 1.0 / n)
    with _arrow_calls():
        given = frame.join(graph.table, "node").select("slot", "weight").toArrow()
    dense = numpy.zeros(n)
    slots = numpy.ascontiguousarray(given.column("slot").to_numpy(zero_copy_only=False),
                                    dtype=numpy.int64)
    weights = numpy.ascontiguousarray(given.column("weight").to_numpy(zero_copy_only=False),
                                      dtype=numpy.float64)
    total = _engine.block_vector(dense, slots, weights)
    _policy.check_total(label, total, nodes="the nodes")
    _engine.block_divide(dense, total)
    return dense


def _rank_many(spark: SparkSession, graph: _Graph, columns: list[Any], options: _RankOptions,
               depth: int, single: bool = False) -> list[SparkRankResult]:
    """K runs in one: every iteration multiplies each block once for the K
    score vectors, which the driver holds by slot, row by row."""
    import numpy

    count = len(columns)
    labels = ["personalization"] if single else [f"personalizations[{k}]" for k in range(count)]
    frames = {label: _weights_frame(spark, value, graph.node_type, label, options.strict)
              for label, value in (("init_score", options.init_score), *zip(labels, columns),
                                   ("dangling_weight", options.dangling_weight))}
    for label, frame in frames.items():
        if frame is not None:
            _describe(spark, f"checking {label}")
            _check_weights(frame, graph.table, label, options.strict)
    node_count = graph.node_count
    if node_count == 0:
        return [_empty_result(graph.node_type, spark, graph.edge_count) for _ in range(count)]
    dense = {label: _dense_vector(spark, graph, frame, label) for label, frame in frames.items()}

    def side_by_side(vectors: list[Any]) -> Any:
        return numpy.ascontiguousarray(numpy.stack(vectors, axis=1))

    personalization = side_by_side([dense[label] for label in labels])
    dangling_weights = (side_by_side([dense["dangling_weight"]] * count)
                        if frames["dangling_weight"] is not None else personalization)
    scores = side_by_side([dense["init_score"]] * count)
    limit = _policy.nominal_limit(options.accuracy, options.tol, options.alpha, node_count)
    if options.warn:
        text = _policy.start_warning(_policy.SPARK, options.accuracy, options.tol,
                                     options.alpha, node_count)
        if text is not None:
            _policy.warn(text, depth + 1)
    scores, iterations, changes = _iterate(spark, graph, scores, personalization,
                                           dangling_weights, count, limit, options)
    bounds = [_policy.nominal_bound(options.alpha, iterations[k], changes[k], node_count)
              for k in range(count)]
    converged = [_policy.rule_converged(changes[k], limit, bounds[k], options.accuracy)
                 for k in range(count)]
    if options.warn:
        if single:
            text = _policy.end_warning(_policy.SPARK, options.max_iter, options.accuracy,
                                       converged[0], iterations[0], changes[0], limit, bounds[0])
            if text is not None:
                _policy.warn(text, depth + 1)
        elif not (options.accuracy is not None and limit == 0.0):
            stopped = [k for k in range(count)
                       if _policy.rule_unmet(converged[k], iterations[k], options.max_iter,
                                             options.accuracy)]
            if stopped:
                rule = "tol" if options.accuracy is None else "accuracy"
                _policy.warn(_policy.unconverged_columns_warning(stopped, count, options.max_iter,
                                                                 rule), depth + 1)
    _describe(spark, "the scores")
    final = spark.sparkContext.broadcast(scores.tobytes())
    schema = T.StructType([T.StructField("node", graph.node_type),
                           *[T.StructField(f"s{k}", T.DoubleType()) for k in range(count)]])
    with _arrow_calls():
        kept = graph.table.mapInArrow(partial(_attach_scores, final, count), schema)
    kept = kept.persist(StorageLevel.MEMORY_AND_DISK)
    kept.count()
    holder = [kept, _Broadcast(final)]
    return [SparkRankResult(scores=kept.select("node", F.col(f"s{k}").alias("score")),
                            iterations=iterations[k], change=changes[k], threshold=limit,
                            converged=converged[k], node_count=node_count,
                            edge_count=graph.edge_count, error_bound=bounds[k],
                            accuracy=options.accuracy, _cached=holder)
            for k in range(count)]


class _Broadcast:
    """A broadcast a result's scores are read from, destroyed with them."""

    def __init__(self, value: Any) -> None:
        self.value = value

    def unpersist(self) -> None:
        self.value.destroy()


def _iterate(spark: SparkSession, graph: _Graph, scores: Any, personalization: Any,
             dangling_weights: Any, count: int, limit: float,
             options: _RankOptions) -> tuple[Any, list[int], list[float]]:
    """The power iteration on K vectors: each iteration broadcasts the scores,
    every block computes its targets' row sums on the executors, and the
    driver updates the scores from them natively, as the engine does. A vector
    that has met the stopping rule keeps its scores while the others go on.
    Returns the last scores, each vector's iterations and last change."""
    import numpy

    from norvane import _engine

    context = spark.sparkContext
    alpha = options.alpha
    n = graph.node_count
    dangling_sums = _engine.block_dangling_sums(scores, graph.dangling, count)
    running = [True] * count
    iterations = [0] * count
    changes = [math.nan] * count
    iteration = 0
    while iteration < options.max_iter and any(running):
        _describe(spark, f"iteration {iteration + 1}")
        shared = context.broadcast(scores.tobytes())
        try:
            with _arrow_calls():
                got = graph.blocks.mapInArrow(partial(_multiply_blocks, shared, count),
                                              "block int, sums binary").toArrow()
        finally:
            shared.unpersist()
        row_sums = numpy.zeros(n * count)
        for block, sums in zip(got.column("block").to_pylist(), got.column("sums")):
            _engine.block_scatter(row_sums, graph.targets[block], sums.as_buffer(), count)
        new_scores = numpy.empty_like(scores)
        told, dangling_sums = _engine.block_update(
            row_sums, personalization, dangling_weights, graph.dangling, scores, new_scores,
            count, alpha, dangling_sums, [1.0 if flag else 0.0 for flag in running])
        scores = new_scores
        iteration += 1
        moving = []
        for k in range(count):
            if not running[k]:
                continue
            changes[k] = told[k]
            iterations[k] = iteration
            moving.append(told[k])
            if _policy.ENGINE.converged(told[k], limit):
                running[k] = False
        if options.on_iteration is not None:
            options.on_iteration(iteration, max(moving))
    return scores, iterations, changes


def _release(frame: DataFrame) -> None:
    frame.unpersist()
    # A local checkpoint's blocks belong to the RDD under its plan, which
    # unpersist() does not reach; without this they stay until the JVM
    # collects the RDD.
    try:
        plan = frame._jdf.queryExecution().logical()
        if plan.nodeName() == "LogicalRDD":
            plan.rdd().unpersist(False)
    except Exception:  # noqa: BLE001 - only an early release is lost
        pass


def _checkpoint_file(frame: DataFrame) -> str | None:
    """Where a reliable checkpoint's files are; None for any other frame."""
    try:
        plan = frame._jdf.queryExecution().logical()
        if plan.nodeName() == "LogicalRDD":
            location = plan.rdd().getCheckpointFile()
            if location.isDefined():
                return str(location.get())
    except Exception:  # noqa: BLE001 - a frame without a JVM plan has no files
        pass
    return None


def _drop_checkpoint(frame: DataFrame) -> None:
    # Spark deletes reliable checkpoints only when the JVM collects their RDD
    # and spark.cleaner.referenceTracking.cleanCheckpoints is on: each holds
    # every node's row, so a long run would fill the directory.
    location = _checkpoint_file(frame)
    if location is None:
        return
    context = frame.sparkSession.sparkContext
    path = context._jvm.org.apache.hadoop.fs.Path(location)  # type: ignore[union-attr]
    path.getFileSystem(context._jsc.hadoopConfiguration()).delete(path, True)  # type: ignore[union-attr]


def _check_checkpoint_dir(context: Any) -> None:
    """Writes and deletes a probe file in the context's checkpoint directory,
    so that one that cannot be written fails before any work, not at the
    first checkpoint with the iterations before it lost."""
    directory = context.getCheckpointDir()
    jvm = context._jvm
    probe = jvm.org.apache.hadoop.fs.Path(directory, f".norvane-probe-{uuid.uuid4().hex}")
    try:
        files = probe.getFileSystem(context._jsc.hadoopConfiguration())
        files.create(probe, True).close()
        files.delete(probe, False)
    except Exception as exc:  # noqa: BLE001 - py4j's error, told in one line
        cause = getattr(getattr(exc, "java_exception", None), "toString", lambda: str(exc))()
        raise OSError(f"the checkpoint directory {directory} cannot be written ({cause}); "
                      "give the SparkContext a writable one with setCheckpointDir") from None


def _first(frame: DataFrame) -> Any:
    # An aggregation without grouping always has its one row.
    row = frame.first()
    assert row is not None
    return row


def _python_name(name: Any, node_type: T.DataType) -> tuple[bool, Any]:
    """(True, the name as the node column holds it) when ``name`` equals some
    value of that column as Python compares them, else (False, None): a str is
    never an int node nor an int a str node, as in the native engine, where
    such a name is simply not a node. Types without a rule here are left to
    Spark's own schema check."""
    if isinstance(node_type, T.StringType):
        return (True, name) if isinstance(name, str) else (False, None)
    if isinstance(node_type, T.IntegralType):
        if isinstance(name, float):
            if not name.is_integer():
                return False, None
            name = int(name)
        elif isinstance(name, numbers.Integral):
            name = int(name)
        else:
            return False, None
        bits = {T.ByteType: 8, T.ShortType: 16, T.IntegerType: 32}.get(type(node_type), 64)
        limit = 1 << (bits - 1)
        return (True, name) if -limit <= name < limit else (False, None)
    return name is not None, name


def _frame_names(frame: DataFrame, column: str, node_type: T.DataType) -> tuple[Any, Any]:
    """The names of a DataFrame column as node names, and a flag column that
    is false where a name equals no value of the node type (a cast that loses
    something, or a type that never compares equal): such names are not
    nodes, rather than what a cast, ANSI on or off, would make of them."""
    given = frame.schema[column].dataType
    name = F.col(column)
    if given == node_type:
        return name, F.lit(True)
    numeric = (T.IntegralType, T.FractionalType)
    if isinstance(given, numeric) and isinstance(node_type, numeric):
        cast = name.try_cast(node_type)
        return cast, cast.isNotNull() & (cast.cast(given) == name)
    return F.lit(None).cast(node_type), F.lit(False)


def _names_frame(spark: SparkSession, names: Any, node_type: T.DataType, label: str) -> DataFrame:
    """The extra node names, each of the node column's type: a name of any
    other type (or None) cannot be added to a graph whose names are all of
    that type, so it is refused rather than converted."""
    wanted = node_type.simpleString()
    if isinstance(names, DataFrame):
        column = names.columns[0]
        cast, fits = _frame_names(names, column, node_type)
        bad = names.where(F.col(column).isNull() | ~fits).select(column).limit(1).collect()
        if bad:
            raise TypeError(f"{label}: {bad[0][0]!r} (of column {column!r}, "
                            f"{names.schema[column].dataType.simpleString()}) is not a node "
                            f"name of the edges' type ({wanted})")
        return names.select(cast.alias("node"))
    rows = []
    for name in names:
        fits, value = _python_name(name, node_type)
        if not fits or value is None:
            raise TypeError(f"{label}: {name!r} is not a node name of the edges' type ({wanted})")
        rows.append((value,))
    schema = T.StructType([T.StructField("node", node_type)])
    return spark.createDataFrame(rows, schema)


def _weights_frame(spark: SparkSession, value: Any, node_type: T.DataType,
                   label: str, strict: bool) -> DataFrame | None:
    """(node, weight) rows of a weight vector, as given (not yet normalised).
    A name that equals no value of the node type is not a node: KeyError
    when strict, else left out, as the native engine treats it."""
    if value is None:
        return None
    if isinstance(value, DataFrame):
        if len(value.columns) < 2:
            raise ValueError(f"{label}: a DataFrame of weights needs two columns, name and weight")
        name, weight = value.columns[:2]
        cast, fits = _frame_names(value, name, node_type)
        misfit = F.col(name).isNotNull() & ~fits
        if strict:
            bad = value.where(misfit).select(name).limit(1).collect()
            if bad:
                raise _policy.UnknownName(label, bad[0][0])
        else:
            value = value.where(~misfit)
        return value.select(cast.alias("node"), F.col(weight).cast("double").alias("weight"))
    if isinstance(value, Mapping):
        given = [(name, float(weight)) for name, weight in value.items()]
    elif isinstance(value, (list, tuple, set, frozenset)):
        given = [(name, 1.0) for name in dict.fromkeys(value)]
    else:
        raise TypeError(f"{label} must be None, a dict, a list, tuple or set of names or a "
                        f"DataFrame, not {type(value).__name__}")
    rows = []
    for name, amount in given:
        fits, node = _python_name(name, node_type)
        if fits:
            rows.append((node, amount))
        elif strict:
            raise _policy.UnknownName(label, name)
    schema = T.StructType([T.StructField("node", node_type), T.StructField("weight", T.DoubleType())])
    return spark.createDataFrame(rows, schema)


def _check_weights(frame: DataFrame, table: DataFrame, label: str, strict: bool) -> None:
    bad = frame.where(F.col("node").isNull() | F.col("weight").isNull()).limit(1).collect()
    if bad:
        raise ValueError(f"{label}: a null name or weight ({bad[0][0]!r}, {bad[0][1]!r})")
    repeated = frame.groupBy("node").count().where(F.col("count") > 1).limit(1).collect()
    if repeated:
        raise ValueError(f"{label}: node {repeated[0][0]!r} is given {repeated[0][1]} times")
    if strict:
        unknown = frame.join(table, "node", "left_anti").limit(1).collect()
        if unknown:
            raise _policy.UnknownName(label, unknown[0][0])


# ---- Reading edge tables ----------------------------------------------------

# Python's whitespace for str.split() on ASCII, as the native reader splits.
_SPACE = r"[ \t\n\r\x0B\f]"
# What float() takes in decimal form, and the named values it knows.
_DECIMAL = r"^[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?$"
_SPECIAL = r"^(?i)[+-]?(inf|infinity|nan)$"
_INT = r"^[+-]?[0-9]+$"


def read_edgelist(spark: SparkSession, path: str, *, nodetype: type = str,
                  comments: str | None = "#", delimiter: Any = ..., header: bool | None = None,
                  source: str | int = 0, target: str | int = 1, weight: Any = ...,
                  quotechar: str | None = '"', format: str | None = None) -> DataFrame:
    """The edges of an edge-list file as a DataFrame (src, dst, weight).

    The rules of ``DiGraph.read_edgelist``: one ``u v`` or ``u v weight``
    line per edge, text from ``comments`` to the end of the line ignored,
    blank lines skipped, fields split on runs of ASCII whitespace or on
    ``delimiter`` (each field then stripped), a missing weight 1.0, and a
    repeated edge keeps the weight of its last line. ``path`` is anything
    Spark's text reader takes (a .gz file, a directory of part files: those
    count in the order of their names). ``nodetype`` is str or int (64-bit,
    decimal digits with an optional sign); weights take float()'s decimal
    forms and inf, infinity and nan. A malformed line raises ValueError
    naming the file and the line, as the native reader does.

    ``delimiter`` (by default from the name as there), ``header``,
    ``source``, ``target``, ``weight``, ``quotechar`` and ``format`` are
    those of ``DiGraph.read_edgelist``, with its messages; a quoted field
    cannot hold a line feed here (Spark reads a record a line), and a
    Parquet or Arrow table's names keep their column's type.
    """
    if nodetype not in (str, int):
        raise ValueError(f"nodetype must be str or int, not {nodetype!r}")
    if delimiter == "":
        raise ValueError("delimiter must not be empty")
    kind = _kind_of_name(path) if format is None else format
    if kind not in ("text", "csv", "tsv", "parquet", "arrow"):
        raise ValueError(f"format must be 'text', 'parquet', 'arrow' or None, not {format!r}")
    weight_at = _THIRD if weight is ... else _NO_WEIGHT if weight is None else weight
    if kind in ("parquet", "arrow"):
        return _read_table_file(spark, path, kind, None, source, target, weight_at)
    if delimiter is ...:
        delimiter = {"csv": ",", "tsv": "\t"}.get(kind)
    header_mode = ("check" if kind == "text" else "guess") if header is None else \
        "present" if header else "absent"
    if (header_mode != "check" or (source, target, weight_at) != (0, 1, _THIRD)
            or _first_record_is_words(spark, path, comments, delimiter, quotechar)):
        return _read_records(spark, path, nodetype, comments, delimiter, quotechar, header_mode,
                             source, target, weight_at)
    lines, single_file = _lines(spark, path)
    text = F.col("value")
    if comments:
        text = F.substring_index(text, comments, 1)
    # Spark keeps a line's bytes as read, but its regular expressions see
    # invalid UTF-8 as U+FFFD, so distinct names would merge: such a line is
    # caught before it is split, and its fields are read as bytes.
    valid_text = F.is_valid_utf8(text) if nodetype is str else F.lit(True)
    text, fields = _plain_fields(text, delimiter)
    rows = lines.select("file", "position", "value", valid_text.alias("valid"),
                        F.when(text == "", None).otherwise(fields).alias("f"))
    rows = rows.where(F.col("f").isNotNull())

    count = F.size("f")
    u, v, w = F.col("f")[0], F.col("f")[1], F.get(F.col("f"), 2)
    u_value, v_value = _node_value(u, nodetype), _node_value(v, nodetype)
    weight_problem = F.when(~(w.rlike(_DECIMAL) | w.rlike(_SPECIAL)),
                            F.concat(F.lit("invalid weight "), _quoted(w)))
    problem = (F.when((count < 2) | (count > 3),
                      F.concat(F.lit("expected 2 or 3 fields, found "), count.cast("string")))
               .otherwise(F.coalesce(_name_problem(u, nodetype), _name_problem(v, nodetype),
                                     F.when(count == 3, weight_problem))))
    problem = F.when(~F.col("valid"), F.lit(_NOT_UTF8)).otherwise(problem)
    # Split, checked and converted in one pass whose rows are kept: the check
    # and the edges read and split the file once.
    parsed = rows.select("file", "position", problem.alias("problem"),
                         *_edge_columns(u_value, v_value, w, count == 2, single_file))
    parsed = parsed.persist(StorageLevel.MEMORY_AND_DISK)
    first_bad = (parsed.where(F.col("problem").isNotNull()).select("file", "position", "problem")
                 .orderBy("file", "position").limit(1).collect())
    if first_bad:
        parsed.unpersist()
        file, position, message = first_bad[0]
        if message == _NOT_UTF8:
            raw = _first(lines.where((F.col("file") == file) & (F.col("position") == position))
                         .select(F.col("value").cast("binary")))[0]
            message = _bytes_problem(bytes(raw), comments, delimiter)
        line = lines.where((F.col("file") == file) & (F.col("position") <= position)).count()
        shown = path if os.path.isfile(path) else _shown_path(file)
        raise ValueError(f"{shown}, line {line}: {message}")

    return _merged_edges(parsed)


_NOT_UTF8 = "not UTF-8"
# ASCII whitespace, as bytes.split() and bytes.strip() take it.
_SPACE_BYTES = b" \t\n\r\x0b\x0c"


def _bytes_problem(raw: bytes, comments: str | None, delimiter: str | None) -> str:
    """The native reader's message for a line that is not UTF-8, found by its
    rules applied to the line's bytes."""
    data = raw.split(comments.encode(), 1)[0] if comments else raw
    if delimiter is None:
        fields = data.split()
    else:
        fields = [f.strip(_SPACE_BYTES) for f in data.strip(_SPACE_BYTES).split(delimiter.encode())]
    if not 2 <= len(fields) <= 3:
        return f"expected 2 or 3 fields, found {len(fields)}"
    for name in fields[:2]:
        if not name:
            return "empty node name"
        try:
            name.decode()
        except UnicodeDecodeError:
            return f"node name is not UTF-8: {name[:200]!r}"
    return f"invalid weight {fields[2].decode(errors='replace')!r}"


def _lines(spark: SparkSession, path: str) -> tuple[DataFrame, bool]:
    """A text file's lines (value, file, position), and whether it is one file."""
    raw = spark.read.option("lineSep", "\n").text(path)
    # Within one file the row ids grow in line order; across files the order
    # is that of their names.
    lines = raw.select("value", F.col("_metadata.file_path").alias("file"),
                       F.monotonically_increasing_id().alias("position"))
    return lines, len(raw.inputFiles()) == 1


def _plain_fields(text: Any, delimiter: str | None) -> tuple[Any, Any]:
    """A line stripped and its fields, split on runs of ASCII whitespace or on
    the delimiter (each field then stripped)."""
    text = F.regexp_replace(text, f"^{_SPACE}+|{_SPACE}+$", "")
    if delimiter is None:
        return text, F.split(text, f"{_SPACE}+")
    return text, F.transform(F.split(text, re.escape(delimiter), -1),
                             lambda f: F.regexp_replace(f, f"^{_SPACE}+|{_SPACE}+$", ""))


def _name_problem(name: Any, nodetype: type) -> Any:
    """What is wrong with a node name field (null: nothing)."""
    if nodetype is int:
        return (F.when(name == "", F.lit("empty node name"))
                .when(~name.rlike(_INT) | name.try_cast("long").isNull(),
                      F.concat(F.lit("invalid int "), _quoted(name))))
    return F.when(name == "", F.lit("empty node name"))


def _node_value(name: Any, nodetype: type) -> Any:
    return name.try_cast("long") if nodetype is int else name


def _edge_columns(u_value: Any, v_value: Any, w: Any, unweighted: Any,
                  single_file: bool) -> list[Any]:
    """A record's (src, dst, weight, order): 1.0 where unweighted, float()'s
    forms otherwise; order is the record's place in the input. Computed
    before the record is checked too, so nothing here may raise."""
    lowered = F.lower(w)
    weight_value = (F.when(unweighted, F.lit(1.0))
                    .when(lowered.rlike(r"^[+-]?nan$"), F.lit(math.nan))
                    .when(lowered.rlike(r"^\+?inf(inity)?$"), F.lit(math.inf))
                    .when(lowered.rlike(r"^-inf(inity)?$"), F.lit(-math.inf))
                    .otherwise(w.try_cast("double")))
    return [u_value.alias("src"), v_value.alias("dst"), weight_value.alias("weight"),
            (F.col("position") if single_file else F.struct("file", "position")).alias("order")]


def _merged_edges(parsed: DataFrame) -> DataFrame:
    # A repeated edge keeps the weight of its last record.
    return (parsed.groupBy("src", "dst")
            .agg(F.max_by("weight", "order").alias("weight")))


def _last_edges(rows: DataFrame, u_value: Any, v_value: Any, w: Any, unweighted: Any,
                single_file: bool) -> DataFrame:
    """The checked records as (src, dst, weight), repeated edges merged."""
    return _merged_edges(rows.select(*_edge_columns(u_value, v_value, w, unweighted, single_file)))


def _quoted(column: Any) -> Any:
    # repr() of a str without quotes or backslashes inside.
    return F.concat(F.lit("'"), column, F.lit("'"))


def _shown_path(file_uri: str) -> str:
    return file_uri[len("file://"):] if file_uri.startswith("file://") else file_uri


def read_parquet(spark: SparkSession, path: str, *, source: str = "src", target: str = "dst",
                 weight: str | None = "weight") -> DataFrame:
    """A Parquet edge table as a DataFrame (src, dst, weight); a table without
    the ``weight`` column (or with ``weight=None``) weighs every edge 1.0."""
    table = spark.read.parquet(path)
    for column in (source, target):
        if column not in table.columns:
            raise ValueError(f"{path}: no column {column!r} (its columns: {', '.join(table.columns)})")
    w = (F.col(weight).cast("double") if weight is not None and weight in table.columns
         else F.lit(1.0))
    return table.select(F.col(source).alias("src"), F.col(target).alias("dst"), w.alias("weight"))


# ---- Edge files of every kind: CSV/TSV, headers, chosen columns, tables ------
# The rules of DiGraph.read_edgelist, with its messages. Spark reads text a
# line at a time, so a quoted field cannot hold a line feed here.

_NUMBER = r"^[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?$"
_THIRD = -3   # the weight by default: the third of exactly three fields
_NO_WEIGHT = -2


def _kind_of_name(path: str) -> str:
    lowered = path.lower()
    if lowered.endswith((".parquet", ".pq")):
        return "parquet"
    if lowered.endswith((".feather", ".arrow", ".arrows", ".ipc")):
        return "arrow"
    lowered = lowered.removesuffix(".gz")
    return "csv" if lowered.endswith(".csv") else "tsv" if lowered.endswith(".tsv") else "text"


def _is_number(text: str) -> bool:
    return re.match(_NUMBER, text) is not None


def _split_record(line: str, comments: str | None, delimiter: str | None,
                  quote: str | None) -> tuple[list[str], str | None]:
    """The fields of one line as the native reader splits them, and its
    message when the line's quoting is malformed (None when it is not)."""
    space = " \t\n\r\x0b\x0c"
    if not (quote and delimiter is not None):
        if comments:
            line = line.split(comments, 1)[0]
        if delimiter is None:
            return line.split(), None
        line = line.strip(space)
        return ([] if not line else [f.strip(space) for f in line.split(delimiter)]), None
    text = line.strip(space)
    if not text or (comments and text.startswith(comments)):
        return [], None
    fields, i = [], 0
    while True:
        while i < len(text) and text[i] in space and not text.startswith(delimiter, i):
            i += 1
        if i == len(text) or text[i] != quote:
            start, last = i, True
            while i < len(text):
                if text.startswith(delimiter, i):
                    last = False
                    break
                if comments and text.startswith(comments, i):
                    break
                i += 1
            fields.append(text[start:i].strip(space))
            if last:
                return fields, None
            i += len(delimiter)
            continue
        start = i = i + 1
        while True:
            close = text.find(quote, i)
            if close < 0:
                return fields, "a quoted field is not closed by the end of the line (Spark reads a record a line)"
            if text.startswith(quote * 2, close):
                i = close + 2
                continue
            break
        fields.append(text[start:close].replace(quote * 2, quote))
        i = close + 1
        while i < len(text) and text[i] in space and not text.startswith(delimiter, i):
            i += 1
        if i == len(text) or (comments and text.startswith(comments, i)):
            return fields, None
        if not text.startswith(delimiter, i):
            return fields, f"text after the closing quote of a field: {text[i:i + 200]!r}"
        i += len(delimiter)


def _shown_names(names: list[str]) -> str:
    return ", ".join(f"'{name[:200]}'" for name in names)


def _columns(fields: list[str], header: bool, header_mode: str, source: Any, target: Any,
             weight: Any) -> tuple[list[int], str | None]:
    """The positions of source, target and weight (a mark for weight), or the
    native reader's message for the first record when they cannot be."""
    positions = []
    for role, column in (("source", source), ("target", target), ("weight", weight)):
        if isinstance(column, str):
            if not header:
                reason = (", but the first record is not a header (its fields are all numbers): pass header=True"
                          if header_mode == "guess" else
                          ", but the file has no header: pass header=True, or choose columns by position")
                return [], f"the {role} column is chosen by name, '{column}'{reason}"
            found = [i for i, name in enumerate(fields) if name == column]
            if len(found) > 1:
                return [], f"column '{column}' appears twice in the header"
            if not found:
                listed = _shown_names(fields[:20]) + (", ..." if len(fields) > 20 else "")
                return [], f"the header has no {role} column '{column}'; its columns are {listed}"
            positions.append(found[0])
        else:
            if header and column >= 0 and column >= len(fields):
                return [], (f"the header has {len(fields)} columns, so no {role} column at position "
                            f"{column}")
            positions.append(column)
    if header and positions[2] == _THIRD:
        positions[2] = 2 if len(fields) == 3 and 2 not in positions[:2] else _NO_WEIGHT
    return positions, None


def _read_records(spark: SparkSession, path: str, nodetype: type, comments: str | None,
                  delimiter: str | None, quote: str | None, header_mode: str, source: Any,
                  target: Any, weight: Any) -> DataFrame:
    """read_edgelist for the files that need the header, column or quoting
    rules: every record split on the executors, the first one and the first
    malformed one looked at on the driver."""
    lines, single_file = _lines(spark, path)
    text = F.col("value")
    if quote and delimiter is not None:
        q, d = re.escape(quote), re.escape(delimiter)
        if comments:  # the comment string outside quoted fields
            text = F.regexp_replace(text, f"(?s)^((?:{q}(?:[^{q}]|{q}{q})*{q}|[^{q}])*?){re.escape(comments)}.*$",
                                    "$1")
        text = F.regexp_replace(text, f"^{_SPACE}+|{_SPACE}+$", "")
        field = f"[ \\t]*(?:{q}(?:[^{q}]|{q}{q})*{q}{_SPACE}*|(?![ \\t]*{q})(?:(?!{d}).)*)"
        well_formed = text.rlike(f"(?s)^{field}(?:{d}{field})*$")
        # Each field after a delimiter, one put in front: no match is empty.
        pieces = F.regexp_extract_all(F.concat(F.lit(delimiter), text), F.lit(f"(?s){d}({field})"), 1)
        fields = F.transform(pieces, lambda f: F.when(
            f.rlike(f"^{_SPACE}*{q}"),
            F.replace(F.regexp_replace(f, f"^{_SPACE}*{q}|{q}{_SPACE}*$", ""), F.lit(quote * 2), F.lit(quote)))
            .otherwise(F.regexp_replace(f, f"^{_SPACE}+|{_SPACE}+$", "")))
    else:
        if comments:
            text = F.substring_index(text, comments, 1)
        text, fields = _plain_fields(text, delimiter)
        well_formed = F.lit(True)
    # Checked on the line's bytes, before a regular expression reads a bad
    # byte as U+FFFD (as read_edgelist's plain path does).
    valid = (F.is_valid_utf8(F.substring_index("value", comments, 1) if comments else F.col("value"))
             if nodetype is str else F.lit(True))
    rows = (lines.select("file", "position", "value", well_formed.alias("ok"), valid.alias("valid"),
                         F.when(text == "", None).otherwise(fields).alias("f"))
            .where(F.col("f").isNotNull()))
    shown = path if os.path.isfile(path) else None

    def line_of(file: str, position: int) -> int:
        return lines.where((F.col("file") == file) & (F.col("position") <= position)).count()

    def refuse(file: str, position: int, message: str) -> None:
        raise ValueError(f"{shown or _shown_path(file)}, line {line_of(file, position)}: {message}")

    node_type = "long" if nodetype is int else "string"
    first = rows.orderBy("file", "position").limit(1).collect()
    if not first:
        return spark.createDataFrame([], f"src {node_type}, dst {node_type}, weight double")
    file0, position0, value0 = first[0]["file"], first[0]["position"], first[0]["value"]
    fields0, problem = _split_record(value0, comments, delimiter, quote)
    if problem:
        refuse(file0, position0, problem)
    header = header_mode == "present" or (header_mode == "guess" and not all(map(_is_number, fields0)))
    positions, problem = _columns(fields0, header, header_mode, source, target, weight)
    if problem:
        refuse(file0, position0, problem)
    at_source, at_target, at_weight = positions
    width = len(fields0) if header else 0
    if header:
        rows = rows.where((F.col("file") != file0) | (F.col("position") != position0))

    count = F.size("f")
    u, v = F.get(F.col("f"), at_source), F.get(F.col("f"), at_target)
    if width:
        width_problem = F.when(count != width, F.concat(F.lit(f"expected {width} fields, as the header has, found "),
                                                        count.cast("string")))
        w_at = at_weight
    elif at_weight == _THIRD:
        most = max(at_source, at_target) + 1
        width_problem = (F.when((count < 2) | (count > 3),
                                F.concat(F.lit("expected 2 or 3 fields, found "), count.cast("string")))
                         .when(count < most, F.concat(F.lit(f"expected {most} fields, found "),
                                                      count.cast("string"))))
        w_at = 2 if 2 not in (at_source, at_target) else _NO_WEIGHT
    else:
        needed = max(at_source, at_target, at_weight) + 1
        width_problem = F.when(count < needed, F.concat(F.lit(f"expected at least {needed} fields, found "),
                                                        count.cast("string")))
        w_at = at_weight
    w = F.get(F.col("f"), w_at) if w_at >= 0 else F.lit(None).cast("string")
    has_weight = (count == 3) if (not width and at_weight == _THIRD and w_at >= 0) else F.lit(w_at >= 0)
    u_value, v_value = _node_value(u, nodetype), _node_value(v, nodetype)
    weight_problem = F.when(has_weight & ~(w.rlike(_DECIMAL) | w.rlike(_SPECIAL)),
                            F.concat(F.lit("invalid weight "), _quoted(w)))
    row_problem = (F.when(~F.col("ok"), F.lit("quoting"))
                   .otherwise(F.coalesce(width_problem, _name_problem(u, nodetype), _name_problem(v, nodetype),
                                             weight_problem)))

    # A first record of words is a header when every other id is a number.
    if header_mode == "check" and not header:
        used = [fields0[at] for at in (at_source, at_target, 2 if at_weight == _THIRD else at_weight)
                if 0 <= at < len(fields0)]
        if used and not any(map(_is_number, used)):
            others = rows.where((F.col("file") != file0) | (F.col("position") != position0))
            weight0 = fields0[2] if at_weight == _THIRD and len(fields0) == 3 else None
            bad_weight = weight0 is not None and not (re.match(_DECIMAL, weight0) or
                                                      re.fullmatch(r"(?i)[+-]?(inf|infinity|nan)", weight0))
            if (nodetype is int or bad_weight or others.limit(1).count() and
                    others.where(~(u.rlike(_NUMBER) & v.rlike(_NUMBER))).limit(1).count() == 0):
                refuse(file0, position0, f"looks like a header ({_shown_names(fields0)}), not an edge: pass "
                       "header=True to skip it, or header=False to read it as an edge (--header, "
                       "--no-header on the command line)")

    row_problem = F.when(~F.col("valid"), F.lit(_NOT_UTF8)).otherwise(row_problem)
    checked = rows.select("file", "position", "value", row_problem.alias("problem"),
                          F.col("value").cast("binary").alias("raw"))
    first_bad = checked.where(F.col("problem").isNotNull()).orderBy("file", "position").limit(1).collect()
    if first_bad:
        file, position, value, message, raw = first_bad[0]
        if message == _NOT_UTF8:
            message = _bytes_problem(bytes(raw), comments, delimiter)
        if message == "quoting":
            message = _split_record(value, comments, delimiter, quote)[1]
        refuse(file, position, message)

    return _last_edges(rows, u_value, v_value, w, ~has_weight, single_file)


def _first_record_is_words(spark: SparkSession, path: str, comments: str | None,
                           delimiter: str | None, quote: str | None) -> bool:
    """Whether a plain file needs the header and quoting rules: its first
    record has no number among its fields, or it is delimited and quotes."""
    raw = spark.read.option("lineSep", "\n").text(path)
    if quote and delimiter is not None and raw.where(F.col("value").contains(quote)).limit(1).count():
        return True
    text = F.substring_index(F.col("value"), comments, 1) if comments else F.col("value")
    records = (raw.select(text.alias("text"), F.monotonically_increasing_id().alias("position"))
               .where(F.regexp_replace("text", f"{_SPACE}+", "") != ""))
    # One file's first partition holds its first lines, and a limit reads the
    # partitions in order: usually the first record is found without a pass
    # over the whole file.
    first = records.limit(1).collect() if len(raw.inputFiles()) == 1 else []
    if not first:
        first = records.orderBy("position").limit(1).collect()
    if not first:
        return False
    fields = _split_record(first[0]["text"], None, delimiter, None)[0]
    return not any(map(_is_number, fields[:3]))


def _read_table_file(spark: SparkSession, path: str, kind: str, nodetype: type | None,
                     source: Any, target: Any, weight: Any) -> DataFrame:
    """A Parquet or Arrow edge table as (src, dst, weight), its columns chosen
    as DiGraph.read_edgelist chooses them; a repeated edge keeps its last row."""
    if kind == "parquet":
        table = spark.read.parquet(path)
    else:
        import pyarrow.feather  # type: ignore[import-untyped, unused-ignore]

        table = spark.createDataFrame(pyarrow.feather.read_table(path).to_pandas())
    names = table.columns
    positions, problem = _columns(names, True, "present", source, target, weight)
    if problem:
        raise ValueError(f"{path}: {problem.replace('the header', 'the table')}")
    at_source, at_target, at_weight = positions
    u, v = F.col(f"`{names[at_source]}`"), F.col(f"`{names[at_target]}`")
    if nodetype is not None:
        u, v = u.cast("long" if nodetype is int else "string"), v.cast("long" if nodetype is int else "string")
    w = F.col(f"`{names[at_weight]}`").cast("double") if at_weight >= 0 else F.lit(1.0)
    ordered = table.select(u.alias("src"), v.alias("dst"), w.alias("weight"),
                           F.monotonically_increasing_id().alias("order"))
    return ordered.groupBy("src", "dst").agg(F.max_by("weight", "order").alias("weight"))
