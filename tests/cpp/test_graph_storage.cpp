// Unit tests of the graph storage against a plain model: ordered edge lists per
// node and a map of weights.
//
// The binary is linked with --wrap for malloc, calloc and aligned_alloc, the
// allocators of memory.hpp: while a test arms the counter below, the calls from
// a chosen one on return null.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "graph_storage.hpp"

extern "C" void* __real_malloc(size_t);
extern "C" void* __real_calloc(size_t, size_t);
extern "C" void* __real_aligned_alloc(size_t, size_t);

namespace {

struct FailingAllocator {
    long calls = 0;
    long fail_from = 0;  // 1-based index of the first call to refuse; 0: none

    bool refuse() { return fail_from != 0 && ++calls >= fail_from; }
};

FailingAllocator allocator;

}  // namespace

extern "C" void* __wrap_malloc(size_t bytes) { return allocator.refuse() ? nullptr : __real_malloc(bytes); }

extern "C" void* __wrap_calloc(size_t count, size_t size) {
    return allocator.refuse() ? nullptr : __real_calloc(count, size);
}

extern "C" void* __wrap_aligned_alloc(size_t alignment, size_t bytes) {
    return allocator.refuse() ? nullptr : __real_aligned_alloc(alignment, bytes);
}

namespace {

using norvane::BulkPlan;
using norvane::EdgeRecord;
using norvane::GraphStorage;
using norvane::NodeRecord;

// The storage holds names without reading them; a distinct fake pointer per id.
_object* name_of(int64_t id) { return reinterpret_cast<_object*>(uintptr_t(id + 1) * 16); }

// What the records must say: each node's lists in order, each edge's weight.
struct Model {
    struct Node {
        std::vector<int64_t> out;  // targets in out-list order
        std::vector<int64_t> in;   // sources in in-list order
    };
    std::map<int64_t, Node> nodes;
    std::map<std::pair<int64_t, int64_t>, double> weights;
    int64_t n_slots = 0;

    void add_node() { nodes[n_slots++]; }
    void set_edge(int64_t s, int64_t t, double w) {
        if (weights.emplace(std::pair(s, t), w).second) {
            nodes[s].out.push_back(t);
            nodes[t].in.push_back(s);
        } else {
            weights[{s, t}] = w;
        }
    }
    void remove_edge(int64_t s, int64_t t) {
        weights.erase({s, t});
        auto& out = nodes[s].out;
        out.erase(std::find(out.begin(), out.end(), t));
        auto& in = nodes[t].in;
        in.erase(std::find(in.begin(), in.end(), s));
    }
    void remove_node(int64_t id) {
        for (int64_t t : std::vector<int64_t>(nodes[id].out)) remove_edge(id, t);
        for (int64_t s : std::vector<int64_t>(nodes[id].in)) remove_edge(s, id);
        nodes.erase(id);
    }
};

// The storage's records equal the model's, walked both ways, and the index
// finds exactly the model's edges.
void expect_matches(GraphStorage& g, const Model& m) {
    ASSERT_EQ(g.slot_count(), m.n_slots);
    ASSERT_EQ(g.store.node_count, int64_t(m.nodes.size()));
    ASSERT_EQ(g.store.edge_count, int64_t(m.weights.size()));
    ASSERT_EQ(g.store.node_slots, &g.contents.slots);
    ASSERT_EQ(GraphStorage::of(&g.store), &g);
    for (int64_t id = 0; id < m.n_slots; ++id) {
        auto found = m.nodes.find(id);
        NodeRecord* node = g.node(id);
        if (found == m.nodes.end()) {
            ASSERT_EQ(node, nullptr) << id;
            continue;
        }
        ASSERT_NE(node, nullptr) << id;
        ASSERT_EQ(node->id, id);
        ASSERT_EQ(node->name, name_of(id));
        const Model::Node& want = found->second;
        std::vector<int64_t> out, out_back, in, in_back;
        for (EdgeRecord* e = node->out_edges; e; e = e->next_out) {
            ASSERT_EQ(e->source, id);
            out.push_back(e->target);
        }
        for (EdgeRecord* e = node->out_tail; e; e = e->prev_out) out_back.insert(out_back.begin(), e->target);
        for (EdgeRecord* e = node->in_edges; e; e = e->next_in) {
            ASSERT_EQ(e->target, id);
            in.push_back(e->source);
        }
        for (EdgeRecord* e = node->in_tail; e; e = e->prev_in) in_back.insert(in_back.begin(), e->source);
        ASSERT_EQ(out, want.out) << id;
        ASSERT_EQ(out_back, want.out) << id;
        ASSERT_EQ(in, want.in) << id;
        ASSERT_EQ(in_back, want.in) << id;
        ASSERT_EQ(node->out_degree, int64_t(want.out.size()));
        ASSERT_EQ(node->in_degree, int64_t(want.in.size()));
    }
    for (const auto& [pair, weight] : m.weights) {
        EdgeRecord* e = g.find_edge(pair.first, pair.second);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->source, pair.first);
        ASSERT_EQ(e->target, pair.second);
        ASSERT_EQ(e->weight, weight);
    }
    for (int64_t s = -1; s <= std::min<int64_t>(m.n_slots, 12); ++s) {
        for (int64_t t = -1; t <= std::min<int64_t>(m.n_slots, 12); ++t) {
            ASSERT_EQ(g.find_edge(s, t) != nullptr, m.weights.count({s, t}) == 1) << s << " -> " << t;
        }
    }
}

// The changes as the graph module makes them: reserve, then the noexcept step.
void add_node(GraphStorage& g, Model& m) {
    ASSERT_TRUE(g.contents.reserve(1, 0, size_t(g.store.edge_count)));
    g.append_node(name_of(g.slot_count()));
    m.add_node();
}

void set_edge(GraphStorage& g, Model& m, int64_t s, int64_t t, double w) {
    ASSERT_TRUE(g.contents.reserve(0, 1, size_t(g.store.edge_count)));
    g.set_edge(s, t, w);
    m.set_edge(s, t, w);
}

struct Edge {
    int64_t source, target;
    double weight;
};

// The bulk build's view of a list of edges; a record replaces the target.
class EdgesView {
public:
    explicit EdgesView(std::vector<Edge>& edges) : edges_(edges) {}
    size_t size() const { return edges_.size(); }
    size_t source(size_t i) const { return size_t(edges_[i].source); }
    size_t target(size_t i) const { return size_t(edges_[i].target); }
    double weight(size_t i) const { return edges_[i].weight; }
    void prefetch(size_t) const {}
    void set_record(size_t i, int64_t record) { edges_[i].target = record; }
    int64_t record(size_t i) const { return edges_[i].target; }

private:
    std::vector<Edge>& edges_;
};

std::vector<Edge> random_edges(std::mt19937_64& rng, int64_t n_nodes, size_t n_edges) {
    std::uniform_int_distribution<int64_t> node(0, n_nodes - 1);
    std::uniform_int_distribution<int> weight(0, 3);
    std::vector<Edge> edges;
    for (size_t i = 0; i < n_edges; ++i) edges.push_back({node(rng), node(rng), double(weight(rng))});
    return edges;
}

// Adds n_nodes nodes and the edges in one change, as the graph module does.
// False when reserve_change() fails: the storage is then unchanged.
bool load(GraphStorage& g, Model& m, int64_t n_nodes, std::vector<Edge> edges) {
    BulkPlan plan;
    bool bulk;
    if (!reserve_change(g.contents, size_t(g.store.edge_count), size_t(n_nodes), edges.size(), plan, &bulk)) {
        return false;
    }
    for (int64_t i = 0; i < n_nodes; ++i) {
        g.append_node(name_of(g.slot_count()));
        m.add_node();
    }
    for (const Edge& e : edges) m.set_edge(e.source, e.target, e.weight);
    if (bulk) {
        EdgesView view(edges);
        g.bulk_add(plan, view);
    } else {
        for (const Edge& e : edges) g.set_edge(e.source, e.target, e.weight);
    }
    return true;
}

TEST(GraphStorage, EdgesKeepListOrderThroughReplacementAndRemoval) {
    GraphStorage g;
    Model m;
    for (int i = 0; i < 4; ++i) add_node(g, m);
    for (auto [s, t] : {std::pair{0, 1}, {0, 2}, {2, 0}, {0, 3}, {3, 0}, {1, 0}, {0, 0}}) set_edge(g, m, s, t, 1.0);
    set_edge(g, m, 0, 2, 5.0);  // replaced in place
    expect_matches(g, m);
    g.remove_edge(g.find_edge(0, 2));
    m.remove_edge(0, 2);
    expect_matches(g, m);
    ASSERT_EQ(g.remove_node(3), name_of(3));
    m.remove_node(3);
    expect_matches(g, m);
    add_node(g, m);  // a new id; slot 3 stays empty
    set_edge(g, m, 4, 0, 2.0);
    expect_matches(g, m);
}

class GraphStorageRandom : public ::testing::TestWithParam<int> {};

// Random changes, after a bulk load or from nothing, against the model.
TEST_P(GraphStorageRandom, MatchesTheModel) {
    std::mt19937_64 rng{uint64_t(GetParam())};
    GraphStorage g;
    Model m;
    const int64_t n_start = GetParam() % 2 ? 30 : 0;
    ASSERT_TRUE(load(g, m, n_start, n_start ? random_edges(rng, n_start, 200) : std::vector<Edge>{}));
    expect_matches(g, m);
    std::uniform_int_distribution<int> op(0, 9);
    for (int step = 0; step < 3000; ++step) {
        std::vector<int64_t> live;
        for (const auto& [id, node] : m.nodes) live.push_back(id);
        int choice = live.size() < 2 ? 0 : op(rng);
        if (choice == 0) {
            add_node(g, m);
        } else if (choice <= 6) {
            int64_t s = live[rng() % live.size()], t = live[rng() % live.size()];
            set_edge(g, m, s, t, double(rng() % 5));
        } else if (choice <= 8 && !m.weights.empty()) {
            auto it = std::next(m.weights.begin(), long(rng() % m.weights.size()));
            auto [s, t] = it->first;
            g.remove_edge(g.find_edge(s, t));
            m.remove_edge(s, t);
        } else if (choice == 9 && live.size() > 8) {
            int64_t id = live[rng() % live.size()];
            ASSERT_EQ(g.remove_node(id), name_of(id));
            m.remove_node(id);
        }
        if (step % 500 == 0) expect_matches(g, m);
    }
    expect_matches(g, m);
}

INSTANTIATE_TEST_SUITE_P(Seeds, GraphStorageRandom, ::testing::Range(1, 7));

// A bulk load gives the records of adding the edges one by one: a repeated pair
// keeps its first places and its last weight.
TEST(GraphStorage, BulkBuildEqualsOneByOne) {
    for (uint64_t seed = 1; seed <= 5; ++seed) {
        std::mt19937_64 rng(seed);
        const int64_t n_nodes = int64_t(5 + seed * 7);
        std::vector<Edge> edges = random_edges(rng, n_nodes, 400);
        ASSERT_TRUE(BulkPlan::fits(0, size_t(n_nodes), edges.size()));
        GraphStorage bulk;
        Model m;
        ASSERT_TRUE(load(bulk, m, n_nodes, edges));
        ASSERT_TRUE(bulk.contents.index_stale);
        GraphStorage one_by_one;
        Model same;
        for (int64_t i = 0; i < n_nodes; ++i) add_node(one_by_one, same);
        for (const Edge& e : edges) set_edge(one_by_one, same, e.source, e.target, e.weight);
        expect_matches(one_by_one, m);
        expect_matches(bulk, m);
    }
}

// A build told to stop leaves the plan's records unused and the graph as it was.
TEST(GraphStorage, StoppedBulkBuildChangesNothing) {
    std::mt19937_64 rng(7);
    GraphStorage g;
    Model m;
    std::vector<Edge> edges = random_edges(rng, 10, 50);
    BulkPlan plan;
    bool bulk;
    ASSERT_TRUE(reserve_change(g.contents, 0, 10, edges.size(), plan, &bulk));
    ASSERT_TRUE(bulk);
    EdgesView view(edges);
    EXPECT_FALSE(GraphStorage::bulk_build(plan, view, 10, [] { return true; }));
    EXPECT_FALSE(plan.built);
    expect_matches(g, m);
}

// The memory runs out at each allocation of a change in turn; the records stay
// as they were each time. Into a graph with edges the edges go one by one, into
// an empty one in bulk (or one by one, without memory for the bulk plan).
TEST(GraphStorage, FailedReservationLeavesTheRecords) {
    for (bool into_empty : {false, true}) {
        std::mt19937_64 rng(11);
        GraphStorage g;
        Model m;
        if (!into_empty) {
            ASSERT_TRUE(load(g, m, 40, random_edges(rng, 40, 100)));
        }
        const std::vector<Edge> more = random_edges(rng, 60, 3000);
        long failures = 0;
        for (long k = 1;; ++k) {
            Model after = m;
            allocator = FailingAllocator{0, k};
            bool done = load(g, after, 60, more);
            allocator = FailingAllocator{};
            if (done) {
                expect_matches(g, after);
                break;
            }
            ++failures;
            expect_matches(g, m);
        }
        EXPECT_GT(failures, 0);
    }
}

// Without memory for a stale index, lookups walk the lists.
TEST(GraphStorage, LookupWithoutMemoryForTheIndex) {
    std::mt19937_64 rng(3);
    GraphStorage g;
    Model m;
    ASSERT_TRUE(load(g, m, 20, random_edges(rng, 20, 120)));
    ASSERT_TRUE(g.contents.index_stale);
    for (const auto& [pair, weight] : m.weights) {
        allocator = FailingAllocator{0, 1};
        EdgeRecord* e = g.find_edge(pair.first, pair.second);
        allocator = FailingAllocator{};
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->weight, weight);
    }
    allocator = FailingAllocator{0, 1};
    EdgeRecord* absent = g.find_edge(0, 99);
    allocator = FailingAllocator{};
    EXPECT_EQ(absent, nullptr);
    EXPECT_TRUE(g.contents.index_stale);
    expect_matches(g, m);  // builds the index
    EXPECT_FALSE(g.contents.index_stale);
}

}  // namespace
