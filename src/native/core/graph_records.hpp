// The graph's native records, shared by the graph module, the ranking module,
// the kernel and the engine.
//
// The ranking reads graphs directly in memory, so everything is built against
// this one header and every offset the ranking reads is pinned below. Plain
// C++: the Python objects that hold a store are declared in di_graph.hpp of
// the bindings.
#ifndef NORVANE_GRAPH_RECORDS_HPP
#define NORVANE_GRAPH_RECORDS_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

struct _object;  // PyObject, kept opaque: no Python header here

namespace norvane {

struct EdgeRecord;
struct NodeRecord;

// Entry i is node id i; a null entry is an empty slot left by a removed node.
using NodeSlots = std::vector<NodeRecord*>;

struct GraphStore {
    NodeSlots* node_slots;   // never null
    int64_t edge_count;      // live edges (not read by the ranking)
    int64_t node_count;      // non-null entries of node_slots
    void* edge_index;        // the GraphStorage that owns these records (not read by the ranking)
};

// Both edge lists are kept in insertion order: a new edge goes to the end of its
// source's out-list and of its target's in-list, and removal keeps the order of
// the rest. The ranking's summation order follows these lists.
struct NodeRecord {
    _object* name;           // strong reference to the node's name
    EdgeRecord* in_edges;    // first edge of the in-list, or null
    int64_t in_degree;       // length of the in-list
    EdgeRecord* out_edges;   // first edge of the out-list, or null
    int64_t out_degree;      // length of the out-list
    EdgeRecord* in_tail;     // last edge of the in-list, or null
    EdgeRecord* out_tail;    // last edge of the out-list, or null
    int64_t id;              // this node's slot index
};

struct EdgeRecord {
    int64_t source;          // slot index of the source node
    int64_t target;          // slot index of the target node
    double weight;
    EdgeRecord* next_out;    // next edge of the source's out-list, or null
    EdgeRecord* prev_out;    // previous edge of the source's out-list, or null
    EdgeRecord* next_in;     // next edge of the target's in-list, or null
    EdgeRecord* prev_in;     // previous edge of the target's in-list, or null
};

static_assert(sizeof(void*) == 8, "the graph records are laid out for 64-bit platforms");
static_assert(sizeof(NodeSlots) == 24, "node_slots is held as three pointers");
static_assert(offsetof(GraphStore, node_slots) == 0);
static_assert(offsetof(GraphStore, node_count) == 16);
static_assert(offsetof(NodeRecord, in_edges) == 8);
static_assert(offsetof(NodeRecord, in_degree) == 16);
static_assert(offsetof(NodeRecord, out_edges) == 24);
static_assert(offsetof(EdgeRecord, source) == 0);
static_assert(offsetof(EdgeRecord, weight) == 16);
static_assert(offsetof(EdgeRecord, next_out) == 24);
static_assert(offsetof(EdgeRecord, next_in) == 40);

}  // namespace norvane

#endif  // NORVANE_GRAPH_RECORDS_HPP
