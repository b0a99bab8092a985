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

}  // namespace norvane

#endif  // NORVANE_DI_GRAPH_HPP
