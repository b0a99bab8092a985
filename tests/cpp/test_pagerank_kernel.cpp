// Unit tests of the ranking kernel on hand-built graph records.
//
// The binary is linked with --wrap=calloc,--wrap=free: while a test arms the
// allocator below, every calloc and free the kernel makes is logged and a chosen
// calloc can be made to fail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "pagerank_kernel.hpp"
#include "test_graph.hpp"

extern "C" void* __real_calloc(size_t, size_t);
extern "C" void __real_free(void*);

namespace {

struct AllocEvent {
    bool is_calloc;
    void* ptr;
    size_t bytes;  // calloc only
};

struct AllocTracker {
    bool armed = false;
    long calloc_count = 0;
    long fail_at = 0;  // 1-based index of the calloc to refuse; 0 for none
    std::set<void*> live;
    std::vector<AllocEvent> log;
    long stray_frees = 0;  // frees of pointers the kernel did not get from calloc

    void reset() { *this = AllocTracker(); }
};

AllocTracker tracker;

}  // namespace

extern "C" void* __wrap_calloc(size_t count, size_t size) {
    if (!tracker.armed) {
        return __real_calloc(count, size);
    }
    const long index = ++tracker.calloc_count;
    if (index == tracker.fail_at) {
        tracker.log.push_back({true, nullptr, count * size});
        return nullptr;
    }
    void* ptr = __real_calloc(count, size);
    tracker.armed = false;  // std::set allocates through operator new, not calloc, but stay safe
    tracker.live.insert(ptr);
    tracker.log.push_back({true, ptr, count * size});
    tracker.armed = true;
    return ptr;
}

extern "C" void __wrap_free(void* ptr) {
    if (tracker.armed) {
        tracker.armed = false;
        if (tracker.live.erase(ptr) == 0) {
            ++tracker.stray_frees;
        }
        tracker.log.push_back({false, ptr, 0});
        tracker.armed = true;
    }
    __real_free(ptr);
}

namespace {

using norvane::EdgeRecord;
using norvane::GraphStore;
using norvane::KernelAllocationError;
using norvane::NodeRecord;
using norvane::NodeSlots;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using norvane::testing::TestGraph;

struct Inputs {
    std::vector<double> init, personalization, dangling;
    double alpha = 0.85;
    int32_t max_iter = 100;
    double tol = 1e-6;
};

Inputs uniform_inputs(const TestGraph& g) {
    Inputs in;
    const double w = g.live_count() ? 1.0 / static_cast<double>(g.live_count()) : 0.0;
    for (size_t i = 0; i < g.size(); ++i) {
        const double v = g.live(i) ? w : 0.0;
        in.init.push_back(v);
        in.personalization.push_back(v);
        in.dangling.push_back(v);
    }
    return in;
}

struct NegativeOutWeight {
    int64_t node;
};

struct RefResult {
    std::vector<double> scores;
    int iterations = 0;
};

// Each step written out plainly, one pass per step, as the iteration is defined.
RefResult reference_pagerank(const TestGraph& g, const Inputs& in) {
    const size_t n = g.size();
    const NodeSlots& slots = g.slots();
    std::vector<double> out_sum(n, 0.0);
    std::vector<bool> live(n, false);
    for (size_t i = 0; i < n; ++i) {
        if (slots[i] == nullptr) continue;
        live[i] = true;
        double sum = 0.0;
        for (const EdgeRecord* e = slots[i]->out_edges; e; e = e->next_out) sum = sum + e->weight;
        out_sum[i] = sum;
        if (sum < 0.0) throw NegativeOutWeight{static_cast<int64_t>(i)};
    }
    struct Entry {
        int64_t source;
        double weight;
    };
    std::vector<std::vector<Entry>> rows(n);
    for (size_t j = 0; j < n; ++j) {
        if (!live[j]) continue;
        rows[j].assign(static_cast<size_t>(slots[j]->in_degree), Entry{0, 0.0});
        size_t k = 0;
        for (const EdgeRecord* e = slots[j]->in_edges; e && k < rows[j].size(); e = e->next_in, ++k) {
            const double sum = out_sum[e->source];
            rows[j][k] = Entry{e->source, sum == 0.0 ? 0.0 : e->weight / sum};
        }
    }

    RefResult r;
    r.scores = in.init;
    r.scores.resize(n);
    if (in.max_iter <= 0) return r;
    for (;;) {
        std::vector<double> next(n, 0.0);
        double d = 0.0;
        for (size_t j = 0; j < n; ++j) {
            if (live[j] && out_sum[j] == 0.0) d = d + r.scores[j];
        }
        for (size_t j = 0; j < n; ++j) {
            if (!live[j]) continue;
            double t = next[j] + (d * in.alpha) * in.dangling[j];
            t = (1.0 - in.alpha) * in.personalization[j] + t;
            double s = 0.0;
            for (const Entry& e : rows[j]) s = s + r.scores[e.source] * e.weight;
            next[j] = s * in.alpha + t;
        }
        double change = 0.0;
        for (size_t j = 0; j < n; ++j) change = change + std::fabs(next[j] - r.scores[j]);
        r.scores = next;
        ++r.iterations;
        if (static_cast<double>(g.store()->node_count) * in.tol > change) break;
        if (r.iterations >= in.max_iter) break;
    }
    return r;
}

// One armed kernel call; the allocation log stays in `tracker` for inspection.
struct KernelRun {
    double* result = nullptr;
    std::string out;
    std::exception_ptr error;

    ~KernelRun() { std::free(result); }
};

void run_kernel(const TestGraph& g, const Inputs& in, KernelRun& run) {
    testing::internal::CaptureStdout();
    tracker.armed = true;
    try {
        run.result = norvane::compute_pagerank(g.store(), in.init.data(), in.personalization.data(),
                                               in.dangling.data(), in.alpha, in.max_iter, in.tol);
    } catch (...) {
        run.error = std::current_exception();
    }
    tracker.armed = false;
    run.out = testing::internal::GetCapturedStdout();
}

// The number of new_score vectors taken, i.e. iterations begun.
long iterations_begun(const TestGraph& g) {
    long rows = 0;
    for (size_t i = 0; i < g.size(); ++i) rows += g.live(i);
    return tracker.calloc_count - 3 - rows;
}

// Bit patterns, with every NaN as one pattern: when both operands of an addition
// are NaN, x86 returns the first, and the compiler is free to swap the operands
// of a commutative operation, so the sign and payload of a NaN are not part of
// the result. Everything else, the sign of a zero included, is.
std::vector<uint64_t> bits(const double* values, size_t n) {
    std::vector<uint64_t> out(n);
    if (n) std::memcpy(out.data(), values, n * sizeof(double));
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i])) out[i] = 0x7ff8000000000000ull;
    }
    return out;
}

std::vector<uint64_t> bits(const std::vector<double>& values) { return bits(values.data(), values.size()); }

class KernelTest : public testing::Test {
protected:
    void SetUp() override { tracker.reset(); }
    void TearDown() override { tracker.reset(); }

    // Runs the kernel and the reference and demands identical bits, the same
    // iteration count and a clean release: only the result is left alive.
    void expect_matches_reference(const TestGraph& g, const Inputs& in) {
        tracker.reset();
        const RefResult ref = reference_pagerank(g, in);
        KernelRun run;
        run_kernel(g, in, run);
        ASSERT_FALSE(run.error);
        ASSERT_NE(run.result, nullptr);
        EXPECT_EQ(bits(run.result, g.size()), bits(ref.scores));
        EXPECT_EQ(iterations_begun(g), ref.iterations);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(tracker.live, std::set<void*>{run.result});
        EXPECT_EQ(tracker.stray_frees, 0);
    }
};

template <typename E>
std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return e.what();
    } catch (...) {
        return "<other exception>";
    }
}

// ---------------------------------------------------------------------------
// Results against the reference

struct GraphCase {
    const char* name;
    std::function<void(std::unique_ptr<TestGraph>&, Inputs&)> make;
};

void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

std::vector<GraphCase> graph_cases() {
    return {
        {"dangling_node",
         [](auto& g, Inputs& in) {
             // 3 has no out-edges; its score is spread by the dangling weights.
             g = std::make_unique<TestGraph>(4);
             g->add_edge(0, 1, 1.0);
             g->add_edge(0, 2, 3.0);
             g->add_edge(1, 2, 0.5);
             g->add_edge(2, 0, 2.0);
             g->add_edge(2, 3, 1.0);
             g->add_edge(1, 3, 0.25);
             in = uniform_inputs(*g);
             in.dangling = {0.7, 0.1, 0.2, 0.0};
         }},
        {"empty_slots_with_starting_scores",
         [](auto& g, Inputs& in) {
             g = std::make_unique<TestGraph>(6, std::vector<size_t>{0, 3});
             g->add_edge(1, 2, 1.0);
             g->add_edge(2, 4, 1.0);
             g->add_edge(4, 1, 2.0);
             g->add_edge(4, 5, 1.0);
             in = uniform_inputs(*g);
             in.init[0] = 0.5;
             in.init[3] = -2.0;
             in.personalization[3] = 9.0;  // never read: empty slots are not updated
             in.dangling[0] = 9.0;
         }},
        {"in_degree_larger_and_smaller",
         [](auto& g, Inputs& in) {
             g = std::make_unique<TestGraph>(4);
             g->add_edge(1, 0, 1.0);
             g->add_edge(2, 0, 1.0);
             g->add_edge(3, 0, 1.0);
             g->add_edge(0, 1, 1.0);
             g->add_edge(3, 1, 1.0);
             g->add_edge(0, 2, 2.0);
             g->set_in_degree(0, 1);  // edges from 2 and 3 left out of row 0
             g->set_in_degree(1, 5);  // three entries of node 0 with weight 0.0
             g->set_in_degree(2, 0);
             in = uniform_inputs(*g);
             in.init = {0.4, 0.3, 0.2, 0.1};
         }},
        {"unfilled_entries_read_an_infinite_node_0",
         [](auto& g, Inputs& in) {
             g = std::make_unique<TestGraph>(3);
             g->add_edge(1, 2, 1.0);
             g->add_edge(2, 1, 1.0);
             g->set_in_degree(2, 2);  // the spare entry gives inf * 0.0
             in = uniform_inputs(*g);
             in.init = {kInf, 0.5, 0.5};
             in.max_iter = 3;
         }},
        {"out_weights_cancel_to_zero",
         [](auto& g, Inputs& in) {
             // Node 0's weights add up to exactly 0.0: dangling, with 0.0
             // entries in the rows of its targets.
             g = std::make_unique<TestGraph>(4);
             g->add_edge(0, 1, 1.5);
             g->add_edge(0, 2, -1.5);
             g->add_edge(0, 3, 0.0);
             g->add_edge(1, 0, 1.0);
             g->add_edge(2, 3, 1.0);
             in = uniform_inputs(*g);
             in.max_iter = 4;
         }},
        {"all_zero_weights",
         [](auto& g, Inputs& in) {
             g = std::make_unique<TestGraph>(3);
             g->add_edge(0, 1, 0.0);
             g->add_edge(1, 2, 0.0);
             g->add_edge(2, 0, 1.0);
             in = uniform_inputs(*g);
             in.max_iter = 5;
         }},
        {"not_normalised_and_alpha_above_one",
         [](auto& g, Inputs& in) {
             g = std::make_unique<TestGraph>(5, std::vector<size_t>{2});
             g->add_edge(0, 1, 0.3);
             g->add_edge(1, 3, 7.0);
             g->add_edge(3, 0, 1.0);
             g->add_edge(3, 4, 1e-300);
             g->add_edge(4, 4, 2.0);
             in.init = {3.0, -1.0, 0.0, 2.0, 0.125};
             in.personalization = {0.5, 0.5, 0.0, -0.25, 2.0};
             in.dangling = {1.0, 1.0, 0.0, 1.0, 1.0};
             in.alpha = 1.5;
             in.max_iter = 30;
         }},
        {"negative_alpha_signed_zeros",
         [](auto& g, Inputs& in) {
             // Node 2 has no in-edges: 0.0 * alpha is -0.0 and so are both products
             // of t, so only the leading 0.0 + ... makes its score +0.0.
             g = std::make_unique<TestGraph>(3);
             g->add_edge(0, 1, 1.0);
             g->add_edge(1, 0, 1.0);
             g->add_edge(2, 0, 1.0);
             in.init = {0.5, 0.5, 0.0};
             in.personalization = {0.5, 0.5, -0.0};
             in.dangling = {0.5, 0.5, 0.5};
             in.alpha = -0.5;
             in.max_iter = 3;
         }},
        {"nan_out_weight_sum_is_not_dangling",
         [](auto& g, Inputs& in) {
             // Node 0's sum is NaN: not dangling. Its NaN reaches only node 1,
             // which keeps it on a self-loop, so the other scores stay finite
             // and would show node 0's score wrongly counted as dangling mass.
             g = std::make_unique<TestGraph>(5);
             g->add_edge(0, 1, kNaN);
             g->add_edge(1, 1, 1.0);
             g->add_edge(2, 3, 1.0);
             g->add_edge(3, 2, 1.0);
             g->add_edge(2, 0, 0.5);
             in = uniform_inputs(*g);
             in.max_iter = 4;
         }},
        {"nan_start_spreads",
         [](auto& g, Inputs& in) {
             g = std::make_unique<TestGraph>(3);
             g->add_edge(0, 1, 1.0);
             g->add_edge(1, 2, 1.0);
             in = uniform_inputs(*g);
             in.init[0] = kNaN;
             in.max_iter = 6;
         }},
        {"converges_before_the_limit",
         [](auto& g, Inputs& in) {
             g = std::make_unique<TestGraph>(5);
             for (int64_t i = 0; i < 5; ++i) {
                 g->add_edge(i, (i + 1) % 5, 1.0 + static_cast<double>(i));
                 g->add_edge(i, (i + 2) % 5, 0.5);
             }
             in = uniform_inputs(*g);
             in.init = {1.0, 0.0, 0.0, 0.0, 0.0};
             in.tol = 1e-9;
         }},
    };
}

class ReferenceCases : public KernelTest, public testing::WithParamInterface<GraphCase> {};

TEST_P(ReferenceCases, BitsAndIterationsMatch) {
    std::unique_ptr<TestGraph> g;
    Inputs in;
    GetParam().make(g, in);
    expect_matches_reference(*g, in);
}

INSTANTIATE_TEST_SUITE_P(Graphs, ReferenceCases, testing::ValuesIn(graph_cases()),
                         [](const testing::TestParamInfo<GraphCase>& info) { return info.param.name; });

TEST_F(KernelTest, SignedZeroCaseIsPositiveZero) {
    // Pins the case above independently of the reference.
    TestGraph g(3);
    g.add_edge(0, 1, 1.0);
    g.add_edge(1, 0, 1.0);
    g.add_edge(2, 0, 1.0);
    Inputs in{{0.5, 0.5, 0.0}, {0.5, 0.5, -0.0}, {0.5, 0.5, 0.5}, -0.5, 1, 1e-6};
    KernelRun run;
    run_kernel(g, in, run);
    ASSERT_FALSE(run.error);
    EXPECT_EQ(bits(run.result + 2, 1), bits(std::vector<double>{0.0}));
}

TEST_F(KernelTest, OutWeightsCancellingCarryNothing) {
    // Independent of the reference: node 0's weights cancel to 0.0, so it is
    // dangling and its edges' entries hold 0.0, not a division by zero.
    TestGraph g(3);
    g.add_edge(0, 1, 1.0);
    g.add_edge(0, 2, -1.0);
    g.add_edge(1, 0, 1.0);
    Inputs in{{1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.5, 0.5}, 0.5, 1, 1e-6};
    KernelRun run;
    run_kernel(g, in, run);
    ASSERT_FALSE(run.error);
    EXPECT_EQ(bits(run.result, 3), bits(std::vector<double>{0.0, 0.25, 0.25}));
}

TEST_F(KernelTest, RandomGraphsMatchReference) {
    std::mt19937_64 rng(20261218);
    const double weights[] = {1.0, 0.5, 2.5, 0.0, 3.0, 1e-300, 7.25, -1.0, 0.1};
    const double alphas[] = {0.85, 0.5, 0.0, 1.0, 1.25, -0.5, 0.99};
    const double tols[] = {1e-6, 1e-3, 0.0, -1.0, 1e-12, 0.5};
    const int32_t max_iters[] = {-3, 0, 1, 2, 5, 40, 200};
    auto pick = [&](const auto& table) { return table[rng() % std::size(table)]; };
    int runs_with_negative_sum = 0;
    for (int round = 0; round < 400; ++round) {
        const size_t n = rng() % 13;
        std::vector<size_t> empty;
        for (size_t i = 0; i < n; ++i)
            if (rng() % 4 == 0) empty.push_back(i);
        TestGraph g(n, empty);
        std::vector<int64_t> live;
        for (size_t i = 0; i < n; ++i)
            if (g.live(i)) live.push_back(static_cast<int64_t>(i));
        if (!live.empty()) {
            const size_t n_edges = rng() % (3 * live.size() + 1);
            for (size_t e = 0; e < n_edges; ++e) {
                double w = pick(weights);
                if (w < 0.0 && rng() % 3 != 0) w = -w;
                g.add_edge(live[rng() % live.size()], live[rng() % live.size()], w);
            }
            for (int64_t i : live)
                if (rng() % 6 == 0) g.set_in_degree(static_cast<size_t>(i), static_cast<int64_t>(rng() % 4));
        }
        Inputs in;
        for (size_t i = 0; i < n; ++i) {
            in.init.push_back(static_cast<double>(rng() % 1000) / 997.0 - (rng() % 5 == 0 ? 0.5 : 0.0));
            in.personalization.push_back(static_cast<double>(rng() % 100) / 101.0);
            in.dangling.push_back(rng() % 3 == 0 ? 0.0 : static_cast<double>(rng() % 50) / 49.0);
        }
        in.alpha = pick(alphas);
        in.tol = pick(tols);
        in.max_iter = pick(max_iters);
        SCOPED_TRACE("round " + std::to_string(round));
        try {
            reference_pagerank(g, in);
        } catch (const NegativeOutWeight& neg) {
            ++runs_with_negative_sum;
            tracker.reset();
            KernelRun run;
            run_kernel(g, in, run);
            EXPECT_EQ(what_of<std::runtime_error>(run.error), "Sum of out weights is negative");
            EXPECT_EQ(run.out, "[Err] Sum of out weights is negative for node " + std::to_string(neg.node) + "\n");
            EXPECT_TRUE(tracker.live.empty());
            continue;
        }
        expect_matches_reference(g, in);
    }
    EXPECT_GT(runs_with_negative_sum, 0);
}

TEST_F(KernelTest, LargeSkewedGraphsMatchReference) {
    // Enough slots and long enough rows that many edge lists are walked side by
    // side and gathers run ahead across rows; hubs give rows of thousands. The
    // last round has slots enough for the iteration's prefetching path.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool big = round == 3;
        const size_t n = big ? (size_t(1) << 17) + 5000 : 3000 + 1000 * static_cast<size_t>(round);
        std::vector<size_t> empty;
        for (size_t i = 0; i < n; ++i)
            if (rng() % 10 == 0 || (round == 1 && i == 0)) empty.push_back(i);
        // With slot 0 empty its out-weight sum is 0.0, so an unfilled entry
        // (node 0, weight 0.0) that got divided would turn into NaN.
        TestGraph g(n, empty);
        std::vector<int64_t> live;
        for (size_t i = 0; i < n; ++i)
            if (g.live(i)) live.push_back(static_cast<int64_t>(i));
        auto skewed = [&] {
            const double u = static_cast<double>(rng() >> 11) * 0x1p-53;
            return live[static_cast<size_t>(u * u * u * static_cast<double>(live.size()))];
        };
        for (size_t e = 0; e < (big ? 3 : 15) * n; ++e) {
            const int64_t source = skewed();
            // A zero weight only beside a positive one, so no sum is 0.0 and no
            // division makes an infinity here.
            const bool has_out = g.slots()[static_cast<size_t>(source)]->out_edges != nullptr;
            const double w = has_out && rng() % 17 == 0 ? 0.0 : static_cast<double>(rng() % 1000 + 1) / 64.0;
            g.add_edge(source, skewed(), w);
        }
        for (int64_t i : live) {
            if (rng() % 20 == 0) {
                const int64_t in_degree = g.slots()[static_cast<size_t>(i)]->in_degree;
                g.set_in_degree(static_cast<size_t>(i), rng() % 2 ? in_degree + 3 : in_degree / 2);
            }
        }
        Inputs in = uniform_inputs(g);
        in.dangling[static_cast<size_t>(live[0])] = 0.5;
        in.max_iter = big ? 12 : 60;
        in.tol = round == 0 ? 0.0 : 1e-9;
        expect_matches_reference(g, in);
        // Scores stay finite here, so one wrong term cannot hide behind a NaN.
        const RefResult ref = reference_pagerank(g, in);
        for (double score : ref.scores) ASSERT_TRUE(std::isfinite(score));
    }
}

// ---------------------------------------------------------------------------
// Iteration counts

struct IterationCase {
    const char* name;
    int32_t max_iter;
    double tol;
    bool nan_start;
    long expected;  // iterations begun; -1: take it from the reference
};

void PrintTo(const IterationCase& c, std::ostream* os) { *os << c.name; }

class IterationCounts : public KernelTest, public testing::WithParamInterface<IterationCase> {};

TEST_P(IterationCounts, OnSmallGraph) {
    const IterationCase& c = GetParam();
    TestGraph g(4, {2});
    g.add_edge(0, 1, 1.0);
    g.add_edge(1, 3, 1.0);
    g.add_edge(3, 0, 2.0);
    g.add_edge(3, 1, 1.0);
    Inputs in = uniform_inputs(g);
    in.init[2] = 0.25;  // empty slot: its drop to 0.0 counts in the first change
    if (c.nan_start) in.init[0] = kNaN;
    in.max_iter = c.max_iter;
    in.tol = c.tol;
    expect_matches_reference(g, in);
    if (c.expected >= 0) {
        EXPECT_EQ(iterations_begun(g), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, IterationCounts,
    testing::Values(IterationCase{"max_iter_0", 0, 1e-6, false, 0},
                    IterationCase{"max_iter_negative", -7, 1e-6, false, 0},
                    IterationCase{"max_iter_int_min", std::numeric_limits<int32_t>::min(), 1e-6, false, 0},
                    IterationCase{"max_iter_1_loose_tol", 1, 10.0, false, 1},
                    IterationCase{"max_iter_1_zero_tol", 1, 0.0, false, 1},
                    IterationCase{"loose_tol_still_one", 100, 10.0, false, 1},
                    IterationCase{"tol_0_never_converges", 37, 0.0, false, 37},
                    IterationCase{"tol_negative", 12, -1.0, false, 12},
                    IterationCase{"nan_change_never_converges", 25, kInf, true, 25},
                    IterationCase{"converges_by_tol", 1000, 1e-10, false, -1}),
    [](const testing::TestParamInfo<IterationCase>& info) { return info.param.name; });

TEST_F(KernelTest, NoIterationReturnsFreshCopyOfStart) {
    TestGraph g(4, {1});
    g.add_edge(0, 2, 1.0);
    Inputs in = uniform_inputs(g);
    in.init = {-0.0, 5.0, kNaN, kInf};  // empty slot 1 keeps what it held
    for (int32_t max_iter : {0, -1}) {
        tracker.reset();
        in.max_iter = max_iter;
        KernelRun run;
        run_kernel(g, in, run);
        ASSERT_FALSE(run.error);
        EXPECT_NE(run.result, in.init.data());
        EXPECT_EQ(bits(run.result, 4), bits(in.init));
        EXPECT_EQ(iterations_begun(g), 0);
        EXPECT_EQ(tracker.live, std::set<void*>{run.result});
    }
}

TEST_F(KernelTest, NoIterationStillRefusesNegativeOutWeight) {
    TestGraph g(2);
    g.add_edge(1, 0, -1.0);
    Inputs in = uniform_inputs(g);
    in.max_iter = 0;
    KernelRun run;
    run_kernel(g, in, run);
    EXPECT_EQ(what_of<std::runtime_error>(run.error), "Sum of out weights is negative");
    EXPECT_EQ(run.out, "[Err] Sum of out weights is negative for node 1\n");
}

TEST_F(KernelTest, StationaryStartStillTakesOneIteration) {
    // A 2-cycle with uniform teleport: 0.5 maps to itself exactly.
    TestGraph g(2);
    g.add_edge(0, 1, 1.0);
    g.add_edge(1, 0, 1.0);
    Inputs in = uniform_inputs(g);
    in.alpha = 0.5;
    KernelRun run;
    run_kernel(g, in, run);
    ASSERT_FALSE(run.error);
    EXPECT_EQ(run.result[0], 0.5);
    EXPECT_EQ(run.result[1], 0.5);
    EXPECT_EQ(iterations_begun(g), 1);
}

TEST_F(KernelTest, NoSlotsRunsEveryIteration) {
    TestGraph g(0);
    Inputs in;
    for (int32_t max_iter : {0, 1, 9}) {
        tracker.reset();
        in.max_iter = max_iter;
        in.tol = 1.0;  // 0 * tol = 0.0 is not above a change of 0.0
        KernelRun run;
        run_kernel(g, in, run);
        ASSERT_FALSE(run.error);
        EXPECT_NE(run.result, nullptr);
        EXPECT_EQ(iterations_begun(g), max_iter);
        EXPECT_EQ(tracker.live, std::set<void*>{run.result});
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(KernelTest, ThresholdCountsLiveNodesNotSlots) {
    // Change after the first iteration lies between 3 * tol and 6 * tol only if
    // the threshold uses the 3 live nodes; with the 6 slots it would converge.
    TestGraph g(6, {1, 3, 5});
    g.add_edge(0, 2, 1.0);
    g.add_edge(2, 4, 1.0);
    g.add_edge(4, 0, 1.0);
    Inputs in = uniform_inputs(g);
    in.init = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    in.alpha = 0.85;
    const RefResult one = reference_pagerank(g, Inputs{in.init, in.personalization, in.dangling, 0.85, 1, 0.0});
    double change = 0.0;
    for (size_t j = 0; j < 6; ++j) change = change + std::fabs(one.scores[j] - in.init[j]);
    in.tol = change / 4.5;
    in.max_iter = 2;
    KernelRun run;
    run_kernel(g, in, run);
    ASSERT_FALSE(run.error);
    EXPECT_EQ(iterations_begun(g), 2);
}

// ---------------------------------------------------------------------------
// Negative out-weight sums

TEST_F(KernelTest, NegativeOutWeightFailsAtLowestNodeBeforeIterating) {
    TestGraph g(6, {1});
    g.add_edge(0, 2, 1.0);
    g.add_edge(2, 0, 1.0);
    g.add_edge(3, 0, -0.5);
    g.add_edge(3, 2, 0.25);   // 3 sums to -0.25
    g.add_edge(4, 0, -kInf);  // 4 is negative too, but 3 comes first
    g.add_edge(5, 0, kNaN);
    Inputs in = uniform_inputs(g);
    KernelRun run;
    run_kernel(g, in, run);
    EXPECT_EQ(what_of<std::runtime_error>(run.error), "Sum of out weights is negative");
    EXPECT_EQ(run.out, "[Err] Sum of out weights is negative for node 3\n");
    // weight_matrix, out_weight_sum and the rows of 0 and 2; no score vector.
    EXPECT_EQ(tracker.calloc_count, 4);
    EXPECT_TRUE(tracker.live.empty());
    EXPECT_EQ(tracker.stray_frees, 0);
}

TEST_F(KernelTest, NaNAndSignedZeroOutWeightsPass) {
    TestGraph g(3);
    g.add_edge(0, 1, kNaN);
    g.add_edge(1, 2, -0.0);
    g.add_edge(2, 0, kInf);
    g.add_edge(2, 1, -kInf);  // inf + -inf is NaN: passes
    Inputs in = uniform_inputs(g);
    in.max_iter = 2;
    expect_matches_reference(g, in);
}

TEST_F(KernelTest, FailureLineIsFlushedBeforeTheException) {
    // A child with a fully buffered stdout on a pipe ends with _exit, which
    // flushes nothing: the line arrives only if the kernel flushed it.
    TestGraph g(3);
    g.add_edge(2, 0, -1.0);
    Inputs in = uniform_inputs(g);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        try {
            norvane::compute_pagerank(g.store(), in.init.data(), in.personalization.data(), in.dangling.data(),
                                      in.alpha, in.max_iter, in.tol);
        } catch (const std::runtime_error&) {
            _exit(0);
        }
        _exit(1);
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out, "[Err] Sum of out weights is negative for node 2\n");
}

// ---------------------------------------------------------------------------
// Allocation failures

TEST_F(KernelTest, EachAllocationFailureReportsAndReleasesEverything) {
    TestGraph g(5, {2});
    g.add_edge(0, 1, 1.0);
    g.add_edge(1, 3, 2.0);
    g.add_edge(3, 0, 1.0);
    g.add_edge(3, 4, 1.0);
    g.add_edge(4, 0, 0.5);
    g.set_in_degree(4, 0);  // a row of no entries is still an allocation
    Inputs in = uniform_inputs(g);
    in.max_iter = 3;
    in.tol = 0.0;

    KernelRun clean;
    run_kernel(g, in, clean);
    ASSERT_FALSE(clean.error);
    const long total = tracker.calloc_count;
    const std::vector<int64_t> live_slots = {0, 1, 3, 4};
    ASSERT_EQ(total, 2 + 4 + 1 + 3);

    for (long k = 1; k <= total; ++k) {
        SCOPED_TRACE("failing calloc " + std::to_string(k));
        tracker.reset();
        tracker.fail_at = k;
        KernelRun run;
        run_kernel(g, in, run);
        std::string expected;
        if (k == 1) expected = "[Err] Memory allocation failed for weight_matrix array\n";
        else if (k == 2) expected = "[Err] Memory allocation failed for out_weight_sum array\n";
        else if (k <= 6)
            expected = "[Err] Memory allocation failed for weight_matrix[" +
                       std::to_string(live_slots[static_cast<size_t>(k - 3)]) + "]->edges\n";
        else if (k == 7) expected = "[Err] Memory allocation failed for score\n";
        else expected = "[Err] Memory allocation failed for new_score\n";
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.result, nullptr);
        ASSERT_TRUE(run.error);
        EXPECT_EQ(what_of<KernelAllocationError>(run.error), "bad allocation");
        EXPECT_EQ(what_of<std::bad_alloc>(run.error), "bad allocation");
        EXPECT_EQ(tracker.calloc_count, k);  // nothing is tried after the failure
        EXPECT_TRUE(tracker.live.empty());
        EXPECT_EQ(tracker.stray_frees, 0);

        // Released in the order rows (ascending), weight_matrix, out_weight_sum,
        // current score: the release is the tail of the log.
        std::vector<void*> allocated, freed_at_end;
        for (const AllocEvent& e : tracker.log)
            if (e.is_calloc && e.ptr) allocated.push_back(e.ptr);
        std::vector<void*> expect_order;
        if (allocated.size() >= 2) {
            for (size_t i = 2; i < allocated.size() && i < 6; ++i) expect_order.push_back(allocated[i]);
            expect_order.push_back(allocated[0]);
            expect_order.push_back(allocated[1]);
            if (k > 7) expect_order.push_back(allocated.back());
        } else if (allocated.size() == 1) {
            expect_order.push_back(allocated[0]);
        }
        ASSERT_GE(tracker.log.size(), expect_order.size());
        for (size_t i = 0; i < expect_order.size(); ++i) {
            const AllocEvent& e = tracker.log[tracker.log.size() - expect_order.size() + i];
            EXPECT_FALSE(e.is_calloc);
            EXPECT_EQ(e.ptr, expect_order[i]);
        }
    }
}

TEST_F(KernelTest, BuffersHaveTheirSizes) {
    // weight_matrix, out_weight_sum, one row per live slot, score, new_score.
    TestGraph g(3, {1});
    g.add_edge(0, 2, 1.0);
    g.add_edge(2, 0, 1.0);
    g.add_edge(0, 0, 1.0);
    Inputs in = uniform_inputs(g);
    in.max_iter = 1;
    KernelRun run;
    run_kernel(g, in, run);
    ASSERT_FALSE(run.error);
    std::vector<size_t> sizes;
    for (const AllocEvent& e : tracker.log)
        if (e.is_calloc) sizes.push_back(e.bytes);
    EXPECT_EQ(sizes, (std::vector<size_t>{3 * 16, 3 * 8, 2 * 16, 1 * 16, 3 * 8, 3 * 8}));
    // Success: the previous score goes as soon as the change is known, then the
    // rows ascending, weight_matrix and out_weight_sum.
    std::vector<void*> frees;
    for (const AllocEvent& e : tracker.log)
        if (!e.is_calloc) frees.push_back(e.ptr);
    EXPECT_EQ(frees, (std::vector<void*>{tracker.log[4].ptr, tracker.log[2].ptr, tracker.log[3].ptr,
                                         tracker.log[0].ptr, tracker.log[1].ptr}));
}

// ---------------------------------------------------------------------------
// Checked slot access and the release of partly built rows

// The checked slot access cannot fire here: N is read from the store once and
// nothing the kernel calls can change the store (the compiler itself assumes
// calloc and free leave program memory alone), so only a data race reaches it.
// The allocation failures above check the release order of F1, F2 and F4-F6;
// F3 leaves rows built, empty and not yet built side by side.

TEST_F(KernelTest, NegativeOutWeightReleasesBuiltRowsThenMatrixThenSums) {
    TestGraph g(5, {1});
    g.add_edge(0, 2, 1.0);
    g.add_edge(2, 0, 1.0);
    g.add_edge(4, 0, 1.0);
    g.add_edge(3, 0, -1.0);  // F3 at 3: rows 0 and 2 built, 1 empty, 3 and 4 not yet
    Inputs in = uniform_inputs(g);
    KernelRun run;
    run_kernel(g, in, run);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(what_of<std::runtime_error>(run.error), "Sum of out weights is negative");
    std::vector<size_t> sizes;
    std::vector<void*> allocated, frees;
    for (const AllocEvent& e : tracker.log) {
        if (e.is_calloc) {
            sizes.push_back(e.bytes);
            allocated.push_back(e.ptr);
        } else {
            frees.push_back(e.ptr);
        }
    }
    // weight_matrix, out_weight_sum, row 0 (three in-edges), row 2 (one).
    ASSERT_EQ(sizes, (std::vector<size_t>{5 * 16, 5 * 8, 3 * 16, 1 * 16}));
    EXPECT_EQ(frees, (std::vector<void*>{allocated[2], allocated[3], allocated[0], allocated[1]}));
    EXPECT_TRUE(tracker.live.empty());
    EXPECT_EQ(tracker.stray_frees, 0);
}

}  // namespace
