// PageRank power iteration over a GraphStore. Plain C++: no Python header, no
// interpreter calls, no state between calls.
#ifndef NORVANE_PAGERANK_KERNEL_HPP
#define NORVANE_PAGERANK_KERNEL_HPP

#include <cstdint>
#include <new>

#include "graph_records.hpp"

namespace norvane {

struct TransitionEntry {
    int64_t source_id;       // source of one in-edge
    double norm_weight;      // edge weight / out-weight sum of the source
};

struct TransitionRow {
    int64_t edge_count;      // in_degree when built; -1 marks an empty slot
    TransitionEntry* edges;  // edge_count entries, or null for an empty slot
};

static_assert(sizeof(TransitionEntry) == 16);
static_assert(sizeof(TransitionRow) == 16);

// Thrown when a kernel buffer cannot be allocated.
class KernelAllocationError : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "bad allocation"; }
};

// Returns a calloc'd buffer of one score per slot of store->node_slots, which the
// caller releases with free(). Never returns null: on failure it prints one
// "[Err] " line to stdout, releases everything it allocated and throws
// KernelAllocationError, std::runtime_error (negative out-weight sum) or
// std::out_of_range ("invalid vector subscript").
double* compute_pagerank(const GraphStore* store,
                         const double* init_score_array,
                         const double* personalization_array,
                         const double* dangling_weight_array,
                         double alpha, int32_t max_iter, double tol);

}  // namespace norvane

#endif  // NORVANE_PAGERANK_KERNEL_HPP
