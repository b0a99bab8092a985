// Times compute_pagerank on a synthetic R-MAT graph laid out as the graph
// module's records, beside a plain CSR sparse matrix-vector product over the
// same transition matrix in the same run.
//
//   bench_pagerank_kernel [scale=20] [edge_factor=16] [iterations=50] [repeats=5] [by-source] [huge-pages]
//
// The graph: Graph500 R-MAT (a=0.57, b=0.19, c=0.19, d=0.05) with a fixed seed,
// vertex labels permuted and edges inserted in shuffled order, self-loops and
// duplicate edges dropped, weights uniform in (0, 1]. The last line is a hash of
// the result bits, which must not change with the build flags (-march=native).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <sys/mman.h>
#include <vector>

#include "pagerank_kernel.hpp"

using norvane::EdgeRecord;
using norvane::GraphStore;
using norvane::NodeRecord;
using norvane::NodeSlots;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the clock at the moment of the call, so main takes the result before it hashes or frees
// anything and keeps that work out of the timing.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Three parallel arrays with one index per edge. The index is also the order in which
// build_records links the edge, so a reordering must move all three arrays together, as main does
// for by-source.
struct EdgeList {
    std::vector<uint32_t> source, target;
    std::vector<double> weight;
};

// xoshiro256**, seeded through splitmix64: fast and the same on every platform.
class Rng {
public:
    using result_type = uint64_t;
    // Each state word is the splitmix64 output for a different counter value. That mapping is
    // one-to-one, so at most one word can be zero and the generator never starts in the all-zero
    // state, which it could not leave.
    explicit Rng(uint64_t seed) {
        for (uint64_t& word : state_) {
            seed += 0x9e3779b97f4a7c15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
    }
    // Together with result_type and the call operator, these bounds let std::shuffle accept the
    // class as a random bit generator.
    static constexpr uint64_t min() { return 0; }
    static constexpr uint64_t max() { return ~uint64_t{0}; }
    uint64_t operator()() {
        const uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }
    // Keeps the top 53 bits, as many as a double's significand holds, so the scaling is exact and
    // the largest result is 1 - 2^-53.
    double unit() { return static_cast<double>((*this)() >> 11) * 0x1p-53; }  // [0, 1)

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t state_[4];
};

// One generator serves the labels, the edge draws, the shuffle and the weights in that order, so
// adding or moving a single draw changes the whole graph and the printed hash. The result has at
// most n * edge_factor edges because dropped ones are not redrawn. Labels must fit 32 bits, which
// bounds scale.
EdgeList rmat_edges(int scale, int edge_factor, uint64_t seed) {
    const uint64_t n = uint64_t{1} << scale;
    const uint64_t m = n * static_cast<uint64_t>(edge_factor);
    Rng rng(seed);
    const double a = 0.57, b = 0.19, c = 0.19;

    // The most likely quadrant sets no bit, so before relabelling the busiest vertices are those
    // with few bits set. The permutation spreads them over the node array.
    std::vector<uint32_t> label(n);
    std::iota(label.begin(), label.end(), 0u);
    std::shuffle(label.begin(), label.end(), rng);

    std::vector<uint64_t> keys;
    keys.reserve(m);
    for (uint64_t e = 0; e < m; ++e) {
        uint64_t u = 0, v = 0;
        for (int level = 0; level < scale; ++level) {
            // Each level settles one bit of both ends. With scale 2 and draws 0.60 then 0.97,
            // level 0 sets bit 0 of v and level 1 sets bit 1 of both, giving u = 2 and v = 3.
            const double r = rng.unit();
            const uint64_t bit = uint64_t{1} << level;
            if (r < a) {
            } else if (r < a + b) {
                v |= bit;
            } else if (r < a + b + c) {
                u |= bit;
            } else {
                u |= bit;
                v |= bit;
            }
        }
        u = label[u];
        v = label[v];
        // Source in the high half and target in the low half make one integer per edge, so
        // comparing keys compares whole edges: 2 to 3 becomes 0x200000003.
        if (u != v) keys.push_back(u << 32 | v);
    }
    // std::unique drops only adjacent equals, so the sort has to come first. It also leaves the
    // edges grouped by source, which the shuffle below undoes.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::shuffle(keys.begin(), keys.end(), rng);

    EdgeList edges;
    edges.source.reserve(keys.size());
    edges.target.reserve(keys.size());
    edges.weight.reserve(keys.size());
    for (uint64_t key : keys) {
        edges.source.push_back(static_cast<uint32_t>(key >> 32));
        edges.target.push_back(static_cast<uint32_t>(key));
        // Turns [0, 1) into (0, 1]. No weight is zero, so a node with an out-edge has a positive
        // out-weight sum and build_csr can divide by it.
        edges.weight.push_back(1.0 - rng.unit());
    }
    return edges;
}

// The records as the graph module would hold them after inserting the edges in
// order: both lists of every node in insertion order, records side by side in
// large blocks. With huge_pages the blocks are advised onto transparent huge
// pages, as the graph module does for the blocks of a bulk load.
struct RecordGraph {
    NodeRecord* nodes = nullptr;
    EdgeRecord* edges = nullptr;
    size_t n_nodes = 0;
    NodeSlots slots;
    GraphStore store{};

    RecordGraph() = default;
    // Copying would free both blocks twice, and the copied store would still point at the slots of
    // the first object.
    RecordGraph(const RecordGraph&) = delete;
    RecordGraph& operator=(const RecordGraph&) = delete;
    ~RecordGraph() {
        std::free(nodes);
        std::free(edges);
    }
};

// Records are zeroed rather than constructed, so T must be a type whose all-zero bytes mean an
// empty record: null list links and zero degrees. Failure ends the program, so callers need no
// null check. The block is released with std::free.
template <typename T>
T* allocate_records(size_t count, bool huge_pages) {
    constexpr size_t kHugePage = size_t{2} << 20;
    // Rounds up to whole 2 MiB units, because aligned_alloc expects a size that is a multiple of
    // the alignment: 3,000,000 bytes become 4,194,304.
    const size_t bytes = (count * sizeof(T) + kHugePage - 1) & ~(kHugePage - 1);
    void* block = std::aligned_alloc(kHugePage, bytes ? bytes : kHugePage);
    if (block == nullptr) {
        std::fprintf(stderr, "out of memory\n");
        std::exit(1);
    }
    // Must precede the memset, whose first touch makes the kernel choose the page size. It is only
    // advice, so a refusal leaves normal pages and the run goes on.
    if (huge_pages) madvise(block, bytes, MADV_HUGEPAGE);
    // Besides clearing the records, this touches every page, which keeps first-touch page faults
    // on them out of the timed calls.
    std::memset(block, 0, bytes);
    return static_cast<T*>(block);
}

// Expects a fresh RecordGraph, since it overwrites the block pointers without freeing them, and
// every position in the list must be below n.
void build_records(const EdgeList& list, uint64_t n, bool huge_pages, RecordGraph& g) {
    g.nodes = allocate_records<NodeRecord>(n, huge_pages);
    g.edges = allocate_records<EdgeRecord>(list.source.size(), huge_pages);
    g.n_nodes = n;
    g.slots.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
        g.nodes[i].id = static_cast<int64_t>(i);
        // Slot number, id and array index are all i. build_csr depends on this when it uses an
        // edge's source as an index.
        g.slots[i] = &g.nodes[i];
    }
    for (size_t e = 0; e < list.source.size(); ++e) {
        EdgeRecord& edge = g.edges[e];
        NodeRecord& src = g.nodes[list.source[e]];
        NodeRecord& dst = g.nodes[list.target[e]];
        edge.source = list.source[e];
        edge.target = list.target[e];
        edge.weight = list.weight[e];
        // Appends to the source's out-list. The old tail, or the list head if there is no tail
        // yet, is pointed at the new edge before the tail moves. After edges 0 to 1 and 0 to 2,
        // node 0's head is the first and its tail the second.
        edge.prev_out = src.out_tail;
        (src.out_tail ? src.out_tail->next_out : src.out_edges) = &edge;
        src.out_tail = &edge;
        ++src.out_degree;
        // The same append on the target's in-list. Its order becomes the order of the entries
        // within a row in build_csr.
        edge.prev_in = dst.in_tail;
        (dst.in_tail ? dst.in_tail->next_in : dst.in_edges) = &edge;
        dst.in_tail = &edge;
        ++dst.in_degree;
    }
    g.store.node_slots = &g.slots;
    g.store.edge_count = static_cast<int64_t>(list.source.size());
    g.store.node_count = static_cast<int64_t>(n);
}

// Transition matrix by target row, the usual scipy layout (int32 indices).
struct Csr {
    // Row j occupies positions row_start[j] up to but not including row_start[j + 1] of column and
    // value, so row_start has one entry more than there are rows.
    std::vector<int32_t> row_start, column;
    std::vector<double> value;
};

// Takes two passes, because an entry needs the full out-weight sum of its source and that is known
// only once the source's whole out-list has been walked.
Csr build_csr(const RecordGraph& g) {
    const size_t n = g.n_nodes;
    std::vector<double> out_weight(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        for (const EdgeRecord* e = g.nodes[i].out_edges; e; e = e->next_out) out_weight[i] += e->weight;
    }
    Csr csr;
    csr.row_start.assign(n + 1, 0);
    for (size_t j = 0; j < n; ++j) {
        for (const EdgeRecord* e = g.nodes[j].in_edges; e; e = e->next_in) {
            csr.column.push_back(static_cast<int32_t>(e->source));
            // A source with out-weights 0.6 and 0.2 contributes about 0.75 and 0.25. The sum is
            // positive, since this edge is itself in the source's out-list.
            csr.value.push_back(e->weight / out_weight[e->source]);
        }
        // Set for every row, so a node without in-links repeats the previous end and yields an
        // empty row.
        csr.row_start[j + 1] = static_cast<int32_t>(csr.column.size());
    }
    return csr;
}

// The same product over 16-byte (int64 index, weight) entries, the kernel's
// entry layout, to show what the wider index costs.
struct Csr64 {
    std::vector<int64_t> row_start;
    std::vector<norvane::TransitionEntry> entry;
};

// Keeps the entries and their order, so both products add the same terms in the same sequence and
// differ only in memory layout.
Csr64 widen(const Csr& a) {
    Csr64 wide;
    wide.row_start.assign(a.row_start.begin(), a.row_start.end());
    for (size_t k = 0; k < a.column.size(); ++k) wide.entry.push_back({a.column[k], a.value[k]});
    return wide;
}

// Kept out of line so that the loop is compiled as a function of its own and not merged into the
// timing loop in main. x and y must be different arrays, because later rows still read x.
__attribute__((noinline)) void csr64_spmv(const Csr64& a, const double* x, double* y, size_t n) {
    const int64_t* row_start = a.row_start.data();
    const norvane::TransitionEntry* entry = a.entry.data();
    for (size_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (int64_t k = row_start[j]; k < row_start[j + 1]; ++k) s += x[entry[k].source_id] * entry[k].norm_weight;
        y[j] = s;
    }
}

__attribute__((noinline)) void csr_spmv(const Csr& a, const double* x, double* y, size_t n) {
    const int32_t* row_start = a.row_start.data();
    const int32_t* column = a.column.data();
    const double* value = a.value.data();
    for (size_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (int32_t k = row_start[j]; k < row_start[j + 1]; ++k) s += x[column[k]] * value[k];
        y[j] = s;
    }
}

// Hashes the stored bytes and not the numeric values, so results that compare equal can still
// differ here, as 0.0 and -0.0 do.
uint64_t fnv1a(const double* values, size_t n) {
    uint64_t h = 1469598103934665603ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(values);
    for (size_t i = 0; i < n * sizeof(double); ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    return h;
}

double minimum(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

// Takes a copy because it sorts, and main still needs build_s[0] to be the first call. For an even
// count it returns the upper middle: the third smallest of four. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int scale = argc > 1 ? std::atoi(argv[1]) : 20;
    const int edge_factor = argc > 2 ? std::atoi(argv[2]) : 16;
    const int iterations = argc > 3 ? std::atoi(argv[3]) : 50;
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
    bool by_source = false, huge_pages = false;
    // The two words may come in either order, but only after all four numbers. Other words are
    // ignored.
    for (int i = 5; i < argc; ++i) {
        by_source |= std::strcmp(argv[i], "by-source") == 0;
        huge_pages |= std::strcmp(argv[i], "huge-pages") == 0;
    }
    const uint64_t n = uint64_t{1} << scale;

    auto t0 = Clock::now();
    EdgeList list = rmat_edges(scale, edge_factor, 20261218);
    if (by_source) {
        // As if read from an edge file sorted by source: out-lists lie together.
        std::vector<size_t> order(list.source.size());
        std::iota(order.begin(), order.end(), size_t{0});
        // Stability keeps the shuffled order among the edges of one source, so only the grouping
        // by source changes.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t x, size_t y) { return list.source[x] < list.source[y]; });
        EdgeList sorted;
        for (size_t i : order) {
            sorted.source.push_back(list.source[i]);
            sorted.target.push_back(list.target[i]);
            sorted.weight.push_back(list.weight[i]);
        }
        list = std::move(sorted);
    }
    RecordGraph g;
    build_records(list, n, huge_pages, g);
    const double n_edges = static_cast<double>(list.source.size());
    std::printf("R-MAT scale %d, edge factor %d: %" PRIu64 " nodes, %zu edges, inserted %s, records on %s pages"
                " (made in %.1f s)\n",
                scale, edge_factor, n, list.source.size(), by_source ? "by source" : "in shuffled order",
                huge_pages ? "huge" : "normal", seconds_since(t0));

    std::vector<double> uniform(n, 1.0 / static_cast<double>(n));
    const double* u = uniform.data();
    const Csr csr = build_csr(g);
    const Csr64 csr64 = widen(csr);
    std::vector<double> x(n), y(n);

    // Interleaved so that a slow spell of the machine hits all three alike.
    std::vector<double> build_s, run_s, csr_s, csr64_s;
    uint64_t hash = 0;
    for (int r = 0; r < repeats; ++r) {
        auto start = Clock::now();
        // With no iterations, what remains is the fixed cost of a call, which is later subtracted
        // from the full run.
        double* scores = norvane::compute_pagerank(&g.store, u, u, u, 0.85, 0, 0.0);
        build_s.push_back(seconds_since(start));
        std::free(scores);

        start = Clock::now();
        scores = norvane::compute_pagerank(&g.store, u, u, u, 0.85, iterations, 0.0);
        run_s.push_back(seconds_since(start));
        hash = fnv1a(scores, n);
        std::free(scores);

        // Each repeat restarts from the same vector, and the copy is made before the clock starts.
        x = uniform;
        start = Clock::now();
        for (int it = 0; it < iterations; ++it) {
            csr_spmv(csr, x.data(), y.data(), n);
            // Exchanges the buffers without copying, so this product is the input of the next one.
            std::swap(x, y);
        }
        csr_s.push_back(seconds_since(start) / iterations);

        x = uniform;
        start = Clock::now();
        for (int it = 0; it < iterations; ++it) {
            csr64_spmv(csr64, x.data(), y.data(), n);
            std::swap(x, y);
        }
        csr64_s.push_back(seconds_since(start) / iterations);
    }

    // The per-iteration time is the slope between the two kernel calls. Minima
    // show what the code does when the machine leaves it alone; medians are
    // given beside them.
    const double build = minimum(build_s);
    // The fixed cost cancels out: with 50 iterations, 1.10 s for the run and 0.10 s for the build
    // give 0.02 s each.
    const double per_iter = (minimum(run_s) - build) / iterations;
    const double csr_iter = minimum(csr_s);
    const double csr64_iter = minimum(csr64_s);
    const double build_med = median(build_s);
    const double per_iter_med = (median(run_s) - build_med) / iterations;
    // Takes seconds. The last column comes from the best time only: 0.032 s over 16 million edges
    // prints as 32 ms and 2 ns per edge.
    auto row = [&](const char* what, double best, double typical) {
        std::printf("%-36s %9.2f %9.2f %9.2f\n", what, best * 1e3, typical * 1e3, best * 1e9 / n_edges);
    };
    std::printf("\n%-36s %9s %9s %9s\n", "", "min ms", "median ms", "ns/edge");
    row("kernel, max_iter 0 (rows built)", build, build_med);
    // A single sample, so the same value fills both columns.
    row("kernel, first call (cold heap)", build_s[0], build_s[0]);
    row("kernel, one iteration", per_iter, per_iter_med);
    row("plain CSR product, int32 indices", csr_iter, median(csr_s));
    row("plain CSR product, int64 indices", csr64_iter, median(csr64_s));
    // Below 1 the kernel's iteration is faster than the plain product. The targets are only
    // printed and do not affect the exit status.
    std::printf("\niteration / CSR int32 product   %5.2f  (median %.2f; target <= 1)\n", per_iter / csr_iter,
                per_iter_med / median(csr_s));
    std::printf("row building / iteration        %5.2f  (median %.2f; target < 10)\n", build / per_iter,
                build_med / per_iter_med);
    std::printf("result bits fnv1a %016" PRIx64 "  (%d iterations, alpha 0.85, uniform inputs)\n", hash,
                iterations);
    return 0;
}
