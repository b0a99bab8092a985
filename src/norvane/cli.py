"""Command-line front end: ``python -m norvane rank [FILE] ...``."""

from __future__ import annotations

import argparse
import contextlib
import csv
import difflib
import errno
import io
import itertools
import json
import math
import os
import re
import signal
import stat
import sys
import tempfile
import threading
import time
import typing
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, BinaryIO, NoReturn, TextIO

import norvane
from norvane import _policy
from norvane._progress_display import Display, choose_mode

__all__ = ["main", "build_parser", "read_personalization", "parse_seeds", "ranking_order"]

EXIT_OK = 0
EXIT_RANKING_FAILED = 1
EXIT_BAD_INPUT = 2
EXIT_OUTPUT_FAILED = 3
EXIT_UNCONVERGED = 4
EXIT_INTERRUPTED = 130

DEFAULT_TOP = 10

FORMATS = ("table", "csv", "tsv", "json", "jsonl", "parquet")
# The format --output FILE gets from its suffix when --format is not given.
SUFFIX_FORMATS = {"": "table", ".txt": "table", ".csv": "csv", ".tsv": "tsv", ".json": "json",
                  ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet"}
BINARY_FORMATS = frozenset({"parquet"})

# The weight vectors, by the engine's names, which are also the options' dests.
VECTORS = ("personalization", "init_score", "dangling_weight")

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

Stopping rule: the iteration stops as soon as its error bound, an upper
bound on the L1 distance between the scores and the exact PageRank vector,
is at most --accuracy (default 1e-06), or after --max-iter iterations,
whichever comes first; the second stderr line says which.  Rounding puts a
floor of about n * 3e-15 under the bound on a graph of n nodes.  --tol takes
networkx's rule instead: stop once the summed absolute change of one
iteration falls below node_count * tol (with node_count * tol >= 2 the first
iteration always does; 1e-10 gives a tight result).  The scores are not
renormalised.

Weights: --personalization, --init-score and --dangling-weight each read a
file of "name weight" lines, or of bare names (one a line: a seed list, each
weight 1.0); --seeds a,b,c gives the seeds on the command line instead of
--personalization.  Each vector is divided by the sum of its weights over
the graph's nodes, which must be a positive finite number.  A name that is
not a node of the graph is bad input, named with the closest node names;
--lenient leaves such names out (and out of the sum).  Without
--dangling-weight the dangling weights are the personalization weights.

Output: the top K nodes as a table (rank, node, score) on stdout, or in
FILE with --output FILE, written whole or not at all: into a temporary file
beside FILE, flushed to disk, then renamed over it, so a run that fails or is
interrupted leaves FILE as it was.  The temporary file is .NAME.<random>.part
in FILE's folder; a run ended by Ctrl-C, SIGTERM or SIGHUP removes it, and
only one killed outright (SIGKILL, a crash, a power cut) leaves it there.
A symbolic link keeps naming the file it named; a FILE that is not a
regular file (a pipe, a device, /dev/stdout) is written straight, as stdout.
The table shows each name as a Python string literal spells it, without the
quotes: control characters (escape sequences, CR, LF, bidi controls) and
backslashes are escaped, so a name cannot steer the terminal; every other
format keeps the names exact.  --format table, csv, tsv, json, jsonl
(one object a node) or parquet (needs pyarrow and --output); with --output
the default comes from FILE's suffix (.csv, .tsv, .json, .jsonl, .parquet;
.txt or none: table).  Every format but the table prints every node unless
--top is given.  JSON is one object: the arguments used, the graph's size,
"iterations", "change", "threshold", "error_bound" and "converged", and
"scores", a list of
{rank, node, score}.  JSON has no NaN or infinity: a number that is not
finite is written as null.  On stderr a summary line (nodes, edges, load and
rank times), then one saying how many iterations ran, the last one's summed
change, the threshold it was compared with and whether the iteration
converged, and a warning line when tol is too large for the graph
(node_count * tol >= 2), when no run can certify --accuracy, or when
--max-iter stopped the run.

Progress: when stderr is a terminal, a bar shows each phase in turn: the
read (bytes of FILE read, rate and time left), the sort of the edges into
rows (the time it has taken), the ranking (iterations and the last change
against the threshold) and the write (rows written); a sort or a write of
less than half a second shows none, and the bars clear themselves when done.
--verbose prints the read, every iteration's change, a sort that took a
second or more and a write's rows about once a second as lines instead,
wherever stderr goes; --quiet prints no progress and no summary lines, only
warnings and errors.

Exit status: 0 on success (also when the reader of stdout goes away early,
as with "| head"), 2 for bad input (missing or unreadable file, malformed
line, a weight for a name that is not a node, bad option), 1 when the
ranking itself fails (for example a node whose out-edge weights sum to a
negative number), 3 when the output cannot be written (stdout closed, a full
disk), 4 when --max-iter stopped the iteration before it converged (the
output is written all the same; --allow-unconverged makes this 0), 130 when
interrupted (Ctrl-C), 128 + N when ended by signal N (143 for SIGTERM, 129
for SIGHUP).  Every error is one line on stderr (with --engine spark, after
whatever Spark logs while it starts; --verbose keeps Spark's own log).
"""


class _Parser(argparse.ArgumentParser):
    """Reports a usage error as one line on stderr, exit status 2; --help and
    --version are output, so a stdout that cannot take them is an OSError for
    main() to report (argparse itself drops a failed write)."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_BAD_INPUT, f"{self.prog}: error: {message}\n")

    def _print_message(self, message: str, file: Any = None) -> None:
        if file is None or file is sys.stdout:
            # argparse passes None for stdout when the interpreter started without one.
            if sys.stdout is None:
                raise OSError(errno.EBADF, "stdout is closed")
            if message:
                sys.stdout.write(message)
                sys.stdout.flush()
            return
        super()._print_message(message, file)


class BadInput(Exception):
    """A problem with the command line or an input file: exit status 2."""


class OutputFailed(Exception):
    """stdout or --output FILE cannot take the output: exit status 3."""


class _Terminated(BaseException):
    """SIGTERM or SIGHUP, raised where it arrives so that the run unwinds as
    after Ctrl-C: the temporary file of --output is removed on the way out."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _terminate(signum: int, frame: Any) -> None:
    raise _Terminated(signum)


@contextlib.contextmanager
def _terminations_raised() -> Iterator[None]:
    """SIGTERM and SIGHUP raise _Terminated while the block runs, where their
    handling is the default (nohup's ignored SIGHUP stays ignored) and in the
    main thread, the one Python runs signal handlers in."""
    previous: dict[int, Any] = {}
    if threading.current_thread() is threading.main_thread():
        for name in ("SIGTERM", "SIGHUP"):
            signum = getattr(signal, name, None)
            if signum is not None and signal.getsignal(signum) == signal.SIG_DFL:
                previous[signum] = signal.signal(signum, _terminate)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _int_option(name: str, low: int, high: int | None = None) -> Callable[[str], int]:
    """An argparse type for integers in [low, high); argparse names it in its
    "invalid <name> value" message."""
    def parse(text: str) -> int:
        value = int(text)
        if value < low or (high is not None and value >= high):
            raise ValueError(text)
        return value
    parse.__name__ = name
    return parse


_non_negative_int = _int_option("non-negative integer", 0)
_positive_int = _int_option("positive integer", 1)
# As Ranker.run takes it: the engine counts iterations in 64 bits.
_iteration_count = _int_option("64-bit integer", -2**63, 2**63)


def _float_option(name: str, accepts: Callable[[float], bool]) -> Callable[[str], float]:
    """An argparse type for the floats that accepts takes (NaN never)."""
    def parse(text: str) -> float:
        value = float(text)
        if not accepts(value):
            raise ValueError(text)
        return value
    parse.__name__ = name
    return parse


_accuracy = _float_option("accuracy (a positive number)", lambda value: value > 0.0)


def _damping(text: str) -> float:
    """--alpha: a float (argparse's "invalid float value" otherwise) in [0, 1]."""
    value = float(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"the damping factor must be in [0, 1], not {text}")
    return value


_damping.__name__ = "float"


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
    rank.add_argument("--alpha", metavar="A", type=_damping, default=_policy.ALPHA,
                      help="damping factor (default: %(default)s)")
    rank.add_argument("--max-iter", metavar="N", type=_iteration_count,
                      default=_policy.MAX_ITER,
                      help="iteration limit; 0 or less returns the starting scores "
                           "(default: %(default)s)")
    rule = rank.add_mutually_exclusive_group()
    rule.add_argument("--accuracy", metavar="E", type=_accuracy, default=None,
                      help="stop once the error bound of the scores (their L1 distance "
                           f"from the exact PageRank vector, at most) is E or less "
                           f"(default: {_policy.ACCURACY:g})")
    rule.add_argument("--tol", metavar="T", type=float, default=None,
                      help="networkx's rule instead of --accuracy: stop once the summed "
                           "absolute change is below node_count * T")
    rank.add_argument("--top", metavar="K", type=_non_negative_int, default=None,
                      help=f"print the K highest-ranked nodes (default: {DEFAULT_TOP} for "
                           "the table, every node for the other formats)")
    rank.add_argument("--nodetype", choices=("str", "int"), default="str",
                      help="type of the node names in FILE and in the weight files "
                           "(default: %(default)s)")
    _add_reader_options(rank)
    seeds = rank.add_mutually_exclusive_group()
    seeds.add_argument("--personalization", metavar="FILE",
                       help='teleport weights: "name weight" lines, or bare names (one a '
                            "line, each weight 1.0); divided by their sum; nodes not listed "
                            "get 0")
    seeds.add_argument("--seeds", metavar="A,B,...",
                       help="teleport to these nodes, weight 1.0 each (names separated by "
                            "commas)")
    rank.add_argument("--init-score", metavar="FILE",
                      help="starting scores, as --personalization reads them (default: 1 / "
                           "node count for every node)")
    rank.add_argument("--dangling-weight", metavar="FILE",
                      help="where dangling nodes send their score, as --personalization "
                           "reads them (default: the personalization weights)")
    rank.add_argument("--lenient", action="store_true",
                      help="leave names that are not nodes out of the weights (and out of "
                           "their sum) instead of refusing them")
    rank.add_argument("--format", choices=FORMATS, default=None,
                      help="output format (default: from the suffix of --output FILE, "
                           "otherwise table)")
    rank.add_argument("-o", "--output", metavar="FILE",
                      help="write the output to FILE instead of stdout, whole or not at all "
                           "(an existing FILE is replaced only once the output is complete)")
    rank.add_argument("--allow-unconverged", action="store_true",
                      help="exit with status 0, not 4, when --max-iter stops the iteration "
                           "before it converges")
    rank.add_argument("--threads", metavar="N", type=_positive_int, default=None,
                      help="native threads for the ranking, at most every core this process "
                           "may use (more are cut to that, with a note on stderr; default: "
                           "every one); the scores are the same for every N")
    rank.add_argument("--engine", choices=("native", "spark"), default="native",
                      help="native: this process (default); spark: norvane.spark on the "
                           "SparkSession that PySpark starts (local[*] unless spark-submit "
                           "or PYSPARK_SUBMIT_ARGS say otherwise), FILE read by Spark: an "
                           "edge list, or a Parquet table (src, dst[, weight]) when it "
                           "ends in .parquet or is a directory; FILE may be a URI that "
                           "Spark reads (hdfs://, s3a://, file://)")
    talk = rank.add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", action="store_true",
                      help="no progress and no summary lines on stderr (warnings and errors "
                           "still)")
    talk.add_argument("-v", "--verbose", action="store_true",
                      help="progress as lines on stderr: the load about once a second, then "
                           "every iteration's change and the threshold")
    return parser


def _column(text: str) -> int | str:
    # Digits choose a column by position (from 0), anything else by header name.
    return int(text) if text.isdigit() else text


def _add_reader_options(rank: argparse.ArgumentParser) -> None:
    """The edge-list reader's options, as DiGraph.read_edgelist takes them."""
    read = rank.add_argument_group("reading FILE (as DiGraph.read_edgelist)")
    read.add_argument("--input-format", choices=("text", "parquet", "arrow"), default=None,
                      help="text edge list, Parquet or Arrow IPC/Feather table (default: by "
                           "the suffix: .parquet/.pq, .feather/.arrow/.arrows/.ipc, else text)")
    read.add_argument("--delimiter", metavar="D", default=None,
                      help=r"field delimiter, \t for a tab (default: ',' for .csv, a tab for "
                           ".tsv, runs of whitespace otherwise); fields may be quoted as in RFC 4180")
    header = read.add_mutually_exclusive_group()
    header.add_argument("--header", dest="header", action="store_const", const=True, default=None,
                        help="the first record names the columns (default: so for .csv and .tsv "
                             "unless its fields are all numbers)")
    header.add_argument("--no-header", dest="header", action="store_const", const=False,
                        help="every record is an edge, even a first one that looks like a header")
    read.add_argument("--source", metavar="COL", type=_column, default=None,
                      help="column of the sources: a position from 0 or a header name (default: 0)")
    read.add_argument("--target", metavar="COL", type=_column, default=None,
                      help="column of the targets (default: 1)")
    weight = read.add_mutually_exclusive_group()
    weight.add_argument("--weight-column", metavar="COL", type=_column, default=None,
                        help="column of the weights (default: the third of three)")
    weight.add_argument("--unweighted", action="store_true",
                        help="every edge weighs 1.0, whatever the columns")
    read.add_argument("--comments", metavar="C", default=None,
                      help="text from C to the end of a line is ignored (default: #; '' for none)")
    read.add_argument("--quotechar", metavar="Q", default=None,
                      help="quote character of delimited fields (default: \"; '' for none)")


def reader_options(args: argparse.Namespace) -> dict[str, Any]:
    """The keyword arguments of DiGraph.read_edgelist (and Spark's reader) that
    the command line sets; those left out keep the reader's defaults."""
    options: dict[str, Any] = {}
    if args.delimiter is not None:
        options["delimiter"] = "\t" if args.delimiter in ("\\t", "tab") else args.delimiter
    if args.header is not None:
        options["header"] = args.header
    for name in ("source", "target"):
        if getattr(args, name) is not None:
            options[name] = getattr(args, name)
    if args.unweighted:
        options["weight"] = None
    elif args.weight_column is not None:
        options["weight"] = args.weight_column
    if args.comments is not None:
        options["comments"] = args.comments or None
    if args.quotechar is not None:
        options["quotechar"] = args.quotechar or None
    if args.input_format is not None:
        options["format"] = args.input_format
    return options


# The longest line of a weight file, line end not counted: as the edge-list
# reader's limit, so that /dev/zero is an error and not a string without end.
MAX_LINE = 64 << 20

# What the lines of a weight file hold, by their number of fields.
_LINE_FORMS = {1: "a bare name", 2: "'name weight'"}


def _node_name(where: str, text: str, nodetype: Callable[[str], Any]) -> Any:
    try:
        return nodetype(text)
    except ValueError:
        raise BadInput(f"{where}: node name {text!r} is not an "
                       f"{nodetype.__name__}") from None


def read_personalization(path: str, nodetype: Callable[[str], Any]) -> dict[Any, float]:
    """Read a weight file (--personalization, --init-score, --dangling-weight):
    "name weight" lines, or bare names (a seed list: each weight 1.0), as
    its first line sets; blank lines and "#" comments are skipped. A name
    listed twice is bad input."""
    weights: dict[Any, float] = {}
    # The number of fields of the first line, and its number.
    form: tuple[int, int] | None = None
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
                if form is None and len(fields) in _LINE_FORMS:
                    form = (len(fields), line_number)
                if form is None or len(fields) != form[0]:
                    expected = ("'name weight' or a bare name" if form is None else
                                f"{_LINE_FORMS[form[0]]} as on line {form[1]}")
                    raise BadInput(f"{where}: expected {expected}, got {line.strip()!r}")
                name = _node_name(where, fields[0], nodetype)
                weight = 1.0
                if len(fields) == 2:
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


def parse_seeds(text: str, nodetype: Callable[[str], Any]) -> dict[Any, float]:
    """The names of --seeds a,b,c, each weighing 1.0, by the rules of a file of bare names."""
    weights: dict[Any, float] = {}
    for field in text.split(","):
        field = field.strip()
        if not field:
            raise BadInput(f"--seeds: an empty name in {text!r}")
        name = _node_name("--seeds", field, nodetype)
        if name in weights:
            raise BadInput(f"--seeds: node {field!r} listed twice")
        weights[name] = 1.0
    return weights


def _os_error_text(path: str, exc: OSError) -> str:
    return f"cannot read {path}: {exc.strerror or exc}"


def ranking_order(scores: dict[Any, float]) -> list[tuple[Any, float]]:
    """Highest score first; ties keep the graph's node order; NaN last."""
    return sorted(scores.items(), key=lambda item: (math.isnan(item[1]), -item[1]))


class _Weights:
    """The weight vectors given, by the engine's names, and where each came
    from (its file, or --seeds), for the messages about them."""

    def __init__(self, args: argparse.Namespace, nodetype: Callable[[str], Any]) -> None:
        # Any: handed to rank() and Ranker.run() as their keyword arguments.
        self.vectors: dict[str, Any] = {}
        self.sources: dict[str, str] = {}
        if args.seeds is not None:
            self.vectors["personalization"] = parse_seeds(args.seeds, nodetype)
            self.sources["personalization"] = "--seeds"
        for what in VECTORS:
            path = getattr(args, what)
            if path is not None:
                self.vectors[what] = read_personalization(path, nodetype)
                self.sources[what] = path

    def refused(self, exc: Exception, nodes: Callable[[], Iterable[Any]]) -> BadInput | None:
        """The bad input a ranking's error says the weights are, or None when
        the error is not about them. nodes() gives the graph's node names,
        asked for only to name the closest to a name that is not a node."""
        if isinstance(exc, _policy.UnknownName) and exc.what in self.sources:
            text = (f"{self.sources[exc.what]}: "
                    f"{_policy.unknown_name_reason(exc.name, '--lenient')}")
            closest = _closest_names(exc.name, nodes())
            if closest:
                text += f"; closest: {', '.join(map(repr, closest))}"
            return BadInput(text)
        if isinstance(exc, ValueError):
            for what, source in self.sources.items():
                prefix = f"{what}: "
                if str(exc).startswith(prefix):
                    return BadInput(f"{source}: {str(exc).removeprefix(prefix)}")
        return None


def _closest_names(name: Any, nodes: Iterable[Any], count: int = 3) -> list[Any]:
    """Up to count node names closest to name, as difflib.get_close_matches
    ranks str(name) among their str(); nodes is read once, a chunk at a time,
    so a large graph (or one on Spark) is never held as a second list. Each
    name's score depends on it alone, so the best of each chunk together with
    the best so far hold the best of all."""
    word = str(name)
    best: dict[str, Any] = {}
    for chunk in itertools.batched(nodes, 1 << 14):
        texts = dict(best)
        texts.update((str(node), node) for node in chunk)
        best = {text: texts[text] for text in difflib.get_close_matches(word, texts, n=count)}
    return list(best.values())


class _RankingFailed(Exception):
    """The ranking cannot be done (a node whose out-weights sum to less than
    zero, found while the rows are built): exit status 1."""


# The file kinds DiGraph.read_edgelist reads through pyarrow, by the name's suffix.
_TABLE_SUFFIXES = {".parquet": "parquet", ".pq": "parquet", ".feather": "arrow",
                   ".arrow": "arrow", ".arrows": "arrow", ".ipc": "arrow"}


def _table_kind(args: argparse.Namespace) -> str | None:
    """"parquet" or "arrow" for a table file, None for a text edge list."""
    if args.input_format is not None:
        return None if args.input_format == "text" else str(args.input_format)
    return _TABLE_SUFFIXES.get(os.path.splitext(args.file)[1].lower())


def _load_ranker(args: argparse.Namespace, display: Display) -> Any:
    """The Ranker of FILE, built straight from its edges (no DiGraph), or of
    the standard library's import graph without FILE."""
    from norvane.engine import Ranker

    if args.file is None:
        from norvane.stdlib_graph import stdlib_import_graph
        return Ranker(stdlib_import_graph(), threads=args.threads)
    nodetype = int if args.nodetype == "int" else str
    options = reader_options(args)
    options.pop("format", None)
    path = "/dev/stdin" if args.file == "-" else args.file
    kind = _table_kind(args)
    try:
        with display.loading() as progress:
            if kind is not None:
                from norvane import _tables

                table = _tables.open_table(path, kind, progress)  # type: ignore[no-untyped-call]
                sources, targets, weights = _tables.table_columns(  # type: ignore[no-untyped-call]
                    table, options.get("source", 0), options.get("target", 1),
                    options.get("weight", ...), nodetype, path)
                del table
                ranker = Ranker.from_arrays(sources, targets, weights, threads=args.threads)
            else:
                ranker = Ranker.from_edgelist(path, nodetype=nodetype, threads=args.threads,
                                              progress=progress, **options)
    except OSError as exc:
        raise BadInput(_os_error_text(args.file, exc)) from None
    except ValueError as exc:  # a malformed line; the message names file and line
        text = str(exc)
        if text.startswith("the out-edge weights of node "):
            raise _RankingFailed(text) from None
        if _BEYOND_64_BITS.search(text) and args.file != "-":
            # The compact names are int64; a DiGraph takes any int.
            return Ranker(_read_graph(args), threads=args.threads)
        raise BadInput(_BEYOND_64_BITS.sub(r"\1", text)) from None
    if ranker.node_count == 0:  # nothing to rank is a mistake, not a ranking
        raise BadInput(f"{args.file}: no edges: the file is empty or holds only comments and "
                       "blank lines (pass an edge list: one 'source target [weight]' line an edge)")
    return ranker


# The compact loader's word on an int name beyond int64, and its advice, which
# is for Python callers.
_BEYOND_64_BITS = re.compile(r"(does not fit in 64 bits); use DiGraph\.read_edgelist")


def _read_graph(args: argparse.Namespace) -> Any:
    """FILE as a DiGraph, for the few runs the compact graph cannot take."""
    from norvane.di_graph import DiGraph

    try:
        return DiGraph.read_edgelist(args.file, nodetype=int if args.nodetype == "int" else str,
                                     **reader_options(args))
    except OSError as exc:
        raise BadInput(_os_error_text(args.file, exc)) from None
    except ValueError as exc:
        raise BadInput(str(exc)) from None


def _node_names(ranker: Any) -> Iterator[Any]:
    """The ranker's node names in node order, made a chunk at a time."""
    if ranker.graph is not None:
        yield from ranker.graph
        return
    names = ranker._prepared.snapshot.names
    for start in range(0, ranker.node_count, CHUNK_ROWS):
        yield from names.names_at(range(start, min(start + CHUNK_ROWS, ranker.node_count)))


# ---- Output -----------------------------------------------------------------

# Rows a writer makes Python objects for at a time.
CHUNK_ROWS = 1 << 16


class ResultRanking(Sequence[tuple[Any, float]]):
    """The nodes to write, highest score first, read from a result's arrays:
    the names of a chunk of rows are made when the chunk is written, so a
    graph of a billion nodes is never a billion Python tuples. progress, if
    set, is called with the rows written so far after each chunk."""

    def __init__(self, result: Any, order: Any) -> None:
        self.result = result
        self.order = order
        self.progress: Callable[[int], None] | None = None

    def __len__(self) -> int:
        return len(self.order)

    @typing.overload
    def __getitem__(self, index: int) -> tuple[Any, float]: ...
    @typing.overload
    def __getitem__(self, index: slice) -> ResultRanking: ...

    def __getitem__(self, index: int | slice) -> tuple[Any, float] | ResultRanking:
        if isinstance(index, slice):
            return ResultRanking(self.result, self.order[index])
        at = self.order[index:index + 1] if index != -1 else self.order[-1:]
        if not len(at):
            raise IndexError("ranking index out of range")
        return self.result._names_of(at)[0], float(self.result._values_of(at)[0])

    def chunks(self) -> Iterator[tuple[list[Any], list[float]]]:
        scores = self.result._values_of(self.order)
        for start in range(0, len(self.order), CHUNK_ROWS):
            part = self.order[start:start + CHUNK_ROWS]
            yield self.result._names_of(part), scores[start:start + CHUNK_ROWS].tolist()
            if self.progress is not None:
                self.progress(start + len(part))

    def arrow_columns(self, pa: Any) -> tuple[Any, Any]:
        """The names and scores as Arrow arrays, in this order."""
        names = self.result._names_arrow(pa).take(pa.array(self.order, pa.int64()))
        return names, pa.array(self.result._values_of(self.order), pa.float64())


Ranked = Sequence[tuple[Any, float]]


def _chunks(ranked: Ranked) -> Iterator[tuple[list[Any], list[float]]]:
    """The names and the scores of ranked, a chunk of rows at a time."""
    if isinstance(ranked, ResultRanking):
        yield from ranked.chunks()
        return
    for start in range(0, len(ranked), CHUNK_ROWS):
        part = ranked[start:start + CHUNK_ROWS]
        yield [name for name, _ in part], [score for _, score in part]


def _finite(value: float) -> float | None:
    # NaN and infinity are not JSON; strict readers reject Python's spellings.
    return value if math.isfinite(value) else None


def _shown(name: str) -> str:
    """A node name as the table shows it: as a Python string literal spells
    it, without the quotes. What is not printable (C0 and C1 controls such as
    ESC, CR and LF, bidi and other format characters, separators but the
    space) is escaped, and so is the backslash, so a name can neither steer
    the terminal nor pass for another; the other formats keep names exact."""
    if name.isprintable() and "\\" not in name:
        return name
    return "".join(
        "\\\\" if char == "\\" else char if char.isprintable() else repr(char)[1:-1]
        for char in name)


def _write_table(out: TextIO, ranked: Ranked, run: dict[str, Any]) -> None:
    names: list[str] = []
    scores: list[float] = []
    for chunk_names, chunk_scores in _chunks(ranked):
        names.extend(_shown(str(name)) for name in chunk_names)
        scores.extend(chunk_scores)
    rank_width = max(4, len(str(len(names))))
    name_width = max([4, *map(len, names)])
    out.write(f"{'rank':>{rank_width}}  {'node':<{name_width}}  score\n")
    for position, (name, score) in enumerate(zip(names, scores), 1):
        out.write(f"{position:>{rank_width}}  {name:<{name_width}}  {score:.6e}\n")


def _write_delimited(out: TextIO, ranked: Ranked, delimiter: str) -> None:
    writer = csv.writer(out, delimiter=delimiter, lineterminator="\n")
    writer.writerow(("rank", "node", "score"))
    position = 1
    for names, scores in _chunks(ranked):
        # repr() of a float reads back to the same double.
        writer.writerows(zip(range(position, position + len(names)), names, map(repr, scores)))
        position += len(names)


def _write_csv(out: TextIO, ranked: Ranked, run: dict[str, Any]) -> None:
    _write_delimited(out, ranked, ",")


def _write_tsv(out: TextIO, ranked: Ranked, run: dict[str, Any]) -> None:
    _write_delimited(out, ranked, "\t")


def _json_value(value: Any) -> str:
    # As json.dumps spells a name or a score, with null for what is not finite.
    if type(value) is float:
        return repr(value) if math.isfinite(value) else "null"
    if type(value) is str:
        return _json_string(value)
    if type(value) is int:
        return repr(value)
    return json.dumps(value, allow_nan=False)


_json_string = json.encoder.encode_basestring_ascii


def _json_items(ranked: Ranked, form: str) -> Iterator[str]:
    """The text of each chunk of score objects, in form (a format with the
    rank, the node and the score, each as JSON spells it)."""
    position = 1
    for names, scores in _chunks(ranked):
        yield "".join(form % (rank, _json_value(name), _json_value(score))
                      for rank, name, score in zip(range(position, position + len(names)),
                                                   names, scores))
        position += len(names)


def _write_json(out: TextIO, ranked: Ranked, run: dict[str, Any]) -> None:
    # What json.dump({**run, "scores": [...]}, indent=1) writes, with the
    # score objects written a chunk at a time.
    head = json.dumps({**run, "scores": None}, indent=1, allow_nan=False)
    assert head.endswith(' "scores": null\n}')
    out.write(head[:-len("null\n}")])
    if not len(ranked):
        out.write("[]\n}\n")
        return
    out.write("[")
    first = True
    for text in _json_items(ranked, ',\n  {\n   "rank": %d,\n   "node": %s,\n   "score": %s\n  }'):
        out.write(text[1:] if first else text)  # no comma before the first
        first = False
    out.write("\n ]\n}\n")


def _write_jsonl(out: TextIO, ranked: Ranked, run: dict[str, Any]) -> None:
    for text in _json_items(ranked, '{"rank": %d, "node": %s, "score": %s}\n'):
        out.write(text)


def _write_parquet(out: BinaryIO, ranked: Ranked, run: dict[str, Any]) -> None:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

    if isinstance(ranked, ResultRanking):
        names, scores = ranked.arrow_columns(pa)
    else:
        names = [name for name, _ in ranked]
        scores = pa.array([score for _, score in ranked], pa.float64())
    table = pa.table({"rank": pa.array(range(1, len(ranked) + 1), pa.int64()),
                      "node": names, "score": scores})
    # The run's record, as the JSON output has it, rides in the file's metadata.
    table = table.replace_schema_metadata({"norvane": json.dumps(run, allow_nan=False)})
    pq.write_table(table, out)
    if isinstance(ranked, ResultRanking) and ranked.progress is not None:
        ranked.progress(len(ranked))


WRITERS: dict[str, Callable[[Any, Ranked, dict[str, Any]], None]] = {
    "table": _write_table, "csv": _write_csv, "tsv": _write_tsv, "json": _write_json,
    "jsonl": _write_jsonl, "parquet": _write_parquet}


def _output_format(args: argparse.Namespace) -> str:
    """The output format, checked before any work: parquet needs a file and pyarrow."""
    fmt = args.format
    if fmt is None and args.output is not None:
        suffix = os.path.splitext(args.output)[1].lower()
        fmt = SUFFIX_FORMATS.get(suffix)
        if fmt is None:
            raise BadInput(f"cannot tell the format of {args.output} from its suffix "
                           f"{suffix!r}; pass --format")
    fmt = fmt or "table"
    if fmt == "parquet":
        if args.output is None:
            raise BadInput("--format parquet needs --output FILE")
        try:
            import pyarrow.parquet  # type: ignore[import-untyped, unused-ignore]  # noqa: F401
        except ImportError:
            raise BadInput("--format parquet needs pyarrow, which did not import; install it "
                           "with: pip install pyarrow") from None
    return fmt


class _AtomicFile:
    """--output FILE, replaced whole or not at all. The output goes to a
    temporary file in FILE's folder (made before the ranking, so that a folder
    that cannot take it is told at once), which is flushed to disk and then
    renamed over FILE; until commit() did that, discard() removes it, so a run
    that fails or is interrupted leaves FILE as it was and nothing beside it.
    A FILE that is not a regular file (a pipe, a device, /dev/stdout) is
    written straight, as stdout is."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.temporary = ""
        if os.path.isdir(path):
            raise OutputFailed(f"{path}: Is a directory")
        try:
            status: os.stat_result | None = os.stat(path)
        except OSError:
            status = None
        if status is not None and not stat.S_ISREG(status.st_mode):
            # A pipe, a terminal, /dev/stdout: a stream, written straight as
            # stdout is; a rename would put a plain file in its place.
            try:
                self.stream: BinaryIO | None = open(path, "wb")
            except OSError as exc:
                raise OutputFailed(f"{path}: {exc.strerror or exc}") from None
            return
        # Through a symbolic link to the file it names, which the link then
        # still names; FILE keeps its permissions, and a new one gets those
        # open() would give it.
        self.target = os.path.realpath(path)
        if status is not None:
            self.mode = stat.S_IMODE(status.st_mode)
        else:
            umask = os.umask(0)
            os.umask(umask)
            self.mode = 0o666 & ~umask
        folder, name = os.path.split(self.target)
        try:
            handle, self.temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".part",
                                                      dir=folder or ".")
        except OSError as exc:
            raise OutputFailed(f"{path}: {exc.strerror or exc}") from None
        self.stream = os.fdopen(handle, "wb")

    def commit(self, fmt: str, ranked: Ranked, run: dict[str, Any]) -> None:
        stream = self.stream
        assert stream is not None
        try:
            if fmt in BINARY_FORMATS:
                WRITERS[fmt](stream, ranked, run)
            else:
                text = io.TextIOWrapper(stream, encoding="utf-8", newline="")
                try:
                    WRITERS[fmt](text, ranked, run)
                finally:
                    # Not left to the collector, which would close the stream
                    # whenever it came to the wrapper.
                    text.detach()
            stream.flush()
            if not self.temporary:  # a stream: nothing to rename
                stream.close()
                self.stream = None
                return
            os.fsync(stream.fileno())
            stream.close()
            self.stream = None
            os.chmod(self.temporary, self.mode)
            os.replace(self.temporary, self.target)
        except OSError as exc:
            raise OutputFailed(f"{self.path}: {exc.strerror or exc}") from None
        self.temporary = ""
        _sync_folder(os.path.dirname(self.target) or ".")

    def discard(self) -> None:
        if self.stream is not None:
            try:
                self.stream.close()
            except OSError:
                pass
            self.stream = None
        if self.temporary:
            try:
                os.unlink(self.temporary)
            except OSError:
                pass
            self.temporary = ""


def _sync_folder(folder: str) -> None:
    # The rename is on disk once the folder is; without it a crash may undo it.
    try:
        handle = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(handle)
    except OSError:
        pass
    finally:
        os.close(handle)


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


def _write_output(fmt: str, ranked: Ranked, run: dict[str, Any],
                  target: _AtomicFile | None) -> None:
    if target is not None:
        target.commit(fmt, ranked, run)
        return
    try:
        WRITERS[fmt](sys.stdout, ranked, run)
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise OutputFailed(exc.strerror or str(exc)) from None


def _run_record(args: argparse.Namespace, weights: _Weights, result: Any, node_count: int,
                edge_count: int) -> dict[str, Any]:
    """What the JSON output says beside the scores: the arguments the run
    used, the graph's size and how the iteration ended."""
    arguments = {
        "file": args.file, "engine": args.engine, "nodetype": args.nodetype,
        "alpha": _finite(args.alpha), "accuracy": result.accuracy,
        "tol": None if args.tol is None else _finite(args.tol), "max_iter": args.max_iter,
        "personalization": args.personalization,
        "seeds": (list(weights.vectors["personalization"]) if args.seeds is not None
                  else None),
        "init_score": args.init_score, "dangling_weight": args.dangling_weight,
        "lenient": args.lenient, "top": args.top,
    }
    return {"arguments": arguments, "nodes": node_count, "edges": edge_count,
            "iterations": result.iterations, "change": _finite(result.change),
            "threshold": _finite(result.threshold), "error_bound": result.error_bound,
            "converged": result.converged}


def _report(result: Any, node_count: int, args: argparse.Namespace) -> None:
    if not args.quiet:
        _say(
            f"{result.iterations} iteration{'' if result.iterations == 1 else 's'}, last change "
            f"{result.change:.3e}, threshold {result.threshold:.3e}: "
            f"{'converged' if result.converged else 'not converged'}\n")
    warning = _policy.rule_warning(_policy.COMMAND_LINE, result, node_count, args.alpha,
                                   args.max_iter, args.tol)
    if warning is not None:
        _say(f"norvane: warning: {warning}\n")


class _Run:
    """One ``norvane rank``: its checked arguments, the weights read and
    where the output goes; both engines end it the same way."""

    def __init__(self, args: argparse.Namespace, fmt: str, weights: _Weights,
                 target: _AtomicFile | None) -> None:
        self.args = args
        self.fmt = fmt
        self.weights = weights
        self.target = target

    def top(self) -> int | None:
        """How many nodes to write; None: every one."""
        if self.args.top is not None:
            return self.args.top
        return DEFAULT_TOP if self.fmt == "table" else None

    def finish(self, result: Any, ranked: Ranked, node_count: int, edge_count: int,
               load_seconds: float, rank_seconds: float,
               writing: Callable[[int], Any] | None = None) -> int:
        """Writes the output and the lines about the run; the exit status.
        writing(rows) gives the writers' progress while they write."""
        args = self.args
        run = _run_record(args, self.weights, result, node_count, edge_count)
        with (writing(len(ranked)) if writing is not None
              else contextlib.nullcontext(None)) as progress:
            if isinstance(ranked, ResultRanking):
                ranked.progress = progress
            _write_output(self.fmt, ranked, run, self.target)
        if not args.quiet:
            _say(f"{node_count} nodes, {edge_count} edges, loaded in {load_seconds:.3f} s, "
                 f"ranked in {rank_seconds:.3f} s\n")
        _report(result, node_count, args)
        # Exactly the runs the warning is about: a --max-iter of 0 or less asks
        # for the starting scores, and a vacuous tol converges by definition.
        if (_policy.rule_unmet(result.converged, result.iterations, args.max_iter,
                               result.accuracy) and not args.allow_unconverged):
            return EXIT_UNCONVERGED
        return EXIT_OK


# Spark's error conditions, and the Java exceptions under them, that say FILE
# could not be read: bad input, not a ranking that failed.
_SPARK_READ_CONDITIONS = ("FAILED_READ_FILE", "PATH_NOT_FOUND", "UNABLE_TO_INFER_SCHEMA")
_JAVA_READ_FAILURES = frozenset({
    "java.io.FileNotFoundException", "java.io.EOFException", "java.util.zip.ZipException",
    "org.apache.hadoop.fs.UnsupportedFileSystemException", "java.net.UnknownHostException",
    "java.net.ConnectException", "org.apache.parquet.io.ParquetDecodingException"})


def _spark_messages(exc: Exception) -> list[tuple[str, str]]:
    """(class, message) of exc and of each Java exception under it, outermost first."""
    chain = [(type(exc).__name__, str(exc))]
    throwable = getattr(exc, "java_exception", None) or getattr(exc, "_origin", None)
    try:
        while throwable is not None and len(chain) < 32:
            chain.append((str(throwable.getClass().getName()), str(throwable.getMessage() or "")))
            throwable = throwable.getCause()
    except Exception:  # the JVM is gone: what Python holds has to do
        pass
    return chain


def _one_line(message: str) -> str:
    # "[CONDITION] Text.  SQLSTATE: 42KD9" and a JVM stack trace below it: the text.
    line = message.strip().split("\n", 1)[0]
    line = re.sub(r"^\[[A-Z_.]+\]\s*", "", line)
    return re.sub(r"\s*SQLSTATE: \w+\s*$", "", line).strip()


def _spark_failure(exc: Exception, path: str) -> BadInput | str | None:
    """Spark's exception as one line: BadInput when FILE could not be read (no
    such path, an empty folder, a truncated gzip, no file system for the URI's
    scheme), else the reason of a failed ranking; None for one not Spark's."""
    try:
        from py4j.protocol import Py4JError  # type: ignore[import-untyped, unused-ignore]
        from pyspark.errors import PySparkException
    except ImportError:
        return None
    if not isinstance(exc, (Py4JError, PySparkException)):
        return None
    chain = _spark_messages(exc)
    texts = [_one_line(message) for _, message in chain]
    reason = next((text for text in reversed(texts) if text), type(exc).__name__)
    if any("UNABLE_TO_INFER_SCHEMA" in message for _, message in chain):
        return BadInput(f"cannot read {path}: no Parquet files in it (--engine spark reads a "
                        "directory as a Parquet table)")
    if any(name in _JAVA_READ_FAILURES or any(f"[{condition}" in message
                                               for condition in _SPARK_READ_CONDITIONS)
           for name, message in chain):
        return BadInput(f"cannot read {path}: {reason}")
    return reason


def _spark_session(args: argparse.Namespace) -> Any:
    from pyspark.sql import SparkSession

    session = (SparkSession.builder.appName("norvane rank")
               .config("spark.ui.showConsoleProgress", "false").getOrCreate())
    conf = session.sparkContext.getConf()
    if not args.verbose and not conf.contains("spark.log.level"):
        # Spark logs every failed task with its Java stack trace; the command
        # says in one line what failed, and --verbose keeps Spark's log.
        session.sparkContext.setLogLevel("OFF")
    if not conf.contains("spark.sql.shuffle.partitions"):
        # Spark's default of 200 partitions is meant for clusters; one per core here.
        session.conf.set("spark.sql.shuffle.partitions",
                         str(session.sparkContext.defaultParallelism))
    return session


def _spark_reads_table(session: Any, path: str) -> bool:
    """Whether --engine spark reads FILE as a Parquet table: a name ending in
    .parquet, or a directory. For a URI, Hadoop's file system says (and raises
    for one that is not there); a Connect session has no JVM to ask."""
    if path.endswith(".parquet"):
        return True
    if _uri_scheme(path) is None:
        return os.path.isdir(path)
    try:
        jvm, hadoop_conf = session._jvm, session._jsc.hadoopConfiguration()
    except AttributeError:
        return path.endswith("/")
    try:
        hadoop_path = jvm.org.apache.hadoop.fs.Path(path)
        status = hadoop_path.getFileSystem(hadoop_conf).getFileStatus(hadoop_path)
        return bool(status.isDirectory())
    except Exception as exc:
        # Whatever fails here (no such file, no file system for the scheme) is about FILE.
        failure = _spark_failure(exc, path)
        if isinstance(failure, str):
            raise BadInput(f"cannot read {path}: {failure}") from None
        raise


def _rank_spark(run: _Run) -> int:
    """The ranking on Spark, Spark's failures told in one line each."""
    try:
        return _rank_on_spark(run)
    except Exception as exc:
        failure = _spark_failure(exc, run.args.file)
        if failure is None:
            raise
        if isinstance(failure, BadInput):
            raise failure from None
        _say(f"norvane: error: ranking failed: {failure}\n")
        return EXIT_RANKING_FAILED


def _rank_on_spark(run: _Run) -> int:
    args = run.args
    if args.file is None:
        raise BadInput("--engine spark needs a FILE")
    if _uri_scheme(args.file) is None and not os.path.exists(args.file):
        raise BadInput(f"cannot read {args.file}: No such file or directory")
    # Spark's Python workers must run this interpreter, not whatever python3 is.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    try:
        from norvane import spark as on_spark
    except ImportError as exc:
        raise BadInput(str(exc)) from None

    started = time.perf_counter()
    session = _spark_session(args)
    try:
        # The edge-list reader resolves repeated edges by line order, as the
        # native one does; a Parquet table's repeats are refused.
        duplicates = "reject"
        if _spark_reads_table(session, args.file):
            edges = on_spark.read_parquet(session, args.file)
        else:
            duplicates = "sum"
            try:
                edges = on_spark.read_edgelist(session, args.file, nodetype=int
                                               if args.nodetype == "int" else str,
                                               **reader_options(args))
            except ValueError as exc:  # a malformed line; the message names file and line
                raise BadInput(str(exc)) from None
        loaded = time.perf_counter()

        def nodes() -> Iterable[Any]:
            names = edges.select("src").union(edges.select("dst")).distinct()
            return (row[0] for row in names.toLocalIterator())

        try:
            result = on_spark.rank(edges, weight="weight", alpha=args.alpha,
                                   max_iter=args.max_iter, accuracy=args.accuracy, tol=args.tol,
                                   duplicates=duplicates,
                                   strict=not args.lenient, warn=False, **run.weights.vectors)
        except (KeyError, ValueError) as exc:
            refused = run.weights.refused(exc, nodes)
            if refused is not None:
                raise refused from None
            if isinstance(exc, KeyError):
                raise
            _say(f"norvane: error: ranking failed: {exc}\n")
            return EXIT_RANKING_FAILED
        ranked = time.perf_counter()
        top = run.top()
        order = result.top(result.node_count if top is None else top)
        return run.finish(result, order, result.node_count, result.edge_count,
                          loaded - started, ranked - loaded)
    finally:
        session.stop()


def _rank_native(run: _Run) -> int:
    args = run.args
    display = Display(choose_mode(sys.stderr, quiet=args.quiet, verbose=args.verbose), sys.stderr)
    started = time.perf_counter()
    try:
        ranker = _load_ranker(args, display)
    except _RankingFailed as exc:
        _say(f"norvane: error: ranking failed: {exc}\n")
        return EXIT_RANKING_FAILED
    loaded = time.perf_counter()
    try:
        with display.ranking(args.max_iter, _policy.shown_tol(
                args.accuracy, args.tol, args.alpha, ranker.slot_count, ranker.node_count)) as shown:
            progress, interval = shown.callback(ranker.node_count)
            result = ranker.run(alpha=args.alpha, max_iter=args.max_iter, accuracy=args.accuracy,
                                tol=args.tol, strict=not args.lenient, warn=False,
                                progress=progress, progress_interval=interval,
                                **run.weights.vectors)
    except (KeyError, ValueError) as exc:
        refused = run.weights.refused(exc, lambda: _node_names(ranker))
        if refused is not None:
            raise refused from None
        if isinstance(exc, KeyError):
            raise
        _say(f"norvane: error: ranking failed: {exc}\n")
        return EXIT_RANKING_FAILED
    except (RuntimeError, MemoryError) as exc:
        _say(f"norvane: error: ranking failed: {exc}\n")
        return EXIT_RANKING_FAILED
    ranked = time.perf_counter()
    top = run.top()
    # The order of ranking_order, without sorting every node for a short table.
    order = ResultRanking(result, result._order(ranker.node_count if top is None else top))
    return run.finish(result, order, ranker.node_count, ranker.edge_count,
                      loaded - started, ranked - loaded, display.writing)


def _usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity call on this platform
        return os.cpu_count() or 1


def _capped_threads(args: argparse.Namespace) -> int | None:
    """--threads, at most the cores this process may run on: threads beyond
    them only take turns on the same cores (and a huge N would be refused by
    the engine, or start that many threads)."""
    cores = _usable_cores()
    if args.threads is None or args.threads <= cores:
        return args.threads
    if not args.quiet:
        _say(f"norvane: note: --threads {args.threads} is more than the cores this process "
             f"may use ({cores}); using {cores}\n")
    return cores


def _uri_scheme(path: str | None) -> str | None:
    """The scheme of a URI such as hdfs://host/x or file:///x; None for a path."""
    if path is None:
        return None
    match = _URI.match(path)
    return match.group(1) if match else None


_URI = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*)://")


def _rank(args: argparse.Namespace) -> int:
    if args.file is None and args.nodetype != "str":
        raise BadInput("--nodetype int needs a FILE: the standard library graph has str names")
    scheme = _uri_scheme(args.file)
    if scheme is not None and args.engine == "native":
        raise BadInput(f"cannot read {args.file}: {scheme}:// URIs are read by --engine spark; "
                       "the native engine reads a local path or - (standard input)")
    if args.engine == "native":
        args.threads = _capped_threads(args)
    fmt = _output_format(args)
    weights = _Weights(args, int if args.nodetype == "int" else str)
    target = _AtomicFile(args.output) if args.output is not None else None
    try:
        run = _Run(args, fmt, weights, target)
        return _rank_spark(run) if args.engine == "spark" else _rank_native(run)
    finally:
        if target is not None:
            target.discard()


def _output_failed(reason: str) -> int:
    _say(f"norvane: error: cannot write the output: {reason}\n")
    return EXIT_OUTPUT_FAILED


def main(argv: Sequence[str] | None = None) -> int:
    try:
        args = build_parser().parse_args(argv)
    except BrokenPipeError:
        # The reader of --help went away (``| head``), as after a ranking: not an error.
        _discard_stdout()
        return EXIT_OK
    except OSError as exc:
        # --help or --version did not reach stdout (closed, a full disk).
        if sys.stdout is not None:
            _discard_stdout()
        return _output_failed(exc.strerror or str(exc))
    if args.output is None and _stdout_closed():
        return _output_failed("stdout is closed")
    try:
        with _terminations_raised():
            return _rank(args)
    except BadInput as exc:
        _say(f"norvane: error: {exc}\n")
        return EXIT_BAD_INPUT
    except BrokenPipeError:
        # The reader went away (``| head``); nothing more can be written.
        _discard_stdout()
        return EXIT_OK
    except OutputFailed as exc:
        if args.output is None:
            _discard_stdout()
        return _output_failed(str(exc))
    except KeyboardInterrupt:
        _say("norvane: interrupted\n")
        return EXIT_INTERRUPTED
    except _Terminated as exc:
        _say(f"norvane: terminated by {signal.Signals(exc.signum).name}\n")
        return 128 + exc.signum
