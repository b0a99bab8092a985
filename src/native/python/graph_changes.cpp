// The lock's fork hook and the change pipeline of norvane.di_graph (see
// graph_changes.hpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "graph_changes.hpp"

namespace norvane {

std::atomic<uint64_t> fork_count{0};

void count_fork() noexcept { fork_count.fetch_add(1, std::memory_order_relaxed); }

void graph_read_lock(PyObject* graph) noexcept {
    bool was_changing;
    GraphAccess::enter(impl_of(as_graph(graph)), false, &was_changing);
}

// A read leaves `changing` as it found it, and the calls nested in it restore it.
void graph_read_unlock(PyObject* graph) noexcept {
    GraphImpl* impl = impl_of(as_graph(graph));
    GraphAccess::leave(impl, impl->changing);
}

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

int require_id(DiGraphObject* self, PyObject* name, int64_t* id) {
    int found = lookup_id(self, name, id);
    if (found == 0) set_key_error(name);
    return found > 0 ? 0 : -1;
}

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

int index_by_dict(NewNodes& added) {
    Ref dict(PyDict_New());
    if (!dict) return -1;
    for (size_t k = 0; k < added.names.size(); ++k) {
        if (PyDict_SetItem(dict.get(), added.names[k].get(), added.ids[k].get()) < 0) return -1;
    }
    added.dict = std::move(dict);
    return 0;
}

int Resolver::resolve(PyObject* name, int64_t* id) {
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

int commit(DiGraphObject* self, NewNodes& added, PendingEdges& edges) {
    PendingView view(edges);
    return commit(self, added, view);
}

int commit(DiGraphObject* self, NewNodes& added) {
    PendingEdges none;
    return commit(self, added, none);
}

void swap_contents(DiGraphObject* self, GraphContents& next, PyObject* names, PyObject** old_names) noexcept {
    GraphImpl* impl = impl_of(self);
    impl->contents.swap(next);
    impl->store.node_count = 0;
    impl->store.edge_count = 0;
    *old_names = self->name_to_id;
    self->name_to_id = names;
    ++self->version;
}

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

}  // namespace norvane
