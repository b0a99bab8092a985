// What the units of norvane._engine share: a DiGraph's names by slot,
// PyArg_Parse's number conversions, C++ work with the GIL released, and
// run()/run_many() of the two snapshot types (Snapshot over a DiGraph's
// rows, CompactGraph over its own), which differ only in how they guard a
// progress callback. Include after Python.h.
#ifndef NORVANE_ENGINE_MODULE_HPP
#define NORVANE_ENGINE_MODULE_HPP

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "capi.hpp"
#include "di_graph.hpp"
#include "engine.hpp"

namespace norvane {

// Seconds between two looks at the signal handlers during a run.
inline constexpr double kSignalInterval = 0.1;

// slot id -> name from the graph's name table; None where no name points.
inline PyObject* names_by_slot(PyObject* name_to_id, size_t n_slots) {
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

inline int as_long_long(PyObject* object, long long* value) {
    *value = PyLong_AsLongLong(object);
    return *value == -1 && PyErr_Occurred() ? -1 : 0;
}

inline int as_double(PyObject* object, double* value) {
    *value = PyFloat_AsDouble(object);
    return *value == -1.0 && PyErr_Occurred() ? -1 : 0;
}

// Runs body with the GIL released; what it throws is thrown again once the
// GIL is back, for shielded to raise.
template <typename F>
void without_gil(F&& body) {
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        body();
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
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

inline constexpr const char* buffer_names[4] = {"init", "personalization", "dangling", "out"};

inline bool is_double_format(const char* format) {
    if (format == nullptr) {
        return true;  // unsigned bytes; the itemsize test below refuses them
    }
    if (format[0] == '<' || format[0] == '=' || format[0] == '@') {
        ++format;
    }
    return format[0] == 'd' && format[1] == '\0';
}

// float64 of shape (n_slots,), or (n_slots, K) for a batch.
inline bool check_layout(const Py_buffer& view, const char* name, size_t n_slots, bool batch) {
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
inline bool take_buffers(PyObject* const objects[4], size_t n_slots, bool batch, BufferView (&views)[4],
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

// How a run calls progress(iteration, change), with the GIL held: false with
// the call's exception set. A Snapshot's call also guards its graph.
struct ProgressCall {
    bool (*call)(void* context, PyObject* progress, PyObject* const* args);
    void* context;
};

// progress(*args), nothing more.
inline bool plain_progress_call(void*, PyObject* progress, PyObject* const* args) {
    return Ref(PyObject_Vectorcall(progress, args, 2, nullptr)) != nullptr;
}

// A change the progress callback makes to a DiGraph is its own (another
// thread's waits on the read lock it runs under): the run would finish on rows
// that are no longer the graph's, so it stops with an error instead.
struct GraphGuard {
    const DiGraphCAPI* api;
    PyObject* graph;  // borrowed: the run's rows hold it
};

inline bool guarded_progress_call(void* context, PyObject* progress, PyObject* const* args) {
    const auto* guard = static_cast<const GraphGuard*>(context);
    GraphReadLock locked(guard->api, guard->graph);
    auto* graph = reinterpret_cast<DiGraphObject*>(guard->graph);
    const uint64_t version = graph->version;
    if (!plain_progress_call(nullptr, progress, args)) {
        return false;
    }
    if (graph->version != version) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the progress callback changed the graph during the run; nothing was ranked");
        return false;
    }
    return true;
}

struct PollContext {
    PyThreadState* thread_state;
    PyObject* progress;          // the caller's progress(iteration, change), or null
    double progress_interval;    // seconds between two calls before the last one
    ProgressCall call;
    int64_t shown_iteration = 0; // the last iteration progress was told
    std::chrono::steady_clock::time_point shown_at = std::chrono::steady_clock::now();
};

// progress(iteration, change) for an iteration it has not been told yet, once
// progress_interval has passed since the last call (the last call of a run
// comes whenever it is due: `last`). The run polls more often, for signals.
inline bool show_progress(PollContext& poll, int64_t iteration, double change, bool last) {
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
    return poll.call.call(poll.call.context, poll.progress, call_args);
}

// Runs with the GIL released: takes it back for the signal handlers and the
// progress callback only.
inline bool poll_run(void* context, int64_t iteration, double change) {
    auto* poll = static_cast<PollContext*>(context);
    PyEval_RestoreThread(poll->thread_state);
    const bool go_on = PyErr_CheckSignals() == 0 && show_progress(*poll, iteration, change, false);
    poll->thread_state = PyEval_SaveThread();
    return go_on;
}

// A run's progress and progress_interval arguments (null: not given): false
// with an exception set for a progress that is not callable or None, or an
// interval that is not a finite number of seconds >= 0. *progress is null for None.
inline bool take_progress(PyObject* progress_arg, PyObject* interval_arg, PyObject** progress,
                          double* interval) {
    *progress = progress_arg == nullptr || progress_arg == Py_None ? nullptr : progress_arg;
    *interval = kSignalInterval;
    if (interval_arg != nullptr && as_double(interval_arg, interval) < 0) {
        return false;
    }
    if (*progress != nullptr && !PyCallable_Check(*progress)) {
        PyErr_Format(PyExc_TypeError, "progress must be callable or None, not %.200s",
                     Py_TYPE(*progress)->tp_name);
        return false;
    }
    if (!(*interval >= 0.0) || std::isinf(*interval)) {
        Ref shown(PyFloat_FromDouble(*interval));
        if (shown) {
            PyErr_Format(PyExc_ValueError, "progress_interval must be a finite number of seconds >= 0, not %R",
                         shown.get());
        }
        return false;
    }
    return true;
}

// The poll of a run with context: the signal handlers every kSignalInterval
// seconds, the progress callback as its interval asks.
inline RunPoll run_poll(PollContext& context) {
    return RunPoll{poll_run, &context,
                   context.progress ? std::min(context.progress_interval, kSignalInterval) : kSignalInterval};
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
inline void last_iteration(const std::vector<RunReport>& reports, int64_t* iteration, double* change) {
    *iteration = 0;
    *change = std::numeric_limits<double>::quiet_NaN();
    for (const RunReport& report : reports) {
        if (report.iterations > *iteration) {
            *iteration = report.iterations;
            *change = report.change;
        } else if (report.iterations == *iteration && !std::isnan(*change) &&
                   (std::isnan(report.change) || report.change > *change)) {
            *change = report.change;
        }
    }
}

inline PyObject* report_tuple(const RunReport& report) {
    return Py_BuildValue("(LddO)", static_cast<long long>(report.iterations), report.change,
                         report.threshold, report.converged ? Py_True : Py_False);
}

inline constexpr const char* run_params[] = {"init", "personalization", "dangling", "out", "alpha",
                                            "max_iter", "tol", "progress", "progress_interval"};

// run(...) and run_many(...) of a snapshot type: the arguments bound and
// checked, the rows of native iterated with the GIL released, the reports
// built. errors maps the engine's C++ exceptions.
inline PyObject* run_snapshot(const Snapshot& native, CxxErrorTable errors, ProgressCall call,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool batch) {
    PyObject* bound[9];
    if (bind_args(batch ? "run_many" : "run", run_params, 9, 0, 7, 7, args, nargs, kwnames, bound) < 0) {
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
    PyObject* progress;
    double progress_interval;
    if (!take_progress(bound[7], bound[8], &progress, &progress_interval)) {
        return nullptr;
    }
    BufferView views[4];
    size_t columns = 0;
    if (!take_buffers(objects, native.slot_count(), batch, views, &columns)) {
        return nullptr;
    }
    std::vector<RunReport> reports;
    if (shielded(errors, [&] { reports.resize(columns); return 0; }) < 0) {
        return nullptr;
    }
    PollContext context{nullptr, progress, progress_interval, call};
    const RunPoll poll = run_poll(context);
    // The guard has taken the GIL back before a C++ exception is raised here.
    const int finished = shielded(errors, [&]() -> int {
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

}  // namespace norvane

#endif  // NORVANE_ENGINE_MODULE_HPP
