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
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>

#include "capi.hpp"
#include "di_graph.hpp"
#include "engine.hpp"
#include "engine_module.hpp"

namespace norvane {
// These four and engine_exec are the module's Py_mod_exec steps: each gets the same module object
// and reports failure by returning non-zero with a Python exception set, which fails the import.
int link_analysis_exec(PyObject* module);  // link_analysis.cpp
int compact_exec(PyObject* module);        // compact.cpp
int spark_blocks_exec(PyObject* module);   // spark_blocks.cpp
int graph_file_exec(PyObject* module);     // graph_file.cpp
const Snapshot* snapshot_rows(PyObject* snapshot);
}

namespace {

using norvane::CxxError;
using norvane::Ref;

// One per module object, so each interpreter that imports the module has its own types and API
// pointer. The memory starts zeroed, which lets engine_clear run even when engine_exec stopped
// halfway.
struct EngineState {
    PyTypeObject* snapshot_type;
    PyTypeObject* digraph_type;
    const norvane::DiGraphCAPI* graph_api;  // valid while digraph_type (and so its module) lives
};

// The pointer is borrowed: it points into memory owned by the module object.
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
    // The kernel rejects a mask smaller than its own with EINVAL, so the size doubles until it
    // fits: with a CPU_SETSIZE of 1024 the tries are 1024, 2048, 4096 and so on, up to 1 << 20.
    // Any other failure leaves the loop for the fallback below.
    for (int n_cpus = CPU_SETSIZE; n_cpus <= (1 << 20); n_cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(n_cpus);
        if (set == nullptr) {
            break;
        }
        // The size in bytes, rounded up to whole mask words (1024 CPUs take 128 bytes). The _S
        // macros and the system call need this byte size, not n_cpus.
        const size_t size = CPU_ALLOC_SIZE(n_cpus);
        CPU_ZERO_S(size, set);
        const int got = sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) {
            // At least 1, because snapshot_new caps its thread count with this result and must not
            // end up with 0.
            return std::max(count, 1);
        }
        if (errno != EINVAL) {
            break;  // EINVAL: the kernel's mask is larger than this one
        }
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The
    // literal is unsigned because std::max needs both arguments to have one type.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// PyArg_Parse's "i", "L" and "d", with their messages.
int as_int(PyObject* object, int* value) {
    // Accepts an int or an object with __index__, so it can run Python code. A -1 is ambiguous,
    // being both a legal value and the error return, so PyErr_Occurred has to decide.
    const long wide = PyLong_AsLong(object);
    if (wide == -1 && PyErr_Occurred()) {
        return -1;
    }
    // Where long is wider than int, 2147483648 converts without an error above and is caught here;
    // a plain cast would change its value. Numbers too large even for long already raised
    // OverflowError in PyLong_AsLong.
    if (wide > INT_MAX || wide < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, wide > INT_MAX ? "signed integer is greater than maximum"
                                                            : "signed integer is less than minimum");
        return -1;
    }
    *value = static_cast<int>(wide);
    return 0;
}

// ---------------------------------------------------------------- Snapshot

struct SnapshotObject {
    // The instance owns graph, names and native. store is a bare pointer that keeps nothing alive,
    // so it may be dereferenced only after snapshot_is_stale, under the read lock, has shown that
    // the graph still uses that store.
    PyObject_HEAD
    PyObject* graph;                  // strong reference to the DiGraph
    PyObject* names;                  // list: slot id -> name, None for an empty slot
    const norvane::GraphStore* store; // the store the rows were read from, for staleness
    uint64_t version;                 // the graph's version when taken
    norvane::Snapshot* native;
};

// Reports the Python references to the cycle collector. The type is among them because an instance
// of a heap type holds a strong reference to its type; left out, a cycle through the type could
// not be collected.
int snapshot_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* snapshot = reinterpret_cast<SnapshotObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(snapshot->graph);
    Py_VISIT(snapshot->names);
    return 0;
}

// Breaks reference cycles for the collector and is reused by snapshot_dealloc. Py_CLEAR sets each
// field to null before dropping the reference, so a second call does nothing. The native rows stay
// until deallocation.
int snapshot_clear(PyObject* self) {
    auto* snapshot = reinterpret_cast<SnapshotObject*>(self);
    Py_CLEAR(snapshot->graph);
    Py_CLEAR(snapshot->names);
    return 0;
}

// The order matters. The object is untracked first, so that a collection set off by the clearing
// below does not visit a half-dismantled object. The type is read before tp_free releases the
// memory it is read from, and its reference is dropped last because tp_free is reached through it.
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

// Every step that can fail comes before or at tp_alloc; after it there are just assignments. A
// Snapshot that Python code can see therefore has its graph, names and native rows set, and the
// getters and runs use native without a null check.
PyObject* snapshot_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const params[] = {"graph", "threads"};
    PyObject* bound[2];
    if (norvane::bind_args("Snapshot", params, 2, 0, 2, 2, args, kwargs, bound) < 0) {
        return nullptr;
    }
    PyObject* graph_object = bound[0];
    int threads;
    // Converted before the read lock is taken, since __index__ may run arbitrary Python code. It
    // also comes before the graph's type check, so with both arguments wrong the error is about
    // threads.
    if (as_int(bound[1], &threads) < 0) {
        return nullptr;
    }
    // Works because the type was made by PyType_FromModuleAndSpec and cannot be subclassed, so
    // type is the very one tied to the module.
    EngineState* state = static_cast<EngineState*>(PyType_GetModuleState(type));
    if (state == nullptr) {
        return nullptr;
    }
    // The cast to DiGraphObject below reads the object's fields directly, which is valid only for
    // this type or a subclass of it.
    if (!PyObject_TypeCheck(graph_object, state->digraph_type)) {
        PyErr_Format(PyExc_TypeError, "graph must be a norvane.di_graph.DiGraph, not %.200s",
                     Py_TYPE(graph_object)->tp_name);
        return nullptr;
    }
    if (threads < 1) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1, not %d", threads);
        return nullptr;
    }
    // A request above the core count is lowered silently: 64 threads on 8 usable cores become 8,
    // and the threads attribute then shows the native snapshot's count, not the argument. Both
    // operands are at least 1 here.
    threads = std::min(threads, usable_cores());
    auto* graph = reinterpret_cast<norvane::DiGraphObject*>(graph_object);
    // Nothing below runs Python code until the snapshot is taken (the names'
    // repr only on a failure), so the lock holds no one's code up.
    norvane::GraphReadLock locked(state->graph_api, graph_object);
    // Read after the lock is taken. The store, slot count, names, rows and version all come from
    // this one hold of the lock, so they describe the same state of the graph; releasing it in
    // between could pair the names of one version with the rows of another.
    const norvane::GraphStore* store = graph->store;
    const size_t n_slots = store->node_slots->size();
    Ref names(norvane::names_by_slot(graph->name_to_id, n_slots));
    if (!names) {
        return nullptr;
    }
    // Owns the rows until the Python object takes them over, so a failed tp_alloc below frees
    // them.
    std::unique_ptr<norvane::Snapshot> native;
    // The shield turns C++ exceptions into Python ones by the engine_errors table.
    // OutWeightSumError is caught inside it instead, because its message needs the node's name,
    // which the core knows only as a slot number.
    const int taken = norvane::shielded(engine_errors, [&]() -> int {
        try {
            native = std::make_unique<norvane::Snapshot>(store, threads);
        } catch (const norvane::OutWeightSumError& error) {
            // A borrowed reference, valid because names holds the item while the message is
            // formatted. The list is indexed by slot id, so the error's slot is the index as it
            // stands.
            PyObject* name = PyList_GET_ITEM(names.get(), static_cast<Py_ssize_t>(error.slot()));
            PyErr_Format(PyExc_ValueError, "the out-edge weights of node %R %s", name, error.reason());
            return -1;
        }
        return 0;
    });
    if (taken < 0) {
        return nullptr;
    }
    // The allocation hands back zeroed fields, and Py_VISIT skips null, so a collection that meets
    // the object before the assignments below does no harm.
    auto* self = reinterpret_cast<SnapshotObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->graph = Py_NewRef(graph_object);
    // release hands over the reference without counting it again; snapshot_clear drops it later.
    // The native pointer moves the same way and is deleted in snapshot_dealloc.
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

// Py_TYPE(self) is Snapshot itself, as the type allows no subclasses; a subclass would not be tied
// to this module and the lookup would fail.
EngineState* state_of_snapshot(PyObject* self) {
    return static_cast<EngineState*>(PyType_GetModuleState(Py_TYPE(self)));
}

// Whether the graph is no longer the one the snapshot was taken from. A change
// in progress in another thread is waited for: it is about to make the
// snapshot stale, and a ranker that asks is about to rank the graph.
bool snapshot_is_stale(const EngineState* state, SnapshotObject* snapshot) {
    // Any one difference is enough: another version number, another store object behind the same
    // graph, or a slot count that no longer matches the rows. The lock is taken here even when the
    // caller holds it already, as snapshot_nonfinite_edge does, so this relies on a thread being
    // able to nest its read locks.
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

// Counts empty slots as well, so it is the length that masks and score buffers need. With 5 slots
// of which 2 are empty this is 5, while node_count is 3.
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

PyObject* snapshot_get_negative_shares(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<SnapshotObject*>(self)->native->negative_shares());
}

// The entries have no setter, so assigning to these attributes raises AttributeError.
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
    {"negative_shares", snapshot_get_negative_shares, nullptr,
     PyDoc_STR("Whether some edge's share of its source's out-weight is below 0.0."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Reads the snapshot's own flags and not the graph, so no lock is needed and the mask shows the
// graph as it was when the snapshot was taken, even if it is stale by now.
PyObject* snapshot_mask(PyObject* self, uint8_t bit) {
    const norvane::Snapshot& native = *reinterpret_cast<SnapshotObject*>(self)->native;
    const size_t n_slots = native.slot_count();
    // With a null source the bytes object is uninitialised, so the loop below has to write every
    // position.
    PyObject* mask = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n_slots));
    if (mask == nullptr) {
        return nullptr;
    }
    char* bytes = PyBytes_AS_STRING(mask);
    const uint8_t* flags = native.flags();
    for (size_t i = 0; i < n_slots; ++i) {
        // Normalised to 0 or 1: for a bit of value 4 a bare flags[i] & bit would store 4.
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

// Shared by run and run_many, which differ in the batch flag alone. Staleness is not checked: the
// run uses the snapshot's rows and ranks the graph as it was when taken.
PyObject* snapshot_run_common(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames, bool batch) {
    EngineState* state = state_of_snapshot(self);
    if (state == nullptr) {
        return nullptr;
    }
    auto* snapshot = reinterpret_cast<SnapshotObject*>(self);
    // Lives on this stack frame and is passed by address to the progress hook, so it must outlast
    // the run; it does, because run_snapshot is called within the return statement. It carries the
    // graph and its API, which the hook needs to work under the graph's lock.
    norvane::GraphGuard guard{state->graph_api, snapshot->graph};
    return norvane::run_snapshot(*snapshot->native, engine_errors, {norvane::guarded_progress_call, &guard}, args,
                                 nargs, kwnames, batch);
}

PyObject* snapshot_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return snapshot_run_common(self, args, nargs, kwnames, false);
}

PyObject* snapshot_run_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return snapshot_run_common(self, args, nargs, kwnames, true);
}

// Pairs out[i] with names[i] by slot. With names ["a", None, "b"] and values [0.5, 0.1, 0.4], both
// named slots live, the result is {"a": 0.5, "b": 0.4}.
PyObject* snapshot_scores_dict(PyObject* self, PyObject* out) {
    auto* snapshot = reinterpret_cast<SnapshotObject*>(self);
    const size_t n_slots = snapshot->native->slot_count();
    norvane::BufferView held;
    // Asks for no writable buffer, so read-only ones such as bytes-backed views are accepted by
    // the request. The format is requested so that the layout can be checked before the memory is
    // read as doubles.
    if (held.take(out, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        return nullptr;
    }
    const Py_buffer& view = held.view();
    if (!norvane::check_layout(view, "out", n_slots, false)) {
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
        // A slot needs both a name and the live flag. Skipping it leaves out its value without
        // shifting the others, since i indexes names, flags and values alike.
        if (name == Py_None || !(flags[i] & norvane::kSlotLive)) {
            continue;
        }
        Ref value(PyFloat_FromDouble(values[i]));
        // PyDict_SetItem takes its own references, so value still drops its one at the end of each
        // turn. On failure the Ref around scores frees the partly filled dict.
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
    // Held from before the staleness check to the end of the walk. If it were released in between,
    // a writer could change or free the records while the loop follows them.
    norvane::GraphReadLock locked(state->graph_api, snapshot->graph);
    if (snapshot_is_stale(state, snapshot)) {
        Py_RETURN_NONE;
    }
    // Reached only when the snapshot is not stale, so its store is the one the graph still uses
    // and the pointer is good.
    const norvane::NodeSlots& slots = *snapshot->store->node_slots;
    for (const norvane::NodeRecord* node : slots) {
        if (node == nullptr) {
            continue;
        }
        for (const norvane::EdgeRecord* edge = node->out_edges; edge != nullptr; edge = edge->next_out) {
            if (std::isfinite(edge->weight)) {
                continue;
            }
            // An edge stores its target as a slot id, which indexes the same table as the outer
            // loop.
            const norvane::NodeRecord* target = slots[static_cast<size_t>(edge->target)];
            // The O format adds references to both names, so the tuple stays valid after the lock
            // is released. It is built before the lock's destructor runs.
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

// run and run_many take four parameters, unlike a plain PyCFunction. The interpreter picks the
// calling convention from the flags, so the flags must match the real signature behind the casts.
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

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, which snapshot_new and
// state_of_snapshot rely on to find the module state. Py_TPFLAGS_HAVE_GC goes with the traverse
// and clear slots above and the untracking in snapshot_dealloc.
PyType_Spec snapshot_spec = {
    "norvane._engine.Snapshot",
    sizeof(SnapshotObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    snapshot_slots,
};

// ---------------------------------------------------------------- module

EngineState* checked_graph(PyObject* module, PyObject* graph) {
    // Hands back the state instead of a flag, so the caller gets the graph API in the same step.
    // Null means a TypeError is set; otherwise graph may be cast to DiGraphObject.
    EngineState* state = engine_state(module);
    if (!PyObject_TypeCheck(graph, state->digraph_type)) {
        PyErr_Format(PyExc_TypeError, "graph must be a norvane.di_graph.DiGraph, not %.200s",
                     Py_TYPE(graph)->tp_name);
        return nullptr;
    }
    return state;
}

PyObject* engine_read_locked(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    // METH_FASTCALL leaves the argument count to the function, so this must pass before args[0]
    // and args[1] are read.
    if (norvane::check_nargs("read_locked", nargs, 2) < 0) {
        return nullptr;
    }
    EngineState* state = checked_graph(module, args[0]);
    if (state == nullptr) {
        return nullptr;
    }
    norvane::GraphReadLock locked(state->graph_api, args[0]);
    // The call finishes before the lock's destructor runs, and that holds when the function raises
    // too. An object that is not callable gets its TypeError from the call itself.
    return PyObject_CallNoArgs(args[1]);
}

PyObject* engine_graph_version(PyObject* module, PyObject* graph) {
    EngineState* state = checked_graph(module, graph);
    if (state == nullptr) {
        return nullptr;
    }
    // Waits for another thread's change to finish, so the number is not read halfway through one.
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

// Fills the module state in dependency order: DiGraph first, then its C API, then the Snapshot
// type. Each failure returns -1 with an exception set, and whatever the state already owns is
// released by engine_clear when the module goes.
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
    // The type check comes first because tp_basicsize can be read only from a type object. This
    // module reads DiGraph's fields through a compiled-in struct, so a different size refuses the
    // import here rather than leading to reads at wrong offsets later.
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
    // The state's reference to DiGraph is what keeps the API pointer valid, so the API must belong
    // to that same type and not to another copy of it.
    if (reinterpret_cast<PyObject*>(api->graph_type) != digraph.get()) {
        PyErr_SetString(PyExc_ImportError, "norvane.di_graph._C_API is not the C API of norvane.di_graph.DiGraph");
        return -1;
    }
    // The state owns both types; module clear drops them.
    state->graph_api = api;
    state->digraph_type = reinterpret_cast<PyTypeObject*>(digraph.release());
    // Passing the module ties the type to it, which is what makes PyType_GetModuleState work in
    // snapshot_new and state_of_snapshot.
    PyObject* type = PyType_FromModuleAndSpec(module, &snapshot_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    // The state keeps the new reference, and PyModule_AddObjectRef adds one of its own for the
    // module attribute, so neither depends on the other.
    state->snapshot_type = reinterpret_cast<PyTypeObject*>(type);
    return PyModule_AddObjectRef(module, "Snapshot", type);
}

// The module state refers to the Snapshot type and that type refers back to the module. Visiting
// both types lets the collector find such cycles.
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

// Runs when the module is deallocated, possibly after the collector has already called
// engine_clear; the fields are null by then, so the second pass does nothing.
void engine_free(void* module) {
    engine_clear(static_cast<PyObject*>(module));
}

// The exec steps run in the order listed and the import stops at the first failure. engine_exec
// comes first, so the module state is filled by the time the others run.
PyModuleDef_Slot engine_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(engine_exec)},
    {Py_mod_exec, reinterpret_cast<void*>(norvane::link_analysis_exec)},
    {Py_mod_exec, reinterpret_cast<void*>(norvane::compact_exec)},
    {Py_mod_exec, reinterpret_cast<void*>(norvane::spark_blocks_exec)},
    {Py_mod_exec, reinterpret_cast<void*>(norvane::graph_file_exec)},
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

// For graph_file.cpp, which saves a Snapshot's rows (the caller checked its type).
const norvane::Snapshot* norvane::snapshot_rows(PyObject* snapshot) {
    // The pointer is borrowed: the rows are deleted with the Snapshot, so the caller must hold a
    // reference to it for as long as it uses them.
    return reinterpret_cast<SnapshotObject*>(snapshot)->native;
}

// Returns the definition and not a finished module; the import system then creates the module and
// runs the exec steps, once for each module object.
PyMODINIT_FUNC PyInit__engine(void) {
    return PyModuleDef_Init(&engine_module);
}
