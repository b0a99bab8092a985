"""The README's fenced blocks, for the tests that run its examples from the
source tree and from an installed wheel."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.MULTILINE | re.DOTALL)


def blocks():
    """(language, code, text since the previous block) for every fenced block."""
    text = README.read_text()
    found, last = [], 0
    for match in FENCE.finditer(text):
        found.append((match.group(1), match.group(2), text[last:match.start()]))
        last = match.end()
    return found


def console_commands():
    """(command, expected stdout or None) for every "$ " line of the console blocks."""
    commands = []
    for language, code, _ in blocks():
        if language != "console":
            continue
        for chunk in re.split(r"^\$ ", code, flags=re.MULTILINE)[1:]:
            command, _, output = chunk.partition("\n")
            commands.append((command, output or None))
    return commands
