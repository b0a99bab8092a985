// Blocks of the transition matrix by target, for an iteration spread over
// many processes (norvane.spark): each block holds the in-links of a set of
// targets, and one multiply gives those targets' row sums from the whole
// score vector. A block is one flat byte payload, so that a cluster can store
// and ship it as a single binary value; every read copies its items out, so
// the payload needs no alignment.
//
// A target's row sum takes its in-links in ascending source slot, one term at
// a time (pagerank_arithmetic.hpp), so it does not depend on which block holds
// the target or how the edges arrived: only on the slots.
#ifndef NORVANE_BLOCK_KERNEL_HPP
#define NORVANE_BLOCK_KERNEL_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norvane {

enum class BlockError {
    none,
    bad_payload,      // not a payload this code wrote, or cut short
    slot_range,       // a slot past the scores (or past 2^32 - 1 when built)
};

// The in-links of one block, merged and sorted, ready to be written out.
class BlockBuilder {
public:
    // Edges (target, source, weight) with the source's out-weight sum; a
    // repeated (target, source) pair is one link of the summed weight (its
    // weights added in ascending order of their bits, so arrival order does
    // not matter). Slots must be below 2^32 - 1.
    BlockError build(const int64_t* targets, const int64_t* sources, const double* weights,
                     const double* out_sums, size_t n_edges);

    size_t target_count() const noexcept { return target_slots_.size(); }
    size_t link_count() const noexcept { return link_sources_.size(); }
    size_t payload_bytes() const noexcept;
    void write(unsigned char* payload) const noexcept;
    const std::vector<uint32_t>& targets() const noexcept { return target_slots_; }

private:
    std::vector<uint32_t> target_slots_;
    std::vector<uint32_t> in_counts_;
    std::vector<uint32_t> link_sources_;
    std::vector<double> link_shares_;
};

struct BlockShape {
    uint64_t n_targets = 0;
    uint64_t n_links = 0;
};

// The payload's counts, or bad_payload when its size does not match them.
BlockError block_shape(const unsigned char* payload, size_t n_bytes, BlockShape* shape) noexcept;

// The target slots of a payload, in its order (n_targets of them).
void block_targets(const unsigned char* payload, uint32_t* targets) noexcept;

// Row sums of the payload's targets for `columns` score vectors held row by
// row (scores[slot * columns + k], n_slots rows): sums[i * columns + k] for
// the i-th target. Each column's sum is its own, in the order above.
BlockError block_multiply(const unsigned char* payload, size_t n_bytes, const double* scores,
                          uint64_t n_slots, uint32_t columns, double* sums) noexcept;

// Row sums of one block's targets put in place in a dense n_slots x columns
// array; slots no block names keep what the array holds (0.0: no in-links).
// The targets (u32) and sums (f64) are read as bytes, as they arrive.
BlockError block_scatter(uint64_t n_slots, uint32_t columns, const unsigned char* targets,
                         size_t n_targets, const unsigned char* sums, double* dense) noexcept;

// One iteration's update of `columns` vectors over all n_slots slots, from
// their row sums, as the engine updates a slot; a column whose `running` flag
// is 0 keeps its old scores. changes[k] and dangling_sums[k] (in: the old
// dangling mass; out: the new one) are sums over ascending slots.
void block_update(uint64_t n_slots, uint32_t columns, double alpha, const double* row_sums,
                  const double* personalization, const double* dangling_weights,
                  const unsigned char* dangling, const unsigned char* running,
                  const double* old_scores, double* new_scores, double* changes,
                  double* dangling_sums) noexcept;

// The dangling mass of each of `columns` vectors: the scores of the dangling
// slots summed over ascending slots.
void block_dangling_sums(uint64_t n_slots, uint32_t columns, const double* scores,
                         const unsigned char* dangling, double* sums) noexcept;

// A weight vector given at some slots, dense over n_slots (0.0 elsewhere);
// its total is summed over ascending slots. A slot given twice keeps its
// last weight.
BlockError block_vector(uint64_t n_slots, const int64_t* slots, const double* weights,
                        size_t n_given, double* dense, double* total) noexcept;

// dense[i] / total for every item (the weight vectors' normalisation).
void block_divide(double* dense, size_t n_items, double total) noexcept;

}  // namespace norvane

#endif  // NORVANE_BLOCK_KERNEL_HPP
