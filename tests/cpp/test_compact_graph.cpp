// The compact graph: a snapshot built straight from edge columns ranks as the
// snapshot of the same edges' records, bit for bit, on every thread count; the
// names number in order of first appearance; repeats merge by their rule.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "compact_graph.hpp"
#include "edge_list_reader.hpp"
#include "engine.hpp"
#include "test_graph.hpp"

// Every thread the process starts passes here (the executable's definition
// comes first in the dynamic linker's search), so a test can count them.
std::atomic<int> g_threads_started{0};

// Forwards to the real function after counting. C linkage and default visibility let calls from
// shared libraries bind to this definition. The count goes up before the real call, so it counts
// attempts, including one that then fails.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT searches after this object; calling pthread_create by name would come straight
    // back here and recurse without end. The static makes the lookup happen once.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    g_threads_started.fetch_add(1);
    return real(thread, attr, start, arg);
}

namespace {

using norvane::EdgeColumns;
using norvane::RunPoll;
using norvane::RunReport;
using norvane::Snapshot;
using norvane::testing::TestGraph;

// The weight is dropped when columns_of is asked for unweighted columns, while TestGraph::add_edge
// is still handed it; an unweighted comparison therefore needs every weight to be 1.0.
struct Edge {
    uint32_t source, target;
    double weight;
};

// Returns new columns on each call, which the tests rely on: building a snapshot from columns
// consumes them, and merging rewrites them in place.
EdgeColumns columns_of(const std::vector<Edge>& edges, bool weighted) {
    EdgeColumns columns;
    columns.resize(edges.size(), weighted);
    for (size_t i = 0; i < edges.size(); ++i) {
        columns.source[i] = edges[i].source;
        columns.target[i] = edges[i].target;
        if (weighted) columns.weight[i] = edges[i].weight;
    }
    return columns;
}

// Uses the uniform vector for all three inputs, with a guard against 1 / 0 for a graph of no
// slots. The output starts at -1.0, so a slot the run failed to write would stand out in a
// comparison.
std::vector<double> run(const Snapshot& s, int64_t max_iter = 30, double tol = 1e-12) {
    const size_t n = s.slot_count();
    std::vector<double> uniform(n, n ? 1.0 / double(n) : 0.0);
    std::vector<double> out(n, -1.0);
    RunReport report;
    EXPECT_TRUE(s.run(uniform.data(), uniform.data(), uniform.data(), out.data(), 1, 0.85, max_iter, tol,
                      RunPoll{}, &report));
    return out;
}

void expect_same_bits(const std::vector<double>& expected, const std::vector<double>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t j = 0; j < expected.size(); ++j) {
        if (std::isnan(expected[j]) && std::isnan(actual[j])) continue;
        ASSERT_EQ(0, std::memcmp(&expected[j], &actual[j], sizeof(double))) << "slot " << j;
    }
}

// n_slots must be at least 1, since the tests draw slots from 0 to n_slots - 1. n_edges counts
// distinct pairs in RanksAsTheRecords, but draws, repeats included, in RepeatsMergeAsAddEdgeDoes.
struct Case {
    size_t n_slots;
    size_t n_edges;
    bool weighted;
    // Set this only together with weighted: unweighted columns would lose the odd weights while
    // the records kept them, and the two graphs would no longer be the same.
    bool odd_weights;  // zero, infinite and NaN weights
};

class CompactRandom : public ::testing::TestWithParam<Case> {};

// Distinct random edges (self-loops, dangling and isolated slots among them)
// as records and as columns: the same rows, flags and scores on threads 1..8.
TEST_P(CompactRandom, RanksAsTheRecords) {
    const Case param = GetParam();
    // Seeding from the parameters gives each case its own graph and the same one on every run.
    std::mt19937_64 rng(param.n_slots * 31 + param.n_edges);
    std::uniform_int_distribution<uint32_t> pick(0, uint32_t(param.n_slots - 1));
    std::uniform_real_distribution<double> weight(0.0, 3.0);
    std::uniform_int_distribution<int> kind(0, 99);
    std::unordered_set<uint64_t> seen;
    std::vector<Edge> edges;
    // Duplicates are skipped, so the loop ends only if enough distinct pairs exist. Sources take
    // n_slots * 2 / 3 + 1 values and targets n_slots: Case{3, 4} has 3 * 3 = 9 pairs for its 4
    // edges. A new case asking for more than that would never finish.
    while (edges.size() < param.n_edges) {
        // Sources from the lower two thirds: the rest are dangling or isolated.
        const uint32_t u = pick(rng) % uint32_t(param.n_slots * 2 / 3 + 1);
        const uint32_t v = pick(rng);
        // Packs the pair into one key, source in the high 32 bits and target in the low 32, so
        // different pairs cannot collide. The cast must come before the shift.
        if (!seen.insert(uint64_t(u) << 32 | v).second) continue;
        double w = param.weighted ? weight(rng) : 1.0;
        if (param.odd_weights) {
            // Of 100 equally likely values, eight give a zero weight, one infinity and one NaN;
            // the other 90 keep the weight drawn above.
            const int k = kind(rng);
            if (k < 8) w = 0.0;
            else if (k == 8) w = std::numeric_limits<double>::infinity();
            else if (k == 9) w = std::numeric_limits<double>::quiet_NaN();
        }
        edges.push_back({u, v, w});
    }
    TestGraph g(param.n_slots);
    for (const Edge& e : edges) g.add_edge(e.source, e.target, e.weight);
    const Snapshot records(g.store(), 1);
    const std::vector<double> expected = run(records);
    for (int threads : norvane::testing::thread_counts()) {
        SCOPED_TRACE(testing::Message() << "threads " << threads);
        // The columns are made anew for each thread count because the constructor empties them.
        // The expected scores come once, from the records on one thread.
        const Snapshot compact(columns_of(edges, param.weighted), param.n_slots, threads);
        EXPECT_EQ(compact.entry_count(), records.entry_count());
        EXPECT_EQ(compact.node_count(), records.node_count());
        EXPECT_EQ(0, std::memcmp(compact.flags(), records.flags(), param.n_slots));
        EXPECT_EQ(compact.nbytes(), records.nbytes());
        expect_same_bits(expected, run(compact));
    }
}

// Each case runs through every TEST_P of this suite, the repeats test below included. Case{1, 0}
// is a lone slot with no edges, and only the fourth case has odd weights.
INSTANTIATE_TEST_SUITE_P(Graphs, CompactRandom,
                         ::testing::Values(Case{1, 0, false, false}, Case{3, 4, false, false},
                                           Case{50, 300, true, false}, Case{400, 3000, true, true},
                                           // more edges than a column block, so pages are given back
                                           Case{300000, 1300000, false, false},
                                           Case{200000, 1100000, true, false}));

// Repeated pairs, merged by the snapshot itself, rank as the records of the
// merged edges: first place, last weight; unweighted ones drop out of the rows
// on every thread count, weighted ones merge before the rows.
TEST_P(CompactRandom, RepeatsMergeAsAddEdgeDoes) {
    const Case param = GetParam();
    std::mt19937_64 rng(param.n_slots * 17 + param.n_edges);
    std::uniform_int_distribution<uint32_t> pick(0, uint32_t(param.n_slots - 1));
    std::uniform_real_distribution<double> weight(0.0, 3.0);
    std::vector<Edge> edges;
    for (size_t e = 0; e < param.n_edges; ++e) {
        // A hub with a long row of repeats, and repeats anywhere.
        const uint32_t v = e % 5 == 0 ? 0 : pick(rng);
        // Every third edge borrows the source of an earlier one; the empty() test avoids a
        // remainder by zero. Where e is divisible by 15 the target is the hub as well, so whole
        // pairs recur even among hundreds of thousands of slots.
        const uint32_t u = e % 3 == 0 && !edges.empty() ? edges[pick(rng) % edges.size()].source : pick(rng);
        edges.push_back({u, v, param.weighted ? weight(rng) : 1.0});
    }
    std::map<std::pair<uint32_t, uint32_t>, size_t> place;
    std::vector<Edge> merged;
    for (const Edge& e : edges) {
        // merged.size() is taken before the push, so it is the index a new pair is about to get.
        // emplace leaves a known pair's entry alone, and the later weight is written over the
        // first one in place: edges A, B, A give A, B with A carrying the third edge's weight.
        const auto [at, fresh] = place.emplace(std::make_pair(e.source, e.target), merged.size());
        if (fresh) merged.push_back(e);
        else merged[at->second].weight = e.weight;
    }
    TestGraph g(param.n_slots);
    for (const Edge& e : merged) g.add_edge(e.source, e.target, e.weight);
    const Snapshot records(g.store(), 1);
    const std::vector<double> expected = run(records);
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads);
        const Snapshot compact(columns_of(edges, param.weighted), param.n_slots, threads);
        // The records hold each pair once, so a repeat left in the rows shows up in this count.
        EXPECT_EQ(compact.entry_count(), records.entry_count());
        EXPECT_EQ(0, std::memcmp(compact.flags(), records.flags(), param.n_slots));
        expect_same_bits(expected, run(compact));
    }
}

// Slot 2 sums to -2 + 1 = -1 and slot 3 to -1, so both are negative. Slot 3 comes first in the
// edges, yet slot 2 must be reported, however the work is split among threads.
TEST(Compact, NegativeOutWeightSumNamesTheLowestSlot) {
    const std::vector<Edge> edges = {{0, 1, 1.0}, {3, 0, -1.0}, {2, 0, -2.0}, {2, 1, 1.0}};
    for (int threads : {1, 2, 8}) {
        try {
            Snapshot s(columns_of(edges, true), 4, threads);
            // Reached only if the constructor did not throw; without it a missing error would pass
            // unnoticed.
            FAIL() << "no error";
        } catch (const norvane::NegativeOutWeightSum& error) {
            EXPECT_EQ(error.slot(), 2);
        }
    }
}

// A small graph does not start a thread per requested thread, to build or to run.
TEST(Compact, StartsNoMoreThreadsThanItHasWorkFor) {
    const std::vector<Edge> edges = {{0, 1, 1.0}, {1, 2, 1.0}, {2, 0, 1.0}};
    // The counter covers the whole process and is never reset, so each check compares against a
    // reading taken just before.
    const int before = g_threads_started.load();
    const Snapshot s(columns_of(edges, false), 3, 3000);
    EXPECT_EQ(g_threads_started.load() - before, 0) << "building";
    const std::vector<double> scores = run(s);
    EXPECT_LE(g_threads_started.load() - before, 2) << "running";
    // The snapshot still reports the thread count it was asked for, however few it started.
    EXPECT_EQ(s.threads(), 3000);
    TestGraph g(3);
    for (const Edge& e : edges) g.add_edge(e.source, e.target, e.weight);
    const int before_records = g_threads_started.load();
    const Snapshot records(g.store(), 3000);
    EXPECT_EQ(g_threads_started.load() - before_records, 0) << "building from records";
    expect_same_bits(run(records), scores);
    // The count sees the threads a larger graph does start.
    std::vector<Edge> more;
    // 7 and 200000 share no factor, so each slot is the target of exactly one edge. Without a
    // graph that does start threads, the zero counts above would also pass if the pthread_create
    // defined here were never reached.
    for (uint32_t i = 0; i < 200000; ++i) more.push_back({i, (i * 7 + 1) % 200000, 1.0});
    const int before_more = g_threads_started.load();
    const Snapshot larger(columns_of(more, false), 200000, 4);
    EXPECT_GT(g_threads_started.load() - before_more, 0);
}

// The columns are read after the move on purpose: they must be left empty, while the snapshot has
// both entries.
TEST(Compact, ConsumesTheColumns) {
    EdgeColumns columns = columns_of({{0, 1, 1.0}, {1, 0, 1.0}}, false);
    const Snapshot s(std::move(columns), 2, 4);
    EXPECT_EQ(columns.size(), 0u);
    EXPECT_EQ(s.entry_count(), 2);
}

// Repeats merge as DiGraph.from_arrays merges them: first place, then the last
// weight or the sum of all in input order.
TEST(Compact, RepeatRules) {
    // Pair (0, 1) stands at positions 0, 2 and 4, and (1, 2) at 1 and 5. Both rules therefore
    // leave the order (0, 1), (1, 2), (2, 2) and differ only in weights: 0.3 against the sum of
    // three, and 7 against 5 + 7 = 12.
    const std::vector<Edge> edges = {{0, 1, 0.1}, {1, 2, 5.0}, {0, 1, 0.2}, {2, 2, 1.0}, {0, 1, 0.3}, {1, 2, 7.0}};
    struct Expected {
        norvane::RepeatRule rule;
        std::vector<double> weights;
    };
    // The parentheses spell out addition in input order. The results are compared exactly, and 0.1
    // + (0.2 + 0.3) rounds to a different double.
    for (const Expected& expected : {Expected{norvane::RepeatRule::last, {0.3, 7.0, 1.0}},
                                     Expected{norvane::RepeatRule::sum, {(0.1 + 0.2) + 0.3, 12.0, 1.0}}}) {
        EdgeColumns columns = columns_of(edges, true);
        norvane::merge_repeated_edges(columns, 3, expected.rule);
        ASSERT_EQ(columns.size(), 3u);
        EXPECT_EQ(columns.source, (decltype(columns.source){0, 1, 2}));
        EXPECT_EQ(columns.target, (decltype(columns.target){1, 2, 2}));
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(columns.weight[i], expected.weights[i]) << i;
    }
    // Unweighted repeats summed become weights.
    EdgeColumns ones = columns_of({{0, 1, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}}, false);
    // The merged pair weighs 1 + 1 = 2, which unweighted columns cannot express, so the merge has
    // to switch weighted on and fill a weight for the single edge too.
    norvane::merge_repeated_edges(ones, 2, norvane::RepeatRule::sum);
    ASSERT_TRUE(ones.weighted);
    EXPECT_EQ(ones.weight, (decltype(ones.weight){2.0, 1.0}));
}

// A new value takes the next number and a known one returns its own: 10 gets 0, -3 gets 1, the
// second 10 gives 0 again, and 1 << 20 ends up with 5. Zero and both ends of the int64 range are
// included, so none of them can serve as a mark for an empty place without special care.
TEST(Compact, IntNamesNumberInOrderOfFirstAppearance) {
    norvane::IntNames names;
    const std::vector<int64_t> given = {10, -3, 10, INT64_MAX, 0, INT64_MIN, -3, 1 << 20};
    std::vector<int64_t> positions;
    for (int64_t value : given) positions.push_back(names.intern(value));
    EXPECT_EQ(positions, (std::vector<int64_t>{0, 1, 0, 2, 3, 4, 1, 5}));
    // The lookups come after this call, so they check that sealing keeps each value's position and
    // that absent values still give -1.
    names.seal();
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(std::vector<int64_t>(names.values(), names.values() + 6),
              (std::vector<int64_t>{10, -3, INT64_MAX, 0, INT64_MIN, 1 << 20}));
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(names.find(names.values()[i]), int64_t(i));
    EXPECT_EQ(names.find(11), -1);
    EXPECT_EQ(names.find(INT64_MAX - 1), -1);
}

// Numbering on many threads gives intern()'s positions: dense ids (the
// threaded table), ids too sparse or negative for it (one thread), nodes first.
TEST(Compact, NumberColumnsAsInternDoes) {
    std::mt19937_64 rng(5);
    struct Ids {
        int64_t low, high;
        size_t n_nodes, n_edges;
    };
    // The fields are low, high, nodes, edges. The third set has negative ids, the fourth spreads
    // ids up to 2^40, and the last has five edges for up to eight threads. Two sets have no nodes,
    // so numbering begins with the first edge.
    for (const Ids ids : {Ids{0, 50000, 100, 300000}, Ids{0, 400000, 0, 200000}, Ids{-5, 1000, 3, 100000},
                          Ids{0, int64_t(1) << 40, 10, 100000}, Ids{0, 3, 0, 5}}) {
        std::uniform_int_distribution<int64_t> pick(ids.low, ids.high);
        std::vector<int64_t> nodes(ids.n_nodes), source(ids.n_edges), target(ids.n_edges);
        for (int64_t& v : nodes) v = pick(rng);
        for (size_t i = 0; i < ids.n_edges; ++i) {
            source[i] = pick(rng);
            // Every seventh edge is a self-loop, so an id that is new as a source is met again at
            // once as the target.
            target[i] = i % 7 == 0 ? source[i] : pick(rng);
        }
        norvane::IntNames expected;
        std::vector<uint32_t> want_source, want_target;
        // This order defines the right answer: nodes first, then source and target edge by edge.
        // Edges (5, 9) and (7, 5) number 5, 9, 7 as 0, 1, 2; going through all sources first would
        // wrongly give 7 the 1.
        for (int64_t v : nodes) expected.intern(v);
        for (size_t i = 0; i < ids.n_edges; ++i) {
            want_source.push_back(uint32_t(expected.intern(source[i])));
            want_target.push_back(uint32_t(expected.intern(target[i])));
        }
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "ids to " << ids.high << ", threads " << threads);
            norvane::IntNames names;
            EdgeColumns edges;
            names.number_columns(nodes.data(), nodes.size(), source.data(), target.data(), ids.n_edges, threads,
                                 edges);
            // Must stop the test on a mismatch, because the memcmp below reads names.size() values
            // from both arrays.
            ASSERT_EQ(names.size(), expected.size());
            EXPECT_EQ(0, std::memcmp(names.values(), expected.values(), names.size() * sizeof(int64_t)));
            EXPECT_TRUE(std::equal(want_source.begin(), want_source.end(), edges.source.begin()));
            EXPECT_TRUE(std::equal(want_target.begin(), want_target.end(), edges.target.begin()));
        }
    }
}

// The edge-list reader's int names, for comparison.
class IntHost final : public norvane::edge_list::Host {
public:
    // Names in the order the reader reports them, so that the index is the position. add_int_name
    // appends without looking for duplicates and counts on being called once for each distinct
    // name.
    std::vector<int64_t> names;
    using Verdict = norvane::edge_list::Verdict;
    // The generated text holds only plain non-negative integers as names, so neither this nor
    // odd_int_name should be needed; both answer invalid.
    Verdict add_text_name(std::string_view) override { return Verdict::invalid; }
    Verdict add_int_name(int64_t value) override {
        names.push_back(value);
        return Verdict::ok;
    }
    Verdict odd_int_name(std::string_view, int64_t, int64_t*, int64_t*) override { return Verdict::invalid; }
    // The token is copied because strtod needs a terminating null, which a string_view does not
    // promise.
    Verdict parse_weight(std::string_view token, double* weight) override {
        *weight = std::strtod(std::string(token).c_str(), nullptr);
        return Verdict::ok;
    }
};

// The fast path reads what the reader reads, on every thread count: the
// same names in the same order and, repeats merged, the same columns.
TEST(Compact, PlainTextAsTheReaderReadsIt) {
    std::mt19937_64 rng(9);
    std::uniform_int_distribution<uint32_t> id(0, 40000);
    std::string text;
    for (int line = 0; line < 400000; ++line) {
        // Kinds 0 to 2 put a comment or blank line before the edge, not in its place, so each pass
        // still writes one edge. Kinds 3 to 8 vary the edge line itself, and the remaining 41 of
        // 50 leave it plain.
        const int kind = int(rng() % 50);
        if (kind == 0) text += "# a comment line\n";
        else if (kind == 1) text += "\n";
        else if (kind == 2) text += "  \t \r\n";
        const uint32_t u = id(rng), v = kind == 3 ? u : id(rng);
        text += std::to_string(u) + (kind == 4 ? "\t" : " ") + std::to_string(v);
        if (kind == 5) text += " 2.5";
        else if (kind == 6) text += " 1e-3";
        else if (kind == 7) text += " # trailing";
        text += kind == 8 ? "\r\n" : "\n";
    }
    text += "7 8";  // no final line end
    IntHost host;
    norvane::edge_list::Format format;
    format.int_names = true;
    format.comments = "#";
    norvane::edge_list::Reader reader(format, host);
    const std::string path = ::testing::TempDir() + "/plain_edges.txt";
    {
        // Binary mode keeps the line ends as written, and the enclosing scope closes the stream,
        // so all bytes are in the file before the reader opens it.
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    norvane::edge_list::Error error;
    ASSERT_TRUE(reader.read_path(path.c_str(), &error)) << error.message;
    EdgeColumns expected;
    // Swapping takes the columns out of the reader without copying them.
    std::swap(expected, reader.edges());
    expected.merge_repeats(host.names.size());
    // From memory, and from a mapping of the file whose pages it drops as it goes.
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* mapping = mmap(nullptr, text.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    ASSERT_NE(mapping, MAP_FAILED);
    // The sign picks the input: a negative count reads the mapping, a positive one the string, and
    // std::abs gives the threads. The -8 pass reuses the mapping whose pages the -1 pass may have
    // dropped; it is backed by the file and never written, so they are read in again.
    for (int threads : {1, 2, 3, 8, -1, -8}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads);
        const bool mapped = threads < 0;
        norvane::IntNames names;
        EdgeColumns edges;
        ASSERT_TRUE(norvane::read_plain_int_edges(mapped ? static_cast<const char*>(mapping) : text.data(),
                                                  text.size(), "#", std::abs(threads), names, edges, mapped));
        ASSERT_EQ(names.size(), host.names.size());
        EXPECT_TRUE(std::equal(host.names.begin(), host.names.end(), names.values()));
        // Merged only now, after the names were compared, with the same call that prepared the
        // expected columns.
        edges.merge_repeats(names.size());
        EXPECT_EQ(edges.source, expected.source);
        EXPECT_EQ(edges.target, expected.target);
        ASSERT_TRUE(edges.weighted && expected.weighted);
        EXPECT_EQ(edges.weight, expected.weight);
    }
    munmap(mapping, text.size());
}

// What the fast path leaves to the reader: it adds nothing and says no.
TEST(Compact, PlainTextLeavesTheRestToTheReader) {
    // The texts cover a missing target, a negative id, a hex and a nan weight, a fourth field,
    // letters, an id too big for 32 bits, an underscore in a number and a lone dot. The last one
    // is well formed, but pairs a single edge with an id of forty million.
    for (const std::string text : {"1 2\n3\n", "1 2\n-3 4\n", "1 2 0x1p3\n", "1 2 nan\n", "1 2 3 4\n",
                                   "a b\n", "1 2\n99999999999 1\n", "1 2\n1_000 2\n", "1 2 .\n",
                                   "0 40000000\n"}) {
        SCOPED_TRACE(text);
        norvane::IntNames names;
        EdgeColumns edges;
        EXPECT_FALSE(norvane::read_plain_int_edges(text.data(), text.size(), "#", 4, names, edges));
        // Several of the texts start with a good line, so this also checks that names read before
        // the trouble were not left behind.
        EXPECT_EQ(names.size(), 0u);
    }
    norvane::IntNames names;
    EdgeColumns edges;
    // The comment mark is two characters here, once after an edge and once on a line of its own,
    // which leaves two edges.
    const std::string commented = "1 2 // the weight is 1\n// all comment\n2 1\n";
    ASSERT_TRUE(norvane::read_plain_int_edges(commented.data(), commented.size(), "//", 2, names, edges));
    EXPECT_EQ(edges.size(), 2u);
}

// 7919 and 1000 share no factor, so the 5000 rounds produce n0 to n999 five times each; n1000 is
// therefore known to be absent.
TEST(Compact, TextNamesFindWhatTheyHold) {
    norvane::TextNames names;
    std::vector<std::string> given;
    for (int i = 0; i < 5000; ++i) given.push_back("n" + std::to_string(i * 7919 % 1000));
    given.push_back("");
    // The explicit length keeps the null byte inside the name; built from the bare literal it
    // would be just "a". The lookup of "a\0c" at the end differs only behind that byte.
    given.push_back(std::string("a\0b", 3));
    std::map<std::string, int64_t> first;
    for (const std::string& text : given) {
        const int64_t position = names.intern(text);
        // first.size() is read before the insertion, so a new text gets the next number and a
        // repeated one keeps its first, which is what intern() has to return.
        const auto [at, fresh] = first.emplace(text, int64_t(first.size()));
        EXPECT_EQ(position, at->second) << text;
    }
    ASSERT_EQ(names.size(), first.size());
    for (const auto& [text, position] : first) {
        EXPECT_EQ(names.at(size_t(position)), text);
        EXPECT_EQ(names.find(text), position);
    }
    EXPECT_EQ(names.find("n1000"), -1);
    EXPECT_EQ(names.find(std::string("a\0c", 3)), -1);
}

}  // namespace

namespace {

// Lowers the work a loading thread is given, so that tiny inputs split.
class SplitSmall {
public:
    // load_split() returns a reference, so the assignments change the setting for all later loads.
    // The old value is saved before that, and the destructor restores it even when a failed ASSERT
    // leaves the test early.
    SplitSmall(size_t edges, size_t bytes) : saved_(norvane::load_split()) {
        norvane::load_split().min_edges = edges;
        norvane::load_split().min_bytes = bytes;
    }
    ~SplitSmall() { norvane::load_split() = saved_; }

private:
    norvane::LoadSplit saved_;
};

}  // namespace

// The compact rows of unweighted columns (repeats, self-loops, a hub,
// dangling and isolated slots) are the engine's own rows of the same
// columns, array for array, on threads 1..8; a weighted, thin or
// one-thread load is left to the engine with its columns untouched.
TEST(Compact, UnweightedRowsAreTheEnginesRows) {
    // It has to be a named object: a temporary would restore the old limits at the end of this
    // statement, before any load ran.
    const SplitSmall split(8, 64);
    std::mt19937_64 rng(7);
    for (const size_t n_slots : {size_t(1), size_t(5), size_t(40), size_t(300)}) {
        std::uniform_int_distribution<uint32_t> pick(0, uint32_t(n_slots - 1));
        std::vector<Edge> edges;
        for (size_t i = 0; i < 30 * n_slots; ++i) {
            // The highest slots are never drawn as sources, so some stay without out-edges: with 5
            // slots the sources are 0 to 3, and slot 4 can only be a target.
            uint32_t u = pick(rng) % uint32_t(n_slots * 2 / 3 + 1), v = pick(rng);
            if (i % 7 == 0) v = 0;                       // a hub
            // The comma joins both assignments under the one condition. It comes after the hub
            // rule and so wins where both apply, as at i = 77. At that point edges holds i
            // entries, so i / 2 is in range.
            if (i % 11 == 0 && !edges.empty()) u = edges[i / 2].source, v = edges[i / 2].target;  // a repeat
            edges.push_back({u, v, 1.0});
        }
        const Snapshot engine(columns_of(edges, false), n_slots, 1);
        const norvane::SnapshotArrays want = engine.arrays();
        for (int threads : norvane::testing::thread_counts()) {
            SCOPED_TRACE(testing::Message() << n_slots << " slots, threads " << threads);
            EdgeColumns columns = columns_of(edges, false);
            const auto rows = norvane::build_unweighted_rows(columns, n_slots, threads);
            // On one thread the builder declines with null and must leave the columns whole,
            // because the engine then builds from them.
            if (threads == 1) {
                EXPECT_EQ(rows, nullptr);
                EXPECT_EQ(columns.size(), edges.size());
                continue;
            }
            ASSERT_NE(rows, nullptr);
            EXPECT_EQ(columns.size(), 0u);
            const norvane::SnapshotArrays& got = rows->arrays;
            // Counts are asserted before the arrays are compared, since the lengths below are
            // taken from want and must hold for got as well.
            ASSERT_EQ(got.entry_count, want.entry_count);
            ASSERT_EQ(got.dangling_count, want.dangling_count);
            EXPECT_EQ(got.slot_count, want.slot_count);
            EXPECT_EQ(got.node_count, want.node_count);
            // The comparison of sources below counts 4 bytes an id, which holds only while the ids
            // are not wide.
            EXPECT_FALSE(got.wide_ids);
            const size_t n_entries = size_t(want.entry_count);
            EXPECT_EQ(0, std::memcmp(got.flags, want.flags, n_slots));
            EXPECT_EQ(0, std::memcmp(got.dangling_slots, want.dangling_slots, want.dangling_count * 8));
            EXPECT_EQ(0, std::memcmp(got.row_offsets, want.row_offsets, (n_slots + 1) * 8));
            // The padding entries after the last source are compared too, so their contents are
            // part of what both builders must agree on.
            EXPECT_EQ(0, std::memcmp(got.sources, want.sources, (n_entries + norvane::kSourcePadding) * 4));
            EXPECT_EQ(0, std::memcmp(got.shares, want.shares, n_entries * 8));
            // Passing rows along with the arrays ties the memory the snapshot borrows to its
            // owner.
            const Snapshot borrowed(got, rows, threads);
            expect_same_bits(run(engine), run(borrowed));
        }
    }
    EdgeColumns weighted = columns_of({{0, 1, 2.0}, {1, 0, 1.0}, {1, 1, 1.0}, {0, 0, 1.0}}, true);
    // A null result leaves all four edges in place, so the caller can still hand the same columns
    // to a Snapshot.
    EXPECT_EQ(norvane::build_unweighted_rows(weighted, 2, 4), nullptr);
    EXPECT_EQ(weighted.size(), 4u);
    EdgeColumns thin = columns_of({{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}}, false);
    EXPECT_EQ(norvane::build_unweighted_rows(thin, 4, 4), nullptr);  // under 2 bytes an edge
    EXPECT_EQ(thin.size(), 3u);
}
