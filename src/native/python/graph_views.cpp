// The views of a DiGraph, networkx's reading API over the native records: G.nodes,
// G.edges (G.out_edges), G.in_edges, the degree views, G.succ (G.adj), G.pred,
// G[u] and G[u][v], their iterators, and the calls that return them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "graph_changes.hpp"
#include "graph_module.hpp"

namespace norvane {
namespace {

// Every view is one type whose kind says what it shows. None copies the graph:
// each read finds its records again (G[u] by node id, G[u][v] by its end points).
enum class ViewKind : int {
    nodes,         // G.nodes
    edges,         // G.edges, G.out_edges: (u, v) by source in id order, each in out-list order
    in_edges,      // G.in_edges: (u, v) by target in id order, each in in-list order
    out_degree,
    in_degree,
    degree,        // out-degree plus in-degree
    succ,          // G.succ, G.adj: node -> successor mapping
    pred,          // G.pred: node -> predecessor mapping
    succ_of,       // G[u]: successor -> edge data
    pred_of,       // G.pred[v]: predecessor -> edge data
    edge_data,     // G[u][v]: {'weight': w}
    node_data,     // G.nodes[n]: {} (nodes carry no attributes)
};

// The view owns one reference to its graph and, for a degree view of an nbunch, one to the tuple
// of names. Of a node or edge it keeps ids, not records, because a record may be gone by the next
// read. Fields that a kind does not use stay zero, and zero is also a valid slot id, so look at
// kind before reading id or other.
struct GraphViewObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* graph;
    ViewKind kind;
    bool weighted;     // degree views: the sum of the weights instead of the count
    int64_t id;        // succ_of, pred_of, node_data: the node; edge_data: the source
    int64_t other;     // edge_data: the target
    PyObject* subset;  // a degree view of an nbunch: a tuple of its names in nbunch order; else null
};

// A cursor in two levels: next_id walks the slots, and for the edge kinds edge walks the rest of
// the current node's list. Nothing is copied from the graph, so the cursor is good only for the
// version it was made at.
struct ViewIteratorObject {
    PyObject_HEAD
    PyObject* graph;  // null once exhausted
    ViewKind kind;
    bool weighted;
    Py_ssize_t next_id;  // the next slot, the next index of subset, or (edge_data) the keys given
    EdgeRecord* edge;    // the next edge of the current list; valid while version is unchanged
    // The graph's version when the iterator was made. view_iterator_next() compares it before it
    // touches edge, which may point to a freed record once the graph has changed.
    uint64_t version;
    PyObject* subset;
};

bool is_degree(ViewKind kind) {
    return kind == ViewKind::out_degree || kind == ViewKind::in_degree || kind == ViewKind::degree;
}

// Relies on the order of ViewKind: succ and the kinds after it are the mappings. A new kind that
// is no mapping must go before succ, or it would compare and print as a dict.
bool is_mapping(ViewKind kind) { return kind >= ViewKind::succ; }

const char* view_name(ViewKind kind) {
    switch (kind) {
        case ViewKind::nodes: return "NodeView";
        case ViewKind::edges: return "OutEdgeView";
        case ViewKind::in_edges: return "InEdgeView";
        case ViewKind::out_degree: return "OutDegreeView";
        case ViewKind::in_degree: return "InDegreeView";
        case ViewKind::degree: return "DiDegreeView";
        case ViewKind::succ:
        case ViewKind::pred: return "AdjacencyView";
        case ViewKind::succ_of:
        case ViewKind::pred_of: return "AtlasView";
        case ViewKind::edge_data: return "EdgeDataView";
        case ViewKind::node_data: return "NodeDataView";
    }
    return "View";
}

// Summed one term at a time in list order, as the ranking sums out-weights.
double weight_sum(const EdgeRecord* edge, bool out) {
    // An empty list gives 0.0. The order of the terms shows in the last bits: 0.1, 0.2, 0.3 summed
    // from the left give 0.6000000000000001, while 0.1 plus the sum of the other two gives 0.6.
    double total = 0.0;
    for (; edge; edge = out ? edge->next_out : edge->next_in) total += edge->weight;
    return total;
}

// networkx's degree of a DiGraph adds the two sums, each over its own list.
PyObject* degree_value(const NodeRecord* record, ViewKind kind, bool weighted) {
    // Counts come from the totals kept in the record, as an int; weighted degrees walk the lists,
    // as a float. A node with out-weights 2.0 and 0.5 and one in-weight 1.0 has degree 3
    // unweighted and 3.5 weighted. The record must not be null.
    if (!weighted) {
        int64_t count = kind == ViewKind::out_degree ? record->out_degree
                        : kind == ViewKind::in_degree ? record->in_degree
                                                      : record->out_degree + record->in_degree;
        return PyLong_FromLongLong(count);
    }
    if (kind == ViewKind::out_degree) return PyFloat_FromDouble(weight_sum(record->out_edges, true));
    if (kind == ViewKind::in_degree) return PyFloat_FromDouble(weight_sum(record->in_edges, false));
    return PyFloat_FromDouble(weight_sum(record->out_edges, true) + weight_sum(record->in_edges, false));
}

// For views that hold an id: the node was there when the view was made, so an empty slot now means
// it was removed. That is a RuntimeError and not a KeyError, so view_get() passes it on instead of
// answering with the default.
NodeRecord* resolve_node(DiGraphObject* graph, int64_t id) {
    NodeRecord* record = impl_of(graph)->node(id);
    if (!record) {
        PyErr_Format(PyExc_RuntimeError, "the node with id %lld has been removed from its DiGraph", (long long)id);
    }
    return record;
}

// Looks the edge up by its end points at each read, so an edge-data view survives changes
// elsewhere in the graph and shows the current weight. The returned pointer is for use at once,
// before any Python code can run.
EdgeRecord* resolve_edge(DiGraphObject* graph, int64_t source, int64_t target) {
    EdgeRecord* edge = impl_of(graph)->find_edge(source, target);
    if (!edge) {
        PyErr_Format(PyExc_RuntimeError, "the edge from id %lld to id %lld has been removed from its DiGraph",
                     (long long)source, (long long)target);
    }
    return edge;
}

PyObject* view_call(PyObject* op, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// A new view or view iterator of the graph module's type `which` (tp_alloc
// zero-fills the rest).
template <class Object>
Object* new_view_object(PyObject* graph, PyTypeObject* ModuleState::*which, ViewKind kind, bool weighted) {
    // Starts from the type of the graph, which may be a Python subclass of DiGraph; state_of()
    // searches its bases for the module. The member pointer then picks the view or the iterator
    // type out of that module's state.
    ModuleState* state = state_of(Py_TYPE(graph));
    if (!state) return nullptr;
    PyTypeObject* type = state->*which;
    auto* object = reinterpret_cast<Object*>(type->tp_alloc(type, 0));
    if (!object) return nullptr;
    // tp_alloc has already put the object under the garbage collector's tracking, with its fields
    // still zero. That is harmless, since Py_VISIT in the traverse functions skips null pointers.
    object->graph = Py_NewRef(graph);
    object->kind = kind;
    object->weighted = weighted;
    return object;
}

PyObject* make_view(PyObject* graph, ViewKind kind, bool weighted = false, int64_t id = 0, int64_t other = 0,
                    PyObject* subset = nullptr) {
    auto* view = new_view_object<GraphViewObject>(graph, &ModuleState::view_type, kind, weighted);
    if (!view) return nullptr;
    // Has to be set in each view: the type's tp_call is PyVectorcall_Call, which finds the
    // function to run through this field.
    view->vectorcall = view_call;
    view->id = id;
    view->other = other;
    // subset is borrowed from the caller and the view takes its own reference. Null means the
    // whole graph, whereas an empty tuple is a view of no nodes.
    view->subset = Py_XNewRef(subset);
    return reinterpret_cast<PyObject*>(view);
}

PyObject* edge_data_view(PyObject* graph, int64_t source, int64_t target) {
    return make_view(graph, ViewKind::edge_data, false, source, target);
}

// Null without an exception is the end of the iteration, null with one an error. The test for an
// exhausted iterator comes before the version check, so an iterator that has finished stays
// finished even if the graph changes afterwards.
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
    switch (self->kind) {
        case ViewKind::edges:
        case ViewKind::in_edges: {
            bool out = self->kind == ViewKind::edges;
            // Gives an edge if the current list has one, else moves to the next slot and tries
            // again; empty slots and nodes without edges just go round once more. With slots a,
            // empty, b and the one edge a -> b, the first call returns (a, b) and the second runs
            // through slots 1 and 2 to the end.
            for (;;) {
                if (EdgeRecord* edge = self->edge) {
                    // The cursor moves on before the tuple is allocated, and edge is not read
                    // again after that call.
                    self->edge = out ? edge->next_out : edge->next_in;
                    return PyTuple_Pack(2, slots[size_t(edge->source)]->name, slots[size_t(edge->target)]->name);
                }
                if (size_t(self->next_id) >= slots.size()) break;
                if (NodeRecord* record = slots[size_t(self->next_id++)]) {
                    self->edge = out ? record->out_edges : record->in_edges;
                }
            }
            break;
        }
        case ViewKind::succ_of:
        case ViewKind::pred_of:
            // The list's first edge was put here by make_view_iterator(), so the walk needs no
            // node lookup. The name given is that of the far end: the target for successors, the
            // source for predecessors.
            if (EdgeRecord* edge = self->edge) {
                bool out = self->kind == ViewKind::succ_of;
                self->edge = out ? edge->next_out : edge->next_in;
                return Py_NewRef(slots[size_t(out ? edge->target : edge->source)]->name);
            }
            break;
        case ViewKind::edge_data:
            // next_id serves as a count of the keys given: at 0 the single key comes out, at 1 the
            // iteration ends.
            if (self->next_id++ == 0) return PyUnicode_FromString("weight");
            break;
        case ViewKind::node_data:
            break;
        default:
            // Reached by nodes, succ, pred and the degree kinds. Where there is a subset, next_id
            // is an index into that tuple and not a slot id.
            if (self->subset) {
                if (self->next_id >= PyTuple_GET_SIZE(self->subset)) break;
                PyObject* name = PyTuple_GET_ITEM(self->subset, self->next_id++);
                int64_t id;
                if (require_id(graph, name, &id) < 0) return nullptr;
                // Looking up the name may have run its __eq__, which can change the graph. The
                // version is compared again before id is used, since the slot it names could be
                // empty by now.
                if (graph->version != self->version) {
                    PyErr_SetString(PyExc_RuntimeError, "DiGraph changed during iteration");
                    return nullptr;
                }
                Ref value(degree_value(impl_of(graph)->node(id), self->kind, self->weighted));
                return value ? PyTuple_Pack(2, name, value.get()) : nullptr;
            }
            while (size_t(self->next_id) < slots.size()) {
                NodeRecord* record = slots[size_t(self->next_id++)];
                if (!record) continue;
                // G.nodes, G.succ and G.pred all iterate plain names; only the degree views give
                // (name, degree) pairs.
                if (!is_degree(self->kind)) return Py_NewRef(record->name);
                Ref value(degree_value(record, self->kind, self->weighted));
                return value ? PyTuple_Pack(2, record->name, value.get()) : nullptr;
            }
    }
    // Dropping the graph marks the iterator as exhausted and also lets the graph go while someone
    // still holds the finished iterator.
    Py_CLEAR(self->graph);
    return nullptr;
}

int view_iterator_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<ViewIteratorObject*>(op)->subset);
    return handle_traverse<ViewIteratorObject>(op, visit, arg);
}

void view_iterator_dealloc(PyObject* op) {
    // Untracked first, so that the collector cannot visit the object while its fields are being
    // released. handle_dealloc() untracks again, which does nothing the second time; it must come
    // last because it frees the object.
    PyObject_GC_UnTrack(op);
    Py_CLEAR(reinterpret_cast<ViewIteratorObject*>(op)->subset);
    handle_dealloc<ViewIteratorObject>(op);
}

// id matters only for succ_of and pred_of, whose walk begins at one node's list; the other kinds
// start at slot 0, the zero that tp_alloc left in next_id. A node that has been removed raises
// here, at iter(), and not at the first next().
PyObject* make_view_iterator(PyObject* graph, ViewKind kind, bool weighted, int64_t id = 0,
                             PyObject* subset = nullptr) {
    DiGraphObject* self = as_graph(graph);
    EdgeRecord* first = nullptr;
    if (kind == ViewKind::succ_of || kind == ViewKind::pred_of) {
        ReadGuard guard(self);
        NodeRecord* record = resolve_node(self, id);
        if (!record) return nullptr;
        first = kind == ViewKind::succ_of ? record->out_edges : record->in_edges;
    }
    auto* it = new_view_object<ViewIteratorObject>(graph, &ModuleState::view_iterator_type, kind, weighted);
    if (!it) return nullptr;
    it->version = self->version;
    it->edge = first;
    it->subset = Py_XNewRef(subset);
    return reinterpret_cast<PyObject*>(it);
}

PyObject* view_iter(PyObject* op) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    // The iterator for edge data yields its key without looking at the graph, so a removed edge
    // has to be noticed here.
    if (view->kind == ViewKind::edge_data) {
        ReadGuard guard(as_graph(view->graph));
        if (!resolve_edge(as_graph(view->graph), view->id, view->other)) return nullptr;
    }
    return make_view_iterator(view->graph, view->kind, view->weighted, view->id, view->subset);
}

int view_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<GraphViewObject*>(op)->subset);
    return handle_traverse<GraphViewObject>(op, visit, arg);
}

void view_dealloc(PyObject* op) {
    PyObject_GC_UnTrack(op);
    Py_CLEAR(reinterpret_cast<GraphViewObject*>(op)->subset);
    handle_dealloc<GraphViewObject>(op);
}

// Also decides the truth value of a view, as the type has no nb_bool: G[u] is false when u has no
// successors, and G.nodes[n] is false as long as n exists. For a removed node or edge the result
// is -1 with a RuntimeError set.
Py_ssize_t view_length(PyObject* op) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    DiGraphObject* graph = as_graph(view->graph);
    ReadGuard guard(graph);
    const GraphStore& store = impl_of(graph)->store;
    switch (view->kind) {
        case ViewKind::edges:
        case ViewKind::in_edges: return Py_ssize_t(store.edge_count);
        case ViewKind::succ_of:
        case ViewKind::pred_of: {
            NodeRecord* record = resolve_node(graph, view->id);
            if (!record) return -1;
            // The record keeps both counts, so the length needs no walk of the list.
            return Py_ssize_t(view->kind == ViewKind::succ_of ? record->out_degree : record->in_degree);
        }
        case ViewKind::edge_data: return resolve_edge(graph, view->id, view->other) ? 1 : -1;
        case ViewKind::node_data: return resolve_node(graph, view->id) ? 0 : -1;
        // A subset counts its repeats: G.degree(['a', 'a']) has length 2. Without one, node_count
        // leaves out the empty slots.
        default: return view->subset ? PyTuple_GET_SIZE(view->subset) : Py_ssize_t(store.node_count);
    }
}

// The edge (u, v) of a 2-item tuple, or null: with an exception set if a lookup failed.
EdgeRecord* edge_of_pair(DiGraphObject* graph, PyObject* pair, int64_t* source, int64_t* target) {
    // Anything but a 2-item tuple is simply no edge and sets no exception. view_contains() turns
    // that into False and view_subscript() into a KeyError.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return nullptr;
    return find_named_edge(graph, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), source, target);
}

// The edge between the node of an atlas view (G[u], G.pred[v]) and the name
// `neighbor`, or null: with an exception set if the lookup failed or the node is gone.
EdgeRecord* atlas_edge(GraphViewObject* view, PyObject* neighbor, int64_t* source, int64_t* target) {
    DiGraphObject* graph = as_graph(view->graph);
    // The view's own node is checked before the name is looked up, so that a removed node raises
    // RuntimeError instead of passing for one without this neighbour.
    if (!resolve_node(graph, view->id)) return nullptr;
    int64_t id;
    if (lookup_id(graph, neighbor, &id) <= 0) return nullptr;
    *source = view->kind == ViewKind::succ_of ? view->id : id;
    *target = view->kind == ViewKind::succ_of ? id : view->id;
    // In a predecessor view the view's node is the target. With u at id 0 and v at id 1,
    // G.pred[v][u] sets source to 0 and target to 1, the same edge that G[u][v] finds. The two
    // outputs are set only when the neighbour is a node of the graph.
    return impl_of(graph)->find_edge(*source, *target);
}

// Raises nothing: a key that is no str is just not the weight key, and callers that want a dict's
// TypeError for unhashable keys call PyObject_Hash themselves.
bool is_weight_key(PyObject* key) { return PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, "weight"); }

// For a degree view `in` tests names, although its iteration gives (name, degree) pairs. The
// answer is 1 or 0, or -1 with an exception set.
int view_contains(PyObject* op, PyObject* item) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    DiGraphObject* graph = as_graph(view->graph);
    ReadGuard guard(graph);
    int64_t source, target;
    switch (view->kind) {
        case ViewKind::edges:
        case ViewKind::in_edges:
            // A null edge means either absent or failed, and only the pending exception tells them
            // apart. The atlas case below reads its result the same way.
            return edge_of_pair(graph, item, &source, &target) ? 1 : PyErr_Occurred() ? -1 : 0;
        case ViewKind::succ_of:
        case ViewKind::pred_of:
            return atlas_edge(view, item, &source, &target) ? 1 : PyErr_Occurred() ? -1 : 0;
        case ViewKind::edge_data:
        case ViewKind::node_data:
            // A dict's `in`: an unhashable key is a TypeError.
            if (PyObject_Hash(item) == -1) return -1;
            return view->kind == ViewKind::edge_data && is_weight_key(item);
        default: {
            if (view->subset) return PySequence_Contains(view->subset, item);
            int64_t id;
            // The result of lookup_id() is the answer as it stands: negative for an error, 0 for
            // no node, positive for a node. The id itself is not needed.
            return lookup_id(graph, item, &id);
        }
    }
}

// One level of indexing gives a view of the next: G.succ[u] an atlas view, that view's [v] an
// edge-data view, and its ['weight'] a float. Each step checks that its key exists now, and the
// new view then holds ids only.
PyObject* view_subscript(PyObject* op, PyObject* key) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    DiGraphObject* graph = as_graph(view->graph);
    ReadGuard guard(graph);
    int64_t id, source, target;
    switch (view->kind) {
        case ViewKind::nodes:
            if (require_id(graph, key, &id) < 0) return nullptr;
            return make_view(view->graph, ViewKind::node_data, false, id);
        case ViewKind::edges:
        case ViewKind::in_edges:
            if (!edge_of_pair(graph, key, &source, &target)) {
                if (!PyErr_Occurred()) set_key_error(key);
                return nullptr;
            }
            return edge_data_view(view->graph, source, target);
        case ViewKind::succ:
        case ViewKind::pred:
            if (require_id(graph, key, &id) < 0) return nullptr;
            return make_view(view->graph, view->kind == ViewKind::succ ? ViewKind::succ_of : ViewKind::pred_of,
                             false, id);
        case ViewKind::succ_of:
        case ViewKind::pred_of:
            if (!atlas_edge(view, key, &source, &target)) {
                if (!PyErr_Occurred()) set_key_error(key);
                return nullptr;
            }
            return edge_data_view(view->graph, source, target);
        case ViewKind::edge_data: {
            EdgeRecord* edge = resolve_edge(graph, view->id, view->other);
            // The edge is resolved before the key is looked at, so a removed edge raises
            // RuntimeError whatever the key. The weight is read before PyObject_Hash can run a
            // key's own code, and the edge is not used after it.
            if (!edge) return nullptr;
            if (is_weight_key(key)) return PyFloat_FromDouble(edge->weight);
            if (PyObject_Hash(key) != -1) set_key_error(key);
            return nullptr;
        }
        case ViewKind::node_data:
            // The mapping is empty, so each key fails: an unhashable one with the TypeError from
            // PyObject_Hash, any other with a KeyError, as on an empty dict.
            if (resolve_node(graph, view->id) && PyObject_Hash(key) != -1) set_key_error(key);
            return nullptr;
        // The degree kinds. Indexing reads the graph and not the subset, so G.degree(['a'])['b']
        // gives the degree of b if b is a node.
        default:
            if (require_id(graph, key, &id) < 0) return nullptr;
            return degree_value(impl_of(graph)->node(id), view->kind, view->weighted);
    }
}

// G[u][v]['weight'] = w sets the weight as add_edge() does; nothing else is stored.
int view_ass_subscript(PyObject* op, PyObject* key, PyObject* value) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    if (view->kind == ViewKind::node_data) {
        PyErr_Format(PyExc_TypeError, "a DiGraph's nodes carry no attributes: cannot set %R", key);
        return -1;
    }
    if (view->kind != ViewKind::edge_data) {
        PyErr_Format(PyExc_TypeError, "%s of a DiGraph is read-only: change the graph with its methods",
                     view_name(view->kind));
        return -1;
    }
    // A null value is how Python passes `del view[key]`. Both messages take the key as their one
    // argument, so the choice of format is free.
    if (!value || !is_weight_key(key)) {
        PyErr_Format(PyExc_TypeError, value ? "a DiGraph's edges carry one attribute, 'weight': cannot set %R"
                                            : "a DiGraph's edges keep their 'weight': cannot delete %R",
                     key);
        return -1;
    }
    // The names are taken as owned references under the guard, and add_edge() is called after the
    // guard has ended. They therefore stay valid even if the nodes are removed in between.
    Ref source, target;
    {
        DiGraphObject* graph = as_graph(view->graph);
        ReadGuard guard(graph);
        // Without this check an assignment through the view of a removed edge would go on to
        // add_edge(). Once the edge is found, both of its end nodes exist, so their names can be
        // read without a null test.
        if (!resolve_edge(graph, view->id, view->other)) return -1;
        source.reset(Py_NewRef(impl_of(graph)->node(view->id)->name));
        target.reset(Py_NewRef(impl_of(graph)->node(view->other)->name));
    }
    PyObject* args[] = {view->graph, source.get(), target.get(), value};
    Ref method(PyUnicode_FromString("add_edge"));
    if (!method) return -1;
    // Called by name and not as a C function, so a subclass that overrides add_edge() sees this
    // change too. The count of 4 includes the graph, which stands first as self.
    Ref done(PyObject_VectorcallMethod(method.get(), args, 4, nullptr));
    return done ? 0 : -1;
}

// A new dict of a mapping view's items, its values views in turn.
PyObject* view_as_dict(PyObject* op) {
    // The keys are listed first and each is then looked up through view_subscript(), with no guard
    // held from one step to the next. If a key's node or edge goes away meanwhile, the lookup
    // raises and the half-built dict is dropped.
    Ref keys(PySequence_List(op));
    if (!keys) return nullptr;
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        Ref value(PyObject_GetItem(op, key));
        if (!value || PyDict_SetItem(dict.get(), key, value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Mapping views compare as the dicts networkx keeps (G[u] == {v: {'weight': 1.0}}).
PyObject* view_richcompare(PyObject* op, PyObject* other, int compare) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    // The node, edge and degree views leave comparison to Python, which falls back on identity.
    // Ordering is not defined for the mapping views either, as for dicts.
    if ((compare != Py_EQ && compare != Py_NE) || !is_mapping(view->kind)) Py_RETURN_NOTIMPLEMENTED;
    Ref theirs;
    if (PyDict_Check(other)) {
        theirs.reset(Py_NewRef(other));
    } else if (Py_TYPE(other) == Py_TYPE(op)) {
        if (!is_mapping(reinterpret_cast<GraphViewObject*>(other)->kind)) Py_RETURN_NOTIMPLEMENTED;
        theirs.reset(view_as_dict(other));
        if (!theirs) return nullptr;
    } else {
        // Another mapping (networkx's AtlasView, a mappingproxy): as dict(other) reads it.
        int has_keys = PyObject_HasAttrStringWithError(other, "keys");
        if (has_keys < 0) return nullptr;
        // PyDict_Merge below reads a mapping that is no dict through keys() and indexing, so an
        // object without keys(), such as a list of pairs, is not compared by content.
        if (!has_keys || !PyMapping_Check(other)) Py_RETURN_NOTIMPLEMENTED;
        theirs.reset(PyDict_New());
        if (!theirs || PyDict_Merge(theirs.get(), other, 1) < 0) return nullptr;
    }
    Ref ours(view_as_dict(op));
    // The dict comparison brings nested views back to this function. For G.succ == {'a': {'b':
    // {'weight': 1.0}}, 'b': {}} the atlas view of a is compared with the inner dict, then the
    // edge-data view with {'weight': 1.0}, and last the weights as floats.
    return ours ? PyObject_RichCompare(ours.get(), theirs.get(), compare) : nullptr;
}

// What a call on an edge view gives for one edge, by networkx's data argument.
enum class EdgeData { pair, dict, weight, other };

// For an edge a -> b of weight 2.5 the four forms are (a, b), then (a, b, view), (a, b, 2.5) and
// (a, b, fallback). The last is for an attribute name other than 'weight': edges store no such
// attribute, so each edge gets the default.
PyObject* edge_item(PyObject* graph_op, const NodeSlots& slots, const EdgeRecord* edge, EdgeData data,
                    PyObject* fallback) {
    PyObject* source = slots[size_t(edge->source)]->name;
    PyObject* target = slots[size_t(edge->target)]->name;
    if (data == EdgeData::pair) return PyTuple_Pack(2, source, target);
    if (data == EdgeData::other) return PyTuple_Pack(3, source, target, fallback);
    Ref value(data == EdgeData::dict ? edge_data_view(graph_op, edge->source, edge->target)
                                     : PyFloat_FromDouble(edge->weight));
    return value ? PyTuple_Pack(3, source, target, value.get()) : nullptr;
}

// The ids of nbunch as networkx reads it: None for all nodes, a node of the
// graph for itself, else an iterable whose names that are nodes count (once
// each if `once`, as the edge views take them; the degree views keep repeats).
int nbunch_ids(DiGraphObject* graph, PyObject* nbunch, std::vector<int64_t>& ids, bool once = true) {
    const GraphImpl* impl = impl_of(graph);
    if (!nbunch || nbunch == Py_None) {
        for (int64_t id = 0; id < impl->slot_count(); ++id) {
            if (impl->node(id)) ids.push_back(id);
        }
        return 0;
    }
    int64_t id;
    // Being a node comes first: if the tuple ('a', 'b') is itself a node, it means that node and
    // not the two names. A str that is no node is read as an iterable, so 'ab' selects the nodes a
    // and b.
    int found = lookup_id(graph, nbunch, &id);
    if (found < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();  // unhashable: an iterable of names
    } else if (found) {
        ids.push_back(id);
        return 0;
    }
    // A tuple of its own, so that the code run by the lookups below cannot change the list of
    // names being walked.
    Ref items(PySequence_Tuple(nbunch));
    if (!items) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            // Replaces the interpreter's TypeError for something that cannot be iterated. Errors
            // of other types raised while iterating nbunch go through unchanged.
            PyErr_Format(PyExc_KeyError, "nbunch %R is neither a node nor an iterable of nodes", nbunch);
        }
        return -1;
    }
    std::vector<char> seen(size_t(impl->slot_count()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        found = lookup_id(graph, PyTuple_GET_ITEM(items.get(), i), &id);
        if (found < 0) return -1;
        // seen has the slot count from before the lookups, and a name's __eq__ may add nodes
        // meanwhile, hence the bound on id. For ['b', 'a', 'b', 'z'] with z no node, the ids are
        // those of b, a when once is set and of b, a, b when it is not.
        if (found && size_t(id) < seen.size() && !(once && seen[size_t(id)])) {
            seen[size_t(id)] = 1;
            ids.push_back(id);
        }
    }
    return 0;
}

// nbunch_ids under a check that the names' code left the graph as it was.
int stable_nbunch_ids(DiGraphObject* graph, PyObject* nbunch, std::vector<int64_t>& ids, const char* fname,
                      bool once = true) {
    // On success each id names a node that exists now. edges_call() and names_of() rely on that
    // and use the records without a null test, so nothing that can change the graph may run
    // between this check and their use of the ids.
    uint64_t version = graph->version;
    if (nbunch_ids(graph, nbunch, ids, once) < 0) return -1;
    if (graph->version != version) {
        PyErr_Format(PyExc_RuntimeError, "DiGraph changed during %s()", fname);
        return -1;
    }
    return 0;
}

// The names of ids, a new tuple.
PyObject* names_of(DiGraphObject* graph, const std::vector<int64_t>& ids) {
    Ref names(PyTuple_New(Py_ssize_t(ids.size())));
    if (!names) return nullptr;
    for (size_t i = 0; i < ids.size(); ++i) {
        // The ids must come fresh from stable_nbunch_ids(), as an empty slot would be a null
        // record here. PyTuple_SET_ITEM takes over the new reference to the name.
        PyTuple_SET_ITEM(names.get(), Py_ssize_t(i), Py_NewRef(impl_of(graph)->node(ids[i])->name));
    }
    return names.release();
}

// Builds the whole list under one guard: by node in the order of ids, then by the node's list.
// in_edges(nbunch) selects by target, so with the edges a -> c and b -> c, in_edges('c') gives
// both and edges('c') gives none.
PyObject* edges_call(GraphViewObject* view, PyObject* nbunch, PyObject* data_arg, PyObject* fallback) {
    const char* fname = view->kind == ViewKind::edges ? "edges" : "in_edges";
    EdgeData data = EdgeData::pair;
    // Compared by identity, so only the real True and False have their special meaning. data=1 is
    // taken as an attribute name, and each edge then gets the default.
    if (data_arg == Py_True) {
        data = EdgeData::dict;
    } else if (data_arg && data_arg != Py_False) {
        data = is_weight_key(data_arg) ? EdgeData::weight : EdgeData::other;
    }
    if (!fallback) fallback = Py_None;
    DiGraphObject* graph = as_graph(view->graph);
    ReadGuard guard(graph);
    std::vector<int64_t> ids;
    if (stable_nbunch_ids(graph, nbunch, ids, fname) < 0) return nullptr;
    const NodeSlots& slots = impl_of(graph)->contents.slots;
    bool out = view->kind == ViewKind::edges;
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (int64_t id : ids) {
        const NodeRecord* record = slots[size_t(id)];
        for (const EdgeRecord* edge = out ? record->out_edges : record->in_edges; edge;
             edge = out ? edge->next_out : edge->next_in) {
            Ref item(edge_item(view->graph, slots, edge, data, fallback));
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
    }
    return list.release();
}

PyObject* nodes_call(GraphViewObject* view, PyObject* data, PyObject* fallback) {
    DiGraphObject* graph = as_graph(view->graph);
    ReadGuard guard(graph);
    const GraphImpl* impl = impl_of(graph);
    // Made at its full length, so the loop has to fill exactly node_count places; this depends on
    // node_count being the number of slots in use. On an early return the places still null are
    // skipped when the list is freed.
    Ref list(PyList_New(Py_ssize_t(impl->store.node_count)));
    if (!list) return nullptr;
    if (!data) data = Py_False;
    if (!fallback) fallback = Py_None;
    Py_ssize_t i = 0;
    for (NodeRecord* record : impl->contents.slots) {
        if (!record) continue;
        PyObject* item;
        if (data == Py_False) {
            item = Py_NewRef(record->name);
        } else if (data == Py_True) {
            Ref attributes(make_view(view->graph, ViewKind::node_data, false, record->id));
            item = attributes ? PyTuple_Pack(2, record->name, attributes.get()) : nullptr;
        } else {
            // Any other data is an attribute name. Nodes have no attributes, so the default is the
            // answer for each of them.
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
    *weighted = is_weight_key(weight);
    return true;
}

const char* degree_name(ViewKind kind) {
    return kind == ViewKind::out_degree ? "out_degree" : kind == ViewKind::in_degree ? "in_degree" : "degree";
}

// As networkx: a node gives its degree, None a view of all nodes, anything
// else a view of the nodes of an iterable (repeats kept, non-nodes skipped).
PyObject* degree_call(GraphViewObject* view, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"nbunch", "weight"};
    PyObject* arg[2];
    if (bind_args(degree_name(view->kind), params, 2, 0, 2, 0, args, nargs, kwnames, arg) < 0) return nullptr;
    bool weighted;
    if (!weight_argument(arg[1], &weighted)) return nullptr;
    // The view carries the weight choice along: G.degree(weight='weight')['a'] gives a float
    // without naming the weight again.
    if (!arg[0] || arg[0] == Py_None) return make_view(view->graph, view->kind, weighted);
    DiGraphObject* graph = as_graph(view->graph);
    ReadGuard guard(graph);
    std::vector<int64_t> ids;
    int64_t id;
    int found = lookup_id(graph, arg[0], &id);
    // A single node gives its degree as a number, and an iterable gives a view even if it holds
    // just one name: G.degree('a') is 2 where G.degree(['a']) iterates ('a', 2).
    if (found > 0) return degree_value(impl_of(graph)->node(id), view->kind, weighted);
    if (found < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        // An unhashable argument such as a list is no node but may still be an iterable of names,
        // so the TypeError is dropped and nbunch_ids() reads it.
        PyErr_Clear();
    }
    if (stable_nbunch_ids(graph, arg[0], ids, degree_name(view->kind), false) < 0) return nullptr;
    Ref names(names_of(graph, ids));
    // The view keeps names and not ids, so it looks each one up again when it is iterated and
    // reports the degrees of that moment. An nbunch without any node gives an empty tuple and so
    // an empty view, not one of the whole graph.
    return names ? make_view(view->graph, view->kind, weighted, 0, 0, names.get()) : nullptr;
}

PyObject* view_call(PyObject* op, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    // nargsf may carry the vectorcall offset flag beside the count; PyVectorcall_NARGS takes it
    // off.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return shielded([&]() -> PyObject* {
        switch (view->kind) {
            case ViewKind::nodes: {
                static const char* const params[] = {"data", "default"};
                PyObject* arg[2];
                if (bind_args("nodes", params, 2, 0, 2, 0, args, nargs, kwnames, arg) < 0) return nullptr;
                return nodes_call(view, arg[0], arg[1]);
            }
            case ViewKind::edges:
            case ViewKind::in_edges: {
                static const char* const params[] = {"nbunch", "data", "default"};
                PyObject* arg[3];
                const char* fname = view->kind == ViewKind::edges ? "edges" : "in_edges";
                if (bind_args(fname, params, 3, 0, 3, 0, args, nargs, kwnames, arg) < 0) return nullptr;
                return edges_call(view, arg[0], arg[1], arg[2]);
            }
            case ViewKind::out_degree:
            case ViewKind::in_degree:
            case ViewKind::degree:
                // A view already narrowed to an nbunch cannot be called again and falls through to
                // the TypeError. One that covers the whole graph can, and the new call reads
                // weight from its own arguments, not from the view.
                if (view->subset) break;
                return degree_call(view, args, nargs, kwnames);
            default: break;
        }
        PyErr_Format(PyExc_TypeError, "'%s' object is not callable", view_name(view->kind));
        return nullptr;
    });
}

PyObject* view_repr(PyObject* op) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    // The values in the dict are views in turn, so %R comes back here for each level. G[u] prints
    // as AtlasView({'b': {'weight': 1.0}}), with the innermost level bare like the dict it stands
    // for, while a degree view prints as a list of pairs.
    Ref items(is_mapping(view->kind) ? view_as_dict(op) : PySequence_List(op));
    if (!items) return nullptr;
    if (view->kind == ViewKind::edge_data || view->kind == ViewKind::node_data) return PyObject_Repr(items.get());
    return PyUnicode_FromFormat("%s(%R)", view_name(view->kind), items.get());
}

PyObject* view_get_graph(PyObject* op, void*) { return Py_NewRef(reinterpret_cast<GraphViewObject*>(op)->graph); }

PyGetSetDef view_getset[] = {
    {"graph", view_get_graph, nullptr, PyDoc_STR("The DiGraph of the view."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec takes this reserved member name as the type's tp_vectorcall_offset, which
// Py_TPFLAGS_HAVE_VECTORCALL needs.
PyMemberDef view_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(GraphViewObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A list and not a live object as dict.keys() gives: a caller can loop over it and change the
// graph, where looping over the view itself would raise RuntimeError.
PyObject* view_keys(PyObject* op, PyObject*) { return PySequence_List(op); }

// [(key, view[key])] or [view[key]]: a new list, in the view's order.
PyObject* view_pairs(PyObject* op, bool with_keys) {
    Ref keys(PySequence_List(op));
    if (!keys) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(keys.get());
    Ref list(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        Ref value(PyObject_GetItem(op, key));
        if (!value) return nullptr;
        // PyTuple_Pack takes references of its own, while the bare value is released, because
        // PyList_SET_ITEM takes over the reference it is given.
        PyObject* item = with_keys ? PyTuple_Pack(2, key, value.get()) : value.release();
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

PyObject* view_items(PyObject* op, PyObject*) { return view_pairs(op, true); }

PyObject* view_values(PyObject* op, PyObject*) { return view_pairs(op, false); }

PyObject* view_get(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject* value = PyObject_GetItem(op, args[0]);
    // Only a KeyError turns into the default. An unhashable key still raises its TypeError, and a
    // view whose node or edge has been removed its RuntimeError.
    if (value || !PyErr_ExceptionMatches(PyExc_KeyError)) return value;
    PyErr_Clear();
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}

// G.edges.data(data=True, default=None, nbunch=None) and G.nodes.data(data=True, default=None).
PyObject* view_data(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* view = reinterpret_cast<GraphViewObject*>(op);
    return shielded([&]() -> PyObject* {
        if (view->kind == ViewKind::nodes) {
            static const char* const params[] = {"data", "default"};
            PyObject* arg[2];
            if (bind_args("data", params, 2, 0, 2, 0, args, nargs, kwnames, arg) < 0) return nullptr;
            // data() differs from calling the view in its default: G.nodes.data() gives (name,
            // attributes) pairs where G.nodes() gives plain names.
            return nodes_call(view, arg[0] ? arg[0] : Py_True, arg[1]);
        }
        static const char* const params[] = {"data", "default", "nbunch"};
        PyObject* arg[3];
        if (bind_args("data", params, 3, 0, 3, 0, args, nargs, kwnames, arg) < 0) return nullptr;
        // nbunch is the last parameter here but the first of the call, hence the changed order.
        // Without arguments each item is (u, v, edge-data view).
        return edges_call(view, arg[2], arg[0] ? arg[0] : Py_True, arg[1]);
    });
}

// The methods are the type's, but each kind shows only networkx's: a degree view
// has no keys(), so dict(G.out_degree) reads its (name, degree) pairs.
PyObject* view_getattro(PyObject* op, PyObject* name) {
    ViewKind kind = reinterpret_cast<GraphViewObject*>(op)->kind;
    bool hidden = false;
    if (PyUnicode_Check(name)) {
        bool mapping_method = PyUnicode_EqualToUTF8(name, "keys") || PyUnicode_EqualToUTF8(name, "items") ||
                              PyUnicode_EqualToUTF8(name, "values") || PyUnicode_EqualToUTF8(name, "get");
        hidden = (mapping_method && is_degree(kind)) ||
                 (PyUnicode_EqualToUTF8(name, "data") && kind != ViewKind::nodes && kind != ViewKind::edges &&
                  kind != ViewKind::in_edges);
    }
    // hidden is set only for a str, which %U requires. A name of another type goes on to
    // PyObject_GenericGetAttr, which raises the TypeError for it.
    if (hidden) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", view_name(kind), name);
        return nullptr;
    }
    return PyObject_GenericGetAttr(op, name);
}

PyMethodDef view_methods[] = {
    {"keys", view_keys, METH_NOARGS, PyDoc_STR("keys($self, /)\n--\n\nA new list of what the view iterates.")},
    {"values", view_values, METH_NOARGS,
     PyDoc_STR("values($self, /)\n--\n\nA new list of view[key] for each key, in the view's order.")},
    {"items", view_items, METH_NOARGS,
     PyDoc_STR("items($self, /)\n--\n\nA new list of (key, view[key]) pairs, in the view's order.")},
    {"get", _PyCFunction_CAST(view_get), METH_FASTCALL,
     PyDoc_STR("get($self, key, default=None, /)\n--\n\nview[key], or default where that is a KeyError.")},
    {"data", _PyCFunction_CAST(view_data), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("data($self, /, data=True, default=None, nbunch=None)\n--\n\n"
               "Edge views: edges(nbunch, data, default); G.nodes: nodes(data, default).")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot view_iterator_slots[] = {
    {Py_tp_traverse, (void*)view_iterator_traverse},
    {Py_tp_dealloc, (void*)view_iterator_dealloc},
    {Py_tp_iter, (void*)PyObject_SelfIter},
    {Py_tp_iternext, (void*)view_iterator_next},
    {0, nullptr},
};

// Comparison is defined without a hash, so Python makes the views unhashable, like the dicts they
// stand for. A view used as nbunch is therefore read as an iterable of names: G.edges(G.nodes)
// works.
PyType_Slot view_slots[] = {
    {Py_tp_doc, (void*)PyDoc_STR(
        "A live view of a DiGraph, as networkx's views read: G.nodes, G.edges\n"
        "(G.out_edges), G.in_edges, G.degree, G.out_degree, G.in_degree, G.succ\n"
        "(G.adj), G.pred, G[u] and G[u][v].\n\n"
        "Nodes go in id order, a node's edges in list order (insertion order).\n"
        "The views copy nothing: G[u][v] finds its edge in the edge index at each\n"
        "read, and G[u][v]['weight'] = w sets the weight as add_edge() does.\n"
        "Calling a view gives what the method of that name gives in networkx\n"
        "(edge lists as new lists). An iterator raises RuntimeError once the\n"
        "graph changes.")},
    {Py_tp_traverse, (void*)view_traverse},
    {Py_tp_dealloc, (void*)view_dealloc},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_iter, (void*)view_iter},
    {Py_tp_repr, (void*)view_repr},
    {Py_tp_richcompare, (void*)view_richcompare},
    {Py_tp_getattro, (void*)view_getattro},
    {Py_tp_getset, view_getset},
    {Py_tp_members, view_members},
    {Py_tp_methods, view_methods},
    {Py_sq_length, (void*)view_length},
    {Py_sq_contains, (void*)view_contains},
    {Py_mp_length, (void*)view_length},
    {Py_mp_subscript, (void*)view_subscript},
    {Py_mp_ass_subscript, (void*)view_ass_subscript},
    {0, nullptr},
};

}  // namespace

// Instances come from make_view_iterator() alone: one made from Python by calling the type would
// have a zero version and no graph.
PyType_Spec graph_view_iterator_spec = {
    "norvane.di_graph.DiGraphViewIterator", sizeof(ViewIteratorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    view_iterator_slots,
};

// Calling the type is ruled out because the view functions use graph without a null test;
// make_view() always sets it.
PyType_Spec graph_view_spec = {
    "norvane.di_graph.DiGraphView", sizeof(GraphViewObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_HAVE_VECTORCALL,
    view_slots,
};

PyObject* graph_iter(PyObject* op) { return make_view_iterator(op, ViewKind::nodes, false); }

// A new view at each read: a view cached in the graph would make a cycle, and a
// graph must go as soon as its last reference does, not at the next collection.
PyObject* graph_get_nodes(PyObject* op, void*) { return make_view(op, ViewKind::nodes); }

PyObject* graph_get_edges(PyObject* op, void*) { return make_view(op, ViewKind::edges); }

PyObject* graph_get_in_edges(PyObject* op, void*) { return make_view(op, ViewKind::in_edges); }

PyObject* graph_get_degree(PyObject* op, void*) { return make_view(op, ViewKind::degree); }

PyObject* graph_get_out_degree(PyObject* op, void*) { return make_view(op, ViewKind::out_degree); }

PyObject* graph_get_in_degree(PyObject* op, void*) { return make_view(op, ViewKind::in_degree); }

PyObject* graph_get_succ(PyObject* op, void*) { return make_view(op, ViewKind::succ); }

PyObject* graph_get_pred(PyObject* op, void*) { return make_view(op, ViewKind::pred); }

// G[u]: u's successor mapping, a view.
PyObject* graph_subscript(PyObject* op, PyObject* name) {
    DiGraphObject* self = as_graph(op);
    ReadGuard guard(self);
    int64_t id;
    // The name is resolved once, here, and the view keeps the id. A later removal of the node
    // shows up as a RuntimeError at the view's next read, not as a KeyError.
    if (require_id(self, name, &id) < 0) return nullptr;
    return make_view(op, ViewKind::succ_of, false, id);
}

// successors(n), neighbors(n), predecessors(n): an iterator over the atlas of n.
// An iterator over the neighbours as they were at the call, as networkx's
// iterates one node's dict: a change elsewhere in the graph (another thread's
// writes) does not end it, as it would a live walk of the records.
PyObject* graph_neighbor_iter(PyObject* op, PyObject* name, bool out) {
    DiGraphObject* graph = as_graph(op);
    Ref names;
    {
        ReadGuard guard(graph);
        int64_t id;
        if (require_id(graph, name, &id) < 0) return nullptr;
        const NodeRecord* record = impl_of(graph)->node(id);
        const NodeSlots& slots = impl_of(graph)->contents.slots;
        Py_ssize_t count = 0;
        // The first walk finds the size of the tuple and the second fills it. Both run under the
        // same guard and must follow the same links, as PyTuple_SET_ITEM does not check its index.
        for (const EdgeRecord* edge = out ? record->out_edges : record->in_edges; edge;
             edge = out ? edge->next_out : edge->next_in) {
            ++count;
        }
        names.reset(PyTuple_New(count));
        if (!names) return nullptr;
        Py_ssize_t at = 0;
        for (const EdgeRecord* edge = out ? record->out_edges : record->in_edges; edge;
             edge = out ? edge->next_out : edge->next_in) {
            PyTuple_SET_ITEM(names.get(), at++, Py_NewRef(slots[size_t(out ? edge->target : edge->source)]->name));
        }
    }
    // The iterator holds the tuple of names and not the graph, so it stays usable after nodes are
    // removed or the graph is gone.
    return PyObject_GetIter(names.get());
}

PyObject* graph_edge_data(PyObject* op, int64_t source, int64_t target) { return edge_data_view(op, source, target); }

PyObject* graph_nbunch_iter(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"nbunch"};
    PyObject* arg[1];
    if (bind_args("nbunch_iter", params, 1, 0, 1, 0, args, nargs, kwnames, arg) < 0) return nullptr;
    return shielded([&]() -> PyObject* {
        DiGraphObject* graph = as_graph(op);
        std::vector<int64_t> ids;
        Ref names;
        {
            ReadGuard guard(graph);
            // Repeats are kept and unknown names skipped: nbunch_iter(['a', 'a', 'z']) with z no
            // node gives a twice. The names are fixed at the call, so later changes to the graph
            // do not disturb the iterator.
            if (stable_nbunch_ids(graph, arg[0], ids, "nbunch_iter", false) < 0) return nullptr;
            names.reset(names_of(graph, ids));
        }
        return names ? PyObject_GetIter(names.get()) : nullptr;
    });
}

// networkx's size: half the sum of the degrees, summed node by node in id order.
PyObject* graph_size(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"weight"};
    PyObject* arg[1];
    if (bind_args("size", params, 1, 0, 1, 0, args, nargs, kwnames, arg) < 0) return nullptr;
    bool weighted;
    if (!weight_argument(arg[0], &weighted)) return nullptr;
    DiGraphObject* graph = as_graph(op);
    ReadGuard guard(graph);
    const GraphImpl* impl = impl_of(graph);
    // The result's type depends on the argument: an int without a weight, a float with one. For
    // two edges, size() is 2 and size('cost') is 2.0, as 'cost' is not stored and each edge counts
    // as 1.
    if (!arg[0] || arg[0] == Py_None) return PyLong_FromLongLong(impl->store.edge_count);
    if (!weighted) return PyFloat_FromDouble(double(impl->store.edge_count));
    double total = 0.0;
    for (const NodeRecord* record : impl->contents.slots) {
        // Each edge is added twice, at its source and at its target, which the halving below
        // undoes. With a -> b of 2.0 and b -> c of 0.5, the nodes give 2.0, 2.5 and 0.5, the total
        // is 5.0 and the size 2.5.
        if (record) total += weight_sum(record->out_edges, true) + weight_sum(record->in_edges, false);
    }
    return PyFloat_FromDouble(total / 2);
}

}  // namespace norvane
