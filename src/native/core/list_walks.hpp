// Walks over the graph's edge lists, many lists side by side: the out-weight
// sums and the copies of the in-lists into rows. Shared by the one-call kernel
// and the prepared engine. Plain C++.
#ifndef NORVANE_LIST_WALKS_HPP
#define NORVANE_LIST_WALKS_HPP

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
// flight. Only the lists interleave: each is walked in its own order.
// start(walk) sets up the next walk and returns true, or returns false when
// none is left; step(walk) takes the walk's next edge and returns whether the
// walk goes on.
template <int kWalks, class Walk, class Start, class Step>
inline void walk_side_by_side(Start&& start, Step&& step) {
    Walk walks[kWalks];
    int active = 0;
    while (active < kWalks && start(walks[active])) {
        ++active;
    }
    while (active > 0) {
        for (int w = 0; w < active; ++w) {
            if (step(walks[w])) {
                continue;
            }
            if (!start(walks[w])) {
                walks[w--] = walks[--active];
            }
        }
    }
}

// Asks for the fields of an in-list's next edge: a record may straddle two
// cache lines.
inline void prefetch_in_edge(const EdgeRecord* edge) {
    __builtin_prefetch(&edge->source);
    __builtin_prefetch(&edge->next_in);
}

// Each out-list summed one term at a time, in list order, from the sum
// start() gives it; finish(slot, sum) takes each list's sum as it completes.
template <int kWalks, class Start, class Finish>
void sum_out_lists(Start&& start, Finish&& finish) {
    walk_side_by_side<kWalks, OutSumWalk>(start, [&](OutSumWalk& walk) {
        walk.sum = add_out_weight(walk.sum, walk.edge->weight);
        walk.edge = walk.edge->next_out;
        if (walk.edge != nullptr) {
            __builtin_prefetch(&walk.edge->weight);
            __builtin_prefetch(&walk.edge->next_out);
            return true;
        }
        finish(walk.slot, walk.sum);
        return false;
    });
}

}  // namespace norvane

#endif  // NORVANE_LIST_WALKS_HPP
