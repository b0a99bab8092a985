// norvane._engine: the prepared ranking engine's Python type, Snapshot.
//
// The module binds, converts and raises; the core's engine.cpp computes. A
// Snapshot reads the graph's native records once, under the graph's read lock
// (so no other thread's change is half done, and none begins meanwhile); its
// runs iterate on the snapshot's own rows with the GIL released and the graph
// unlocked, so writers go on while a run iterates.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "capi.hpp"
#include "di_graph.hpp"
#include "engine.hpp"

namespace norvane {
int link_analysis_exec(PyObject* module);  // link_analysis.cpp
int compact_exec(PyObject* module);        // compact.cpp
}

namespace {

using norvane::CxxError;
using norvane::Ref;

// Seconds between two looks at the signal handlers during a run.
constexpr double kSignalInterval = 0.1;

struct EngineState {
    PyTypeObject* snapshot_type;
    PyTypeObject* digraph_type;
    const norvane::DiGraphCAPI* graph_api;  // valid while digraph_type (and so its module) lives
};

EngineState* engine_state(PyObject* module) {
    return static_cast<EngineState*>(PyModule_GetState(module));
}

// What the engine's C++ exceptions become. std::system_error is what a
// thread that could not be started throws.
constexpr norvane::CxxErrorRow engine_errors[] = {
    {CxxError::bad_alloc, &PyExc_MemoryError, nullptr},
    {CxxError::system_error, &PyExc_RuntimeError, "could not start the ranking threads: %.200s"},
    {CxxError::exception, &PyExc_RuntimeError, "ranking engine failure: %.200s"},
    {CxxError::unknown, &PyExc_RuntimeError, "ranking engine failure"},
};

// The cores this process may run on (os.sched_getaffinity's count): more
// threads than that only wait for each other.
int usable_cores() noexcept {
    for (int n_cpus = CPU_SETSIZE; n_cpus <= (1 << 20); n_cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(n_cpus);
        if (set == nullptr) {
            break;
        }
        const size_t size = CPU_ALLOC_SIZE(n_cpus);
        CPU_ZERO_S(size, set);
        const int got = sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) {
            return std::max(count, 1);
        }
        if (errno != EINVAL) {
            break;  // EINVAL: the kernel's mask is larger than this one
        }
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// PyArg_Parse's "i", "L" and "d", with their messages.
int as_int(PyObject* object, int* value) {
    const long wide = PyLong_AsLong(object);
    if (wide == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (wide > INT_MAX || wide < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, wide > INT_MAX ? "signed integer is greater than maximum"
                                                            : "signed integer is less than minimum");
        return -1;
    }
    *value = static_cast<int>(wide);
    return 0;
}

int as_long_long(PyObject* object, long long* value) {
    *value = PyLong_AsLongLong(object);
    return *value == -1 && PyErr_Occurred() ? -1 : 0;
}

int as_double(PyObject* object, double* value) {
    *value = PyFloat_AsDouble(object);
    return *value == -1.0 && PyErr_Occurred() ? -1 : 0;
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
    Ref names(PyList_New(static_cast<Py_ssize_t>(n_slots)));
    if (!names) {
        return nullptr;
    }
    for (size_t i = 0; i < n_slots; ++i) {
        PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), Py_NewRef(Py_None));
    }
    if (name_to_id == Py_None) {
        return names.release();
    }
    Py_ssize_t position = 0;
    PyObject* name;  // borrowed
    PyObject* id;    // borrowed
    while (PyDict_Next(name_to_id, &position, &name, &id)) {
        const long long slot = PyLong_AsLongLong(id);
        if (slot == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        if (slot < 0 || static_cast<unsigned long long>(slot) >= n_slots) {
            PyErr_Format(PyExc_RuntimeError, "graph names node %R with id %lld outside its %zu slots",
                         name, slot, n_slots);
            return nullptr;
        }
        PyList_SetItem(names.get(), static_cast<Py_ssize_t>(slot), Py_NewRef(name));
    }
    return names.release();
}

PyObject* snapshot_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const params[] = {"graph", "threads"};
    PyObject* bound[2];
    if (norvane::bind_args("Snapshot", params, 2, 0, 2, 2, args, kwargs, bound) < 0) {
        return nullptr;
    }
    PyObject* graph_object = bound[0];
    int threads;
    if (as_int(bound[1], &threads) < 0) {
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
    threads = std::min(threads, usable_cores());
    auto* graph = reinterpret_cast<norvane::DiGraphObject*>(graph_object);
    // Nothing below runs Python code until the snapshot is taken (the names'
    // repr only on a failure), so the lock holds no one's code up.
    norvane::GraphReadLock locked(state->graph_api, graph_object);
    const norvane::GraphStore* store = graph->store;
    const size_t n_slots = store->node_slots->size();
    Ref names(names_by_slot(graph->name_to_id, n_slots));
    if (!names) {
        return nullptr;
    }
    std::unique_ptr<norvane::Snapshot> native;
    const int taken = norvane::shielded(engine_errors, [&]() -> int {
        try {
            native = std::make_unique<norvane::Snapshot>(store, threads);
        } catch (const norvane::NegativeOutWeightSum& error) {
            PyObject* name = PyList_GET_ITEM(names.get(), static_cast<Py_ssize_t>(error.slot()));
            PyErr_Format(PyExc_ValueError, "the out-edge weights of node %R sum to less than 0.0", name);
            return -1;
        }
        return 0;
    });
    if (taken < 0) {
        return nullptr;
    }
    auto* self = reinterpret_cast<SnapshotObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->graph = Py_NewRef(graph_object);
    self->names = names.release();
    self->store = store;
    self->version = graph->version;
    self->native = native.release();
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

EngineState* state_of_snapshot(PyObject* self) {
    return static_cast<EngineState*>(PyType_GetModuleState(Py_TYPE(self)));
}

// Whether the graph is no longer the one the snapshot was taken from. A change
// in progress in another thread is waited for: it is about to make the
// snapshot stale, and a ranker that asks is about to rank the graph.
bool snapshot_is_stale(const EngineState* state, SnapshotObject* snapshot) {
    auto* graph = reinterpret_cast<norvane::DiGraphObject*>(snapshot->graph);
    norvane::GraphReadLock locked(state->graph_api, snapshot->graph);
    return graph->version != snapshot->version || graph->store != snapshot->store ||
           graph->store->node_slots->size() != snapshot->native->slot_count();
}

PyObject* snapshot_get_stale(PyObject* self, void*) {
    EngineState* state = state_of_snapshot(self);
    if (state == nullptr) {
        return nullptr;
    }
    return PyBool_FromLong(snapshot_is_stale(state, reinterpret_cast<SnapshotObject*>(self)));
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

// A Py_buffer view, released when it goes out of scope.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    int take(PyObject* object, int flags) {
        if (PyObject_GetBuffer(object, &view_, flags) < 0) {
            return -1;
        }
        held_ = true;
        return 0;
    }
    const Py_buffer& view() const noexcept { return view_; }

private:
    Py_buffer view_ = {};
    bool held_ = false;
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

// float64 of shape (n_slots,), or (n_slots, K) for a batch.
bool check_layout(const Py_buffer& view, const char* name, size_t n_slots, bool batch) {
    if (view.itemsize != 8 || !is_double_format(view.format)) {
        PyErr_Format(PyExc_TypeError, "%s must hold float64 values, not format '%s'", name,
                     view.format == nullptr ? "B" : view.format);
        return false;
    }
    const int want_ndim = batch ? 2 : 1;
    if (view.ndim != want_ndim || !view.shape || view.shape[0] != static_cast<Py_ssize_t>(n_slots)) {
        if (batch) {
            PyErr_Format(PyExc_ValueError, "%s must have shape (%zu, K), one row per slot", name, n_slots);
        } else {
            PyErr_Format(PyExc_ValueError, "%s must be a 1-D array of %zu values, one per slot", name,
                         n_slots);
        }
        return false;
    }
    // The kernel reads len bytes from buf as rows of shape[1] values: an exporter
    // whose len, strides or suboffsets disagree with that is not read.
    const Py_ssize_t columns = batch ? view.shape[1] : 1;
    bool contiguous = columns >= 0 && view.len == view.shape[0] * columns * 8 &&
                      !(view.suboffsets && view.suboffsets[0] >= 0);
    if (contiguous && view.strides) {
        const Py_ssize_t row_stride = columns * 8;
        contiguous = (view.shape[0] <= 1 || columns == 0 || view.strides[0] == row_stride) &&
                     (!batch || columns <= 1 || view.strides[1] == 8);
    }
    if (!contiguous) {
        PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous buffer whose length matches its shape", name);
        return false;
    }
    return true;
}

// Takes the four buffers: C-contiguous float64 of shape (n_slots,) for a
// single run (one column) or (n_slots, K) for a batch, K read from the first.
bool take_buffers(PyObject* const objects[4], size_t n_slots, bool batch, BufferView (&views)[4],
                  size_t* columns) {
    for (int i = 0; i < 4; ++i) {
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (i == 3 ? PyBUF_WRITABLE : 0);
        if (views[i].take(objects[i], flags) < 0) {
            return false;
        }
        const Py_buffer& view = views[i].view();
        if (!check_layout(view, buffer_names[i], n_slots, batch)) {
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
    const Py_buffer& out = views[3].view();
    const char* out_begin = static_cast<const char*>(out.buf);
    const char* out_end = out_begin + out.len;
    for (int i = 0; i < 3; ++i) {
        const Py_buffer& in = views[i].view();
        const char* begin = static_cast<const char*>(in.buf);
        const char* end = begin + in.len;
        if (in.len != 0 && begin < out_end && out_begin < end) {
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
    const EngineState* state;
    SnapshotObject* snapshot;    // borrowed: the run's self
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
    Ref shown(PyLong_FromLongLong(iteration));
    if (!shown) {
        return false;
    }
    Ref value(PyFloat_FromDouble(change));
    if (!value) {
        return false;
    }
    PyObject* call_args[] = {shown.get(), value.get()};
    // Under the read lock, a change made while the callback runs is its own
    // (another thread's waits): the run would finish on rows that are no
    // longer the graph's, so it stops with an error instead.
    norvane::GraphReadLock locked(poll.state->graph_api, poll.snapshot->graph);
    auto* graph = reinterpret_cast<norvane::DiGraphObject*>(poll.snapshot->graph);
    const uint64_t version = graph->version;
    if (Ref(PyObject_Vectorcall(poll.progress, call_args, 2, nullptr)) == nullptr) {
        return false;
    }
    if (graph->version != version) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the progress callback changed the graph during the run; nothing was ranked");
        return false;
    }
    return true;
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

// The GIL released for a scope. poll_run takes it back and releases it again,
// storing the new thread state where this guard restores from.
class GilReleased {
public:
    explicit GilReleased(PyThreadState*& thread_state) : thread_state_(thread_state) {
        thread_state_ = PyEval_SaveThread();
    }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;
    ~GilReleased() { PyEval_RestoreThread(thread_state_); }

private:
    PyThreadState*& thread_state_;
};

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

constexpr const char* run_params[] = {"init", "personalization", "dangling", "out", "alpha",
                                     "max_iter", "tol", "progress", "progress_interval"};

PyObject* snapshot_run_common(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames, bool batch) {
    PyObject* bound[9];
    if (norvane::bind_args(batch ? "run_many" : "run", run_params, 9, 0, 7, 7, args, nargs, kwnames,
                           bound) < 0) {
        return nullptr;
    }
    PyObject* const objects[4] = {bound[0], bound[1], bound[2], bound[3]};
    double alpha;
    long long max_iter;
    double tol;
    if (as_double(bound[4], &alpha) < 0 || as_long_long(bound[5], &max_iter) < 0 ||
        as_double(bound[6], &tol) < 0) {
        return nullptr;
    }
    PyObject* progress = bound[7] != nullptr ? bound[7] : Py_None;
    double progress_interval = kSignalInterval;
    if (bound[8] != nullptr && as_double(bound[8], &progress_interval) < 0) {
        return nullptr;
    }
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_Format(PyExc_TypeError, "progress must be callable or None, not %.200s",
                     Py_TYPE(progress)->tp_name);
        return nullptr;
    }
    if (!(progress_interval >= 0.0) || std::isinf(progress_interval)) {
        Ref shown(PyFloat_FromDouble(progress_interval));
        if (shown) {
            PyErr_Format(PyExc_ValueError, "progress_interval must be a finite number of seconds >= 0, not %R",
                         shown.get());
        }
        return nullptr;
    }
    const norvane::Snapshot& native = *reinterpret_cast<SnapshotObject*>(self)->native;
    BufferView views[4];
    size_t columns = 0;
    if (!take_buffers(objects, native.slot_count(), batch, views, &columns)) {
        return nullptr;
    }
    std::vector<norvane::RunReport> reports;
    if (norvane::shielded(engine_errors, [&] { reports.resize(columns); return 0; }) < 0) {
        return nullptr;
    }
    EngineState* state = state_of_snapshot(self);
    if (state == nullptr) {
        return nullptr;
    }
    PollContext context{nullptr, progress == Py_None ? nullptr : progress, progress_interval, state,
                        reinterpret_cast<SnapshotObject*>(self)};
    const norvane::RunPoll poll{poll_run, &context,
                                context.progress ? std::min(progress_interval, kSignalInterval)
                                                 : kSignalInterval};
    // The guard has taken the GIL back before a C++ exception is raised here.
    const int finished = norvane::shielded(engine_errors, [&]() -> int {
        GilReleased released(context.thread_state);
        return native.run(static_cast<const double*>(views[0].view().buf),
                          static_cast<const double*>(views[1].view().buf),
                          static_cast<const double*>(views[2].view().buf),
                          static_cast<double*>(views[3].view().buf), columns, alpha, max_iter, tol,
                          poll, reports.data());
    });
    if (finished <= 0) {
        return nullptr;  // 0: the signal handler's or the callback's exception is pending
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
    Ref list(PyList_New(static_cast<Py_ssize_t>(columns)));
    if (!list) {
        return nullptr;
    }
    for (size_t c = 0; c < columns; ++c) {
        PyObject* item = report_tuple(reports[c]);
        if (item == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(c), item);
    }
    return list.release();
}

PyObject* snapshot_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return snapshot_run_common(self, args, nargs, kwnames, false);
}

PyObject* snapshot_run_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return snapshot_run_common(self, args, nargs, kwnames, true);
}

PyObject* snapshot_scores_dict(PyObject* self, PyObject* out) {
    auto* snapshot = reinterpret_cast<SnapshotObject*>(self);
    const size_t n_slots = snapshot->native->slot_count();
    BufferView held;
    if (held.take(out, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        return nullptr;
    }
    const Py_buffer& view = held.view();
    if (!check_layout(view, "out", n_slots, false)) {
        return nullptr;
    }
    Ref scores(PyDict_New());
    if (!scores) {
        return nullptr;
    }
    const double* values = static_cast<const double*>(view.buf);
    const uint8_t* flags = snapshot->native->flags();
    for (size_t i = 0; i < n_slots; ++i) {
        PyObject* name = PyList_GET_ITEM(snapshot->names, static_cast<Py_ssize_t>(i));
        if (name == Py_None || !(flags[i] & norvane::kSlotLive)) {
            continue;
        }
        Ref value(PyFloat_FromDouble(values[i]));
        if (!value || PyDict_SetItem(scores.get(), name, value.get()) < 0) {
            return nullptr;
        }
    }
    return scores.release();
}

// The first edge, in slot order and out-list order, whose weight is NaN or
// infinite: what makes a run's scores NaN. Looked for only once a run has
// gone NaN, in the graph's records, and only while they are still the ones
// the snapshot was taken from.
PyObject* snapshot_nonfinite_edge(PyObject* self, PyObject*) {
    auto* snapshot = reinterpret_cast<SnapshotObject*>(self);
    EngineState* state = state_of_snapshot(self);
    if (state == nullptr) {
        return nullptr;
    }
    norvane::GraphReadLock locked(state->graph_api, snapshot->graph);
    if (snapshot_is_stale(state, snapshot)) {
        Py_RETURN_NONE;
    }
    const norvane::NodeSlots& slots = *snapshot->store->node_slots;
    for (const norvane::NodeRecord* node : slots) {
        if (node == nullptr) {
            continue;
        }
        for (const norvane::EdgeRecord* edge = node->out_edges; edge != nullptr; edge = edge->next_out) {
            if (std::isfinite(edge->weight)) {
                continue;
            }
            const norvane::NodeRecord* target = slots[static_cast<size_t>(edge->target)];
            return Py_BuildValue("(OOd)", node->name, target->name, edge->weight);
        }
    }
    Py_RETURN_NONE;
}

PyDoc_STRVAR(snapshot_run_doc,
"run($self, /, init, personalization, dangling, out, alpha, max_iter, tol, *,\n"
"    progress=None, progress_interval=0.1)\n--\n\n"
"Iterates from init into out (float64 buffers of slot_count values) and\n"
"returns (iterations, change, threshold, converged).\n\n"
"progress(iteration, change), if given, is called with the GIL held about\n"
"every progress_interval seconds (0: after every iteration) and after the\n"
"last iteration, each finished iteration at most once, in order. An\n"
"exception it raises stops the run and propagates. It runs under the\n"
"graph's read lock (other threads' calls on the graph wait for it); a\n"
"change it makes to the graph stops the run with RuntimeError.");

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
     METH_FASTCALL | METH_KEYWORDS, snapshot_run_doc},
    {"run_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(snapshot_run_many)),
     METH_FASTCALL | METH_KEYWORDS, snapshot_run_many_doc},
    {"scores_dict", snapshot_scores_dict, METH_O,
     PyDoc_STR("{name: out[slot]} for the live named slots, in slot order.")},
    {"nonfinite_edge", snapshot_nonfinite_edge, METH_NOARGS,
     PyDoc_STR("(source, target, weight) of the first edge whose weight is NaN or infinite, or None\n"
               "(also when the graph has changed since the snapshot).")},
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

EngineState* checked_graph(PyObject* module, PyObject* graph) {
    EngineState* state = engine_state(module);
    if (!PyObject_TypeCheck(graph, state->digraph_type)) {
        PyErr_Format(PyExc_TypeError, "graph must be a norvane.di_graph.DiGraph, not %.200s",
                     Py_TYPE(graph)->tp_name);
        return nullptr;
    }
    return state;
}

PyObject* engine_read_locked(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (norvane::check_nargs("read_locked", nargs, 2) < 0) {
        return nullptr;
    }
    EngineState* state = checked_graph(module, args[0]);
    if (state == nullptr) {
        return nullptr;
    }
    norvane::GraphReadLock locked(state->graph_api, args[0]);
    return PyObject_CallNoArgs(args[1]);
}

PyObject* engine_graph_version(PyObject* module, PyObject* graph) {
    EngineState* state = checked_graph(module, graph);
    if (state == nullptr) {
        return nullptr;
    }
    norvane::GraphReadLock locked(state->graph_api, graph);
    return PyLong_FromUnsignedLongLong(reinterpret_cast<norvane::DiGraphObject*>(graph)->version);
}

PyObject* engine_usable_cores(PyObject*, PyObject*) {
    return PyLong_FromLong(usable_cores());
}

PyMethodDef engine_methods[] = {
    {"read_locked", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(engine_read_locked)),
     METH_FASTCALL,
     PyDoc_STR("read_locked(graph, function, /)\n--\n\n"
               "function() under the graph's read lock: other threads' calls on the graph\n"
               "wait until it returns (a change in progress is waited for first); its own\n"
               "calls on the graph go through, changes included.")},
    {"graph_version", engine_graph_version, METH_O,
     PyDoc_STR("graph_version(graph, /)\n--\n\n"
               "The graph's version counter once no change is in progress.")},
    {"usable_cores", engine_usable_cores, METH_NOARGS,
     PyDoc_STR("usable_cores()\n--\n\nThe cores this process may run on; Snapshot threads are capped at it.")},
    {nullptr, nullptr, 0, nullptr},
};

int engine_exec(PyObject* module) {
    EngineState* state = engine_state(module);
    Ref digraph;
    {
        Ref sibling(PyImport_ImportModule("norvane.di_graph"));
        if (!sibling) {
            return -1;
        }
        digraph.reset(PyObject_GetAttrString(sibling.get(), "DiGraph"));
    }
    if (!digraph) {
        return -1;
    }
    if (!PyType_Check(digraph.get()) ||
        reinterpret_cast<PyTypeObject*>(digraph.get())->tp_basicsize != sizeof(norvane::DiGraphObject)) {
        PyErr_SetString(PyExc_ImportError, "norvane.di_graph.DiGraph does not have the layout this module reads");
        return -1;
    }
    // The capsule lives in di_graph's module state, which its type keeps alive.
    const norvane::DiGraphCAPI* api = norvane::import_di_graph_capi();
    if (api == nullptr) {
        return -1;
    }
    if (reinterpret_cast<PyObject*>(api->graph_type) != digraph.get()) {
        PyErr_SetString(PyExc_ImportError, "norvane.di_graph._C_API is not the C API of norvane.di_graph.DiGraph");
        return -1;
    }
    // The state owns both types; module clear drops them.
    state->graph_api = api;
    state->digraph_type = reinterpret_cast<PyTypeObject*>(digraph.release());
    PyObject* type = PyType_FromModuleAndSpec(module, &snapshot_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    state->snapshot_type = reinterpret_cast<PyTypeObject*>(type);
    return PyModule_AddObjectRef(module, "Snapshot", type);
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
    {Py_mod_exec, reinterpret_cast<void*>(norvane::link_analysis_exec)},
    {Py_mod_exec, reinterpret_cast<void*>(norvane::compact_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

PyModuleDef engine_module = {
    PyModuleDef_HEAD_INIT,
    "norvane._engine",
    PyDoc_STR("The prepared ranking engine behind norvane.engine."),
    sizeof(EngineState),
    engine_methods,
    engine_module_slots,
    engine_traverse,
    engine_clear,
    engine_free,
};

}  // namespace

PyMODINIT_FUNC PyInit__engine(void) {
    return PyModuleDef_Init(&engine_module);
}
