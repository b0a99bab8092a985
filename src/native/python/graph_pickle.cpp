// Copies and pickling of DiGraph: copy(), reverse(), subgraph(), __reduce__ and
// __setstate__. Each keeps ids, empty slots and both list orders, so a copy
// ranks to the same bits.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "graph_changes.hpp"
#include "graph_module.hpp"

namespace norvane {
namespace {

// A graph's contents held apart from any graph: names by slot (null for an
// empty slot) and the edges in list_order().
struct GraphSnapshot {
    std::vector<Ref> slot_names;
    PendingEdges edges;
};

// Runs no Python code. keep, if given, selects the slots (one entry per slot);
// the snapshot then ends at its last kept slot.
void take_snapshot(const GraphStorage& impl, GraphSnapshot& snapshot, bool reversed, const std::vector<char>* keep) {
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

}  // namespace

PyObject* graph_copy(PyObject* op, PyObject*) { return copy_of(op, false, "copy"); }

PyObject* graph_reverse(PyObject* op, PyObject*) { return copy_of(op, true, "reverse"); }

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

PyObject* graph_setstate(PyObject* op, PyObject* state) {
    return shielded([&]() -> PyObject* {
        Ref held_state(Py_NewRef(state));
        GraphSnapshot snapshot;
        Ref names;
        PyObject* instance_dict = nullptr;
        if (read_state(state, snapshot, names, &instance_dict) < 0) return nullptr;
        if (instance_dict != Py_None) {
            Ref own_dict(PyObject_GetAttrString(op, "__dict__"));
            if (!own_dict || PyDict_Update(own_dict.get(), instance_dict) < 0) return nullptr;
        }
        if (rebuild(as_graph(op), snapshot, names.release()) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

}  // namespace norvane
