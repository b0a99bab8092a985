// norvane.di_graph: a weighted directed graph whose native records the ranking
// module reads in place (the layout is pinned in graph_records.hpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "di_graph.hpp"
#include "edge_list_reader.hpp"
#include "graph_convert.hpp"
#include "graph_storage.hpp"
#include "capi.hpp"

namespace norvane {
namespace {

struct ModuleState {
    PyTypeObject* node_type;
    PyTypeObject* edge_type;
    PyTypeObject* graph_type;
    PyTypeObject* view_type;
    PyTypeObject* view_iterator_type;
};

ModuleState* state_of(PyTypeObject* type);  // after the module definition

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

/* ------------------------------------------------------- graph helpers */

DiGraphObject* as_graph(PyObject* op) { return reinterpret_cast<DiGraphObject*>(op); }

GraphImpl* impl_of(const DiGraphObject* graph) { return static_cast<GraphImpl*>(GraphStorage::of(graph->store)); }

bool has_names(const DiGraphObject* graph) {
    return PyDict_CheckExact(graph->name_to_id) && PyDict_GET_SIZE(graph->name_to_id) > 0;
}

// Counts the fork()s in this process's line: in a child, a graph held by a
// thread other than the forking one is held by a thread that is not there.
std::atomic<uint64_t> fork_count{0};

void count_fork() noexcept { fork_count.fetch_add(1, std::memory_order_relaxed); }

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
        if (!held_) return;
        impl_->changing = was_changing_;
        if (--impl_->depth == 0) {
            impl_->owner = nullptr;
            PyMutex_Unlock(&impl_->mutex);
        }
    }

    bool acquire(bool change) noexcept {
        PyThreadState* me = PyThreadState_GetUnchecked();
        uint64_t forks = fork_count.load(std::memory_order_relaxed);
        if (impl_->owner && impl_->owner != me && impl_->owner_forks != forks) {
            // Forked while another thread was inside a call: the graph is as that
            // call left it at a point where it ran Python code, and no one holds it.
            impl_->mutex = PyMutex{};
            impl_->owner = nullptr;
            impl_->depth = 0;
            impl_->changing = false;
        }
        if (impl_->owner == me) {
            if (change && impl_->changing) {
                PyErr_SetString(PyExc_RuntimeError,
                                "cannot change a DiGraph from code that runs while it is being changed");
                return false;
            }
        } else {
            PyMutex_Lock(&impl_->mutex);
            impl_->owner = me;
        }
        impl_->owner_forks = forks;
        ++impl_->depth;
        was_changing_ = impl_->changing;
        impl_->changing = was_changing_ || change;
        held_ = true;
        return true;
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

// 1 with *id set for a name of the graph, 0 for an absent name, -1 with an exception set.
int lookup_id(DiGraphObject* self, PyObject* name, int64_t* id) {
    if (!PyDict_CheckExact(self->name_to_id)) {
        // No names yet, but an unhashable name is still an error.
        return PyObject_Hash(name) == -1 ? -1 : 0;
    }
    Ref names(Py_NewRef(self->name_to_id));  // a name's __eq__ may drop the graph's own reference
    PyObject* value;
    int found = PyDict_GetItemRef(names.get(), name, &value);
    if (found <= 0) return found;
    long long found_id = -1;
    if (PyLong_CheckExact(value)) {
        found_id = PyLong_AsLongLong(value);
        if (found_id == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    Py_DECREF(value);
    if (!impl_of(self)->node(found_id)) {
        PyErr_Format(PyExc_RuntimeError,
                     "DiGraph name %R maps to no node (was the graph changed during the lookup?)", name);
        return -1;
    }
    *id = found_id;
    return 1;
}

// Like lookup_id, with a KeyError naming an absent name.
int require_id(DiGraphObject* self, PyObject* name, int64_t* id) {
    int found = lookup_id(self, name, id);
    if (found == 0) set_key_error(name);
    return found > 0 ? 0 : -1;
}

// Edge weights accept what float() accepts from a number: floats, ints (bool
// included), and objects with __float__ or __index__.
int convert_weight(PyObject* weight, double* out) {
    if (PyFloat_CheckExact(weight)) {
        *out = PyFloat_AS_DOUBLE(weight);
        return 0;
    }
    PyNumberMethods* nb = Py_TYPE(weight)->tp_as_number;
    if (!PyFloat_Check(weight) && !PyLong_Check(weight) && (!nb || (!nb->nb_float && !nb->nb_index))) {
        PyErr_Format(PyExc_TypeError, "edge weight must be a real number, not %.200s", Py_TYPE(weight)->tp_name);
        return -1;
    }
    double value = PyFloat_AsDouble(weight);
    if (value == -1.0 && PyErr_Occurred()) return -1;
    *out = value;
    return 0;
}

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

int index_by_dict(NewNodes& added) {
    Ref dict(PyDict_New());
    if (!dict) return -1;
    for (size_t k = 0; k < added.names.size(); ++k) {
        if (PyDict_SetItem(dict.get(), added.names[k].get(), added.ids[k].get()) < 0) return -1;
    }
    added.dict = std::move(dict);
    return 0;
}

// Maps the names of one change to ids: a name of the graph to its id, any other
// to the id it will get. Nothing of the graph changes here.
class Resolver {
public:
    Resolver(DiGraphObject* graph, NewNodes& added, bool as_empty)
        : graph_(graph), added_(added), search_graph_(!as_empty && has_names(graph)) {
        added.base = as_empty ? 0 : impl_of(graph)->slot_count();
    }

    int resolve(PyObject* name, int64_t* id) {
        if (search_graph_) {
            int found = lookup_id(graph_, name, id);
            if (found != 0) return found < 0 ? -1 : 0;
        }
        NewNodes& added = added_;
        Py_hash_t hash = -1;
        if (added.dict) {
            PyObject* value;
            int found = PyDict_GetItemRef(added.dict.get(), name, &value);
            if (found < 0) return -1;
            if (found) {
                *id = PyLong_AsLongLong(value);
                Py_DECREF(value);
                return 0;
            }
        } else {
            hash = PyObject_Hash(name);
            if (hash == -1) return -1;
            // The same test as a dict's: identity, or equal hashes and ==.
            for (size_t k = 0; k < added.names.size(); ++k) {
                PyObject* other = added.names[k].get();
                int same = other == name;
                if (!same && added.hashes[k] == hash) {
                    same = PyObject_RichCompareBool(other, name, Py_EQ);
                    if (same < 0) return -1;
                }
                if (same) {
                    *id = added.base + int64_t(k);
                    return 0;
                }
            }
        }
        int64_t new_id = added.base + int64_t(added.names.size());
        Ref id_object(PyLong_FromLongLong(new_id));
        if (!id_object) return -1;
        if (added.dict && PyDict_SetItem(added.dict.get(), name, id_object.get()) < 0) return -1;
        Ref held(Py_NewRef(name));
        added.names.push_back(std::move(held));
        added.ids.push_back(std::move(id_object));
        added.hashes.push_back(hash);
        if (!added.dict && added.names.size() > NewNodes::kFew && index_by_dict(added) < 0) return -1;
        *id = new_id;
        return 0;
    }

private:
    DiGraphObject* graph_;
    NewNodes& added_;
    bool search_graph_;
};

// Puts the new names into a non-empty name_to_id. On a failure it takes out
// again what it put in, with popitem(): a dict pops its entries in LIFO order
// without hashing or comparing a key, so the undo runs none of the names' code.
// A name that cannot be taken out keeps a node of its own, so that every id in
// name_to_id still names a live slot.
int insert_names(DiGraphObject* self, NewNodes& added) {
    Ref names(Py_NewRef(self->name_to_id));
    size_t n = added.names.size();
    size_t k = 0;
    for (; k < n; ++k) {
        PyObject* present;
        int found = PyDict_SetDefaultRef(names.get(), added.names[k].get(), added.ids[k].get(), &present);
        if (found < 0) break;
        Py_DECREF(present);
        if (found == 1) {
            // The name was resolved as new, yet now equals a node: its == or hash changed.
            PyErr_Format(PyExc_RuntimeError, "DiGraph name %R changed its hash or equality during the change",
                         added.names[k].get());
            break;
        }
    }
    if (k == n) return 0;
    PyObject* error = PyErr_GetRaisedException();
    size_t n_kept = k;
    while (n_kept > 0) {
        // A name taken out loses its id; the names themselves are released only
        // after the graph is consistent, as that can run code.
        Ref popped(PyObject_CallMethod(names.get(), "popitem", nullptr));
        if (!popped) {
            PyErr_Clear();
            break;
        }
        added.ids[--n_kept].reset();
    }
    GraphImpl* impl = impl_of(self);
    for (size_t i = 0; i < n_kept; ++i) impl->append_node(added.names[i].release());
    if (n_kept) ++self->version;
    PyErr_SetRaisedException(error);
    return -1;
}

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

class ColumnsView {
public:
    explicit ColumnsView(EdgeColumns& edges) noexcept : edges_(edges) {}
    size_t size() const noexcept { return edges_.size(); }
    size_t source(size_t i) const noexcept { return edges_.source[i]; }
    size_t target(size_t i) const noexcept { return edges_.target[i]; }
    double weight(size_t i) const noexcept { return edges_.weighted ? edges_.weight[i] : 1.0; }
    void prefetch(size_t i) const noexcept {
        __builtin_prefetch(&edges_.source[i]);
        if (edges_.weighted) __builtin_prefetch(&edges_.weight[i]);
    }
    void set_record(size_t i, int64_t record) noexcept {
        edges_.target[i] = record < 0 ? uint32_t(EdgeColumns::kLimit) : uint32_t(record);
    }
    int64_t record(size_t i) const noexcept {
        uint32_t r = edges_.target[i];
        return r == EdgeColumns::kLimit ? -1 : int64_t(r);
    }

private:
    EdgeColumns& edges_;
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

int commit(DiGraphObject* self, NewNodes& added, PendingEdges& edges) {
    PendingView view(edges);
    return commit(self, added, view);
}

int commit(DiGraphObject* self, NewNodes& added) {
    PendingEdges none;
    return commit(self, added, none);
}

// Swaps `next` in as the graph's contents and `names` (a new reference) in as its
// name_to_id, in place: the store stays where it is. The old ones come back in
// `next` and *old_names, to be released once the graph is consistent again.
void swap_contents(DiGraphObject* self, GraphContents& next, PyObject* names, PyObject** old_names) noexcept {
    GraphImpl* impl = impl_of(self);
    impl->contents.swap(next);
    impl->store.node_count = 0;
    impl->store.edge_count = 0;
    *old_names = self->name_to_id;
    self->name_to_id = names;
    ++self->version;
}

// Releasing the names can run any code, which finds the graph already consistent.
void release_old(GraphContents& old, PyObject* old_names) noexcept {
    for (NodeRecord* record : old.slots) {
        if (record) Py_DECREF(record->name);
    }
    old.slots.clear();
    Py_XDECREF(old_names);
}

int prepare_edges(DiGraphObject* self, PyObject* edges, bool as_empty, NewNodes& added,
                  PendingEdges& pending) {
    Resolver resolver(self, added, as_empty);
    Py_ssize_t n = PyTuple_GET_SIZE(edges);
    pending.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(edges, i);
        // A copy of a list item: the caller's code run below must not resize what is read.
        Ref fields(PyTuple_Check(item) ? Py_NewRef(item) : PySequence_Check(item) ? PySequence_Tuple(item)
                                                                                  : nullptr);
        if (!fields) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_TypeError, "edge %zd must be a (u, v) or (u, v, weight) sequence, not %.200s",
                             i, Py_TYPE(item)->tp_name);
            }
            return -1;
        }
        Py_ssize_t n_fields = PyTuple_GET_SIZE(fields.get());
        if (n_fields != 2 && n_fields != 3) {
            PyErr_Format(PyExc_ValueError, "edge %zd has %zd items; expected (u, v) or (u, v, weight)", i,
                         n_fields);
            return -1;
        }
        PendingEdge edge{0, 0, 1.0};
        if (n_fields == 3 && convert_weight(PyTuple_GET_ITEM(fields.get(), 2), &edge.weight) < 0) return -1;
        if (resolver.resolve(PyTuple_GET_ITEM(fields.get(), 0), &edge.source) < 0 ||
            resolver.resolve(PyTuple_GET_ITEM(fields.get(), 1), &edge.target) < 0) {
            return -1;
        }
        pending.push_back(edge);
    }
    return 0;
}

// Adds a bulk load. names are its distinct names (pairwise unequal) in order of
// first appearance, and the edges refer to them by that position.
int commit_positions(DiGraphObject* self, std::vector<Ref>& names, EdgeColumns& edges) {
    NewNodes added;
    added.base = impl_of(self)->slot_count();
    if (uint64_t(added.base) + names.size() >= EdgeColumns::kLimit) {
        PyErr_NoMemory();
        return -1;
    }
    ColumnsView view(edges);
    if (!has_names(self)) {
        Ref dict(PyDict_New());
        if (!dict) return -1;
        for (size_t i = 0; i < names.size(); ++i) {
            Ref id(PyLong_FromLongLong(added.base + int64_t(i)));
            if (!id || PyDict_SetItem(dict.get(), names[i].get(), id.get()) < 0) return -1;
        }
        added.names = std::move(names);
        added.dict = std::move(dict);
        if (added.base != 0) {
            for (uint32_t& id : edges.source) id += uint32_t(added.base);
            for (uint32_t& id : edges.target) id += uint32_t(added.base);
        }
        return commit(self, added, view);
    }
    std::vector<int64_t> id_at(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        int found = lookup_id(self, names[i].get(), &id_at[i]);
        if (found < 0) return -1;
        if (found == 0) {
            id_at[i] = added.base + int64_t(added.names.size());
            Ref id(PyLong_FromLongLong(id_at[i]));
            if (!id) return -1;
            added.ids.push_back(std::move(id));
            added.names.push_back(std::move(names[i]));
        }
    }
    for (uint32_t& id : edges.source) id = uint32_t(id_at[id]);
    for (uint32_t& id : edges.target) id = uint32_t(id_at[id]);
    return commit(self, added, view);
}

/* ------------------------------------------------------- bulk loading */

// The Python side of reading an edge list: the name objects, int() and float()
// for the spellings the reader leaves to them, and signals.
class EdgeListHost final : public edge_list::Host {
public:
    std::vector<Ref> names;

    edge_list::Verdict add_text_name(std::string_view token) override {
        Ref name(PyUnicode_DecodeUTF8(token.data(), Py_ssize_t(token.size()), "strict"));
        if (!name) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return edge_list::Verdict::failed;
            PyErr_Clear();
            return edge_list::Verdict::invalid;
        }
        names.push_back(std::move(name));
        return edge_list::Verdict::ok;
    }

    edge_list::Verdict add_int_name(int64_t value) override {
        Ref name(PyLong_FromLongLong(value));
        if (!name) return edge_list::Verdict::failed;
        names.push_back(std::move(name));
        return edge_list::Verdict::ok;
    }

    // int() also takes underscores, non-ASCII digits and values beyond 64 bits.
    edge_list::Verdict odd_int_name(std::string_view token, int64_t fresh, int64_t* value,
                                    int64_t* position) override {
        Ref text(PyUnicode_DecodeUTF8(token.data(), Py_ssize_t(token.size()), "strict"));
        Ref number(text ? PyLong_FromUnicodeObject(text.get(), 10) : nullptr);
        if (!number) return invalid_if(PyExc_ValueError);
        int overflow;
        long long small = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
        if (!overflow) {
            *value = small;
            *position = -1;
            return edge_list::Verdict::ok;
        }
        if (!big_positions_) {
            big_positions_.reset(PyDict_New());
            if (!big_positions_) return edge_list::Verdict::failed;
        }
        PyObject* known;
        int found = PyDict_GetItemRef(big_positions_.get(), number.get(), &known);
        if (found < 0) return edge_list::Verdict::failed;
        if (found) {
            *position = PyLong_AsLongLong(known);
            Py_DECREF(known);
            return edge_list::Verdict::ok;
        }
        Ref stored(PyLong_FromLongLong(fresh));
        if (!stored || PyDict_SetItem(big_positions_.get(), number.get(), stored.get()) < 0) {
            return edge_list::Verdict::failed;
        }
        names.push_back(std::move(number));
        *position = fresh;
        return edge_list::Verdict::ok;
    }

    edge_list::Verdict parse_weight(std::string_view token, double* weight) override {
        // PyOS_string_to_double is what float() uses, so the values agree bit for bit.
        if (token.size() < 64 && token.find('\0') == std::string_view::npos) {
            char text[64];
            std::memcpy(text, token.data(), token.size());
            text[token.size()] = '\0';
            double value = PyOS_string_to_double(text, nullptr, nullptr);
            if (!(value == -1.0 && PyErr_Occurred())) {
                *weight = value;
                return edge_list::Verdict::ok;
            }
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return edge_list::Verdict::failed;
            PyErr_Clear();
        }
        // float() also takes underscores, surrounding Unicode spaces and non-ASCII digits.
        Ref text(PyUnicode_DecodeUTF8(token.data(), Py_ssize_t(token.size()), "strict"));
        Ref number(text ? PyFloat_FromString(text.get()) : nullptr);
        if (!number) return invalid_if(PyExc_ValueError);
        *weight = PyFloat_AS_DOUBLE(number.get());
        return edge_list::Verdict::ok;
    }

    void release() noexcept override { thread_ = PyEval_SaveThread(); }
    void reacquire() noexcept override { PyEval_RestoreThread(thread_); }
    // Runs the Python signal handlers: Ctrl-C stops a long read.
    bool poll() override { return PyErr_CheckSignals() == 0; }

    // The caller's progress(done, total); total is None for a pipe.
    PyObject* progress_callback = nullptr;  // borrowed from the call's arguments
    bool progress(uint64_t done, int64_t total) override {
        Ref shown_done(PyLong_FromUnsignedLongLong(done));
        Ref shown_total(total < 0 ? Py_NewRef(Py_None) : PyLong_FromLongLong(total));
        if (!shown_done || !shown_total) return false;
        PyObject* call_args[] = {shown_done.get(), shown_total.get()};
        Ref result(PyObject_Vectorcall(progress_callback, call_args, 2, nullptr));
        return bool(result);
    }

private:
    // Invalid text (the reader names the line) for `expected`, a failure otherwise.
    static edge_list::Verdict invalid_if(PyObject* expected) {
        if (!PyErr_ExceptionMatches(expected) && !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            return edge_list::Verdict::failed;
        }
        PyErr_Clear();
        return edge_list::Verdict::invalid;
    }

    Ref big_positions_;  // ints beyond 64 bits -> position
    PyThreadState* thread_ = nullptr;
};

// Raises what the reader reports about the file shown as path.
void raise_read_error(const edge_list::Error& error, PyObject* path) {
    using Kind = edge_list::Error::Kind;
    switch (error.kind) {
    case Kind::host:
        break;
    case Kind::line: {
        if (!error.has_token) {
            PyErr_Format(PyExc_ValueError, "%U, line %lld: %s", path, (long long)error.line, error.message.c_str());
            break;
        }
        Py_ssize_t size = Py_ssize_t(error.token.size());
        Ref shown(error.token_as_bytes ? PyBytes_FromStringAndSize(error.token.data(), size)
                                       : PyUnicode_DecodeUTF8(error.token.data(), size, "backslashreplace"));
        if (shown) {
            PyErr_Format(PyExc_ValueError, "%U, line %lld: %s %R", path, (long long)error.line, error.message.c_str(),
                         shown.get());
        }
        break;
    }
    case Kind::system:
        errno = error.error_number;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        break;
    case Kind::gzip: {
        // One message naming the file once; strerror holds the rest of it, for
        // callers that add the name themselves.
        Ref exception(PyObject_CallFunction(PyExc_OSError, "N", PyUnicode_FromFormat("%U: %s", path,
                                                                                     error.message.c_str())));
        Ref reason(exception ? PyUnicode_FromString(error.message.c_str()) : nullptr);
        if (reason && PyObject_SetAttrString(exception.get(), "strerror", reason.get()) == 0) {
            PyErr_SetObject(PyExc_OSError, exception.get());
        }
        break;
    }
    case Kind::none:
        PyErr_SetString(PyExc_SystemError, "edge-list reader failed without saying why");
        break;
    }
}

int read_arrays(PyObject* sources, PyObject* targets, PyObject* weights, std::vector<Ref>& names,
                EdgeColumns& edges) {
    NumberColumn source_ids, target_ids, edge_weights;
    bool weighted = weights && weights != Py_None;
    if (source_ids.get(sources, "sources", true) < 0 || target_ids.get(targets, "targets", true) < 0 ||
        (weighted && edge_weights.get(weights, "weights", false) < 0)) {
        return -1;
    }
    Py_ssize_t n = source_ids.size();
    if (target_ids.size() != n || (weighted && edge_weights.size() != n)) {
        PyErr_Format(PyExc_ValueError, "sources, targets and weights differ in length (%zd, %zd and %zd)", n,
                     target_ids.size(), weighted ? edge_weights.size() : n);
        return -1;
    }
    IntPositions positions;
    edges.resize(size_t(n), weighted);
    auto position = [&](int64_t value, uint32_t* out) {
        bool inserted;
        *out = EdgeColumns::narrow(positions.find_or_insert(value, int64_t(names.size()), &inserted));
        if (!inserted) return 0;
        Ref name(PyLong_FromLongLong(value));
        if (!name) return -1;
        names.push_back(std::move(name));
        return 0;
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (position(source_ids.id_at(i), &edges.source[size_t(i)]) < 0 ||
            position(target_ids.id_at(i), &edges.target[size_t(i)]) < 0) {
            return -1;
        }
        if (weighted) edges.weight[size_t(i)] = edge_weights.weight_at(i);
    }
    return 0;
}

/* ------------------------------------------------------- DiNode */

PyObject* handle_graph_get(PyObject* graph) { return Py_NewRef(graph); }

int node_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(reinterpret_cast<DiNodeObject*>(op)->graph);
    return 0;
}

void node_dealloc(PyObject* op) {
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(reinterpret_cast<DiNodeObject*>(op)->graph);
    type->tp_free(op);
    Py_DECREF(type);
}

NodeRecord* node_resolve(DiNodeObject* self) {
    NodeRecord* record = impl_of(as_graph(self->graph))->node(self->id);
    if (!record) {
        PyErr_Format(PyExc_RuntimeError, "DiNode: the node with id %lld has been removed from its graph",
                     (long long)self->id);
    }
    return record;
}

PyObject* node_get_name(PyObject* op, void*) {
    ReadGuard guard(as_graph(reinterpret_cast<DiNodeObject*>(op)->graph));
    NodeRecord* record = node_resolve(reinterpret_cast<DiNodeObject*>(op));
    return record ? Py_NewRef(record->name) : nullptr;
}

PyObject* node_get_id(PyObject* op, void*) {
    auto* self = reinterpret_cast<DiNodeObject*>(op);
    ReadGuard guard(as_graph(self->graph));
    return node_resolve(self) ? PyLong_FromLongLong(self->id) : nullptr;
}

PyObject* node_get_graph(PyObject* op, void*) {
    return handle_graph_get(reinterpret_cast<DiNodeObject*>(op)->graph);
}

PyGetSetDef node_getset[] = {
    {"name", node_get_name, nullptr, PyDoc_STR("The node's name."), nullptr},
    {"id", node_get_id, nullptr, PyDoc_STR("The node's id: the index of its slot."), nullptr},
    {"graph", node_get_graph, nullptr, PyDoc_STR("The DiGraph of the node."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* node_repr(PyObject* op) {
    auto* self = reinterpret_cast<DiNodeObject*>(op);
    ReadGuard guard(as_graph(self->graph));
    NodeRecord* record = impl_of(as_graph(self->graph))->node(self->id);
    if (!record) return PyUnicode_FromFormat("<DiNode id=%lld, removed>", (long long)self->id);
    Ref name(Py_NewRef(record->name));  // repr() may run code that removes the node
    return PyUnicode_FromFormat("<DiNode %R id=%lld>", name.get(), (long long)self->id);
}

PyType_Slot node_slots[] = {
    {Py_tp_doc, (void*)PyDoc_STR(
        "A handle on one node of a DiGraph, made by DiGraph.node().\n\n"
        "It keeps its graph alive and finds the node by id at each attribute\n"
        "read; once the node is removed, reading name or id raises RuntimeError.")},
    {Py_tp_traverse, (void*)node_traverse},
    {Py_tp_dealloc, (void*)node_dealloc},
    {Py_tp_getset, node_getset},
    {Py_tp_repr, (void*)node_repr},
    {0, nullptr},
};

PyType_Spec node_spec = {
    "norvane.di_graph.DiNode", sizeof(DiNodeObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    node_slots,
};

/* ------------------------------------------------------- DiEdge */

int edge_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(reinterpret_cast<DiEdgeObject*>(op)->graph);
    return 0;
}

void edge_dealloc(PyObject* op) {
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(reinterpret_cast<DiEdgeObject*>(op)->graph);
    type->tp_free(op);
    Py_DECREF(type);
}

EdgeRecord* edge_resolve(DiEdgeObject* self) {
    EdgeRecord* edge = impl_of(as_graph(self->graph))->find_edge(self->source, self->target);
    if (!edge) {
        PyErr_Format(PyExc_RuntimeError, "DiEdge: the edge from id %lld to id %lld has been removed from its graph",
                     (long long)self->source, (long long)self->target);
    }
    return edge;
}

PyObject* edge_end_name(DiEdgeObject* self, int64_t id) {
    ReadGuard guard(as_graph(self->graph));
    if (!edge_resolve(self)) return nullptr;
    return Py_NewRef(impl_of(as_graph(self->graph))->node(id)->name);
}

PyObject* edge_get_source(PyObject* op, void*) {
    auto* self = reinterpret_cast<DiEdgeObject*>(op);
    return edge_end_name(self, self->source);
}

PyObject* edge_get_target(PyObject* op, void*) {
    auto* self = reinterpret_cast<DiEdgeObject*>(op);
    return edge_end_name(self, self->target);
}

PyObject* edge_get_weight(PyObject* op, void*) {
    ReadGuard guard(as_graph(reinterpret_cast<DiEdgeObject*>(op)->graph));
    EdgeRecord* edge = edge_resolve(reinterpret_cast<DiEdgeObject*>(op));
    return edge ? PyFloat_FromDouble(edge->weight) : nullptr;
}

PyObject* edge_get_graph(PyObject* op, void*) {
    return handle_graph_get(reinterpret_cast<DiEdgeObject*>(op)->graph);
}

PyGetSetDef edge_getset[] = {
    {"source", edge_get_source, nullptr, PyDoc_STR("The name of the edge's source."), nullptr},
    {"target", edge_get_target, nullptr, PyDoc_STR("The name of the edge's target."), nullptr},
    {"weight", edge_get_weight, nullptr, PyDoc_STR("The edge's weight, a float."), nullptr},
    {"graph", edge_get_graph, nullptr, PyDoc_STR("The DiGraph of the edge."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* edge_repr(PyObject* op) {
    auto* self = reinterpret_cast<DiEdgeObject*>(op);
    ReadGuard guard(as_graph(self->graph));
    GraphImpl* impl = impl_of(as_graph(self->graph));
    EdgeRecord* edge = impl->find_edge(self->source, self->target);
    if (!edge) {
        return PyUnicode_FromFormat("<DiEdge id=%lld -> id=%lld, removed>", (long long)self->source,
                                    (long long)self->target);
    }
    // Strong references first: repr() may run code that removes the edge.
    Ref source(Py_NewRef(impl->node(self->source)->name));
    Ref target(Py_NewRef(impl->node(self->target)->name));
    Ref weight(PyFloat_FromDouble(edge->weight));
    if (!weight) return nullptr;
    return PyUnicode_FromFormat("<DiEdge %R -> %R weight=%R>", source.get(), target.get(), weight.get());
}

PyType_Slot edge_slots[] = {
    {Py_tp_doc, (void*)PyDoc_STR(
        "A handle on one edge of a DiGraph, made by DiGraph.edge().\n\n"
        "It keeps its graph alive and finds the edge by its end points at each\n"
        "attribute read; once the edge is removed, reading source, target or\n"
        "weight raises RuntimeError.")},
    {Py_tp_traverse, (void*)edge_traverse},
    {Py_tp_dealloc, (void*)edge_dealloc},
    {Py_tp_getset, edge_getset},
    {Py_tp_repr, (void*)edge_repr},
    {0, nullptr},
};

PyType_Spec edge_spec = {
    "norvane.di_graph.DiEdge", sizeof(DiEdgeObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    edge_slots,
};

// Iterates a graph's names: a view iterator of the node kind (below).
PyObject* node_iterator(PyObject* graph);

/* ------------------------------------------------------- DiGraph */

PyObject* graph_new(PyTypeObject* type, PyObject*, PyObject*) {
    Ref op(type->tp_alloc(type, 0));
    if (!op) return nullptr;
    auto* impl = new (std::nothrow) GraphImpl();
    if (!impl) return PyErr_NoMemory();
    DiGraphObject* self = as_graph(op.get());
    self->store = &impl->store;
    self->name_to_id = Py_NewRef(Py_None);
    self->weakreflist = nullptr;
    self->version = 0;
    return op.release();
}

// The conversion to call for a graph or table of another library given where
// edges are expected, or null. Iterating one would give its nodes or column
// labels, and two-letter names would even pass for (u, v) pairs.
const char* conversion_for(PyObject* edges) {
    if (PyList_CheckExact(edges) || PyTuple_CheckExact(edges)) return nullptr;
    struct Known {
        const char* package;  // the module is this one or one inside it
        const char* type_name;
        const char* conversion;
    };
    static const Known known[] = {
        {"networkx", "Graph", "DiGraph.from_networkx(G)"},
        {"networkx", "DiGraph", "DiGraph.from_networkx(G)"},
        {"networkx", "MultiGraph", "DiGraph.from_networkx(G)"},
        {"networkx", "MultiDiGraph", "DiGraph.from_networkx(G)"},
        {"pandas", "DataFrame", "DiGraph.from_pandas_edgelist(df, source, target, weight)"},
        {"scipy.sparse", "", "DiGraph.from_scipy_sparse(A)"},
    };
    PyObject* mro = Py_TYPE(edges)->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* type = PyTuple_GET_ITEM(mro, i);
        Ref module(PyObject_GetAttrString(type, "__module__"));
        const char* module_name = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
        if (!module_name) {
            PyErr_Clear();
            continue;
        }
        const char* type_name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
        if (const char* dot = std::strrchr(type_name, '.')) type_name = dot + 1;
        for (const Known& k : known) {
            size_t n = std::strlen(k.package);
            if (std::strncmp(module_name, k.package, n) == 0 && (module_name[n] == '\0' || module_name[n] == '.') &&
                (!*k.type_name || std::strcmp(type_name, k.type_name) == 0)) {
                return k.conversion;
            }
        }
    }
    return nullptr;
}

// TypeError for edges that are another library's graph or table; 0 otherwise.
int refuse_foreign_edges(PyObject* edges, const char* fname) {
    const char* conversion = conversion_for(edges);
    if (!conversion) return 0;
    PyErr_Format(PyExc_TypeError,
                 "%s: edges must be an iterable of (u, v) or (u, v, weight) items, not %T; "
                 "convert it with %s",
                 fname, edges, conversion);
    return -1;
}

int graph_init(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"edges", nullptr};
    PyObject* edges = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:DiGraph", const_cast<char**>(keywords), &edges)) return -1;
    return shielded([&]() -> int {
        DiGraphObject* self = as_graph(op);
        ChangeGuard guard(self);
        if (!guard.acquire()) return -1;
        NewNodes added;
        PendingEdges pending;
        if (edges != Py_None) {
            if (refuse_foreign_edges(edges, "DiGraph()") < 0) return -1;
            Ref items(PySequence_Tuple(edges));
            if (!items || prepare_edges(self, items.get(), true, added, pending) < 0) return -1;
        }
        // Everything that can fail comes before the graph is emptied.
        GraphContents next;
        BulkPlan plan;
        bool bulk;
        if (!reserve_change(next, 0, added.names.size(), pending.size(), plan, &bulk)) {
            PyErr_NoMemory();
            return -1;
        }
        if (!added.dict && index_by_dict(added) < 0) return -1;
        PyObject* old_names;
        swap_contents(self, next, added.dict.release(), &old_names);
        PendingView view(pending);
        apply(self, added, view, bulk ? &plan : nullptr);
        release_old(next, old_names);
        return 0;
    });
}

int graph_clear_refs(PyObject* op) {
    DiGraphObject* self = as_graph(op);
    if (!self->store) {
        Py_CLEAR(self->name_to_id);
        return 0;
    }
    GraphContents old;
    PyObject* old_names;
    swap_contents(self, old, Py_NewRef(Py_None), &old_names);
    release_old(old, old_names);
    return 0;
}

int graph_traverse(PyObject* op, visitproc visit, void* arg) {
    DiGraphObject* self = as_graph(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->name_to_id);
    if (self->store) {
        for (NodeRecord* record : impl_of(self)->contents.slots) {
            if (record) Py_VISIT(record->name);
        }
    }
    return 0;
}

void graph_dealloc(PyObject* op) {
    DiGraphObject* self = as_graph(op);
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    if (self->weakreflist) PyObject_ClearWeakRefs(op);
    graph_clear_refs(op);
    if (self->store) {
        delete impl_of(self);
        self->store = nullptr;
    }
    Py_CLEAR(self->name_to_id);
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject* graph_get_slot_count(PyObject* op, void*) {
    ReadGuard guard(as_graph(op));
    return PyLong_FromLongLong(impl_of(as_graph(op))->slot_count());
}

// The views, defined with their types further down.
PyObject* graph_get_nodes(PyObject* op, void*);
PyObject* graph_get_edges(PyObject* op, void*);
PyObject* graph_get_out_degree(PyObject* op, void*);
PyObject* graph_get_in_degree(PyObject* op, void*);

PyGetSetDef graph_getset[] = {
    {"nodes", graph_get_nodes, nullptr,
     PyDoc_STR("The nodes: a view that iterates the names in id order and answers\n"
               "len() and `in`. nodes() gives a new list of the names, as it always\n"
               "has; nodes(data=True) gives (name, {}) pairs."),
     nullptr},
    {"edges", graph_get_edges, nullptr,
     PyDoc_STR("The edges: a view that iterates (u, v) pairs by source in id order,\n"
               "each source's in out-list order, and answers len(), `(u, v) in` and\n"
               "edges[u, v] ({'weight': w}). Called, it gives a new list: edges()\n"
               "(u, v, weight) triples as it always has; with any argument, as\n"
               "networkx does: edges(data=False) pairs, edges(data=True)\n"
               "(u, v, {'weight': w}), edges(data='weight') (u, v, w), and\n"
               "edges(nbunch) only the out-edges of a node or of the nodes of an\n"
               "iterable."),
     nullptr},
    {"out_degree", graph_get_out_degree, nullptr,
     PyDoc_STR("Out-degrees: out_degree(name) is the number of edges out of name (a\n"
               "self-loop counts); out_degree() and out_degree itself are views of\n"
               "(name, degree) pairs in id order, with out_degree[name].\n"
               "weight='weight' sums the weights in out-list order instead."),
     nullptr},
    {"in_degree", graph_get_in_degree, nullptr,
     PyDoc_STR("In-degrees: in_degree(name) is the number of edges into name (a\n"
               "self-loop counts); in_degree() and in_degree itself are views of\n"
               "(name, degree) pairs in id order, with in_degree[name].\n"
               "weight='weight' sums the weights in in-list order instead."),
     nullptr},
    {"slot_count", graph_get_slot_count, nullptr,
     PyDoc_STR("Number of node slots, the empty slots of removed nodes included:\n"
               "one more than the largest id given so far."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef graph_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(DiGraphObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* graph_repr(PyObject* op) {
    ReadGuard guard(as_graph(op));
    GraphImpl* impl = impl_of(as_graph(op));
    Ref type_name(PyType_GetName(Py_TYPE(op)));
    if (!type_name) return nullptr;
    return PyUnicode_FromFormat("<%U with %lld nodes and %lld edges>", type_name.get(),
                                (long long)impl->store.node_count, (long long)impl->store.edge_count);
}

Py_ssize_t graph_length(PyObject* op) {
    ReadGuard guard(as_graph(op));
    return Py_ssize_t(impl_of(as_graph(op))->store.node_count);
}

int graph_contains(PyObject* op, PyObject* name) {
    ReadGuard guard(as_graph(op));
    int64_t id;
    return lookup_id(as_graph(op), name, &id);
}

PyObject* graph_iter(PyObject* op) {
    return node_iterator(op);
}

PyObject* graph_add_node(PyObject* op, PyObject* name) {
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        NewNodes added;
        int64_t id;
        if (Resolver(self, added, false).resolve(name, &id) < 0 || commit(self, added) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* graph_add_nodes_from(PyObject* op, PyObject* names) {
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        Ref items(PySequence_Tuple(names));
        if (!items) return nullptr;
        NewNodes added;
        Resolver resolver(self, added, false);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            int64_t id;
            if (resolver.resolve(PyTuple_GET_ITEM(items.get(), i), &id) < 0) return nullptr;
        }
        if (commit(self, added) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* graph_add_edge(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"u", "v", "weight"};
    PyObject* arg[3];
    if (bind_args("add_edge", params, 3, 2, 3, 2, args, nargs, kwnames, arg) < 0) return nullptr;
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        PendingEdges pending(1, PendingEdge{0, 0, 1.0});
        if (arg[2] && convert_weight(arg[2], &pending[0].weight) < 0) return nullptr;
        NewNodes added;
        Resolver resolver(self, added, false);
        if (resolver.resolve(arg[0], &pending[0].source) < 0 || resolver.resolve(arg[1], &pending[0].target) < 0 ||
            commit(self, added, pending) < 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* graph_add_edges_from(PyObject* op, PyObject* edges) {
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        if (refuse_foreign_edges(edges, "add_edges_from()") < 0) return nullptr;
        Ref items(PySequence_Tuple(edges));
        if (!items) return nullptr;
        NewNodes added;
        PendingEdges pending;
        if (prepare_edges(self, items.get(), false, added, pending) < 0 || commit(self, added, pending) < 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* graph_add_edges_from_arrays(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"sources", "targets", "weights"};
    PyObject* arg[3];
    if (bind_args("add_edges_from_arrays", params, 3, 0, 3, 2, args, nargs, kwnames, arg) < 0) return nullptr;
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        std::vector<Ref> names;
        EdgeColumns edges;
        if (read_arrays(arg[0], arg[1], arg[2], names, edges) < 0 || commit_positions(self, names, edges) < 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// cls() for the classmethods, checked to be a DiGraph.
PyObject* make_graph(PyObject* cls, const char* fname) {
    ModuleState* state = state_of(reinterpret_cast<PyTypeObject*>(cls));
    if (!state) return nullptr;
    Ref graph(PyObject_CallNoArgs(cls));
    if (graph && !PyObject_TypeCheck(graph.get(), state->graph_type)) {
        PyErr_Format(PyExc_TypeError, "%s(): %.200s() returned %.200s, not a DiGraph", fname,
                     reinterpret_cast<PyTypeObject*>(cls)->tp_name, Py_TYPE(graph.get())->tp_name);
        return nullptr;
    }
    return graph.release();
}

PyObject* graph_from_arrays(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"sources", "targets", "weights", "duplicates"};
    PyObject* arg[4];
    if (bind_args("from_arrays", params, 4, 0, 3, 2, args, nargs, kwnames, arg) < 0) return nullptr;
    Duplicates duplicates;
    if (parse_duplicates(arg[3], &duplicates) < 0) return nullptr;
    return shielded([&]() -> PyObject* {
        std::vector<Ref> names;
        EdgeColumns edges;
        if (read_arrays(arg[0], arg[1], arg[2], names, edges) < 0) return nullptr;
        if (duplicates == Duplicates::kSum) sum_duplicate_edges(edges);
        Ref graph(make_graph(cls, "from_arrays"));
        if (!graph) return nullptr;
        DiGraphObject* self = as_graph(graph.get());
        ChangeGuard guard(self);
        if (!guard.acquire() || commit_positions(self, names, edges) < 0) return nullptr;
        return graph.release();
    });
}

}  // namespace

// For the conversions (graph_convert.hpp).
PyObject* graph_from_columns(PyObject* cls, const char* fname, PyObject* names, EdgeColumns& edges,
                             Duplicates duplicates) {
    return shielded([&]() -> PyObject* {
        const Py_ssize_t n_names = PyList_GET_SIZE(names);
        for (size_t i = 0; i < edges.size(); ++i) {
            if (edges.source[i] >= uint64_t(n_names) || edges.target[i] >= uint64_t(n_names)) {
                PyErr_Format(PyExc_SystemError, "%s(): edge %zu names no node", fname, i);
                return nullptr;
            }
        }
        std::vector<Ref> held;
        held.reserve(size_t(n_names));
        for (Py_ssize_t i = 0; i < n_names; ++i) held.emplace_back(Py_NewRef(PyList_GET_ITEM(names, i)));
        if (duplicates == Duplicates::kSum) sum_duplicate_edges(edges);
        Ref graph(make_graph(cls, fname));
        if (!graph) return nullptr;
        DiGraphObject* self = as_graph(graph.get());
        {
            ChangeGuard guard(self);
            if (!guard.acquire() || commit_positions(self, held, edges) < 0) return nullptr;
        }
        // Names that are equal to each other would share one entry of name_to_id.
        if (impl_of(self)->store.node_count != Py_ssize_t(n_names) ||
            (n_names && PyDict_GET_SIZE(self->name_to_id) != n_names)) {
            PyErr_Format(PyExc_ValueError, "%s(): two node names compare equal", fname);
            return nullptr;
        }
        return graph.release();
    });
}

PyObject* graph_from_positions(PyObject* cls, const char* fname, PyObject* names, const uint32_t* sources,
                               const uint32_t* targets, const double* weights, size_t n_edges,
                               Duplicates duplicates) {
    return shielded([&]() -> PyObject* {
        EdgeColumns edges;
        edges.resize(n_edges, weights != nullptr);
        if (n_edges) {
            std::memcpy(edges.source.data(), sources, n_edges * sizeof(uint32_t));
            std::memcpy(edges.target.data(), targets, n_edges * sizeof(uint32_t));
            if (weights) std::memcpy(edges.weight.data(), weights, n_edges * sizeof(double));
        }
        return graph_from_columns(cls, fname, names, edges, duplicates);
    });
}

namespace {

// to_networkx() reads the records while it runs the names' hash and ==.
PyObject* graph_to_networkx_method(PyObject* op, PyObject*) {
    ReadGuard guard(as_graph(op));
    return graph_to_networkx(op, nullptr);
}

// The UTF-8 text of an optional str argument; false with an exception set.
bool text_argument(PyObject* value, const char* what, std::string* out) {
    if (value == Py_None) return true;
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str or None, not %.200s", what, Py_TYPE(value)->tp_name);
        return false;
    }
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return false;
    if (size == 0) {
        PyErr_Format(PyExc_ValueError, "%s must not be empty", what);
        return false;
    }
    out->assign(text, size_t(size));
    return true;
}

// Seconds between two calls of read_edgelist()'s progress callback.
constexpr double kProgressInterval = 0.1;

PyObject* graph_read_edgelist(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"path", "nodetype", "comments", "delimiter", "progress"};
    PyObject* arg[5];
    if (bind_args("read_edgelist", params, 5, 0, 1, 1, args, nargs, kwnames, arg) < 0) return nullptr;
    return shielded([&]() -> PyObject* {
        edge_list::Format format;
        PyObject* nodetype = arg[1] ? arg[1] : reinterpret_cast<PyObject*>(&PyUnicode_Type);
        if (nodetype == reinterpret_cast<PyObject*>(&PyLong_Type)) {
            format.int_names = true;
        } else if (nodetype != reinterpret_cast<PyObject*>(&PyUnicode_Type)) {
            PyErr_Format(PyExc_ValueError, "nodetype must be str or int, not %R", nodetype);
            return nullptr;
        }
        if (!arg[2]) {
            format.comments = "#";
        } else if (!text_argument(arg[2], "comments", &format.comments)) {
            return nullptr;
        }
        if (arg[3] && !text_argument(arg[3], "delimiter", &format.delimiter)) return nullptr;
        PyObject* progress = arg[4] == Py_None ? nullptr : arg[4];
        if (progress && !PyCallable_Check(progress)) {
            PyErr_Format(PyExc_TypeError, "progress must be callable or None, not %.200s", Py_TYPE(progress)->tp_name);
            return nullptr;
        }

        PyObject* converted = nullptr;
        if (!PyUnicode_FSConverter(arg[0], &converted)) return nullptr;
        Ref path(converted);
        std::string_view path_bytes(PyBytes_AS_STRING(converted), size_t(PyBytes_GET_SIZE(converted)));
        Ref shown_path(PyUnicode_DecodeFSDefaultAndSize(path_bytes.data(), Py_ssize_t(path_bytes.size())));
        if (!shown_path) return nullptr;

        EdgeListHost host;
        edge_list::Reader reader(format, host);
        if (progress) {
            host.progress_callback = progress;
            reader.report_progress(kProgressInterval);
        }
        edge_list::Error error;
        if (!reader.read_path(path_bytes.data(), &error)) {
            raise_read_error(error, shown_path.get());
            return nullptr;
        }

        Ref graph(make_graph(cls, "read_edgelist"));
        if (!graph) return nullptr;
        DiGraphObject* self = as_graph(graph.get());
        ChangeGuard guard(self);
        if (!guard.acquire() || commit_positions(self, host.names, reader.edges()) < 0) return nullptr;
        return graph.release();
    });
}

PyObject* graph_remove_node(PyObject* op, PyObject* name) {
    DiGraphObject* self = as_graph(op);
    Ref removed_name;  // released last, once the graph is consistent again
    {
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        int64_t id;
        if (require_id(self, name, &id) < 0) return nullptr;
        GraphImpl* impl = impl_of(self);
        if (PyDict_DelItem(self->name_to_id, impl->node(id)->name) < 0) return nullptr;
        removed_name.reset(impl->remove_node(id));
        ++self->version;
    }
    Py_RETURN_NONE;
}

// The edge u -> v, or null: with an exception set if either lookup failed.
EdgeRecord* find_named_edge(DiGraphObject* self, PyObject* u, PyObject* v, int64_t* source, int64_t* target) {
    int found_u = lookup_id(self, u, source);
    if (found_u < 0) return nullptr;
    int found_v = lookup_id(self, v, target);
    if (found_v <= 0 || found_u == 0) return nullptr;
    return impl_of(self)->find_edge(*source, *target);
}

void set_edge_key_error(PyObject* u, PyObject* v) {
    Ref key(PyTuple_Pack(2, u, v));
    if (key) set_key_error(key.get());
}

PyObject* graph_remove_edge(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    if (check_nargs("remove_edge", nargs, 2) < 0) return nullptr;
    DiGraphObject* self = as_graph(op);
    ChangeGuard guard(self);
    if (!guard.acquire()) return nullptr;
    int64_t source, target;
    EdgeRecord* edge = find_named_edge(self, args[0], args[1], &source, &target);
    if (!edge) {
        if (!PyErr_Occurred()) set_edge_key_error(args[0], args[1]);
        return nullptr;
    }
    impl_of(self)->remove_edge(edge);
    ++self->version;
    Py_RETURN_NONE;
}

PyObject* graph_has_node(PyObject* op, PyObject* name) {
    int found = graph_contains(op, name);
    return found < 0 ? nullptr : PyBool_FromLong(found);
}

PyObject* graph_has_edge(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    if (check_nargs("has_edge", nargs, 2) < 0) return nullptr;
    ReadGuard guard(as_graph(op));
    int64_t source, target;
    EdgeRecord* edge = find_named_edge(as_graph(op), args[0], args[1], &source, &target);
    if (!edge && PyErr_Occurred()) return nullptr;
    return PyBool_FromLong(edge != nullptr);
}

PyObject* graph_number_of_nodes(PyObject* op, PyObject*) {
    ReadGuard guard(as_graph(op));
    return PyLong_FromLongLong(impl_of(as_graph(op))->store.node_count);
}

PyObject* graph_number_of_edges(PyObject* op, PyObject*) {
    ReadGuard guard(as_graph(op));
    return PyLong_FromLongLong(impl_of(as_graph(op))->store.edge_count);
}

PyObject* neighbor_names(PyObject* op, PyObject* name, bool out) {
    DiGraphObject* self = as_graph(op);
    ReadGuard guard(self);
    int64_t id;
    if (require_id(self, name, &id) < 0) return nullptr;
    GraphImpl* impl = impl_of(self);
    NodeRecord* record = impl->node(id);
    Ref list(PyList_New(Py_ssize_t(out ? record->out_degree : record->in_degree)));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    if (out) {
        for (EdgeRecord* edge = record->out_edges; edge; edge = edge->next_out) {
            PyList_SET_ITEM(list.get(), i++, Py_NewRef(impl->node(edge->target)->name));
        }
    } else {
        for (EdgeRecord* edge = record->in_edges; edge; edge = edge->next_in) {
            PyList_SET_ITEM(list.get(), i++, Py_NewRef(impl->node(edge->source)->name));
        }
    }
    return list.release();
}

PyObject* graph_successors(PyObject* op, PyObject* name) { return neighbor_names(op, name, true); }

PyObject* graph_predecessors(PyObject* op, PyObject* name) { return neighbor_names(op, name, false); }

PyObject* graph_node(PyObject* op, PyObject* name) {
    DiGraphObject* self = as_graph(op);
    ReadGuard guard(self);
    ModuleState* state = state_of(Py_TYPE(op));
    int64_t id;
    if (!state || require_id(self, name, &id) < 0) return nullptr;
    PyTypeObject* type = state->node_type;
    auto* handle = reinterpret_cast<DiNodeObject*>(type->tp_alloc(type, 0));
    if (!handle) return nullptr;
    handle->graph = Py_NewRef(op);
    handle->id = id;
    return reinterpret_cast<PyObject*>(handle);
}

PyObject* graph_edge(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    if (check_nargs("edge", nargs, 2) < 0) return nullptr;
    DiGraphObject* self = as_graph(op);
    ReadGuard guard(self);
    ModuleState* state = state_of(Py_TYPE(op));
    if (!state) return nullptr;
    int64_t source, target;
    if (!find_named_edge(self, args[0], args[1], &source, &target)) {
        if (!PyErr_Occurred()) set_edge_key_error(args[0], args[1]);
        return nullptr;
    }
    PyTypeObject* type = state->edge_type;
    auto* handle = reinterpret_cast<DiEdgeObject*>(type->tp_alloc(type, 0));
    if (!handle) return nullptr;
    handle->graph = Py_NewRef(op);
    handle->source = source;
    handle->target = target;
    return reinterpret_cast<PyObject*>(handle);
}

PyObject* graph_id_of(PyObject* op, PyObject* name) {
    ReadGuard guard(as_graph(op));
    int64_t id;
    if (require_id(as_graph(op), name, &id) < 0) return nullptr;
    return PyLong_FromLongLong(id);
}

PyObject* graph_clear(PyObject* op, PyObject*) {
    DiGraphObject* self = as_graph(op);
    GraphContents old;
    PyObject* old_names;
    {
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        PyObject* names = PyDict_New();
        if (!names) return nullptr;
        swap_contents(self, old, names, &old_names);
    }
    // Unguarded: code run by releasing the old names finds an empty graph it may change.
    release_old(old, old_names);
    Py_RETURN_NONE;
}

/* ------------------------------------------------------- copies and pickling */

// A graph's contents held apart from any graph: names by slot (null for an
// empty slot) and the edges in list_order().
struct GraphSnapshot {
    std::vector<Ref> slot_names;
    PendingEdges edges;
};

// Runs no Python code. keep, if given, selects the slots (one entry per slot);
// the snapshot then ends at its last kept slot.
void take_snapshot(const GraphImpl& impl, GraphSnapshot& snapshot, bool reversed, const std::vector<char>* keep) {
    const NodeSlots& slots = impl.contents.slots;
    size_t n_slots = slots.size();
    auto kept = [&](size_t i) { return slots[i] && (!keep || (*keep)[i]); };
    if (keep) {
        while (n_slots > 0 && !kept(n_slots - 1)) --n_slots;
    }
    snapshot.slot_names.resize(n_slots);
    for (size_t i = 0; i < n_slots; ++i) {
        if (kept(i)) snapshot.slot_names[i].reset(Py_NewRef(slots[i]->name));
    }
    std::vector<EdgeRecord*> order = list_order(impl);
    snapshot.edges.reserve(order.size());
    for (const EdgeRecord* edge : order) {
        if (keep && !(kept(size_t(edge->source)) && kept(size_t(edge->target)))) continue;
        if (reversed) {
            snapshot.edges.push_back(PendingEdge{edge->target, edge->source, edge->weight});
        } else {
            snapshot.edges.push_back(PendingEdge{edge->source, edge->target, edge->weight});
        }
    }
}

// Replaces the graph's contents with the snapshot's; names (a new reference,
// taken in every case) maps the names of its nodes to their ids.
int rebuild(DiGraphObject* self, GraphSnapshot& snapshot, PyObject* names) {
    Ref new_names(names);
    GraphContents old;
    PyObject* old_names;
    {
        ChangeGuard guard(self);
        if (!guard.acquire()) return -1;
        const size_t n_slots = snapshot.slot_names.size();
        GraphContents next;
        BulkPlan plan;
        bool bulk;
        if (!reserve_change(next, 0, n_slots, snapshot.edges.size(), plan, &bulk)) {
            PyErr_NoMemory();
            return -1;
        }
        swap_contents(self, next, new_names.release(), &old_names);
        GraphImpl* impl = impl_of(self);
        for (Ref& name : snapshot.slot_names) {
            if (name) {
                impl->append_node(name.release());
            } else {
                impl->append_empty_slot();
            }
        }
        PendingView view(snapshot.edges);
        if (bulk) {
            impl->bulk_add(plan, view);
        } else {
            for (const PendingEdge& edge : snapshot.edges) impl->set_edge(edge.source, edge.target, edge.weight);
        }
        old.swap(next);
    }
    // Unguarded, as in clear(): releasing the old names may run code that changes the graph.
    release_old(old, old_names);
    return 0;
}

// A new graph of the same type, made by type(self)(), with the edges of self, reversed if asked.
PyObject* copy_of(PyObject* op, bool reversed, const char* fname) {
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        Ref graph(make_graph(reinterpret_cast<PyObject*>(Py_TYPE(op)), fname));
        if (!graph) return nullptr;
        GraphSnapshot snapshot;
        Ref names;
        {
            ReadGuard guard(self);
            uint64_t version = self->version;
            // Copying a dict reuses its stored hashes; only names with equal hashes are compared.
            names.reset(PyDict_CheckExact(self->name_to_id) ? PyDict_Copy(self->name_to_id) : PyDict_New());
            if (!names) return nullptr;
            if (self->version != version) {
                PyErr_Format(PyExc_RuntimeError, "DiGraph changed during %s()", fname);
                return nullptr;
            }
            take_snapshot(*impl_of(self), snapshot, reversed, nullptr);
        }
        if (rebuild(as_graph(graph.get()), snapshot, names.release()) < 0) return nullptr;
        return graph.release();
    });
}

PyObject* graph_copy(PyObject* op, PyObject*) { return copy_of(op, false, "copy"); }

PyObject* graph_reverse(PyObject* op, PyObject*) { return copy_of(op, true, "reverse"); }

// name -> id for the named slots of a snapshot.
PyObject* names_of(const GraphSnapshot& snapshot) {
    Ref names(PyDict_New());
    if (!names) return nullptr;
    for (size_t i = 0; i < snapshot.slot_names.size(); ++i) {
        if (!snapshot.slot_names[i]) continue;
        Ref id(PyLong_FromSize_t(i));
        if (!id || PyDict_SetItem(names.get(), snapshot.slot_names[i].get(), id.get()) < 0) return nullptr;
    }
    return names.release();
}

PyObject* graph_subgraph(PyObject* op, PyObject* nodes) {
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        Ref graph(make_graph(reinterpret_cast<PyObject*>(Py_TYPE(op)), "subgraph"));
        if (!graph) return nullptr;
        Ref items(PySequence_Tuple(nodes));
        if (!items) return nullptr;
        GraphSnapshot snapshot;
        {
            ReadGuard guard(self);
            uint64_t version = self->version;
            std::vector<char> keep(size_t(impl_of(self)->slot_count()));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
                int64_t id;
                int found = lookup_id(self, PyTuple_GET_ITEM(items.get(), i), &id);
                if (found < 0) return nullptr;
                // A name's == may have changed the graph: keep is sized for the slots before.
                if (self->version != version) {
                    PyErr_SetString(PyExc_RuntimeError, "DiGraph changed during subgraph()");
                    return nullptr;
                }
                if (found) keep[size_t(id)] = 1;
            }
            take_snapshot(*impl_of(self), snapshot, false, &keep);
        }
        Ref names(names_of(snapshot));
        if (!names || rebuild(as_graph(graph.get()), snapshot, names.release()) < 0) return nullptr;
        return graph.release();
    });
}

PyObject* graph_is_directed(PyObject*, PyObject*) { Py_RETURN_TRUE; }

PyObject* graph_is_multigraph(PyObject*, PyObject*) { Py_RETURN_FALSE; }

// Pickled state: (kPickleFormat, slot_count, names, ids, sources, targets,
// weights, instance dict or None). names lists the nodes in id order and ids
// holds their ids; the edges come in list_order(). Numbers are little-endian
// int64 and float64 in bytes objects.
constexpr long kPickleFormat = 1;

void put_le(char* out, uint64_t value) noexcept {
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    std::memcpy(out, &value, sizeof value);
}

uint64_t get_le(const char* in) noexcept {
    uint64_t value;
    std::memcpy(&value, in, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    return value;
}

PyObject* graph_reduce(PyObject* op, PyObject*) {
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        Ref copyreg(PyImport_ImportModule("copyreg"));
        if (!copyreg) return nullptr;
        Ref newobj(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
        PyObject* found = nullptr;  // a subclass's instance dict
        if (!newobj || PyObject_GetOptionalAttrString(op, "__dict__", &found) < 0) return nullptr;
        Ref instance_dict(Py_NewRef(Py_None));
        if (found) {
            Ref own(found);
            if (PyDict_Check(found) && PyDict_GET_SIZE(found) > 0) instance_dict = std::move(own);
        }
        ReadGuard guard(self);
        const GraphImpl& impl = *impl_of(self);
        // Every object is made first: the walk below must run no Python code.
        const Py_ssize_t n_nodes = Py_ssize_t(impl.store.node_count);
        const Py_ssize_t n_edges = Py_ssize_t(impl.store.edge_count);
        Ref names(PyList_New(n_nodes));
        Ref ids(names ? PyBytes_FromStringAndSize(nullptr, 8 * n_nodes) : nullptr);
        Ref sources(ids ? PyBytes_FromStringAndSize(nullptr, 8 * n_edges) : nullptr);
        Ref targets(sources ? PyBytes_FromStringAndSize(nullptr, 8 * n_edges) : nullptr);
        Ref weights(targets ? PyBytes_FromStringAndSize(nullptr, 8 * n_edges) : nullptr);
        Ref slot_count(weights ? PyLong_FromLongLong(impl.slot_count()) : nullptr);
        if (!slot_count) return nullptr;
        Py_ssize_t k = 0;
        char* id_out = PyBytes_AS_STRING(ids.get());
        for (NodeRecord* record : impl.contents.slots) {
            if (!record) continue;
            PyList_SET_ITEM(names.get(), k, Py_NewRef(record->name));
            put_le(id_out + 8 * k++, uint64_t(record->id));
        }
        std::vector<EdgeRecord*> order = list_order(impl);
        char* source_out = PyBytes_AS_STRING(sources.get());
        char* target_out = PyBytes_AS_STRING(targets.get());
        char* weight_out = PyBytes_AS_STRING(weights.get());
        for (size_t i = 0; i < order.size(); ++i) {
            put_le(source_out + 8 * i, uint64_t(order[i]->source));
            put_le(target_out + 8 * i, uint64_t(order[i]->target));
            put_le(weight_out + 8 * i, std::bit_cast<uint64_t>(order[i]->weight));
        }
        Ref state(Py_BuildValue("(lOOOOOOO)", kPickleFormat, slot_count.get(), names.get(), ids.get(),
                                sources.get(), targets.get(), weights.get(), instance_dict.get()));
        if (!state) return nullptr;
        return Py_BuildValue("(O(O)O)", newobj.get(), reinterpret_cast<PyObject*>(Py_TYPE(op)), state.get());
    });
}

int bad_state(const char* why) {
    PyErr_Format(PyExc_ValueError, "DiGraph.__setstate__: %s", why);
    return -1;
}

// The state's pieces, checked: every id names a slot, the names are distinct,
// every edge joins two of the named slots.
int read_state(PyObject* state, GraphSnapshot& snapshot, Ref& names, PyObject** instance_dict) {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 8) return bad_state("expected a tuple of 8 items");
    PyObject* const* item = &PyTuple_GET_ITEM(state, 0);
    long format = PyLong_Check(item[0]) ? PyLong_AsLong(item[0]) : -1;
    if (format != kPickleFormat) {
        PyErr_Clear();
        return bad_state("unknown format");
    }
    Py_ssize_t n_slots = PyLong_Check(item[1]) ? PyLong_AsSsize_t(item[1]) : -1;
    if (n_slots < 0) {
        PyErr_Clear();
        return bad_state("bad slot count");
    }
    if (!PyList_Check(item[2])) return bad_state("names must be a list");
    for (int i = 3; i < 7; ++i) {
        if (!PyBytes_Check(item[i]) || PyBytes_GET_SIZE(item[i]) % 8 != 0) return bad_state("bad number columns");
    }
    // A copy of the list: hashing the names below may run code that changes it.
    Ref node_names(PyList_GetSlice(item[2], 0, PY_SSIZE_T_MAX));
    if (!node_names) return -1;
    const Py_ssize_t n_nodes = PyList_GET_SIZE(node_names.get());
    const Py_ssize_t n_edges = PyBytes_GET_SIZE(item[4]) / 8;
    if (PyBytes_GET_SIZE(item[3]) / 8 != n_nodes || PyBytes_GET_SIZE(item[5]) / 8 != n_edges ||
        PyBytes_GET_SIZE(item[6]) / 8 != n_edges) {
        return bad_state("columns of different lengths");
    }
    if (n_nodes > n_slots) return bad_state("more nodes than slots");
    snapshot.slot_names.resize(size_t(n_slots));
    const char* id_in = PyBytes_AS_STRING(item[3]);
    int64_t last_id = -1;
    for (Py_ssize_t k = 0; k < n_nodes; ++k) {
        auto id = int64_t(get_le(id_in + 8 * k));
        if (id <= last_id || id >= n_slots) return bad_state("node ids out of order or range");
        last_id = id;
        snapshot.slot_names[size_t(id)].reset(Py_NewRef(PyList_GET_ITEM(node_names.get(), k)));
    }
    const char* source_in = PyBytes_AS_STRING(item[4]);
    const char* target_in = PyBytes_AS_STRING(item[5]);
    const char* weight_in = PyBytes_AS_STRING(item[6]);
    snapshot.edges.reserve(size_t(n_edges));
    for (Py_ssize_t i = 0; i < n_edges; ++i) {
        auto source = int64_t(get_le(source_in + 8 * i));
        auto target = int64_t(get_le(target_in + 8 * i));
        if (source < 0 || source >= n_slots || target < 0 || target >= n_slots ||
            !snapshot.slot_names[size_t(source)] || !snapshot.slot_names[size_t(target)]) {
            return bad_state("an edge joins no nodes");
        }
        snapshot.edges.push_back(PendingEdge{source, target, std::bit_cast<double>(get_le(weight_in + 8 * i))});
    }
    names.reset(names_of(snapshot));
    if (!names) return -1;
    if (PyDict_GET_SIZE(names.get()) != n_nodes) return bad_state("repeated node names");
    *instance_dict = item[7];
    return 0;
}

PyObject* graph_setstate(PyObject* op, PyObject* state) {
    return shielded([&]() -> PyObject* {
        Ref held_state(Py_NewRef(state));
        GraphSnapshot snapshot;
        Ref names;
        PyObject* instance_dict;
        if (read_state(state, snapshot, names, &instance_dict) < 0) return nullptr;
        if (instance_dict != Py_None) {
            Ref own_dict(PyObject_GetAttrString(op, "__dict__"));
            if (!own_dict || PyDict_Update(own_dict.get(), instance_dict) < 0) return nullptr;
        }
        if (rebuild(as_graph(op), snapshot, names.release()) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

/* ------------------------------------------------------- views */

// G.nodes, G.edges, G.out_degree and G.in_degree: live views of one graph that
// iterate, answer len() and `in`, and are called as the methods they replace.
enum class ViewKind : int { nodes, edges, out_degree, in_degree };

struct GraphViewObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* graph;
    ViewKind kind;
    bool weighted;  // degree views: the sum of the weights instead of the count
};

struct ViewIteratorObject {
    PyObject_HEAD
    PyObject* graph;  // null once exhausted
    ViewKind kind;
    bool weighted;
    Py_ssize_t next_id;
    EdgeRecord* edge;  // the next edge of the current out-list; valid while version is unchanged
    uint64_t version;
};

const char* view_name(ViewKind kind) {
    switch (kind) {
        case ViewKind::nodes: return "NodeView";
        case ViewKind::edges: return "OutEdgeView";
        case ViewKind::out_degree: return "OutDegreeView";
        case ViewKind::in_degree: return "InDegreeView";
    }
    return "View";
}

PyObject* degree_value(const NodeRecord* record, ViewKind kind, bool weighted) {
    bool out = kind == ViewKind::out_degree;
    if (!weighted) return PyLong_FromLongLong(out ? record->out_degree : record->in_degree);
    // Summed one term at a time in list order, as the ranking sums out-weights.
    double total = 0.0;
    if (out) {
        for (const EdgeRecord* edge = record->out_edges; edge; edge = edge->next_out) total += edge->weight;
    } else {
        for (const EdgeRecord* edge = record->in_edges; edge; edge = edge->next_in) total += edge->weight;
    }
    return PyFloat_FromDouble(total);
}

PyObject* view_call(PyObject* op, PyObject* const* args, size_t nargsf, PyObject* kwnames);

PyObject* make_view(PyObject* graph, ViewKind kind, bool weighted) {
    ModuleState* state = state_of(Py_TYPE(graph));
    if (!state) return nullptr;
    PyTypeObject* type = state->view_type;
    auto* view = reinterpret_cast<GraphViewObject*>(type->tp_alloc(type, 0));
    if (!view) return nullptr;
    view->vectorcall = view_call;
    view->graph = Py_NewRef(graph);
    view->kind = kind;
    view->weighted = weighted;
    return reinterpret_cast<PyObject*>(view);
}

int view_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(reinterpret_cast<GraphViewObject*>(op)->graph);
    return 0;
}

void view_dealloc(PyObject* op) {
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(reinterpret_cast<GraphViewObject*>(op)->graph);
    type->tp_free(op);
    Py_DECREF(type);
}

int view_iterator_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(reinterpret_cast<ViewIteratorObject*>(op)->graph);
    return 0;
}

void view_iterator_dealloc(PyObject* op) {
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(reinterpret_cast<ViewIteratorObject*>(op)->graph);
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject* view_iterator_next(PyObject* op) {
    auto* self = reinterpret_cast<ViewIteratorObject*>(op);
    if (!self->graph) return nullptr;
    DiGraphObject* graph = as_graph(self->graph);
    // No wait, as in iterator_next().
    if (graph->version != self->version) {
        PyErr_SetString(PyExc_RuntimeError, "DiGraph changed during iteration");
        return nullptr;
    }
    const NodeSlots& slots = impl_of(graph)->contents.slots;
    if (self->kind == ViewKind::edges) {
        for (;;) {
            if (EdgeRecord* edge = self->edge) {
                self->edge = edge->next_out;
                return PyTuple_Pack(2, slots[size_t(edge->source)]->name, slots[size_t(edge->target)]->name);
            }
            if (size_t(self->next_id) >= slots.size()) break;
            if (NodeRecord* record = slots[size_t(self->next_id++)]) self->edge = record->out_edges;
        }
    } else {
        while (size_t(self->next_id) < slots.size()) {
            NodeRecord* record = slots[size_t(self->next_id++)];
            if (!record) continue;
            if (self->kind == ViewKind::nodes) return Py_NewRef(record->name);
            Ref value(degree_value(record, self->kind, self->weighted));
            return value ? PyTuple_Pack(2, record->name, value.get()) : nullptr;
        }
    }
    Py_CLEAR(self->graph);
    return nullptr;
}

PyType_Slot view_iterator_slots[] = {
    {Py_tp_traverse, (void*)view_iterator_traverse},
    {Py_tp_dealloc, (void*)view_iterator_dealloc},
    {Py_tp_iter, (void*)PyObject_SelfIter},
    {Py_tp_iternext, (void*)view_iterator_next},
    {0, nullptr},
};

PyType_Spec view_iterator_spec = {
    "norvane.di_graph.DiGraphViewIterator", sizeof(ViewIteratorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    view_iterator_slots,
};

PyObject* make_view_iterator(PyObject* graph, ViewKind kind, bool weighted) {
    ModuleState* state = state_of(Py_TYPE(graph));
    if (!state) return nullptr;
    PyTypeObject* type = state->view_iterator_type;
    auto* it = reinterpret_cast<ViewIteratorObject*>(type->tp_alloc(type, 0));
    if (!it) return nullptr;
    it->graph = Py_NewRef(graph);
    it->kind = kind;
    it->weighted = weighted;
    it->next_id = 0;
    it->edge = nullptr;
    it->version = as_graph(graph)->version;
    return reinterpret_cast<PyObject*>(it);
}

PyObject* view_iter(PyObject* op) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    return make_view_iterator(view->graph, view->kind, view->weighted);
}

PyObject* node_iterator(PyObject* graph) {
    return make_view_iterator(graph, ViewKind::nodes, false);
}

Py_ssize_t view_length(PyObject* op) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    DiGraphObject* graph = as_graph(view->graph);
    ReadGuard guard(graph);
    const GraphStore& store = impl_of(graph)->store;
    return Py_ssize_t(view->kind == ViewKind::edges ? store.edge_count : store.node_count);
}

// The edge (u, v) of a 2-item tuple, or null: with an exception set if a lookup failed.
EdgeRecord* edge_of_pair(DiGraphObject* graph, PyObject* pair) {
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return nullptr;
    int64_t source, target;
    return find_named_edge(graph, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), &source, &target);
}

int view_contains(PyObject* op, PyObject* item) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    DiGraphObject* graph = as_graph(view->graph);
    ReadGuard guard(graph);
    if (view->kind != ViewKind::edges) {
        int64_t id;
        return lookup_id(graph, item, &id);
    }
    EdgeRecord* edge = edge_of_pair(graph, item);
    return edge ? 1 : PyErr_Occurred() ? -1 : 0;
}

PyObject* view_subscript(PyObject* op, PyObject* key) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    DiGraphObject* graph = as_graph(view->graph);
    ReadGuard guard(graph);
    switch (view->kind) {
        case ViewKind::nodes:
            PyErr_SetString(PyExc_TypeError, "a DiGraph's nodes carry no attributes: use `name in G.nodes`");
            return nullptr;
        case ViewKind::edges: {
            EdgeRecord* edge = edge_of_pair(graph, key);
            if (!edge) {
                if (!PyErr_Occurred()) set_key_error(key);
                return nullptr;
            }
            Ref weight(PyFloat_FromDouble(edge->weight));
            return weight ? Py_BuildValue("{sO}", "weight", weight.get()) : nullptr;
        }
        default: {
            int64_t id;
            if (require_id(graph, key, &id) < 0) return nullptr;
            return degree_value(impl_of(graph)->node(id), view->kind, view->weighted);
        }
    }
}

// What a call on a view gives for one edge, by networkx's data argument.
enum class EdgeData { triple, pair, dict, weight, other };

PyObject* edge_item(const NodeSlots& slots, const EdgeRecord* edge, EdgeData data, PyObject* fallback) {
    PyObject* source = slots[size_t(edge->source)]->name;
    PyObject* target = slots[size_t(edge->target)]->name;
    if (data == EdgeData::pair) return PyTuple_Pack(2, source, target);
    if (data == EdgeData::other) return PyTuple_Pack(3, source, target, fallback);
    Ref weight(PyFloat_FromDouble(edge->weight));
    if (!weight) return nullptr;
    if (data == EdgeData::dict) {
        Ref attributes(Py_BuildValue("{sO}", "weight", weight.get()));
        return attributes ? PyTuple_Pack(3, source, target, attributes.get()) : nullptr;
    }
    return PyTuple_Pack(3, source, target, weight.get());
}

// The ids of nbunch as networkx reads it: None for all nodes, a node of the
// graph for itself, else an iterable whose names that are nodes count (once each).
int nbunch_ids(DiGraphObject* graph, PyObject* nbunch, std::vector<int64_t>& ids) {
    const GraphImpl* impl = impl_of(graph);
    if (!nbunch || nbunch == Py_None) {
        for (int64_t id = 0; id < impl->slot_count(); ++id) {
            if (impl->node(id)) ids.push_back(id);
        }
        return 0;
    }
    int64_t id;
    int found = lookup_id(graph, nbunch, &id);
    if (found < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();  // unhashable: an iterable of names
    } else if (found) {
        ids.push_back(id);
        return 0;
    }
    Ref items(PySequence_Tuple(nbunch));
    if (!items) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_KeyError, "nbunch %R is neither a node nor an iterable of nodes", nbunch);
        }
        return -1;
    }
    std::vector<char> seen(size_t(impl->slot_count()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        found = lookup_id(graph, PyTuple_GET_ITEM(items.get(), i), &id);
        if (found < 0) return -1;
        if (found && size_t(id) < seen.size() && !seen[size_t(id)]) {
            seen[size_t(id)] = 1;
            ids.push_back(id);
        }
    }
    return 0;
}

PyObject* edges_call(GraphViewObject* view, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"nbunch", "data", "default"};
    PyObject* arg[3];
    if (bind_args("edges", params, 3, 0, 3, 0, args, nargs, kwnames, arg) < 0) return nullptr;
    // edges() keeps its (u, v, weight) items for the code written against it;
    // any argument asks for networkx's meaning, where data defaults to False.
    bool bare = nargs == 0 && !(kwnames && PyTuple_GET_SIZE(kwnames) > 0);
    EdgeData data = bare ? EdgeData::triple : EdgeData::pair;
    if (arg[1] == Py_False) {
        data = EdgeData::pair;
    } else if (arg[1] == Py_True) {
        data = EdgeData::dict;
    } else if (arg[1]) {
        data = PyUnicode_Check(arg[1]) && PyUnicode_EqualToUTF8(arg[1], "weight") ? EdgeData::weight
                                                                                 : EdgeData::other;
    }
    PyObject* fallback = arg[2] ? arg[2] : Py_None;
    DiGraphObject* graph = as_graph(view->graph);
    ReadGuard guard(graph);
    std::vector<int64_t> ids;
    uint64_t version = graph->version;
    if (nbunch_ids(graph, arg[0], ids) < 0) return nullptr;
    if (graph->version != version) {
        PyErr_SetString(PyExc_RuntimeError, "DiGraph changed during edges()");
        return nullptr;
    }
    const GraphImpl* impl = impl_of(graph);
    const NodeSlots& slots = impl->contents.slots;
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (int64_t id : ids) {
        for (const EdgeRecord* edge = slots[size_t(id)]->out_edges; edge; edge = edge->next_out) {
            Ref item(edge_item(slots, edge, data, fallback));
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
    }
    return list.release();
}

PyObject* nodes_call(GraphViewObject* view, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"data", "default"};
    PyObject* arg[2];
    if (bind_args("nodes", params, 2, 0, 2, 0, args, nargs, kwnames, arg) < 0) return nullptr;
    DiGraphObject* graph = as_graph(view->graph);
    ReadGuard guard(graph);
    const GraphImpl* impl = impl_of(graph);
    Ref list(PyList_New(Py_ssize_t(impl->store.node_count)));
    if (!list) return nullptr;
    PyObject* data = arg[0] ? arg[0] : Py_False;
    PyObject* fallback = arg[1] ? arg[1] : Py_None;
    Py_ssize_t i = 0;
    for (NodeRecord* record : impl->contents.slots) {
        if (!record) continue;
        PyObject* item;
        if (data == Py_False) {
            item = Py_NewRef(record->name);
        } else if (data == Py_True) {
            Ref attributes(PyDict_New());
            item = attributes ? PyTuple_Pack(2, record->name, attributes.get()) : nullptr;
        } else {
            item = PyTuple_Pack(2, record->name, fallback);
        }
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list.release();
}

// Reads networkx's weight argument: None counts edges, "weight" sums their
// weights; any other name counts each edge as 1, as networkx does for a
// missing attribute.
bool weight_argument(PyObject* weight, bool* weighted) {
    *weighted = false;
    if (!weight || weight == Py_None) return true;
    if (!PyUnicode_Check(weight)) {
        PyErr_Format(PyExc_TypeError, "weight must be a str or None, not %.200s", Py_TYPE(weight)->tp_name);
        return false;
    }
    *weighted = PyUnicode_EqualToUTF8(weight, "weight");
    return true;
}

PyObject* degree_call(GraphViewObject* view, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"nbunch", "weight"};
    PyObject* arg[2];
    const char* fname = view->kind == ViewKind::out_degree ? "out_degree" : "in_degree";
    if (bind_args(fname, params, 2, 0, 2, 0, args, nargs, kwnames, arg) < 0) return nullptr;
    bool weighted;
    if (!weight_argument(arg[1], &weighted)) return nullptr;
    if (!arg[0] || arg[0] == Py_None) return make_view(view->graph, view->kind, weighted);
    DiGraphObject* graph = as_graph(view->graph);
    ReadGuard guard(graph);
    int64_t id;
    if (require_id(graph, arg[0], &id) < 0) return nullptr;
    return degree_value(impl_of(graph)->node(id), view->kind, weighted);
}

PyObject* view_call(PyObject* op, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return shielded([&]() -> PyObject* {
        switch (view->kind) {
            case ViewKind::nodes: return nodes_call(view, args, nargs, kwnames);
            case ViewKind::edges: return edges_call(view, args, nargs, kwnames);
            default: return degree_call(view, args, nargs, kwnames);
        }
    });
}

PyObject* view_repr(PyObject* op) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    Ref items(PySequence_List(op));
    if (!items) return nullptr;
    return PyUnicode_FromFormat("%s(%R)", view_name(view->kind), items.get());
}

PyObject* view_get_graph(PyObject* op, void*) {
    return handle_graph_get(reinterpret_cast<GraphViewObject*>(op)->graph);
}

PyGetSetDef view_getset[] = {
    {"graph", view_get_graph, nullptr, PyDoc_STR("The DiGraph of the view."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef view_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(GraphViewObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot view_slots[] = {
    {Py_tp_doc, (void*)PyDoc_STR(
        "A live view of a DiGraph's nodes, edges or degrees (G.nodes, G.edges,\n"
        "G.out_degree, G.in_degree).\n\n"
        "It iterates in id order (the edges by source, each source's in out-list\n"
        "order): names; (u, v) pairs; (name, degree) pairs. len() and `in` work,\n"
        "G.edges[u, v] is {'weight': w} and G.out_degree[name] a degree. Calling\n"
        "it gives what the method of the same name gives: a new list (or, for\n"
        "a degree view called with no name, a view). An iterator raises\n"
        "RuntimeError once the graph changes.")},
    {Py_tp_traverse, (void*)view_traverse},
    {Py_tp_dealloc, (void*)view_dealloc},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_iter, (void*)view_iter},
    {Py_tp_repr, (void*)view_repr},
    {Py_tp_getset, view_getset},
    {Py_tp_members, view_members},
    {Py_sq_length, (void*)view_length},
    {Py_sq_contains, (void*)view_contains},
    {Py_mp_length, (void*)view_length},
    {Py_mp_subscript, (void*)view_subscript},
    {0, nullptr},
};

PyType_Spec view_spec = {
    "norvane.di_graph.DiGraphView", sizeof(GraphViewObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_HAVE_VECTORCALL,
    view_slots,
};

// A new view at each read: a view cached in the graph would make a cycle, and a
// graph must go as soon as its last reference does, not at the next collection.
PyObject* graph_get_nodes(PyObject* op, void*) { return make_view(op, ViewKind::nodes, false); }

PyObject* graph_get_edges(PyObject* op, void*) { return make_view(op, ViewKind::edges, false); }

PyObject* graph_get_out_degree(PyObject* op, void*) { return make_view(op, ViewKind::out_degree, false); }

PyObject* graph_get_in_degree(PyObject* op, void*) { return make_view(op, ViewKind::in_degree, false); }

// G[u]: a new dict from each successor of u to the edge's weight, in out-list order.
PyObject* graph_subscript(PyObject* op, PyObject* name) {
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        std::vector<std::pair<Ref, double>> successors;
        {
            ReadGuard guard(self);
            int64_t id;
            if (require_id(self, name, &id) < 0) return nullptr;
            GraphImpl* impl = impl_of(self);
            // Held apart first: hashing the names into the dict may run code that changes the graph.
            for (EdgeRecord* edge = impl->node(id)->out_edges; edge; edge = edge->next_out) {
                successors.emplace_back(Ref(Py_NewRef(impl->node(edge->target)->name)), edge->weight);
            }
        }
        Ref weights(PyDict_New());
        if (!weights) return nullptr;
        for (auto& [target, weight] : successors) {
            Ref value(PyFloat_FromDouble(weight));
            if (!value || PyDict_SetItem(weights.get(), target.get(), value.get()) < 0) return nullptr;
        }
        return weights.release();
    });
}

PyMethodDef graph_methods[] = {
    {"add_node", graph_add_node, METH_O,
     PyDoc_STR("add_node($self, name, /)\n--\n\n"
               "Add node name, unless the graph has it. The node gets the next id.")},
    {"add_nodes_from", graph_add_nodes_from, METH_O,
     PyDoc_STR("add_nodes_from($self, names, /)\n--\n\n"
               "Add each name of an iterable that the graph lacks, in order.\n\n"
               "All or nothing: when one name fails (TypeError for an unhashable one),\n"
               "no node is added.")},
    {"add_edge", _PyCFunction_CAST(graph_add_edge), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("add_edge($self, u, v, /, weight=1.0)\n--\n\n"
               "Add the edge u -> v, creating node u and then node v if missing.\n\n"
               "A new edge goes at the end of u's out-list and of v's in-list. If the\n"
               "edge exists, only its weight is replaced; its place stays. weight is\n"
               "a real number (TypeError otherwise), stored as a float.")},
    {"add_edges_from", graph_add_edges_from, METH_O,
     PyDoc_STR("add_edges_from($self, edges, /)\n--\n\n"
               "Add each (u, v) or (u, v, weight) item of an iterable, in order, as\n"
               "add_edge() does.\n\n"
               "All or nothing: when one item fails (TypeError for an unhashable name,\n"
               "a weight that is not a number or an item that is not a sequence;\n"
               "ValueError for an item of other than 2 or 3 elements), nothing is added.")},
    {"add_edges_from_arrays", _PyCFunction_CAST(graph_add_edges_from_arrays), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("add_edges_from_arrays($self, sources, targets, weights=None)\n--\n\n"
               "Add the edges sources[i] -> targets[i] of weight weights[i] (1.0 if\n"
               "weights is None), in order, as add_edges_from() does.\n\n"
               "sources and targets are one-dimensional arrays of any integer dtype\n"
               "(numpy arrays, array.array, pandas Series, sequences of ints), whose\n"
               "values are the node names as Python ints; weights has the same length\n"
               "and any integer or real dtype. Anything else raises TypeError naming\n"
               "the argument and its dtype.")},
    {"remove_node", graph_remove_node, METH_O,
     PyDoc_STR("remove_node($self, name, /)\n--\n\n"
               "Remove node name and all its edges; KeyError if it is absent.\n\n"
               "Its slot stays empty: its id is never given to another node.")},
    {"remove_edge", _PyCFunction_CAST(graph_remove_edge), METH_FASTCALL,
     PyDoc_STR("remove_edge($self, u, v, /)\n--\n\n"
               "Remove the edge u -> v; KeyError((u, v)) if it is absent.\n\n"
               "The other edges keep their order.")},
    {"has_node", graph_has_node, METH_O,
     PyDoc_STR("has_node($self, name, /)\n--\n\nWhether name is a node of the graph; the same as name in graph.")},
    {"has_edge", _PyCFunction_CAST(graph_has_edge), METH_FASTCALL,
     PyDoc_STR("has_edge($self, u, v, /)\n--\n\nWhether the graph has the edge u -> v.")},
    {"number_of_nodes", graph_number_of_nodes, METH_NOARGS,
     PyDoc_STR("number_of_nodes($self, /)\n--\n\nNumber of nodes; the same as len(graph).")},
    {"number_of_edges", graph_number_of_edges, METH_NOARGS,
     PyDoc_STR("number_of_edges($self, /)\n--\n\nNumber of edges.")},
    {"successors", graph_successors, METH_O,
     PyDoc_STR("successors($self, name, /)\n--\n\n"
               "A new list of the targets of name's out-edges, in out-list order.")},
    {"predecessors", graph_predecessors, METH_O,
     PyDoc_STR("predecessors($self, name, /)\n--\n\n"
               "A new list of the sources of name's in-edges, in in-list order.")},
    {"node", graph_node, METH_O,
     PyDoc_STR("node($self, name, /)\n--\n\nA DiNode handle on node name; KeyError if it is absent.")},
    {"edge", _PyCFunction_CAST(graph_edge), METH_FASTCALL,
     PyDoc_STR("edge($self, u, v, /)\n--\n\nA DiEdge handle on the edge u -> v; KeyError((u, v)) if it is absent.")},
    {"id_of", graph_id_of, METH_O,
     PyDoc_STR("id_of($self, name, /)\n--\n\nThe id of node name; KeyError if it is absent.")},
    {"copy", graph_copy, METH_NOARGS,
     PyDoc_STR("copy($self, /)\n--\n\n"
               "A new graph, made by type(self)(), with the same nodes, ids, empty\n"
               "slots, edges, weights and list orders: it ranks to the same bits.")},
    {"reverse", graph_reverse, METH_NOARGS,
     PyDoc_STR("reverse($self, /)\n--\n\n"
               "A new graph, made by type(self)(), with every edge turned around: the\n"
               "nodes keep their ids, and a node's out-list is its in-list here and\n"
               "the other way round.")},
    {"subgraph", graph_subgraph, METH_O,
     PyDoc_STR("subgraph($self, nodes, /)\n--\n\n"
               "A new graph, made by type(self)(), with the nodes of an iterable that\n"
               "are in this graph (others are ignored) and the edges between them.\n\n"
               "The nodes keep their ids (the slots of the others stay empty, up to\n"
               "the largest id kept) and the edges their list orders.")},
    {"is_directed", graph_is_directed, METH_NOARGS,
     PyDoc_STR("is_directed($self, /)\n--\n\nTrue: every DiGraph is directed.")},
    {"is_multigraph", graph_is_multigraph, METH_NOARGS,
     PyDoc_STR("is_multigraph($self, /)\n--\n\nFalse: a DiGraph has at most one edge u -> v.")},
    {"__reduce__", graph_reduce, METH_NOARGS,
     PyDoc_STR("__reduce__($self, /)\n--\n\n"
               "Pickle support: the state keeps names, ids, empty slots, weights and\n"
               "both list orders, so pickle, copy.copy and copy.deepcopy round-trip\n"
               "a graph exactly.")},
    {"__setstate__", graph_setstate, METH_O,
     PyDoc_STR("__setstate__($self, state, /)\n--\n\nRestore a state made by __reduce__().")},
    {"clear", graph_clear, METH_NOARGS,
     PyDoc_STR("clear($self, /)\n--\n\n"
               "Remove all nodes and edges. Ids start again from 0, so DiNode and\n"
               "DiEdge handles made before may refer to the nodes that take their ids.")},
    {"from_arrays", _PyCFunction_CAST(graph_from_arrays), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     PyDoc_STR("from_arrays($type, sources, targets, weights=None, *, duplicates='last')\n--\n\n"
               "A new graph, made by cls(), with the edges of add_edges_from_arrays().\n\n"
               "duplicates says what a repeated (source, target) pair gets: 'last', the\n"
               "weight of its last occurrence (as add_edge() does), or 'sum', the sum of\n"
               "its weights in input order. Either way it keeps the list places of its\n"
               "first occurrence.")},
    {"from_networkx", _PyCFunction_CAST(graph_from_networkx), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     graph_from_networkx_doc},
    {"to_networkx", graph_to_networkx_method, METH_NOARGS, graph_to_networkx_doc},
    {"from_pandas_edgelist", _PyCFunction_CAST(graph_from_pandas_edgelist), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     graph_from_pandas_edgelist_doc},
    {"from_scipy_sparse", _PyCFunction_CAST(graph_from_scipy_sparse), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     graph_from_scipy_sparse_doc},
    {"read_edgelist", _PyCFunction_CAST(graph_read_edgelist), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     // No text signature: inspect cannot show a type (str) as a default.
     PyDoc_STR("read_edgelist(path, *, nodetype=str, comments='#', delimiter=None, progress=None)\n\n"
               "A new graph, made by cls(), with the edges of an edge-list file: one\n"
               "`u v` or `u v weight` line per edge, as in SNAP's files.\n\n"
               "path is a str, bytes or os.PathLike (a FIFO or /dev/stdin too); input\n"
               "that starts with the gzip magic bytes is decompressed, whatever its\n"
               "name. Text from comments (None: no comments) to the end of\n"
               "the line is ignored, and so are blank lines. Fields are split on runs\n"
               "of ASCII whitespace, or on delimiter and then stripped of whitespace.\n"
               "LF and CRLF line ends and a missing final newline are accepted.\n"
               "nodetype is str (names decoded from UTF-8) or int (parsed as by\n"
               "int()); a weight is parsed as by float() and defaults to 1.0. Nodes\n"
               "and edges are added in file order, as by add_edge(): a repeated edge\n"
               "replaces the weight.\n\n"
               "A line with other than 2 or 3 fields, with a bad name or weight, or\n"
               "longer than 64 MiB raises ValueError naming the file and the line; a\n"
               "missing file FileNotFoundError; damaged gzip data OSError.\n\n"
               "progress, if given, is called as progress(done, total) with the bytes\n"
               "of the file read so far (compressed bytes for gzip) and its size, None\n"
               "for a pipe: once the file is open, about every 0.1 s while it is read,\n"
               "and once when all of it is read (then done == total for a file),\n"
               "before the graph is built. An exception it raises stops the read and\n"
               "propagates; no graph is made.")},
    {nullptr, nullptr, 0, nullptr},
};

const char graph_doc[] =
    "DiGraph(edges=None)\n--\n\n"
    "A weighted directed graph whose nodes are hashable objects.\n\n"
    "edges is an iterable of (u, v) or (u, v, weight) items, added as by\n"
    "add_edges_from(). Calling __init__() again empties the graph in place first.\n\n"
    "Ids: every node has an id, the index of its slot in the graph's storage.\n"
    "Ids are given in order of first appearance from 0; add_edge() creates u\n"
    "before v. A removed node leaves an empty slot and its id is never given\n"
    "again, so slot_count also counts the removed slots. clear() starts over.\n\n"
    "Order: every node keeps its out-edges and its in-edges in insertion order.\n"
    "A new edge goes at the end of its source's out-list and of its target's\n"
    "in-list; adding an edge that exists replaces its weight and keeps its place;\n"
    "removing an edge keeps the order of the others. successors(),\n"
    "predecessors() and edges() report these orders. The ranking sums in them,\n"
    "so they fix its results bit for bit.\n\n"
    "Weights are floats: ints and bools are converted (True is 1.0); negative,\n"
    "zero, infinite and NaN weights are stored as given. Self-loops are allowed\n"
    "and stand in their node's out-list and in-list.\n\n"
    "A failed call leaves the graph as it was. A subclass whose __init__() does\n"
    "not call this one starts empty. Code that runs during a change (a name's\n"
    "__hash__ or __eq__, a weight's __float__) cannot change the same graph:\n"
    "RuntimeError.\n\n"
    "Threads: one thread's call at a time uses a graph; a call from another\n"
    "thread waits until it returns (releasing the GIL while it waits).\n\n"
    "Views: nodes, edges, out_degree and in_degree are views that iterate and\n"
    "answer len() and `in`, called as the methods they were; graph[u] is a\n"
    "dict of u's successors and weights. copy(), pickle and copy.deepcopy keep\n"
    "ids, empty slots and list orders, so a copy ranks to the same bits.";

PyType_Slot graph_slots[] = {
    {Py_tp_doc, (void*)graph_doc},
    {Py_tp_new, (void*)graph_new},
    {Py_tp_init, (void*)graph_init},
    {Py_tp_clear, (void*)graph_clear_refs},
    {Py_tp_traverse, (void*)graph_traverse},
    {Py_tp_dealloc, (void*)graph_dealloc},
    {Py_tp_getset, graph_getset},
    {Py_tp_members, graph_members},
    {Py_tp_repr, (void*)graph_repr},
    {Py_tp_iter, (void*)graph_iter},
    {Py_tp_methods, graph_methods},
    {Py_sq_length, (void*)graph_length},
    {Py_sq_contains, (void*)graph_contains},
    {Py_mp_subscript, (void*)graph_subscript},
    {0, nullptr},
};

PyType_Spec graph_spec = {
    "norvane.di_graph.DiGraph", sizeof(DiGraphObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    graph_slots,
};

/* ------------------------------------------------------- module */

ModuleState* module_state(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

int module_exec(PyObject* module) {
    // Once per process; interpreters with their own GIL may run this at once.
    static std::atomic<bool> fork_hooked{false};
    bool expected = false;
    if (fork_hooked.compare_exchange_strong(expected, true)) {
        if (int error = pthread_atfork(nullptr, nullptr, count_fork)) {
            fork_hooked.store(false);
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            return -1;
        }
    }
    ModuleState* state = module_state(module);
    auto make = [&](PyType_Spec* spec) {
        return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, spec, nullptr));
    };
    // Every type is made before any is published.
    if (!(state->node_type = make(&node_spec)) || !(state->edge_type = make(&edge_spec)) ||
        !(state->graph_type = make(&graph_spec)) ||
        !(state->view_type = make(&view_spec)) || !(state->view_iterator_type = make(&view_iterator_spec))) {
        return -1;
    }
    if (PyModule_AddType(module, state->node_type) < 0 || PyModule_AddType(module, state->edge_type) < 0 ||
        PyModule_AddType(module, state->graph_type) < 0) {
        return -1;
    }
    return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = module_state(module);
    Py_VISIT(state->node_type);
    Py_VISIT(state->edge_type);
    Py_VISIT(state->graph_type);
    Py_VISIT(state->view_type);
    Py_VISIT(state->view_iterator_type);
    return 0;
}

int module_clear(PyObject* module) {
    ModuleState* state = module_state(module);
    Py_CLEAR(state->node_type);
    Py_CLEAR(state->edge_type);
    Py_CLEAR(state->graph_type);
    Py_CLEAR(state->view_type);
    Py_CLEAR(state->view_iterator_type);
    return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void*)module_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "norvane.di_graph",
    PyDoc_STR("Weighted directed graphs with native storage, for norvane.pagerank."),
    sizeof(ModuleState),
    nullptr,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

ModuleState* state_of(PyTypeObject* type) {
    PyObject* module = PyType_GetModuleByDef(type, &module_def);
    return module ? module_state(module) : nullptr;
}

}  // namespace
}  // namespace norvane

PyMODINIT_FUNC PyInit_di_graph(void) { return PyModuleDef_Init(&norvane::module_def); }
