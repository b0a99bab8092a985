"""Start-up of norvane.pagerank: the module namespace, the one-interpreter rule,
repeated imports, the sibling type checks and the module spec.

The module body runs once per process, so everything that depends on how or
where it is first loaded runs in a child interpreter.

The version warning (build 3.13 against another running minor version) cannot
be produced here: the tests run on 3.13 and the running version comes from the
interpreter itself. What can be tested is that 3.13 issues no warning: the
children below import under an "error" warnings filter.
"""

import builtins
import shutil
import subprocess
import sys
import types

import pytest

import norvane.pagerank as pagerank_module
from norvane.di_graph import DiGraph
from norvane.pagerank import run_pagerank
from pagerank_helpers import INIT_ENTRY, dumps, extension_path, result_of, run_python

LOCAL_NAMES = (
    "graph", "init_score", "personalization", "dangling_weight", "alpha", "max_iter", "tol",
    "node_array_size", "num_nodes", "init_score_array", "personalization_array",
    "dangling_weight_array", "i", "sum_init_score", "sum_personalization", "sum_dangling_weight",
    "node_name", "idx", "rank_result", "result",
)
PREFERENCE = "None | dict[str, float]"
ANNOTATIONS = {
    "graph": "DiGraph", "init_score": PREFERENCE, "personalization": PREFERENCE,
    "dangling_weight": PREFERENCE, "alpha": "float", "max_iter": "int", "tol": "float",
}


# --------------------------------------------------------------------------
# The namespace after import


def test_module_namespace():
    ns = vars(pagerank_module)
    assert ns["__name__"] == "norvane.pagerank"
    assert ns["__doc__"] is None
    assert ns["__builtins__"] is builtins
    assert type(ns["__all__"]) is list and ns["__all__"] == ["run_pagerank"]
    assert type(ns["__test__"]) is dict and ns["__test__"] == {}
    assert ns["run_pagerank"] is run_pagerank
    assert ns["__package__"] == "norvane"
    assert ns["__file__"] == extension_path()
    assert ns["__loader__"] is pagerank_module.__spec__.loader
    assert "__path__" not in ns
    assert sys.modules["norvane.pagerank"] is pagerank_module
    # The sibling module and its types are bound privately, not published.
    for name in ("DiGraph", "DiNode", "DiEdge", "di_graph", "norvane"):
        assert name not in ns
    public = {name for name in ns if not name.startswith("__")}
    assert public == {"run_pagerank"}


def test_code_object_and_annotations():
    code = run_pagerank.__code__
    assert isinstance(code, types.CodeType)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (7, 0, 0)
    assert code.co_nlocals == 20 and code.co_varnames == LOCAL_NAMES
    # CPython raises a stack size of 0 to 1 when it makes the code object
    zero_stack = (lambda: None).__code__.replace(co_stacksize=0).co_stacksize
    assert code.co_flags == 3 and code.co_stacksize == zero_stack
    assert code.co_code == b"" and code.co_linetable == b"" and code.co_exceptiontable == b""
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()
    assert code.co_name == code.co_qualname == "run_pagerank"
    assert code.co_filename.endswith("pagerank.cpp")
    assert type(code.co_firstlineno) is int and code.co_firstlineno > 0
    annotations = run_pagerank.__annotations__
    assert type(annotations) is dict and annotations == ANNOTATIONS
    assert list(annotations) == list(ANNOTATIONS)
    assert all(type(value) is str for value in annotations.values())


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_only_the_init_function_is_exported():
    listing = subprocess.run(["nm", "-D", "--defined-only", extension_path()],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_pagerank"]


@pytest.mark.parametrize("name", ["sum", "range"])
def test_builtins_are_bound_at_start_up(monkeypatch, name):
    graph = DiGraph([("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 1.0)])
    mapping = {"a": 1.0, "b": 2.0, "c": 3.0}
    expected = run_pagerank(graph, mapping, mapping, mapping)

    def broken(*args, **kwargs):
        raise AssertionError(f"the rebound builtin {name} was called")

    monkeypatch.setattr(builtins, name, broken)
    assert run_pagerank(graph, mapping, mapping, mapping) == expected


# --------------------------------------------------------------------------
# One interpreter per process, one module body per process


def test_second_interpreter_is_refused_and_first_keeps_working():
    report = result_of(run_python("""
        import _interpreters
        import norvane.pagerank as module
        from norvane.di_graph import DiGraph
        graph = DiGraph([("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 0.5), ("c", "d", 1.0)])
        before = module.run_pagerank(graph)
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        # twice: the refusal does not depend on a first failed attempt
        errors = [_interpreters.exec(interp, "import norvane.pagerank") for _ in range(2)]
        _interpreters.destroy(interp)
        after = module.run_pagerank(graph)
        report(errors=[None if e is None else [e.type.__name__, e.msg] for e in errors],
               same=before == after, functions=module.run_pagerank is sys.modules["norvane.pagerank"].run_pagerank)
        """))
    message = ("Interpreter change detected - this module can only be loaded into one "
               "interpreter per process.")
    assert report["errors"] == [["ImportError", message]] * 2
    assert report["same"] and report["functions"]


def test_first_interpreter_to_create_the_module_owns_it():
    report = result_of(run_python("""
        import _interpreters
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        _interpreters.exec(interp, "import norvane.pagerank")
        main = outcome(lambda: __import__("norvane.pagerank") and None)
        _interpreters.destroy(interp)
        report(main=[main.get("exc"), main.get("msg")])
        """))
    assert report["main"] == ["ImportError", "Interpreter change detected - this module can only "
                              "be loaded into one interpreter per process."]


def test_repeated_import_returns_the_same_module_without_redoing_start_up():
    report = result_of(run_python("""
        import importlib, importlib.util, warnings
        warnings.simplefilter("error")   # 3.13 gives no version warning, and no second one
        import norvane.pagerank as first
        kept = [first.run_pagerank, first.__all__, first.__test__, first.run_pagerank.__defaults__]
        del sys.modules["norvane.pagerank"]
        second = importlib.import_module("norvane.pagerank")
        del sys.modules["norvane.pagerank"]
        spec = importlib.util.spec_from_file_location("norvane.pagerank", first.__spec__.origin)
        third = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(third)
        report(modules=[second is first, third is first],
               kept=[a is b for a, b in zip(kept, [third.run_pagerank, third.__all__, third.__test__,
                                                   third.run_pagerank.__defaults__])],
               all=third.__all__, names=sorted(n for n in vars(third) if not n.startswith("__")))
        """))
    assert report["modules"] == [True, True]
    assert report["kept"] == [True] * 4
    assert report["all"] == ["run_pagerank"] and report["names"] == ["run_pagerank"]


# --------------------------------------------------------------------------
# Loading under another name, and from hand-made specs


@pytest.mark.parametrize("placeholder", [False, True], ids=["absent", "present"])
def test_bare_name_load_enters_the_full_name(placeholder):
    report = result_of(run_python(f"""
        import importlib.util, types
        placeholder = types.ModuleType("placeholder") if {placeholder} else None
        if placeholder is not None:
            sys.modules["norvane.pagerank"] = placeholder
        spec = importlib.util.spec_from_file_location("pagerank", {dumps(extension_path())})
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        entry = sys.modules.get("norvane.pagerank")
        report(name=module.__name__, entry_is_module=entry is module,
               entry_is_placeholder=entry is placeholder,
               works=module.run_pagerank(__import__("norvane.di_graph").di_graph.DiGraph()) == {{}},
               function_module=module.run_pagerank.__module__)
        """))
    assert report["name"] == "pagerank"
    assert report["entry_is_module"] is (not placeholder)
    assert report["entry_is_placeholder"] is placeholder
    assert report["works"] and report["function_module"] == "norvane.pagerank"


SPEC_CASES = {
    "no loader, no search path": (
        "types.SimpleNamespace(name='norvane.pagerank', origin=SO, parent='norvane',"
        " submodule_search_locations=None)",
        {"__loader__": None, "__file__": "SO", "__package__": "norvane", "__path__": "absent"}),
    "search path": (
        "types.SimpleNamespace(name='norvane.pagerank', origin=SO, parent='norvane', loader='L',"
        " submodule_search_locations=['/nowhere'])",
        {"__loader__": "L", "__package__": "norvane", "__path__": ["/nowhere"]}),
    "None values are copied": (
        "types.SimpleNamespace(name='norvane.pagerank', origin=SO, parent=None, loader=None)",
        {"__loader__": None, "__package__": None, "__path__": "absent"}),
    "attribute error is skipped": (
        "type('Spec', (), {'name': 'norvane.pagerank', 'origin': SO, 'parent': 'norvane',"
        " 'loader': property(lambda self: self.missing)})()",
        {"__loader__": None, "__package__": "norvane"}),
}


@pytest.mark.parametrize("case", SPEC_CASES)
def test_create_step_copies_spec_attributes(case):
    spec_source, expected = SPEC_CASES[case]
    report = result_of(run_python(f"""
        import _imp, types
        SO = {dumps(extension_path())}
        spec = {spec_source}
        module = _imp.create_dynamic(spec)
        _imp.exec_dynamic(module)
        ns = vars(module)
        report(name=module.__name__, attrs={{key: ns.get(key, "absent") for key in {list(expected)!r}}},
               has_function="run_pagerank" in ns)
        """))
    expected = {key: extension_path() if value == "SO" else value for key, value in expected.items()}
    assert report["attrs"] == expected
    assert report["name"] == "norvane.pagerank" and report["has_function"]


def test_create_step_propagates_other_spec_errors():
    report = result_of(run_python(f"""
        import _imp
        class Spec:
            name = "norvane.pagerank"
            origin = {dumps(extension_path())}
            loader = None
            @property
            def parent(self):
                raise LookupError("no parent today")
        first = outcome(lambda: _imp.create_dynamic(Spec()) and None)
        # nothing was kept: an ordinary import still works afterwards
        import norvane.pagerank
        report(first=[first.get("exc"), first.get("msg")], later="run_pagerank" in vars(norvane.pagerank))
        """))
    assert report["first"] == ["LookupError", "no parent today"]
    assert report["later"]


# --------------------------------------------------------------------------
# The sibling module's types

SIZED = {"DiNode": 32, "DiEdge": 40, "DiGraph": 48}


def slots_class(name, size):
    slots = tuple(f"s{i}" for i in range((size - 16) // 8))
    return f"class {name}:\n    __slots__ = {slots!r}\n"


VARIANTS = {
    "bytes": "class {0}(bytes):\n    __slots__ = ()\n",      # basic 33, item 1
    "int": "class {0}(int):\n    __slots__ = ()\n",          # basic 24, item 4
    "tuple": "class {0}(tuple):\n    __slots__ = ()\n",      # basic 24, item 8
    "function": "def {0}():\n    pass\n",
    "missing": "",
}


def sibling_source(**overrides):
    parts = []
    for name, size in SIZED.items():
        variant = overrides.get(name, size)
        parts.append(slots_class(name, variant) if isinstance(variant, int)
                     else VARIANTS[variant].format(name))
    return "\n".join(parts)


def size_text(name, expected, got):
    return (f"norvane.di_graph.{name} size changed, may indicate binary incompatibility. "
            f"Expected {expected} from C header, got {got} from PyObject")


# (sibling overrides, expected error (type, message) or None, expected warnings)
SIBLING_CASES = {
    "exact sizes": ({}, None, []),
    "graph too small": ({"DiGraph": 40}, ("ValueError", size_text("DiGraph", 48, 40)), []),
    "graph larger": ({"DiGraph": 56}, None, [size_text("DiGraph", 48, 56)]),
    "node is a function": ({"DiNode": "function"},
                           ("TypeError", "norvane.di_graph.DiNode is not a type object"), []),
    "edge missing": ({"DiEdge": "missing"},
                     ("AttributeError", "module 'norvane.di_graph' has no attribute 'DiEdge'"), []),
    # an item size below the alignment counts as the alignment (8)
    "int items count as 8": ({"DiNode": "int"}, None, []),
    "byte items count as 8": ({"DiEdge": "bytes"}, None, []),
    "basic above expected warns": ({"DiNode": "bytes"}, None, [size_text("DiNode", 32, 33)]),
    "basic plus item too small": ({"DiEdge": "tuple"}, ("ValueError", size_text("DiEdge", 40, 32)), []),
    # types are bound in order DiNode, DiEdge, DiGraph and the first failure stops
    "first failure wins": ({"DiNode": "function", "DiGraph": 40},
                           ("TypeError", "norvane.di_graph.DiNode is not a type object"), []),
    "warning then failure": ({"DiNode": 40, "DiEdge": 32},
                             ("ValueError", size_text("DiEdge", 40, 32)), [size_text("DiNode", 32, 40)]),
}


def load_with_sibling(tmp_path, source, *, warnings_filter="always", extra=""):
    """Load the real extension as norvane.pagerank beside a fake norvane package
    whose di_graph module has the given source (None: no di_graph at all)."""
    package = tmp_path / "norvane"
    package.mkdir()
    (package / "__init__.py").write_text("")
    if source is not None:
        (package / "di_graph.py").write_text(source)
    return result_of(run_python(f"""
        import importlib.util, warnings
        sys.path.insert(0, {dumps(str(tmp_path))})
        def load(name="norvane.pagerank"):
            spec = importlib.util.spec_from_file_location(name, {dumps(extension_path())})
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module
        def names():
            return sorted(n for n in vars(load()) if not n.startswith("__"))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter({warnings_filter!r})
            first = outcome(names)
        sibling = sys.modules.get("norvane.di_graph")
        fields = dict(first=first, warnings=[[w.category.__name__, str(w.message)] for w in caught],
                      fake=sibling is None or sibling.__file__.startswith({dumps(str(tmp_path))}))
        {extra}
        report(**fields)
        """))


def assert_start_up_error(outcome, expected):
    assert [outcome.get("exc"), outcome.get("msg")] == list(expected), outcome
    native = [entry for entry in outcome["tb"] if entry[0] == INIT_ENTRY]
    assert len(native) == 1, outcome["tb"]
    assert native[0][1].endswith("pagerank.cpp") and native[0][2] > 0


@pytest.mark.parametrize("case", SIBLING_CASES)
def test_sibling_type_sizes(tmp_path, case):
    overrides, error, warnings = SIBLING_CASES[case]
    # A successful load has bound the fake DiGraph: the type test names it.
    report = load_with_sibling(tmp_path, sibling_source(**overrides), extra="""
        if "value" in first:
            fn = sys.modules["norvane.pagerank"].run_pagerank
            fields["refusal"] = outcome(lambda: fn(None)).get("msg")
        """)
    assert report["fake"]
    assert report["warnings"] == [["RuntimeWarning", text] for text in warnings]
    if error is None:
        assert report["first"] == {"value": ["run_pagerank"]}
        assert report["refusal"] == ("Argument 'graph' has incorrect type "
                                     "(expected DiGraph, got NoneType)")
    else:
        assert_start_up_error(report["first"], error)


def test_size_warning_turned_into_an_error_fails_start_up(tmp_path):
    report = load_with_sibling(tmp_path, sibling_source(DiGraph=56), warnings_filter="error")
    assert_start_up_error(report["first"], ("RuntimeWarning", size_text("DiGraph", 48, 56)))


def test_missing_sibling_module(tmp_path):
    report = load_with_sibling(tmp_path, None)
    assert_start_up_error(report["first"], ("ModuleNotFoundError", "No module named 'norvane.di_graph'"))


def test_failed_start_up_can_be_retried(tmp_path):
    report = load_with_sibling(tmp_path, sibling_source(DiGraph=40), extra=f"""
        import types
        good = types.ModuleType("norvane.di_graph")
        exec({sibling_source()!r}, vars(good))
        sys.modules["norvane.di_graph"] = good
        module = load()
        fields["second"] = sorted(n for n in vars(module) if not n.startswith("__"))
        fields["all"] = module.__all__
        fields["refusal"] = outcome(lambda: module.run_pagerank(None)).get("msg")
        """)
    assert_start_up_error(report["first"], ("ValueError", size_text("DiGraph", 48, 40)))
    assert report["second"] == ["run_pagerank"] and report["all"] == ["run_pagerank"]
    assert report["refusal"] == "Argument 'graph' has incorrect type (expected DiGraph, got NoneType)"
