"""The README stays true: its Python code runs and prints what it shows, and
every command in its console blocks runs (make targets as a dry run) and
prints what it shows."""

import contextlib
import io
import os
import shutil
import subprocess
import sys

import pytest

from readme_helpers import README, ROOT, blocks, console_commands

pytestmark = pytest.mark.skipif(not README.exists(), reason="no README beside the tests")


def test_python_examples_run_and_print_what_is_shown():
    found = blocks()
    namespace = {"__name__": "readme"}
    examples = 0
    for i, (language, code, _) in enumerate(found):
        if language != "python":
            continue
        examples += 1
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, f"README.md python block {examples}", "exec"), namespace)
        following = found[i + 1] if i + 1 < len(found) else None
        if following and following[0] == "text" and following[2].strip() == "prints":
            assert out.getvalue() == following[1]
    assert examples >= 2


def test_the_ten_line_example_is_about_ten_lines():
    first = next(code for language, code, _ in blocks() if language == "python")
    assert len(first.splitlines()) <= 12
    assert "personalization=" in first and "DiGraph" in first


def test_the_commands_are_all_checked():
    commands = [command for command, _ in console_commands()]
    for needed in ["make test", "make demo", "make bench"]:
        assert needed in commands
    assert any(command.startswith("python -m norvane rank") for command in commands)


@pytest.fixture(scope="module")
def shell_dir(tmp_path_factory):
    """A working directory where ``python`` is this interpreter."""
    work = tmp_path_factory.mktemp("readme")
    bin_dir = work / "bin"
    bin_dir.mkdir()
    # A wrapper, not a symlink: a venv interpreter finds its venv from the
    # path it is started by.
    shim = bin_dir / "python"
    shim.write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    shim.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    return work, env


def test_console_commands(shell_dir):
    work, env = shell_dir
    for command, expected in console_commands():
        if command.startswith("make "):
            if shutil.which("make") is None or not (ROOT / "Makefile").exists():
                continue
            # A dry run: the target exists and its recipe expands.
            done = subprocess.run(["make", "-n", *command.split()[1:]], cwd=ROOT, env=env,
                                  capture_output=True, text=True, timeout=120)
        else:
            done = subprocess.run(["bash", "-c", command], cwd=work, env=env,
                                  capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (command, done.stderr)
        if expected is not None:
            assert done.stdout == expected, command


def readme_errors_section():
    text = README.read_text()
    section = text[text.index("## Errors"):text.index("## The graph")]
    return " ".join(section.split())


class AddsANode(dict):
    def get(self, key, default):
        self.graph.add_node(("new", len(self.graph)))
        return super().get(key, default)


def error_cases():
    from norvane.di_graph import DiGraph
    from norvane.pagerank import run_pagerank

    def changing_graph():
        graph = DiGraph([("a", "b")])
        mapping = AddsANode(a=1.0)
        mapping.graph = graph
        run_pagerank(graph, personalization=mapping)

    return [
        (lambda: run_pagerank(None), TypeError,
         "Argument 'graph' has incorrect type (expected norvane.di_graph.DiGraph, got NoneType)"),
        (lambda: run_pagerank(DiGraph([("a", "b")]), beta=0.5), TypeError,
         "run_pagerank() got an unexpected keyword argument 'beta'"),
        (lambda: run_pagerank(DiGraph([("a", "b")]), max_iter=2**31), OverflowError, None),
        (lambda: run_pagerank(DiGraph([("a", "b")]), {}), ZeroDivisionError, None),
        (lambda: run_pagerank(DiGraph([("a", "b"), ("b", "a", -2.0)])), RuntimeError,
         "Sum of out weights is negative"),
        (changing_graph, RuntimeError, "dictionary changed size during iteration"),
        (lambda: run_pagerank(DiGraph([("a", "b")]), personalization=object()), AttributeError,
         None),
    ]


def test_the_errors_quoted_are_the_errors_raised(capfd):
    section = readme_errors_section()
    for call, kind, message in error_cases():
        assert kind.__name__ in section
        with pytest.raises(kind) as caught:
            call()
        if message is not None:
            assert message in section
            assert str(caught.value) == message
    # the native report of the negative sum, on the process's stdout
    out = capfd.readouterr().out
    assert "[Err] Sum of out weights is negative for node 1\n" in out
    assert "[Err] Sum of out weights is negative for node N" in section
