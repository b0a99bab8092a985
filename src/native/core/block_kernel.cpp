/*
 * Packs edges into flat, sorted byte payloads and runs the steps of a PageRank iteration over
 * them. BlockBuilder merges the edges into four arrays and writes them behind a header;
 * block_multiply checks such a payload and computes its row sums, block_scatter places those in a
 * dense array, and block_update turns that array into new scores. Only the builder keeps state, so
 * the caller carries scores, running flags and dangling mass between calls. block_dangling_sums
 * can supply the first mass, which block_update then replaces on each round. Arrays of several
 * vectors are indexed by slot * columns + column.
 */
#include "block_kernel.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "pagerank_arithmetic.hpp"

namespace norvane {
namespace {

// Marks a payload of this layout: header (tag, n_targets, n_links, 0), then
// target slots (u32), in-link counts (u32), link sources (u32), shares (f64).
constexpr uint64_t payload_tag = 0x314b4c42'5652'4f4eULL;
constexpr size_t header_words = 4;
constexpr uint64_t slot_limit = std::numeric_limits<uint32_t>::max();

// Copies in the machine's own byte order, so a payload has to be read on a machine with the same
// order as the one that wrote it.
template <class T>
T load(const unsigned char* at) noexcept {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

uint64_t double_bits(double value) noexcept {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A target costs 8 bytes (slot and count) and a link 12 (source and share). Two targets with three
// links take 32 + 16 + 36 = 84 bytes.
size_t bytes_for(uint64_t n_targets, uint64_t n_links) noexcept {
    return header_words * 8 + n_targets * 8 + n_links * 12;
}

struct Entry {
    uint32_t target;
    uint32_t source;
    uint64_t weight_bits;
    double out_sum;
};

}  // namespace

// The edges are range-checked before the member arrays are cleared, so a slot_range error leaves
// the previous block intact. A successful call replaces it entirely.
BlockError BlockBuilder::build(const int64_t* targets, const int64_t* sources, const double* weights,
                               const double* out_sums, size_t n_edges) {
    std::vector<Entry> entries(n_edges);
    for (size_t i = 0; i < n_edges; ++i) {
        if (targets[i] < 0 || sources[i] < 0 || uint64_t(targets[i]) >= slot_limit ||
            uint64_t(sources[i]) >= slot_limit) {
            return BlockError::slot_range;
        }
        entries[i] = Entry{uint32_t(targets[i]), uint32_t(sources[i]), double_bits(weights[i]), out_sums[i]};
    }
    // Equal pairs become neighbours, ready for the merge below. Weights compare as integers, which
    // orders even NaNs consistently. out_sum takes no part, so all edges of a source must bring
    // the same one: a merged link uses that of its first entry.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.target != b.target) return a.target < b.target;
        if (a.source != b.source) return a.source < b.source;
        return a.weight_bits < b.weight_bits;
    });
    target_slots_.clear();
    in_counts_.clear();
    link_sources_.clear();
    link_shares_.clear();
    for (size_t i = 0; i < n_edges;) {
        const Entry& first = entries[i];
        double weight;
        std::memcpy(&weight, &first.weight_bits, sizeof weight);
        size_t j = i + 1;
        // Consumes the whole run of one pair. Weights 0.5 and 0.25 for the same pair arrive here
        // as 0.25, 0.5 and make one link of weight 0.75, whose share is taken only after the
        // summing.
        for (; j < n_edges && entries[j].target == first.target && entries[j].source == first.source; ++j) {
            double more;
            std::memcpy(&more, &entries[j].weight_bits, sizeof more);
            weight = add_out_weight(weight, more);
        }
        // Sorting keeps a target's links together, so comparing with the last slot is enough to
        // list each target once, and its count is at least 1.
        if (target_slots_.empty() || target_slots_.back() != first.target) {
            target_slots_.push_back(first.target);
            in_counts_.push_back(0);
        }
        ++in_counts_.back();
        link_sources_.push_back(first.source);
        link_shares_.push_back(weight_share(weight, first.out_sum));
        i = j;
    }
    return BlockError::none;
}

size_t BlockBuilder::payload_bytes() const noexcept {
    return bytes_for(target_slots_.size(), link_sources_.size());
}

// The buffer must hold payload_bytes() bytes. The order of the puts is the layout that
// block_multiply computes its offsets from, so the two must change together.
void BlockBuilder::write(unsigned char* payload) const noexcept {
    const uint64_t header[header_words] = {payload_tag, target_slots_.size(), link_sources_.size(), 0};
    unsigned char* at = payload;
    auto put = [&at](const void* from, size_t n_bytes) {
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n_bytes != 0) std::memcpy(at, from, n_bytes);
        at += n_bytes;
    };
    put(header, sizeof header);
    put(target_slots_.data(), target_slots_.size() * 4);
    put(in_counts_.data(), in_counts_.size() * 4);
    put(link_sources_.data(), link_sources_.size() * 4);
    put(link_shares_.data(), link_shares_.size() * 8);
}

BlockError block_shape(const unsigned char* payload, size_t n_bytes, BlockShape* shape) noexcept {
    // The length is tested first so that the tag is read only when a whole header is present.
    if (n_bytes < header_words * 8 || load<uint64_t>(payload) != payload_tag) {
        return BlockError::bad_payload;
    }
    const uint64_t n_targets = load<uint64_t>(payload + 8);
    const uint64_t n_links = load<uint64_t>(payload + 16);
    // Counts that would overflow the size cannot have been written here.
    if (n_targets > n_bytes || n_links > n_bytes || bytes_for(n_targets, n_links) != n_bytes) {
        return BlockError::bad_payload;
    }
    shape->n_targets = n_targets;
    shape->n_links = n_links;
    return BlockError::none;
}

// Checks nothing itself: the payload must have passed block_shape, whose n_targets also gives the
// room needed in targets.
void block_targets(const unsigned char* payload, uint32_t* targets) noexcept {
    const uint64_t n_targets = load<uint64_t>(payload + 8);
    if (n_targets != 0) std::memcpy(targets, payload + header_words * 8, n_targets * 4);
}

// Every check comes before the first write, so an error leaves sums untouched. The caller provides
// n_targets * columns items there.
BlockError block_multiply(const unsigned char* payload, size_t n_bytes, const double* scores,
                          uint64_t n_slots, uint32_t columns, double* sums) noexcept {
    BlockShape shape;
    if (block_shape(payload, n_bytes, &shape) != BlockError::none) {
        return BlockError::bad_payload;
    }
    const unsigned char* target_at = payload + header_words * 8;
    const unsigned char* count_at = target_at + shape.n_targets * 4;
    const unsigned char* source_at = count_at + shape.n_targets * 4;
    const unsigned char* share_at = source_at + shape.n_links * 4;
    uint64_t total = 0;
    for (uint64_t i = 0; i < shape.n_targets; ++i) {
        total += load<uint32_t>(count_at + i * 4);
        if (load<uint32_t>(target_at + i * 4) >= n_slots) return BlockError::slot_range;
    }
    // The counts must add up to the links present, for example 2 and 1 for three links. This is
    // what keeps the running link index below inside the source and share arrays.
    if (total != shape.n_links) return BlockError::bad_payload;
    for (uint64_t j = 0; j < shape.n_links; ++j) {
        if (load<uint32_t>(source_at + j * 4) >= n_slots) return BlockError::slot_range;
    }
    // Runs on across targets without a reset, because the links of all targets lie end to end in
    // target order.
    uint64_t link = 0;
    for (uint64_t i = 0; i < shape.n_targets; ++i) {
        // Rows follow the payload's target order and not the slot number; block_scatter does the
        // move to slots.
        double* row = sums + i * columns;
        for (uint32_t k = 0; k < columns; ++k) row[k] = 0.0;
        const uint32_t n_in = load<uint32_t>(count_at + i * 4);
        for (uint32_t e = 0; e < n_in; ++e, ++link) {
            const double* from = scores + uint64_t(load<uint32_t>(source_at + link * 4)) * columns;
            const double share = load<double>(share_at + link * 8);
            for (uint32_t k = 0; k < columns; ++k) row[k] = add_row_term(row[k], from[k], share);
        }
    }
    return BlockError::none;
}

BlockError block_scatter(uint64_t n_slots, uint32_t columns, const unsigned char* targets,
                         size_t n_targets, const unsigned char* sums, double* dense) noexcept {
    // All targets are checked before any row is copied, so a bad slot leaves dense unchanged.
    for (size_t i = 0; i < n_targets; ++i) {
        if (load<uint32_t>(targets + i * 4) >= n_slots) return BlockError::slot_range;
    }
    for (size_t i = 0; i < n_targets; ++i) {
        std::memcpy(dense + uint64_t(load<uint32_t>(targets + i * 4)) * columns, sums + i * columns * 8,
                    columns * sizeof(double));
    }
    return BlockError::none;
}

// new_scores must not overlap old_scores, because a slot's old score is read for the change after
// its new one has been stored.
void block_update(uint64_t n_slots, uint32_t columns, double alpha, const double* row_sums,
                  const double* personalization, const double* dangling_weights,
                  const unsigned char* dangling, const unsigned char* running,
                  const double* old_scores, double* new_scores, double* changes,
                  double* dangling_sums) noexcept {
    for (uint32_t k = 0; k < columns; ++k) {
        // Copying the old scores keeps new_scores complete for every column. The column's entries
        // in changes and dangling_sums are left as they were.
        if (!running[k]) {
            for (uint64_t s = 0; s < n_slots; ++s) {
                new_scores[s * columns + k] = old_scores[s * columns + k];
            }
            continue;
        }
        // Uses the mass of the old scores, so it must be read before this column's entry is
        // overwritten at the end of the loop.
        const IterationShares shares = iteration_shares(alpha, dangling_sums[k]);
        double change = 0.0;
        double dangling_sum = 0.0;
        for (uint64_t s = 0; s < n_slots; ++s) {
            const uint64_t at = s * columns + k;
            const double score = update_slot(shares, row_sums[at], personalization[at], dangling_weights[at]);
            new_scores[at] = score;
            change = add_slot_term(change, change_term(score, old_scores[at]));
            if (dangling[s]) dangling_sum = add_slot_term(dangling_sum, score);
        }
        changes[k] = change;
        dangling_sums[k] = dangling_sum;
    }
}

void block_dangling_sums(uint64_t n_slots, uint32_t columns, const double* scores,
                         const unsigned char* dangling, double* sums) noexcept {
    for (uint32_t k = 0; k < columns; ++k) {
        double sum = 0.0;
        for (uint64_t s = 0; s < n_slots; ++s) {
            if (dangling[s]) sum = add_slot_term(sum, scores[s * columns + k]);
        }
        sums[k] = sum;
    }
}

// Checks every slot before writing, so an error leaves dense and total alone. With nothing given,
// dense is all zeros.
BlockError block_vector(uint64_t n_slots, const int64_t* slots, const double* weights,
                        size_t n_given, double* dense, double* total) noexcept {
    for (size_t i = 0; i < n_given; ++i) {
        if (slots[i] < 0 || uint64_t(slots[i]) >= n_slots) return BlockError::slot_range;
    }
    for (uint64_t s = 0; s < n_slots; ++s) dense[s] = 0.0;
    for (size_t i = 0; i < n_given; ++i) dense[slots[i]] = weights[i];
    double sum = 0.0;
    // Sums the dense array and not the given weights, so a repeated slot counts once: slot 4 given
    // as 1.0 and then 3.0 adds 3.0.
    for (uint64_t s = 0; s < n_slots; ++s) sum = add_slot_term(sum, dense[s]);
    *total = sum;
    return BlockError::none;
}

// Works in place. The caller must rule out a total of 0.0, which would turn zero items into NaN.
void block_divide(double* dense, size_t n_items, double total) noexcept {
    for (size_t i = 0; i < n_items; ++i) dense[i] = dense[i] / total;
}

}  // namespace norvane
