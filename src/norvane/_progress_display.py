"""How ``norvane rank`` shows its progress on stderr: bars on a terminal,
lines with --verbose, nothing otherwise, for each phase of a run: the read,
the sort of the edges into rows, the ranking and the write. It hands out the
progress callbacks of the reader, Ranker.run and the writers."""

from __future__ import annotations

import contextlib
import math
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any, TextIO

BARS, LINES, NONE = "bars", "lines", "none"

# The ranking bar counts thousandths of the run.
_RANK_UNITS = 1000
# Seconds between two --verbose lines about the load (or the write).
_LOAD_LINE_INTERVAL = 1.0
# Seconds a sort or a write runs before its bar is drawn: a quick one shows none.
_PHASE_DELAY = 0.5


def choose_mode(stream: TextIO | None, *, quiet: bool, verbose: bool) -> str:
    if quiet or stream is None:
        return NONE
    if verbose:
        return LINES
    try:
        return BARS if stream.isatty() else NONE
    except (AttributeError, OSError, ValueError):
        return NONE


def run_fraction(iteration: int, max_iter: int, first_change: float, change: float,
                 threshold: float) -> float:
    """How far a run is towards its end: the larger of the iterations spent
    out of max_iter and the way from the first change down to the threshold
    on a log scale. Power iteration shrinks the change by about the same
    factor every iteration, so that share grows about linearly, and the
    bar's time left means something."""
    fraction = iteration / max_iter if max_iter > 0 else 0.0
    if (threshold > 0 and math.isfinite(first_change) and math.isfinite(change)
            and first_change > threshold and change > 0):
        way = math.log(first_change / change) / math.log(first_change / threshold)
        fraction = max(fraction, way)
    return min(max(fraction, 0.0), 1.0)


class Display:
    """Progress of one ``norvane rank`` on stream. A callback never raises:
    a display that fails turns itself off, so progress cannot change a run's
    outcome."""

    def __init__(self, mode: str, stream: TextIO | None) -> None:
        self.mode = mode
        self.stream = stream
        self._bar: Any = None

    def _bar_on(self, **options: Any) -> Any:
        from norvane._progress_bar import Bar

        self._bar = Bar(file=self.stream, leave=False, dynamic_ncols=True, mininterval=0.1,
                        **options)
        return self._bar

    def _end_bar(self) -> None:
        bar, self._bar = self._bar, None
        if bar is not None:
            self._safely(bar.close)

    def _safely(self, action: Callable[[], None]) -> None:
        if self.mode == NONE:
            return
        try:
            action()
        except Exception:
            self.mode = NONE
            if self._bar is not None:
                self._bar.disable = True

    def _line(self, text: str) -> None:
        stream = self.stream
        if stream is None:
            return

        def write() -> None:
            stream.write(text + "\n")
            stream.flush()
        self._safely(write)

    @contextlib.contextmanager
    def loading(self) -> Iterator[Callable[[int, int | None], None] | None]:
        """The reader's progress callback while the block runs, or None. The
        read of a file of known size ends with done == total: what follows
        until the block ends is the sort of its edges into rows."""
        sorting = _Sorting(self)
        if self.mode == NONE:
            yield None
        elif self.mode == LINES:
            last = -math.inf

            def line(done: int, total: int | None) -> None:
                nonlocal last
                if done == total and sorting.running:
                    return  # the read's end, told again
                # Else a call after the read's end is a read that goes on
                # (the parallel read declined the file).
                sorting.stop(ended=False)
                now = time.monotonic()
                if now - last >= _LOAD_LINE_INTERVAL or done == total:
                    last = now
                    of = "" if total is None else f" of {total / (1 << 20):.1f} MiB"
                    self._line(f"loading: {done / (1 << 20):.1f} MiB{of} read")
                if done == total:
                    sorting.start()

            try:
                yield line
            finally:
                sorting.stop()
        else:
            bar = None

            def update(done: int, total: int | None) -> None:
                nonlocal bar
                if done == total and sorting.running:
                    return  # the read's end, told again
                sorting.stop(ended=False)

                def show() -> None:
                    nonlocal bar
                    if bar is None:
                        bar = self._bar_on(desc="loading", total=total, unit="B",
                                           unit_scale=True, unit_divisor=1024)
                    bar.move_to(done)
                    if done == total:  # read: shown at once, as the build may take a while
                        bar.set_postfix_str("building the graph")
                self._safely(show)
                if done == total:
                    self._end_bar()
                    bar = None
                    sorting.start()

            try:
                yield update
            finally:
                sorting.stop()
                self._end_bar()

    @contextlib.contextmanager
    def writing(self, total: int) -> Iterator[Callable[[int], None] | None]:
        """The writers' progress callback, called with the rows written so
        far, while the block runs; None when nothing is shown."""
        if self.mode == NONE:
            yield None
            return
        started = time.monotonic()
        if self.mode == LINES:
            last = started

            def line(done: int) -> None:
                nonlocal last
                now = time.monotonic()
                if now - last >= _LOAD_LINE_INTERVAL:
                    last = now
                    self._line(f"writing: {done} of {total} rows")

            yield line
            return
        bar = None

        def update(done: int) -> None:
            def show() -> None:
                nonlocal bar
                if bar is None:
                    if time.monotonic() - started < _PHASE_DELAY:
                        return
                    bar = self._bar_on(desc="writing", total=total, unit=" rows",
                                       unit_scale=True)
                bar.move_to(done)
            self._safely(show)

        try:
            yield update
        finally:
            self._end_bar()

    @contextlib.contextmanager
    def ranking(self, max_iter: int, tol: float) -> Iterator[Ranking]:
        """The ranking's progress while the block runs: a bar from its start,
        and the run's callback once the node count is known."""
        ranking = Ranking(self, max_iter, tol)
        try:
            yield ranking
        finally:
            self._end_bar()


class _Sorting:
    """The sort of the edges into rows, which runs in native code with no
    callback: on a terminal, a bar of the time it has taken, redrawn by a
    thread of its own (the sort runs without the GIL); with --verbose, one
    line when it ends, if it took a while."""

    def __init__(self, display: Display) -> None:
        self.display = display
        self.started = math.nan
        self._stop = threading.Event()
        self._ticker: threading.Thread | None = None

    @property
    def running(self) -> bool:
        return not math.isnan(self.started)

    def start(self) -> None:
        if self.running:
            return
        self.started = time.monotonic()
        if self.display.mode != BARS:
            return
        delay = _PHASE_DELAY
        if delay <= 0:
            self._draw()
        self._ticker = threading.Thread(target=self._tick, args=(delay,), name="norvane progress",
                                        daemon=True)
        self._ticker.start()

    def _draw(self) -> None:
        display = self.display

        def start() -> None:
            display._bar_on(desc="sorting", total=None, bar_format="{desc}: {status} [{elapsed}]",
                            status="the edges into rows")
        display._safely(start)

    def _tick(self, delay: float) -> None:
        display = self.display
        if delay > 0:
            if self._stop.wait(delay):
                return
            self._draw()
        while not self._stop.wait(0.1):
            bar = display._bar
            if bar is not None:
                display._safely(bar.refresh)

    def stop(self, ended: bool = True) -> None:
        """Ends the phase (ended=False: it was the read after all); it may
        start again."""
        if not self.running:
            return
        self._stop.set()
        if self._ticker is not None:
            self._ticker.join()
            self.display._end_bar()
        elif self.display.mode == LINES and ended:
            seconds = time.monotonic() - self.started
            if seconds >= _LOAD_LINE_INTERVAL:
                self.display._line(f"sorting: the edges into rows in {seconds:.1f} s")
        self.started = math.nan
        self._stop = threading.Event()
        self._ticker = None


class Ranking:
    def __init__(self, display: Display, max_iter: int, tol: float) -> None:
        self.display = display
        self.max_iter = max_iter
        self.tol = tol
        self.first_change = math.nan
        if display.mode == BARS and max_iter > 0:
            def start() -> None:
                display._bar_on(
                    desc="ranking", total=_RANK_UNITS, status="preparing",
                    bar_format="{desc}: {percentage:3.0f}%|{bar}| {status} [{elapsed}<{remaining}]")
            display._safely(start)

    def callback(self, node_count: int) -> tuple[Callable[[int, float], None] | None, float]:
        """Ranker.run's progress and progress_interval for node_count nodes."""
        display = self.display
        threshold = node_count * self.tol
        if display.mode == LINES:
            def line(iteration: int, change: float) -> None:
                display._line(f"iteration {iteration}: change {change:.3e}, "
                              f"threshold {threshold:.3e}")
            return line, 0.0
        if display.mode != BARS or display._bar is None:
            return None, 0.1

        def update(iteration: int, change: float) -> None:
            def show() -> None:
                bar = display._bar
                if iteration == 1:
                    self.first_change = change
                fraction = run_fraction(iteration, self.max_iter, self.first_change, change,
                                        threshold)
                bar.status = (f"iteration {iteration}, change {change:.2e}, "
                              f"threshold {threshold:.2e}")
                bar.move_to(max(bar.n, round(fraction * _RANK_UNITS)))
            display._safely(show)

        return update, 0.0  # every iteration, for the first change; tqdm redraws every 0.1 s
