// What the translation units of norvane.di_graph share: the module state, and
// the entry points that each unit gives the types and the module in di_graph.cpp.
// Private to the extension; include after Python.h.
//
// The units call downwards only. di_graph.cpp (the types and the module) calls
// graph_views.cpp, graph_pickle.cpp, edge_list_host.cpp, graph_convert.cpp and
// graph_columns.cpp (for _from_positions); the reader and the conversions build
// graphs through graph_columns.cpp; all of them change and lock graphs through
// graph_changes.cpp, which keeps the records in the core's graph_storage. The one reference upwards is data: the module definition, by
// which PyType_GetModuleByDef finds the module of a DiGraph subclass.
#ifndef NORVANE_GRAPH_MODULE_HPP
#define NORVANE_GRAPH_MODULE_HPP

#include "di_graph.hpp"

namespace norvane {

struct ModuleState {
    PyTypeObject* node_type;
    PyTypeObject* edge_type;
    PyTypeObject* graph_type;
    PyTypeObject* view_type;
    PyTypeObject* view_iterator_type;
    DiGraphCAPI capi;  // what the capsule _C_API points to
};

extern PyModuleDef di_graph_module;  // in di_graph.cpp

// The state of the module that defined type or one of its bases; null with an
// exception set for a type of no DiGraph module.
inline ModuleState* state_of(PyTypeObject* type) {
    PyObject* module = PyType_GetModuleByDef(type, &di_graph_module);
    return module ? static_cast<ModuleState*>(PyModule_GetState(module)) : nullptr;
}

inline DiGraphObject* as_graph(PyObject* op) { return reinterpret_cast<DiGraphObject*>(op); }

// The handles (DiNode, DiEdge, the views and their iterators) hold one
// reference, to their graph: one traverse and one dealloc serve them all.
template <class Handle>
int handle_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(reinterpret_cast<Handle*>(op)->graph);
    return 0;
}

template <class Handle>
void handle_dealloc(PyObject* op) {
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(reinterpret_cast<Handle*>(op)->graph);
    type->tp_free(op);
    Py_DECREF(type);
}

/* ------------------------------------------------------- graph_views.cpp */

// The view types' specs, made into types by the module's exec.
extern PyType_Spec graph_view_spec;
extern PyType_Spec graph_view_iterator_spec;

// The getters of G.nodes, G.edges, G.out_degree and G.in_degree.
PyObject* graph_get_nodes(PyObject* op, void*);
PyObject* graph_get_edges(PyObject* op, void*);
PyObject* graph_get_out_degree(PyObject* op, void*);
PyObject* graph_get_in_degree(PyObject* op, void*);

// iter(G): an iterator over the names in id order.
PyObject* graph_iter(PyObject* op);

PyObject* graph_get_in_edges(PyObject* op, void*);
PyObject* graph_get_degree(PyObject* op, void*);
PyObject* graph_get_succ(PyObject* op, void*);
PyObject* graph_get_pred(PyObject* op, void*);

// G[u]: u's successor mapping, a view whose values are edge-data views.
PyObject* graph_subscript(PyObject* op, PyObject* name);

// successors(n) (out) and predecessors(n): an iterator over n's neighbours.
PyObject* graph_neighbor_iter(PyObject* op, PyObject* name, bool out);

// The edge-data view ({'weight': w}) of the edge source -> target.
PyObject* graph_edge_data(PyObject* op, int64_t source, int64_t target);

PyObject* graph_nbunch_iter(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_size(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

/* ------------------------------------------------------- graph_pickle.cpp */

PyObject* graph_copy(PyObject* op, PyObject*);
PyObject* graph_reverse(PyObject* op, PyObject*);
PyObject* graph_subgraph(PyObject* op, PyObject* nodes);
PyObject* graph_reduce(PyObject* op, PyObject*);
PyObject* graph_setstate(PyObject* op, PyObject* state);

/* ------------------------------------------------------- edge_list_host.cpp */

PyObject* graph_read_edgelist(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char graph_read_edgelist_doc[];

}  // namespace norvane

#endif  // NORVANE_GRAPH_MODULE_HPP
