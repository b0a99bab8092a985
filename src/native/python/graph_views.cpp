// The views of a DiGraph: G.nodes, G.edges, G.out_degree and G.in_degree, their
// iterators, and G[u].
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "graph_changes.hpp"
#include "graph_module.hpp"

namespace norvane {
namespace {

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

// A new view or view iterator of the graph module's type `which` (tp_alloc
// zero-fills the rest).
template <class Object>
Object* new_view_object(PyObject* graph, PyTypeObject* ModuleState::*which, ViewKind kind, bool weighted) {
    ModuleState* state = state_of(Py_TYPE(graph));
    if (!state) return nullptr;
    PyTypeObject* type = state->*which;
    auto* object = reinterpret_cast<Object*>(type->tp_alloc(type, 0));
    if (!object) return nullptr;
    object->graph = Py_NewRef(graph);
    object->kind = kind;
    object->weighted = weighted;
    return object;
}

PyObject* make_view(PyObject* graph, ViewKind kind, bool weighted) {
    auto* view = new_view_object<GraphViewObject>(graph, &ModuleState::view_type, kind, weighted);
    if (!view) return nullptr;
    view->vectorcall = view_call;
    return reinterpret_cast<PyObject*>(view);
}

PyObject* view_iterator_next(PyObject* op) {
    auto* self = reinterpret_cast<ViewIteratorObject*>(op);
    if (!self->graph) return nullptr;
    DiGraphObject* graph = as_graph(self->graph);
    // No lock and so no wait: records change only in code that runs no Python,
    // so they are whole here, and the version tells whether they changed.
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

PyObject* make_view_iterator(PyObject* graph, ViewKind kind, bool weighted) {
    auto* it = new_view_object<ViewIteratorObject>(graph, &ModuleState::view_iterator_type, kind, weighted);
    if (!it) return nullptr;
    it->version = as_graph(graph)->version;
    return reinterpret_cast<PyObject*>(it);
}

PyObject* view_iter(PyObject* op) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    return make_view_iterator(view->graph, view->kind, view->weighted);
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

PyObject* view_get_graph(PyObject* op, void*) { return Py_NewRef(reinterpret_cast<GraphViewObject*>(op)->graph); }

PyGetSetDef view_getset[] = {
    {"graph", view_get_graph, nullptr, PyDoc_STR("The DiGraph of the view."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef view_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(GraphViewObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot view_iterator_slots[] = {
    {Py_tp_traverse, (void*)handle_traverse<ViewIteratorObject>},
    {Py_tp_dealloc, (void*)handle_dealloc<ViewIteratorObject>},
    {Py_tp_iter, (void*)PyObject_SelfIter},
    {Py_tp_iternext, (void*)view_iterator_next},
    {0, nullptr},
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
    {Py_tp_traverse, (void*)handle_traverse<GraphViewObject>},
    {Py_tp_dealloc, (void*)handle_dealloc<GraphViewObject>},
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

}  // namespace

PyType_Spec graph_view_iterator_spec = {
    "norvane.di_graph.DiGraphViewIterator", sizeof(ViewIteratorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    view_iterator_slots,
};

PyType_Spec graph_view_spec = {
    "norvane.di_graph.DiGraphView", sizeof(GraphViewObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_HAVE_VECTORCALL,
    view_slots,
};

PyObject* graph_iter(PyObject* op) { return make_view_iterator(op, ViewKind::nodes, false); }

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

}  // namespace norvane
