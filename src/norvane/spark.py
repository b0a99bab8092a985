"""PageRank on Apache Spark, with the engine's semantics.

``rank(edges, ...)`` takes a Spark DataFrame of edges and runs the same power
iteration as ``norvane.rank`` with Spark's own joins and aggregations, so a
graph too large for one machine gets the same ranking on a cluster: the same
dangling rule, the same separate dangling vector, the same normalisation of
the weight vectors over the nodes and the same stopping rule. Spark adds
floating-point sums in no fixed order, so the scores agree with the engine's
to rounding (within 1e-12 on the graphs of the tests), not bit for bit.

``read_edgelist`` reads SNAP-style text edge lists with the rules of
``DiGraph.read_edgelist``, ``read_parquet`` Parquet edge tables.
"""

from __future__ import annotations

import math
import os
import re
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

try:
    from pyspark import StorageLevel
    from pyspark.sql import DataFrame, Observation, SparkSession
    from pyspark.sql import functions as F
    from pyspark.sql import types as T
except ImportError:  # pragma: no cover - exercised in a subprocess
    # Raised while the original is handled, so the traceback shows both.
    raise ImportError(
        "norvane.spark needs PySpark, which did not import; install it with: "
        "pip install 'norvane[spark]'")

from norvane import _policy
from norvane._policy import ALPHA, MAX_ITER, TOL

__all__ = ["SparkRankResult", "rank", "read_edgelist", "read_parquet"]

DUPLICATE_POLICIES = ("reject", "sum", "max")
# Iterations between reliable checkpoints: each writes the scores (one row
# per node) to shared storage, and a lost executor costs at most this many
# iterations. Without a checkpoint directory every iteration is cut locally.
RELIABLE_CHECKPOINT_EVERY = 10

# Column names inside the plans; the result's columns are "node" and "score".
_SRC, _DST, _W = "src", "dst", "w"
_ADAPTIVE = "spark.sql.adaptive.enabled"


@dataclass
class SparkRankResult:
    """The scores and the convergence report of one ``rank`` call.

    ``scores`` is a DataFrame ``(node, score)``, one row per node in no
    particular order, kept in Spark's storage (cache or checkpoint) so that
    reading it does not repeat the iteration; ``unpersist()`` releases it.
    ``iterations`` is the number of iterations run, ``change`` the summed
    absolute change of the last one (NaN when none ran), ``threshold`` is
    ``node_count * tol`` and ``converged`` is ``change < threshold``.
    """

    scores: DataFrame
    iterations: int
    change: float
    threshold: float
    converged: bool
    node_count: int
    edge_count: int
    _cached: list = field(default_factory=list, repr=False)

    def to_dict(self) -> dict:
        """{node: score}, collected to the driver."""
        return {row[0]: row[1] for row in self.scores.toLocalIterator()}

    def top(self, k: int = 10) -> list[tuple[Any, float]]:
        """The k best (node, score) pairs, highest first; ties by node."""
        rows = self.scores.orderBy(F.desc("score"), F.asc("node")).limit(k).collect()
        return [(row[0], row[1]) for row in rows]

    def unpersist(self) -> None:
        """Releases the stored scores; ``scores`` is recomputed if read again."""
        for frame in self._cached:
            _release(frame)
        self._cached.clear()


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
    tol: float = TOL,
    duplicates: str = "reject",
    strict: bool = True,
    warn: bool = True,
    checkpoint_every: int | None = None,
    on_iteration: Callable[[int, float], None] | None = None,
) -> SparkRankResult:
    """PageRank of the graph whose edges are the rows of ``edges``.

    The nodes are every endpoint, plus the names in ``nodes`` (a DataFrame
    whose first column holds them, or an iterable) for nodes without edges.
    ``weight`` names a numeric column of edge weights; without it every edge
    weighs 1.0. ``duplicates`` says what several rows with the same source
    and target mean: "reject" (ValueError naming one such edge), "sum" (one
    edge of their summed weight) or "max" (the largest weight).

    ``personalization``, ``init_score`` and ``dangling_weight``: None (1 /
    node count at every node; the dangling weights default to the
    personalization weights), a dict name -> weight, a list, tuple or set of
    names (equal weights), or a DataFrame of (name, weight) in its first two
    columns. Each is divided by the sum of its weights over the nodes; a name
    that is not a node raises KeyError unless ``strict=False`` (then it is
    ignored), and weights whose sum over the nodes is not a positive finite
    number raise ValueError.

    A node whose out-weights sum to exactly 0.0 (no out-edges, zero or
    cancelling weights) is dangling and its edges carry nothing; a negative
    sum raises ValueError naming the node. The iteration stops when the summed
    absolute change of all scores falls below ``node_count * tol``, or after
    ``max_iter`` iterations. With ``warn`` a UserWarning says when
    ``node_count * tol >= 2`` (the first iteration always meets the rule) and
    when ``max_iter`` ends the run unconverged.

    Spark's settings: ``spark.sql.shuffle.partitions`` is the number of
    partitions of the edges, the scores and every shuffle. The lineage is cut
    every ``checkpoint_every`` iterations: with a checkpoint directory set on
    the SparkContext by a reliable checkpoint (default every 10 iterations),
    otherwise by a local one (default every iteration). While ``rank`` runs,
    adaptive query execution is off in the session (restored afterwards).
    ``on_iteration(iteration, change)`` is called after each iteration.
    """
    if not isinstance(edges, DataFrame):
        raise TypeError(f"edges must be a Spark DataFrame, not {type(edges).__name__}")
    if duplicates not in DUPLICATE_POLICIES:
        raise ValueError(f"duplicates must be one of {', '.join(map(repr, DUPLICATE_POLICIES))}, "
                         f"not {duplicates!r}")
    if type(max_iter) is not int:
        raise TypeError(f"max_iter must be an int, not {type(max_iter).__name__}")
    if checkpoint_every is not None and (type(checkpoint_every) is not int
                                         or checkpoint_every < 1):
        raise ValueError(f"checkpoint_every must be an int of at least 1, not {checkpoint_every!r}")
    for column in (source, target) + ((weight,) if weight is not None else ()):
        if column not in edges.columns:
            raise ValueError(f"edges has no column {column!r} (its columns: {', '.join(edges.columns)})")

    spark = edges.sparkSession
    context = spark.sparkContext
    reliable = context.getCheckpointDir() is not None
    if checkpoint_every is None:
        checkpoint_every = RELIABLE_CHECKPOINT_EVERY if reliable else 1
    options = _RankOptions(
        source=source, target=target, weight=weight, nodes=nodes,
        personalization=personalization, init_score=init_score,
        dangling_weight=dangling_weight, alpha=float(alpha), max_iter=max_iter,
        tol=float(tol), duplicates=duplicates, strict=strict, warn=warn,
        checkpoint_every=checkpoint_every, reliable=reliable, on_iteration=on_iteration,
        partitions=int(spark.conf.get("spark.sql.shuffle.partitions") or 200))
    previous_description = context.getLocalProperty("spark.job.description")
    # Adaptive execution hides the partitioning of what it plans (the scores
    # would then be shuffled to the edges again in every iteration), and it
    # prints a cached plan twice over, so that plans between two lineage cuts
    # take time doubling with every iteration. Restored on the way out.
    previous_adaptive = spark.conf.get(_ADAPTIVE, None)
    spark.conf.set(_ADAPTIVE, "false")
    # Everything stored on the way is released when rank() returns, whatever
    # happens, except the final scores, which the result hands to the caller.
    stored: list[DataFrame] = []
    result = None
    try:
        result = _rank(spark, edges, options, stored)
        return result
    finally:
        keep = result._cached if result is not None else []
        for frame in stored:
            if not any(frame is k for k in keep):
                frame.unpersist()
        context.setLocalProperty("spark.job.description",
                                 previous_description)  # type: ignore[arg-type]  # None unsets
        if previous_adaptive is None:
            spark.conf.unset(_ADAPTIVE)
        else:
            spark.conf.set(_ADAPTIVE, previous_adaptive)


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
    tol: float
    duplicates: str
    strict: bool
    warn: bool
    # Iterations between lineage cuts, reliable ones when the context has a
    # checkpoint directory.
    checkpoint_every: int
    reliable: bool
    on_iteration: Callable[[int, float], None] | None
    partitions: int


@dataclass(frozen=True)
class _Graph:
    """The transition rows by source, and the node table to start from."""

    links: DataFrame
    table: DataFrame
    node_type: T.DataType


@dataclass(frozen=True)
class _Start:
    """The starting state (one row per node: its weights and its score) and
    the graph's size."""

    state: DataFrame
    node_count: int
    edge_count: int


def _describe(spark: SparkSession, text: str) -> None:
    # Names the jobs in Spark's UI, so a long run shows where it is.
    spark.sparkContext.setLocalProperty("spark.job.description", f"norvane.spark.rank: {text}")


def _store(frame: DataFrame, stored: list[DataFrame]) -> DataFrame:
    frame = frame.persist(StorageLevel.MEMORY_AND_DISK)
    stored.append(frame)
    return frame


def _rank(spark: SparkSession, edges: DataFrame, options: _RankOptions,
          stored: list[DataFrame]) -> SparkRankResult:
    graph = _build_graph(spark, edges, options, stored)
    start = _starting_state(spark, graph, options, stored)
    limit = _policy.ENGINE.threshold(start.node_count, options.tol)
    if options.warn:
        text = _policy.vacuous_tol_warning(_policy.SPARK, start.node_count, options.tol)
        if text is not None:
            _policy.warn(text, 3)
    state, iterations, change = _iterate(spark, graph.links, start.state, limit, options, stored)
    return _finish(state, iterations, change, limit, start, options)


def _build_graph(spark: SparkSession, edges: DataFrame, options: _RankOptions,
                 stored: list[DataFrame]) -> _Graph:
    """The edges checked (no nulls, repeats as options.duplicates says, no
    negative out-weight sum) and turned into transition rows and a node table,
    so that bad input is refused before anything is normalised or iterated."""
    source, target, weight = options.source, options.target, options.weight
    node_type = edges.schema[source].dataType
    if edges.schema[target].dataType != node_type:
        raise TypeError(f"the source column {source!r} ({node_type.simpleString()}) and the target "
                        f"column {target!r} ({edges.schema[target].dataType.simpleString()}) "
                        "must have the same type")
    w = F.col(weight).cast("double") if weight is not None else F.lit(1.0)
    e = edges.select(F.col(source).alias(_SRC), F.col(target).alias(_DST), w.alias(_W))

    _describe(spark, "checking the edges")
    nulls = _first(e.agg(F.sum(F.when(F.col(_SRC).isNull() | F.col(_DST).isNull(), 1).otherwise(0)),
                         F.sum(F.when(F.col(_W).isNull(), 1).otherwise(0))))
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
    # "sum" keeps the repeated rows: in the out-weight sum and in the target's
    # sum they add up as one edge of their summed weight would.

    # Out-weight sums; "dangling" is an exact 0.0 (a NaN sum is not dangling).
    out = _store(e.groupBy(_SRC).agg(F.sum(_W).alias("out_w")), stored)
    _describe(spark, "out-weight sums")
    negative = out.where(F.col("out_w") < 0.0).orderBy(_SRC).limit(1).collect()
    if negative:
        name, total = negative[0]
        raise ValueError(f"the out-weights of node {name!r} sum to {total!r}, less than zero")

    # The transition entries, grouped by source into one row per node with
    # out-edges and partitioned like the scores, so that joining the two moves
    # nothing: an iteration's one shuffle sends the products to their targets.
    share = F.when(F.col("out_w") == 0.0, F.lit(0.0)).otherwise(F.col(_W) / F.col("out_w"))
    links = _store(e.join(out, _SRC)
                   .groupBy(F.col(_SRC).alias("node"))
                   .agg(F.collect_list(F.struct(F.col(_DST).alias("key"), share.alias("share")))
                        .alias("out")), stored)

    endpoints = (e.select(F.col(_SRC).alias("node"))
                 .union(e.select(F.col(_DST).alias("node"))))
    if options.nodes is not None:
        extra = _names_frame(spark, options.nodes, node_type, "nodes")
        endpoints = endpoints.union(extra.where(F.col("node").isNotNull()))
    is_dangling = F.col("out_w").isNull() | (F.col("out_w") == 0.0)
    table = (endpoints.distinct()
             .join(out.withColumnRenamed(_SRC, "node"), "node", "left")
             .select("node", is_dangling.alias("dangling")))
    return _Graph(links=links, table=table, node_type=node_type)


def _starting_state(spark: SparkSession, graph: _Graph, options: _RankOptions,
                    stored: list[DataFrame]) -> _Start:
    """The three weight vectors checked and divided by their totals over the
    nodes (the engine's rule), joined to the node table as the starting state:
    the iteration then reads each node's weights from its own row."""
    table = graph.table
    vectors = {}
    for label, value in (("init_score", options.init_score),
                         ("personalization", options.personalization),
                         ("dangling_weight", options.dangling_weight)):
        vectors[label] = _weights_frame(spark, value, graph.node_type, label)
    for label, frame in vectors.items():
        if frame is None:
            continue
        _describe(spark, f"checking {label}")
        _check_weights(frame, table, label, options.strict)
        table = table.join(frame.withColumnRenamed("weight", label), "node", "left")
    table = _store(table.repartition(options.partitions, "node"), stored)

    _describe(spark, "counting")
    counts = [F.count(F.lit(1))]
    counts += [F.sum(label) for label, frame in vectors.items() if frame is not None]
    counted = _first(table.agg(*counts))
    node_count = int(counted[0])
    edge_count = int(_first(graph.links.agg(F.sum(F.size("out"))))[0] or 0)
    totals = dict(zip([label for label, frame in vectors.items() if frame is not None], counted[1:]))
    for label, total in totals.items():
        # No weight at any node sums to SQL's null.
        _policy.check_total(label, 0.0 if total is None else float(total), nodes="the nodes")

    def normalised(label: str) -> Any:
        if label in totals:
            return F.coalesce(F.col(label), F.lit(0.0)) / F.lit(totals[label])
        return F.lit(1.0 / node_count) if node_count else F.lit(0.0)

    p = normalised("personalization")
    dw = normalised("dangling_weight") if "dangling_weight" in totals else p
    state = _store(table.select("node", "dangling", p.alias("p"), dw.alias("dw"),
                                normalised("init_score").alias("score")), stored)
    return _Start(state=state, node_count=node_count, edge_count=edge_count)


def _iterate(spark: SparkSession, links: DataFrame, state: DataFrame, limit: float,
             options: _RankOptions, stored: list[DataFrame]) -> tuple[DataFrame, int, float]:
    """The power iteration, with the engine's update and stopping rule, until
    the change is below limit or options.max_iter iterations ran; cuts the
    lineage as options say, so that the plans stay short. Returns the last
    state, the iterations run and the last change (NaN when none ran)."""
    alpha = options.alpha
    _describe(spark, "starting scores")
    dangling_sum = _dangling_sum(state)
    iterations = 0
    change = math.nan
    one_minus_alpha = 1.0 - alpha
    # Each node sends its score times each share to the targets, and its own
    # row (weights and old score) to itself, in one generated stream, so the new
    # scores come from one aggregation by target and the plan names the previous
    # scores once. The columns are built once: each costs round trips to the JVM.
    null_double = F.lit(None).cast("double")
    own = F.struct(F.col("node").alias("key"), null_double.alias("x"),
                   "p", "dw", "dangling", F.col("score").alias("old"))
    sent = F.transform(F.coalesce(F.col("out"), F.array()), lambda link: F.struct(
        link["key"].alias("key"), (F.col("score") * link["share"]).alias("x"),
        null_double.alias("p"), null_double.alias("dw"),
        F.lit(None).cast("boolean").alias("dangling"), null_double.alias("old")))
    stream = F.explode(F.concat(F.array(own), sent)).alias("r")
    gather = (F.sum("x").alias("s"), F.max("p").alias("p"), F.max("dw").alias("dw"),
              F.max("dangling").alias("dangling"), F.max("old").alias("old"))
    teleport = F.lit(one_minus_alpha) * F.col("p")
    linked = F.coalesce(F.col("s"), F.lit(0.0)) * F.lit(alpha)
    dw_column = F.col("dw")
    kept_columns = (F.col("key").alias("node"), "dangling", "p", "dw")
    sums = (F.sum(F.abs(F.col("score") - F.col("old"))).alias("change"),
            F.sum(F.when(F.col("dangling"), F.col("score"))).alias("dangling"))
    while iterations < options.max_iter:
        _describe(spark, f"iteration {iterations + 1}")
        # The engine's update, grouped as it is: t = 0.0 + (d * alpha) * dw;
        # t = (1 - alpha) * p + t; new = s * alpha + t.
        dangling_share = dangling_sum * alpha
        new_score = linked + (teleport + (F.lit(0.0) + F.lit(dangling_share) * dw_column))
        updated = (state.hint("shuffle_hash").join(links, "node", "left")
                   .select(stream).select("r.*")
                   .groupBy("key").agg(*gather)
                   .select(*kept_columns, new_score.alias("score"), "old"))
        iterations += 1
        cut = iterations % options.checkpoint_every == 0
        if cut and not options.reliable:
            # One job: the new scores go to storage with the lineage cut, and
            # the two sums are observed on the way.
            observed = Observation()
            new_state = updated.observe(observed, *sums).localCheckpoint(eager=True)
            metrics = observed.get
            totals_row: tuple[Any, Any] = (metrics["change"], metrics["dangling"])
        else:
            new_state = _store(updated, stored)
            row = _first(new_state.agg(*sums))
            totals_row = (row[0], row[1])
            if cut:
                _describe(spark, f"checkpoint after iteration {iterations}")
                checkpointed = new_state.checkpoint(eager=True)
                new_state.unpersist()
                new_state = checkpointed
        change = 0.0 if totals_row[0] is None else float(totals_row[0])
        dangling_sum = 0.0 if totals_row[1] is None else float(totals_row[1])
        _release(state)
        state = new_state
        if options.on_iteration is not None:
            options.on_iteration(iterations, change)
        if _policy.ENGINE.converged(change, limit):
            break
    return state, iterations, change


def _finish(state: DataFrame, iterations: int, change: float, limit: float, start: _Start,
            options: _RankOptions) -> SparkRankResult:
    """The result, holding the last state's storage for the caller; warns
    when max_iter, not the stopping rule, ended the run."""
    converged = _policy.ENGINE.converged(change, limit)
    if options.warn and _policy.stopped_by_max_iter(converged, iterations, options.max_iter):
        _policy.warn(_policy.unconverged_warning(_policy.SPARK, options.max_iter, change, limit),
                     4)
    return SparkRankResult(scores=state.select("node", "score"), iterations=iterations,
                           change=change, threshold=limit, converged=converged,
                           node_count=start.node_count, edge_count=start.edge_count,
                           _cached=[state])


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


def _first(frame: DataFrame) -> Any:
    # An aggregation without grouping always has its one row.
    row = frame.first()
    assert row is not None
    return row


def _dangling_sum(state: DataFrame) -> float:
    total = _first(state.agg(F.sum(F.when(F.col("dangling"), F.col("score")))))[0]
    return 0.0 if total is None else float(total)


def _names_frame(spark: SparkSession, names: Any, node_type: T.DataType, label: str) -> DataFrame:
    if isinstance(names, DataFrame):
        return names.select(F.col(names.columns[0]).cast(node_type).alias("node"))
    schema = T.StructType([T.StructField("node", node_type)])
    return spark.createDataFrame([(name,) for name in names], schema)


def _weights_frame(spark: SparkSession, value: Any, node_type: T.DataType,
                   label: str) -> DataFrame | None:
    """(node, weight) rows of a weight vector, as given (not yet normalised)."""
    if value is None:
        return None
    if isinstance(value, DataFrame):
        if len(value.columns) < 2:
            raise ValueError(f"{label}: a DataFrame of weights needs two columns, name and weight")
        name, weight = value.columns[:2]
        return value.select(F.col(name).cast(node_type).alias("node"),
                            F.col(weight).cast("double").alias("weight"))
    if isinstance(value, Mapping):
        rows = [(name, float(weight)) for name, weight in value.items()]
    elif isinstance(value, (list, tuple, set, frozenset)):
        rows = [(name, 1.0) for name in dict.fromkeys(value)]
    else:
        raise TypeError(f"{label} must be None, a dict, a list, tuple or set of names or a "
                        f"DataFrame, not {type(value).__name__}")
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
    raw = spark.read.option("lineSep", "\n").text(path)
    # Within one file the row ids grow in line order; across files the order
    # is that of their names.
    single_file = len(raw.inputFiles()) == 1
    lines = raw.select("value", F.col("_metadata.file_path").alias("file"),
                       F.monotonically_increasing_id().alias("position"))
    text = F.col("value")
    if comments:
        text = F.substring_index(text, comments, 1)
    text = F.regexp_replace(text, f"^{_SPACE}+|{_SPACE}+$", "")
    if delimiter is None:
        fields = F.split(text, f"{_SPACE}+")
    else:
        fields = F.transform(F.split(text, re.escape(delimiter), -1),
                             lambda f: F.regexp_replace(f, f"^{_SPACE}+|{_SPACE}+$", ""))
    rows = lines.select("file", "position", F.when(text == "", None).otherwise(fields).alias("f"))
    rows = rows.where(F.col("f").isNotNull())

    count = F.size("f")
    u, v, w = F.col("f")[0], F.col("f")[1], F.get(F.col("f"), 2)
    if nodetype is int:
        def name_problem(name):
            return (F.when(name == "", F.lit("empty node name"))
                    .when(~name.rlike(_INT) | name.try_cast("long").isNull(),
                          F.concat(F.lit("invalid int "), _quoted(name))))
        u_value, v_value = u.try_cast("long"), v.try_cast("long")
    else:
        def name_problem(name):
            return F.when(name == "", F.lit("empty node name"))
        u_value, v_value = u, v
    weight_problem = F.when(~(w.rlike(_DECIMAL) | w.rlike(_SPECIAL)),
                            F.concat(F.lit("invalid weight "), _quoted(w)))
    problem = (F.when((count < 2) | (count > 3),
                      F.concat(F.lit("expected 2 or 3 fields, found "), count.cast("string")))
               .otherwise(F.coalesce(name_problem(u), name_problem(v),
                                     F.when(count == 3, weight_problem))))
    checked = rows.select("file", "position", problem.alias("problem"))
    first_bad = checked.where(F.col("problem").isNotNull()).orderBy("file", "position").limit(1).collect()
    if first_bad:
        file, position, message = first_bad[0]
        line = lines.where((F.col("file") == file) & (F.col("position") <= position)).count()
        shown = path if os.path.isfile(path) else _shown_path(file)
        raise ValueError(f"{shown}, line {line}: {message}")

    lowered = F.lower(w)
    weight_value = (F.when(count == 2, F.lit(1.0))
                    .when(lowered.rlike(r"^[+-]?nan$"), F.lit(math.nan))
                    .when(lowered.rlike(r"^\+?inf(inity)?$"), F.lit(math.inf))
                    .when(lowered.rlike(r"^-inf(inity)?$"), F.lit(-math.inf))
                    .otherwise(w.cast("double")))
    parsed = rows.select(u_value.alias("src"), v_value.alias("dst"), weight_value.alias("weight"),
                         (F.col("position") if single_file
                          else F.struct("file", "position")).alias("order"))
    return (parsed.groupBy("src", "dst")
            .agg(F.max_by("weight", "order").alias("weight")))


def _quoted(column):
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
    raw = spark.read.option("lineSep", "\n").text(path)
    single_file = len(raw.inputFiles()) == 1
    lines = raw.select("value", F.col("_metadata.file_path").alias("file"),
                       F.monotonically_increasing_id().alias("position"))
    quoting = bool(quote) and delimiter is not None
    text = F.col("value")
    if quoting:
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
        text = F.regexp_replace(text, f"^{_SPACE}+|{_SPACE}+$", "")
        well_formed = F.lit(True)
        if delimiter is None:
            fields = F.split(text, f"{_SPACE}+")
        else:
            fields = F.transform(F.split(text, re.escape(delimiter), -1),
                                 lambda f: F.regexp_replace(f, f"^{_SPACE}+|{_SPACE}+$", ""))
    rows = (lines.select("file", "position", "value", well_formed.alias("ok"),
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
    if nodetype is int:
        def name_problem(name):
            return (F.when(name == "", F.lit("empty node name"))
                    .when(~name.rlike(_INT) | name.try_cast("long").isNull(),
                          F.concat(F.lit("invalid int "), _quoted(name))))
        u_value, v_value = u.try_cast("long"), v.try_cast("long")
    else:
        def name_problem(name):
            return F.when(name == "", F.lit("empty node name"))
        u_value, v_value = u, v
    weight_problem = F.when(has_weight & ~(w.rlike(_DECIMAL) | w.rlike(_SPECIAL)),
                            F.concat(F.lit("invalid weight "), _quoted(w)))
    problem = (F.when(~F.col("ok"), F.lit("quoting"))
               .otherwise(F.coalesce(width_problem, name_problem(u), name_problem(v), weight_problem)))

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

    checked = rows.select("file", "position", "value", problem.alias("problem"))
    first_bad = checked.where(F.col("problem").isNotNull()).orderBy("file", "position").limit(1).collect()
    if first_bad:
        file, position, value, message = first_bad[0]
        if message == "quoting":
            message = _split_record(value, comments, delimiter, quote)[1]
        refuse(file, position, message)

    lowered = F.lower(w)
    weight_value = (F.when(~has_weight, F.lit(1.0))
                    .when(lowered.rlike(r"^[+-]?nan$"), F.lit(math.nan))
                    .when(lowered.rlike(r"^\+?inf(inity)?$"), F.lit(math.inf))
                    .when(lowered.rlike(r"^-inf(inity)?$"), F.lit(-math.inf))
                    .otherwise(w.cast("double")))
    parsed = rows.select(u_value.alias("src"), v_value.alias("dst"), weight_value.alias("weight"),
                         (F.col("position") if single_file
                          else F.struct("file", "position")).alias("order"))
    return (parsed.groupBy("src", "dst")
            .agg(F.max_by("weight", "order").alias("weight")))


def _first_record_is_words(spark: SparkSession, path: str, comments: str | None,
                           delimiter: str | None, quote: str | None) -> bool:
    """Whether a plain file needs the header and quoting rules: its first
    record has no number among its fields, or it is delimited and quotes."""
    raw = spark.read.option("lineSep", "\n").text(path)
    if quote and delimiter is not None and raw.where(F.col("value").contains(quote)).limit(1).count():
        return True
    text = F.substring_index(F.col("value"), comments, 1) if comments else F.col("value")
    first = (raw.select(text.alias("text"), F.monotonically_increasing_id().alias("position"))
             .where(F.regexp_replace("text", f"{_SPACE}+", "") != "").orderBy("position").limit(1).collect())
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
