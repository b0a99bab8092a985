// norvane.pagerank: run_pagerank over a norvane.di_graph.DiGraph.
//
// The module binds the arguments, turns the preference mappings into per-slot
// arrays, hands them to the kernel and turns its scores into a dict. All state
// is process-wide and protected by the GIL; the module refuses every
// interpreter but the first.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "di_graph.hpp"
#include "pagerank_kernel.hpp"

namespace {

constexpr const char source_file_name[] = "src/native/python/pagerank.cpp";
constexpr const char init_function_name[] = "init norvane.pagerank";
constexpr const char call_function_name[] = "norvane.pagerank.run_pagerank";
constexpr const char defaults_function_name[] = "norvane.pagerank.__defaults__";

constexpr int parameter_count = 7;
constexpr double default_alpha = 0.85;
constexpr double default_tol = 1e-6;

// Every name and text constant of the module, created and hashed once at
// start-up. The first seven are the parameter names, in parameter order, and
// the first twenty the local names of run_pagerank.
enum NameId : int {
    name_graph,
    name_init_score,
    name_personalization,
    name_dangling_weight,
    name_alpha,
    name_max_iter,
    name_tol,
    name_node_array_size,
    name_num_nodes,
    name_init_score_array,
    name_personalization_array,
    name_dangling_weight_array,
    name_i,
    name_sum_init_score,
    name_sum_personalization,
    name_sum_dangling_weight,
    name_node_name,
    name_idx,
    name_rank_result,
    name_result,
    name_annotation_digraph,
    name_annotation_mapping,
    name_annotation_float,
    name_annotation_int,
    name_get,
    name_items,
    name_values,
    name_range,
    name_sum,
    name_dunder_all,
    name_dunder_test,
    name_run_pagerank,
    name_module_name,
    name_source_file,
    name_count
};

constexpr int local_name_count = name_result + 1;

struct NameEntry {
    const char* text;
    bool interned;
};

constexpr NameEntry name_entries[name_count] = {
    {"graph", true},
    {"init_score", true},
    {"personalization", true},
    {"dangling_weight", true},
    {"alpha", true},
    {"max_iter", true},
    {"tol", true},
    {"node_array_size", true},
    {"num_nodes", true},
    {"init_score_array", true},
    {"personalization_array", true},
    {"dangling_weight_array", true},
    {"i", true},
    {"sum_init_score", true},
    {"sum_personalization", true},
    {"sum_dangling_weight", true},
    {"node_name", true},
    {"idx", true},
    {"rank_result", true},
    {"result", true},
    {"DiGraph", true},
    {"None | dict[str, float]", false},
    {"float", true},
    {"int", true},
    {"get", true},
    {"items", true},
    {"values", true},
    {"range", true},
    {"sum", true},
    {"__all__", true},
    {"__test__", true},
    {"run_pagerank", true},
    {"norvane.pagerank", false},
    {source_file_name, false},
};

struct ModuleState {
    PyObject* module_dict;
    PyObject* builtins;
    PyObject* empty_tuple;
    PyObject* empty_bytes;
    PyObject* empty_str;
    PyTypeObject* function_type;
    PyTypeObject* dinode_type;
    PyTypeObject* diedge_type;
    PyTypeObject* digraph_type;
    PyObject* names[name_count];
    PyObject* float_zero;
    PyObject* float_one;
    PyObject* int_100;
    PyObject* local_names;
    PyObject* code;
};

ModuleState module_state;

int64_t main_interpreter_id = -1;
PyObject* module_object;
PyObject* cached_range;
PyObject* cached_sum;

// Sorted by line; each code object is a strong reference kept for the process.
std::vector<std::pair<int, PyObject*>> traceback_codes;

inline PyObject* name(NameId id) { return module_state.names[id]; }

struct FreeDeleter {
    void operator()(void* block) const noexcept { std::free(block); }
};
using DoubleBuffer = std::unique_ptr<double, FreeDeleter>;

bool line_before(const std::pair<int, PyObject*>& entry, int line) { return entry.first < line; }

PyObject* find_traceback_code(int line) {
    auto it = std::lower_bound(traceback_codes.begin(), traceback_codes.end(), line, line_before);
    if (it != traceback_codes.end() && it->first == line) {
        return Py_NewRef(it->second);
    }
    return nullptr;
}

// The position is looked up again after the code object was made: making it can
// run a collection, and a finalizer failing in this module meanwhile adds its
// own entry.
void remember_traceback_code(int line, PyObject* code) {
    try {
        auto it = std::lower_bound(traceback_codes.begin(), traceback_codes.end(), line, line_before);
        if (it != traceback_codes.end() && it->first == line) {
            return;
        }
        traceback_codes.insert(it, {line, code});
        Py_INCREF(code);
    } catch (const std::bad_alloc&) {
        // The code object then serves this one entry only.
    }
}

// Adds an entry for this module's source to the traceback of the pending
// exception. The exception is set aside while the code object and the frame
// are made: making them can run Python code (a codec, a collection's
// finalizers), which must not start with an exception set.
void add_traceback_entry(const char* function_name, int line) {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) {
        return;
    }
    PyObject* code = find_traceback_code(line);
    if (code == nullptr) {
        code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_file_name, function_name, line));
        if (code == nullptr) {
            Py_DECREF(exc);
            return;
        }
        remember_traceback_code(line, code);
    }
    PyObject* globals = module_state.module_dict;
    PyObject* fallback_globals = nullptr;
    if (globals == nullptr) {
        fallback_globals = PyDict_New();
        if (fallback_globals == nullptr) {
            Py_DECREF(code);
            Py_DECREF(exc);
            return;
        }
        globals = fallback_globals;
    }
    // The code object's first line is the entry's line, which is what the
    // frame reports as its current line.
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    Py_DECREF(code);
    Py_XDECREF(fallback_globals);
    if (frame == nullptr) {
        Py_DECREF(exc);
        return;
    }
    PyErr_SetRaisedException(exc);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

// ---------------------------------------------------------------------------
// NativeFunction: a native callable that introspection takes for a function
// ---------------------------------------------------------------------------

using DefaultsBuilder = PyObject* (*)(PyObject* function);

struct NativeFunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyMethodDef* method;
    PyObject* name;             // made from method->ml_name on first read
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;              // made from method->ml_doc on first read
    PyObject* dict;             // made on first read
    PyObject* globals;
    PyObject* code;
    PyObject* annotations;
    PyObject* defaults_tuple;   // cache of __defaults__; null until built or set
    PyObject* kwdefaults;       // cache of __kwdefaults__; null until built or set
    PyObject* weakreflist;
    DefaultsBuilder defaults_builder;
    PyObject* defaults_record[1];  // the default of max_iter, read by every call
};

int function_clear(PyObject* self) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    Py_CLEAR(func->name);
    Py_CLEAR(func->qualname);
    Py_CLEAR(func->module_name);
    Py_CLEAR(func->doc);
    Py_CLEAR(func->dict);
    Py_CLEAR(func->globals);
    Py_CLEAR(func->code);
    Py_CLEAR(func->annotations);
    Py_CLEAR(func->defaults_tuple);
    Py_CLEAR(func->kwdefaults);
    // The defaults record holds an int, which cannot be part of a cycle; it is
    // kept so that a call reaching a cleared function still binds.
    return 0;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    Py_VISIT(func->name);
    Py_VISIT(func->qualname);
    Py_VISIT(func->module_name);
    Py_VISIT(func->doc);
    Py_VISIT(func->dict);
    Py_VISIT(func->globals);
    Py_VISIT(func->code);
    Py_VISIT(func->annotations);
    Py_VISIT(func->defaults_tuple);
    Py_VISIT(func->kwdefaults);
    Py_VISIT(func->defaults_record[0]);
    return 0;
}

// The type is static, so there is no type reference to drop here.
void function_dealloc(PyObject* self) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (func->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(func->defaults_record[0]);
    Py_TYPE(self)->tp_free(self);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(callable);
    PyMethodDef* method = func->method;
    if (method == nullptr || (method->ml_flags & (METH_FASTCALL | METH_KEYWORDS)) !=
                                 (METH_FASTCALL | METH_KEYWORDS)) {
        PyErr_SetString(PyExc_SystemError, "native function has no entry routine");
        return nullptr;
    }
    auto entry = reinterpret_cast<PyCFunctionFastWithKeywords>(
        reinterpret_cast<void (*)(void)>(method->ml_meth));
    return entry(callable, args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject* function_get_name(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (func->name == nullptr) {
        func->name = PyUnicode_InternFromString(func->method != nullptr ? func->method->ml_name : "");
        if (func->name == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(func->name);
}

int function_set_name(PyObject* self, PyObject* value, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(func->name, Py_NewRef(value));
    return 0;
}

PyObject* function_get_qualname(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (func->qualname == nullptr) {
        return function_get_name(self, nullptr);
    }
    return Py_NewRef(func->qualname);
}

int function_set_qualname(PyObject* self, PyObject* value, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(func->qualname, Py_NewRef(value));
    return 0;
}

PyObject* function_get_doc(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (func->doc == nullptr) {
        if (func->method != nullptr && func->method->ml_doc != nullptr) {
            func->doc = PyUnicode_FromString(func->method->ml_doc);
            if (func->doc == nullptr) {
                return nullptr;
            }
        } else {
            func->doc = Py_NewRef(Py_None);
        }
    }
    return Py_NewRef(func->doc);
}

// Deleting stores None, so a later read does not bring the built-in text back.
int function_set_doc(PyObject* self, PyObject* value, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    Py_XSETREF(func->doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject* function_get_module(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    return Py_NewRef(func->module_name != nullptr ? func->module_name : Py_None);
}

int function_set_module(PyObject* self, PyObject* value, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    Py_XSETREF(func->module_name, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject* function_get_globals(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    return Py_NewRef(func->globals != nullptr ? func->globals : Py_None);
}

PyObject* function_get_closure(PyObject*, void*) { return Py_NewRef(Py_None); }

PyObject* function_get_code(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    return Py_NewRef(func->code != nullptr ? func->code : Py_None);
}

// Runs the defaults builder; its pair becomes both caches, so a value assigned
// to the other attribute before this first build is replaced.
int function_build_defaults(NativeFunctionObject* func) {
    if (func->defaults_builder == nullptr) {
        Py_XSETREF(func->defaults_tuple, Py_NewRef(Py_None));
        Py_XSETREF(func->kwdefaults, Py_NewRef(Py_None));
        return 0;
    }
    PyObject* pair = func->defaults_builder(reinterpret_cast<PyObject*>(func));
    if (pair == nullptr) {
        return -1;
    }
    Py_XSETREF(func->defaults_tuple, Py_NewRef(PyTuple_GET_ITEM(pair, 0)));
    Py_XSETREF(func->kwdefaults, Py_NewRef(PyTuple_GET_ITEM(pair, 1)));
    Py_DECREF(pair);
    return 0;
}

int warn_defaults_assignment(const char* attribute) {
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "changes to %s do not affect the values used in calls", attribute);
}

PyObject* function_get_defaults(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (func->defaults_tuple == nullptr && function_build_defaults(func) < 0) {
        return nullptr;
    }
    return Py_NewRef(func->defaults_tuple);
}

int function_set_defaults(PyObject* self, PyObject* value, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (value == nullptr) {
        value = Py_None;
    }
    if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    if (warn_defaults_assignment("__defaults__") < 0) {
        return -1;
    }
    Py_XSETREF(func->defaults_tuple, Py_NewRef(value));
    return 0;
}

PyObject* function_get_kwdefaults(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (func->kwdefaults == nullptr && function_build_defaults(func) < 0) {
        return nullptr;
    }
    return Py_NewRef(func->kwdefaults);
}

int function_set_kwdefaults(PyObject* self, PyObject* value, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (value == nullptr) {
        value = Py_None;
    }
    if (value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    if (warn_defaults_assignment("__kwdefaults__") < 0) {
        return -1;
    }
    Py_XSETREF(func->kwdefaults, Py_NewRef(value));
    return 0;
}

PyObject* function_get_annotations(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (func->annotations == nullptr) {
        func->annotations = PyDict_New();
        if (func->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(func->annotations);
}

int function_set_annotations(PyObject* self, PyObject* value, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(func->annotations, Py_XNewRef(value));
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__module__", function_get_module, function_set_module, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__globals__", function_get_globals, nullptr, nullptr, nullptr},
    {"__closure__", function_get_closure, nullptr, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"func_doc", function_get_doc, function_set_doc, nullptr, nullptr},
    {"func_name", function_get_name, function_set_name, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_globals", function_get_globals, nullptr, nullptr, nullptr},
    {"func_closure", function_get_closure, nullptr, nullptr, nullptr},
    {"func_code", function_get_code, nullptr, nullptr, nullptr},
    {"func_defaults", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* function_repr(PyObject* self) {
    PyObject* qualname = function_get_qualname(self, nullptr);
    if (qualname == nullptr) {
        return nullptr;
    }
    PyObject* repr = PyUnicode_FromFormat("<function %U at %p>", qualname, self);
    Py_DECREF(qualname);
    return repr;
}

// Pickled by reference: the qualified name, looked up in __module__.
PyObject* function_reduce(PyObject* self, PyObject*) { return function_get_qualname(self, nullptr); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// The call slot, for callers that hold an argument tuple and a keyword dict.
// The keyword values are held for the call: the dict is the caller's and
// nothing stops code run by the call from emptying it.
PyObject* call_with_keyword_dict(PyObject* function, PyObject* args, PyObject* kwargs) {
    PyObject* const* positional = reinterpret_cast<PyTupleObject*>(args)->ob_item;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return function_vectorcall(function, positional, static_cast<size_t>(nargs), nullptr);
    }
    Py_ssize_t n_keywords = PyDict_GET_SIZE(kwargs);
    {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return nullptr;
            }
        }
    }
    auto** stack = static_cast<PyObject**>(PyMem_Malloc(static_cast<size_t>(nargs + n_keywords) * sizeof(PyObject*)));
    if (stack == nullptr) {
        return PyErr_NoMemory();
    }
    PyObject* kwnames = PyTuple_New(n_keywords);
    if (kwnames == nullptr) {
        PyMem_Free(stack);
        return nullptr;
    }
    // Allocating the tuple may have run finalizers, so the copy stops at the
    // sizes allocated and a dict that changed meanwhile is refused.
    Py_ssize_t pos = 0;
    Py_ssize_t n_copied = 0;
    PyObject* key;
    PyObject* value;
    bool keys_ok = PyDict_GET_SIZE(kwargs) == n_keywords;
    while (keys_ok && n_copied < n_keywords && PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            keys_ok = false;
            break;
        }
        PyTuple_SET_ITEM(kwnames, n_copied, Py_NewRef(key));
        stack[nargs + n_copied] = Py_NewRef(value);
        ++n_copied;
    }
    PyObject* result = nullptr;
    if (!keys_ok || n_copied != n_keywords) {
        if (keys_ok) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        } else {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        }
    } else {
        std::copy(positional, positional + nargs, stack);
        result = function_vectorcall(function, stack, static_cast<size_t>(nargs), kwnames);
    }
    for (Py_ssize_t k = 0; k < n_copied; ++k) {
        Py_DECREF(stack[nargs + k]);
    }
    Py_DECREF(kwnames);
    PyMem_Free(stack);
    return result;
}

// A static type, as CPython's own function type is: the type's __module__ then
// comes from its dotted name, where a heap type would find the instances'
// __module__ descriptor in its dict. Instances come only from start-up; a
// subclass can be declared but, like the type itself, not instantiated, so no
// function exists without its entry. Slots not named are zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject function_type_object = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "norvane.pagerank.NativeFunction",
    .tp_basicsize = sizeof(NativeFunctionObject),
    .tp_itemsize = 0,
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(NativeFunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = call_with_keyword_dict,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(NativeFunctionObject, weakreflist),
    .tp_methods = function_methods,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(NativeFunctionObject, dict),
};
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// The ranking call
// ---------------------------------------------------------------------------

// The three per-slot arrays and the kernel's result are indexed by node ids read
// from name_to_id, and the caller's objects can change the graph while the call
// runs. Every id is therefore checked against the buffer it indexes. In correct
// use the check never fires.
int slot_index(PyObject* idx, Py_ssize_t n_slots, Py_ssize_t* slot) {
    Py_ssize_t index;
    if (PyLong_CheckExact(idx)) {
        index = PyLong_AsSsize_t(idx);
    } else {
        PyObject* number = PyNumber_Index(idx);
        if (number == nullptr) {
            return -1;
        }
        index = PyLong_AsSsize_t(number);
        Py_DECREF(number);
    }
    if (index == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (index < 0 || index >= n_slots) {
        PyErr_Format(PyExc_RuntimeError,
                     "graph changed during run_pagerank: node id %zd is outside the %zd slots "
                     "the call was sized for",
                     index, n_slots);
        return -1;
    }
    *slot = index;
    return 0;
}

// The arrays are filled natively first, so no element is ever left unset. The
// builtin range yields every index once and runs no code, so calling it is
// needed only when start-up found something else under that name.
int zero_fill(double* init_score_array, double* personalization_array,
              double* dangling_weight_array, Py_ssize_t node_array_size) {
    std::fill_n(init_score_array, node_array_size, 0.0);
    std::fill_n(personalization_array, node_array_size, 0.0);
    std::fill_n(dangling_weight_array, node_array_size, 0.0);
    if (cached_range == reinterpret_cast<PyObject*>(&PyRange_Type)) {
        return 0;
    }
    PyObject* count = PyLong_FromSsize_t(node_array_size);
    if (count == nullptr) {
        return -1;
    }
    PyObject* indices = PyObject_CallOneArg(cached_range, count);
    Py_DECREF(count);
    if (indices == nullptr) {
        return -1;
    }
    PyObject* iterator = PyObject_GetIter(indices);
    Py_DECREF(indices);
    if (iterator == nullptr) {
        return -1;
    }
    PyObject* item;
    while ((item = PyIter_Next(iterator)) != nullptr) {
        Py_ssize_t i = PyNumber_AsSsize_t(item, PyExc_IndexError);
        Py_DECREF(item);
        if (i == -1 && PyErr_Occurred()) {
            break;
        }
        if (i < 0 || i >= node_array_size) {
            PyErr_SetString(PyExc_IndexError, "per-slot array index out of range");
            break;
        }
        init_score_array[i] = 0.0;
        personalization_array[i] = 0.0;
        dangling_weight_array[i] = 0.0;
    }
    Py_DECREF(iterator);
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* mapping_sum(PyObject* mapping) {
    PyObject* values = PyObject_CallMethodNoArgs(mapping, name(name_values));
    if (values == nullptr) {
        return nullptr;
    }
    PyObject* total = PyObject_CallOneArg(cached_sum, values);
    Py_DECREF(values);
    return total;
}

// mapping.get(node_name, 0.0) / mapping_sum as a double. `get` is looked up
// anew on every call. Two shortcuts give the very same results and errors: an
// exact dict's get cannot be replaced, so it is read as the lookup dict.get
// makes; and float by float is the division float.__truediv__ makes.
int preference_weight(PyObject* mapping, PyObject* node_name, PyObject* mapping_sum,
                      double* weight) {
    PyObject* value;
    if (PyDict_CheckExact(mapping)) {
        if (PyDict_GetItemRef(mapping, node_name, &value) < 0) {
            return -1;
        }
        if (value == nullptr) {
            value = Py_NewRef(module_state.float_zero);
        }
    } else {
        PyObject* call_args[4] = {nullptr, mapping, node_name, module_state.float_zero};
        value = PyObject_VectorcallMethod(name(name_get), call_args + 1,
                                          3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (value == nullptr) {
            return -1;
        }
    }
    if (PyFloat_CheckExact(value) && PyFloat_CheckExact(mapping_sum)) {
        const double divisor = PyFloat_AS_DOUBLE(mapping_sum);
        const double dividend = PyFloat_AS_DOUBLE(value);
        Py_DECREF(value);
        if (divisor == 0.0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            return -1;
        }
        *weight = dividend / divisor;
        return 0;
    }
    PyObject* quotient = PyNumber_TrueDivide(value, mapping_sum);
    Py_DECREF(value);
    if (quotient == nullptr) {
        return -1;
    }
    double result;
    if (PyFloat_CheckExact(quotient)) {
        result = PyFloat_AS_DOUBLE(quotient);
    } else {
        result = PyFloat_AsDouble(quotient);
        if (result == -1.0 && PyErr_Occurred()) {
            Py_DECREF(quotient);
            return -1;
        }
    }
    Py_DECREF(quotient);
    *weight = result;
    return 0;
}

int uniform_weight(int64_t num_nodes, double* weight) {
    if (num_nodes == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        return -1;
    }
    *weight = 1.0 / static_cast<double>(num_nodes);
    return 0;
}

void raise_name_to_id_none() {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
}

void raise_graph_changed() {
    PyErr_SetString(PyExc_RuntimeError,
                    "graph changed during run_pagerank: code run by the call (a mapping method, "
                    "a conversion or a name's hash) modified it");
}

void raise_size_changed() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
}

// A C++ exception never leaves this function.
double* run_kernel(const norvane::GraphStore* store, const double* init_score_array,
                   const double* personalization_array, const double* dangling_weight_array,
                   double alpha, int32_t max_iter, double tol) noexcept {
    try {
        return norvane::compute_pagerank(store, init_score_array, personalization_array,
                                         dangling_weight_array, alpha, max_iter, tol);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::runtime_error& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in the ranking kernel");
    }
    return nullptr;
}

// The body of run_pagerank once the arguments are bound. The name_to_id dict
// and the entry being processed are held strongly: the caller's objects can
// run any code, including code that replaces the graph's dict or removes the
// node whose name is being looked up. The graph itself is borrowed: the
// caller's argument keeps it alive for the whole call.
PyObject* rank_graph(PyObject* graph_object, PyObject* init_score, PyObject* personalization,
                     PyObject* dangling_weight, double alpha, PyObject* max_iter_object, double tol) {
    auto* graph = reinterpret_cast<norvane::DiGraphObject*>(graph_object);
    int line = 0;
    PyObject* sum_init_score = nullptr;
    PyObject* sum_personalization = nullptr;
    PyObject* sum_dangling_weight = nullptr;
    PyObject* name_to_id = nullptr;
    PyObject* node_name = nullptr;
    PyObject* idx = nullptr;
    PyObject* result = nullptr;
    DoubleBuffer init_score_array;
    DoubleBuffer personalization_array;
    DoubleBuffer dangling_weight_array;
    DoubleBuffer rank_result;
    const norvane::GraphStore* store = graph->store;
    const Py_ssize_t node_array_size = static_cast<Py_ssize_t>(store->node_slots->size());
    const int64_t num_nodes = store->node_count;
    // Every change to the graph bumps its version; the caller's code that this
    // call runs must leave it as it was, or the scores would rank another graph.
    const uint64_t version_at_start = graph->version;
    // malloc(0) may give null; one byte keeps a zero-slot array a valid pointer.
    const size_t array_bytes = std::max<size_t>(static_cast<size_t>(node_array_size) * sizeof(double), 1);
    Py_ssize_t expected_size;
    Py_ssize_t pos;
    Py_ssize_t slot;
    PyObject* key;
    PyObject* value;
    long max_iter_long;
    int32_t max_iter;

    init_score_array.reset(static_cast<double*>(std::malloc(array_bytes)));
    if (!init_score_array) {
        PyErr_NoMemory();
        line = __LINE__;
        goto error;
    }
    personalization_array.reset(static_cast<double*>(std::malloc(array_bytes)));
    if (!personalization_array) {
        PyErr_NoMemory();
        line = __LINE__;
        goto error;
    }
    dangling_weight_array.reset(static_cast<double*>(std::malloc(array_bytes)));
    if (!dangling_weight_array) {
        PyErr_NoMemory();
        line = __LINE__;
        goto error;
    }
    if (zero_fill(init_score_array.get(), personalization_array.get(), dangling_weight_array.get(),
                  node_array_size) < 0) {
        line = __LINE__;
        goto error;
    }

    // Every given mapping is summed before the first get.
    if (init_score != Py_None) {
        sum_init_score = mapping_sum(init_score);
        if (sum_init_score == nullptr) {
            line = __LINE__;
            goto error;
        }
    }
    if (personalization != Py_None) {
        sum_personalization = mapping_sum(personalization);
        if (sum_personalization == nullptr) {
            line = __LINE__;
            goto error;
        }
    }
    if (dangling_weight != Py_None) {
        sum_dangling_weight = mapping_sum(dangling_weight);
        if (sum_dangling_weight == nullptr) {
            line = __LINE__;
            goto error;
        }
    }

    if (graph->name_to_id == Py_None) {
        raise_name_to_id_none();
        line = __LINE__;
        goto error;
    }
    name_to_id = Py_NewRef(graph->name_to_id);
    expected_size = PyDict_GET_SIZE(name_to_id);
    pos = 0;
    for (;;) {
        if (PyDict_GET_SIZE(name_to_id) != expected_size) {
            raise_size_changed();
            line = __LINE__;
            goto error;
        }
        if (!PyDict_Next(name_to_id, &pos, &key, &value)) {
            break;
        }
        Py_XSETREF(node_name, Py_NewRef(key));
        Py_XSETREF(idx, Py_NewRef(value));
        double weight;

        if (init_score != Py_None) {
            if (preference_weight(init_score, node_name, sum_init_score, &weight) < 0) {
                line = __LINE__;
                goto error;
            }
        } else if (uniform_weight(num_nodes, &weight) < 0) {
            line = __LINE__;
            goto error;
        }
        if (slot_index(idx, node_array_size, &slot) < 0) {
            line = __LINE__;
            goto error;
        }
        init_score_array.get()[slot] = weight;

        if (personalization != Py_None) {
            if (preference_weight(personalization, node_name, sum_personalization, &weight) < 0) {
                line = __LINE__;
                goto error;
            }
        } else if (uniform_weight(num_nodes, &weight) < 0) {
            line = __LINE__;
            goto error;
        }
        if (slot_index(idx, node_array_size, &slot) < 0) {
            line = __LINE__;
            goto error;
        }
        personalization_array.get()[slot] = weight;

        if (dangling_weight != Py_None) {
            if (preference_weight(dangling_weight, node_name, sum_dangling_weight, &weight) < 0) {
                line = __LINE__;
                goto error;
            }
            if (slot_index(idx, node_array_size, &slot) < 0) {
                line = __LINE__;
                goto error;
            }
            dangling_weight_array.get()[slot] = weight;
        } else {
            if (slot_index(idx, node_array_size, &slot) < 0) {
                line = __LINE__;
                goto error;
            }
            dangling_weight_array.get()[slot] = personalization_array.get()[slot];
        }
    }
    Py_CLEAR(node_name);
    Py_CLEAR(idx);
    Py_CLEAR(name_to_id);

    // Converted only now, so every mapping method has run before a bad limit is
    // reported.
    max_iter_long = PyLong_AsLong(max_iter_object);
    if (max_iter_long == -1 && PyErr_Occurred()) {
        line = __LINE__;
        goto error;
    }
    if (max_iter_long < INT32_MIN || max_iter_long > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        line = __LINE__;
        goto error;
    }
    max_iter = static_cast<int32_t>(max_iter_long);

    if (graph->version != version_at_start) {
        raise_graph_changed();
        line = __LINE__;
        goto error;
    }
    // The kernel reads as many slots as the store has now; the arrays were sized
    // before the caller's code ran.
    store = graph->store;
    if (store == nullptr || store->node_slots == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "graph changed during run_pagerank: it has no node store");
        line = __LINE__;
        goto error;
    }
    if (static_cast<Py_ssize_t>(store->node_slots->size()) != node_array_size) {
        PyErr_Format(PyExc_RuntimeError,
                     "graph changed during run_pagerank: it has %zd slots, the call was sized for %zd",
                     static_cast<Py_ssize_t>(store->node_slots->size()), node_array_size);
        line = __LINE__;
        goto error;
    }
    rank_result.reset(run_kernel(store, init_score_array.get(), personalization_array.get(),
                                 dangling_weight_array.get(), alpha, max_iter, tol));
    if (!rank_result) {
        line = __LINE__;
        goto error;
    }
    init_score_array.reset();
    personalization_array.reset();
    dangling_weight_array.reset();

    result = PyDict_New();
    if (result == nullptr) {
        line = __LINE__;
        goto error;
    }
    if (graph->name_to_id == Py_None) {
        raise_name_to_id_none();
        line = __LINE__;
        goto error;
    }
    name_to_id = Py_NewRef(graph->name_to_id);
    expected_size = PyDict_GET_SIZE(name_to_id);
    pos = 0;
    for (;;) {
        if (PyDict_GET_SIZE(name_to_id) != expected_size) {
            raise_size_changed();
            line = __LINE__;
            goto error;
        }
        if (!PyDict_Next(name_to_id, &pos, &key, &value)) {
            break;
        }
        Py_XSETREF(node_name, Py_NewRef(key));
        Py_XSETREF(idx, Py_NewRef(value));
        if (slot_index(idx, node_array_size, &slot) < 0) {
            line = __LINE__;
            goto error;
        }
        PyObject* score = PyFloat_FromDouble(rank_result.get()[slot]);
        if (score == nullptr) {
            line = __LINE__;
            goto error;
        }
        int status = PyDict_SetItem(result, node_name, score);
        Py_DECREF(score);
        if (status < 0) {
            line = __LINE__;
            goto error;
        }
    }
    rank_result.reset();
    Py_CLEAR(node_name);
    Py_CLEAR(idx);
    Py_CLEAR(name_to_id);
    // Hashing a name for the result can run code too.
    if (graph->version != version_at_start) {
        raise_graph_changed();
        line = __LINE__;
        goto error;
    }
    Py_XDECREF(sum_init_score);
    Py_XDECREF(sum_personalization);
    Py_XDECREF(sum_dangling_weight);
    return result;

error:
    add_traceback_entry(call_function_name, line);
    Py_XDECREF(node_name);
    Py_XDECREF(idx);
    Py_XDECREF(name_to_id);
    Py_XDECREF(sum_init_score);
    Py_XDECREF(sum_personalization);
    Py_XDECREF(sum_dangling_weight);
    Py_XDECREF(result);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Argument binding
// ---------------------------------------------------------------------------

void raise_argument_count_error(Py_ssize_t nargs) {
    const bool too_few = nargs < 1;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 "run_pagerank", too_few ? "at least" : "at most",
                 static_cast<Py_ssize_t>(too_few ? 1 : parameter_count), too_few ? "" : "s", nargs);
}

bool exact_str_equal(PyObject* a, PyObject* b) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) {
        return false;
    }
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// 1 when the keyword equals the (exact, interned) parameter name, 0 when not,
// -1 with an exception when a comparison raised.
int keyword_equals(PyObject* keyword, PyObject* parameter) {
    if (PyUnicode_CheckExact(keyword)) {
        return exact_str_equal(keyword, parameter) ? 1 : 0;
    }
    PyObject* outcome = PyObject_RichCompare(keyword, parameter, Py_EQ);
    if (outcome == nullptr) {
        return -1;
    }
    int truth = PyObject_IsTrue(outcome);
    Py_DECREF(outcome);
    return truth;
}

// The value of the keyword `name` (borrowed); null without an exception when
// there is none, null with one when a comparison failed.
PyObject* find_keyword(PyObject* kwnames, PyObject* const* kwvalues, PyObject* name) {
    const Py_ssize_t n_keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        if (PyTuple_GET_ITEM(kwnames, k) == name) {
            return kwvalues[k];
        }
    }
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        int equal = keyword_equals(PyTuple_GET_ITEM(kwnames, k), name);
        if (equal < 0) {
            return nullptr;
        }
        if (equal) {
            return kwvalues[k];
        }
    }
    return nullptr;
}

int match_remaining_keywords(PyObject* kwnames, PyObject* const* kwvalues, PyObject** slots,
                             Py_ssize_t positional_count) {
    PyObject* const* parameters = module_state.names;
    const Py_ssize_t n_keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        bool bound = false;
        for (Py_ssize_t p = positional_count; p < parameter_count && !bound; ++p) {
            if (keyword == parameters[p]) {
                slots[p] = kwvalues[k];
                bound = true;
            }
        }
        if (bound) {
            continue;
        }
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "run_pagerank");
            return -1;
        }
        for (Py_ssize_t p = positional_count; p < parameter_count && !bound; ++p) {
            int equal = keyword_equals(keyword, parameters[p]);
            if (equal < 0) {
                return -1;
            }
            if (equal) {
                slots[p] = kwvalues[k];
                bound = true;
            }
        }
        if (bound) {
            continue;
        }
        for (Py_ssize_t p = 0; p < positional_count; ++p) {
            int equal = keyword == parameters[p] ? 1 : keyword_equals(keyword, parameters[p]);
            if (equal < 0) {
                return -1;
            }
            if (equal) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             "run_pagerank", keyword);
                return -1;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "run_pagerank",
                     keyword);
        return -1;
    }
    return 0;
}

bool check_argument_type(PyObject* object, PyTypeObject* expected, const char* parameter_name,
                         bool exact) {
    PyTypeObject* type = Py_TYPE(object);
    if (type == expected) {
        return true;
    }
    if (expected == nullptr) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return false;
    }
    if (!exact) {
        PyObject* mro = type->tp_mro;
        if (mro != nullptr) {
            const Py_ssize_t n = PyTuple_GET_SIZE(mro);
            for (Py_ssize_t k = 0; k < n; ++k) {
                if (PyTuple_GET_ITEM(mro, k) == reinterpret_cast<PyObject*>(expected)) {
                    return true;
                }
            }
        } else {
            for (PyTypeObject* base = type->tp_base; base != nullptr; base = base->tp_base) {
                if (base == expected) {
                    return true;
                }
            }
            if (expected == &PyBaseObject_Type) {
                return true;
            }
        }
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 parameter_name, expected->tp_name, type->tp_name);
    return false;
}

// alpha and tol: an exact float is read directly, an empty slot is the default.
int convert_double(PyObject* object, double default_value, double* converted) {
    if (object == nullptr) {
        *converted = default_value;
        return 0;
    }
    if (PyFloat_CheckExact(object)) {
        *converted = PyFloat_AS_DOUBLE(object);
        return 0;
    }
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    *converted = value;
    return 0;
}

// The slots borrow every value: positional and keyword values from the caller,
// the default of max_iter from the function's defaults record.
PyObject* bind_arguments(PyObject* function, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(function);
    PyObject* slots[parameter_count] = {nullptr, Py_None, Py_None, Py_None,
                                        nullptr, func->defaults_record[0], nullptr};
    double alpha;
    double tol;
    int line;

    if (kwnames == nullptr) {
        if (nargs < 1 || nargs > parameter_count) {
            raise_argument_count_error(nargs);
            line = __LINE__;
            goto error;
        }
        std::copy(args, args + nargs, slots);
    } else {
        if (nargs > parameter_count) {
            raise_argument_count_error(nargs);
            line = __LINE__;
            goto error;
        }
        std::copy(args, args + nargs, slots);
        PyObject* const* kwvalues = args + nargs;
        Py_ssize_t remaining = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t p = nargs; p < parameter_count; ++p) {
            if (p > 0 && remaining <= 0) {
                break;
            }
            PyObject* found = find_keyword(kwnames, kwvalues, module_state.names[p]);
            if (found != nullptr) {
                slots[p] = found;
                --remaining;
            } else if (PyErr_Occurred()) {
                line = __LINE__;
                goto error;
            } else if (p == 0) {
                raise_argument_count_error(nargs);
                line = __LINE__;
                goto error;
            }
        }
        if (remaining > 0 && match_remaining_keywords(kwnames, kwvalues, slots, nargs) < 0) {
            line = __LINE__;
            goto error;
        }
    }

    if (convert_double(slots[name_alpha], default_alpha, &alpha) < 0) {
        line = __LINE__;
        goto error;
    }
    if (convert_double(slots[name_tol], default_tol, &tol) < 0) {
        line = __LINE__;
        goto error;
    }
    if (!check_argument_type(slots[name_graph], module_state.digraph_type, "graph", false)) {
        return nullptr;
    }
    if (!check_argument_type(slots[name_max_iter], &PyLong_Type, "max_iter", true)) {
        return nullptr;
    }
    return rank_graph(slots[name_graph], slots[name_init_score], slots[name_personalization],
                      slots[name_dangling_weight], alpha, slots[name_max_iter], tol);

error:
    add_traceback_entry(call_function_name, line);
    return nullptr;
}

// The defaults of alpha and tol are plain doubles of the binding; only the
// default of max_iter is an object, the one in the defaults record.
PyObject* build_defaults(PyObject* function) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(function);
    PyObject* alpha = nullptr;
    PyObject* tol = nullptr;
    PyObject* defaults = nullptr;
    PyObject* pair = nullptr;
    int line;

    alpha = PyFloat_FromDouble(default_alpha);
    if (alpha == nullptr) {
        line = __LINE__;
        goto error;
    }
    tol = PyFloat_FromDouble(default_tol);
    if (tol == nullptr) {
        line = __LINE__;
        goto error;
    }
    defaults = PyTuple_Pack(6, Py_None, Py_None, Py_None, alpha,
                            func->defaults_record[0] != nullptr ? func->defaults_record[0] : Py_None,
                            tol);
    if (defaults == nullptr) {
        line = __LINE__;
        goto error;
    }
    pair = PyTuple_Pack(2, defaults, Py_None);
    if (pair == nullptr) {
        line = __LINE__;
        goto error;
    }
    Py_DECREF(alpha);
    Py_DECREF(tol);
    Py_DECREF(defaults);
    return pair;

error:
    add_traceback_entry(defaults_function_name, line);
    Py_XDECREF(alpha);
    Py_XDECREF(tol);
    Py_XDECREF(defaults);
    return nullptr;
}

// The text of run_pagerank.__doc__, spelled as UTF-8 bytes so that it does not
// depend on the compiler's execution character set.
constexpr const char run_pagerank_doc[] =
    "\n"
    "    \xe8\xbf\x90\xe8\xa1\x8cPageRank\xe7\xae\x97\xe6\xb3\x95\n"
    "    :param graph: \xe6\x9c\x89\xe5\x90\x91\xe5\x9b\xbe\n"
    "    :param init_score: \xe5\x88\x9d\xe5\xa7\x8b\xe5\x88\x86\xe6\x95\xb0\n"
    "    :param personalization: \xe8\x8a\x82\xe7\x82\xb9\xe7\x9a\x84\xe4\xb8\xaa\xe6\x80\xa7\xe5\x8c\x96\xe5\x90\x91\xe9\x87\x8f\n"
    "    :param dangling_weight: \xe6\x82\xac\xe7\xa9\xba\xe8\x8a\x82\xe7\x82\xb9\xe7\x9a\x84\xe6\x9d\x83\xe9\x87\x8d\n"
    "    :param alpha: \xe9\x98\xbb\xe5\xb0\xbc\xe7\xb3\xbb\xe6\x95\xb0\n"
    "    :param max_iter: \xe6\x9c\x80\xe5\xa4\xa7\xe8\xbf\xad\xe4\xbb\xa3\xe6\xac\xa1\xe6\x95\xb0\n"
    "    :param tol: \xe6\x94\xb6\xe6\x95\x9b\xe9\x98\x88\xe5\x80\xbc\n"
    "    :return: PageRank\xe5\x80\xbc\xe5\x88\x97\xe8\xa1\xa8\n"
    "    ";

static_assert(sizeof(run_pagerank_doc) - 1 == 328);

// run_pagerank's code object reports this line as its first.
constexpr int run_pagerank_line = __LINE__ + 1;
PyMethodDef run_pagerank_method = {
    "run_pagerank",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(bind_arguments)),
    METH_FASTCALL | METH_KEYWORDS,
    run_pagerank_doc,
};

PyObject* make_run_pagerank(PyObject* annotations) {
    PyTypeObject* type = module_state.function_type;
    auto* func = reinterpret_cast<NativeFunctionObject*>(type->tp_alloc(type, 0));
    if (func == nullptr) {
        return nullptr;
    }
    func->vectorcall = function_vectorcall;
    func->method = &run_pagerank_method;
    func->qualname = Py_NewRef(name(name_run_pagerank));
    func->module_name = Py_NewRef(name(name_module_name));
    func->globals = Py_NewRef(module_state.module_dict);
    func->code = Py_NewRef(module_state.code);
    func->annotations = Py_NewRef(annotations);
    func->defaults_record[0] = Py_NewRef(module_state.int_100);
    func->defaults_builder = build_defaults;
    return reinterpret_cast<PyObject*>(func);
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

// Copies one attribute of the module spec into the module's dict; a missing
// attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from_name,
                        const char* to_name, bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from_name);
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    int status = 0;
    if (allow_none || value != Py_None) {
        status = PyDict_SetItemString(module_dict, to_name, value);
    }
    Py_DECREF(value);
    return status;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    const int64_t current_id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (main_interpreter_id == -1) {
        main_interpreter_id = current_id;
        if (current_id == -1) {
            return nullptr;
        }
    } else if (current_id != main_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (module_object != nullptr) {
        return Py_NewRef(module_object);
    }
    PyObject* module_name = PyObject_GetAttrString(spec, "name");
    if (module_name == nullptr) {
        return nullptr;
    }
    PyObject* module = PyModule_NewObject(module_name);
    Py_DECREF(module_name);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject* module_dict = PyModule_GetDict(module);  // borrowed
    if (copy_spec_attribute(spec, module_dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, module_dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, module_dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, module_dict, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

PyTypeObject* import_sibling_type(PyObject* sibling, const char* type_name, size_t expected) {
    PyObject* object = PyObject_GetAttrString(sibling, type_name);
    if (object == nullptr) {
        return nullptr;
    }
    if (!PyType_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", "norvane.di_graph", type_name);
        Py_DECREF(object);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(object);
    const size_t basic = static_cast<size_t>(type->tp_basicsize);
    size_t item = static_cast<size_t>(type->tp_itemsize);
    if (item != 0) {
        const size_t alignment = expected % 8 != 0 ? expected % 8 : 8;
        if (item < alignment) {
            item = alignment;
        }
    }
    if (basic + item < expected) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     "norvane.di_graph", type_name, static_cast<Py_ssize_t>(expected),
                     static_cast<Py_ssize_t>(basic + item));
        Py_DECREF(object);
        return nullptr;
    }
    if (basic > expected) {
        char warning[200];
        PyOS_snprintf(warning, sizeof(warning),
                      "%s.%s size changed, may indicate binary incompatibility. "
                      "Expected %zd from C header, got %zd from PyObject",
                      "norvane.di_graph", type_name, static_cast<Py_ssize_t>(expected),
                      static_cast<Py_ssize_t>(basic));
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 0) < 0) {
            Py_DECREF(object);
            return nullptr;
        }
    }
    return type;
}

// Runs once per process: a second exec on the same module returns at once, and
// state made by a failed attempt is replaced by the next one.
int module_exec(PyObject* module) {
    int line = 0;  // 0: the failing step adds no traceback entry
    PyObject* modules;
    PyObject* sibling = nullptr;
    PyObject* list = nullptr;
    PyObject* annotations = nullptr;
    PyObject* function = nullptr;
    PyObject* test_dict = nullptr;
    int status;

    if (module_object != nullptr) {
        if (module_object == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'pagerank' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    module_object = Py_NewRef(module);

    Py_XSETREF(module_state.module_dict, Py_XNewRef(PyModule_GetDict(module)));
    if (module_state.module_dict == nullptr) {
        goto error;
    }
    Py_XSETREF(module_state.builtins, PyImport_AddModuleRef("builtins"));
    if (module_state.builtins == nullptr) {
        goto error;
    }
    if (PyObject_SetAttrString(module, "__builtins__", module_state.builtins) < 0) {
        goto error;
    }

    if ((Py_Version >> 16) != ((PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION)) {
        char warning[200];
        PyOS_snprintf(warning, sizeof(warning),
                      "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                      PY_MAJOR_VERSION, PY_MINOR_VERSION, "norvane.pagerank", "does not match",
                      static_cast<int>((Py_Version >> 24) & 0xFF), static_cast<int>((Py_Version >> 16) & 0xFF));
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) {
            goto error;
        }
    }

    Py_XSETREF(module_state.empty_tuple, PyTuple_New(0));
    if (module_state.empty_tuple == nullptr) {
        goto error;
    }
    Py_XSETREF(module_state.empty_bytes, PyBytes_FromStringAndSize("", 0));
    if (module_state.empty_bytes == nullptr) {
        goto error;
    }
    Py_XSETREF(module_state.empty_str, PyUnicode_FromStringAndSize("", 0));
    if (module_state.empty_str == nullptr) {
        goto error;
    }

    if (module_state.function_type == nullptr) {
        if (PyType_Ready(&function_type_object) < 0) {
            goto error;
        }
        module_state.function_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(&function_type_object));
    }

    for (int k = 0; k < name_count; ++k) {
        const NameEntry& entry = name_entries[k];
        PyObject* text = entry.interned ? PyUnicode_InternFromString(entry.text) : PyUnicode_FromString(entry.text);
        Py_XSETREF(module_state.names[k], text);
        if (text == nullptr || PyObject_Hash(text) == -1) {
            goto error;
        }
    }

    Py_XSETREF(module_state.float_zero, PyFloat_FromDouble(0.0));
    if (module_state.float_zero == nullptr) {
        goto error;
    }
    Py_XSETREF(module_state.float_one, PyFloat_FromDouble(1.0));
    if (module_state.float_one == nullptr) {
        goto error;
    }
    Py_XSETREF(module_state.int_100, PyLong_FromLong(100));
    if (module_state.int_100 == nullptr) {
        goto error;
    }

    modules = PyImport_GetModuleDict();  // borrowed
    status = PyDict_Contains(modules, name(name_module_name));
    if (status < 0) {
        line = __LINE__;
        goto error;
    }
    if (status == 0 && PyDict_SetItem(modules, name(name_module_name), module) < 0) {
        line = __LINE__;
        goto error;
    }

    {
        PyObject* found = nullptr;
        for (NameId builtin : {name_range, name_sum}) {
            status = PyObject_GetOptionalAttr(module_state.builtins, name(builtin), &found);
            if (status < 0) {
                line = __LINE__;
                goto error;
            }
            if (status == 0) {
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", name(builtin));
                line = __LINE__;
                goto error;
            }
            Py_XSETREF(builtin == name_range ? cached_range : cached_sum, found);
        }
    }

    Py_XSETREF(module_state.local_names, PyTuple_New(local_name_count));
    if (module_state.local_names == nullptr) {
        line = __LINE__;
        goto error;
    }
    for (int k = 0; k < local_name_count; ++k) {
        PyTuple_SET_ITEM(module_state.local_names, k, Py_NewRef(module_state.names[k]));
    }
    Py_XSETREF(module_state.code,
               reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
                   parameter_count, 0, 0, local_name_count, 0, CO_OPTIMIZED | CO_NEWLOCALS,
                   module_state.empty_bytes, module_state.empty_tuple, module_state.empty_tuple,
                   module_state.local_names, module_state.empty_tuple, module_state.empty_tuple,
                   name(name_source_file), name(name_run_pagerank), name(name_run_pagerank),
                   run_pagerank_line, module_state.empty_bytes, module_state.empty_bytes)));
    if (module_state.code == nullptr) {
        line = __LINE__;
        goto error;
    }

    sibling = PyImport_ImportModule("norvane.di_graph");
    if (sibling == nullptr) {
        line = __LINE__;
        goto error;
    }
    Py_XSETREF(module_state.dinode_type, import_sibling_type(sibling, "DiNode", sizeof(norvane::DiNodeObject)));
    if (module_state.dinode_type == nullptr) {
        line = __LINE__;
        goto error;
    }
    Py_XSETREF(module_state.diedge_type, import_sibling_type(sibling, "DiEdge", sizeof(norvane::DiEdgeObject)));
    if (module_state.diedge_type == nullptr) {
        line = __LINE__;
        goto error;
    }
    Py_XSETREF(module_state.digraph_type, import_sibling_type(sibling, "DiGraph", sizeof(norvane::DiGraphObject)));
    if (module_state.digraph_type == nullptr) {
        line = __LINE__;
        goto error;
    }
    Py_CLEAR(sibling);

    list = PyList_New(1);
    if (list == nullptr) {
        line = __LINE__;
        goto error;
    }
    PyList_SET_ITEM(list, 0, Py_NewRef(name(name_run_pagerank)));
    if (PyDict_SetItem(module_state.module_dict, name(name_dunder_all), list) < 0) {
        line = __LINE__;
        goto error;
    }
    Py_CLEAR(list);

    annotations = PyDict_New();
    if (annotations == nullptr) {
        line = __LINE__;
        goto error;
    }
    {
        const NameId annotation_of[parameter_count] = {
            name_annotation_digraph, name_annotation_mapping, name_annotation_mapping,
            name_annotation_mapping, name_annotation_float,   name_annotation_int,
            name_annotation_float,
        };
        for (int p = 0; p < parameter_count; ++p) {
            if (PyDict_SetItem(annotations, module_state.names[p], name(annotation_of[p])) < 0) {
                line = __LINE__;
                goto error;
            }
        }
    }

    function = make_run_pagerank(annotations);
    if (function == nullptr) {
        line = __LINE__;
        goto error;
    }
    Py_CLEAR(annotations);
    if (PyDict_SetItem(module_state.module_dict, name(name_run_pagerank), function) < 0) {
        line = __LINE__;
        goto error;
    }
    Py_CLEAR(function);

    test_dict = PyDict_New();
    if (test_dict == nullptr) {
        line = __LINE__;
        goto error;
    }
    if (PyDict_SetItem(module_state.module_dict, name(name_dunder_test), test_dict) < 0) {
        line = __LINE__;
        goto error;
    }
    Py_CLEAR(test_dict);
    return 0;

error:
    if (line != 0) {
        add_traceback_entry(init_function_name, line);
    }
    Py_XDECREF(sibling);
    Py_XDECREF(list);
    Py_XDECREF(annotations);
    Py_XDECREF(function);
    Py_XDECREF(test_dict);
    Py_CLEAR(module_object);
    return -1;
}

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "pagerank",
    nullptr,
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_pagerank(void) { return PyModuleDef_Init(&module_def); }
