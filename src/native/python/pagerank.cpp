// norvane.pagerank: run_pagerank over a norvane.di_graph.DiGraph.
//
// The module binds the arguments, turns the preference mappings into per-slot
// arrays, hands them to the kernel and turns its scores into a dict. All state
// is process-wide and protected by the GIL; the module refuses every
// interpreter but the first. run_pagerank is a NativeFunction
// (native_function.cpp), whose one entry routine is bind_arguments.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "capi.hpp"
#include "di_graph.hpp"
#include "memory.hpp"
#include "native_function.hpp"
#include "pagerank_kernel.hpp"

namespace {

using norvane::CxxError;
using norvane::NativeFunctionObject;
using norvane::Ref;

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

// Strong references, kept for the process. DiNode and DiEdge are only checked
// at start-up; DiGraph is the type run_pagerank's graph must have.
struct ModuleState {
    PyObject* module_dict;
    PyObject* builtins;
    PyObject* empty_tuple;
    PyObject* empty_bytes;
    PyTypeObject* digraph_type;
    // The read lock of norvane.di_graph's graphs; null when the bound DiGraph
    // is a stand-in without one. Valid while digraph_type lives.
    const norvane::DiGraphCAPI* graph_api;
    PyObject* names[name_count];
    PyObject* float_zero;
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

using DoubleBuffer = norvane::Block<double>;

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
    Ref exc(PyErr_GetRaisedException());
    if (!exc) {
        return;
    }
    Ref code(find_traceback_code(line));
    if (!code) {
        code.reset(reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_file_name, function_name, line)));
        if (!code) {
            return;
        }
        remember_traceback_code(line, code.get());
    }
    Ref fallback_globals;
    PyObject* globals = module_state.module_dict;
    if (globals == nullptr) {
        fallback_globals.reset(PyDict_New());
        if (!fallback_globals) {
            return;
        }
        globals = fallback_globals.get();
    }
    // The code object's first line is the entry's line, which is what the
    // frame reports as its current line.
    Ref frame(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
    if (!frame) {
        return;
    }
    PyErr_SetRaisedException(exc.release());
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// ---------------------------------------------------------------------------
// The ranking call
// ---------------------------------------------------------------------------

// What the kernel's exceptions become: its allocation failure, the checked slot
// access and the negative out-weight sum, and anything else as SystemError.
constexpr norvane::CxxErrorRow kernel_errors[] = {
    {CxxError::bad_alloc, &PyExc_MemoryError, nullptr},
    {CxxError::out_of_range, &PyExc_IndexError, nullptr},
    {CxxError::runtime_error, &PyExc_RuntimeError, nullptr},
    {CxxError::exception, &PyExc_SystemError, nullptr},
    {CxxError::unknown, &PyExc_SystemError, "unknown C++ exception in the ranking kernel"},
};

// The entry of run_pagerank for a failure at `line`; null, to be returned.
PyObject* fail(int line) {
    add_traceback_entry(call_function_name, line);
    return nullptr;
}

// The three per-slot arrays and the kernel's result are indexed by node ids read
// from name_to_id, and the caller's objects can change the graph while the call
// runs. Every id is therefore checked against the buffer it indexes. In correct
// use the check never fires.
int slot_index(PyObject* idx, Py_ssize_t n_slots, Py_ssize_t* slot) {
    Py_ssize_t index;
    if (PyLong_CheckExact(idx)) {
        index = PyLong_AsSsize_t(idx);
    } else {
        Ref number(PyNumber_Index(idx));
        if (!number) {
            return -1;
        }
        index = PyLong_AsSsize_t(number.get());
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

// One preference vector of the call, in the order init_score, personalization,
// dangling_weight: the caller's mapping (borrowed; None when not given), the sum
// of its values, and its per-slot array.
struct Preference {
    PyObject* mapping;
    int stand_in;  // the preference whose weight this one takes when not given; -1: the uniform weight
    Ref sum;
    DoubleBuffer array;
};

enum PreferenceId : int { preference_init_score, preference_personalization, preference_dangling_weight,
                          preference_count };

using Preferences = Preference[preference_count];

// The arrays are filled natively first, so no element is ever left unset. The
// builtin range yields every index once and runs no code, so calling it is
// needed only when start-up found something else under that name.
int zero_fill(Preferences& preferences, Py_ssize_t node_array_size) {
    for (Preference& preference : preferences) {
        std::fill_n(preference.array.get(), node_array_size, 0.0);
    }
    if (cached_range == reinterpret_cast<PyObject*>(&PyRange_Type)) {
        return 0;
    }
    Ref iterator;
    {
        Ref count(PyLong_FromSsize_t(node_array_size));
        if (!count) {
            return -1;
        }
        Ref indices(PyObject_CallOneArg(cached_range, count.get()));
        if (!indices) {
            return -1;
        }
        iterator.reset(PyObject_GetIter(indices.get()));
    }
    if (!iterator) {
        return -1;
    }
    while (Ref item{PyIter_Next(iterator.get())}) {
        const Py_ssize_t i = PyNumber_AsSsize_t(item.get(), PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) {
            return -1;
        }
        if (i < 0 || i >= node_array_size) {
            PyErr_SetString(PyExc_IndexError, "per-slot array index out of range");
            return -1;
        }
        for (Preference& preference : preferences) {
            preference.array[i] = 0.0;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* mapping_sum(PyObject* mapping) {
    Ref values(PyObject_CallMethodNoArgs(mapping, name(name_values)));
    if (!values) {
        return nullptr;
    }
    return PyObject_CallOneArg(cached_sum, values.get());
}

// mapping.get(node_name, 0.0) / mapping_sum as a double. `get` is looked up
// anew on every call. Two shortcuts give the very same results and errors: an
// exact dict's get cannot be replaced, so it is read as the lookup dict.get
// makes; and float by float is the division float.__truediv__ makes.
int preference_weight(PyObject* mapping, PyObject* node_name, PyObject* mapping_sum,
                      double* weight) {
    Ref value;
    if (PyDict_CheckExact(mapping)) {
        PyObject* found;
        if (PyDict_GetItemRef(mapping, node_name, &found) < 0) {
            return -1;
        }
        value.reset(found != nullptr ? found : Py_NewRef(module_state.float_zero));
    } else {
        PyObject* call_args[4] = {nullptr, mapping, node_name, module_state.float_zero};
        value.reset(PyObject_VectorcallMethod(name(name_get), call_args + 1,
                                              3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!value) {
            return -1;
        }
    }
    if (PyFloat_CheckExact(value.get()) && PyFloat_CheckExact(mapping_sum)) {
        const double divisor = PyFloat_AS_DOUBLE(mapping_sum);
        const double dividend = PyFloat_AS_DOUBLE(value.get());
        value.reset();
        if (divisor == 0.0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            return -1;
        }
        *weight = dividend / divisor;
        return 0;
    }
    Ref quotient(PyNumber_TrueDivide(value.get(), mapping_sum));
    value.reset();
    if (!quotient) {
        return -1;
    }
    if (PyFloat_CheckExact(quotient.get())) {
        *weight = PyFloat_AS_DOUBLE(quotient.get());
        return 0;
    }
    const double result = PyFloat_AsDouble(quotient.get());
    if (result == -1.0 && PyErr_Occurred()) {
        return -1;
    }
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

void raise_graph_changed() {
    PyErr_SetString(PyExc_RuntimeError,
                    "graph changed during run_pagerank: code run by the call (a mapping method, "
                    "a conversion or a name's hash) modified it");
}

// Walks the graph's name_to_id as PyDict_Next does. The dict and the current
// entry are held strongly: the caller's objects can run any code, including
// code that replaces the graph's dict or removes the node whose name is being
// looked up.
class NameWalk {
public:
    // 0, or -1 with AttributeError when the graph has no name table.
    int start(const norvane::DiGraphObject* graph) {
        if (graph->name_to_id == Py_None) {
            PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
            return -1;
        }
        dict_.reset(Py_NewRef(graph->name_to_id));
        expected_size_ = PyDict_GET_SIZE(dict_.get());
        return 0;
    }

    // 1 with the next entry in name() and id(), 0 at the end, -1 with
    // RuntimeError when the size changed since start(); the step that finds
    // the end checks it too.
    int next() {
        if (PyDict_GET_SIZE(dict_.get()) != expected_size_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        PyObject* key;
        PyObject* value;
        if (!PyDict_Next(dict_.get(), &position_, &key, &value)) {
            return 0;
        }
        name_.reset(Py_NewRef(key));
        id_.reset(Py_NewRef(value));
        return 1;
    }

    PyObject* name() const noexcept { return name_.get(); }
    PyObject* id() const noexcept { return id_.get(); }

private:
    // Released in the order name, id, dict.
    Ref dict_;
    Ref id_;
    Ref name_;
    Py_ssize_t expected_size_ = 0;
    Py_ssize_t position_ = 0;
};

// The body of run_pagerank once the arguments are bound. The graph is
// borrowed: the caller's argument keeps it alive for the whole call.
PyObject* rank_graph(PyObject* graph_object, PyObject* init_score, PyObject* personalization,
                     PyObject* dangling_weight, double alpha, PyObject* max_iter_object, double tol) {
    auto* graph = reinterpret_cast<norvane::DiGraphObject*>(graph_object);
    // The graph as it is between changes: a change another thread has begun is
    // waited for (the GIL released meanwhile), and none begins until the call
    // ends. The call's own code still can change it: the version tells.
    norvane::GraphReadLock locked(module_state.graph_api, graph_object);
    const norvane::GraphStore* store = graph->store;
    const Py_ssize_t node_array_size = static_cast<Py_ssize_t>(store->node_slots->size());
    const int64_t num_nodes = store->node_count;
    // Every change to the graph bumps its version; the caller's code that this
    // call runs must leave it as it was, or the scores would rank another graph.
    const uint64_t version_at_start = graph->version;
    // malloc(0) may give null; one byte keeps a zero-slot array a valid pointer.
    const size_t array_bytes = std::max<size_t>(static_cast<size_t>(node_array_size) * sizeof(double), 1);

    // A missing dangling_weight takes the personalization weights.
    Preferences preferences = {
        {init_score, -1, {}, {}},
        {personalization, -1, {}, {}},
        {dangling_weight, preference_personalization, {}, {}},
    };
    for (Preference& preference : preferences) {
        preference.array.reset(static_cast<double*>(std::malloc(array_bytes)));
        if (!preference.array) {
            PyErr_NoMemory();
            return fail(__LINE__);
        }
    }
    if (zero_fill(preferences, node_array_size) < 0) {
        return fail(__LINE__);
    }
    // Every given mapping is summed before the first get.
    for (Preference& preference : preferences) {
        if (preference.mapping != Py_None) {
            preference.sum.reset(mapping_sum(preference.mapping));
            if (!preference.sum) {
                return fail(__LINE__);
            }
        }
    }

    {
        NameWalk walk;
        if (walk.start(graph) < 0) {
            return fail(__LINE__);
        }
        for (int step; (step = walk.next()) != 0;) {
            if (step < 0) {
                return fail(__LINE__);
            }
            // Each weight is complete before the id is converted for its store.
            for (Preference& preference : preferences) {
                Py_ssize_t slot;
                if (preference.mapping == Py_None && preference.stand_in >= 0) {
                    if (slot_index(walk.id(), node_array_size, &slot) < 0) {
                        return fail(__LINE__);
                    }
                    preference.array[slot] = preferences[preference.stand_in].array[slot];
                    continue;
                }
                double weight;
                if (preference.mapping != Py_None) {
                    if (preference_weight(preference.mapping, walk.name(), preference.sum.get(), &weight) < 0) {
                        return fail(__LINE__);
                    }
                } else if (uniform_weight(num_nodes, &weight) < 0) {
                    return fail(__LINE__);
                }
                if (slot_index(walk.id(), node_array_size, &slot) < 0) {
                    return fail(__LINE__);
                }
                preference.array[slot] = weight;
            }
        }
    }

    // Converted only now, so every mapping method has run before a bad limit is
    // reported.
    const long max_iter_long = PyLong_AsLong(max_iter_object);
    if (max_iter_long == -1 && PyErr_Occurred()) {
        return fail(__LINE__);
    }
    if (max_iter_long < INT32_MIN || max_iter_long > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return fail(__LINE__);
    }
    const int32_t max_iter = static_cast<int32_t>(max_iter_long);

    if (graph->version != version_at_start) {
        raise_graph_changed();
        return fail(__LINE__);
    }
    // The kernel reads as many slots as the store has now; the arrays were sized
    // before the caller's code ran.
    store = graph->store;
    if (store == nullptr || store->node_slots == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "graph changed during run_pagerank: it has no node store");
        return fail(__LINE__);
    }
    if (static_cast<Py_ssize_t>(store->node_slots->size()) != node_array_size) {
        PyErr_Format(PyExc_RuntimeError,
                     "graph changed during run_pagerank: it has %zd slots, the call was sized for %zd",
                     static_cast<Py_ssize_t>(store->node_slots->size()), node_array_size);
        return fail(__LINE__);
    }
    DoubleBuffer rank_result(norvane::shielded(kernel_errors, [&] {
        return norvane::compute_pagerank(store, preferences[preference_init_score].array.get(),
                                         preferences[preference_personalization].array.get(),
                                         preferences[preference_dangling_weight].array.get(), alpha,
                                         max_iter, tol);
    }));
    if (!rank_result) {
        return fail(__LINE__);
    }
    for (Preference& preference : preferences) {
        preference.array.reset();
    }

    Ref result(PyDict_New());
    if (!result) {
        return fail(__LINE__);
    }
    {
        NameWalk walk;
        if (walk.start(graph) < 0) {
            return fail(__LINE__);
        }
        for (int step; (step = walk.next()) != 0;) {
            if (step < 0) {
                return fail(__LINE__);
            }
            Py_ssize_t slot;
            if (slot_index(walk.id(), node_array_size, &slot) < 0) {
                return fail(__LINE__);
            }
            Ref score(PyFloat_FromDouble(rank_result[slot]));
            if (!score) {
                return fail(__LINE__);
            }
            if (PyDict_SetItem(result.get(), walk.name(), score.get()) < 0) {
                return fail(__LINE__);
            }
        }
        rank_result.reset();
    }
    // Hashing a name for the result can run code too.
    if (graph->version != version_at_start) {
        raise_graph_changed();
        return fail(__LINE__);
    }
    return result.release();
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
    if (kwnames == nullptr) {
        if (nargs < 1 || nargs > parameter_count) {
            raise_argument_count_error(nargs);
            return fail(__LINE__);
        }
        std::copy(args, args + nargs, slots);
    } else {
        if (nargs > parameter_count) {
            raise_argument_count_error(nargs);
            return fail(__LINE__);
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
                return fail(__LINE__);
            } else if (p == 0) {
                raise_argument_count_error(nargs);
                return fail(__LINE__);
            }
        }
        if (remaining > 0 && match_remaining_keywords(kwnames, kwvalues, slots, nargs) < 0) {
            return fail(__LINE__);
        }
    }

    double alpha;
    if (convert_double(slots[name_alpha], default_alpha, &alpha) < 0) {
        return fail(__LINE__);
    }
    double tol;
    if (convert_double(slots[name_tol], default_tol, &tol) < 0) {
        return fail(__LINE__);
    }
    // The two type tests add no traceback entry.
    if (!check_argument_type(slots[name_graph], module_state.digraph_type, "graph", false)) {
        return nullptr;
    }
    if (!check_argument_type(slots[name_max_iter], &PyLong_Type, "max_iter", true)) {
        return nullptr;
    }
    return rank_graph(slots[name_graph], slots[name_init_score], slots[name_personalization],
                      slots[name_dangling_weight], alpha, slots[name_max_iter], tol);
}

PyObject* fail_defaults(int line) {
    add_traceback_entry(defaults_function_name, line);
    return nullptr;
}

// The defaults of alpha and tol are plain doubles of the binding; only the
// default of max_iter is an object, the one in the defaults record.
PyObject* build_defaults(PyObject* function) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(function);
    Ref alpha(PyFloat_FromDouble(default_alpha));
    if (!alpha) {
        return fail_defaults(__LINE__);
    }
    Ref tol(PyFloat_FromDouble(default_tol));
    if (!tol) {
        return fail_defaults(__LINE__);
    }
    Ref defaults(PyTuple_Pack(6, Py_None, Py_None, Py_None, alpha.get(),
                              func->defaults_record[0] != nullptr ? func->defaults_record[0] : Py_None,
                              tol.get()));
    if (!defaults) {
        return fail_defaults(__LINE__);
    }
    PyObject* pair = PyTuple_Pack(2, defaults.get(), Py_None);
    if (pair == nullptr) {
        return fail_defaults(__LINE__);
    }
    return pair;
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

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

// Copies one attribute of the module spec into the module's dict; a missing
// attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from_name,
                        const char* to_name, bool allow_none) {
    Ref value(PyObject_GetAttrString(spec, from_name));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (allow_none || value.get() != Py_None) {
        return PyDict_SetItemString(module_dict, to_name, value.get());
    }
    return 0;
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
    Ref module;
    {
        Ref module_name(PyObject_GetAttrString(spec, "name"));
        if (!module_name) {
            return nullptr;
        }
        module.reset(PyModule_NewObject(module_name.get()));
    }
    if (!module) {
        return nullptr;
    }
    PyObject* module_dict = PyModule_GetDict(module.get());  // borrowed
    if (copy_spec_attribute(spec, module_dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, module_dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, module_dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, module_dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

PyTypeObject* import_sibling_type(PyObject* sibling, const char* type_name, size_t expected) {
    Ref object(PyObject_GetAttrString(sibling, type_name));
    if (!object) {
        return nullptr;
    }
    if (!PyType_Check(object.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", "norvane.di_graph", type_name);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(object.get());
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
            return nullptr;
        }
    }
    return reinterpret_cast<PyTypeObject*>(object.release());
}

// The steps of module_exec, in order. Each returns 0, or the source line of
// the statement that failed, with its exception set. What a step makes goes
// into module_state (replacing what a failed attempt left there) or into the
// module; a step's own references are released when it returns.

int take_namespace(PyObject* module) {
    Py_XSETREF(module_state.module_dict, Py_XNewRef(PyModule_GetDict(module)));
    if (module_state.module_dict == nullptr) {
        return __LINE__;
    }
    Py_XSETREF(module_state.builtins, PyImport_AddModuleRef("builtins"));
    if (module_state.builtins == nullptr) {
        return __LINE__;
    }
    if (PyObject_SetAttrString(module, "__builtins__", module_state.builtins) < 0) {
        return __LINE__;
    }
    return 0;
}

// A warning, not an error: only the warning filters can turn it into one.
int warn_on_version_mismatch(PyObject*) {
    if ((Py_Version >> 16) == ((PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION)) {
        return 0;
    }
    char warning[200];
    PyOS_snprintf(warning, sizeof(warning),
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, "norvane.pagerank", "does not match",
                  static_cast<int>((Py_Version >> 24) & 0xFF), static_cast<int>((Py_Version >> 16) & 0xFF));
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) {
        return __LINE__;
    }
    return 0;
}

int make_constants(PyObject*) {
    Py_XSETREF(module_state.empty_tuple, PyTuple_New(0));
    if (module_state.empty_tuple == nullptr) {
        return __LINE__;
    }
    Py_XSETREF(module_state.empty_bytes, PyBytes_FromStringAndSize("", 0));
    if (module_state.empty_bytes == nullptr) {
        return __LINE__;
    }
    if (norvane::ready_native_function_type() < 0) {
        return __LINE__;
    }
    for (int k = 0; k < name_count; ++k) {
        const NameEntry& entry = name_entries[k];
        PyObject* text = entry.interned ? PyUnicode_InternFromString(entry.text) : PyUnicode_FromString(entry.text);
        Py_XSETREF(module_state.names[k], text);
        if (text == nullptr || PyObject_Hash(text) == -1) {
            return __LINE__;
        }
    }
    Py_XSETREF(module_state.float_zero, PyFloat_FromDouble(0.0));
    if (module_state.float_zero == nullptr) {
        return __LINE__;
    }
    Py_XSETREF(module_state.int_100, PyLong_FromLong(100));
    if (module_state.int_100 == nullptr) {
        return __LINE__;
    }
    return 0;
}

// Found under its full name even when the import system loaded it under
// another one; an existing entry is left alone.
int enter_in_module_table(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    const int status = PyDict_Contains(modules, name(name_module_name));
    if (status < 0) {
        return __LINE__;
    }
    if (status == 0 && PyDict_SetItem(modules, name(name_module_name), module) < 0) {
        return __LINE__;
    }
    return 0;
}

// Looked up once: a later rebinding of a built-in does not reach the calls.
int cache_builtins(PyObject*) {
    for (NameId builtin : {name_range, name_sum}) {
        PyObject* found;
        const int status = PyObject_GetOptionalAttr(module_state.builtins, name(builtin), &found);
        if (status < 0) {
            return __LINE__;
        }
        if (status == 0) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name(builtin));
            return __LINE__;
        }
        Py_XSETREF(builtin == name_range ? cached_range : cached_sum, found);
    }
    return 0;
}

int make_code(PyObject*) {
    Py_XSETREF(module_state.local_names, PyTuple_New(local_name_count));
    if (module_state.local_names == nullptr) {
        return __LINE__;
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
        return __LINE__;
    }
    return 0;
}

// The graph's records are read in place, so each sibling type must be at least
// as large as the layout compiled in here. The module does not keep the
// sibling module.
int bind_sibling_types(PyObject*) {
    Ref sibling(PyImport_ImportModule("norvane.di_graph"));
    if (!sibling) {
        return __LINE__;
    }
    if (!Ref(reinterpret_cast<PyObject*>(
            import_sibling_type(sibling.get(), "DiNode", sizeof(norvane::DiNodeObject))))) {
        return __LINE__;
    }
    if (!Ref(reinterpret_cast<PyObject*>(
            import_sibling_type(sibling.get(), "DiEdge", sizeof(norvane::DiEdgeObject))))) {
        return __LINE__;
    }
    Py_XSETREF(module_state.digraph_type,
               import_sibling_type(sibling.get(), "DiGraph", sizeof(norvane::DiGraphObject)));
    if (module_state.digraph_type == nullptr) {
        return __LINE__;
    }
    // The lock comes with the real module only, whose capsule names this type.
    module_state.graph_api = nullptr;
    Ref capsule;
    {
        PyObject* found;
        if (PyObject_GetOptionalAttrString(sibling.get(), "_C_API", &found) < 0) {
            return __LINE__;
        }
        capsule.reset(found);
    }
    if (capsule && PyCapsule_IsValid(capsule.get(), NORVANE_DI_GRAPH_CAPSULE)) {
        auto* api = static_cast<const norvane::DiGraphCAPI*>(
            PyCapsule_GetPointer(capsule.get(), NORVANE_DI_GRAPH_CAPSULE));
        if (api->graph_type == module_state.digraph_type) {
            module_state.graph_api = api;
        }
    }
    return 0;
}

int publish_all(PyObject*) {
    Ref list(PyList_New(1));
    if (!list) {
        return __LINE__;
    }
    PyList_SET_ITEM(list.get(), 0, Py_NewRef(name(name_run_pagerank)));
    if (PyDict_SetItem(module_state.module_dict, name(name_dunder_all), list.get()) < 0) {
        return __LINE__;
    }
    return 0;
}

int publish_run_pagerank(PyObject*) {
    Ref annotations(PyDict_New());
    if (!annotations) {
        return __LINE__;
    }
    constexpr NameId annotation_of[parameter_count] = {
        name_annotation_digraph, name_annotation_mapping, name_annotation_mapping,
        name_annotation_mapping, name_annotation_float,   name_annotation_int,
        name_annotation_float,
    };
    for (int p = 0; p < parameter_count; ++p) {
        if (PyDict_SetItem(annotations.get(), module_state.names[p], name(annotation_of[p])) < 0) {
            return __LINE__;
        }
    }
    Ref function(norvane::native_function_new({
        .method = &run_pagerank_method,
        .qualname = name(name_run_pagerank),
        .module_name = name(name_module_name),
        .globals = module_state.module_dict,
        .code = module_state.code,
        .annotations = annotations.get(),
        .default_object = module_state.int_100,
        .defaults_builder = build_defaults,
    }));
    if (!function) {
        return __LINE__;
    }
    if (PyDict_SetItem(module_state.module_dict, name(name_run_pagerank), function.get()) < 0) {
        return __LINE__;
    }
    return 0;
}

int publish_test(PyObject*) {
    Ref test_dict(PyDict_New());
    if (!test_dict) {
        return __LINE__;
    }
    if (PyDict_SetItem(module_state.module_dict, name(name_dunder_test), test_dict.get()) < 0) {
        return __LINE__;
    }
    return 0;
}

struct StartUpStep {
    int (*run)(PyObject* module);
    bool traced;  // a failure adds a traceback entry "init norvane.pagerank"
};

// The first steps make only objects the interpreter itself makes: their
// failures (no memory) add no traceback entry.
constexpr StartUpStep start_up_steps[] = {
    {take_namespace, false},
    {warn_on_version_mismatch, false},
    {make_constants, false},
    {enter_in_module_table, true},
    {cache_builtins, true},
    {make_code, true},
    {bind_sibling_types, true},
    {publish_all, true},
    {publish_run_pagerank, true},
    {publish_test, true},
};

// Runs once per process: a second exec on the same module returns at once, and
// state made by a failed attempt is replaced by the next one.
int module_exec(PyObject* module) {
    if (module_object != nullptr) {
        if (module_object == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'pagerank' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    module_object = Py_NewRef(module);
    for (const StartUpStep& step : start_up_steps) {
        const int line = step.run(module);
        if (line != 0) {
            if (step.traced) {
                add_traceback_entry(init_function_name, line);
            }
            Py_CLEAR(module_object);
            return -1;
        }
    }
    return 0;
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
