// The prepared ranking engine.
//
// Bits: every sum is the kernel's sum, taken one term at a time in the
// kernel's order, through the arithmetic of pagerank_arithmetic.hpp. Threads
// only ever split independent sums: a row sum belongs to one thread, and the
// sums across slots (the dangling mass, the change) are each taken by one
// thread in ascending order. So the thread count never changes a result.
//
// Overlap: on more than one thread, an iteration is two phases. In the first,
// one thread takes the dangling mass of the current vector and another its
// change from the previous one (a batch spreads its columns' changes over
// several threads, a cache line of columns each), while the rest (and then those) compute
// the next vector's row sums, which need neither. In the second, every thread
// finishes its share of slots with the dangling mass. The change of iteration n
// is thus known only after iteration n + 1's row sums; if it met the threshold,
// those row sums are dropped and iteration n's vector is the result.
#include "engine.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "list_walks.hpp"
#include "pagerank_arithmetic.hpp"
#include "team.hpp"

namespace norvane {
namespace {

// Edge lists are scattered through the heap: a walk waits on one miss per
// edge, so each thread walks this many lists side by side.
constexpr int kWalks = 32;

// How many entries ahead the score an entry gathers is prefetched. The entry
// arrays are padded by as many, so the look-ahead never reads past them.
constexpr size_t kPrefetchAhead = 256;
// A batch gathers a line or two per entry, so fewer entries ahead keep as
// many lines in flight (at most kPrefetchAhead).
constexpr size_t kBatchPrefetchAhead = 32;
// Below this many slots a single vector stays in a core's second-level cache
// and is not prefetched.
constexpr size_t kPrefetchMinSlots = size_t(1) << 17;

// Columns of a batch per cache line.
constexpr size_t kLineColumns = 8;

// Row chunks handed out per thread in the row-sum phase; the threads that took
// the sequential sums first pick up what the others left.
constexpr size_t kChunksPerThread = 16;

// Slots per unit of work while the out-weight sums are taken.
constexpr size_t kSlotChunk = 2048;

// Entries or slots a building thread is given at least.
constexpr size_t kMinTeamWork = size_t(1) << 14;

// Edges of the columns read between two barriers while rows are filled.
constexpr size_t kColumnBlock = size_t(1) << 20;

// Threads for `work` entries or slots of building: one per kMinTeamWork at
// most, so that a small graph does not start threads it has nothing for.
inline int team_for(int threads, size_t work) {
    const size_t most = work / kMinTeamWork + 1;
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), most));
}

// Hands the whole pages of a block of memory that will not be read again
// back to the system (they read as zeros if touched).
inline void give_back(const void* begin, size_t bytes) noexcept {
    constexpr uintptr_t kPage = 4096;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(begin) + bytes) & ~(kPage - 1);
    if (to > from) {
        madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
}

// The first row whose entries start at or after `entry` (rows by entry count).
inline size_t row_at_entry(const int64_t* row_offsets, size_t n_rows, int64_t entry) {
    return static_cast<size_t>(std::lower_bound(row_offsets, row_offsets + n_rows, entry) - row_offsets);
}

// Rows [first, last) of part t of n_parts: those whose entries start in the
// part's equal share of the n_entries entries (the last part ends at n_rows).
inline std::pair<size_t, size_t> rows_of_part(const int64_t* row_offsets, size_t n_rows, size_t n_entries,
                                              int n_parts, int t) {
    auto row_at_share = [&](int part) {
        return row_at_entry(row_offsets, n_rows, static_cast<int64_t>(share_begin(n_entries, n_parts, part)));
    };
    return {row_at_share(t), t + 1 == n_parts ? n_rows : row_at_share(t + 1)};
}

// ---------------------------------------------------------------- building

inline const NodeRecord* slot_record(const GraphStore* store, size_t slot) {
    return (*store->node_slots)[slot];
}

// Out-weight sums and row lengths of slots [begin, end), each list summed in
// its own order from 0.0.
void sum_out_weights(const GraphStore* store, size_t begin, size_t end, double* out_sum,
                     int64_t* row_length, uint8_t* flags) {
    size_t next_slot = begin;
    auto start = [&](OutSumWalk& walk) -> bool {
        while (next_slot < end) {
            const size_t i = next_slot++;
            const NodeRecord* node = slot_record(store, i);
            out_sum[i] = 0.0;
            if (node == nullptr) {
                row_length[i] = 0;
                flags[i] = 0;
                continue;
            }
            flags[i] = kSlotLive;
            row_length[i] = node->in_degree;
            if (node->out_edges != nullptr) {
                walk = OutSumWalk{node->out_edges, 0.0, i};
                return true;
            }
        }
        return false;
    };
    sum_out_lists<kWalks>(start, [&](size_t slot, double sum) { out_sum[slot] = sum; });
}

// Entries of rows [begin, end): each row's in-list in order, cut at its
// length; a list shorter than its length leaves entries of source 0 with
// share 0.0, as the kernel's zero-filled rows do. Returns whether a share
// it wrote is below 0.0.
template <typename Index>
bool fill_rows(const GraphStore* store, size_t begin, size_t end, const int64_t* row_offsets,
               const double* out_sum, Index* sources, double* shares) {
    struct Walk {
        const EdgeRecord* edge;
        int64_t entry;
        int64_t end;
    };
    size_t next_row = begin;
    bool negative = false;

    auto pad = [&](int64_t from, int64_t to) {
        for (int64_t k = from; k < to; ++k) {
            sources[k] = 0;
            shares[k] = 0.0;
        }
    };
    auto start = [&](Walk& walk) -> bool {
        while (next_row < end) {
            const size_t j = next_row++;
            const int64_t first = row_offsets[j];
            const int64_t last = row_offsets[j + 1];
            if (first == last) {
                continue;
            }
            const EdgeRecord* edge = slot_record(store, j)->in_edges;
            if (edge == nullptr) {
                pad(first, last);
                continue;
            }
            walk = Walk{edge, first, last};
            return true;
        }
        return false;
    };

    walk_side_by_side<kWalks, Walk>(start, [&](Walk& walk) {
        const EdgeRecord* edge = walk.edge;
        const int64_t source = edge->source;
        sources[walk.entry] = static_cast<Index>(source);
        const double share = weight_share(edge->weight, out_sum[source]);
        shares[walk.entry] = share;
        negative |= share < 0.0;
        ++walk.entry;
        walk.edge = edge->next_in;
        if (walk.edge != nullptr && walk.entry != walk.end) {
            prefetch_in_edge(walk.edge);
            return true;
        }
        pad(walk.entry, walk.end);
        return false;
    });
    return negative;
}

// ---------------------------------------------------------------- iterating

// Column count: fixed at compile time for the common batch widths (so a
// slot's K partial sums stay in registers), or kAnyWidth for the rest.
constexpr int kAnyWidth = 0;

// With it, whether a single vector's gathers are prefetched: not when the
// vector stays in a core's second-level cache anyway.
template <int KC>
struct Width {
    Width(size_t, size_t n_slots) : prefetch(n_slots >= kPrefetchMinSlots) {}
    static constexpr size_t value = static_cast<size_t>(KC);
    size_t operator()() const { return value; }
    bool prefetch;
};

template <>
struct Width<kAnyWidth> {
    Width(size_t k, size_t n_slots) : value(k), prefetch(n_slots >= kPrefetchMinSlots) {}
    size_t value;
    size_t operator()() const { return value; }
    bool prefetch;
};

template <typename Index>
struct RowView {
    const int64_t* row_offsets;
    const Index* sources;
    const double* shares;
};

// Row j's K sums into acc[0 .. K): each column its own sum over the row's
// entries in order. The partial sums live in a local array, which the
// compiler keeps in registers for a fixed width (acc may alias the scores).
template <typename Index, int KC>
inline void row_sums(const RowView<Index>& rows, size_t j, const double* score, Width<KC> width,
                     double* acc) {
    const size_t k_cols = width();
    const int64_t first = rows.row_offsets[j];
    const int64_t last = rows.row_offsets[j + 1];
    if constexpr (KC == 1) {
        double s = 0.0;
        if (width.prefetch) {
            // Into the second-level cache: the vector mostly fits there, and a
            // first-level prefetch would hold a fill buffer for each of them.
            for (int64_t k = first; k < last; ++k) {
                __builtin_prefetch(score + rows.sources[k + kPrefetchAhead], 0, 2);
                s = add_row_term(s, score[rows.sources[k]], rows.shares[k]);
            }
        } else {
            for (int64_t k = first; k < last; ++k) {
                s = add_row_term(s, score[rows.sources[k]], rows.shares[k]);
            }
        }
        acc[0] = s;
    } else {
        constexpr size_t kLocal = KC == kAnyWidth ? 16 : static_cast<size_t>(KC);
        for (size_t c0 = 0; c0 < k_cols; c0 += kLocal) {
            const size_t n_local = k_cols - c0 < kLocal ? k_cols - c0 : kLocal;
            double local[kLocal];
            for (size_t c = 0; c < kLocal; ++c) {
                local[c] = 0.0;
            }
            for (int64_t k = first; k < last; ++k) {
                const double* ahead =
                    score + static_cast<size_t>(rows.sources[k + kBatchPrefetchAhead]) * k_cols + c0;
                __builtin_prefetch(ahead);
                if (n_local * sizeof(double) > 64) {
                    __builtin_prefetch(ahead + n_local - 1);
                }
                const double* gathered = score + static_cast<size_t>(rows.sources[k]) * k_cols + c0;
                const double share = rows.shares[k];
                if constexpr (KC != kAnyWidth) {
#pragma GCC unroll 16
                    for (size_t c = 0; c < kLocal; ++c) {
                        local[c] = add_row_term(local[c], gathered[c], share);
                    }
                } else {
                    for (size_t c = 0; c < n_local; ++c) {
                        local[c] = add_row_term(local[c], gathered[c], share);
                    }
                }
            }
            for (size_t c = 0; c < n_local; ++c) {
                acc[c0 + c] = local[c];
            }
        }
    }
}

// The inputs of one run, shared by its threads.
struct RunInputs {
    const double* init;
    const double* personalization;
    const double* dangling;
    double* out;
    size_t columns;
    double alpha;
    int64_t max_iter;
    double threshold;
};

// What a poll is told of an iteration's change: the largest among the columns
// still running, NaN when one of them is NaN.
double running_change(const double* change, const char* done, size_t k_cols) {
    double largest = -std::numeric_limits<double>::infinity();
    for (size_t c = 0; c < k_cols; ++c) {
        if (done[c]) {
            continue;
        }
        if (std::isnan(change[c])) {
            return change[c];
        }
        largest = std::max(largest, change[c]);
    }
    return largest;
}

void copy_column(const double* from, double* to, size_t begin, size_t end, size_t k_cols, size_t c) {
    for (size_t j = begin; j < end; ++j) {
        to[j * k_cols + c] = from[j * k_cols + c];
    }
}

// Per-column values of a run: a fixed-size local array for a fixed width (so
// they stay in registers), a vector otherwise.
template <typename T, int KC>
struct ColumnValues {
    explicit ColumnValues(size_t, T fill = T()) { values.fill(fill); }
    std::array<T, static_cast<size_t>(KC)> values;
    T& operator[](size_t c) { return values[c]; }
    const T& operator[](size_t c) const { return values[c]; }
    T* data() { return values.data(); }
};

template <typename T>
struct ColumnValues<T, kAnyWidth> {
    explicit ColumnValues(size_t k_cols, T fill = T()) : values(k_cols, fill) {}
    std::vector<T> values;
    T& operator[](size_t c) { return values[c]; }
    const T& operator[](size_t c) const { return values[c]; }
    T* data() { return values.data(); }
};

// One thread: each iteration is one ascending pass that takes the row sums,
// updates the slots, and gathers the change and the next dangling mass, as
// compute_pagerank does.
template <typename Index, int KC>
bool iterate_alone(const RowView<Index>& rows, size_t n_slots, const uint8_t* flags,
                   const int64_t* dangling_slots, size_t n_dangling, const RunInputs& in,
                   double* score, double* next, const RunPoll& poll, RunReport* reports) {
    const Width<KC> width(in.columns, n_slots);
    const size_t k_cols = width();
    std::vector<double> acc(k_cols);
    ColumnValues<double, KC> dangling_sum(k_cols, 0.0);
    std::vector<char> done(k_cols, 0);
    size_t n_active = k_cols;

    for (size_t d = 0; d < n_dangling; ++d) {
        const double* row = score + static_cast<size_t>(dangling_slots[d]) * k_cols;
        for (size_t c = 0; c < k_cols; ++c) {
            dangling_sum[c] = add_slot_term(dangling_sum[c], row[c]);
        }
    }
    PollClock clock(poll);
    for (int64_t iteration = 1;; ++iteration) {
        ColumnValues<IterationShares, KC> shares(k_cols);
        ColumnValues<double, KC> change(k_cols, 0.0);
        ColumnValues<double, KC> next_dangling(k_cols, 0.0);
        for (size_t c = 0; c < k_cols; ++c) {
            shares[c] = iteration_shares(in.alpha, dangling_sum[c]);
        }
        auto finish = [&](size_t j, const double* sums) {
            const double* old_row = score + j * k_cols;
            double* new_row = next + j * k_cols;
            const uint8_t flag = flags[j];
            if (flag & kSlotLive) {
                const double* pers = in.personalization + j * k_cols;
                const double* dang = in.dangling + j * k_cols;
                // Adding +0.0 for a slot that is not dangling leaves the sum as
                // it is (a sum from +0.0 is never -0.0), and spares a branch
                // on the flag that the predictor would miss.
                const bool dangling = (flag & kSlotDangling) != 0;
                for (size_t c = 0; c < k_cols; ++c) {
                    const double updated = update_slot(shares[c], sums[c], pers[c], dang[c]);
                    new_row[c] = updated;
                    change[c] = add_slot_term(change[c], change_term(updated, old_row[c]));
                    next_dangling[c] = add_slot_term(next_dangling[c], dangling ? updated : 0.0);
                }
            } else {
                for (size_t c = 0; c < k_cols; ++c) {
                    new_row[c] = 0.0;
                    change[c] = add_slot_term(change[c], change_term(0.0, old_row[c]));
                }
            }
        };
        double* const a = acc.data();
        for (size_t j = 0; j < n_slots; ++j) {
            row_sums<Index, KC>(rows, j, score, width, a);
            finish(j, a);
        }
        std::swap(score, next);
        for (size_t c = 0; c < k_cols; ++c) {
            if (done[c]) {
                continue;
            }
            reports[c].iterations = iteration;
            reports[c].change = change[c];
            if (converged(in.threshold, change[c]) || iteration >= in.max_iter) {
                // Later passes overwrite this column's buffer; keep its result now.
                copy_column(score, in.out, 0, n_slots, k_cols, c);
                done[c] = 1;
                --n_active;
            }
        }
        if (n_active == 0) {
            return true;
        }
        dangling_sum = next_dangling;
        if (!clock.check(iteration, [&] { return running_change(change.data(), done.data(), k_cols); })) {
            return false;
        }
    }
}

// What the threads of one run share.
struct TeamState {
    explicit TeamState(int n_threads) : barrier(n_threads) {}

    SpinBarrier barrier;
    std::atomic<size_t> next_chunk[2] = {0, 0};  // by iteration parity
    std::atomic<bool> stop{false};
    std::vector<double> dangling_sum;  // of the current vector, by the first thread
    // Per column, by the change thread that sums the column's line:
    std::vector<double> change;        // current against previous
    std::vector<char> done;
    std::vector<char> newly_done;      // ended with the current vector
    std::atomic<size_t> n_active{0};
};

template <typename Index, int KC>
void iterate_member(int t, int n_threads, TeamState& team, const RowView<Index>& rows,
                    size_t n_slots, const uint8_t* flags, const int64_t* dangling_slots,
                    size_t n_dangling, const std::vector<size_t>& chunk_rows,
                    const RunInputs& in, double* buffers[3], const RunPoll& poll,
                    RunReport* reports, IterationShares* shares, double* acc) {
    const Width<KC> width(in.columns, n_slots);
    const size_t k_cols = width();
    const size_t slot_begin = share_begin(n_slots, n_threads, t);
    const size_t slot_end = share_begin(n_slots, n_threads, t + 1);
    const size_t n_chunks = chunk_rows.size() - 1;
    const size_t n_groups = (k_cols + kLineColumns - 1) / kLineColumns;
    const int n_change_threads =
        static_cast<int>(std::min<size_t>(n_groups, static_cast<size_t>(n_threads - 1)));
    double* previous = buffers[1];
    double* score = buffers[0];
    double* next = buffers[2];
    PollClock clock(poll);
    // The last finished iteration as the first thread polls it: the change
    // threads overwrite team.change while it polls.
    int64_t polled_iteration = 0;
    double polled_change = std::numeric_limits<double>::quiet_NaN();

    std::memcpy(score + slot_begin * k_cols, in.init + slot_begin * k_cols,
                (slot_end - slot_begin) * k_cols * sizeof(double));
    team.barrier.arrive_and_wait();

    for (int64_t n = 0;; ++n) {
        // Phase one: iteration n + 1's row sums, beside the sums over the
        // slots of vector n (which n + 1 needs only in phase two).
        const bool more = n < in.max_iter;
        if (t == 0 && more) {
            for (size_t c = 0; c < k_cols; ++c) {
                team.dangling_sum[c] = 0.0;
            }
            for (size_t d = 0; d < n_dangling; ++d) {
                const double* row = score + static_cast<size_t>(dangling_slots[d]) * k_cols;
                for (size_t c = 0; c < k_cols; ++c) {
                    team.dangling_sum[c] = add_slot_term(team.dangling_sum[c], row[c]);
                }
            }
        }
        // Polled also in the last pass (which only sums the change), so that
        // iteration max_iter - 1 is told as well.
        if (t == 0 && !clock.check(polled_iteration, [&] { return polled_change; })) {
            team.stop.store(true, std::memory_order_relaxed);
        }
        // The change of each column is its own sum; columns go to the change
        // threads a cache line (8 columns) at a time, each line summed over
        // the slots in ascending order by one thread.
        if (n > 0 && t >= 1 && t <= n_change_threads) {
            for (size_t group = static_cast<size_t>(t - 1); group < n_groups;
                 group += static_cast<size_t>(n_change_threads)) {
                const size_t c0 = group * kLineColumns;
                const size_t n_group = k_cols - c0 < kLineColumns ? k_cols - c0 : kLineColumns;
                double sums[kLineColumns] = {};
                for (size_t j = 0; j < n_slots; ++j) {
                    const double* new_row = score + j * k_cols + c0;
                    const double* old_row = previous + j * k_cols + c0;
                    if constexpr (KC != kAnyWidth && KC < static_cast<int>(kLineColumns)) {
                        for (size_t c = 0; c < static_cast<size_t>(KC); ++c) {
                            sums[c] = add_slot_term(sums[c], change_term(new_row[c], old_row[c]));
                        }
                    } else {
                        for (size_t c = 0; c < n_group; ++c) {
                            sums[c] = add_slot_term(sums[c], change_term(new_row[c], old_row[c]));
                        }
                    }
                }
                for (size_t c = c0; c < c0 + n_group; ++c) {
                    team.change[c] = sums[c - c0];
                    team.newly_done[c] = 0;
                    if (team.done[c]) {
                        continue;
                    }
                    reports[c].iterations = n;
                    reports[c].change = team.change[c];
                    if (converged(in.threshold, team.change[c]) || n >= in.max_iter) {
                        team.done[c] = 1;
                        team.newly_done[c] = 1;
                        team.n_active.fetch_sub(1, std::memory_order_relaxed);
                    }
                }
            }
        }
        if (more) {
            std::atomic<size_t>& counter = team.next_chunk[n & 1];
            for (size_t chunk; (chunk = counter.fetch_add(1, std::memory_order_relaxed)) < n_chunks;) {
                for (size_t j = chunk_rows[chunk]; j < chunk_rows[chunk + 1]; ++j) {
                    if constexpr (KC == 1) {
                        row_sums<Index, KC>(rows, j, score, width, next + j);
                    } else {
                        row_sums<Index, KC>(rows, j, score, width, acc);
                        std::memcpy(next + j * k_cols, acc, k_cols * sizeof(double));
                    }
                }
            }
        }
        team.barrier.arrive_and_wait();

        // Phase two: keep the columns that ended with vector n, then finish
        // vector n + 1 from its row sums and the dangling mass.
        if (team.stop.load(std::memory_order_relaxed)) {
            return;
        }
        for (size_t c = 0; c < k_cols; ++c) {
            if (team.newly_done[c]) {
                copy_column(score, in.out, slot_begin, slot_end, k_cols, c);
            }
        }
        if (team.n_active.load(std::memory_order_relaxed) == 0) {
            return;
        }
        if (t == 0 && n > 0 && poll.poll != nullptr) {
            polled_iteration = n;
            polled_change = running_change(team.change.data(), team.done.data(), k_cols);
        }
        for (size_t c = 0; c < k_cols; ++c) {
            shares[c] = iteration_shares(in.alpha, team.dangling_sum[c]);
        }
        for (size_t j = slot_begin; j < slot_end; ++j) {
            double* new_row = next + j * k_cols;
            if (flags[j] & kSlotLive) {
                const double* pers = in.personalization + j * k_cols;
                const double* dang = in.dangling + j * k_cols;
                for (size_t c = 0; c < k_cols; ++c) {
                    new_row[c] = update_slot(shares[c], new_row[c], pers[c], dang[c]);
                }
            } else {
                for (size_t c = 0; c < k_cols; ++c) {
                    new_row[c] = 0.0;
                }
            }
        }
        if (t == 0) {
            team.next_chunk[(n + 1) & 1].store(0, std::memory_order_relaxed);
        }
        team.barrier.arrive_and_wait();
        double* const oldest = previous;
        previous = score;
        score = next;
        next = oldest;
    }
}

}  // namespace

// ---------------------------------------------------------------- Snapshot

Snapshot::Snapshot(const GraphStore* store, int threads) {
    if (threads < 1) {
        throw std::invalid_argument("threads must be at least 1");
    }
    threads_ = threads;
    slot_count_ = store->node_slots->size();
    node_count_ = store->node_count;
    if (slot_count_ < (size_t(1) << 31)) {
        narrow_ = std::make_unique<SnapshotRows<uint32_t>>();
        build(store, *narrow_);
    } else {
        wide_ = std::make_unique<SnapshotRows<int64_t>>();
        build(store, *wide_);
    }
}

template <typename Index>
void Snapshot::build(const GraphStore* store, SnapshotRows<Index>& rows) {
    const size_t n_slots = slot_count_;
    const int n_threads = threads_;
    flags_ = allocate_lines<uint8_t>(n_slots);
    rows.row_offsets = allocate_lines<int64_t>(n_slots + 1);
    Block<double> out_sum = allocate_lines<double>(n_slots);
    int64_t* const row_offsets = rows.row_offsets.get();
    // Row lengths go one place up, so that the prefix sums land in place.
    int64_t* const row_length = row_offsets + 1;
    row_offsets[0] = 0;

    std::atomic<size_t> next_chunk{0};
    const size_t n_slot_chunks = (n_slots + kSlotChunk - 1) / kSlotChunk;
    run_team(std::max<int>(1, static_cast<int>(std::min<size_t>(size_t(n_threads), n_slot_chunks))), [&](int) {
        for (size_t chunk; (chunk = next_chunk.fetch_add(1, std::memory_order_relaxed)) < n_slot_chunks;) {
            const size_t begin = chunk * kSlotChunk;
            sum_out_weights(store, begin, std::min(n_slots, begin + kSlotChunk), out_sum.get(),
                            row_length, flags_.get());
        }
    });

    classify_slots(out_sum.get(), row_length, [store](size_t slot) {
        for (const EdgeRecord* edge = slot_record(store, slot)->out_edges; edge != nullptr;
             edge = edge->next_out) {
            if (!std::isfinite(edge->weight)) {
                return false;
            }
        }
        return true;
    });
    for (size_t i = 0; i < n_slots; ++i) {
        row_offsets[i + 1] += row_offsets[i];
    }
    entry_count_ = row_offsets[n_slots];

    const size_t n_entries = static_cast<size_t>(entry_count_);
    rows.sources = allocate_lines<Index>(n_entries + kPrefetchAhead);
    rows.shares = allocate_lines<double>(n_entries);
    std::fill(rows.sources.get() + n_entries, rows.sources.get() + n_entries + kPrefetchAhead, Index(0));
    const int n_fillers = team_for(n_threads, n_entries);
    std::vector<char> negative(static_cast<size_t>(n_fillers), 0);
    run_team(n_fillers, [&](int t) {
        const auto [begin, end] = rows_of_part(row_offsets, n_slots, n_entries, n_fillers, t);
        negative[static_cast<size_t>(t)] =
            fill_rows(store, begin, end, row_offsets, out_sum.get(), rows.sources.get(), rows.shares.get());
    });
    negative_shares_ = std::find(negative.begin(), negative.end(), 1) != negative.end();
}

// Flags the live slots whose out-weight sum is exactly 0.0 dangling and lists
// them, after refusing the lowest live slot whose sum no share can be divided
// by: below 0.0, or infinite while finite_weights(slot) says that every weight
// of its list is finite (an overflow). A row length below 0 is a row the
// kernel could not allocate either.
template <typename FiniteWeights>
void Snapshot::classify_slots(const double* out_sum, const int64_t* row_length,
                              FiniteWeights&& finite_weights) {
    const size_t n_slots = slot_count_;
    size_t n_dangling = 0;
    for (size_t i = 0; i < n_slots; ++i) {
        if (!(flags_[i] & kSlotLive)) {
            continue;
        }
        if (out_weight_negative(out_sum[i])) {
            throw NegativeOutWeightSum(static_cast<int64_t>(i));
        }
        if (std::isinf(out_sum[i]) && finite_weights(i)) {
            throw OutWeightSumOverflow(static_cast<int64_t>(i));
        }
        if (row_length != nullptr && row_length[i] < 0) {
            throw std::bad_alloc();
        }
        if (out_weight_dangling(out_sum[i])) {
            flags_[i] |= kSlotDangling;
            ++n_dangling;
        }
    }
    dangling_slots_ = allocate_block<int64_t>(n_dangling);
    dangling_count_ = n_dangling;
    for (size_t i = 0, d = 0; i < n_slots; ++i) {
        if (flags_[i] & kSlotDangling) {
            dangling_slots_[d++] = static_cast<int64_t>(i);
        }
    }
}

Snapshot::Snapshot(EdgeColumns&& edges, size_t slot_count, int threads) {
    if (threads < 1) {
        throw std::invalid_argument("threads must be at least 1");
    }
    threads_ = threads;
    slot_count_ = slot_count;
    node_count_ = static_cast<int64_t>(slot_count);
    EdgeColumns consumed;
    std::swap(consumed, edges);
    // Weighted repeats are merged first, on one thread: the out-weight sums
    // walk the merged columns. Unweighted ones drop out of the rows, on all.
    auto build_rows = [&](auto& rows) {
        if (!consumed.weighted) {
            build_unweighted(consumed, rows);
            return;
        }
        if (consumed.size() >= EdgeColumns::kLimit || slot_count_ >= EdgeColumns::kLimit) {
            throw std::bad_alloc();
        }
        consumed.merge_repeats(slot_count_);
        build(consumed, rows);
    };
    if (slot_count_ < (size_t(1) << 31)) {
        narrow_ = std::make_unique<SnapshotRows<uint32_t>>();
        build_rows(*narrow_);
    } else {
        wide_ = std::make_unique<SnapshotRows<int64_t>>();
        build_rows(*wide_);
    }
}

namespace {

// Drops the repeated sources of one row, entries [first, last) of `sources`,
// keeping each first occurrence in order, written from `write` on; returns
// where the kept entries end. `table` has room for twice the longest row
// (a power of two) and is all zeros on entry and on return.
template <typename Index>
int64_t drop_repeats(Index* sources, int64_t first, int64_t last, int64_t write, uint64_t* table,
                     size_t table_size) {
    const size_t length = static_cast<size_t>(last - first);
    if (length <= 8) {
        const int64_t row_start = write;
        for (int64_t k = first; k < last; ++k) {
            const Index s = sources[k];
            bool seen = false;
            for (int64_t m = row_start; m < write && !seen; ++m) {
                seen = sources[m] == s;
            }
            if (!seen) {
                sources[write++] = s;
            }
        }
        return write;
    }
    size_t size = std::bit_ceil(2 * length);
    size = size < table_size ? size : table_size;
    const size_t mask = size - 1;
    for (int64_t k = first; k < last; ++k) {
        const Index s = sources[k];
        const uint64_t key = static_cast<uint64_t>(s) + 1;
        size_t i = static_cast<size_t>(mix64(key)) & mask;
        while (table[i] != 0 && table[i] != key) {
            i = (i + 1) & mask;
        }
        if (table[i] == 0) {
            table[i] = key;
            sources[write++] = s;
        }
    }
    std::memset(table, 0, size * sizeof(uint64_t));
    return write;
}

}  // namespace

// Unweighted columns: the rows are sorted out first, repeats and all; each
// thread then drops the repeats of its own rows (a row's first occurrence of
// a source is the pair's first occurrence), counts the out-degrees of what
// is left, and the kept entries close up. An out-weight sum of ones, each
// added to 0.0 in turn, is the count itself, so no per-source order is needed.
template <typename Index>
void Snapshot::build_unweighted(EdgeColumns& edges, SnapshotRows<Index>& rows) {
    const size_t n_slots = slot_count_;
    const size_t n_raw = edges.size();
    const uint32_t* const source = edges.source.data();
    const uint32_t* const target = edges.target.data();
    const int n_threads = team_for(threads_, n_raw + n_slots);

    flags_ = allocate_lines<uint8_t>(n_slots);
    std::memset(flags_.get(), kSlotLive, n_slots);
    rows.row_offsets = allocate_lines<int64_t>(n_slots + 1);
    int64_t* const row_offsets = rows.row_offsets.get();
    std::memset(row_offsets, 0, (n_slots + 1) * sizeof(int64_t));
    Block<int64_t> out_degree = allocate_lines<int64_t>(n_slots);
    std::memset(out_degree.get(), 0, n_slots * sizeof(int64_t));
    run_team(n_threads, [&](int t) {
        const size_t end = share_begin(n_raw, n_threads, t + 1);
        for (size_t i = share_begin(n_raw, n_threads, t); i < end; ++i) {
            std::atomic_ref<int64_t>(row_offsets[target[i] + 1]).fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (size_t j = 0; j < n_slots; ++j) {
        row_offsets[j + 1] += row_offsets[j];
    }

    // The rows of each thread, by raw entries, and where they start.
    std::vector<size_t> first_row(static_cast<size_t>(n_threads) + 1);
    std::vector<int64_t> first_entry(static_cast<size_t>(n_threads) + 1);
    for (int t = 0; t <= n_threads; ++t) {
        first_row[t] = t == n_threads ? n_slots
                                      : row_at_entry(row_offsets, n_slots,
                                                     static_cast<int64_t>(share_begin(n_raw, n_threads, t)));
        first_entry[t] = row_offsets[first_row[t]];
    }
    std::vector<int64_t> kept_end(static_cast<size_t>(n_threads));
    // Each thread's table has room for twice its longest row: a hub's row
    // costs only the thread that owns it.
    std::vector<Block<uint64_t>> tables(static_cast<size_t>(n_threads));
    std::vector<size_t> table_sizes(static_cast<size_t>(n_threads));
    for (int t = 0; t < n_threads; ++t) {
        size_t longest = 8;
        for (size_t j = first_row[t]; j < first_row[t + 1]; ++j) {
            longest = std::max(longest, static_cast<size_t>(row_offsets[j + 1] - row_offsets[j]));
        }
        table_sizes[t] = std::bit_ceil(2 * longest);
        tables[t] = allocate_block<uint64_t>(table_sizes[t], true);
    }

    rows.sources = allocate_lines<Index>(n_raw + kPrefetchAhead);
    Index* const sources = rows.sources.get();
    Block<int64_t> cursor = allocate_lines<int64_t>(n_slots);
    std::memcpy(cursor.get(), row_offsets, n_slots * sizeof(int64_t));
    const size_t n_blocks = (n_raw + kColumnBlock - 1) / kColumnBlock;
    SpinBarrier barrier(n_threads);
    run_team(n_threads, [&](int t) {
        const size_t first = first_row[t];
        const size_t span = first_row[t + 1] - first;
        for (size_t block = 0; block < n_blocks; ++block) {
            const size_t end = std::min(n_raw, (block + 1) * kColumnBlock);
            for (size_t i = block * kColumnBlock; i < end; ++i) {
                const size_t j = target[i];
                if (j - first < span) {
                    sources[cursor[j]++] = static_cast<Index>(source[i]);
                }
            }
            barrier.arrive_and_wait();
            if (t == 0) {
                const size_t begin = block * kColumnBlock;
                give_back(target + begin, (end - begin) * sizeof(uint32_t));
                give_back(source + begin, (end - begin) * sizeof(uint32_t));
            }
        }
        // Row j's raw entries end at row_offsets[j + 1], which then takes the
        // row's kept length: only this thread reads or writes it.
        uint64_t* const table = tables[t].get();
        const size_t table_size = table_sizes[t];
        int64_t write = first_entry[t];
        int64_t raw_first = first_entry[t];
        for (size_t j = first; j < first + span; ++j) {
            const int64_t raw_last = row_offsets[j + 1];
            const int64_t row_start = write;
            write = drop_repeats(sources, raw_first, raw_last, write, table, table_size);
            for (int64_t k = row_start; k < write; ++k) {
                std::atomic_ref<int64_t>(out_degree[sources[k]]).fetch_add(1, std::memory_order_relaxed);
            }
            row_offsets[j + 1] = write - row_start;
            raw_first = raw_last;
        }
        kept_end[t] = write;
    });
    tables.clear();
    cursor.reset();

    // Close up: each thread's kept entries move down behind the previous
    // thread's, in order, so no move overwrites entries still to be moved.
    int64_t n_entries = 0;
    for (int t = 0; t < n_threads; ++t) {
        const int64_t kept = kept_end[t] - first_entry[t];
        if (first_entry[t] != n_entries && kept > 0) {
            std::memmove(sources + n_entries, sources + first_entry[t], static_cast<size_t>(kept) * sizeof(Index));
        }
        n_entries += kept;
    }
    row_offsets[0] = 0;
    for (size_t j = 0; j < n_slots; ++j) {
        row_offsets[j + 1] += row_offsets[j];
    }
    entry_count_ = n_entries;
    const size_t n_kept = static_cast<size_t>(n_entries);
    std::fill(sources + n_kept, sources + n_kept + kPrefetchAhead, Index(0));
    give_back(sources + n_kept + kPrefetchAhead, (n_raw - n_kept) * sizeof(Index));

    Block<double> out_sum = allocate_lines<double>(n_slots);
    for (size_t i = 0; i < n_slots; ++i) {
        out_sum[i] = static_cast<double>(out_degree[i]);
    }
    out_degree.reset();
    // Counts are never below 0.0 nor infinite.
    classify_slots(out_sum.get(), nullptr, [](size_t) { return true; });
    rows.shares = allocate_lines<double>(n_kept);
    double* const shares = rows.shares.get();
    const int n_fillers = team_for(threads_, n_kept);
    run_team(n_fillers, [&](int t) {
        const size_t end = share_begin(n_kept, n_fillers, t + 1);
        for (size_t k = share_begin(n_kept, n_fillers, t); k < end; ++k) {
            shares[k] = weight_share(1.0, out_sum[sources[k]]);
        }
    });
}

// From columns: a counting sort by target. Each pass splits the work so that
// no two threads write one value: the degrees are counted with atomic
// increments (integers: any order gives the same count), a weighted source's
// out-weight sum is taken by the one thread that owns its slot range, walking
// the columns in order, and a row is filled by the one thread that owns it,
// also walking the columns in order, so that its entries keep column order.
template <typename Index>
void Snapshot::build(EdgeColumns& edges, SnapshotRows<Index>& rows) {
    const size_t n_slots = slot_count_;
    const size_t n_edges = edges.size();
    const uint32_t* const source = edges.source.data();
    const uint32_t* const target = edges.target.data();
    const double* const weight = edges.weighted ? edges.weight.data() : nullptr;
    const int n_threads = team_for(threads_, n_edges + n_slots);

    flags_ = allocate_lines<uint8_t>(n_slots);
    std::memset(flags_.get(), kSlotLive, n_slots);
    rows.row_offsets = allocate_lines<int64_t>(n_slots + 1);
    int64_t* const row_offsets = rows.row_offsets.get();
    int64_t* const row_length = row_offsets + 1;
    std::memset(row_offsets, 0, (n_slots + 1) * sizeof(int64_t));
    Block<double> out_sum = allocate_lines<double>(n_slots);
    Block<int64_t> out_degree;
    if (weight == nullptr) {
        out_degree = allocate_lines<int64_t>(n_slots);
        std::memset(out_degree.get(), 0, n_slots * sizeof(int64_t));
    }
    run_team(n_threads, [&](int t) {
        const size_t end = share_begin(n_edges, n_threads, t + 1);
        for (size_t i = share_begin(n_edges, n_threads, t); i < end; ++i) {
            std::atomic_ref<int64_t>(row_length[target[i]]).fetch_add(1, std::memory_order_relaxed);
            if (weight == nullptr) {
                std::atomic_ref<int64_t>(out_degree[source[i]]).fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    if (weight == nullptr) {
        // A sum of ones, one at a time from 0.0, is the count itself.
        for (size_t i = 0; i < n_slots; ++i) {
            out_sum[i] = static_cast<double>(out_degree[i]);
        }
        out_degree.reset();
    } else {
        run_team(n_threads, [&](int t) {
            const size_t first = share_begin(n_slots, n_threads, t);
            const size_t span = share_begin(n_slots, n_threads, t + 1) - first;
            for (size_t i = first; i < first + span; ++i) {
                out_sum[i] = 0.0;
            }
            for (size_t i = 0; i < n_edges; ++i) {
                const size_t s = source[i];
                if (s - first < span) {
                    out_sum[s] = add_out_weight(out_sum[s], weight[i]);
                }
            }
        });
    }

    // Which sources have a weight that is not finite: looked for only when
    // some sum is infinite.
    Block<uint8_t> nonfinite;
    classify_slots(out_sum.get(), row_length, [&](size_t slot) {
        if (!nonfinite) {
            nonfinite = allocate_block<uint8_t>(n_slots, true);
            for (size_t i = 0; i < n_edges; ++i) {
                nonfinite[source[i]] |= !std::isfinite(weight[i]);
            }
        }
        return nonfinite[slot] == 0;
    });
    nonfinite.reset();
    for (size_t i = 0; i < n_slots; ++i) {
        row_offsets[i + 1] += row_offsets[i];
    }
    entry_count_ = row_offsets[n_slots];

    rows.sources = allocate_lines<Index>(n_edges + kPrefetchAhead);
    rows.shares = allocate_lines<double>(n_edges);
    Index* const sources = rows.sources.get();
    double* const shares = rows.shares.get();
    std::fill(sources + n_edges, sources + n_edges + kPrefetchAhead, Index(0));
    Block<int64_t> cursor = allocate_lines<int64_t>(n_slots);
    std::memcpy(cursor.get(), row_offsets, n_slots * sizeof(int64_t));
    // The columns go in blocks; once every thread is past one, its pages are
    // given back, so the columns and the rows are not both held whole.
    const size_t n_blocks = (n_edges + kColumnBlock - 1) / kColumnBlock;
    SpinBarrier barrier(n_threads);
    std::vector<char> negative(static_cast<size_t>(n_threads), 0);
    run_team(n_threads, [&](int t) {
        bool own_negative = false;
        const auto [first, last] = rows_of_part(row_offsets, n_slots, n_edges, n_threads, t);
        const size_t span = last - first;
        for (size_t block = 0; block < n_blocks; ++block) {
            const size_t end = std::min(n_edges, (block + 1) * kColumnBlock);
            for (size_t i = block * kColumnBlock; i < end; ++i) {
                const size_t j = target[i];
                if (j - first < span) {
                    const uint32_t s = source[i];
                    const int64_t entry = cursor[j]++;
                    sources[entry] = static_cast<Index>(s);
                    const double share = weight_share(weight ? weight[i] : 1.0, out_sum[s]);
                    shares[entry] = share;
                    own_negative |= share < 0.0;
                }
            }
            barrier.arrive_and_wait();
            if (t == 0) {
                const size_t begin = block * kColumnBlock;
                give_back(target + begin, (end - begin) * sizeof(uint32_t));
                give_back(source + begin, (end - begin) * sizeof(uint32_t));
                if (weight) {
                    give_back(weight + begin, (end - begin) * sizeof(double));
                }
            }
        }
        negative[static_cast<size_t>(t)] = own_negative;
    });
    negative_shares_ = std::find(negative.begin(), negative.end(), 1) != negative.end();
}

static_assert(kPrefetchAhead == kSourcePadding);

Snapshot::Snapshot(const SnapshotArrays& arrays, std::shared_ptr<const void> keeper, int threads)
    : borrowed_(arrays), keeper_(std::move(keeper)) {
    if (threads < 1) {
        throw std::invalid_argument("threads must be at least 1");
    }
    threads_ = threads;
    slot_count_ = arrays.slot_count;
    node_count_ = arrays.node_count;
    entry_count_ = arrays.entry_count;
    dangling_count_ = arrays.dangling_count;
    negative_shares_ = arrays.negative_shares;
}

SnapshotArrays Snapshot::arrays() const noexcept {
    if (keeper_) {
        return borrowed_;
    }
    SnapshotArrays arrays;
    arrays.slot_count = slot_count_;
    arrays.node_count = node_count_;
    arrays.entry_count = entry_count_;
    arrays.dangling_count = dangling_count_;
    arrays.wide_ids = wide_ != nullptr;
    arrays.negative_shares = negative_shares_;
    arrays.flags = flags_.get();
    arrays.dangling_slots = dangling_slots_.get();
    if (narrow_) {
        arrays.row_offsets = narrow_->row_offsets.get();
        arrays.sources = narrow_->sources.get();
        arrays.shares = narrow_->shares.get();
    } else {
        arrays.row_offsets = wide_->row_offsets.get();
        arrays.sources = wide_->sources.get();
        arrays.shares = wide_->shares.get();
    }
    return arrays;
}

size_t Snapshot::nbytes() const noexcept {
    const size_t n_entries = static_cast<size_t>(entry_count_);
    const size_t index_bytes = wide_ids() ? sizeof(int64_t) : sizeof(uint32_t);
    return slot_count_ * (sizeof(uint8_t) + sizeof(int64_t)) + sizeof(int64_t) +
           (n_entries + kPrefetchAhead) * index_bytes + n_entries * sizeof(double) +
           dangling_count_ * sizeof(int64_t);
}

size_t Snapshot::run_nbytes(size_t columns) const noexcept {
    return (threads_ > 1 ? 3 : 2) * slot_count_ * columns * sizeof(double);
}

bool Snapshot::run(const double* init, const double* personalization, const double* dangling,
                   double* out, size_t columns, double alpha, int64_t max_iter, double tol,
                   const RunPoll& poll, RunReport* reports) const {
    const SnapshotArrays rows = arrays();
    if (!rows.wide_ids) {
        return run_rows(rows.row_offsets, static_cast<const uint32_t*>(rows.sources), rows.shares, init,
                        personalization, dangling, out, columns, alpha, max_iter, tol, poll, reports);
    }
    return run_rows(rows.row_offsets, static_cast<const int64_t*>(rows.sources), rows.shares, init,
                    personalization, dangling, out, columns, alpha, max_iter, tol, poll, reports);
}

namespace {

template <typename Index, int KC>
bool iterate(const RowView<Index>& rows, size_t n_slots, int n_threads, const uint8_t* flags,
             const int64_t* dangling_slots, size_t n_dangling, const RunInputs& in,
             const RunPoll& poll, RunReport* reports) {
    const size_t k_cols = in.columns;
    const size_t n_values = n_slots * k_cols;
    if (n_threads == 1) {
        Block<double> score = allocate_lines<double>(n_values);
        Block<double> next = allocate_lines<double>(n_values);
        if (n_values != 0) {
            std::memcpy(score.get(), in.init, n_values * sizeof(double));
        }
        return iterate_alone<Index, KC>(rows, n_slots, flags, dangling_slots, n_dangling, in,
                                        score.get(), next.get(), poll, reports);
    }
    Block<double> blocks[3] = {allocate_lines<double>(n_values), allocate_lines<double>(n_values),
                               allocate_lines<double>(n_values)};
    double* buffers[3] = {blocks[0].get(), blocks[1].get(), blocks[2].get()};

    // Row chunks of about equal work: entries plus one per row.
    const size_t n_chunks = static_cast<size_t>(n_threads) * kChunksPerThread;
    const int64_t total = rows.row_offsets[n_slots] + static_cast<int64_t>(n_slots);
    std::vector<size_t> chunk_rows(n_chunks + 1);
    chunk_rows[0] = 0;
    chunk_rows[n_chunks] = n_slots;
    for (size_t c = 1; c < n_chunks; ++c) {
        const int64_t target = static_cast<int64_t>(
            (static_cast<unsigned __int128>(total) * c) / n_chunks);
        size_t lo = chunk_rows[c - 1], hi = n_slots;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (rows.row_offsets[mid] + static_cast<int64_t>(mid) < target) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        chunk_rows[c] = lo;
    }

    TeamState team(n_threads);
    team.dangling_sum.assign(k_cols, 0.0);
    team.change.assign(k_cols, 0.0);
    team.done.assign(k_cols, 0);
    team.newly_done.assign(k_cols, 0);
    team.n_active.store(k_cols, std::memory_order_relaxed);
    // Each thread's scratch, taken here: a failed allocation inside a thread
    // could not be reported.
    std::vector<IterationShares> shares(static_cast<size_t>(n_threads) * k_cols);
    std::vector<double> acc(static_cast<size_t>(n_threads) * k_cols);
    run_team(n_threads, [&](int t) {
        const size_t scratch = static_cast<size_t>(t) * k_cols;
        iterate_member<Index, KC>(t, n_threads, team, rows, n_slots, flags, dangling_slots,
                                  n_dangling, chunk_rows, in, buffers, poll, reports,
                                  shares.data() + scratch, acc.data() + scratch);
    });
    return !team.stop.load(std::memory_order_relaxed);
}

}  // namespace

template <typename Index>
bool Snapshot::run_rows(const int64_t* row_offsets, const Index* sources, const double* shares, const double* init,
                        const double* personalization, const double* dangling, double* out,
                        size_t columns, double alpha, int64_t max_iter, double tol,
                        const RunPoll& poll, RunReport* reports) const {
    const double threshold = convergence_threshold(node_count_, tol);
    for (size_t c = 0; c < columns; ++c) {
        reports[c] = RunReport{0, std::numeric_limits<double>::quiet_NaN(), threshold, false};
    }
    if (columns == 0) {
        return true;
    }
    if (max_iter <= 0) {
        if (slot_count_ != 0) {
            std::memcpy(out, init, slot_count_ * columns * sizeof(double));
        }
        return true;
    }
    const RowView<Index> rows{row_offsets, sources, shares};
    const RunInputs in{init, personalization, dangling, out, columns, alpha, max_iter, threshold};
    // A pool of one thread per slot at most; with no slots, one thread does.
    int n_threads = threads_;
    if (static_cast<size_t>(n_threads) > slot_count_) {
        n_threads = slot_count_ == 0 ? 1 : static_cast<int>(slot_count_);
    }
    auto go = [&](auto width_tag) {
        constexpr int KC = decltype(width_tag)::value;
        return iterate<Index, KC>(rows, slot_count_, n_threads, flags(),
                                  keeper_ ? borrowed_.dangling_slots : dangling_slots_.get(),
                                  dangling_count_, in, poll, reports);
    };
    bool finished;
    switch (columns) {
        case 1: finished = go(std::integral_constant<int, 1>()); break;
        case 2: finished = go(std::integral_constant<int, 2>()); break;
        case 4: finished = go(std::integral_constant<int, 4>()); break;
        case 8: finished = go(std::integral_constant<int, 8>()); break;
        case 16: finished = go(std::integral_constant<int, 16>()); break;
        default: finished = go(std::integral_constant<int, kAnyWidth>()); break;
    }
    for (size_t c = 0; c < columns; ++c) {
        reports[c].converged = converged(threshold, reports[c].change);
    }
    return finished;
}

}  // namespace norvane
