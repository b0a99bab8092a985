// norvane.di_graph: a weighted directed graph whose native records the ranking
// module reads in place (the layout is pinned in graph_records.hpp). This unit
// holds the types DiNode, DiEdge and DiGraph and the module; the storage, the
// change pipeline, the views, copies, conversions and the edge-list reader are
// in the units that graph_module.hpp lists.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "capi.hpp"
#include "di_graph.hpp"
#include "graph_changes.hpp"
#include "graph_columns.hpp"
#include "graph_convert.hpp"
#include "graph_module.hpp"

namespace norvane {
namespace {

/* ------------------------------------------------------- DiNode */

NodeRecord* node_resolve(DiNodeObject* self) {
    // The handle stores only an id, so the record is looked up again at each read; a kept pointer
    // could outlast the record. The caller must hold a ReadGuard from before this call until it
    // has finished with the record.
    NodeRecord* record = impl_of(as_graph(self->graph))->node(self->id);
    // An empty slot gives null. An id stays with its node for as long as the graph is not emptied,
    // so null here means removal. After clear() ids start again from 0, and an old handle with id
    // 0 then resolves to the new node 0.
    if (!record) {
        PyErr_Format(PyExc_RuntimeError, "DiNode: the node with id %lld has been removed from its graph",
                     (long long)self->id);
    }
    return record;
}

// The new reference to the name is taken while the guard is still held, because the return value
// is built before the guard is destroyed. The caller therefore owns the name even if another
// thread removes the node right afterwards.
PyObject* node_get_name(PyObject* op, void*) {
    ReadGuard guard(as_graph(reinterpret_cast<DiNodeObject*>(op)->graph));
    NodeRecord* record = node_resolve(reinterpret_cast<DiNodeObject*>(op));
    return record ? Py_NewRef(record->name) : nullptr;
}

// The id is already in the handle. The lookup is there only to make a handle on a removed node
// raise RuntimeError instead of returning a stale number.
PyObject* node_get_id(PyObject* op, void*) {
    auto* self = reinterpret_cast<DiNodeObject*>(op);
    ReadGuard guard(as_graph(self->graph));
    return node_resolve(self) ? PyLong_FromLongLong(self->id) : nullptr;
}

// Takes no guard and resolves nothing: the graph reference is set when the handle is made, so this
// attribute still works after the node has been removed.
PyObject* node_get_graph(PyObject* op, void*) { return Py_NewRef(reinterpret_cast<DiNodeObject*>(op)->graph); }

PyGetSetDef node_getset[] = {
    {"name", node_get_name, nullptr, PyDoc_STR("The node's name."), nullptr},
    {"id", node_get_id, nullptr, PyDoc_STR("The node's id: the index of its slot."), nullptr},
    {"graph", node_get_graph, nullptr, PyDoc_STR("The DiGraph of the node."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike the getters, this does not raise for a removed node. It prints the id alone, so that a
// stale handle can still be shown in a debugger or a traceback.
PyObject* node_repr(PyObject* op) {
    auto* self = reinterpret_cast<DiNodeObject*>(op);
    ReadGuard guard(as_graph(self->graph));
    // Asks for the record directly instead of through node_resolve(), which would set an exception
    // that repr() has no use for.
    NodeRecord* record = impl_of(as_graph(self->graph))->node(self->id);
    if (!record) return PyUnicode_FromFormat("<DiNode id=%lld, removed>", (long long)self->id);
    Ref name(Py_NewRef(record->name));  // repr() may run code that removes the node
    return PyUnicode_FromFormat("<DiNode %R id=%lld>", name.get(), (long long)self->id);
}

// There is no tp_clear. A handle refers to its graph, so a reference cycle through the handle also
// runs through the graph, and graph_clear_refs() breaks it by dropping the names. It also means
// the getters can use the graph pointer without a null check.
PyType_Slot node_slots[] = {
    {Py_tp_doc, (void*)PyDoc_STR(
        "A handle on one node of a DiGraph, made by DiGraph.node().\n\n"
        "It keeps its graph alive and finds the node by id at each attribute\n"
        "read; once the node is removed, reading name or id raises RuntimeError.")},
    {Py_tp_traverse, (void*)handle_traverse<DiNodeObject>},
    {Py_tp_dealloc, (void*)handle_dealloc<DiNodeObject>},
    {Py_tp_getset, node_getset},
    {Py_tp_repr, (void*)node_repr},
    {0, nullptr},
};

// Calling DiNode() from Python raises TypeError. graph_node() allocates through tp_alloc instead
// and fills in the graph and id itself, so no handle reaches Python code without a graph.
PyType_Spec node_spec = {
    "norvane.di_graph.DiNode", sizeof(DiNodeObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    node_slots,
};

/* ------------------------------------------------------- DiEdge */

EdgeRecord* edge_resolve(DiEdgeObject* self) {
    // An edge is identified by the ids of its two ends, which is enough because a graph holds at
    // most one edge u -> v. If the edge is removed and then added again, an old handle finds the
    // new edge and reads its weight.
    EdgeRecord* edge = impl_of(as_graph(self->graph))->find_edge(self->source, self->target);
    if (!edge) {
        PyErr_Format(PyExc_RuntimeError, "DiEdge: the edge from id %lld to id %lld has been removed from its graph",
                     (long long)self->source, (long long)self->target);
    }
    return edge;
}

// Shared by source and target; id must be one of the handle's own two ends. The name is returned
// only while the edge exists: after remove_edge(a, b), reading source raises RuntimeError although
// node a is still in the graph.
PyObject* edge_end_name(DiEdgeObject* self, int64_t id) {
    ReadGuard guard(as_graph(self->graph));
    if (!edge_resolve(self)) return nullptr;
    // node(id) needs no null check here. Removing a node removes all its edges too, so an edge
    // that was just found has both of its end nodes.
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

// The weight is copied into a new Python float under the guard, so the result is a snapshot.
// Reading the attribute again after add_edge() has replaced the weight gives the new value.
PyObject* edge_get_weight(PyObject* op, void*) {
    ReadGuard guard(as_graph(reinterpret_cast<DiEdgeObject*>(op)->graph));
    EdgeRecord* edge = edge_resolve(reinterpret_cast<DiEdgeObject*>(op));
    return edge ? PyFloat_FromDouble(edge->weight) : nullptr;
}

PyObject* edge_get_graph(PyObject* op, void*) { return Py_NewRef(reinterpret_cast<DiEdgeObject*>(op)->graph); }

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
    // The edge is looked up once and its record is used only until the three references below are
    // made. Nothing after that touches the record.
    EdgeRecord* edge = impl->find_edge(self->source, self->target);
    if (!edge) {
        return PyUnicode_FromFormat("<DiEdge id=%lld -> id=%lld, removed>", (long long)self->source,
                                    (long long)self->target);
    }
    // Strong references first: repr() may run code that removes the edge.
    Ref source(Py_NewRef(impl->node(self->source)->name));
    Ref target(Py_NewRef(impl->node(self->target)->name));
    // The weight is read into an object before any formatting, since the %R of a name may free the
    // record. PyUnicode_FromFormat() has no conversion for a C double, so a float object is needed
    // in any case.
    Ref weight(PyFloat_FromDouble(edge->weight));
    if (!weight) return nullptr;
    return PyUnicode_FromFormat("<DiEdge %R -> %R weight=%R>", source.get(), target.get(), weight.get());
}

// As with DiNode, no tp_clear is given: cycles through an edge handle are broken at the graph.
PyType_Slot edge_slots[] = {
    {Py_tp_doc, (void*)PyDoc_STR(
        "A handle on one edge of a DiGraph, made by DiGraph.edge().\n\n"
        "It keeps its graph alive and finds the edge by its end points at each\n"
        "attribute read; once the edge is removed, reading source, target or\n"
        "weight raises RuntimeError.")},
    {Py_tp_traverse, (void*)handle_traverse<DiEdgeObject>},
    {Py_tp_dealloc, (void*)handle_dealloc<DiEdgeObject>},
    {Py_tp_getset, edge_getset},
    {Py_tp_repr, (void*)edge_repr},
    {0, nullptr},
};

// Instances come from graph_edge() only, which sets the graph and both end ids before it returns
// the handle.
PyType_Spec edge_spec = {
    "norvane.di_graph.DiEdge", sizeof(DiEdgeObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    edge_slots,
};

/* ------------------------------------------------------- DiGraph */

PyObject* graph_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc fills the object with zeros, so until store is set below the object has a null
    // store. graph_clear_refs() and graph_dealloc() both allow for that state.
    Ref op(type->tp_alloc(type, 0));
    if (!op) return nullptr;
    auto* impl = new (std::nothrow) GraphImpl();
    // On this path op still owns the half-made object, and its release runs graph_dealloc() with
    // store null. Plain new would throw through CPython's C frames, hence the nothrow form.
    if (!impl) return PyErr_NoMemory();
    DiGraphObject* self = as_graph(op.get());
    // The object points at the store member inside GraphImpl, not at the GraphImpl itself.
    // impl_of() leads back from the object to the whole, and graph_dealloc() deletes through it,
    // so store must not be pointed at anything else.
    self->store = &impl->store;
    // None stands for an index that has not been built yet. graph_init() puts a dict here, but a
    // subclass whose __init__() does not call it keeps None, so code that reads name_to_id must
    // not assume a dict.
    self->name_to_id = Py_NewRef(Py_None);
    self->weakreflist = nullptr;
    self->version = 0;
    return op.release();
}

// Replaces the contents in three stages: read and resolve all the edges, reserve memory and build
// the name index, then swap and fill. A failure in the first two stages returns with the old
// contents untouched, which is what makes a second __init__() call all or nothing.
int graph_init(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"edges", nullptr};
    // DiGraph() and DiGraph(None) are the same call, and both skip the reading stage, leaving
    // added and pending empty.
    PyObject* edges = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:DiGraph", const_cast<char**>(keywords), &edges)) return -1;
    return shielded([&]() -> int {
        DiGraphObject* self = as_graph(op);
        // Taken before the edges are read, because reading them can run Python code such as a
        // name's __hash__ or a weight's __float__. The guard was declared first, so it is
        // destroyed after added, pending and next.
        ChangeGuard guard(self);
        if (!guard.acquire()) return -1;
        NewNodes added;
        PendingEdges pending;
        if (edges != Py_None) {
            if (refuse_foreign_edges(edges, "DiGraph()") < 0) return -1;
            // The tuple keeps a strong reference to each item while Python code runs, and it reads
            // an iterator to its end before the old contents are given up.
            Ref items(PySequence_Tuple(edges));
            if (!items || prepare_edges(self, items.get(), true, added, pending) < 0) return -1;
        }
        // Everything that can fail comes before the graph is emptied.
        GraphContents next;
        // bulk tells whether plan was made for use. apply() gets the plan in that case and null
        // otherwise, so plan must stay alive until apply() returns.
        BulkPlan plan;
        bool bulk;
        if (!reserve_change(next, 0, added.names.size(), pending.size(), plan, &bulk)) {
            PyErr_NoMemory();
            return -1;
        }
        // added.dict is still null when no edges were given, and may be after reading them. The
        // new contents need an index either way, and building it can fail, so it happens before
        // the swap.
        if (!added.dict && index_by_dict(added) < 0) return -1;
        PyObject* old_names;
        // swap_contents() is given an owned reference to the new index, which is why the dict is
        // released from added. After it, next holds the old contents and old_names the old index.
        swap_contents(self, next, added.dict.release(), &old_names);
        PendingView view(pending);
        // From the swap on no result is checked: the space was reserved above, and there is no way
        // back to the old contents.
        apply(self, added, view, bulk ? &plan : nullptr);
        // The old names go last, when the graph already has its new contents, because dropping a
        // name may run a __del__ that reads this graph.
        release_old(next, old_names);
        return 0;
    });
}

// Serves as the collector's tp_clear and as the first step of graph_dealloc(). It takes no guard,
// empties the graph but keeps store, and may run more than once: a second call finds an empty
// graph and the None index.
int graph_clear_refs(PyObject* op) {
    DiGraphObject* self = as_graph(op);
    // Reached only for an object whose graph_new() failed before store was set. There are no
    // contents to take out then.
    if (!self->store) {
        Py_CLEAR(self->name_to_id);
        return 0;
    }
    // The contents are moved to a local before any reference is dropped. Code run by a name's
    // release then sees an empty, consistent graph and not one that is half torn down.
    GraphContents old;
    PyObject* old_names;
    // None serves as the index here instead of a new dict, because tp_clear has no useful way to
    // report a failed allocation.
    swap_contents(self, old, Py_NewRef(Py_None), &old_names);
    release_old(old, old_names);
    return 0;
}

// A heap type's instances own a reference to their type, so the type is visited as well. Each
// reference the graph owns has to be visited once: one visit too many could make the collector
// clear a graph that is in use, and one too few hides a cycle.
int graph_traverse(PyObject* op, visitproc visit, void* arg) {
    DiGraphObject* self = as_graph(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->name_to_id);
    if (self->store) {
        // A name is referenced by the index and again by its node's record, so the records are
        // visited in addition to the dict, whose own traverse covers its keys. Slots of removed
        // nodes are null and are skipped.
        for (NodeRecord* record : impl_of(self)->contents.slots) {
            if (record) Py_VISIT(record->name);
        }
    }
    return 0;
}

void graph_dealloc(PyObject* op) {
    DiGraphObject* self = as_graph(op);
    // Saved now, because the object's memory is gone by the time the type's reference is dropped
    // below.
    PyTypeObject* type = Py_TYPE(op);
    // Has to come first: releasing names can start a collection, which must not traverse an object
    // that is being taken apart.
    PyObject_GC_UnTrack(op);
    // Weak references are cleared while the graph is still whole, since their callbacks can run
    // Python code.
    if (self->weakreflist) PyObject_ClearWeakRefs(op);
    graph_clear_refs(op);
    // store is null only if graph_new() failed early. The GraphImpl is deleted after
    // graph_clear_refs() has taken the contents out and released the names.
    if (self->store) {
        delete impl_of(self);
        self->store = nullptr;
    }
    // graph_clear_refs() leaves a reference to None here when there is a store, and this drops it.
    Py_CLEAR(self->name_to_id);
    type->tp_free(op);
    // Balances the reference to its heap type that tp_alloc took for this instance.
    Py_DECREF(type);
}

PyObject* graph_get_slot_count(PyObject* op, void*) {
    ReadGuard guard(as_graph(op));
    // Differs from len() once a node is removed. After adding a, b and c and removing b,
    // slot_count is 3 and len() is 2, and the next new node gets id 3.
    return PyLong_FromLongLong(impl_of(as_graph(op))->slot_count());
}

// No entry has a setter, so assigning to one of these attributes raises AttributeError. edges and
// out_edges share a getter, as do succ and adj, so each pair changes together.
PyGetSetDef graph_getset[] = {
    {"nodes", graph_get_nodes, nullptr,
     PyDoc_STR("The nodes: a view that iterates the names in id order and answers\n"
               "len(), `in` and nodes[name] ({}: nodes carry no attributes). nodes()\n"
               "gives a new list of the names; nodes(data=True) (name, {}) pairs."),
     nullptr},
    {"edges", graph_get_edges, nullptr,
     PyDoc_STR("The edges: a view that iterates (u, v) pairs by source in id order,\n"
               "each source's in out-list order, and answers len(), `(u, v) in` and\n"
               "edges[u, v] ({'weight': w}). Called, it gives a new list, as networkx\n"
               "iterates: edges() (u, v) pairs, edges(data=True) (u, v, {'weight': w}),\n"
               "edges(data='weight') (u, v, w), and edges(nbunch) only the out-edges\n"
               "of a node or of the nodes of an iterable."),
     nullptr},
    {"out_edges", graph_get_edges, nullptr, PyDoc_STR("The same view as edges."), nullptr},
    {"in_edges", graph_get_in_edges, nullptr,
     PyDoc_STR("The edges by target: a view that iterates (u, v) pairs by target in id\n"
               "order, each target's in in-list order; called as edges is."),
     nullptr},
    {"succ", graph_get_succ, nullptr,
     PyDoc_STR("The successors: a view from each node to G[node], its successor\n"
               "mapping (successor -> {'weight': w}), as networkx's G.succ."),
     nullptr},
    {"adj", graph_get_succ, nullptr, PyDoc_STR("The same view as succ."), nullptr},
    {"pred", graph_get_pred, nullptr,
     PyDoc_STR("The predecessors: a view from each node to its predecessor mapping\n"
               "(predecessor -> {'weight': w}), in in-list order, as networkx's G.pred."),
     nullptr},
    {"degree", graph_get_degree, nullptr,
     PyDoc_STR("Degrees: out-degree plus in-degree (a self-loop counts twice), as\n"
               "out_degree is read and called."),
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

// CPython reads this specially named member when it builds a type from a spec and takes the weak
// reference offset from it. Without it graphs could not be weakly referenced, and weakreflist
// would go unused.
PyMemberDef graph_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(DiGraphObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* graph_repr(PyObject* op) {
    ReadGuard guard(as_graph(op));
    GraphImpl* impl = impl_of(as_graph(op));
    // Asks the object's actual type for its name, so a subclass prints under its own name.
    Ref type_name(PyType_GetName(Py_TYPE(op)));
    if (!type_name) return nullptr;
    return PyUnicode_FromFormat("<%U with %lld nodes and %lld edges>", type_name.get(),
                                (long long)impl->store.node_count, (long long)impl->store.edge_count);
}

Py_ssize_t graph_length(PyObject* op) {
    ReadGuard guard(as_graph(op));
    return Py_ssize_t(impl_of(as_graph(op))->store.node_count);
}

// Follows the sq_contains convention: 1 if name is a node, 0 if not, -1 with an exception set, for
// instance when name is unhashable. graph_has_node() relies on the same three results.
int graph_contains(PyObject* op, PyObject* name) {
    ReadGuard guard(as_graph(op));
    int64_t id;
    return lookup_id(as_graph(op), name, &id);
}

// The shape shared by the adding methods: take the guard, let the Resolver turn names into ids
// while it collects unknown names in added, then let commit() write them. The store is not written
// before commit(), so a name whose __hash__ raises leaves the graph as it was.
PyObject* graph_add_node(PyObject* op, PyObject* name) {
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        NewNodes added;
        int64_t id;
        // The short circuit matters: commit() must not run after a failed resolve(). For a name
        // the graph already has, added stays empty.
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
        // One Resolver and one NewNodes serve the whole call, so a new name that appears twice in
        // the iterable can be matched to its first appearance before anything is committed.
        Resolver resolver(self, added, false);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            int64_t id;
            // Leaving here drops added with everything collected so far, so names before the
            // failing one are not added either.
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
    // The bodies that grow C++ containers run inside shielded(), since a C++ exception must not
    // unwind through the CPython frames that called this method.
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        // Starts as one edge of weight 1.0, the value kept when weight is omitted. The two zeros
        // are placeholders that resolve() overwrites below.
        PendingEdges pending(1, PendingEdge{0, 0, 1.0});
        // bind_args() leaves an omitted argument null, so null here means the default weight. An
        // explicit None is converted like any other object.
        if (arg[2] && convert_weight(arg[2], &pending[0].weight) < 0) return nullptr;
        NewNodes added;
        Resolver resolver(self, added, false);
        // u is resolved before v, which fixes the ids. In a graph with slot_count 5 and neither
        // name known, add_edge('a', 'b') gives a id 5 and b id 6.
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
        // Looks at the caller's own object and so must come before the tuple is made, which no
        // longer shows where the items came from.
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

// Removes the node from the index first and from the store second. The index deletion can fail,
// because it runs the name's hash and comparison, and at that point nothing has changed yet.
PyObject* graph_remove_node(PyObject* op, PyObject* name) {
    DiGraphObject* self = as_graph(op);
    Ref removed_name;  // released last, once the graph is consistent again
    {
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        int64_t id;
        if (require_id(self, name, &id) < 0) return nullptr;
        GraphImpl* impl = impl_of(self);
        // Deletes by the name the record holds, not by the caller's object. The two are equal but
        // may be different objects, as with 1 and 1.0.
        if (PyDict_DelItem(self->name_to_id, impl->node(id)->name) < 0) return nullptr;
        // remove_node() hands back the record's reference to the name. removed_name lives outside
        // the guarded block, so a __del__ of the name runs after the guard is gone and may change
        // the graph.
        removed_name.reset(impl->remove_node(id));
        ++self->version;
    }
    Py_RETURN_NONE;
}

PyObject* graph_remove_edge(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    if (check_nargs("remove_edge", nargs, 2) < 0) return nullptr;
    DiGraphObject* self = as_graph(op);
    ChangeGuard guard(self);
    if (!guard.acquire()) return nullptr;
    int64_t source, target;
    EdgeRecord* edge = find_named_edge(self, args[0], args[1], &source, &target);
    if (!edge) {
        // A null edge has two meanings: a lookup that raised, whose exception is kept, or an edge
        // that is not there, which becomes KeyError((u, v)). The other callers of
        // find_named_edge() need the same check.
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

// As networkx: with no u, the number of edges; with u (KeyError if absent), 1 for the edge u -> v, else 0.
PyObject* graph_number_of_edges(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"u", "v"};
    PyObject* arg[2];
    if (bind_args("number_of_edges", params, 2, 0, 2, 0, args, nargs, kwnames, arg) < 0) return nullptr;
    DiGraphObject* self = as_graph(op);
    ReadGuard guard(self);
    // A given v without u is ignored: number_of_edges(None, 'b') returns the total.
    if (!arg[0] || arg[0] == Py_None) return PyLong_FromLongLong(impl_of(self)->store.edge_count);
    int64_t source, target;
    if (require_id(self, arg[0], &source) < 0) return nullptr;
    // An omitted v is looked up as None, so number_of_edges('a') counts the edge from a to a node
    // named None, which gives 0 when there is no such node. Unlike u, an absent v is no error.
    int found = lookup_id(self, arg[1] ? arg[1] : Py_None, &target);
    if (found < 0) return nullptr;
    return PyLong_FromLong(found && impl_of(self)->find_edge(source, target) ? 1 : 0);
}

PyObject* graph_get_edge_data(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"u", "v", "default"};
    PyObject* arg[3];
    if (bind_args("get_edge_data", params, 3, 0, 3, 2, args, nargs, kwnames, arg) < 0) return nullptr;
    DiGraphObject* self = as_graph(op);
    ReadGuard guard(self);
    int64_t source, target;
    // The result is made from the two ids and not from the record, because it is a live view that
    // finds the edge again at each read.
    if (find_named_edge(self, arg[0], arg[1], &source, &target)) return graph_edge_data(op, source, target);
    if (PyErr_Occurred()) return nullptr;
    // Reached when either node or the edge is absent. None of these is a KeyError here, unlike in
    // edge().
    return Py_NewRef(arg[2] ? arg[2] : Py_None);
}

// has_successor(u, v) is has_edge(u, v); has_predecessor(u, v) is has_edge(v, u).
PyObject* edge_test(PyObject* op, const char* fname, PyObject* const* args, Py_ssize_t nargs, bool forward) {
    if (check_nargs(fname, nargs, 2) < 0) return nullptr;
    ReadGuard guard(as_graph(op));
    int64_t source, target;
    // With forward false the arguments trade places. In a graph with the edge a -> b,
    // has_predecessor('b', 'a') takes args[1], a, as source and args[0], b, as target, and returns
    // True.
    EdgeRecord* edge = find_named_edge(as_graph(op), args[forward ? 0 : 1], args[forward ? 1 : 0], &source, &target);
    if (!edge && PyErr_Occurred()) return nullptr;
    return PyBool_FromLong(edge != nullptr);
}

PyObject* graph_has_successor(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    return edge_test(op, "has_successor", args, nargs, true);
}

PyObject* graph_has_predecessor(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    return edge_test(op, "has_predecessor", args, nargs, false);
}

// Checks the attribute name and the length of each item, then leaves the work to
// graph_add_edges_from(). It takes no guard of its own, since that call takes one.
PyObject* graph_add_weighted_edges_from(PyObject* op, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    static const char* const params[] = {"ebunch_to_add", "weight"};
    PyObject* arg[2];
    if (bind_args("add_weighted_edges_from", params, 2, 0, 2, 1, args, nargs, kwnames, arg) < 0) return nullptr;
    if (arg[1] && !(PyUnicode_Check(arg[1]) && PyUnicode_EqualToUTF8(arg[1], "weight"))) {
        PyErr_Format(PyExc_TypeError, "a DiGraph's edges carry one attribute, 'weight': cannot set %R", arg[1]);
        return nullptr;
    }
    // Has to be done here as well: graph_add_edges_from() receives the tuple made below, so its
    // own check never sees the caller's object.
    if (refuse_foreign_edges(arg[0], "add_weighted_edges_from()") < 0) return nullptr;
    Ref items(PySequence_Tuple(arg[0]));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        // An item that is not a sequence counts as size -1, the same as one whose length raises.
        // Both end in the ValueError below.
        Py_ssize_t size = PySequence_Check(item) ? PySequence_Size(item) : -1;
        // The length must be tested here because add_edges_from() also accepts pairs. Without
        // this, ('a', 'b') would be added with weight 1.0 instead of being refused.
        if (size != 3) {
            // Any exception from the item's own __len__ is dropped in favour of the message that
            // gives the item's position.
            if (size < 0) PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "add_weighted_edges_from(): item %zd is not a (u, v, weight) triple", i);
            return nullptr;
        }
    }
    return graph_add_edges_from(op, items.get());
}

// As networkx: edges (the first two items of each) that are absent are skipped.
// All are found before any goes, so a failed lookup removes none.
PyObject* graph_remove_edges_from(PyObject* op, PyObject* ebunch) {
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        Ref items(PySequence_Tuple(ebunch));
        if (!items) return nullptr;
        // Holds ids and not record pointers or names. The removal loop can then run without
        // calling any Python code.
        std::vector<std::pair<int64_t, int64_t>> found;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            // Only the first two elements are used: ('a', 'b', 2.5) gives ('a', 'b'), whatever
            // weight the edge has. A one-element item gives a slice of length 1 and fails the size
            // check below.
            Ref ends(PySequence_GetSlice(PyTuple_GET_ITEM(items.get(), i), 0, 2));
            if (!ends) return nullptr;
            // Whatever type the slice has, a tuple gives plain access to its elements and keeps
            // both names alive while their __hash__ and __eq__ run.
            Ref pair(PySequence_Tuple(ends.get()));
            if (!pair) return nullptr;
            if (PyTuple_GET_SIZE(pair.get()) != 2) {
                PyErr_Format(PyExc_ValueError, "remove_edges_from(): item %zd has fewer than 2 elements", i);
                return nullptr;
            }
            int64_t source, target;
            if (find_named_edge(self, PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1), &source,
                                &target)) {
                found.emplace_back(source, target);
            } else if (PyErr_Occurred()) {
                return nullptr;
            }
        }
        GraphImpl* impl = impl_of(self);
        // A repeated edge is found again by its ends, not by a record already freed.
        for (auto [source, target] : found) {
            if (EdgeRecord* edge = impl->find_edge(source, target)) impl->remove_edge(edge);
        }
        // One step for the whole call. A non-empty found means that at least one edge went, since
        // the first entry always finds its edge.
        if (!found.empty()) ++self->version;
        Py_RETURN_NONE;
    });
}

// As networkx: names that are not nodes are skipped.
PyObject* graph_remove_nodes_from(PyObject* op, PyObject* names) {
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        // Declared outside the guarded block, so the names are released after the guard. Releasing
        // them inside the loop could run a __del__ between two removals.
        std::vector<Ref> removed;  // released last, once the graph is consistent again
        {
            ChangeGuard guard(self);
            if (!guard.acquire()) return nullptr;
            Ref items(PySequence_Tuple(names));
            if (!items) return nullptr;
            std::vector<int64_t> ids;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
                int64_t id;
                // All names are turned into ids before the first removal, so an unhashable name
                // raises while the graph is still complete.
                int found = lookup_id(self, PyTuple_GET_ITEM(items.get(), i), &id);
                if (found < 0) return nullptr;
                if (found) ids.push_back(id);
            }
            GraphImpl* impl = impl_of(self);
            for (int64_t id : ids) {
                NodeRecord* record = impl->node(id);
                // For ['a', 'a'] ids holds the same id twice. The first pass empties the slot, and
                // the second finds null and goes on.
                if (!record) continue;  // named twice
                if (PyDict_DelItem(self->name_to_id, record->name) < 0) {
                    if (!removed.empty()) ++self->version;
                    return nullptr;
                }
                removed.emplace_back(impl->remove_node(id));
            }
            if (!removed.empty()) ++self->version;
        }
        Py_RETURN_NONE;
    });
}

PyObject* graph_successors(PyObject* op, PyObject* name) { return graph_neighbor_iter(op, name, true); }

PyObject* graph_predecessors(PyObject* op, PyObject* name) { return graph_neighbor_iter(op, name, false); }

// Makes a handle that owns a reference to the graph and stores the id, not the record, so making
// one puts no limit on later changes to the graph.
PyObject* graph_node(PyObject* op, PyObject* name) {
    DiGraphObject* self = as_graph(op);
    ReadGuard guard(self);
    // The handle types belong to the module instance, not to a global, so they are reached through
    // the graph's type. That also works for subclasses of DiGraph made in Python.
    ModuleState* state = state_of(Py_TYPE(op));
    int64_t id;
    if (!state || require_id(self, name, &id) < 0) return nullptr;
    PyTypeObject* type = state->node_type;
    auto* handle = reinterpret_cast<DiNodeObject*>(type->tp_alloc(type, 0));
    if (!handle) return nullptr;
    // A strong reference keeps the graph alive as long as the handle, even when the caller has
    // dropped the graph itself.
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
    // The edge is looked up only to check that it exists and to get its end ids; the record
    // pointer is not kept.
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
    // Declared before the guarded block so that the old contents outlive the guard.
    GraphContents old;
    PyObject* old_names;
    {
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        // Made before the swap, so running out of memory here leaves the graph as it was.
        PyObject* names = PyDict_New();
        if (!names) return nullptr;
        swap_contents(self, old, names, &old_names);
    }
    // Unguarded: code run by releasing the old names finds an empty graph it may change.
    release_old(old, old_names);
    Py_RETURN_NONE;
}

PyObject* graph_is_directed(PyObject*, PyObject*) { Py_RETURN_TRUE; }

PyObject* graph_is_multigraph(PyObject*, PyObject*) { Py_RETURN_FALSE; }

// to_networkx() reads the records while it runs the names' hash and ==.
PyObject* graph_to_networkx_method(PyObject* op, PyObject*) {
    ReadGuard guard(as_graph(op));
    return graph_to_networkx(op, nullptr);
}

// The flags must match each function's signature: METH_O takes one argument, METH_FASTCALL an
// array and a count, METH_KEYWORDS adds the keyword names, and METH_CLASS passes the class in
// place of the instance. The compiler cannot check this through _PyCFunction_CAST, so a wrong flag
// shows up only as a bad call at run time.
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
    {"has_successor", _PyCFunction_CAST(graph_has_successor), METH_FASTCALL,
     PyDoc_STR("has_successor($self, u, v, /)\n--\n\nWhether the graph has the edge u -> v.")},
    {"has_predecessor", _PyCFunction_CAST(graph_has_predecessor), METH_FASTCALL,
     PyDoc_STR("has_predecessor($self, u, v, /)\n--\n\nWhether the graph has the edge v -> u.")},
    {"order", graph_number_of_nodes, METH_NOARGS,
     PyDoc_STR("order($self, /)\n--\n\nNumber of nodes; the same as len(graph).")},
    {"number_of_edges", _PyCFunction_CAST(graph_number_of_edges), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("number_of_edges($self, /, u=None, v=None)\n--\n\n"
               "Number of edges; with u, 1 if the graph has the edge u -> v and 0 if\n"
               "not (KeyError if u is not a node), as networkx counts.")},
    {"size", _PyCFunction_CAST(graph_size), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("size($self, /, weight=None)\n--\n\n"
               "Number of edges (an int); weight='weight' gives the sum of the weights\n"
               "as networkx computes it, half the sum of the nodes' degrees in id order;\n"
               "any other name counts each edge as 1.0.")},
    {"get_edge_data", _PyCFunction_CAST(graph_get_edge_data), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("get_edge_data($self, /, u, v, default=None)\n--\n\n"
               "G[u][v], the edge-data view {'weight': w} of u -> v, or default if the\n"
               "graph has no such edge.")},
    {"successors", graph_successors, METH_O,
     PyDoc_STR("successors($self, name, /)\n--\n\n"
               "An iterator over the targets of name's out-edges, in out-list order, as\n"
               "they are at the call (a later change neither ends it nor shows in it);\n"
               "KeyError if name is absent.")},
    {"neighbors", graph_successors, METH_O,
     PyDoc_STR("neighbors($self, name, /)\n--\n\nThe same as successors(name).")},
    {"predecessors", graph_predecessors, METH_O,
     PyDoc_STR("predecessors($self, name, /)\n--\n\n"
               "An iterator over the sources of name's in-edges, in in-list order, as\n"
               "they are at the call; KeyError if name is absent.")},
    {"nbunch_iter", _PyCFunction_CAST(graph_nbunch_iter), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("nbunch_iter($self, /, nbunch=None)\n--\n\n"
               "An iterator over the nodes of nbunch that are in the graph, as networkx\n"
               "reads it: None for every node, a node for itself, else the names of an\n"
               "iterable that are nodes, in its order, repeats kept. It is read at the\n"
               "call: KeyError if nbunch is neither a node nor an iterable.")},
    {"add_weighted_edges_from", _PyCFunction_CAST(graph_add_weighted_edges_from), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("add_weighted_edges_from($self, /, ebunch_to_add, weight='weight')\n--\n\n"
               "Add each (u, v, weight) triple, as add_edges_from() does; all or nothing.\n\n"
               "weight names the attribute, and a DiGraph keeps only 'weight'\n"
               "(TypeError for another); ValueError for an item that is not a triple.")},
    {"remove_edges_from", graph_remove_edges_from, METH_O,
     PyDoc_STR("remove_edges_from($self, ebunch, /)\n--\n\n"
               "Remove the edge u -> v of each item (u, v, ...), skipping absent ones,\n"
               "as networkx does. All or nothing: every item is read first.")},
    {"remove_nodes_from", graph_remove_nodes_from, METH_O,
     PyDoc_STR("remove_nodes_from($self, nodes, /)\n--\n\n"
               "Remove each node of an iterable and its edges, skipping names that are\n"
               "not nodes, as networkx does. The iterable is read whole first, so it\n"
               "may be a generator over the graph itself.")},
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
    {"from_arrow", _PyCFunction_CAST(graph_from_arrow), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     graph_from_arrow_doc},
    {"read_edgelist", _PyCFunction_CAST(graph_read_edgelist), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     graph_read_edgelist_doc},
    {nullptr, nullptr, 0, nullptr},
};

// CPython takes the first line, up to the -- marker, as the signature shown by inspect and help().
// It must keep this form and agree with the keywords in graph_init().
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
    "Views: it reads like networkx's DiGraph. nodes, edges, in_edges, degree,\n"
    "out_degree, in_degree, succ (adj) and pred are live views, called as\n"
    "networkx calls them; graph[u] is u's successor mapping and graph[u][v]\n"
    "the edge's data {'weight': w}, found in the edge index at each read. Each\n"
    "edge carries one attribute, its weight, and nodes none. copy(), pickle\n"
    "and copy.deepcopy keep ids, empty slots and list orders, so a copy ranks\n"
    "to the same bits.\n\n"
    "__networkx_backend__ is 'norvane': networkx hands a DiGraph to the norvane\n"
    "backend (nx.pagerank(graph)), and converts it with to_networkx() for\n"
    "functions norvane lacks once 'networkx' is in its backend priority.";

// Indexing is given as mp_subscript with no sq_item, so graph[0] means the node named 0 and not
// the first node.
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

// Unlike the handle types, this one can be called and subclassed. It is immutable, so Python code
// cannot set attributes on it; subclasses may still add their own.
PyType_Spec graph_spec = {
    "norvane.di_graph.DiGraph", sizeof(DiGraphObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    graph_slots,
};

/* ------------------------------------------------------- module */

ModuleState* module_state(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// Runs for each new module object, so each interpreter gets its own types and state. Types are
// made first, then the class attribute and the C API, and the names are added to the module last.
int module_exec(PyObject* module) {
    // Once per process; interpreters with their own GIL may run this at once.
    static std::atomic<bool> fork_hooked{false};
    bool expected = false;
    // Only one caller can change the flag from false to true, so the handler is registered once. A
    // second registration would make count_fork run twice in each forked child.
    if (fork_hooked.compare_exchange_strong(expected, true)) {
        // Only the third argument, the handler that runs in the child, is set. Nothing is done
        // before the fork or in the parent.
        if (int error = pthread_atfork(nullptr, nullptr, count_fork)) {
            // Puts the flag back so that a later import can try again.
            fork_hooked.store(false);
            // pthread_atfork() returns its error code and does not set errno, which is where
            // PyErr_SetFromErrno() looks.
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            return -1;
        }
    }
    ModuleState* state = module_state(module);
    auto make = [&](PyType_Spec* spec) {
        return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, spec, nullptr));
    };
    // Every type and the capsule are made before any is published.
    if (!(state->node_type = make(&node_spec)) || !(state->edge_type = make(&edge_spec)) ||
        !(state->graph_type = make(&graph_spec)) ||
        !(state->view_type = make(&graph_view_spec)) ||
        !(state->view_iterator_type = make(&graph_view_iterator_spec))) {
        // Types made before the failing one stay in the state, and module_clear() releases them
        // when the module is freed.
        return -1;
    }
    // A class attribute, as networkx reads it from the type; set before the type is published.
    Ref backend(PyUnicode_FromString("norvane"));
    // Written straight into tp_dict, because setting an attribute on an immutable type raises
    // TypeError.
    if (!backend || PyDict_SetItemString(state->graph_type->tp_dict, "__networkx_backend__", backend.get()) < 0) {
        return -1;
    }
    // Required after a direct write to tp_dict: it discards cached attribute lookups that could
    // miss the new entry.
    PyType_Modified(state->graph_type);
    // graph_type is a borrowed copy here; the state's own member holds the reference.
    state->capi = DiGraphCAPI{state->graph_type, graph_read_lock, graph_read_unlock};
    // The capsule points into the module state, so the pointer is good only while the module
    // lives. With nothing of its own to free, it has no destructor.
    PyObject* capsule = PyCapsule_New(&state->capi, NORVANE_DI_GRAPH_CAPSULE, nullptr);
    if (!capsule) return -1;
    // PyModule_Add() takes over the capsule's reference even when it fails, so there is no release
    // on the error path. PyModule_AddType() takes a reference of its own, and the state keeps the
    // first one. The two view types are not published.
    if (PyModule_Add(module, "_C_API", capsule) < 0 || PyModule_AddType(module, state->node_type) < 0 ||
        PyModule_AddType(module, state->edge_type) < 0 || PyModule_AddType(module, state->graph_type) < 0) {
        return -1;
    }
    return 0;
}

// The state starts as zeros, and Py_VISIT skips null, so this also works when module_exec()
// stopped partway.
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
    // Set to null without a release because it is a borrowed copy. Otherwise a reader of the
    // capsule could follow a pointer to a type that is gone.
    state->capi.graph_type = nullptr;
    return 0;
}

// The collector may already have cleared the module. Py_CLEAR leaves null behind, so clearing a
// second time does nothing.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// Declaring support for a GIL per interpreter means that code here can run in parallel in one
// process. New mutable statics must therefore be atomic or locked, as fork_hooked is, or live in
// ModuleState.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void*)module_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// These take positional arguments only, since METH_KEYWORDS is not given.
PyMethodDef module_methods[] = {
    {"_from_positions", _PyCFunction_CAST(graph_from_positions), METH_FASTCALL, graph_from_positions_doc},
    {"_networkx_columns", _PyCFunction_CAST(graph_networkx_columns), METH_FASTCALL, graph_networkx_columns_doc},
    {"_scores_dict", _PyCFunction_CAST(graph_scores_dict), METH_FASTCALL, graph_scores_dict_doc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// A non-negative state size gives each module object its own ModuleState, which having several
// interpreters depends on.
PyModuleDef di_graph_module = {
    PyModuleDef_HEAD_INIT,
    "norvane.di_graph",
    PyDoc_STR("Weighted directed graphs with native storage, for norvane.pagerank."),
    sizeof(ModuleState),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace norvane

// Returns the definition, not a module. The import system creates the module from it and then
// calls module_exec().
PyMODINIT_FUNC PyInit_di_graph(void) { return PyModuleDef_Init(&norvane::di_graph_module); }
