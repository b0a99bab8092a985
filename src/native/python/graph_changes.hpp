// The lock and the change pipeline of norvane.di_graph: one thread's calls at a
// time use a graph, and a change either fails leaving the graph as it was or
// completes. Private to the extension; include after Python.h.
//
// A change runs in this order: its names are resolved to ids (Resolver, which
// runs the names' code), the memory is reserved (reserve_change), a bulk load's
// records are built in its plan (bulk_build), the new names go into name_to_id
// (insert_names, whose undo runs no user code), and then apply() changes the
// records, noexcept and running no Python code. Everything that can fail comes
// before the graph is touched.
#ifndef NORVANE_GRAPH_CHANGES_HPP
#define NORVANE_GRAPH_CHANGES_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capi.hpp"
#include "di_graph.hpp"
#include "graph_module.hpp"
#include "graph_storage.hpp"
#include "memory.hpp"

namespace norvane {

// The native side of one DiGraph: its records, and the lock that one thread's
// calls at a time hold (see GraphAccess). owner and the fields after it are read
// and written with the GIL held.
struct GraphImpl : GraphStorage {
    PyMutex mutex{};
    PyThreadState* owner = nullptr;  // the thread holding mutex
    uint64_t owner_forks = 0;        // fork_count when it took it
    int depth = 0;                   // its nested calls
    bool changing = false;           // one of them is a change
};

inline GraphImpl* impl_of(const DiGraphObject* graph) {
    return static_cast<GraphImpl*>(GraphStorage::of(graph->store));
}

inline bool has_names(const DiGraphObject* graph) {
    return PyDict_CheckExact(graph->name_to_id) && PyDict_GET_SIZE(graph->name_to_id) > 0;
}

// Counts the fork()s in this process's line: in a child, a graph held by a
// thread other than the forking one is held by a thread that is not there.
// Hidden, as the build makes every definition: read at every call, so reached
// directly rather than through the GOT.
extern std::atomic<uint64_t> fork_count [[gnu::visibility("hidden")]];

void count_fork() noexcept;

// Held by every call that reads or changes a graph. The call may run the
// caller's code (hash, ==, __float__, repr), which may switch threads: another
// thread's call waits on the mutex, which detaches its thread state while it
// waits, so the GIL passes back. The owner's own calls nest: a read from
// within the owner's code goes through, a change from within a change raises.
class GraphAccess {
public:
    explicit GraphAccess(DiGraphObject* graph) noexcept : impl_(impl_of(graph)) {}
    GraphAccess(const GraphAccess&) = delete;
    GraphAccess& operator=(const GraphAccess&) = delete;
    ~GraphAccess() {
        if (held_) leave(impl_, was_changing_);
    }

    bool acquire(bool change) noexcept {
        held_ = enter(impl_, change, &was_changing_);
        return held_;
    }

    // The two halves of a guard, for the C API's read lock. enter() fails only
    // for a change, with an exception set.
    static bool enter(GraphImpl* impl, bool change, bool* was_changing) noexcept {
        PyThreadState* me = PyThreadState_GetUnchecked();
        uint64_t forks = fork_count.load(std::memory_order_relaxed);
        if (impl->owner && impl->owner != me && impl->owner_forks != forks) {
            // Forked while another thread was inside a call: the graph is as that
            // call left it at a point where it ran Python code, and no one holds it.
            impl->mutex = PyMutex{};
            impl->owner = nullptr;
            impl->depth = 0;
            impl->changing = false;
        }
        if (impl->owner == me) {
            if (change && impl->changing) {
                PyErr_SetString(PyExc_RuntimeError,
                                "cannot change a DiGraph from code that runs while it is being changed");
                return false;
            }
        } else {
            PyMutex_Lock(&impl->mutex);
            impl->owner = me;
        }
        impl->owner_forks = forks;
        ++impl->depth;
        *was_changing = impl->changing;
        impl->changing = *was_changing || change;
        return true;
    }

    static void leave(GraphImpl* impl, bool was_changing) noexcept {
        impl->changing = was_changing;
        if (--impl->depth == 0) {
            impl->owner = nullptr;
            PyMutex_Unlock(&impl->mutex);
        }
    }

private:
    GraphImpl* impl_;
    bool held_ = false;
    bool was_changing_ = false;
};

class ChangeGuard : public GraphAccess {
public:
    using GraphAccess::GraphAccess;
    bool acquire() noexcept { return GraphAccess::acquire(true); }
};

// A read cannot fail to start: it waits for any other thread's call.
class ReadGuard : public GraphAccess {
public:
    explicit ReadGuard(DiGraphObject* graph) noexcept : GraphAccess(graph) { GraphAccess::acquire(false); }
};

// The read lock of the C API (di_graph.hpp): a ReadGuard's two halves.
void graph_read_lock(PyObject* graph) noexcept;
void graph_read_unlock(PyObject* graph) noexcept;

// 1 with *id set for a name of the graph, 0 for an absent name, -1 with an exception set.
int lookup_id(DiGraphObject* self, PyObject* name, int64_t* id);

// Like lookup_id, with a KeyError naming an absent name.
int require_id(DiGraphObject* self, PyObject* name, int64_t* id);

// The edge u -> v, or null: with an exception set if either lookup failed.
EdgeRecord* find_named_edge(DiGraphObject* self, PyObject* u, PyObject* v, int64_t* source, int64_t* target);

void set_edge_key_error(PyObject* u, PyObject* v);

// Edge weights accept what float() accepts from a number: floats, ints (bool
// included), and objects with __float__ or __index__.
int convert_weight(PyObject* weight, double* out);

struct PendingEdge {
    int64_t source;
    int64_t target;
    double weight;
};

using PendingEdges = std::vector<PendingEdge, BlockAllocator<PendingEdge>>;

// The nodes that one change adds, in the order they take their ids: base, base + 1, ...
struct NewNodes {
    static constexpr size_t kFew = 8;  // searched in order up to this many, then by a dict

    int64_t base = 0;
    std::vector<Ref> names;
    std::vector<Ref> ids;
    std::vector<Py_hash_t> hashes;
    Ref dict;  // name -> id of all of them, once set
};

// Sets added.dict from the names and ids.
int index_by_dict(NewNodes& added);

// Maps the names of one change to ids: a name of the graph to its id, any other
// to the id it will get. Nothing of the graph changes here.
class Resolver {
public:
    Resolver(DiGraphObject* graph, NewNodes& added, bool as_empty)
        : graph_(graph), added_(added), search_graph_(!as_empty && has_names(graph)) {
        added.base = as_empty ? 0 : impl_of(graph)->slot_count();
    }

    // The id of name: 0, or -1 with an exception set. May run the name's code.
    int resolve(PyObject* name, int64_t* id);

private:
    DiGraphObject* graph_;
    NewNodes& added_;
    bool search_graph_;
};

// Puts the new names into a non-empty name_to_id, or fails leaving it as it
// was (see graph_changes.cpp).
int insert_names(DiGraphObject* self, NewNodes& added);

// PendingEdges as bulk_add() reads them; the record of an edge replaces its target.
class PendingView {
public:
    explicit PendingView(PendingEdges& edges) noexcept : edges_(edges) {}
    size_t size() const noexcept { return edges_.size(); }
    size_t source(size_t i) const noexcept { return size_t(edges_[i].source); }
    size_t target(size_t i) const noexcept { return size_t(edges_[i].target); }
    double weight(size_t i) const noexcept { return edges_[i].weight; }
    void prefetch(size_t i) const noexcept { __builtin_prefetch(&edges_[i]); }
    void set_record(size_t i, int64_t record) noexcept { edges_[i].target = record; }
    int64_t record(size_t i) const noexcept { return edges_[i].target; }

private:
    PendingEdges& edges_;
};

// The native part of a change, which cannot fail: everything is reserved.
template <class View>
void apply(DiGraphObject* self, NewNodes& added, View& edges, BulkPlan* plan) noexcept {
    GraphImpl* impl = impl_of(self);
    for (Ref& name : added.names) impl->append_node(name.release());
    if (plan) {
        impl->bulk_add(*plan, edges);
        ++self->version;
        return;
    }
    constexpr size_t kAhead = 16;
    const size_t n = edges.size();
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) impl->prefetch_edge(int64_t(edges.source(i + kAhead)), int64_t(edges.target(i + kAhead)));
        impl->set_edge(int64_t(edges.source(i)), int64_t(edges.target(i)), edges.weight(i));
    }
    if (!added.names.empty() || n != 0) ++self->version;
}

// Adds the resolved nodes and edges, or fails leaving the graph as it was.
template <class View>
int commit(DiGraphObject* self, NewNodes& added, View& edges) {
    GraphImpl* impl = impl_of(self);
    if (added.base != impl->slot_count()) {
        PyErr_SetString(PyExc_SystemError, "DiGraph changed while a change to it was being prepared");
        return -1;
    }
    BulkPlan plan;
    bool bulk;
    if (!reserve_change(impl->contents, size_t(impl->store.edge_count), added.names.size(), edges.size(), plan,
                        &bulk)) {
        PyErr_NoMemory();
        return -1;
    }
    // The records first, while nothing has changed: Ctrl-C can stop a big load here.
    if (bulk && !GraphStorage::bulk_build(plan, edges, size_t(impl->slot_count()) + added.names.size(),
                                         [] { return PyErr_CheckSignals() < 0; })) {
        return -1;
    }
    Ref old_names;
    if (!added.names.empty()) {
        if (has_names(self)) {
            if (insert_names(self, added) < 0) return -1;
        } else {
            // No name to keep: the dict of the new names becomes name_to_id.
            if (!added.dict && index_by_dict(added) < 0) return -1;
            old_names.reset(self->name_to_id);
            self->name_to_id = added.dict.release();
        }
    }
    apply(self, added, edges, bulk ? &plan : nullptr);
    return 0;
}

int commit(DiGraphObject* self, NewNodes& added, PendingEdges& edges);
int commit(DiGraphObject* self, NewNodes& added);

// Swaps `next` in as the graph's contents and `names` (a new reference) in as its
// name_to_id, in place: the store stays where it is. The old ones come back in
// `next` and *old_names, to be released once the graph is consistent again.
void swap_contents(DiGraphObject* self, GraphContents& next, PyObject* names, PyObject** old_names) noexcept;

// Releasing the names can run any code, which finds the graph already consistent.
void release_old(GraphContents& old, PyObject* old_names) noexcept;

// Resolves the (u, v) or (u, v, weight) items of a tuple; as_empty resolves
// them as if the graph had no nodes (for __init__, which empties it).
int prepare_edges(DiGraphObject* self, PyObject* edges, bool as_empty, NewNodes& added, PendingEdges& pending);

// cls() for the classmethods and copies, checked to be a DiGraph.
PyObject* make_graph(PyObject* cls, const char* fname);

}  // namespace norvane

#endif  // NORVANE_GRAPH_CHANGES_HPP
