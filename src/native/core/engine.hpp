// The prepared ranking engine: a snapshot of a GraphStore's transition rows,
// taken once and iterated many times, on any number of threads, with the same
// bits as compute_pagerank. Plain C++: no Python header.
#ifndef NORVANE_ENGINE_HPP
#define NORVANE_ENGINE_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "bulk_load.hpp"
#include "graph_records.hpp"
#include "memory.hpp"

namespace norvane {

// Raised while a snapshot is taken: the lowest live slot whose out-weight sum
// no share can be divided by. reason() (a literal, so it outlives the
// exception) ends the sentence "the out-edge weights of node X ...".
class OutWeightSumError : public std::runtime_error {
public:
    OutWeightSumError(int64_t slot, const char* reason)
        : std::runtime_error(reason), slot_(slot), reason_(reason) {}
    int64_t slot() const noexcept { return slot_; }
    const char* reason() const noexcept { return reason_; }

private:
    int64_t slot_;
    const char* reason_;
};

// The sum is below 0.0.
class NegativeOutWeightSum : public OutWeightSumError {
public:
    explicit NegativeOutWeightSum(int64_t slot) : OutWeightSumError(slot, "sum to less than 0.0") {}
};

// Finite weights whose sum overflows to infinity: every share would be 0.0
// and the node's score would leave the iteration unnoticed. (An infinite or
// NaN weight is left to make the scores NaN, which names its edge.)
class OutWeightSumOverflow : public OutWeightSumError {
public:
    explicit OutWeightSumOverflow(int64_t slot)
        : OutWeightSumError(slot, "are finite but their sum overflows to inf; scale the weights down") {}
};

// Slot flags of a snapshot.
enum : uint8_t { kSlotLive = 1, kSlotDangling = 2 };

// The rows by target, in compressed form: row j's entries are
// [row_offsets[j], row_offsets[j + 1]), in the target's in-list order, each a
// source id and that edge's weight share. Index is the source id's type:
// 32 bits while the slot count is below 2^31.
template <typename Index>
struct SnapshotRows {
    Block<int64_t> row_offsets;  // slot_count + 1
    Block<Index> sources;        // one per entry
    Block<double> shares;        // one per entry
};

// Zero sources kept past the last entry: the gathers' look-ahead reads them.
inline constexpr size_t kSourcePadding = 256;

// A snapshot's arrays where they lie: what a graph file saves, and what a
// snapshot borrowed from a mapped file ranks.
struct SnapshotArrays {
    size_t slot_count = 0;
    int64_t node_count = 0;
    int64_t entry_count = 0;
    size_t dangling_count = 0;
    bool wide_ids = false;                    // sources are int64, else uint32
    bool negative_shares = false;             // Snapshot::negative_shares()
    const uint8_t* flags = nullptr;           // slot_count
    const int64_t* dangling_slots = nullptr;  // dangling_count, ascending
    const int64_t* row_offsets = nullptr;     // slot_count + 1
    const void* sources = nullptr;            // entry_count + kSourcePadding
    const double* shares = nullptr;           // entry_count
};

// What one column of a run ended with.
struct RunReport {
    int64_t iterations = 0;
    double change = 0.0;     // summed |change| of the last iteration; NaN when none ran
    double threshold = 0.0;  // node_count * tol
    bool converged = false;
};

// Called on the thread that started the run, about every `interval_s`
// seconds (at most once per iteration); returning false stops the run. It is
// told the last finished iteration (0 before the first) and the largest
// summed change of that iteration among the columns still running after it
// (NaN when one of them is NaN).
struct RunPoll {
    bool (*poll)(void* context, int64_t iteration, double change) = nullptr;
    void* context = nullptr;
    double interval_s = 0.1;
};

// When a run polls: at most once per check, and only once the interval has
// passed since the last poll (link analysis polls through it too).
class PollClock {
public:
    explicit PollClock(const RunPoll& poll) : poll_(poll), last_(std::chrono::steady_clock::now()) {}

    // True to go on; change() is asked only when the poll is due.
    template <typename Change>
    bool check(int64_t iteration, const Change& change) {
        if (poll_.poll == nullptr) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - last_).count() < poll_.interval_s) {
            return true;
        }
        const bool go_on = poll_.poll(poll_.context, iteration, change());
        last_ = std::chrono::steady_clock::now();
        return go_on;
    }

private:
    const RunPoll& poll_;
    std::chrono::steady_clock::time_point last_;
};

class Snapshot {
public:
    // Reads the store's records on `threads` threads (the calling one among
    // them). Throws std::bad_alloc, OutWeightSumError, std::system_error
    // (a thread could not be started) or std::invalid_argument (threads < 1).
    Snapshot(const GraphStore* store, int threads);
    // The same rows straight from edge columns: every position below
    // slot_count is a live slot, and a slot's out-list and in-list are its
    // edges in column order. A repeated (source, target) pair keeps the place
    // of its first occurrence and the weight of its last, as add_edge() does.
    // The columns are consumed: their pages are given back as the rows fill,
    // and they are left empty. Throws as the constructor above.
    Snapshot(EdgeColumns&& edges, size_t slot_count, int threads);
    // The rows of `arrays`, which it does not own: `keeper` does, and lives
    // as long as the snapshot. The caller has checked them (offsets ascending
    // from 0 to entry_count, sources below slot_count, the padding zero, the
    // dangling slots those flagged). Throws std::invalid_argument (threads < 1).
    Snapshot(const SnapshotArrays& arrays, std::shared_ptr<const void> keeper, int threads);
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    size_t slot_count() const noexcept { return slot_count_; }
    int64_t node_count() const noexcept { return node_count_; }
    int64_t entry_count() const noexcept { return entry_count_; }
    int threads() const noexcept { return threads_; }
    bool wide_ids() const noexcept { return keeper_ ? borrowed_.wide_ids : wide_ != nullptr; }
    // Native bytes the snapshot holds (rows, flags, dangling list).
    size_t nbytes() const noexcept;
    // Bytes a run of `columns` vectors allocates besides the snapshot.
    size_t run_nbytes(size_t columns) const noexcept;
    const uint8_t* flags() const noexcept { return keeper_ ? borrowed_.flags : flags_.get(); }
    // Whether some transition share is below 0.0 (an edge weighs less than
    // 0.0 where its source's sum is positive): the iteration then need not
    // contract L1 distances by alpha, and no error bound holds.
    bool negative_shares() const noexcept { return negative_shares_; }
    // Where the rows lie, owned or borrowed.
    SnapshotArrays arrays() const noexcept;

    // Ranks `columns` vectors side by side. Each of init, personalization and
    // dangling holds slot_count rows of `columns` values (row-major); `out`
    // receives the final scores in the same layout. Column c's scores equal
    // compute_pagerank's for column c's three arrays, on any thread count.
    // `reports` receives one report per column. Returns false when the poll
    // stopped the run (then `out` is unspecified). Throws std::bad_alloc or
    // std::system_error before any iteration when it cannot get its buffers
    // or threads.
    bool run(const double* init, const double* personalization, const double* dangling,
             double* out, size_t columns, double alpha, int64_t max_iter, double tol,
             const RunPoll& poll, RunReport* reports) const;

private:
    template <typename Index>
    void build(const GraphStore* store, SnapshotRows<Index>& rows);
    template <typename Index>
    void build(EdgeColumns& edges, SnapshotRows<Index>& rows);
    template <typename Index>
    void build_unweighted(EdgeColumns& edges, SnapshotRows<Index>& rows);
    template <typename FiniteWeights>
    void classify_slots(const double* out_sum, const int64_t* row_length, FiniteWeights&& finite_weights);
    template <typename Index>
    bool run_rows(const int64_t* row_offsets, const Index* sources, const double* shares, const double* init,
                  const double* personalization, const double* dangling, double* out,
                  size_t columns, double alpha, int64_t max_iter, double tol,
                  const RunPoll& poll, RunReport* reports) const;

    size_t slot_count_ = 0;
    int64_t node_count_ = 0;
    int64_t entry_count_ = 0;
    int threads_ = 1;
    bool negative_shares_ = false;
    Block<uint8_t> flags_;                         // kSlotLive | kSlotDangling per slot
    Block<int64_t> dangling_slots_;                // ascending
    size_t dangling_count_ = 0;
    std::unique_ptr<SnapshotRows<uint32_t>> narrow_;
    std::unique_ptr<SnapshotRows<int64_t>> wide_;
    // A borrowed snapshot's arrays and their owner (null for an owned one).
    SnapshotArrays borrowed_;
    std::shared_ptr<const void> keeper_;
};

}  // namespace norvane

#endif  // NORVANE_ENGINE_HPP
