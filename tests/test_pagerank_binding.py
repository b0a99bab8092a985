"""run_pagerank as a function object: argument binding, its failures and their
order, the defaults, and the introspection attributes of a Python function."""

import copy
import ctypes
import functools
import gc
import inspect
import operator
import pickle
import types
import warnings
import weakref

import pytest

import norvane.pagerank as pagerank_module
import pagerank_oracle as oracle
from norvane.di_graph import DiGraph
from norvane.pagerank import run_pagerank
from pagerank_helpers import (assert_native_entry, assert_no_native_entry,
                              result_of, run_python)

AT_LEAST = "run_pagerank() takes at least 1 positional argument (0 given)"
AT_MOST = "run_pagerank() takes at most 7 positional arguments (8 given)"


def multiple(name):
    return f"run_pagerank() got multiple values for keyword argument '{name}'"


def unexpected(name):
    return f"run_pagerank() got an unexpected keyword argument '{name}'"


def type_error(parameter, expected, got):
    return f"Argument '{parameter}' has incorrect type (expected {expected}, got {got})"


def tp_name(kind):
    return kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__name__}"


DIGRAPH = tp_name(DiGraph)
SIGNATURE = ("(graph: 'DiGraph', init_score: 'None | dict[str, float]' = None, "
             "personalization: 'None | dict[str, float]' = None, "
             "dangling_weight: 'None | dict[str, float]' = None, alpha: 'float' = 0.85, "
             "max_iter: 'int' = 100, tol: 'float' = 1e-06)")
DOC_LINES = ["运行PageRank算法", ":param graph: 有向图", ":param init_score: 初始分数",
             ":param personalization: 节点的个性化向量", ":param dangling_weight: 悬空节点的权重",
             ":param alpha: 阻尼系数", ":param max_iter: 最大迭代次数", ":param tol: 收敛阈值",
             ":return: PageRank值列表"]
DOC = "\n" + "".join(f"    {line}\n" for line in DOC_LINES) + "    "
G = object()  # stands for the graph fixture in the tables


def make_graph():
    return DiGraph([("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 1.0), ("a", "c", 0.5),
                    ("c", "d", 1.0)])


@pytest.fixture
def graph():
    return make_graph()


def fill(values, graph):
    return type(values)(graph if v is G else v for v in values)


def fill_kw(kwargs, graph):
    return {k: graph if v is G else v for k, v in kwargs.items()}


class Key(str):
    """A keyword name that is a str subclass, so never the interned name."""
    __hash__ = str.__hash__


class ExplosiveKey(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise ValueError("cannot compare")


class AlwaysEqualKey(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class FloatRaises:
    def __float__(self):
        raise ArithmeticError("no float here")


class MyInt(int):
    pass


class Index:
    def __index__(self):
        return 1


class MinusOne:
    def __float__(self):
        return -1.0


class TrickyFloat(float):
    """A float subclass is read as its value; its __float__ is not consulted."""

    def __float__(self):
        return 0.5


# --------------------------------------------------------------------------
# Binding failures that carry the module's traceback entry

SEVEN = (G, None, None, None, 0.85, 100, 1e-6)
BINDING_ERRORS = {
    "no arguments": ((), {}, TypeError, AT_LEAST),
    "keywords without graph": ((), {"alpha": 0.5}, TypeError, AT_LEAST),
    "keywords without graph, one unknown": ((), {"alpha": 0.5, "bogus": 1}, TypeError, AT_LEAST),
    "eight positional": (SEVEN + (None,), {}, TypeError, AT_MOST),
    "eight positional and a keyword": (SEVEN + (None,), {"tol": 1.0}, TypeError, AT_MOST),
    "count before conversion": (SEVEN[:4] + ("x",) + SEVEN[5:] + (None,), {}, TypeError, AT_MOST),
    "graph twice": ((G,), {"graph": G}, TypeError, multiple("graph")),
    "tol twice": (SEVEN, {"tol": 1e-6}, TypeError, multiple("tol")),
    "graph twice, str subclass": ((G,), {Key("graph"): G}, TypeError, multiple("graph")),
    "unknown keyword": ((G,), {"bogus": 1}, TypeError, unexpected("bogus")),
    "unknown after a bound one": ((G,), {"alpha": 0.5, "bogus": 1}, TypeError, unexpected("bogus")),
    "first bad keyword decides (unknown)": ((G, None), {"bogus": 1, "init_score": None},
                                            TypeError, unexpected("bogus")),
    "first bad keyword decides (repeated)": ((G, None), {"init_score": None, "bogus": 1},
                                             TypeError, multiple("init_score")),
    "keyword error before conversion": ((G,), {"alpha": "x", "bogus": 1}, TypeError, unexpected("bogus")),
    "keyword comparison raises": ((G,), {ExplosiveKey("alpha"): 0.5}, ValueError, "cannot compare"),
    "alpha str": ((G,), {"alpha": "0.5"}, TypeError, "must be real number, not str"),
    "alpha None": ((G, None, None, None, None), {}, TypeError, "must be real number, not NoneType"),
    "alpha float conversion raises": ((G,), {"alpha": FloatRaises()}, ArithmeticError, "no float here"),
    "tol str": ((G,), {"tol": "x"}, TypeError, "must be real number, not str"),
    "tol None": (SEVEN[:6] + (None,), {}, TypeError, "must be real number, not NoneType"),
    # conversion comes before the type tests, and alpha before tol
    "bad alpha before bad graph": ((None,), {"alpha": "x"}, TypeError, "must be real number, not str"),
    "bad tol before bad max_iter": ((G,), {"tol": [], "max_iter": 1.0}, TypeError,
                                    "must be real number, not list"),
    "bad alpha before bad tol": ((G,), {"alpha": None, "tol": "x"}, TypeError,
                                 "must be real number, not NoneType"),
}


@pytest.mark.parametrize("case", BINDING_ERRORS)
def test_binding_errors(graph, case):
    args, kwargs, kind, message = BINDING_ERRORS[case]
    with pytest.raises(kind) as info:
        run_pagerank(*fill(args, graph), **fill_kw(kwargs, graph))
    assert type(info.value) is kind and str(info.value) == message
    assert_native_entry(info.value)


# The two type tests add no traceback entry.
TYPE_ERRORS = {
    "graph None": ((None,), {}, type_error("graph", DIGRAPH, "NoneType")),
    "graph of another type": ((object(),), {}, type_error("graph", DIGRAPH, "object")),
    "graph a dict": (({},), {}, type_error("graph", DIGRAPH, "dict")),
    "graph by keyword": ((), {"graph": 5}, type_error("graph", DIGRAPH, "int")),
    "max_iter bool": ((G,), {"max_iter": True}, type_error("max_iter", "int", "bool")),
    "max_iter float": ((G,), {"max_iter": 100.0}, type_error("max_iter", "int", "float")),
    "max_iter None": ((G,), {"max_iter": None}, type_error("max_iter", "int", "NoneType")),
    "max_iter int subclass": ((G,), {"max_iter": MyInt(5)}, type_error("max_iter", "int", "MyInt")),
    "bad graph before bad max_iter": ((None,), {"max_iter": None}, type_error("graph", DIGRAPH, "NoneType")),
    # the mappings pass binding untouched: max_iter is refused before init_score is used
    "binding before the ranking call": ((G, 5), {"max_iter": 1.5}, type_error("max_iter", "int", "float")),
}


@pytest.mark.parametrize("case", TYPE_ERRORS)
def test_type_errors(graph, case):
    args, kwargs, message = TYPE_ERRORS[case]
    with pytest.raises(TypeError) as info:
        run_pagerank(*fill(args, graph), **fill_kw(kwargs, graph))
    assert type(info.value) is TypeError and str(info.value) == message
    assert_no_native_entry(info.value)


def test_mappings_are_not_checked_by_binding(graph):
    with pytest.raises(AttributeError) as info:
        run_pagerank(graph, 5)
    assert str(info.value) == "'int' object has no attribute 'values'"
    assert_native_entry(info.value)


# --------------------------------------------------------------------------
# Accepted arguments: each call must equal the reference call on the right


def reference(graph, **kwargs):
    return oracle.run_pagerank(graph, **kwargs)


ACCEPTED = {
    "defaults": ((), {}, {}),
    "all positional": ((None, None, None, 0.85, 100, 1e-6), {}, {}),
    "all by keyword, reversed": ((), {"tol": 1e-6, "max_iter": 100, "alpha": 0.85, "dangling_weight": None,
                                      "personalization": None, "init_score": None}, {}),
    "graph by keyword": ("no graph", {"graph": G, "alpha": 0.5}, {"alpha": 0.5}),
    "str subclass keywords": ("no graph", {Key("graph"): G, Key("alpha"): 0.5, Key("max_iter"): 3},
                              {"alpha": 0.5, "max_iter": 3}),
    "equal but not identical keyword": ((), {"".join(["al", "pha"]): 0.25}, {"alpha": 0.25}),
    "alpha int": ((), {"alpha": 1}, {"alpha": 1.0}),
    "alpha bool": ((), {"alpha": True}, {"alpha": 1.0}),
    "alpha via __index__": ((), {"alpha": Index()}, {"alpha": 1.0}),
    "alpha -1.0": ((), {"alpha": -1.0}, {"alpha": -1.0}),
    "alpha converting to -1.0": ((), {"alpha": MinusOne()}, {"alpha": -1.0}),
    "alpha float subclass": ((), {"alpha": TrickyFloat(0.85)}, {"alpha": 0.85}),
    "alpha above 1": ((None, None, None, 1.5, 7), {}, {"alpha": 1.5, "max_iter": 7}),
    "tol int zero": ((), {"tol": 0, "max_iter": 9}, {"tol": 0.0, "max_iter": 9}),
    "tol negative": ((), {"tol": -1.0, "max_iter": 4}, {"tol": -1.0, "max_iter": 4}),
    "max_iter zero": ((), {"max_iter": 0}, {"max_iter": 0}),
    "max_iter negative": ((), {"max_iter": -5}, {"max_iter": -5}),
    "max_iter int32 max": ((), {"max_iter": 2**31 - 1, "tol": 1e300}, {"max_iter": 2**31 - 1, "tol": 1e300}),
    "max_iter int32 min": ((), {"max_iter": -(2**31)}, {"max_iter": -(2**31)}),
}


@pytest.mark.parametrize("case", ACCEPTED)
def test_accepted_arguments(graph, case):
    rest, kwargs, expected_kwargs = ACCEPTED[case]
    args = () if rest == "no graph" else (graph,) + rest
    scores = run_pagerank(*args, **fill_kw(kwargs, graph))
    oracle.assert_same_scores(scores, reference(graph, **expected_kwargs))


def test_keyword_walk_binds_the_first_equal_parameter(graph):
    # An always-equal keyword matches init_score, the first free parameter after graph.
    with pytest.raises(AttributeError) as info:
        run_pagerank(graph, **{AlwaysEqualKey("nothing"): 0.5})
    assert str(info.value) == "'float' object has no attribute 'values'"


def test_graph_subclasses_are_accepted():
    class Graph(DiGraph):
        pass

    graph = Graph([("a", "b", 1.0), ("b", "a", 3.0), ("b", "c", 1.0)])
    oracle.assert_same_scores(run_pagerank(graph, alpha=0.7), reference(graph, alpha=0.7))


# --------------------------------------------------------------------------
# Native callers: vectorcall with any keyword tuple, and the tuple/dict call slot

def vectorcall(function, args, kwnames):
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    values = (ctypes.py_object * len(args))(*args)
    return call(function, ctypes.cast(values, ctypes.c_void_p), len(args) - len(kwnames), kwnames)


def tuple_call(function, args, kwargs):
    """Call through the type's call slot itself, past the interpreter's own
    checks of keyword names."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(type(function).__call__, (function,) + tuple(args), kwargs)


def test_native_keyword_names(graph):
    with pytest.raises(TypeError) as info:
        vectorcall(run_pagerank, (graph, 0.5), (1,))
    assert str(info.value) == "run_pagerank() keywords must be strings"
    assert_native_entry(info.value, caller_depth=1)
    # a name given twice: the later value wins, without an error
    oracle.assert_same_scores(vectorcall(run_pagerank, (graph, "bad", 1e300), ("tol", "tol")),
                              reference(graph, tol=1e300))
    with pytest.raises(TypeError, match="must be real number, not str"):
        vectorcall(run_pagerank, (graph, 1e300, "bad"), ("tol", "tol"))


def test_call_slot_binds_like_vectorcall(graph):
    call = type(run_pagerank).__call__
    oracle.assert_same_scores(call(run_pagerank, graph), reference(graph))
    oracle.assert_same_scores(call(run_pagerank, graph, None, alpha=0.5, max_iter=3),
                              reference(graph, alpha=0.5, max_iter=3))
    oracle.assert_same_scores(tuple_call(run_pagerank, (), {"max_iter": 2, "graph": graph}),
                              reference(graph, max_iter=2))
    with pytest.raises(TypeError) as info:
        call(run_pagerank, graph, bogus=1)
    assert str(info.value) == unexpected("bogus")
    assert_native_entry(info.value)
    # its own refusal comes before any binding and adds no entry
    for args in [(graph,), ()]:
        with pytest.raises(TypeError) as info:
            tuple_call(run_pagerank, args, {1: 2})
        assert str(info.value) == "keywords must be strings"
        assert_no_native_entry(info.value)


# --------------------------------------------------------------------------
# Defaults

def test_defaults_and_keyword_defaults():
    defaults = run_pagerank.__defaults__
    assert type(defaults) is tuple and defaults == (None, None, None, 0.85, 100, 1e-06)
    assert [type(x) for x in defaults[3:]] == [float, int, float]
    assert operator.is_(defaults[4], 100)   # the int object of the defaults record
    assert run_pagerank.__defaults__ is defaults
    assert run_pagerank.__kwdefaults__ is None
    assert run_pagerank.func_defaults is defaults


def test_assigned_defaults_do_not_change_calls(graph):
    original = run_pagerank.__defaults__
    expected = reference(graph)
    try:
        with pytest.warns(RuntimeWarning):
            run_pagerank.__defaults__ = (None, None, None, 0.1, 1, 0.5)
        assert run_pagerank.__defaults__ == (None, None, None, 0.1, 1, 0.5)
        with pytest.warns(RuntimeWarning):
            run_pagerank.__kwdefaults__ = {"alpha": 0.1}
        assert run_pagerank.__kwdefaults__ == {"alpha": 0.1}
        oracle.assert_same_scores(run_pagerank(graph), expected)
        with pytest.warns(RuntimeWarning):
            run_pagerank.__defaults__ = None
        oracle.assert_same_scores(run_pagerank(graph), expected)
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            run_pagerank.__defaults__ = original
            run_pagerank.__kwdefaults__ = None
    assert run_pagerank.__defaults__ is original and run_pagerank.__kwdefaults__ is None


def test_defaults_are_built_on_first_read():
    # In a fresh process: an assigned __kwdefaults__ is replaced, and released,
    # when the first read of __defaults__ builds the pair; later reads return
    # the cache.
    report = result_of(run_python("""
        import warnings
        from norvane.pagerank import run_pagerank as f
        assigned = {"alpha": 0.5}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            f.__kwdefaults__ = assigned
        read_back = f.__kwdefaults__ is assigned
        refs = sys.getrefcount(assigned)
        first = f.__defaults__
        report(read_back=read_back, first=list(first), same=f.__defaults__ is first,
               kwdefaults=f.__kwdefaults__, released=refs - sys.getrefcount(assigned),
               warned=[w.category.__name__ for w in caught])
        """))
    assert report["read_back"] and report["warned"] == ["RuntimeWarning"]
    assert report["first"] == [None, None, None, 0.85, 100, 1e-06] and report["same"]
    assert report["kwdefaults"] is None and report["released"] == 1


# --------------------------------------------------------------------------
# The attributes of a Python function


def test_function_attributes():
    f = run_pagerank
    assert f.__name__ == f.__qualname__ == "run_pagerank"
    assert f.__module__ == "norvane.pagerank"
    assert f.__doc__ == DOC and len(DOC) == 242 and len(DOC.encode()) == 328
    assert f.__globals__ is vars(pagerank_module)
    assert f.__closure__ is None
    assert type(f.__dict__) is dict and f.__dict__ == {}
    for alias, name in [("func_doc", "__doc__"), ("func_name", "__name__"), ("func_dict", "__dict__"),
                        ("func_globals", "__globals__"), ("func_closure", "__closure__"),
                        ("func_code", "__code__"), ("func_defaults", "__defaults__")]:
        assert getattr(f, alias) is getattr(f, name), alias


def test_signature_and_documentation_tools():
    signature = inspect.signature(run_pagerank)
    assert str(signature) == SIGNATURE
    assert {p.kind for p in signature.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert signature.return_annotation is inspect.Signature.empty
    assert inspect.getdoc(run_pagerank) == "\n".join(DOC_LINES)
    bound = signature.bind(1, tol=2)
    assert bound.arguments == {"graph": 1, "tol": 2}


DELETE = object()
SETTER_ERRORS = [
    ("__name__", 5, TypeError), ("__name__", None, TypeError), ("__name__", DELETE, TypeError),
    ("__qualname__", b"run_pagerank", TypeError), ("__qualname__", DELETE, TypeError),
    ("__dict__", [], TypeError), ("__dict__", None, TypeError), ("__dict__", DELETE, TypeError),
    ("__annotations__", [("graph", "DiGraph")], TypeError),
    ("__defaults__", [None], TypeError), ("__kwdefaults__", (), TypeError),
    ("__globals__", {}, AttributeError), ("__closure__", None, AttributeError),
    ("__code__", (lambda: None).__code__, AttributeError), ("__globals__", DELETE, AttributeError),
]


@pytest.mark.parametrize("name, value, kind", SETTER_ERRORS,
                         ids=[f"{n}-{'delete' if v is DELETE else type(v).__name__}" for n, v, _ in SETTER_ERRORS])
def test_setters_refuse_wrong_values(name, value, kind):
    before = getattr(run_pagerank, name)
    with warnings.catch_warnings():
        warnings.simplefilter("error")   # a refused value must not warn first
        with pytest.raises(kind):
            if value is DELETE:
                delattr(run_pagerank, name)
            else:
                setattr(run_pagerank, name, value)
    assert getattr(run_pagerank, name) is before


def test_setters_accept_right_values(graph):
    f = run_pagerank
    saved = {name: getattr(f, name) for name in ("__name__", "__qualname__", "__dict__", "__annotations__")}
    try:
        f.__name__ = "renamed"
        f.__qualname__ = "outer.renamed"
        assert (f.__name__, f.__qualname__, f.func_name) == ("renamed", "outer.renamed", "renamed")
        # messages keep the function's own name
        with pytest.raises(TypeError, match=r"^run_pagerank\(\) takes at least"):
            f()
        f.__dict__ = {"tag": 1}
        assert f.tag == 1 and f.func_dict == {"tag": 1}
        f.other = 2
        assert f.__dict__ == {"tag": 1, "other": 2}
        del f.other
        annotations = {"graph": "G"}
        f.__annotations__ = annotations
        assert f.__annotations__ is annotations
        f.__annotations__ = None
        assert f.__annotations__ == {} and type(f.__annotations__) is dict
        f.__annotations__ = {"x": 1}
        del f.__annotations__
        assert f.__annotations__ == {}
        assert str(inspect.signature(f)) == ("(graph, init_score=None, personalization=None, "
                                             "dangling_weight=None, alpha=0.85, max_iter=100, tol=1e-06)")
        oracle.assert_same_scores(f(graph), reference(graph))
    finally:
        for name, value in saved.items():
            setattr(f, name, value)
    assert str(inspect.signature(f)) == SIGNATURE and f.__dict__ == {}


def test_pickle_copy_and_weak_references():
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(run_pagerank, protocol)) is run_pagerank
    assert run_pagerank.__reduce__() == "run_pagerank"
    assert copy.copy(run_pagerank) is run_pagerank and copy.deepcopy(run_pagerank) is run_pagerank
    ref = weakref.ref(run_pagerank)
    assert ref() is run_pagerank
    assert run_pagerank in weakref.WeakSet([run_pagerank])


def test_functools_wraps(graph):
    @functools.wraps(run_pagerank)
    def wrapper(*args, **kwargs):
        return run_pagerank(*args, **kwargs)

    assert wrapper.__wrapped__ is run_pagerank
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == (
        "run_pagerank", "run_pagerank", "norvane.pagerank")
    assert wrapper.__doc__ == DOC and wrapper.__annotations__ == run_pagerank.__annotations__
    assert str(inspect.signature(wrapper)) == SIGNATURE
    oracle.assert_same_scores(wrapper(graph, alpha=0.5), reference(graph, alpha=0.5))
    partial = functools.partial(run_pagerank, alpha=0.5)
    oracle.assert_same_scores(partial(graph), reference(graph, alpha=0.5))


def test_descriptor_binding(graph):
    class Holder:
        rank = run_pagerank

    assert Holder.rank is run_pagerank
    assert run_pagerank.__get__(None, Holder) is run_pagerank
    holder = Holder()
    method = holder.rank
    assert isinstance(method, types.MethodType)
    assert method.__self__ is holder and method.__func__ is run_pagerank
    with pytest.raises(TypeError) as info:
        holder.rank()
    assert str(info.value) == type_error("graph", DIGRAPH, "Holder")

    class RankedGraph(DiGraph):
        rank = run_pagerank

    ranked = RankedGraph([("a", "b", 1.0), ("b", "c", 1.0)])
    oracle.assert_same_scores(ranked.rank(alpha=0.5), reference(ranked, alpha=0.5))
    bound = run_pagerank.__get__(graph, DiGraph)
    oracle.assert_same_scores(bound(None, None, None, 0.5), reference(graph, alpha=0.5))


def test_function_type_is_subclassable_and_collected():
    kind = type(run_pagerank)
    subclass = type("Sub", (kind,), {"extra": 1})
    assert issubclass(subclass, kind) and subclass.extra == 1
    assert isinstance(run_pagerank, kind) and not isinstance(run_pagerank, types.FunctionType)
    assert gc.is_tracked(run_pagerank)
    gc.get_referents(run_pagerank)
    # a cycle through the attribute dictionary is traversed and survives collection
    run_pagerank.me = run_pagerank
    try:
        assert gc.collect() >= 0
        assert run_pagerank.me is run_pagerank
        assert any(r is run_pagerank.__dict__ for r in gc.get_referents(run_pagerank))
    finally:
        del run_pagerank.me
    assert run_pagerank.__dict__ == {}
