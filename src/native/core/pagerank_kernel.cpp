// PageRank power iteration over the graph module's native records.
//
// Every sum here is accumulated one term at a time in a fixed order (out-edge
// list order, in-edge list order within a row, ascending slots across rows), and
// the build disables FMA contraction, so results are identical on every machine.
// The passes below overlap independent sums and issue loads early; none of them
// changes the order of the terms within one sum or the operands of a division.
#include "pagerank_kernel.hpp"

#include "list_walks.hpp"
#include "pagerank_arithmetic.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace norvane {
namespace {

// Edge lists are scattered through the heap, so a walk is one cache (and
// usually TLB) miss per edge. Walking this many lists side by side keeps that
// many misses in flight instead of one.
constexpr int kWalks = 64;

// How many entries ahead, counted through the rows in slot order, the value an
// entry gathers is prefetched. The gathers are random over a vector of N
// doubles; without this each one waits on its own cache and TLB miss.
constexpr int kPrefetchDistance = 128;

// Below this many slots the score vector stays in a core's cache, and the
// prefetch cursor costs more than the misses it hides.
constexpr size_t kPrefetchMinSlots = size_t(1) << 17;

// Marks the first entry past a too-short in-edge list between the filling and
// the normalising pass; it is reset to the zero fill there.
constexpr int64_t kListEnd = -1;

[[noreturn]] void throw_bad_subscript() {
    throw std::out_of_range("invalid vector subscript");
}

// The slot count is read afresh on every access, so an index past the end of a
// store that shrank under us throws instead of reading past the slots.
inline const NodeRecord* fetch_slot(const GraphStore* store, size_t index) {
    const NodeSlots& slots = *store->node_slots;
    if (index >= slots.size()) {
        throw_bad_subscript();
    }
    return slots[index];
}

void release_rows(TransitionRow* weight_matrix, size_t n_rows) noexcept {
    for (size_t i = 0; i < n_rows; ++i) {
        if (weight_matrix[i].edges != nullptr) {
            std::free(weight_matrix[i].edges);
        }
    }
    std::free(weight_matrix);
}

// The buffers of one call, released on every exit in the order rows (slots
// ascending, those never built skipped), weight_matrix, out_weight_sum, the
// current score. The rows are walked by the count they were allocated with, not
// the store's current slot count: the two differ only if the store changed
// during the call, and then only the allocated count neither overruns
// weight_matrix nor leaks a row.
struct KernelBuffers {
    size_t n_rows = 0;
    TransitionRow* weight_matrix = nullptr;
    double* out_weight_sum = nullptr;
    double* score = nullptr;

    KernelBuffers() = default;
    KernelBuffers(const KernelBuffers&) = delete;
    KernelBuffers& operator=(const KernelBuffers&) = delete;
    ~KernelBuffers() { release(); }

    void release() noexcept {
        if (weight_matrix != nullptr) {
            release_rows(weight_matrix, n_rows);
            weight_matrix = nullptr;
        }
        if (out_weight_sum != nullptr) {
            std::free(out_weight_sum);
            out_weight_sum = nullptr;
        }
        if (score != nullptr) {
            std::free(score);
            score = nullptr;
        }
    }
};

// The line is flushed at once: when stdout is a pipe it would otherwise wait in
// the C runtime's buffer and could be lost, or land after later output, if the
// process ends abnormally.
void flush_line() {
    std::fflush(stdout);
}

[[noreturn]] void fail_allocation(KernelBuffers& buffers, const char* line) {
    std::printf("%s", line);
    flush_line();
    buffers.release();
    throw KernelAllocationError();
}

template <typename T>
T* zeroed(size_t count) noexcept {
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

// A cursor kPrefetchDistance entries ahead of a pass that visits every entry of
// the rows in slot order; each advance() prefetches one entry's gather target.
template <bool kSkipMarks>
class GatherPrefetch {
public:
    GatherPrefetch(const TransitionRow* rows, size_t n_rows, const double* values)
        : rows_(rows), n_rows_(n_rows), values_(values) {
        for (int i = 0; i < kPrefetchDistance; ++i) {
            advance();
        }
    }

    void advance() {
        if (next_ == end_) {
            while (row_ < n_rows_ && rows_[row_].edge_count <= 0) {
                ++row_;
            }
            if (row_ == n_rows_) {
                return;
            }
            next_ = rows_[row_].edges;
            end_ = next_ + rows_[row_].edge_count;
            ++row_;
        }
        const int64_t source = next_->source_id;
        if (!kSkipMarks || source >= 0) {
            __builtin_prefetch(values_ + source);
        }
        ++next_;
    }

private:
    const TransitionRow* rows_;
    size_t n_rows_;
    const double* values_;
    size_t row_ = 0;
    const TransitionEntry* next_ = nullptr;
    const TransitionEntry* end_ = nullptr;
};

// Out-weight sums of all live slots; marks the empty slots' rows. Each list is
// summed in its own order from the zero fill.
void sum_out_weights(const GraphStore* store, size_t n_slots, TransitionRow* weight_matrix,
                     double* out_weight_sum) {
    size_t next_slot = 0;
    auto start = [&](OutSumWalk& walk) -> bool {
        while (next_slot < n_slots) {
            const size_t i = next_slot++;
            const NodeRecord* node = fetch_slot(store, i);
            if (node == nullptr) {
                weight_matrix[i].edge_count = -1;
                weight_matrix[i].edges = nullptr;
                out_weight_sum[i] = 0.0;
                continue;
            }
            if (node->out_edges != nullptr) {
                walk = OutSumWalk{node->out_edges, out_weight_sum[i], i};
                return true;
            }
        }
        return false;
    };
    sum_out_lists<kWalks>(start, [&](size_t slot, double sum) { out_weight_sum[slot] = sum; });
}

// Row i's out-weight test and allocation. Rows are allocated in ascending slots,
// each right after its own test, so the first failure is the one a
// slot-by-slot pass would meet.
void allocate_row(const GraphStore* store, size_t i, KernelBuffers& buffers) {
    // A NaN sum compares false and passes: only a definite negative is refused.
    if (out_weight_negative(buffers.out_weight_sum[i])) {
        std::printf("[Err] Sum of out weights is negative for node %lld\n", static_cast<long long>(i));
        flush_line();
        buffers.release();
        throw std::runtime_error("Sum of out weights is negative");
    }
    const int64_t in_degree = fetch_slot(store, i)->in_degree;
    buffers.weight_matrix[i].edge_count = in_degree;
    // A negative in_degree becomes a request so large that calloc refuses it.
    TransitionEntry* entries = zeroed<TransitionEntry>(static_cast<size_t>(in_degree));
    if (entries == nullptr) {
        std::printf("[Err] Memory allocation failed for weight_matrix[%lld]->edges\n",
                    static_cast<long long>(i));
        flush_line();
        buffers.release();
        throw KernelAllocationError();
    }
    buffers.weight_matrix[i].edges = entries;
}

// Allocates the live rows and copies each one's in-edges, in list order, as
// (source, raw weight); normalise_rows divides them once every row is filled.
// A row is filled as soon as it is allocated, so the allocations overlap the
// walks of the rows before it; a failure releases the partly filled rows.
void allocate_and_fill_rows(const GraphStore* store, size_t n_slots, KernelBuffers& buffers) {
    TransitionRow* weight_matrix = buffers.weight_matrix;
    struct Walk {
        const EdgeRecord* edge;
        TransitionEntry* entry;
        TransitionEntry* end;
    };
    size_t next_slot = 0;

    auto start = [&](Walk& walk) -> bool {
        while (next_slot < n_slots) {
            const size_t j = next_slot++;
            if (weight_matrix[j].edge_count < 0) {
                continue;
            }
            allocate_row(store, j, buffers);
            const TransitionRow row = weight_matrix[j];
            const NodeRecord* node = fetch_slot(store, j);
            if (row.edge_count > 0 && node->in_edges != nullptr) {
                walk = Walk{node->in_edges, row.edges, row.edges + row.edge_count};
                return true;
            }
            if (row.edge_count > 0) {
                row.edges[0].source_id = kListEnd;
            }
        }
        return false;
    };

    walk_side_by_side<kWalks, Walk>(start, [&](Walk& walk) {
        const EdgeRecord* edge = walk.edge;
        walk.entry->source_id = edge->source;
        walk.entry->norm_weight = edge->weight;
        ++walk.entry;
        walk.edge = edge->next_in;
        if (walk.edge != nullptr && walk.entry != walk.end) {
            prefetch_in_edge(walk.edge);
            return true;
        }
        if (walk.entry != walk.end) {
            walk.entry->source_id = kListEnd;
        }
        return false;
    });
}

// Divides each copied weight by its source's out-weight sum (0.0 for a source
// whose sum is exactly 0.0), up to the list-end mark, which goes back to the
// zero fill.
void normalise_rows(size_t n_slots, TransitionRow* weight_matrix, const double* out_weight_sum) {
    GatherPrefetch<true> ahead(weight_matrix, n_slots, out_weight_sum);
    for (size_t j = 0; j < n_slots; ++j) {
        const TransitionRow row = weight_matrix[j];
        for (int64_t k = 0; k < row.edge_count; ++k) {
            ahead.advance();
            TransitionEntry& entry = row.edges[k];
            if (entry.source_id == kListEnd) {
                entry.source_id = 0;
                break;
            }
            // A source whose out-weights sum to exactly 0.0 is dangling: its score
            // goes out through the dangling weights, so its edges carry nothing.
            entry.norm_weight = weight_share(entry.norm_weight, out_weight_sum[entry.source_id]);
        }
    }
}

struct IterationSums {
    double change;
    double dangling_sum;  // over the new vector, for the next iteration
};

// One iteration from `score` into the zero-filled `new_score`. Each row's sum
// takes its entries in order, whatever the rows overlap. The change and the
// next dangling mass are gathered in the same ascending pass: each is still one
// sum over the slots in ascending order.
template <bool kPrefetch>
IterationSums update_scores(size_t n_slots, const TransitionRow* weight_matrix,
                            const double* out_weight_sum, const double* personalization_array,
                            const double* dangling_weight_array, const double* score,
                            double* new_score, double alpha, double dangling_sum) {
    const IterationShares shares = iteration_shares(alpha, dangling_sum);
    GatherPrefetch<false> ahead(weight_matrix, kPrefetch ? n_slots : 0, score);
    double change = 0.0;
    double next_dangling_sum = 0.0;

    auto gather = [&](const TransitionEntry& entry) {
        if constexpr (kPrefetch) {
            ahead.advance();
        }
        return score[entry.source_id];
    };
    auto finish = [&](size_t j, const TransitionRow& row, double s) {
        double updated = new_score[j];
        if (row.edge_count >= 0) {
            updated = update_slot(shares, s, personalization_array[j], dangling_weight_array[j]);
            new_score[j] = updated;
            if (out_weight_dangling(out_weight_sum[j])) {
                next_dangling_sum = add_slot_term(next_dangling_sum, updated);
            }
        }
        change = add_slot_term(change, change_term(updated, score[j]));
    };

    if constexpr (kPrefetch) {
        // The gathers miss the cache; the cursor keeps them in flight.
        for (size_t j = 0; j < n_slots; ++j) {
            const TransitionRow row = weight_matrix[j];
            double s = 0.0;
            for (int64_t k = 0; k < row.edge_count; ++k) {
                s = add_row_term(s, gather(row.edges[k]), row.edges[k].norm_weight);
            }
            finish(j, row, s);
        }
    } else {
        // The gathers hit the cache, and the chain of additions is what waits:
        // two rows at a time overlap their chains.
        constexpr TransitionRow kNoRow{-1, nullptr};
        for (size_t j = 0; j < n_slots; j += 2) {
            const TransitionRow first = weight_matrix[j];
            const TransitionRow second = j + 1 < n_slots ? weight_matrix[j + 1] : kNoRow;
            const int64_t n_first = first.edge_count > 0 ? first.edge_count : 0;
            const int64_t n_second = second.edge_count > 0 ? second.edge_count : 0;
            const int64_t n_both = n_first < n_second ? n_first : n_second;
            double s_first = 0.0;
            double s_second = 0.0;
            int64_t k = 0;
            for (; k < n_both; ++k) {
                s_first = add_row_term(s_first, gather(first.edges[k]), first.edges[k].norm_weight);
                s_second = add_row_term(s_second, gather(second.edges[k]), second.edges[k].norm_weight);
            }
            for (int64_t rest = k; rest < n_first; ++rest) {
                s_first = add_row_term(s_first, gather(first.edges[rest]), first.edges[rest].norm_weight);
            }
            for (int64_t rest = k; rest < n_second; ++rest) {
                s_second = add_row_term(s_second, gather(second.edges[rest]), second.edges[rest].norm_weight);
            }
            finish(j, first, s_first);
            if (j + 1 < n_slots) {
                finish(j + 1, second, s_second);
            }
        }
    }
    return IterationSums{change, next_dangling_sum};
}

// Steps 1 to 3: the rows by target with their weight shares, and the
// out-weight sums they were divided by.
void build_rows(const GraphStore* store, size_t n_slots, KernelBuffers& buffers) {
    buffers.weight_matrix = zeroed<TransitionRow>(n_slots);
    if (buffers.weight_matrix == nullptr) {
        fail_allocation(buffers, "[Err] Memory allocation failed for weight_matrix array\n");
    }
    buffers.out_weight_sum = zeroed<double>(n_slots);
    if (buffers.out_weight_sum == nullptr) {
        fail_allocation(buffers, "[Err] Memory allocation failed for out_weight_sum array\n");
    }

    sum_out_weights(store, n_slots, buffers.weight_matrix, buffers.out_weight_sum);
    allocate_and_fill_rows(store, n_slots, buffers);
    // Every out-weight sum is final before the first division.
    normalise_rows(n_slots, buffers.weight_matrix, buffers.out_weight_sum);
}

// Steps 4 and 5: from a copy of the starting scores, iterate until the change
// is below the threshold or max_iter iterations have run; buffers.score holds
// the last vector.
void iterate_rows(const GraphStore* store, size_t n_slots, KernelBuffers& buffers,
                  const double* init_score_array, const double* personalization_array,
                  const double* dangling_weight_array, double alpha, int32_t max_iter, double tol) {
    buffers.score = zeroed<double>(n_slots);
    if (buffers.score == nullptr) {
        fail_allocation(buffers, "[Err] Memory allocation failed for score\n");
    }
    if (n_slots != 0) {
        std::memcpy(buffers.score, init_score_array, n_slots * sizeof(double));
    }
    if (max_iter <= 0) {
        return;
    }
    const TransitionRow* weight_matrix = buffers.weight_matrix;
    const double* out_weight_sum = buffers.out_weight_sum;
    // Dangling slots are live slots whose out-weights add up to exactly 0.0;
    // NaN sums and empty slots are not.
    double dangling_sum = 0.0;
    for (size_t j = 0; j < n_slots; ++j) {
        if (weight_matrix[j].edge_count >= 0 && out_weight_dangling(out_weight_sum[j])) {
            dangling_sum = add_slot_term(dangling_sum, buffers.score[j]);
        }
    }
    const bool prefetch = n_slots >= kPrefetchMinSlots;
    for (int32_t iteration = 0;;) {
        double* new_score = zeroed<double>(n_slots);
        if (new_score == nullptr) {
            fail_allocation(buffers, "[Err] Memory allocation failed for new_score\n");
        }
        const IterationSums sums =
            (prefetch ? update_scores<true> : update_scores<false>)(
                n_slots, weight_matrix, out_weight_sum, personalization_array,
                dangling_weight_array, buffers.score, new_score, alpha, dangling_sum);
        std::free(buffers.score);
        buffers.score = new_score;
        dangling_sum = sums.dangling_sum;
        if (converged(convergence_threshold(store->node_count, tol), sums.change)) {
            break;
        }
        if (++iteration >= max_iter) {
            break;
        }
    }
}

}  // namespace

double* compute_pagerank(const GraphStore* store,
                         const double* init_score_array,
                         const double* personalization_array,
                         const double* dangling_weight_array,
                         double alpha, int32_t max_iter, double tol) {
    const size_t n_slots = store->node_slots->size();
    KernelBuffers buffers;
    buffers.n_rows = n_slots;

    build_rows(store, n_slots, buffers);
    iterate_rows(store, n_slots, buffers, init_score_array, personalization_array,
                 dangling_weight_array, alpha, max_iter, tol);

    release_rows(buffers.weight_matrix, n_slots);
    buffers.weight_matrix = nullptr;
    std::free(buffers.out_weight_sum);
    buffers.out_weight_sum = nullptr;
    double* result = buffers.score;
    buffers.score = nullptr;
    return result;
}

}  // namespace norvane
