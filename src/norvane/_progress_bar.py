"""The terminal bar of ``norvane rank``: a tqdm bar with a free-form status.
Imported only by a run that shows bars, as tqdm takes about 0.1 s to import."""

from __future__ import annotations

from typing import Any

from tqdm import tqdm  # type: ignore[import-untyped]


class Bar(tqdm):  # type: ignore[misc]
    """A tqdm bar whose bar_format may show {status}."""

    def __init__(self, *args: Any, status: str = "", **options: Any) -> None:
        self.status = status  # before tqdm draws the bar for the first time
        super().__init__(*args, **options)

    @property
    def format_dict(self) -> dict[str, Any]:
        shown: dict[str, Any] = super().format_dict
        shown["status"] = self.status
        return shown

    def move_to(self, n: float) -> None:
        self.update(n - self.n)  # redraws at most every mininterval
