// Out-weight sums over the graph module's out-lists, many lists side by side.
// Shared by the one-call kernel and the prepared engine. Plain C++.
#ifndef NORVANE_OUT_LIST_WALKS_HPP
#define NORVANE_OUT_LIST_WALKS_HPP

#include <cstddef>

#include "graph_records.hpp"
#include "pagerank_arithmetic.hpp"

namespace norvane {

struct OutSumWalk {
    const EdgeRecord* edge;  // next edge to add
    double sum;
    size_t slot;
};

// Edge records are scattered through the heap, so one walk is a cache (and
// usually TLB) miss per edge; kWalks walks at once keep that many misses in
// flight. Only the lists interleave: each is summed in its own order, one term
// at a time, from the sum start() gives it. start(walk) sets up the next
// non-empty list and returns true, or returns false when none is left;
// finish(slot, sum) takes each list's sum as it completes.
template <int kWalks, class Start, class Finish>
void sum_out_lists(Start&& start, Finish&& finish) {
    OutSumWalk walks[kWalks];
    int active = 0;
    while (active < kWalks && start(walks[active])) {
        ++active;
    }
    while (active > 0) {
        for (int w = 0; w < active; ++w) {
            OutSumWalk& walk = walks[w];
            walk.sum = add_out_weight(walk.sum, walk.edge->weight);
            walk.edge = walk.edge->next_out;
            if (walk.edge != nullptr) {
                // A record may straddle two cache lines: ask for both fields.
                __builtin_prefetch(&walk.edge->weight);
                __builtin_prefetch(&walk.edge->next_out);
                continue;
            }
            finish(walk.slot, walk.sum);
            if (!start(walk)) {
                walks[w--] = walks[--active];
            }
        }
    }
}

}  // namespace norvane

#endif  // NORVANE_OUT_LIST_WALKS_HPP
