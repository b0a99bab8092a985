"""The import graph of the running interpreter's standard library.

One node per module (source modules, extension modules in lib-dynload and the
modules built into the interpreter), one edge from each source module to each
module it imports.  Imports are read with ``ast`` from the installed sources,
wherever they stand (also inside functions, classes and ``try`` blocks), so
lazy and optional imports count too.  Test suites and site-packages are left
out.  Nothing is cached; the sources are parsed on every call.
"""

from __future__ import annotations

import ast
import gc
import importlib.machinery
import os
import sys
import sysconfig
import threading
from collections.abc import Iterable, Iterator

__all__ = ["stdlib_modules", "stdlib_import_edges", "stdlib_import_graph"]

# Directories that hold test suites or test fixtures rather than library code.
SKIPPED_DIRS = frozenset({"test", "tests", "idle_test", "__phello__", "site-packages", "__pycache__"})
SKIPPED_MODULES = frozenset({"__hello__"})
# Extension modules that exist only to test the C API or the import machinery.
SKIPPED_EXTENSION_PREFIXES = ("_test", "_xx", "xx", "_ctypes_test")

# (level, module or None, imported names or None for a plain ``import``)
ImportRecord = tuple[int, str | None, tuple[str, ...] | None]


def stdlib_source_dir() -> str:
    return sysconfig.get_path("stdlib")


def _extension_dir(stdlib_dir: str | None) -> str:
    if stdlib_dir is None:
        destshared = sysconfig.get_config_var("DESTSHARED")
        if isinstance(destshared, str) and os.path.isdir(destshared):
            return destshared
        stdlib_dir = stdlib_source_dir()
    return os.path.join(stdlib_dir, "lib-dynload")


def stdlib_modules(stdlib_dir: str | None = None) -> tuple[dict[str, tuple[str, bool]], list[str]]:
    """Return ({module: (source path, is_package)}, [modules without source]).

    Both are sorted, so the graph is the same on every run.  The modules
    without source are the interpreter's built-in modules and the extension
    modules of ``lib-dynload``.
    """
    root = stdlib_dir or stdlib_source_dir()
    sources: dict[str, tuple[str, bool]] = {}
    # A directory is a package only with an __init__.py; this also keeps out
    # lib-dynload, config-3.x-... and other non-package directories.
    stack: list[tuple[str, str]] = [(root, "")]
    while stack:
        directory, prefix = stack.pop()
        try:
            entries = sorted(os.scandir(directory), key=lambda e: e.name)
        except OSError:
            continue
        subdirs = []
        for entry in entries:
            name = entry.name
            if entry.is_dir():
                if (name not in SKIPPED_DIRS and name.isidentifier()
                        and os.path.isfile(os.path.join(entry.path, "__init__.py"))):
                    subdirs.append((entry.path, prefix + name + "."))
            elif name.endswith(".py"):
                stem = name[:-3]
                if stem == "__init__":
                    if prefix:
                        sources[prefix[:-1]] = (entry.path, True)
                elif stem.isidentifier() and (prefix or stem not in SKIPPED_MODULES):
                    sources[prefix + stem] = (entry.path, False)
        stack.extend(reversed(subdirs))

    compiled = set(sys.builtin_module_names)
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    try:
        dynload = os.listdir(_extension_dir(stdlib_dir))
    except OSError:
        dynload = []
    for filename in dynload:
        for suffix in suffixes:
            if filename.endswith(suffix):
                compiled.add(filename[: -len(suffix)])
                break
    no_source = sorted(
        name for name in compiled
        if name not in sources and not name.startswith(SKIPPED_EXTENSION_PREFIXES)
    )
    return dict(sorted(sources.items())), no_source


def _statement_imports(body: Iterable[ast.stmt], out: list[ImportRecord]) -> None:
    # Imports are statements, so only statement bodies need visiting; skipping
    # the expressions is what keeps the pass over the whole library short.
    for stmt in body:
        if isinstance(stmt, ast.Import):
            for alias in stmt.names:
                out.append((0, alias.name, None))
        elif isinstance(stmt, ast.ImportFrom):
            out.append((stmt.level, stmt.module, tuple(a.name for a in stmt.names)))
        else:
            for field in ("body", "orelse", "finalbody"):
                inner = getattr(stmt, field, None)
                if inner:
                    _statement_imports(inner, out)
            for handler in getattr(stmt, "handlers", ()):
                _statement_imports(handler.body, out)
            for case in getattr(stmt, "cases", ()):
                _statement_imports(case.body, out)


def parse_imports(path: str) -> list[ImportRecord]:
    """The import statements of one source file, in source order."""
    try:
        with open(path, "rb") as source_file:
            source = source_file.read()
        tree = ast.parse(source, path)
    except (OSError, SyntaxError, ValueError):
        return []
    records: list[ImportRecord] = []
    _statement_imports(tree.body, records)
    return records


def _parse_chunk(paths: list[str]) -> list[list[ImportRecord]]:
    gc.disable()  # the trees are acyclic garbage; collection only costs time here
    return [parse_imports(path) for path in paths]


def _default_workers() -> int:
    if hasattr(os, "sched_getaffinity"):
        return min(len(os.sched_getaffinity(0)), 16)
    return min(os.cpu_count() or 1, 16)


def _thread_count() -> int:
    """The threads of this process, native ones included, which
    threading.active_count() does not see."""
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:  # no /proc: the threads Python knows of
        return threading.active_count()


def _parse_all(paths: list[str], workers: int | None = None) -> list[list[ImportRecord]]:
    if workers is None:
        workers = _default_workers()
    if workers > 1 and len(paths) > 64:
        try:
            import multiprocessing
            from concurrent.futures import ProcessPoolExecutor
            # Fork: the workers need nothing re-imported, and start in a few ms.
            # But fork() copies only the calling thread: a lock another thread
            # holds stays held in the child, which may then hang, and CPython
            # warns of it. Beside other threads (a Ranker's, the pool numpy's
            # BLAS starts at import, a Python thread) the workers are forked
            # from a fresh single-threaded server process instead.
            method = "fork" if _thread_count() == 1 else "forkserver"
            context = multiprocessing.get_context(method)
            # Interleaved chunks even out the big and small files of each package.
            chunks = [paths[i::workers] for i in range(workers)]
            with ProcessPoolExecutor(workers, mp_context=context) as pool:
                parsed = list(pool.map(_parse_chunk, chunks))
            results: list[list[ImportRecord]] = [[] for _ in paths]
            for i, chunk_result in enumerate(parsed):
                results[i::workers] = chunk_result
            return results
        except (OSError, ValueError, ImportError, RuntimeError):
            pass  # no process pool here (sandbox, no /dev/shm): parse in-process
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        return [parse_imports(path) for path in paths]
    finally:
        if was_enabled:
            gc.enable()


def _resolve(name: str, known: dict[str, object] | set[str]) -> str | None:
    """The longest prefix of a dotted name that is a known module."""
    while name:
        if name in known:
            return name
        name = name.rpartition(".")[0]
    return None


def resolve_imports(module: str, is_package: bool, records: Iterable[ImportRecord],
                    known: dict[str, object] | set[str]) -> Iterator[str]:
    """The modules that one module's import statements name, in statement order.

    ``import a.b.c`` names ``a.b.c`` (or its longest known prefix: ``os.path``
    is ``os``); ``from p import x`` names ``p.x`` where that is a module and
    ``p`` otherwise; relative imports are resolved against the module's own
    package.  Names outside the known set (other platforms' modules, third
    party packages) are dropped.
    """
    package = module if is_package else module.rpartition(".")[0]
    for level, target, names in records:
        if level:
            parts = package.split(".") if package else []
            if level - 1 >= len(parts):
                continue  # beyond the top-level package: fails at run time too
            base = ".".join(parts[: len(parts) - (level - 1)])
            if target:
                base = base + "." + target
        else:
            base = target or ""
        if names is None:
            resolved = _resolve(base, known)
            if resolved is not None:
                yield resolved
            continue
        base_resolved = None
        for imported in names:
            sub = base + "." + imported
            if imported != "*" and sub in known:
                yield sub
            else:
                if base_resolved is None:
                    base_resolved = _resolve(base, known) or ""
                if base_resolved:
                    yield base_resolved


def stdlib_import_edges(stdlib_dir: str | None = None, *, workers: int | None = None
                        ) -> tuple[list[str], list[tuple[str, str]]]:
    """(every module name, every import edge), both in a fixed order.

    Each edge appears once, in the order of its first import statement;
    a module importing itself adds no edge.  The sources are parsed by
    ``workers`` processes (default: one per CPU, at most 16), forked from
    this process while it runs one thread, from a fork server otherwise.
    """
    sources, no_source = stdlib_modules(stdlib_dir)
    known: set[str] = set(sources)
    known.update(no_source)
    names = list(sources)
    parsed = _parse_all([sources[name][0] for name in names], workers)
    edges: list[tuple[str, str]] = []
    for name, records in zip(names, parsed):
        seen = {name}
        for target in resolve_imports(name, sources[name][1], records, known):
            if target not in seen:
                seen.add(target)
                edges.append((name, target))
    return names + no_source, edges


def stdlib_import_graph(stdlib_dir: str | None = None):  # -> DiGraph
    """A DiGraph of the standard library's imports, every edge of weight 1.0."""
    from norvane.di_graph import DiGraph

    nodes, edges = stdlib_import_edges(stdlib_dir)
    graph = DiGraph()
    graph.add_nodes_from(nodes)
    graph.add_edges_from(edges)
    return graph
