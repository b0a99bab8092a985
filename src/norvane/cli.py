"""Command-line front end: ``python -m norvane rank [FILE] ...``."""

from __future__ import annotations

import argparse
import csv
import json
import math
import os
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any, NoReturn, TextIO

import norvane
from norvane import _policy
from norvane._progress_display import Display, choose_mode

__all__ = ["main", "build_parser", "read_personalization", "ranking_order"]

EXIT_OK = 0
EXIT_RANKING_FAILED = 1
EXIT_BAD_INPUT = 2
EXIT_OUTPUT_FAILED = 3
EXIT_INTERRUPTED = 130

DEFAULT_TOP = 10

RANK_DESCRIPTION = """\
Rank the nodes of a weighted directed graph by PageRank and print the
highest-ranked ones.

FILE is an edge list: one edge per line, "source target [weight]", fields
separated by white space, "#" starting a comment; a missing weight is 1.0.
It may be gzip-compressed (told by its content, not its name), and - reads
standard input.  A line longer than 64 MiB is bad input.
Without FILE the import graph of this interpreter's own standard library is
ranked: one node per module, one edge from each module to each module it
imports (test suites and site-packages left out).

Stopping rule: the iteration stops as soon as the summed absolute change of
all scores in one iteration falls below node_count * tol, or after --max-iter
iterations, whichever comes first; the second stderr line says which.  With
node_count * tol >= 2 it therefore stops after the first iteration (networkx
behaves the same), so choose tol for the graph's size: 1e-10 gives a tight
result.  The scores are not renormalised.

Output: the top K nodes as a table (rank, node, score) on stdout; on stderr
a summary line (nodes, edges, load and rank times), then one saying how
many iterations ran, the last one's summed change, the threshold it was
compared with and whether the iteration converged, and a warning line when
tol is too large for the graph (node_count * tol >= 2) or when --max-iter
stopped the run.  --format csv
and --format json print every node unless --top is given.  JSON has no NaN
or infinity: a score that is not a finite number is written as null.

Progress: when stderr is a terminal, a bar shows the load (bytes of FILE
read, rate and time left) and then the ranking (iterations and the last
change against the threshold); the bars clear themselves when done.
--verbose prints the load and every iteration's change as lines instead,
wherever stderr goes; --quiet prints no progress and no summary lines, only
warnings and errors.

Exit status: 0 on success (also when the reader of stdout goes away early,
as with "| head"), 2 for bad input (missing or unreadable file, malformed
line, bad option), 1 when the ranking itself fails (for example a node whose
out-edge weights sum to a negative number), 3 when the output cannot be
written (stdout closed, a full disk), 130 when interrupted (Ctrl-C).
"""


class _Parser(argparse.ArgumentParser):
    """Reports a usage error as one line on stderr, exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_BAD_INPUT, f"{self.prog}: error: {message}\n")


class BadInput(Exception):
    """A problem with the command line or an input file: exit status 2."""


class OutputFailed(Exception):
    """stdout cannot take the output: exit status 3."""


def _non_negative_int(text: str) -> int:
    value = int(text)
    if value < 0:
        raise ValueError(text)
    return value


_non_negative_int.__name__ = "non-negative integer"


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise ValueError(text)
    return value


_positive_int.__name__ = "positive integer"


def _iteration_count(text: str) -> int:
    value = int(text)
    # As Ranker.run takes it: the engine counts iterations in 64 bits.
    if not -2**63 <= value < 2**63:
        raise ValueError(text)
    return value


_iteration_count.__name__ = "64-bit integer"


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="norvane",
        description="PageRank power iteration over weighted directed graphs.",
    )
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s {norvane.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                     parser_class=_Parser)
    rank = commands.add_parser(
        "rank", help="rank a graph and print its top nodes",
        description=RANK_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    rank.add_argument("file", metavar="FILE", nargs="?",
                      help="edge-list file, plain or gzip; - for standard input (default: the "
                           "standard library's import graph)")
    rank.add_argument("--alpha", metavar="A", type=float, default=_policy.ALPHA,
                      help="damping factor (default: %(default)s)")
    rank.add_argument("--max-iter", metavar="N", type=_iteration_count,
                      default=_policy.MAX_ITER,
                      help="iteration limit; 0 or less returns the starting scores "
                           "(default: %(default)s)")
    rank.add_argument("--tol", metavar="T", type=float, default=_policy.TOL,
                      help="tolerance per node: stop once the summed absolute change is "
                           "below node_count * T (default: %(default)s; 1e-10 for a tight "
                           "result)")
    rank.add_argument("--top", metavar="K", type=_non_negative_int, default=None,
                      help=f"print the K highest-ranked nodes (default: {DEFAULT_TOP} for "
                           "the table, every node for csv and json)")
    rank.add_argument("--nodetype", choices=("str", "int"), default="str",
                      help="type of the node names in FILE and in the personalization "
                           "file (default: %(default)s)")
    rank.add_argument("--personalization", metavar="FILE",
                      help='teleport weights, one "name weight" line per node; the weights '
                           "are divided by their sum (names not in the graph count in the "
                           "sum); nodes not listed get 0")
    rank.add_argument("--format", choices=("table", "csv", "json"), default="table",
                      help="output format (default: %(default)s)")
    rank.add_argument("--threads", metavar="N", type=_positive_int, default=None,
                      help="native threads for the ranking (default: every core this "
                           "process may use); the scores are the same for every N")
    rank.add_argument("--engine", choices=("native", "spark"), default="native",
                      help="native: this process (default); spark: norvane.spark on the "
                           "SparkSession that PySpark starts (local[*] unless spark-submit "
                           "or PYSPARK_SUBMIT_ARGS say otherwise), FILE read by Spark: an "
                           "edge list, or a Parquet table (src, dst[, weight]) when it "
                           "ends in .parquet or is a directory")
    talk = rank.add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", action="store_true",
                      help="no progress and no summary lines on stderr (warnings and errors "
                           "still)")
    talk.add_argument("-v", "--verbose", action="store_true",
                      help="progress as lines on stderr: the load about once a second, then "
                           "every iteration's change and the threshold")
    return parser


# The longest personalization line, line end not counted: as the edge-list
# reader's limit, so that /dev/zero is an error and not a string without end.
MAX_LINE = 64 << 20


def read_personalization(path: str, nodetype: Callable[[str], Any]) -> dict[Any, float]:
    """Read "name weight" lines; blank lines and "#" comments are skipped."""
    weights: dict[Any, float] = {}
    try:
        with open(path, encoding="utf-8") as source:
            lines = iter(lambda: source.readline(MAX_LINE + 1), "")
            for line_number, line in enumerate(lines, 1):
                if len(line) > MAX_LINE and not line.endswith("\n"):
                    raise BadInput(f"{path}:{line_number}: line longer than 64 MiB")
                fields = line.split("#", 1)[0].split()
                if not fields:
                    continue
                where = f"{path}:{line_number}"
                if len(fields) != 2:
                    raise BadInput(f"{where}: expected 'name weight', got {line.strip()!r}")
                try:
                    name = nodetype(fields[0])
                except ValueError:
                    raise BadInput(f"{where}: node name {fields[0]!r} is not an "
                                   f"{nodetype.__name__}") from None
                try:
                    weight = float(fields[1])
                except ValueError:
                    raise BadInput(f"{where}: weight {fields[1]!r} is not a number") from None
                if name in weights:
                    raise BadInput(f"{where}: node {fields[0]!r} listed twice")
                weights[name] = weight
    except OSError as exc:
        raise BadInput(_os_error_text(path, exc)) from None
    except UnicodeDecodeError as exc:
        raise BadInput(f"{path}: not UTF-8 text ({exc.reason})") from None
    return weights


def _os_error_text(path: str, exc: OSError) -> str:
    return f"cannot read {path}: {exc.strerror or exc}"


def ranking_order(scores: dict[Any, float]) -> list[tuple[Any, float]]:
    """Highest score first; ties keep the graph's node order; NaN last."""
    return sorted(scores.items(), key=lambda item: (math.isnan(item[1]), -item[1]))


def _load_graph(args: argparse.Namespace, display: Display) -> Any:
    from norvane.di_graph import DiGraph

    if args.file is None:
        from norvane.stdlib_graph import stdlib_import_graph
        return stdlib_import_graph()
    nodetype = int if args.nodetype == "int" else str
    try:
        with display.loading() as progress:
            return DiGraph.read_edgelist("/dev/stdin" if args.file == "-" else args.file,
                                         nodetype=nodetype, progress=progress)
    except OSError as exc:
        raise BadInput(_os_error_text(args.file, exc)) from None
    except ValueError as exc:  # a malformed line; the message names file and line
        raise BadInput(str(exc)) from None


def _write_table(out: TextIO, ranked: Sequence[tuple[Any, float]]) -> None:
    names = [str(name) for name, _ in ranked]
    rank_width = max(4, len(str(len(ranked))))
    name_width = max([4, *map(len, names)])
    out.write(f"{'rank':>{rank_width}}  {'node':<{name_width}}  score\n")
    for position, (name, (_, score)) in enumerate(zip(names, ranked), 1):
        out.write(f"{position:>{rank_width}}  {name:<{name_width}}  {score:.6e}\n")


def _write_csv(out: TextIO, ranked: Sequence[tuple[Any, float]]) -> None:
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(("rank", "node", "score"))
    for position, (name, score) in enumerate(ranked, 1):
        # repr() of a float reads back to the same double.
        writer.writerow((position, name, repr(score)))


def _write_json(out: TextIO, ranked: Sequence[tuple[Any, float]]) -> None:
    # NaN and infinity are not JSON; strict readers reject Python's spellings.
    json.dump([{"rank": position, "node": name,
                "score": score if math.isfinite(score) else None}
               for position, (name, score) in enumerate(ranked, 1)],
              out, indent=1, allow_nan=False)
    out.write("\n")


WRITERS = {"table": _write_table, "csv": _write_csv, "json": _write_json}


def _stdout_closed() -> bool:
    # Python sets sys.stdout to None when descriptor 1 is not open at start-up.
    if sys.stdout is None:
        return True
    try:
        os.fstat(sys.stdout.fileno())
    except (OSError, ValueError):
        return True
    except AttributeError:  # an in-memory stream put in place by the caller
        return False
    return False


def _discard_stdout() -> None:
    """Point descriptor 1 at /dev/null, so that the interpreter's last flush of
    whatever stdout still buffers cannot fail a second time."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
    finally:
        os.close(devnull)


def _say(text: str) -> None:
    """A line for stderr. It only describes the run: when stderr is closed or
    full, the run's outcome and exit status stay what they are."""
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        _discard_stderr()


def _discard_stderr() -> None:
    # What the failed write left in the buffer must not fail again at exit.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 2)
        os.close(devnull)
    except OSError:
        pass


def _write_output(fmt: str, ranked: Sequence[tuple[Any, float]]) -> None:
    try:
        WRITERS[fmt](sys.stdout, ranked)
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise OutputFailed(exc.strerror or str(exc)) from None


def _personalization_vector(graph: Any, weights: dict[Any, float]) -> Any:
    """The per-slot teleport weights with run_pagerank's rule: each weight over
    the sum of all of them, names that are not nodes included, so the CLI's
    scores stay those of run_pagerank bit for bit. ZeroDivisionError when
    they sum to zero."""
    import numpy as np

    vector = np.zeros(graph.slot_count)
    for name, weight in weights.items():
        if name in graph:
            vector[graph.id_of(name)] = weight
    return _policy.RUN_PAGERANK.normalise(vector, "personalization", sum(weights.values()))


def _report(result: Any, node_count: int, args: argparse.Namespace) -> None:
    if not args.quiet:
        _say(
            f"{result.iterations} iteration{'' if result.iterations == 1 else 's'}, last change "
            f"{result.change:.3e}, threshold {result.threshold:.3e}: "
            f"{'converged' if result.converged else 'not converged'}\n")
    warning = _policy.vacuous_tol_warning(_policy.COMMAND_LINE, node_count, args.tol)
    if warning is None and _policy.stopped_by_max_iter(result.converged, result.iterations,
                                                       args.max_iter):
        warning = _policy.unconverged_warning(_policy.COMMAND_LINE, args.max_iter,
                                              result.change, result.threshold)
    if warning is not None:
        _say(f"norvane: warning: {warning}\n")


def _rank_spark(args: argparse.Namespace, personalization: dict | None) -> int:
    if args.file is None:
        raise BadInput("--engine spark needs a FILE")
    if not os.path.exists(args.file):
        raise BadInput(f"cannot read {args.file}: No such file or directory")
    # Spark's Python workers must run this interpreter, not whatever python3 is.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    try:
        from norvane import spark as on_spark
    except ImportError as exc:
        raise BadInput(str(exc)) from None
    from pyspark.sql import SparkSession

    started = time.perf_counter()
    session = (SparkSession.builder.appName("norvane rank")
               .config("spark.ui.showConsoleProgress", "false").getOrCreate())
    if not session.sparkContext.getConf().contains("spark.sql.shuffle.partitions"):
        # Spark's default of 200 partitions is meant for clusters; one per core here.
        session.conf.set("spark.sql.shuffle.partitions",
                         str(session.sparkContext.defaultParallelism))
    try:
        # The edge-list reader resolves repeated edges by line order, as the
        # native one does; a Parquet table's repeats are refused.
        duplicates = "reject"
        if args.file.endswith(".parquet") or os.path.isdir(args.file):
            edges = on_spark.read_parquet(session, args.file)
        else:
            duplicates = "sum"
            try:
                edges = on_spark.read_edgelist(session, args.file, nodetype=int
                                               if args.nodetype == "int" else str)
            except ValueError as exc:  # a malformed line; the message names file and line
                raise BadInput(str(exc)) from None
        loaded = time.perf_counter()
        try:
            result = on_spark.rank(edges, weight="weight", personalization=personalization,
                                   alpha=args.alpha, max_iter=args.max_iter, tol=args.tol,
                                   duplicates=duplicates, strict=False, warn=False)
        except ValueError as exc:
            if str(exc).startswith("personalization: "):
                reason = str(exc).removeprefix("personalization: ")
                raise BadInput(f"{args.personalization}: {reason}") from None
            sys.stderr.write(f"norvane: error: ranking failed: {exc}\n")
            return EXIT_RANKING_FAILED
        ranked = time.perf_counter()
        top = args.top if args.top is not None else (DEFAULT_TOP if args.format == "table" else None)
        order = result.top(result.node_count if top is None else top)
        _write_output(args.format, order)
        if not args.quiet:
            sys.stderr.write(
                f"{result.node_count} nodes, {result.edge_count} edges, loaded in "
                f"{loaded - started:.3f} s, ranked in {ranked - loaded:.3f} s\n")
        _report(result, result.node_count, args)
    finally:
        session.stop()
    return EXIT_OK


def _rank(args: argparse.Namespace) -> int:
    from norvane.engine import Ranker

    if args.file is None and args.nodetype != "str":
        raise BadInput("--nodetype int needs a FILE: the standard library graph has str names")
    nodetype = int if args.nodetype == "int" else str
    personalization = None
    if args.personalization is not None:
        personalization = read_personalization(args.personalization, nodetype)
    if args.engine == "spark":
        return _rank_spark(args, personalization)

    display = Display(choose_mode(sys.stderr, quiet=args.quiet, verbose=args.verbose), sys.stderr)
    started = time.perf_counter()
    graph = _load_graph(args, display)
    loaded = time.perf_counter()
    teleport = None
    if personalization is not None:
        try:
            teleport = _personalization_vector(graph, personalization)
        except ZeroDivisionError:
            raise BadInput(f"{args.personalization}: the weights sum to zero") from None
    try:
        with display.ranking(args.max_iter, args.tol) as shown:
            ranker = Ranker(graph, threads=args.threads)
            progress, interval = shown.callback(ranker.node_count)
            try:
                result = ranker.run(personalization=teleport, alpha=args.alpha,
                                    max_iter=args.max_iter, tol=args.tol, warn=False,
                                    progress=progress, progress_interval=interval)
            except ValueError as exc:  # the weights on the graph's nodes are unusable
                reason = str(exc).removeprefix("personalization: ")
                raise BadInput(f"{args.personalization}: {reason}") from None
    except (ValueError, RuntimeError, MemoryError) as exc:
        _say(f"norvane: error: ranking failed: {exc}\n")
        return EXIT_RANKING_FAILED
    ranked = time.perf_counter()

    top = args.top if args.top is not None else (DEFAULT_TOP if args.format == "table" else None)
    # The order of ranking_order, without sorting every node for a short table.
    order = result.top(graph.number_of_nodes() if top is None else top)
    _write_output(args.format, order)
    if not args.quiet:
        _say(
            f"{graph.number_of_nodes()} nodes, {graph.number_of_edges()} edges, "
            f"loaded in {loaded - started:.3f} s, ranked in {ranked - loaded:.3f} s\n")
    _report(result, graph.number_of_nodes(), args)
    return EXIT_OK


def _output_failed(reason: str) -> int:
    _say(f"norvane: error: cannot write the output: {reason}\n")
    return EXIT_OUTPUT_FAILED


def main(argv: Sequence[str] | None = None) -> int:
    try:
        args = build_parser().parse_args(argv)
    except SystemExit:
        # --help and --version wrote to stdout: a failure there is ours to report.
        if sys.stdout is not None:
            try:
                sys.stdout.flush()
            except BrokenPipeError:
                _discard_stdout()
            except OSError as exc:
                _discard_stdout()
                sys.exit(_output_failed(exc.strerror or str(exc)))
        raise
    if _stdout_closed():
        return _output_failed("stdout is closed")
    try:
        return _rank(args)
    except BadInput as exc:
        _say(f"norvane: error: {exc}\n")
        return EXIT_BAD_INPUT
    except BrokenPipeError:
        # The reader went away (``| head``); nothing more can be written.
        _discard_stdout()
        return EXIT_OK
    except OutputFailed as exc:
        _discard_stdout()
        return _output_failed(str(exc))
    except KeyboardInterrupt:
        _say("norvane: interrupted\n")
        return EXIT_INTERRUPTED
