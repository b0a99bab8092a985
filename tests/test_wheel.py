"""The wheel that ``make wheel`` builds works on its own: installed into a fresh
venv, away from the source and build trees, it runs the README's examples and
its ``norvane`` command. ``make test-wheel`` builds the wheel and runs this file
with NORVANE_WHEEL pointing at it; without that the tests skip."""

import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from readme_helpers import ROOT, blocks, console_commands

WHEEL = os.environ.get("NORVANE_WHEEL")

pytestmark = pytest.mark.skipif(not WHEEL, reason="NORVANE_WHEEL names no wheel (make test-wheel)")


def clean_env():
    """The environment without anything that would find norvane elsewhere."""
    return {k: v for k, v in os.environ.items()
            if k not in {"PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "PYTHONSTARTUP"}}


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    root = tmp_path_factory.mktemp("wheel")
    env_dir = root / "venv"
    subprocess.run([sys.executable, "-m", "venv", env_dir], check=True, env=clean_env(),
                   timeout=300)
    # With the test extra, as the test suite has it: the README's examples of
    # the conversions import networkx, scipy and pandas.
    subprocess.run([env_dir / "bin" / "python", "-m", "pip", "install", "-q", f"{WHEEL}[test]"],
                   check=True, env=clean_env(), timeout=600)
    work = root / "work"
    work.mkdir()
    return env_dir, work


def run_in(venv, args, **kwargs):
    env_dir, work = venv
    env = clean_env()
    env["PATH"] = f"{env_dir / 'bin'}{os.pathsep}{env.get('PATH', '')}"
    return subprocess.run(args, cwd=work, env=env, capture_output=True, text=True,
                          timeout=120, **kwargs)


def test_the_wheel_is_manylinux_with_zlib_inside():
    name = Path(WHEEL).name
    assert re.fullmatch(r"norvane-[\d.]+-cp313-cp313-manylinux_2_\d+_x86_64\.whl", name), name
    with zipfile.ZipFile(WHEEL) as wheel:
        names = wheel.namelist()
    assert not [n for n in names if n.endswith((".cpp", ".hpp"))]
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)
    # Linked in, so no libz to bundle: the wheel carries no libraries of its own.
    assert not [n for n in names if ".libs/" in n], names


def test_installed_outside_the_repository(venv):
    env_dir, _ = venv
    done = run_in(venv, ["python", "-c", "import norvane.di_graph as m, norvane.pagerank as p;"
                         "print(m.__file__); print(p.__file__)"])
    assert done.returncode == 0, done.stderr
    for path in done.stdout.split():
        assert Path(path).is_relative_to(env_dir), path
        needed = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
        assert "libz" not in needed


# Runs the README's Python blocks in order in one namespace, as the README
# reads, and prints what each printed as a JSON list.
RUN_BLOCKS = """
import contextlib, io, json, sys
namespace, outputs = {"__name__": "readme"}, []
for number, code in enumerate(json.load(sys.stdin), 1):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, f"README.md python block {number}", "exec"), namespace)
    outputs.append(out.getvalue())
print(json.dumps(outputs))
"""


def test_readme_python_examples(venv):
    found = blocks()
    python = [(i, code) for i, (language, code, _) in enumerate(found) if language == "python"]
    shown = {i: found[i + 1][1] for i, _ in python
             if i + 1 < len(found) and found[i + 1][0] == "text" and found[i + 1][2].strip() == "prints"}
    assert shown
    done = run_in(venv, ["python", "-c", RUN_BLOCKS], input=json.dumps([c for _, c in python]))
    assert done.returncode == 0, done.stderr
    for (i, _), printed in zip(python, json.loads(done.stdout), strict=True):
        if i in shown:
            assert printed == shown[i]


def test_norvane_command(venv):
    """The README's ``python -m norvane`` commands that show their output, run as
    the installed ``norvane`` script, on the edge file it writes (also gzipped,
    which the linked-in zlib reads)."""
    commands = console_commands()
    setup = [command for command, _ in commands if command.startswith("printf ")]
    shown = [(command, expected) for command, expected in commands
             if command.startswith("python -m norvane ") and expected is not None]
    assert setup and shown
    for command in setup:
        assert run_in(venv, ["bash", "-c", command]).returncode == 0
    _, work = venv
    for edges in work.glob("*.txt"):
        with gzip.open(work / f"{edges.name}.gz", "wb") as out:
            out.write(edges.read_bytes())
    for command, expected in shown:
        script = command.replace("python -m norvane ", "norvane ", 1)
        for line in (script, re.sub(r"(\S+\.txt)\b", r"\1.gz", script)):
            done = run_in(venv, ["bash", "-c", line])
            assert done.returncode == 0, (line, done.stderr)
            assert done.stdout == expected, line


def test_readme_pip_install(tmp_path):
    """The README's install commands, in a copy of the source tree."""
    install = [code for language, code, _ in blocks()
               if language == "shell" and "pip install ." in code]
    assert len(install) == 1
    tree = tmp_path / "norvane"
    shutil.copytree(ROOT, tree, ignore=shutil.ignore_patterns(
        ".git", ".venv", "build", "dist", "cache", "__pycache__", ".hypothesis"))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3.13").write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    (bin_dir / "python3.13").chmod(0o755)
    env = clean_env()
    env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', '')}"
    for chunk in re.split(r"^\$ ", install[0], flags=re.MULTILINE)[1:]:
        command, _, expected = chunk.partition("\n")
        done = subprocess.run(["bash", "-c", command], cwd=tree, env=env, capture_output=True,
                              text=True, timeout=600)
        assert done.returncode == 0, (command, done.stderr)
        if expected:
            assert done.stdout == expected, command
