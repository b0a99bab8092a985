// norvane._engine: the prepared ranking engine's Python type, Snapshot.
//
// The module binds, converts and raises; the core's engine.cpp computes. A
// Snapshot reads the graph's native records once, with the GIL held (so no
// Python code can change the graph meanwhile); its runs iterate on the
// snapshot's own rows with the GIL released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "di_graph.hpp"
#include "engine.hpp"

namespace {

// Seconds between two looks at the signal handlers during a run.
constexpr double kSignalInterval = 0.1;

struct EngineState {
    PyTypeObject* snapshot_type;
    PyTypeObject* digraph_type;
};

EngineState* engine_state(PyObject* module) {
    return static_cast<EngineState*>(PyModule_GetState(module));
}

// Turns the C++ exception in flight into a Python one. Called only from a
// catch block.
void raise_native_error() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::system_error& error) {
        PyErr_Format(PyExc_RuntimeError, "could not start the ranking threads: %.200s", error.what());
    } catch (const std::exception& error) {
        PyErr_Format(PyExc_RuntimeError, "ranking engine failure: %.200s", error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "ranking engine failure");
    }
}

// ---------------------------------------------------------------- Snapshot

struct SnapshotObject {
    PyObject_HEAD
    PyObject* graph;                  // strong reference to the DiGraph
    PyObject* names;                  // list: slot id -> name, None for an empty slot
    const norvane::GraphStore* store; // the store the rows were read from, for staleness
    uint64_t version;                 // the graph's version when taken
    norvane::Snapshot* native;
};

int snapshot_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* snapshot = reinterpret_cast<SnapshotObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(snapshot->graph);
    Py_VISIT(snapshot->names);
    return 0;
}

int snapshot_clear(PyObject* self) {
    auto* snapshot = reinterpret_cast<SnapshotObject*>(self);
    Py_CLEAR(snapshot->graph);
    Py_CLEAR(snapshot->names);
    return 0;
}

void snapshot_dealloc(PyObject* self) {
    auto* snapshot = reinterpret_cast<SnapshotObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    snapshot_clear(self);
    delete snapshot->native;
    snapshot->native = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

// slot id -> name from the graph's name table; None where no name points.
PyObject* names_by_slot(PyObject* name_to_id, size_t n_slots) {
    PyObject* names = PyList_New(static_cast<Py_ssize_t>(n_slots));
    if (names == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < n_slots; ++i) {
        PyList_SET_ITEM(names, static_cast<Py_ssize_t>(i), Py_NewRef(Py_None));
    }
    if (name_to_id == Py_None) {
        return names;
    }
    Py_ssize_t position = 0;
    PyObject* name;  // borrowed
    PyObject* id;    // borrowed
    while (PyDict_Next(name_to_id, &position, &name, &id)) {
        const long long slot = PyLong_AsLongLong(id);
        if (slot == -1 && PyErr_Occurred()) {
            Py_DECREF(names);
            return nullptr;
        }
        if (slot < 0 || static_cast<unsigned long long>(slot) >= n_slots) {
            PyErr_Format(PyExc_RuntimeError, "graph names node %R with id %lld outside its %zu slots",
                         name, slot, n_slots);
            Py_DECREF(names);
            return nullptr;
        }
        PyList_SetItem(names, static_cast<Py_ssize_t>(slot), Py_NewRef(name));
    }
    return names;
}

PyObject* snapshot_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"graph", "threads", nullptr};
    PyObject* graph_object;
    int threads;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oi:Snapshot", const_cast<char**>(keywords),
                                     &graph_object, &threads)) {
        return nullptr;
    }
    EngineState* state = static_cast<EngineState*>(PyType_GetModuleState(type));
    if (state == nullptr) {
        return nullptr;
    }
    if (!PyObject_TypeCheck(graph_object, state->digraph_type)) {
        PyErr_Format(PyExc_TypeError, "graph must be a norvane.di_graph.DiGraph, not %.200s",
                     Py_TYPE(graph_object)->tp_name);
        return nullptr;
    }
    if (threads < 1) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1, not %d", threads);
        return nullptr;
    }
    auto* graph = reinterpret_cast<norvane::DiGraphObject*>(graph_object);
    const norvane::GraphStore* store = graph->store;
    const size_t n_slots = store->node_slots->size();
    PyObject* names = names_by_slot(graph->name_to_id, n_slots);
    if (names == nullptr) {
        return nullptr;
    }
    norvane::Snapshot* native = nullptr;
    try {
        // The GIL stays held: the graph cannot change while its records are read.
        native = new norvane::Snapshot(store, threads);
    } catch (const norvane::NegativeOutWeightSum& error) {
        PyObject* name = PyList_GET_ITEM(names, static_cast<Py_ssize_t>(error.slot()));
        PyErr_Format(PyExc_ValueError, "the out-edge weights of node %R sum to less than 0.0", name);
        Py_DECREF(names);
        return nullptr;
    } catch (...) {
        raise_native_error();
        Py_DECREF(names);
        return nullptr;
    }
    auto* self = reinterpret_cast<SnapshotObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        delete native;
        Py_DECREF(names);
        return nullptr;
    }
    self->graph = Py_NewRef(graph_object);
    self->names = names;
    self->store = store;
    self->version = graph->version;
    self->native = native;
    return reinterpret_cast<PyObject*>(self);
}

PyObject* snapshot_get_graph(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<SnapshotObject*>(self)->graph);
}

PyObject* snapshot_get_names(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<SnapshotObject*>(self)->names);
}

PyObject* snapshot_get_version(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(reinterpret_cast<SnapshotObject*>(self)->version);
}

PyObject* snapshot_get_stale(PyObject* self, void*) {
    auto* snapshot = reinterpret_cast<SnapshotObject*>(self);
    auto* graph = reinterpret_cast<norvane::DiGraphObject*>(snapshot->graph);
    const bool stale = graph->version != snapshot->version || graph->store != snapshot->store ||
                       graph->store->node_slots->size() != snapshot->native->slot_count();
    return PyBool_FromLong(stale);
}

PyObject* snapshot_get_slot_count(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<SnapshotObject*>(self)->native->slot_count());
}

PyObject* snapshot_get_node_count(PyObject* self, void*) {
    return PyLong_FromLongLong(reinterpret_cast<SnapshotObject*>(self)->native->node_count());
}

PyObject* snapshot_get_edge_count(PyObject* self, void*) {
    return PyLong_FromLongLong(reinterpret_cast<SnapshotObject*>(self)->native->entry_count());
}

PyObject* snapshot_get_threads(PyObject* self, void*) {
    return PyLong_FromLong(reinterpret_cast<SnapshotObject*>(self)->native->threads());
}

PyObject* snapshot_get_nbytes(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<SnapshotObject*>(self)->native->nbytes());
}

PyGetSetDef snapshot_getset[] = {
    {"graph", snapshot_get_graph, nullptr, PyDoc_STR("The DiGraph the snapshot was taken from."), nullptr},
    {"names", snapshot_get_names, nullptr, PyDoc_STR("Slot id -> node name, None for an empty slot."), nullptr},
    {"version", snapshot_get_version, nullptr, PyDoc_STR("The graph's version counter when taken."), nullptr},
    {"stale", snapshot_get_stale, nullptr, PyDoc_STR("True when the graph changed since it was taken."), nullptr},
    {"slot_count", snapshot_get_slot_count, nullptr, PyDoc_STR("Slots, empty ones included."), nullptr},
    {"node_count", snapshot_get_node_count, nullptr, PyDoc_STR("Live nodes."), nullptr},
    {"edge_count", snapshot_get_edge_count, nullptr, PyDoc_STR("Row entries (edges)."), nullptr},
    {"threads", snapshot_get_threads, nullptr, PyDoc_STR("Native threads of a run."), nullptr},
    {"nbytes", snapshot_get_nbytes, nullptr, PyDoc_STR("Native memory the snapshot holds."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* snapshot_mask(PyObject* self, uint8_t bit) {
    const norvane::Snapshot& native = *reinterpret_cast<SnapshotObject*>(self)->native;
    const size_t n_slots = native.slot_count();
    PyObject* mask = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n_slots));
    if (mask == nullptr) {
        return nullptr;
    }
    char* bytes = PyBytes_AS_STRING(mask);
    const uint8_t* flags = native.flags();
    for (size_t i = 0; i < n_slots; ++i) {
        bytes[i] = (flags[i] & bit) ? 1 : 0;
    }
    return mask;
}

PyObject* snapshot_live_mask(PyObject* self, PyObject*) {
    return snapshot_mask(self, norvane::kSlotLive);
}

PyObject* snapshot_dangling_mask(PyObject* self, PyObject*) {
    return snapshot_mask(self, norvane::kSlotDangling);
}

// The Py_buffer views of one run, released on every exit.
struct RunViews {
    Py_buffer views[4] = {};
    int taken = 0;
    RunViews() = default;
    RunViews(const RunViews&) = delete;
    RunViews& operator=(const RunViews&) = delete;
    ~RunViews() {
        for (int i = 0; i < taken; ++i) {
            PyBuffer_Release(&views[i]);
        }
    }
};

constexpr const char* buffer_names[4] = {"init", "personalization", "dangling", "out"};

bool is_double_format(const char* format) {
    if (format == nullptr) {
        return true;  // unsigned bytes; the itemsize test below refuses them
    }
    if (format[0] == '<' || format[0] == '=' || format[0] == '@') {
        ++format;
    }
    return format[0] == 'd' && format[1] == '\0';
}

// Takes the four buffers: C-contiguous float64 of shape (n_slots,) for a
// single run (columns == 0) or (n_slots, K) for a batch, K read from the first.
bool take_buffers(PyObject* const objects[4], size_t n_slots, bool batch, RunViews& views,
                  size_t* columns) {
    for (int i = 0; i < 4; ++i) {
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (i == 3 ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(objects[i], &views.views[i], flags) < 0) {
            return false;
        }
        ++views.taken;
        const Py_buffer& view = views.views[i];
        if (view.itemsize != 8 || !is_double_format(view.format)) {
            PyErr_Format(PyExc_TypeError, "%s must hold float64 values, not format '%s'",
                         buffer_names[i], view.format == nullptr ? "B" : view.format);
            return false;
        }
        const int want_ndim = batch ? 2 : 1;
        if (view.ndim != want_ndim || view.shape[0] != static_cast<Py_ssize_t>(n_slots)) {
            if (batch) {
                PyErr_Format(PyExc_ValueError, "%s must have shape (%zu, K), one row per slot",
                             buffer_names[i], n_slots);
            } else {
                PyErr_Format(PyExc_ValueError, "%s must be a 1-D array of %zu values, one per slot",
                             buffer_names[i], n_slots);
            }
            return false;
        }
        const size_t k = batch ? static_cast<size_t>(view.shape[1]) : 1;
        if (i == 0) {
            *columns = k;
        } else if (k != *columns) {
            PyErr_Format(PyExc_ValueError, "%s has %zu columns, init has %zu", buffer_names[i], k, *columns);
            return false;
        }
    }
    // The batch writes finished columns while others still read their inputs.
    const char* out_begin = static_cast<const char*>(views.views[3].buf);
    const char* out_end = out_begin + views.views[3].len;
    for (int i = 0; i < 3; ++i) {
        const char* begin = static_cast<const char*>(views.views[i].buf);
        const char* end = begin + views.views[i].len;
        if (views.views[i].len != 0 && begin < out_end && out_begin < end) {
            PyErr_Format(PyExc_ValueError, "out must not share memory with %s", buffer_names[i]);
            return false;
        }
    }
    return true;
}

struct PollContext {
    PyThreadState* thread_state;
    PyObject* progress;          // the caller's progress(iteration, change), or null
    double progress_interval;    // seconds between two calls before the last one
    int64_t shown_iteration = 0; // the last iteration progress was told
    std::chrono::steady_clock::time_point shown_at = std::chrono::steady_clock::now();
};

// progress(iteration, change) for an iteration it has not been told yet, once
// progress_interval has passed since the last call (the last call of a run
// comes whenever it is due: `last`). The run polls more often, for signals.
bool show_progress(PollContext& poll, int64_t iteration, double change, bool last) {
    if (poll.progress == nullptr || iteration <= poll.shown_iteration) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!last && std::chrono::duration<double>(now - poll.shown_at).count() < poll.progress_interval) {
        return true;
    }
    poll.shown_iteration = iteration;
    poll.shown_at = now;
    PyObject* shown = PyLong_FromLongLong(iteration);
    PyObject* value = shown ? PyFloat_FromDouble(change) : nullptr;
    PyObject* result = nullptr;
    if (value != nullptr) {
        PyObject* call_args[] = {shown, value};
        result = PyObject_Vectorcall(poll.progress, call_args, 2, nullptr);
    }
    Py_XDECREF(shown);
    Py_XDECREF(value);
    Py_XDECREF(result);
    return result != nullptr;
}

// Runs with the GIL released: takes it back for the signal handlers and the
// progress callback only.
bool poll_run(void* context, int64_t iteration, double change) {
    auto* poll = static_cast<PollContext*>(context);
    PyEval_RestoreThread(poll->thread_state);
    const bool go_on = PyErr_CheckSignals() == 0 && show_progress(*poll, iteration, change, false);
    poll->thread_state = PyEval_SaveThread();
    return go_on;
}

// The iteration a finished run ended with, and the largest change among the
// columns that ran that long, as a poll would have been told it.
void last_iteration(const std::vector<norvane::RunReport>& reports, int64_t* iteration, double* change) {
    *iteration = 0;
    *change = std::numeric_limits<double>::quiet_NaN();
    for (const norvane::RunReport& report : reports) {
        if (report.iterations > *iteration) {
            *iteration = report.iterations;
            *change = report.change;
        } else if (report.iterations == *iteration && !std::isnan(*change) &&
                   (std::isnan(report.change) || report.change > *change)) {
            *change = report.change;
        }
    }
}

PyObject* report_tuple(const norvane::RunReport& report) {
    return Py_BuildValue("(LddO)", static_cast<long long>(report.iterations), report.change,
                         report.threshold, report.converged ? Py_True : Py_False);
}

PyObject* snapshot_run_common(PyObject* self, PyObject* args, PyObject* kwargs, bool batch) {
    static const char* keywords[] = {"init", "personalization", "dangling", "out", "alpha",
                                     "max_iter", "tol", "progress", "progress_interval", nullptr};
    PyObject* objects[4];
    double alpha;
    long long max_iter;
    double tol;
    PyObject* progress = Py_None;
    double progress_interval = kSignalInterval;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, batch ? "OOOOdLd|$Od:run_many" : "OOOOdLd|$Od:run",
                                     const_cast<char**>(keywords), &objects[0], &objects[1],
                                     &objects[2], &objects[3], &alpha, &max_iter, &tol, &progress,
                                     &progress_interval)) {
        return nullptr;
    }
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_Format(PyExc_TypeError, "progress must be callable or None, not %.200s",
                     Py_TYPE(progress)->tp_name);
        return nullptr;
    }
    if (!(progress_interval >= 0.0) || std::isinf(progress_interval)) {
        PyObject* shown = PyFloat_FromDouble(progress_interval);
        if (shown != nullptr) {
            PyErr_Format(PyExc_ValueError, "progress_interval must be a finite number of seconds >= 0, not %R",
                         shown);
            Py_DECREF(shown);
        }
        return nullptr;
    }
    const norvane::Snapshot& native = *reinterpret_cast<SnapshotObject*>(self)->native;
    RunViews views;
    size_t columns = 0;
    if (!take_buffers(objects, native.slot_count(), batch, views, &columns)) {
        return nullptr;
    }
    std::vector<norvane::RunReport> reports;
    try {
        reports.resize(columns);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PollContext context{nullptr, progress == Py_None ? nullptr : progress, progress_interval};
    const norvane::RunPoll poll{poll_run, &context,
                                context.progress ? std::min(progress_interval, kSignalInterval)
                                                 : kSignalInterval};
    bool finished = false;
    bool failed = false;
    context.thread_state = PyEval_SaveThread();
    try {
        finished = native.run(static_cast<const double*>(views.views[0].buf),
                              static_cast<const double*>(views.views[1].buf),
                              static_cast<const double*>(views.views[2].buf),
                              static_cast<double*>(views.views[3].buf), columns, alpha, max_iter,
                              tol, poll, reports.data());
    } catch (...) {
        PyEval_RestoreThread(context.thread_state);
        raise_native_error();
        failed = true;
    }
    if (failed) {
        return nullptr;
    }
    PyEval_RestoreThread(context.thread_state);
    if (!finished) {
        return nullptr;  // the signal handler's or the callback's exception is pending
    }
    int64_t iteration;
    double change;
    last_iteration(reports, &iteration, &change);
    if (!show_progress(context, iteration, change, true)) {
        return nullptr;
    }
    if (!batch) {
        return report_tuple(reports[0]);
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(columns));
    if (list == nullptr) {
        return nullptr;
    }
    for (size_t c = 0; c < columns; ++c) {
        PyObject* item = report_tuple(reports[c]);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(c), item);
    }
    return list;
}

PyObject* snapshot_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    return snapshot_run_common(self, args, kwargs, false);
}

PyObject* snapshot_run_many(PyObject* self, PyObject* args, PyObject* kwargs) {
    return snapshot_run_common(self, args, kwargs, true);
}

PyObject* snapshot_scores_dict(PyObject* self, PyObject* out) {
    auto* snapshot = reinterpret_cast<SnapshotObject*>(self);
    const size_t n_slots = snapshot->native->slot_count();
    Py_buffer view;
    if (PyObject_GetBuffer(out, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        return nullptr;
    }
    PyObject* scores = nullptr;
    if (view.itemsize != 8 || !is_double_format(view.format)) {
        PyErr_Format(PyExc_TypeError, "out must hold float64 values, not format '%s'",
                     view.format == nullptr ? "B" : view.format);
        goto error;
    }
    if (view.ndim != 1 || view.shape[0] != static_cast<Py_ssize_t>(n_slots)) {
        PyErr_Format(PyExc_ValueError, "out must be a 1-D array of %zu values, one per slot", n_slots);
        goto error;
    }
    scores = PyDict_New();
    if (scores == nullptr) {
        goto error;
    }
    {
        const double* values = static_cast<const double*>(view.buf);
        const uint8_t* flags = snapshot->native->flags();
        for (size_t i = 0; i < n_slots; ++i) {
            PyObject* name = PyList_GET_ITEM(snapshot->names, static_cast<Py_ssize_t>(i));
            if (name == Py_None || !(flags[i] & norvane::kSlotLive)) {
                continue;
            }
            PyObject* value = PyFloat_FromDouble(values[i]);
            if (value == nullptr || PyDict_SetItem(scores, name, value) < 0) {
                Py_XDECREF(value);
                goto error;
            }
            Py_DECREF(value);
        }
    }
    PyBuffer_Release(&view);
    return scores;
error:
    Py_XDECREF(scores);
    PyBuffer_Release(&view);
    return nullptr;
}

PyDoc_STRVAR(snapshot_run_doc,
"run($self, /, init, personalization, dangling, out, alpha, max_iter, tol, *,\n"
"    progress=None, progress_interval=0.1)\n--\n\n"
"Iterates from init into out (float64 buffers of slot_count values) and\n"
"returns (iterations, change, threshold, converged).\n\n"
"progress(iteration, change), if given, is called with the GIL held about\n"
"every progress_interval seconds (0: after every iteration) and after the\n"
"last iteration, each finished iteration at most once, in order. An\n"
"exception it raises stops the run and propagates.");

PyDoc_STRVAR(snapshot_run_many_doc,
"run_many($self, /, init, personalization, dangling, out, alpha, max_iter, tol, *,\n"
"    progress=None, progress_interval=0.1)\n--\n\n"
"K vectors side by side: buffers of shape (slot_count, K). Returns one\n"
"(iterations, change, threshold, converged) per column. progress is told\n"
"the largest change among the columns still running.");

PyMethodDef snapshot_methods[] = {
    {"live_mask", snapshot_live_mask, METH_NOARGS, PyDoc_STR("One byte per slot, 1 for a live slot.")},
    {"dangling_mask", snapshot_dangling_mask, METH_NOARGS,
     PyDoc_STR("One byte per slot, 1 for a live slot whose out-weights sum to exactly 0.0.")},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(snapshot_run)),
     METH_VARARGS | METH_KEYWORDS, snapshot_run_doc},
    {"run_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(snapshot_run_many)),
     METH_VARARGS | METH_KEYWORDS, snapshot_run_many_doc},
    {"scores_dict", snapshot_scores_dict, METH_O,
     PyDoc_STR("{name: out[slot]} for the live named slots, in slot order.")},
    {nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(snapshot_doc,
"Snapshot(graph, threads)\n--\n\n"
"The transition rows of a DiGraph, read once on `threads` native threads.");

PyType_Slot snapshot_slots[] = {
    {Py_tp_doc, const_cast<char*>(snapshot_doc)},
    {Py_tp_new, reinterpret_cast<void*>(snapshot_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(snapshot_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(snapshot_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(snapshot_clear)},
    {Py_tp_getset, snapshot_getset},
    {Py_tp_methods, snapshot_methods},
    {0, nullptr},
};

PyType_Spec snapshot_spec = {
    "norvane._engine.Snapshot",
    sizeof(SnapshotObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    snapshot_slots,
};

// ---------------------------------------------------------------- module

int engine_exec(PyObject* module) {
    EngineState* state = engine_state(module);
    PyObject* sibling = PyImport_ImportModule("norvane.di_graph");
    if (sibling == nullptr) {
        return -1;
    }
    PyObject* digraph = PyObject_GetAttrString(sibling, "DiGraph");
    Py_DECREF(sibling);
    if (digraph == nullptr) {
        return -1;
    }
    if (!PyType_Check(digraph) ||
        reinterpret_cast<PyTypeObject*>(digraph)->tp_basicsize != sizeof(norvane::DiGraphObject)) {
        PyErr_SetString(PyExc_ImportError, "norvane.di_graph.DiGraph does not have the layout this module reads");
        Py_DECREF(digraph);
        return -1;
    }
    state->digraph_type = reinterpret_cast<PyTypeObject*>(digraph);
    PyObject* type = PyType_FromModuleAndSpec(module, &snapshot_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    state->snapshot_type = reinterpret_cast<PyTypeObject*>(type);
    if (PyModule_AddObjectRef(module, "Snapshot", type) < 0) {
        return -1;
    }
    return 0;
}

int engine_traverse(PyObject* module, visitproc visit, void* arg) {
    EngineState* state = engine_state(module);
    Py_VISIT(state->snapshot_type);
    Py_VISIT(state->digraph_type);
    return 0;
}

int engine_clear(PyObject* module) {
    EngineState* state = engine_state(module);
    Py_CLEAR(state->snapshot_type);
    Py_CLEAR(state->digraph_type);
    return 0;
}

void engine_free(void* module) {
    engine_clear(static_cast<PyObject*>(module));
}

PyModuleDef_Slot engine_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(engine_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

PyModuleDef engine_module = {
    PyModuleDef_HEAD_INIT,
    "norvane._engine",
    PyDoc_STR("The prepared ranking engine behind norvane.engine."),
    sizeof(EngineState),
    nullptr,
    engine_module_slots,
    engine_traverse,
    engine_clear,
    engine_free,
};

}  // namespace

PyMODINIT_FUNC PyInit__engine(void) {
    return PyModuleDef_Init(&engine_module);
}
