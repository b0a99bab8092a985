// The prepared engine against compute_pagerank, bit for bit, on hand-built and
// random graph records, at every thread count and batch width.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "pagerank_kernel.hpp"
#include "test_graph.hpp"

namespace {

using norvane::EdgeRecord;
using norvane::GraphStore;
using norvane::NodeRecord;
using norvane::NodeSlots;
using norvane::RunPoll;
using norvane::RunReport;
using norvane::Snapshot;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using norvane::testing::TestGraph;

// K columns of per-slot arrays, row-major, and each column on its own.
struct Batch {
    size_t n_slots = 0, k_cols = 0;
    std::vector<double> init, personalization, dangling;

    std::vector<double> column(const std::vector<double>& values, size_t c) const {
        std::vector<double> out(n_slots);
        for (size_t j = 0; j < n_slots; ++j) out[j] = values[j * k_cols + c];
        return out;
    }

    Batch only_column(size_t c) const {
        Batch one{n_slots, 1, column(init, c), column(personalization, c), column(dangling, c)};
        return one;
    }
};

Batch random_batch(const TestGraph& g, size_t k_cols, std::mt19937_64& rng) {
    Batch b;
    b.n_slots = g.size();
    b.k_cols = k_cols;
    std::uniform_real_distribution<double> value(0.0, 1.0);
    for (size_t j = 0; j < g.size(); ++j) {
        for (size_t c = 0; c < k_cols; ++c) {
            // Column 0 uniform; the others random, some not normalised, some
            // with weight on empty slots (the kernel takes them as given).
            const double uniform = g.live(j) ? 1.0 / static_cast<double>(g.live_count()) : 0.0;
            b.init.push_back(c == 0 ? uniform : value(rng));
            b.personalization.push_back(c == 0 ? uniform : value(rng));
            b.dangling.push_back(c == 0 ? uniform : value(rng) * (c % 3 == 2 ? 0.0 : 1.0));
        }
    }
    return b;
}

std::vector<double> kernel_scores(const TestGraph& g, const std::vector<double>& init,
                                  const std::vector<double>& pers, const std::vector<double>& dang,
                                  double alpha, int32_t max_iter, double tol) {
    std::unique_ptr<double, norvane::FreeDeleter> scores(
        norvane::compute_pagerank(g.store(), init.data(), pers.data(), dang.data(), alpha, max_iter, tol));
    return std::vector<double>(scores.get(), scores.get() + g.size());
}

void expect_same_bits(const std::vector<double>& expected, const std::vector<double>& actual,
                      const char* what) {
    ASSERT_EQ(expected.size(), actual.size()) << what;
    for (size_t j = 0; j < expected.size(); ++j) {
        // A NaN's sign and payload follow the operand order the compiler picks
        // for a commutative operation, which no build setting pins down.
        if (std::isnan(expected[j]) && std::isnan(actual[j])) continue;
        ASSERT_EQ(0, std::memcmp(&expected[j], &actual[j], sizeof(double)))
            << what << ": slot " << j << " expected " << expected[j] << " got " << actual[j];
    }
}

// A random graph: empty slots, isolated and dangling nodes, zero weights,
// cancelling weights, and now and then an infinite or NaN weight.
void random_graph_edges(TestGraph& g, size_t n_edges, bool odd_weights, std::mt19937_64& rng) {
    std::vector<int64_t> live;
    for (size_t i = 0; i < g.size(); ++i) if (g.live(i)) live.push_back(static_cast<int64_t>(i));
    if (live.empty()) return;
    std::uniform_int_distribution<size_t> pick(0, live.size() - 1);
    std::uniform_int_distribution<int> kind(0, 99);
    std::uniform_real_distribution<double> weight(0.0, 3.0);
    for (size_t e = 0; e < n_edges; ++e) {
        const int64_t u = live[pick(rng)];
        const int64_t v = live[pick(rng)];
        double w = kind(rng) < 50 ? 1.0 : weight(rng);
        if (odd_weights) {
            const int k = kind(rng);
            if (k < 8) w = 0.0;
            else if (k == 8) w = kInf;
            else if (k == 9) w = kNaN;
        }
        g.add_edge(u, v, w);
    }
}

struct RunResult {
    std::vector<double> out;
    std::vector<RunReport> reports;
    bool finished;
};

RunResult engine_run(const Snapshot& s, const Batch& b, double alpha, int64_t max_iter, double tol,
                     const RunPoll& poll = RunPoll{}) {
    RunResult r;
    r.out.assign(b.n_slots * b.k_cols, -1.0);
    r.reports.resize(b.k_cols);
    r.finished = s.run(b.init.data(), b.personalization.data(), b.dangling.data(), r.out.data(), b.k_cols,
                       alpha, max_iter, tol, poll, r.reports.data());
    return r;
}

struct RandomCase {
    size_t n_slots;
    size_t n_edges;
    bool odd_weights;
    double tol;
    int32_t max_iter;
};

class EngineRandom : public ::testing::TestWithParam<RandomCase> {};

// Every thread count from 1 to 8 and several batch widths give compute_pagerank's
// bits for each column, and each column stops where a run of its own would.
TEST_P(EngineRandom, EqualsKernelBitForBit) {
    const RandomCase param = GetParam();
    std::mt19937_64 rng(param.n_slots * 7919 + param.n_edges);
    std::vector<size_t> empty;
    for (size_t i = 0; i < param.n_slots; i += 7) empty.push_back(i);
    TestGraph g(param.n_slots, empty);
    random_graph_edges(g, param.n_edges, param.odd_weights, rng);
    for (size_t k_cols : {1, 3, 4, 16}) {
        const Batch b = random_batch(g, k_cols, rng);
        std::vector<std::vector<double>> expected(k_cols);
        for (size_t c = 0; c < k_cols; ++c) {
            expected[c] = kernel_scores(g, b.column(b.init, c), b.column(b.personalization, c),
                                        b.column(b.dangling, c), 0.85, param.max_iter, param.tol);
        }
        std::vector<RunReport> one_thread;
        for (int threads : norvane::testing::thread_counts()) {
            SCOPED_TRACE(testing::Message() << "threads " << threads << ", columns " << k_cols);
            const Snapshot s(g.store(), threads);
            EXPECT_EQ(s.entry_count(), g.store()->edge_count);
            const RunResult r = engine_run(s, b, 0.85, param.max_iter, param.tol);
            ASSERT_TRUE(r.finished);
            if (threads > 1) {
                // Every thread count reports what one thread reports; the
                // checks of the counts below need making only once.
                for (size_t c = 0; c < k_cols; ++c) {
                    expect_same_bits(expected[c], b.column(r.out, c), "column");
                    EXPECT_EQ(r.reports[c].iterations, one_thread[c].iterations);
                    EXPECT_EQ(0, std::memcmp(&r.reports[c].change, &one_thread[c].change, 8));
                    EXPECT_EQ(r.reports[c].threshold, one_thread[c].threshold);
                    EXPECT_EQ(r.reports[c].converged, one_thread[c].converged);
                }
                continue;
            }
            one_thread = r.reports;
            for (size_t c = 0; c < k_cols; ++c) {
                expect_same_bits(expected[c], b.column(r.out, c), "column");
                const RunReport& report = r.reports[c];
                EXPECT_LE(report.iterations, param.max_iter);
                EXPECT_EQ(report.converged, report.threshold > report.change);
                EXPECT_EQ(report.threshold, static_cast<double>(g.live_count()) * param.tol);
                // One more or one less iteration of the kernel tells whether the count is right.
                // A last step that changed something is not the step before it.
                if (report.iterations > 1 && report.change > 0.0) {
                    const auto fewer = kernel_scores(g, b.column(b.init, c), b.column(b.personalization, c),
                                                     b.column(b.dangling, c), 0.85,
                                                     static_cast<int32_t>(report.iterations - 1), 0.0);
                    EXPECT_NE(0, std::memcmp(fewer.data(), expected[c].data(), fewer.size() * 8))
                        << "column " << c << " reports " << report.iterations << " iterations";
                }
                if (report.converged) {
                    EXPECT_LT(report.iterations, param.max_iter + 1);
                } else {
                    EXPECT_EQ(report.iterations, param.max_iter);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, EngineRandom,
    ::testing::Values(RandomCase{1, 0, false, 1e-6, 100},       // one empty slot: threshold 0
                      RandomCase{2, 0, false, 1e-6, 100},       // one node, no edges
                      RandomCase{9, 40, false, 1e-9, 100},      // more threads than slots at 8
                      RandomCase{200, 900, false, 1e-10, 200},  // columns converge apart
                      RandomCase{300, 2000, true, 1e-10, 60},   // zero, inf and NaN weights
                      RandomCase{2000, 15000, false, 0.0, 25},  // never converges: max_iter
                      RandomCase{5000, 40000, false, 1e-12, 300}));

TEST(Engine, NoSlots) {
    TestGraph g(0);
    for (int threads : {1, 4}) {
        const Snapshot s(g.store(), threads);
        Batch b;
        b.k_cols = 2;
        const RunResult r = engine_run(s, b, 0.85, 7, 1e-6);
        ASSERT_TRUE(r.finished);
        // A change of 0.0 is not below 0 * tol: every iteration runs.
        EXPECT_EQ(r.reports[0].iterations, 7);
        EXPECT_EQ(r.reports[1].change, 0.0);
        EXPECT_FALSE(r.reports[0].converged);
    }
}

// No iteration: the start vector comes back as given, even at empty slots,
// and the change is NaN.
TEST(Engine, NoIterationReturnsStart) {
    TestGraph g(4, {2});
    g.add_edge(0, 1, 1.0);
    const Snapshot s(g.store(), 3);
    Batch b;
    b.n_slots = 4;
    b.k_cols = 1;
    b.init = {0.1, 0.2, 0.7, 0.0};
    b.personalization = b.dangling = {0.25, 0.25, 0.0, 0.5};
    for (int64_t max_iter : {0, -5}) {
        const RunResult r = engine_run(s, b, 0.85, max_iter, 1e-6);
        expect_same_bits(b.init, r.out, "start");
        EXPECT_EQ(r.reports[0].iterations, 0);
        EXPECT_TRUE(std::isnan(r.reports[0].change));
        EXPECT_FALSE(r.reports[0].converged);
    }
}

// The lowest live slot with a negative out-weight sum is named; a NaN sum
// passes, as in the kernel.
TEST(Engine, NegativeOutWeightSum) {
    TestGraph g(5, {1});
    g.add_edge(0, 2, kNaN);
    g.add_edge(3, 2, -1.0);
    g.add_edge(4, 0, -2.0);
    g.add_edge(3, 0, 0.5);
    for (int threads : {1, 2, 8}) {
        try {
            Snapshot s(g.store(), threads);
            FAIL() << "no exception";
        } catch (const norvane::NegativeOutWeightSum& error) {
            EXPECT_EQ(error.slot(), 3);
        }
    }
    EXPECT_THROW(Snapshot(g.store(), 0), std::invalid_argument);
}

// Finite weights whose sum overflows are refused at the lowest such slot, in
// the records and in columns alike; an infinite weight is not (its scores go
// NaN, which names the edge), nor a sum that comes back below the largest
// double. The share flag is set by a negative weight at a positive sum only.
TEST(Engine, OutWeightSumOverflowAndNegativeShares) {
    struct Case {
        std::vector<std::tuple<int64_t, int64_t, double>> edges;
        int64_t refused;  // -1: taken
        bool negative_shares;
    };
    const Case cases[] = {
        {{{0, 1, 1.0}, {2, 1, 1e308}, {2, 0, 1e308}, {3, 0, 1e308}, {3, 1, 1e308}}, 2, false},
        {{{1, 0, 1e308}, {1, 2, 1e308}, {1, 3, -1e308}}, 1, false},
        {{{1, 0, 1e308}, {1, 2, -1e308}, {1, 3, 1e308}}, -1, true},
        {{{1, 0, kInf}, {1, 2, 1e308}, {1, 3, 1e308}}, -1, false},
        {{{0, 1, 2.0}, {0, 2, -0.5}, {1, 0, 1.0}}, -1, true},
        {{{0, 1, 1.0}, {0, 2, -1.0}, {1, 0, 1.0}}, -1, false},
        {{{0, 1, -0.0}, {0, 2, 1.0}}, -1, false},
    };
    for (const Case& c : cases) {
        TestGraph g(4);
        for (const auto& [s, t, w] : c.edges) g.add_edge(s, t, w);
        for (int threads : {1, 2, 8}) {
            norvane::EdgeColumns columns;
            for (const auto& [s, t, w] : c.edges) columns.push(s, t, w);
            auto from_records = [&] { return std::make_unique<Snapshot>(g.store(), threads); };
            auto from_columns = [&] { return std::make_unique<Snapshot>(std::move(columns), 4, threads); };
            for (int source = 0; source < 2; ++source) {
                try {
                    const auto snapshot = source == 0 ? from_records() : from_columns();
                    EXPECT_EQ(c.refused, -1) << "taken, source " << source;
                    EXPECT_EQ(snapshot->negative_shares(), c.negative_shares) << "source " << source;
                } catch (const norvane::OutWeightSumOverflow& error) {
                    EXPECT_EQ(error.slot(), c.refused) << "source " << source;
                }
            }
        }
    }
}

// A row whose in_degree disagrees with its in-list: too long leaves entries of
// source 0 with share 0.0 (which still gather score[0]); too short cuts the list.
TEST(Engine, InDegreeDisagreesWithList) {
    TestGraph g(4);
    g.add_edge(0, 1, 1.0);
    g.add_edge(2, 1, 1.0);
    g.add_edge(3, 1, 2.0);
    g.add_edge(1, 2, 1.0);
    g.add_edge(0, 3, kInf);
    g.set_in_degree(1, 2);
    g.set_in_degree(2, 4);
    std::mt19937_64 rng(3);
    const Batch b = random_batch(g, 2, rng);
    for (int threads : {1, 3}) {
        const Snapshot s(g.store(), threads);
        EXPECT_EQ(s.entry_count(), 2 + 4 + 1);
        const RunResult r = engine_run(s, b, 0.85, 30, 1e-12);
        for (size_t c = 0; c < 2; ++c) {
            expect_same_bits(kernel_scores(g, b.column(b.init, c), b.column(b.personalization, c),
                                           b.column(b.dangling, c), 0.85, 30, 1e-12),
                             b.column(r.out, c), "column");
        }
    }
}

// A poll that says stop ends the run on the next check, on every thread count;
// one that always goes on changes nothing, and is told each finished
// iteration in order with that iteration's change, as a run stopped there
// reports it.
TEST(Engine, PollStopsTheRunAndSeesEachIteration) {
    TestGraph g(3000);
    std::mt19937_64 rng(11);
    random_graph_edges(g, 20000, false, rng);
    const Batch b = random_batch(g, 1, rng);
    const auto expected = kernel_scores(g, b.init, b.personalization, b.dangling, 0.85, 40, 0.0);
    using Seen = std::vector<std::pair<int64_t, double>>;
    for (int threads : {1, 2, 5}) {
        const Snapshot s(g.store(), threads);
        int calls = 0;
        RunPoll stop{[](void* context, int64_t, double) {
                         ++*static_cast<int*>(context);
                         return false;
                     },
                     &calls, 0.0};
        const RunResult stopped = engine_run(s, b, 0.85, std::numeric_limits<int64_t>::max(), 0.0, stop);
        EXPECT_FALSE(stopped.finished);
        EXPECT_EQ(calls, 1);
        Seen seen;
        RunPoll go_on{[](void* context, int64_t iteration, double change) {
                          static_cast<Seen*>(context)->emplace_back(iteration, change);
                          return true;
                      },
                      &seen, 0.0};
        const RunResult full = engine_run(s, b, 0.85, 40, 0.0, go_on);
        EXPECT_TRUE(full.finished);
        expect_same_bits(expected, full.out, "polled run");
        // Iteration 40 ends the run before a poll could see it.
        std::vector<int64_t> iterations;
        for (const auto& [iteration, change] : seen) {
            if (iteration > 0) iterations.push_back(iteration);
        }
        std::vector<int64_t> each(39);
        std::iota(each.begin(), each.end(), 1);
        EXPECT_EQ(iterations, each) << threads << " threads";
        for (const auto& [iteration, change] : seen) {
            if (iteration == 0 || iteration % 13 != 0) continue;
            const RunResult cut = engine_run(s, b, 0.85, iteration, 0.0);
            EXPECT_EQ(std::bit_cast<uint64_t>(cut.reports[0].change), std::bit_cast<uint64_t>(change))
                << "iteration " << iteration << ", " << threads << " threads";
        }
    }
}

// In a batch a poll is told the largest change among the columns still running.
TEST(Engine, PollSeesTheLargestRunningChange) {
    TestGraph g(2000);
    std::mt19937_64 rng(12);
    random_graph_edges(g, 12000, false, rng);
    const Batch b = random_batch(g, 3, rng);
    for (int threads : {1, 3}) {
        const Snapshot s(g.store(), threads);
        using Seen = std::vector<std::pair<int64_t, double>>;
        Seen seen;
        RunPoll poll{[](void* context, int64_t iteration, double change) {
                         static_cast<Seen*>(context)->emplace_back(iteration, change);
                         return true;
                     },
                     &seen, 0.0};
        // A loose tol lets the columns end at different iterations.
        const RunResult batch = engine_run(s, b, 0.85, 60, 1e-9, poll);
        ASSERT_TRUE(batch.finished);
        for (const auto& [iteration, change] : seen) {
            if (iteration == 0) continue;
            double largest = -std::numeric_limits<double>::infinity();
            for (size_t c = 0; c < b.k_cols; ++c) {
                if (batch.reports[c].iterations <= iteration) continue;  // ended with it or before
                Batch one = b.only_column(c);
                const RunResult cut = engine_run(s, one, 0.85, iteration, 0.0);
                largest = std::max(largest, cut.reports[0].change);
            }
            EXPECT_EQ(largest, change) << "iteration " << iteration << ", " << threads << " threads";
        }
    }
}

// The snapshot keeps 12 bytes per entry (32-bit ids) and at most 32 per slot.
TEST(Engine, SnapshotBytes) {
    TestGraph g(1000, {5, 6, 7});
    std::mt19937_64 rng(5);
    random_graph_edges(g, 10000, false, rng);
    const Snapshot s(g.store(), 2);
    EXPECT_FALSE(s.wide_ids());
    EXPECT_LE(s.nbytes(), 12 * 10000 + 32 * 1000 + 16384);
}

}  // namespace
