// Graph records for the native tests, built by hand without the graph module.
#ifndef NORVANE_TESTS_CPP_TEST_GRAPH_HPP
#define NORVANE_TESTS_CPP_TEST_GRAPH_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "graph_records.hpp"

namespace norvane::testing {

// Graph records laid out as the graph module keeps them: edge lists in insertion
// order, in_degree the true length unless a test overrides it.
class TestGraph {
public:
    explicit TestGraph(size_t n_slots, const std::vector<size_t>& empty = {}) {
        slots_.assign(n_slots, nullptr);
        for (size_t i = 0; i < n_slots; ++i) {
            bool is_empty = false;
            for (size_t e : empty) is_empty |= (e == i);
            if (!is_empty) {
                nodes_.push_back(std::make_unique<NodeRecord>());
                NodeRecord* node = nodes_.back().get();
                node->id = static_cast<int64_t>(i);
                slots_[i] = node;
                ++store_.node_count;
            }
        }
    }

    TestGraph(const TestGraph&) = delete;
    TestGraph& operator=(const TestGraph&) = delete;

    void add_edge(int64_t source, int64_t target, double weight) {
        edges_.push_back(EdgeRecord{});
        EdgeRecord* edge = &edges_.back();
        edge->source = source;
        edge->target = target;
        edge->weight = weight;
        NodeRecord* src = slots_.at(source);
        NodeRecord* dst = slots_.at(target);
        edge->prev_out = src->out_tail;
        if (src->out_tail) src->out_tail->next_out = edge; else src->out_edges = edge;
        src->out_tail = edge;
        ++src->out_degree;
        edge->prev_in = dst->in_tail;
        if (dst->in_tail) dst->in_tail->next_in = edge; else dst->in_edges = edge;
        dst->in_tail = edge;
        ++dst->in_degree;
        ++store_.edge_count;
    }

    void set_in_degree(size_t slot, int64_t in_degree) { slots_.at(slot)->in_degree = in_degree; }

    const GraphStore* store() const { return &store_; }
    NodeSlots& slots() { return slots_; }
    const NodeSlots& slots() const { return slots_; }
    size_t size() const { return slots_.size(); }
    size_t live_count() const { return nodes_.size(); }
    bool live(size_t i) const { return slots_[i] != nullptr; }

private:
    NodeSlots slots_;
    GraphStore store_{&slots_, 0, 0, nullptr};
    std::vector<std::unique_ptr<NodeRecord>> nodes_;
    std::deque<EdgeRecord> edges_;
};

// The thread counts a test of bit-identity tries: each from 1 to 8, or under
// ThreadSanitizer, where a run costs ten times as much and a race needs only
// two threads, 1, 2 and 8.
#if defined(__SANITIZE_THREAD__)
#define NORVANE_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORVANE_TEST_TSAN 1
#endif
#endif
inline std::vector<int> thread_counts() {
#ifdef NORVANE_TEST_TSAN
    return {1, 2, 8};
#else
    return {1, 2, 3, 4, 5, 6, 7, 8};
#endif
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_CPP_TEST_GRAPH_HPP
