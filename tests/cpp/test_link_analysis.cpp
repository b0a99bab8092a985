// HITS, eigenvector and Katz centrality against a plain sequential model of
// networkx's loops (equal bit for bit), at every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "link_analysis.hpp"
#include "test_graph.hpp"

namespace norvane {
namespace {

using testing::TestGraph;
using Vec = std::vector<double>;

struct Edge {
    int64_t source;
    int64_t target;
    double weight;
};

// A graph with empty slots, self-loops, nodes without edges and 0.0 weights.
struct RandomGraph {
    // The seed fixes the draws, so a failing case can be repeated. Empty slots are drawn first,
    // about one in nine, because the graph takes them at construction and edges may only touch
    // live slots.
    RandomGraph(size_t n_slots, size_t n_edges, unsigned seed) {
        std::mt19937_64 rng(seed);
        std::vector<size_t> empty;
        for (size_t i = 0; i < n_slots; ++i) {
            if (rng() % 9 == 0) empty.push_back(i);
        }
        graph = std::make_unique<TestGraph>(n_slots, empty);
        std::vector<int64_t> live;
        for (size_t i = 0; i < n_slots; ++i) {
            if (graph->live(i)) live.push_back(static_cast<int64_t>(i));
        }
        std::uniform_real_distribution<double> weight(0.0, 3.0);
        // When every slot came out empty there are no edges at all; without this check the modulo
        // by live.size() would divide by zero.
        for (size_t e = 0; e < n_edges && !live.empty(); ++e) {
            // Skewed sources and targets, as in a web graph.
            const int64_t u = live[(rng() % live.size()) * (rng() % live.size()) / live.size()];
            // Source and target are drawn independently, so self-loops and repeated pairs occur. A
            // repeated pair is recorded again in edges, and the tests expect entry_count() to
            // equal that size.
            const int64_t v = live[rng() % live.size()];
            const double w = rng() % 10 == 0 ? 0.0 : weight(rng);
            graph->add_edge(u, v, w);
            edges.push_back({u, v, w});
        }
    }
    std::unique_ptr<TestGraph> graph;
    std::vector<Edge> edges;
};

// The model: the rows walked in list order straight from the records, every
// sum in slot order, as the comments of link_analysis.hpp say.
struct Model {
    // Held by reference: the graph must outlive the model, and edges added later are seen by the
    // next call.
    const TestGraph& g;
    bool weighted;

    // Without weights an edge counts as 1.0 even if its stored weight is 0.0, so the two modes
    // differ in which edges contribute.
    double w(const EdgeRecord* e) const { return weighted ? e->weight : 1.0; }

    // Pulls h along the in-edges: with edges 0 -> 2 of weight 2 and 1 -> 2 of weight 3, h = (0.5,
    // 1, 0) gives a[2] = 1 + 3 = 4. Floating-point addition depends on its order, so the list
    // order is part of the result. Empty slots keep 0.0.
    Vec a_of(const Vec& h) const {
        Vec a(g.size(), 0.0);
        for (size_t j = 0; j < g.size(); ++j) {
            if (!g.live(j)) continue;
            double s = 0.0;
            for (const EdgeRecord* e = g.slots()[j]->in_edges; e; e = e->next_in) s = s + h[e->source] * w(e);
            a[j] = s;
        }
        return a;
    }
    // The mirror of a_of(): each node sums over its out-edges, reading the value at the target.
    Vec h_of(const Vec& a) const {
        Vec h(g.size(), 0.0);
        for (size_t i = 0; i < g.size(); ++i) {
            if (!g.live(i)) continue;
            double s = 0.0;
            for (const EdgeRecord* e = g.slots()[i]->out_edges; e; e = e->next_out) s = s + a[e->target] * w(e);
            h[i] = s;
        }
        return h;
    }
    // The sum of absolute differences over the live slots. A NaN in either vector makes the sum
    // NaN, and NaN is never below a tolerance, so such a run cannot converge.
    double change(const Vec& x, const Vec& y) const {
        double s = 0.0;
        for (size_t i = 0; i < g.size(); ++i) {
            if (g.live(i)) s = s + std::fabs(x[i] - y[i]);
        }
        return s;
    }
    std::vector<uint8_t> live() const {
        std::vector<uint8_t> l(g.size());
        for (size_t i = 0; i < g.size(); ++i) l[i] = g.live(i);
        return l;
    }
    // Calls the same live_norm() that NormOfExtremeValues checks on its own with known results, so
    // the model does not write out a second norm.
    double norm(const Vec& x) const {
        const std::vector<uint8_t> l = live();
        return live_norm(x.data(), l.data(), x.size());
    }

    // Each round computes a from the previous h, then the new h from that a, and scales only h.
    // The start is taken by value because h is the working vector. With max_iter below 1 the loop
    // is skipped and the report keeps 0 iterations and a NaN change.
    LinkReport hits(Vec h, int64_t max_iter, double tol, bool normalized, Vec& hubs, Vec& auth) const {
        LinkReport r{0, std::numeric_limits<double>::quiet_NaN(), tol, false};
        Vec a(g.size(), 0.0);
        for (int64_t n = 1; n <= max_iter; ++n) {
            const Vec last = h;
            a = a_of(last);
            h = h_of(a);
            double m = -INFINITY;
            for (size_t i = 0; i < g.size(); ++i) {
                // std::max with a NaN depends on the argument order, so NaN is tested explicitly
                // and sticks once seen. Empty slots are left out so that their 0.0 cannot become
                // the maximum.
                if (g.live(i)) m = std::isnan(h[i]) || std::isnan(m) ? NAN : std::max(m, h[i]);
            }
            // On a graph without edges h is all 0.0, so m is 0.0 and live entries become NaN; the
            // run then uses up max_iter.
            for (size_t i = 0; i < g.size(); ++i) h[i] = g.live(i) ? h[i] / m : 0.0;
            // The comparison is strict, so a tol of 0.0 never converges. Tests use that to force a
            // fixed number of iterations.
            r = {n, change(h, last), tol, change(h, last) < tol};
            if (r.converged) break;
        }
        double hs = 0.0, as = 0.0, am = -INFINITY;
        for (size_t i = 0; i < g.size(); ++i) {
            if (!g.live(i)) continue;
            hs = hs + h[i];
            as = as + a[i];
            am = std::isnan(a[i]) || std::isnan(am) ? NAN : std::max(am, a[i]);
        }
        hubs = h;
        auth = a;
        for (size_t i = 0; i < g.size(); ++i) {
            if (!g.live(i)) continue;
            if (normalized) hubs[i] = h[i] / hs;
            // Normalized, hubs and authorities are each divided by their sum. Otherwise
            // authorities are divided by their maximum, while hubs stay as the loop left them,
            // already scaled by theirs.
            auth[i] = a[i] / (normalized ? as : am);
        }
        return r;
    }

    LinkReport eigenvector(Vec x, int64_t max_iter, double tol, Vec& out) const {
        // The tolerance is per live node: 4 live nodes and a tol of 1e-6 give a threshold of 4e-6.
        // Empty slots do not count.
        const double threshold = static_cast<double>(g.live_count()) * tol;
        LinkReport r{0, std::numeric_limits<double>::quiet_NaN(), threshold, false};
        for (int64_t n = 1; n <= max_iter; ++n) {
            const Vec last = x;
            for (size_t j = 0; j < g.size(); ++j) {
                if (!g.live(j)) continue;
                // Starting from the node's own value adds the identity to the matrix, which keeps
                // the eigenvectors but stops oscillation. On a 2-cycle the start (1, 0) would flip
                // to (0, 1) and back forever; with this term it becomes (1, 1) before scaling.
                double s = last[j];
                // Reads last, not x: entries of x already updated in this round must not feed into
                // later ones.
                for (const EdgeRecord* e = g.slots()[j]->in_edges; e; e = e->next_in) s = s + last[e->source] * w(e);
                x[j] = s;
            }
            double nm = norm(x);
            // A zero vector has no direction to scale to; dividing by 1.0 keeps it at zero instead
            // of turning it into NaN.
            if (nm == 0.0) nm = 1.0;
            for (size_t i = 0; i < g.size(); ++i) x[i] = g.live(i) ? x[i] / nm : 0.0;
            r = {n, change(x, last), threshold, change(x, last) < threshold};
            if (r.converged) break;
        }
        out = x;
        return r;
    }

    LinkReport katz(Vec x, const Vec& beta, double alpha, int64_t max_iter, double tol, bool normalized,
                    Vec& out) const {
        const double threshold = static_cast<double>(g.live_count()) * tol;
        LinkReport r{0, std::numeric_limits<double>::quiet_NaN(), threshold, false};
        for (int64_t n = 1; n <= max_iter; ++n) {
            const Vec y = a_of(x);
            const Vec last = x;
            // The product is formed before beta is added, matching the order of roundings that the
            // bit comparison relies on.
            for (size_t j = 0; j < g.size(); ++j) x[j] = g.live(j) ? alpha * y[j] + beta[j] : 0.0;
            r = {n, change(x, last), threshold, change(x, last) < threshold};
            if (r.converged) break;
        }
        if (normalized) {
            const double nm = norm(x);
            // Multiplying by the reciprocal rounds twice and can differ in the last bit from a
            // division: in doubles 49 * (1.0 / 49) is not 1, though 49.0 / 49 is. The form
            // therefore matters here.
            const double s = nm == 0.0 ? 1.0 : 1.0 / nm;
            for (double& v : x) v = v * s;
        }
        out = x;
        return r;
    }
};

// Compares bytes rather than values: 0.0 and -0.0 count as different, and NaNs with equal bits
// count as equal, which == would reject.
bool same_bits(const Vec& a, const Vec& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void expect_same_report(const LinkReport& a, const LinkReport& b) {
    EXPECT_EQ(a.iterations, b.iterations);
    // The change can be NaN, for example after zero iterations, so it is compared by its bytes.
    EXPECT_TRUE(std::memcmp(&a.change, &b.change, sizeof(double)) == 0) << a.change << " " << b.change;
    EXPECT_EQ(a.threshold, b.threshold);
    EXPECT_EQ(a.converged, b.converged);
}

// Live entries sum to about 1. The division is only reached for a live slot, so live_count() is
// not zero there.
Vec uniform_start(const TestGraph& g) {
    Vec v(g.size(), 0.0);
    for (size_t i = 0; i < g.size(); ++i) v[i] = g.live(i) ? 1.0 / static_cast<double>(g.live_count()) : 0.0;
    return v;
}

struct Case {
    size_t n_slots;
    size_t n_edges;
    bool weighted;
};

class LinkAnalysisModel : public ::testing::TestWithParam<Case> {};

TEST_P(LinkAnalysisModel, EqualsTheModelBitForBitOnEveryThreadCount) {
    const Case c = GetParam();
    // The larger graphs give the team work for all eight threads.
    RandomGraph rg(c.n_slots, c.n_edges, static_cast<unsigned>(c.n_slots * 31 + c.n_edges));
    const TestGraph& g = *rg.graph;
    const Model model{g, c.weighted};
    const Vec start = uniform_start(g);
    Vec beta(g.size());
    // Slots 0, 1, 2, 3 get 1, 2, 3, 1, so a beta read from the wrong slot usually changes the
    // result.
    for (size_t i = 0; i < g.size(); ++i) beta[i] = g.live(i) ? 1.0 + static_cast<double>(i % 3) : 0.0;
    Vec zero(g.size(), 0.0);

    Vec hubs_m, auth_m, eig_m, katz_m;
    // The model runs once, outside the loop: its result is the reference for every thread count.
    const LinkReport hits_r = model.hits(start, 60, 1e-10, true, hubs_m, auth_m);
    const LinkReport eig_r = model.eigenvector(start, 60, 1e-9, eig_m);
    const LinkReport katz_r = model.katz(zero, beta, 0.05, 60, 1e-12, true, katz_m);
    for (int threads : norvane::testing::thread_counts()) {
        SCOPED_TRACE(threads);
        // One LinkGraph serves all three measures, so state left behind by one run would show up
        // in the next.
        LinkGraph link(g.store(), c.weighted, true, threads);
        EXPECT_EQ(link.entry_count(), static_cast<int64_t>(rg.edges.size()));
        Vec hubs(g.size()), auth(g.size()), eig(g.size()), katz(g.size());
        expect_same_report(link.hits(start.data(), 60, 1e-10, true, hubs.data(), auth.data()), hits_r);
        EXPECT_TRUE(same_bits(hubs, hubs_m));
        EXPECT_TRUE(same_bits(auth, auth_m));
        expect_same_report(link.eigenvector(start.data(), 60, 1e-9, eig.data()), eig_r);
        EXPECT_TRUE(same_bits(eig, eig_m));
        expect_same_report(link.katz(zero.data(), beta.data(), 0.05, 60, 1e-12, true, katz.data()), katz_r);
        EXPECT_TRUE(same_bits(katz, katz_m));
    }
}

// The last two cases share slots and edges, hence the seed and the graph, and differ only in
// whether weights are used.
INSTANTIATE_TEST_SUITE_P(Graphs, LinkAnalysisModel,
                         ::testing::Values(Case{1, 0, true}, Case{7, 20, true}, Case{60, 400, false},
                                           Case{3000, 40000, true}, Case{8000, 100000, true},
                                           Case{8000, 100000, false}));

TEST(LinkAnalysis, UnnormalizedHitsAndUnconvergedRunsFollowTheModel) {
    RandomGraph rg(500, 4000, 7);
    const Model model{*rg.graph, true};
    const Vec start = uniform_start(*rg.graph);
    Vec hubs_m, auth_m;
    // With tol 0.0 the run stops at the limit of 3, which covers the report and the final scaling
    // of a run that did not converge.
    const LinkReport r = model.hits(start, 3, 0.0, false, hubs_m, auth_m);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.iterations, 3);
    for (int threads : {1, 3}) {
        LinkGraph link(rg.graph->store(), true, true, threads);
        Vec hubs(start.size()), auth(start.size());
        expect_same_report(link.hits(start.data(), 3, 0.0, false, hubs.data(), auth.data()), r);
        EXPECT_TRUE(same_bits(hubs, hubs_m));
        EXPECT_TRUE(same_bits(auth, auth_m));
    }
}

// The poll is asked on the calling thread with each finished iteration (an
// interval of 0) and its change, in order; it changes no bit, and false from
// it stops the run there, on any thread count.
TEST(LinkAnalysis, PollSeesEachIterationAndStopsTheRun) {
    RandomGraph rg(3000, 40000, 11);
    const TestGraph& g = *rg.graph;
    const Vec start = uniform_start(g);
    Vec beta(g.size(), 1.0), zero(g.size(), 0.0);
    struct Seen {
        std::vector<int64_t> iterations;
        std::vector<double> changes;
        int64_t stop_at;
        std::thread::id caller;
        bool elsewhere = false;
    };
    // The lambda captures nothing; its state arrives through the context pointer, which must stay
    // valid for the whole run.
    auto poll = [](void* context, int64_t iteration, double change) {
        auto* seen = static_cast<Seen*>(context);
        // Accumulated with |=, so one call from another thread is enough to fail the check after
        // the run.
        seen->elsewhere |= std::this_thread::get_id() != seen->caller;
        seen->iterations.push_back(iteration);
        seen->changes.push_back(change);
        return iteration != seen->stop_at;
    };
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        LinkGraph link(g.store(), true, true, threads);
        Vec hubs(g.size()), auth(g.size()), out(g.size());
        using Run = std::function<LinkReport(const RunPoll&)>;
        // Each run is wrapped to take only the poll, so the loop can repeat it unpolled, polled
        // and stopped. The tol of 0.0 keeps convergence from ending it before 40 iterations.
        const Run runs[] = {
            [&](const RunPoll& p) { return link.hits(start.data(), 40, 0.0, true, hubs.data(), auth.data(), p); },
            [&](const RunPoll& p) { return link.eigenvector(start.data(), 40, 0.0, out.data(), p); },
            [&](const RunPoll& p) {
                return link.katz(zero.data(), beta.data(), 0.05, 40, 0.0, true, out.data(), p);
            },
        };
        for (const Run& run : runs) {
            const LinkReport plain = run(RunPoll());
            // Copied before the next run overwrites the shared buffers.
            const Vec plain_out = out, plain_hubs = hubs;
            // Iterations count from 1, so a stop_at of -1 never matches and this poll lets the run
            // finish.
            Seen seen{{}, {}, -1, std::this_thread::get_id()};
            const LinkReport polled = run(RunPoll{poll, &seen, 0.0});
            expect_same_report(polled, plain);
            EXPECT_FALSE(polled.stopped);
            EXPECT_TRUE(same_bits(out, plain_out) && same_bits(hubs, plain_hubs));
            // Every iteration but the last, which ended the run before a poll.
            std::vector<int64_t> expected(static_cast<size_t>(plain.iterations - 1));
            // With 40 iterations this is 1 to 39.
            std::iota(expected.begin(), expected.end(), int64_t(1));
            EXPECT_EQ(seen.iterations, expected);
            EXPECT_FALSE(seen.elsewhere);
            // Stopping at 5, well before the limit, shows that the poll ended the run; the report
            // must then carry the iteration and change that the poll saw last.
            Seen stopper{{}, {}, 5, std::this_thread::get_id()};
            const LinkReport stopped = run(RunPoll{poll, &stopper, 0.0});
            EXPECT_TRUE(stopped.stopped);
            EXPECT_EQ(stopped.iterations, 5);
            EXPECT_EQ(stopper.changes.back(), stopped.change);
        }
    }
}

TEST(LinkAnalysis, NoIterationLeavesTheStart) {
    TestGraph g(3);
    g.add_edge(0, 1, 1.0);
    LinkGraph link(g.store(), true, true, 2);
    const Vec start{0.5, 0.25, 0.25};
    Vec out(3), other(3);
    const LinkReport r = link.eigenvector(start.data(), 0, 1e-6, out.data());
    EXPECT_EQ(r.iterations, 0);
    EXPECT_TRUE(std::isnan(r.change));
    EXPECT_FALSE(r.converged);
    EXPECT_TRUE(same_bits(out, start));
    // A negative limit behaves like 0: no iteration and no convergence.
    EXPECT_FALSE(link.hits(start.data(), -1, 1e-6, true, out.data(), other.data()).converged);
}

TEST(LinkAnalysis, KnownValues) {
    // A directed 3-cycle: every measure is uniform.
    TestGraph cycle(3);
    cycle.add_edge(0, 1, 1.0);
    cycle.add_edge(1, 2, 1.0);
    cycle.add_edge(2, 0, 1.0);
    LinkGraph link(cycle.store(), true, true, 1);
    const Vec start{1.0 / 3, 1.0 / 3, 1.0 / 3};
    Vec x(3), y(3);
    ASSERT_TRUE(link.eigenvector(start.data(), 100, 1e-12, x.data()).converged);
    // From the uniform start each entry becomes 2/3 in the first round, and the norm 2/sqrt(3)
    // scales it to 1/sqrt(3). The second round barely moves it, so the run converges.
    for (double v : x) EXPECT_NEAR(v, 1.0 / std::sqrt(3.0), 1e-15);
    ASSERT_TRUE(link.hits(start.data(), 100, 1e-12, true, x.data(), y.data()).converged);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(x[i], 1.0 / 3, 1e-15);
        EXPECT_NEAR(y[i], 1.0 / 3, 1e-15);
    }
    // Katz on a path 0 -> 1 -> 2 with beta 1: (1, 1 + a, 1 + a + a^2), unnormalised.
    TestGraph path(3);
    path.add_edge(0, 1, 1.0);
    path.add_edge(1, 2, 1.0);
    LinkGraph path_link(path.store(), true, false, 1);
    const Vec zero(3, 0.0), ones(3, 1.0);
    ASSERT_TRUE(path_link.katz(zero.data(), ones.data(), 0.5, 100, 1e-12, false, x.data()).converged);
    // Exact equality works because 1.5 and 1.75 are exact in binary. The rounds give (1, 1, 1),
    // (1, 1.5, 1.5), (1, 1.5, 1.75), and a fourth with change 0.
    EXPECT_EQ(x, (Vec{1.0, 1.5, 1.75}));
}

TEST(LinkAnalysis, NormOfExtremeValues) {
    const std::vector<uint8_t> live{1, 1, 0, 1};
    const double huge = 1e300, tiny = 1e-300, inf = INFINITY, nan = NAN;
    // The 99.0 sits in the empty slot 2 and must be ignored, leaving 3 and 4 with norm 5. Squaring
    // 1e300 overflows to infinity and squaring 1e-300 underflows to 0, so a plain sum of squares
    // would fail the other two cases.
    const Vec cases[] = {{3.0, 4.0, 99.0, 0.0}, {huge, huge, 0.0, 0.0}, {tiny, tiny, 0.0, 0.0}};
    EXPECT_EQ(live_norm(cases[0].data(), live.data(), 4), 5.0);
    // Dividing by the expected norm turns the bound into a relative error, since an absolute 1e-15
    // means nothing at this scale.
    EXPECT_NEAR(live_norm(cases[1].data(), live.data(), 4) / (huge * std::sqrt(2.0)), 1.0, 1e-15);
    EXPECT_NEAR(live_norm(cases[2].data(), live.data(), 4) / (tiny * std::sqrt(2.0)), 1.0, 1e-15);
    const Vec with_inf{nan, inf, 0.0, 1.0}, with_nan{nan, 1.0, 0.0, 1.0}, dead_nan{0.0, 0.0, nan, 0.0};
    // Infinity wins over NaN even when the NaN comes first, as in C's hypot.
    EXPECT_EQ(live_norm(with_inf.data(), live.data(), 4), inf);
    EXPECT_TRUE(std::isnan(live_norm(with_nan.data(), live.data(), 4)));
    EXPECT_EQ(live_norm(dead_nan.data(), live.data(), 4), 0.0);
}

TEST(LinkAnalysis, StrongConnectivity) {
    // Slot 2 is empty, so the cycle runs over 0, 1 and 3 only and the gap must not count as an
    // unreachable node.
    TestGraph cycle(4, {2});
    cycle.add_edge(0, 1, 1.0);
    cycle.add_edge(1, 3, 1.0);
    EXPECT_FALSE(LinkGraph(cycle.store(), true, true, 1).strongly_connected());
    cycle.add_edge(3, 0, 0.0);  // a 0.0 weight is still an edge
    EXPECT_TRUE(LinkGraph(cycle.store(), false, true, 1).strongly_connected());
    TestGraph one(1);
    EXPECT_TRUE(LinkGraph(one.store(), true, true, 1).strongly_connected());
    TestGraph none(0);
    // A graph without nodes is reported as not strongly connected, whereas a single node without
    // edges is.
    EXPECT_FALSE(LinkGraph(none.store(), true, true, 1).strongly_connected());
    // The same one-node graph passes above; only the third constructor argument differs, and with
    // false the question is refused by an exception instead of answered.
    EXPECT_THROW(LinkGraph(one.store(), true, false, 1).strongly_connected(), std::logic_error);
    EXPECT_THROW(LinkGraph(one.store(), true, true, 0), std::invalid_argument);
}

}  // namespace
}  // namespace norvane
