// The blocks norvane.spark iterates on: a target's row sum does not depend on
// how the edges arrived or how the targets were cut into blocks, K columns
// give each column's own bits, and payloads that were not written here (or
// were cut) are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "block_kernel.hpp"

namespace {

using norvane::BlockBuilder;
using norvane::BlockError;

// Index i across the four vectors is one edge, and out_sums[i] repeats the total weight of that
// edge's source. add() pushes to all four, so they stay equally long and size() can read just one
// of them. BlockBuilder::build gets them as bare pointers with a single count, so a shorter column
// would be read past its end.
struct Edges {
    std::vector<int64_t> targets, sources;
    std::vector<double> weights, out_sums;
    void add(int64_t t, int64_t s, double w, double out) {
        targets.push_back(t);
        sources.push_back(s);
        weights.push_back(w);
        out_sums.push_back(out);
    }
    size_t size() const { return targets.size(); }
};

// A random graph with repeated pairs and sources of zero out-weight; each
// edge carries its source's out-weight sum, added in edge order.
Edges random_edges(uint64_t n_slots, size_t n_edges, std::mt19937_64& random) {
    // Both bounds are inclusive, hence n_slots - 1; n_slots must be at least 1 for the range to be
    // valid.
    std::uniform_int_distribution<int64_t> slot(0, int64_t(n_slots) - 1);
    std::uniform_real_distribution<double> weight(0.0, 3.0);
    std::vector<int64_t> t(n_edges), s(n_edges);
    std::vector<double> w(n_edges);
    std::vector<double> out(n_slots, 0.0);
    for (size_t i = 0; i < n_edges; ++i) {
        t[i] = slot(random);
        // An index divisible by 7 copies the source of the edge before it, and i > 0 keeps s[i -
        // 1] in range. The target is still drawn freely.
        s[i] = i % 7 == 0 && i > 0 ? s[i - 1] : slot(random);
        // The zero goes by source, not by edge: everything leaving slots 0, 5, 10 and so on weighs
        // 0, so those sums are exactly 0.0.
        w[i] = s[i] % 5 == 0 ? 0.0 : weight(random);
        out[s[i]] += w[i];
    }
    Edges edges;
    // This needs a second pass, because out[s[i]] is complete only after the last edge; filled in
    // the first loop, early edges would carry partial sums.
    for (size_t i = 0; i < n_edges; ++i) edges.add(t[i], s[i], w[i], out[s[i]]);
    return edges;
}

// build() has to run before payload_bytes(), whose answer sizes the buffer that write() fills. The
// check is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
std::vector<unsigned char> payload_of(const Edges& edges, size_t* links = nullptr) {
    BlockBuilder builder;
    EXPECT_EQ(builder.build(edges.targets.data(), edges.sources.data(), edges.weights.data(),
                            edges.out_sums.data(), edges.size()),
              BlockError::none);
    std::vector<unsigned char> payload(builder.payload_bytes());
    builder.write(payload.data());
    if (links) *links = builder.link_count();
    return payload;
}

// Every block's row sums scattered into one dense array of n_slots rows.
std::vector<double> row_sums(const std::vector<Edges>& blocks, const std::vector<double>& scores,
                             uint64_t n_slots, uint32_t columns) {
    // Rows are slots and columns lie side by side, so slot s, column k is at s * columns + k: with
    // 3 columns, slot 2's column 1 is element 7. Slots that are no block's target keep the 0.0 set
    // here.
    std::vector<double> dense(n_slots * columns, 0.0);
    for (const Edges& block : blocks) {
        std::vector<unsigned char> payload = payload_of(block);
        norvane::BlockShape shape;
        EXPECT_EQ(norvane::block_shape(payload.data(), payload.size(), &shape), BlockError::none);
        // The shape comes first, since n_targets sizes both the target list and the sums, which
        // hold a row only for the targets in this block.
        std::vector<uint32_t> targets(shape.n_targets);
        norvane::block_targets(payload.data(), targets.data());
        std::vector<double> sums(shape.n_targets * columns);
        EXPECT_EQ(norvane::block_multiply(payload.data(), payload.size(), scores.data(), n_slots, columns,
                                          sums.data()),
                  BlockError::none);
        // Moves the block's compact rows to their slots in dense. The callers put all edges of a
        // target in one block, so no two blocks deliver the same row.
        EXPECT_EQ(norvane::block_scatter(n_slots, columns, reinterpret_cast<const unsigned char*>(targets.data()),
                                         targets.size(), reinterpret_cast<const unsigned char*>(sums.data()),
                                         dense.data()),
                  BlockError::none);
    }
    return dense;
}

std::vector<double> random_scores(size_t n_items, std::mt19937_64& random) {
    std::uniform_real_distribution<double> value(0.0, 1.0);
    std::vector<double> scores(n_items);
    for (double& x : scores) x = value(random);
    return scores;
}

// Stricter than ==, which takes 0.0 and -0.0 as equal. The size test runs first so that memcmp
// stays within both vectors.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(BlockKernel, RowSumsIgnoreArrivalOrderAndTheCutIntoBlocks) {
    std::mt19937_64 random(11);
    const uint64_t n_slots = 300;
    Edges edges = random_edges(n_slots, 4000, random);
    const std::vector<double> scores = random_scores(n_slots, random);
    const std::vector<double> whole = row_sums({edges}, scores, n_slots, 1);

    // The reference: each target's distinct sources ascending, repeated
    // pairs one link of their summed weight, one term at a time.
    std::map<std::pair<int64_t, int64_t>, std::vector<double>> pairs;
    std::map<int64_t, double> out_of;
    for (size_t i = 0; i < edges.size(); ++i) {
        pairs[{edges.targets[i], edges.sources[i]}].push_back(edges.weights[i]);
        out_of[edges.sources[i]] = edges.out_sums[i];
    }
    std::vector<double> expected(n_slots, 0.0);
    // The map yields pairs by target, then by source, so each expected[target] is added up in
    // ascending source order. Floating-point addition depends on order, so another container could
    // change the last bits and fail same_bits.
    for (auto& [pair, weights] : pairs) {
        // Sorting makes the merged weight independent of the order in which the repeats arrived,
        // which the shuffled blocks below change.
        std::sort(weights.begin(), weights.end());
        double w = weights[0];
        for (size_t j = 1; j < weights.size(); ++j) w = w + weights[j];
        const double out = out_of[pair.second];
        // A source of zero out-weight would give 0 / 0, and the NaN would spread to the whole sum
        // of its target.
        const double share = out == 0.0 ? 0.0 : w / out;
        expected[pair.first] = expected[pair.first] + scores[pair.second] * share;
    }
    EXPECT_TRUE(same_bits(whole, expected));

    for (int cuts : {2, 3, 7}) {
        std::vector<size_t> order(edges.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Indices are shuffled instead of the columns, so the four values of an edge stay
        // together.
        std::shuffle(order.begin(), order.end(), random);
        std::vector<Edges> blocks(cuts);
        for (size_t i : order) {
            // The block is chosen from the target alone, which keeps all of a target's edges
            // together: with 7 cuts, target 3 goes to 93 % 7 = block 2.
            blocks[(edges.targets[i] * 31) % cuts].add(edges.targets[i], edges.sources[i], edges.weights[i],
                                                        edges.out_sums[i]);
        }
        EXPECT_TRUE(same_bits(row_sums(blocks, scores, n_slots, 1), whole)) << cuts << " blocks";
    }
}

// Runs three columns at once, then each column by itself, and compares the bits of the row sums
// and of the updated scores.
TEST(BlockKernel, ColumnsAreEachTheirOwnVector) {
    std::mt19937_64 random(5);
    const uint64_t n_slots = 120;
    const uint32_t columns = 3;
    Edges edges = random_edges(n_slots, 900, random);
    const std::vector<double> scores = random_scores(n_slots * columns, random);
    const std::vector<double> together = row_sums({edges}, scores, n_slots, columns);

    std::vector<double> personalization = random_scores(n_slots * columns, random);
    std::vector<unsigned char> dangling(n_slots);
    // These are the slots whose edges random_edges gives weight 0, so the flags agree with the
    // out-weight sums in the payload.
    for (uint64_t s = 0; s < n_slots; ++s) dangling[s] = s % 5 == 0;
    std::vector<double> mass(columns);
    norvane::block_dangling_sums(n_slots, columns, scores.data(), dangling.data(), mass.data());
    std::vector<double> next(n_slots * columns), changes(columns);
    // Column 1 is stopped while its neighbours run, so one update covers both cases and would show
    // a stopped column disturbing the others.
    const unsigned char running[columns] = {1, 0, 1};
    norvane::block_update(n_slots, columns, 0.85, together.data(), personalization.data(), personalization.data(),
                          dangling.data(), running, scores.data(), next.data(), changes.data(), mass.data());

    for (uint32_t k = 0; k < columns; ++k) {
        std::vector<double> one(n_slots), p(n_slots);
        for (uint64_t s = 0; s < n_slots; ++s) {
            one[s] = scores[s * columns + k];
            p[s] = personalization[s * columns + k];
        }
        const std::vector<double> alone = row_sums({edges}, one, n_slots, 1);
        double one_mass;
        norvane::block_dangling_sums(n_slots, 1, one.data(), dangling.data(), &one_mass);
        std::vector<double> one_next(n_slots);
        double one_change;
        const unsigned char go = running[k];
        norvane::block_update(n_slots, 1, 0.85, alone.data(), p.data(), p.data(), dangling.data(), &go, one.data(),
                              one_next.data(), &one_change, &one_mass);
        double change = 0.0;
        for (uint64_t s = 0; s < n_slots; ++s) {
            EXPECT_EQ(std::memcmp(&together[s * columns + k], &alone[s], 8), 0);
            EXPECT_EQ(std::memcmp(&next[s * columns + k], &one_next[s], 8), 0);
            // Recomputed in ascending slot order and compared exactly below, so the kernel's total
            // has to come from additions that round the same way.
            change += std::fabs(one_next[s] - one[s]);
        }
        // For a stopped column neither the change nor the mass is compared; its scores just have
        // to come through equal to the old ones.
        if (running[k]) {
            EXPECT_EQ(changes[k], one_change);
            EXPECT_EQ(one_change, change);
            EXPECT_EQ(mass[k], one_mass);
        } else {
            EXPECT_TRUE(std::equal(one_next.begin(), one_next.end(), one.begin()));
        }
    }
}

TEST(BlockKernel, PayloadsNotWrittenHereAreRefused) {
    Edges edges;
    edges.add(1, 0, 1.0, 1.0);
    edges.add(0, 2, 2.0, 2.0);
    size_t links = 0;
    std::vector<unsigned char> payload = payload_of(edges, &links);
    EXPECT_EQ(links, 2u);
    const double scores[3] = {0.5, 0.25, 0.25};
    double sums[2];
    EXPECT_EQ(norvane::block_multiply(payload.data(), payload.size(), scores, 3, 1, sums), BlockError::none);
    // Sums come in ascending target order, although target 1 was added first. Target 0 has source
    // 2 with share 2 / 2, giving scores[2] = 0.25; target 1 has source 0 with share 1 / 1, giving
    // 0.5.
    EXPECT_EQ(sums[0], 0.25);
    EXPECT_EQ(sums[1], 0.5);
    // A source past the scores.
    EXPECT_EQ(norvane::block_multiply(payload.data(), payload.size(), scores, 2, 1, sums), BlockError::slot_range);
    // The cuts are an empty payload, a few bytes, and all but the last byte.
    for (size_t cut : {size_t(0), size_t(7), payload.size() - 1}) {
        EXPECT_EQ(norvane::block_multiply(payload.data(), cut, scores, 3, 1, sums), BlockError::bad_payload) << cut;
    }
    std::vector<unsigned char> other = payload;
    other[0] ^= 1;
    EXPECT_EQ(norvane::block_multiply(other.data(), other.size(), scores, 3, 1, sums), BlockError::bad_payload);
    // Counts that do not add up to the links.
    other = payload;
    // other was reset to the intact payload, so this byte is the only difference and the refusal
    // can have no other cause.
    other[32 + 2 * 4] = 2;
    EXPECT_EQ(norvane::block_multiply(other.data(), other.size(), scores, 3, 1, sums), BlockError::bad_payload);

    BlockBuilder builder;
    const int64_t negative = -1, fine = 0;
    const double one = 1.0;
    EXPECT_EQ(builder.build(&negative, &fine, &one, &one, 1), BlockError::slot_range);
    // 2^32 is the first slot number that 32 bits cannot hold. The cast precedes the shift because
    // shifting a 32-bit int that far is undefined.
    const int64_t huge = int64_t(1) << 32;
    EXPECT_EQ(builder.build(&fine, &huge, &one, &one, 1), BlockError::slot_range);
}

// Slot 4 comes twice, with 1.0 and then 3.0, and the last weight stands instead of the sum. The
// total counts only what remains: 2.0 + 3.0 = 5.0.
TEST(BlockKernel, WeightVectorsByTheirTotalOverAscendingSlots) {
    const int64_t slots[3] = {4, 1, 4};
    const double weights[3] = {1.0, 2.0, 3.0};
    // The 9.0 filler shows that slots without a weight are set to 0.0 and not just left alone.
    std::vector<double> dense(6, 9.0);
    double total = 0.0;
    EXPECT_EQ(norvane::block_vector(6, slots, weights, 3, dense.data(), &total), BlockError::none);
    EXPECT_EQ(total, 5.0);
    EXPECT_EQ(dense, (std::vector<double>{0.0, 2.0, 0.0, 0.0, 3.0, 0.0}));
    norvane::block_divide(dense.data(), dense.size(), total);
    EXPECT_EQ(dense[1], 2.0 / 5.0);
    // With 6 slots the valid numbers are 0 to 5, so 6 is the first one outside.
    const int64_t outside = 6;
    EXPECT_EQ(norvane::block_vector(6, &outside, weights, 1, dense.data(), &total), BlockError::slot_range);
}

}  // namespace
