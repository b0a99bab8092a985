// The Python objects of norvane.di_graph, shared by its translation units and
// by the extensions that read graphs in place (norvane.pagerank, norvane._engine).
// Include after Python.h.
#ifndef NORVANE_DI_GRAPH_HPP
#define NORVANE_DI_GRAPH_HPP

#include <cstddef>
#include <cstdint>

#include "graph_records.hpp"

namespace norvane {

// A handle on one node: it keeps its graph alive and resolves the node by id.
struct DiNodeObject {
    PyObject_HEAD
    PyObject* graph;         // strong reference to the DiGraph
    int64_t id;
};

// A handle on one edge, resolved by its end points.
struct DiEdgeObject {
    PyObject_HEAD
    PyObject* graph;         // strong reference to the DiGraph
    int64_t source;
    int64_t target;
};

struct DiGraphObject {
    PyObject_HEAD
    GraphStore* store;       // made by tp_new, never null
    PyObject* name_to_id;    // exact dict from name to node id, or None before __init__
    PyObject* weakreflist;
    uint64_t version;        // bumped by every change; lets views and rankings notice mutation
};

static_assert(offsetof(DiGraphObject, store) == 16);
static_assert(offsetof(DiGraphObject, name_to_id) == 24);
static_assert(offsetof(DiGraphObject, version) == 40);
static_assert(sizeof(DiNodeObject) == 32);
static_assert(sizeof(DiEdgeObject) == 40);
static_assert(sizeof(DiGraphObject) == 48);

// The C API of norvane.di_graph, a capsule in the manner of datetime's: a
// module's exec imports it once with import_di_graph_capi() and keeps the
// pointer, which stays valid while norvane.di_graph stays imported.
//
// A graph's records change only in code that runs no Python code: a change
// first does all that can fail or run the caller's code (hashing and comparing
// names, converting weights, reserving memory) and then changes the records in
// one step that runs none. So records read with the GIL held are whole, and stay
// as read until the reader itself runs Python code (a name's __hash__ or __eq__,
// a callback, anything that may let another thread run); from then on `version`
// tells whether they changed. The read lock keeps the calls of other threads out
// in between: they wait until it is released. The holder's own Python code can
// still change the graph (its calls nest in the lock), so the version check
// stays. A change of another thread that is in progress when the lock is taken
// has not bumped `version` yet, and may have put names into name_to_id whose
// nodes it has not yet added: only under the lock are name_to_id and the
// records known to agree.
#define NORVANE_DI_GRAPH_CAPSULE "norvane.di_graph._C_API"

struct DiGraphCAPI {
    PyTypeObject* graph_type;  // DiGraph; PyObject_TypeCheck() a graph against it first
    // The read lock of a DiGraph, taken by every call of norvane.di_graph that
    // reads one. read_lock waits (detaching the thread state) while another
    // thread's call holds the graph, and never fails; in the thread that holds
    // it, it nests. Each read_lock is paired with one read_unlock.
    void (*read_lock)(PyObject* graph);
    void (*read_unlock)(PyObject* graph);
};

// The C API, or null with an exception set.
inline const DiGraphCAPI* import_di_graph_capi() {
    return static_cast<const DiGraphCAPI*>(PyCapsule_Import(NORVANE_DI_GRAPH_CAPSULE, 0));
}

// The read lock for a scope. Taking it may wait, with the thread state
// detached, for another thread's call on the graph (a change in progress) to
// end. A null api takes nothing: a module that bound a stand-in DiGraph type
// has no lock to take.
class GraphReadLock {
public:
    GraphReadLock(const DiGraphCAPI* api, PyObject* graph) noexcept : api_(api), graph_(graph) {
        if (api_) api_->read_lock(graph_);
    }
    GraphReadLock(const GraphReadLock&) = delete;
    GraphReadLock& operator=(const GraphReadLock&) = delete;
    ~GraphReadLock() {
        if (api_) api_->read_unlock(graph_);
    }

private:
    const DiGraphCAPI* api_;
    PyObject* graph_;
};

}  // namespace norvane

#endif  // NORVANE_DI_GRAPH_HPP
