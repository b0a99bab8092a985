// PageRank power iteration over the graph module's native records.
//
// Every sum here is accumulated one term at a time in a fixed order (out-edge
// list order, in-edge list order within a row, ascending slots across rows), and
// the build disables FMA contraction, so results are identical on every machine.
// The passes below overlap independent sums and issue loads early; none of them
// changes the order of the terms within one sum or the operands of a division.
#include "pagerank_kernel.hpp"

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
constexpr int kWalks = 128;

// How far ahead of the update the score gathers are prefetched: entries ahead
// within a row, and rows ahead for the first entries of short rows.
constexpr int64_t kPrefetchEntries = 32;
constexpr size_t kPrefetchRows = 4;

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

// The buffers of one call, released in the order of release_kernel_buffers on
// every exit. The rows are walked by the count they were allocated with, not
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

// Out-weight sums of all live slots; marks the empty slots' rows. Each list is
// summed in its own order from the zero fill; only the lists interleave.
void sum_out_weights(const GraphStore* store, size_t n_slots, TransitionRow* weight_matrix,
                     double* out_weight_sum) {
    struct Walk {
        const EdgeRecord* edge;
        double sum;
        size_t slot;
    };
    Walk walks[kWalks];
    int active = 0;
    size_t next_slot = 0;

    auto start = [&](Walk& walk) -> bool {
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
                walk = Walk{node->out_edges, out_weight_sum[i], i};
                return true;
            }
        }
        return false;
    };

    while (active < kWalks && start(walks[active])) {
        ++active;
    }
    while (active > 0) {
        for (int w = 0; w < active; ++w) {
            Walk& walk = walks[w];
            walk.sum = walk.sum + walk.edge->weight;
            walk.edge = walk.edge->next_out;
            if (walk.edge != nullptr) {
                // A record may straddle two cache lines: ask for both fields.
                __builtin_prefetch(&walk.edge->weight);
                __builtin_prefetch(&walk.edge->next_out);
                continue;
            }
            out_weight_sum[walk.slot] = walk.sum;
            if (!start(walk)) {
                walks[w--] = walks[--active];
            }
        }
    }
}

// Copies each live row's in-edges, in list order, as (source, raw weight);
// normalise_rows divides them once every out-weight sum is known.
void fill_rows(const GraphStore* store, size_t n_slots, TransitionRow* weight_matrix) {
    struct Walk {
        const EdgeRecord* edge;
        TransitionEntry* entry;
        TransitionEntry* end;
    };
    Walk walks[kWalks];
    int active = 0;
    size_t next_slot = 0;

    auto start = [&](Walk& walk) -> bool {
        while (next_slot < n_slots) {
            const size_t j = next_slot++;
            const TransitionRow row = weight_matrix[j];
            if (row.edge_count < 0) {
                continue;
            }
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

    while (active < kWalks && start(walks[active])) {
        ++active;
    }
    while (active > 0) {
        for (int w = 0; w < active; ++w) {
            Walk& walk = walks[w];
            const EdgeRecord* edge = walk.edge;
            walk.entry->source_id = edge->source;
            walk.entry->norm_weight = edge->weight;
            ++walk.entry;
            walk.edge = edge->next_in;
            if (walk.edge != nullptr && walk.entry != walk.end) {
                __builtin_prefetch(&walk.edge->source);
                __builtin_prefetch(&walk.edge->next_in);
                continue;
            }
            if (walk.entry != walk.end) {
                walk.entry->source_id = kListEnd;
            }
            if (!start(walk)) {
                walks[w--] = walks[--active];
            }
        }
    }
}

void normalise_rows(size_t n_slots, TransitionRow* weight_matrix, const double* out_weight_sum) {
    for (size_t j = 0; j < n_slots; ++j) {
        if (j + kPrefetchRows < n_slots) {
            const TransitionRow ahead = weight_matrix[j + kPrefetchRows];
            for (int64_t k = 0; k < ahead.edge_count && k < kPrefetchEntries; ++k) {
                if (ahead.edges[k].source_id < 0) break;
                __builtin_prefetch(out_weight_sum + ahead.edges[k].source_id);
            }
        }
        const TransitionRow row = weight_matrix[j];
        TransitionEntry* entries = row.edges;
        for (int64_t k = 0; k < row.edge_count; ++k) {
            const int64_t source = entries[k].source_id;
            if (source == kListEnd) {
                entries[k].source_id = 0;
                break;
            }
            if (k + kPrefetchEntries < row.edge_count && entries[k + kPrefetchEntries].source_id >= 0) {
                __builtin_prefetch(out_weight_sum + entries[k + kPrefetchEntries].source_id);
            }
            entries[k].norm_weight = entries[k].norm_weight / out_weight_sum[source];
        }
    }
}

// Allocates every live row after the out-weight test of its slot, in ascending
// slots, so the first failure is the one a slot-by-slot pass would meet.
void allocate_rows(const GraphStore* store, size_t n_slots, KernelBuffers& buffers) {
    TransitionRow* weight_matrix = buffers.weight_matrix;
    const double* out_weight_sum = buffers.out_weight_sum;
    for (size_t i = 0; i < n_slots; ++i) {
        if (weight_matrix[i].edge_count < 0) {
            continue;
        }
        // A NaN sum compares false and passes: only a definite negative is refused.
        if (out_weight_sum[i] < 0.0) {
            std::printf("[Err] Sum of out weights is negative for node %lld\n", static_cast<long long>(i));
            flush_line();
            buffers.release();
            throw std::runtime_error("Sum of out weights is negative");
        }
        const int64_t in_degree = fetch_slot(store, i)->in_degree;
        weight_matrix[i].edge_count = in_degree;
        // A negative in_degree becomes a request so large that calloc refuses it.
        TransitionEntry* entries = zeroed<TransitionEntry>(static_cast<size_t>(in_degree));
        if (entries == nullptr) {
            std::printf("[Err] Memory allocation failed for weight_matrix[%lld]->edges\n",
                        static_cast<long long>(i));
            flush_line();
            buffers.release();
            throw KernelAllocationError();
        }
        weight_matrix[i].edges = entries;
    }
}

struct IterationSums {
    double change;
    double dangling_sum;  // over the new vector, for the next iteration
};

// One iteration from `score` into the zero-filled `new_score`. Rows are summed
// two at a time with one accumulator each, so the two addition chains and their
// gathers overlap; every row is still summed in its own entry order. The change
// and the next dangling mass are gathered in the same ascending pass: each is
// still one sum over the slots in ascending order.
class ScoreUpdate {
public:
    ScoreUpdate(const TransitionRow* weight_matrix, const double* out_weight_sum,
                const double* personalization_array, const double* dangling_weight_array,
                const double* score, double* new_score, double alpha, double dangling_sum)
        : weight_matrix_(weight_matrix), out_weight_sum_(out_weight_sum),
          personalization_(personalization_array), dangling_weight_(dangling_weight_array),
          score_(score), new_score_(new_score), alpha_(alpha),
          dangling_share_(dangling_sum * alpha), teleport_share_(1.0 - alpha) {}

    IterationSums run(size_t n_slots) {
        size_t j = 0;
        for (; j + 1 < n_slots; j += 2) {
            prefetch_row(j + kPrefetchRows, n_slots);
            prefetch_row(j + 1 + kPrefetchRows, n_slots);
            const TransitionRow first = weight_matrix_[j];
            const TransitionRow second = weight_matrix_[j + 1];
            // An empty slot's -1 makes the shared part empty and skips its tail.
            const int64_t shared = first.edge_count < second.edge_count ? first.edge_count : second.edge_count;
            double s_first = 0.0;
            double s_second = 0.0;
            int64_t k = 0;
            for (; k < shared; ++k) {
                prefetch_entry(first, k);
                prefetch_entry(second, k);
                s_first = s_first + term(first, k);
                s_second = s_second + term(second, k);
            }
            s_first = finish_sum(first, k, s_first);
            s_second = finish_sum(second, k, s_second);
            finish_slot(j, first.edge_count, s_first);
            finish_slot(j + 1, second.edge_count, s_second);
        }
        if (j < n_slots) {
            const TransitionRow last = weight_matrix_[j];
            finish_slot(j, last.edge_count, finish_sum(last, 0, 0.0));
        }
        return IterationSums{change_, next_dangling_sum_};
    }

private:
    double term(const TransitionRow& row, int64_t k) const {
        return score_[row.edges[k].source_id] * row.edges[k].norm_weight;
    }

    double finish_sum(const TransitionRow& row, int64_t k, double s) const {
        for (; k < row.edge_count; ++k) {
            prefetch_entry(row, k);
            s = s + term(row, k);
        }
        return s;
    }

    void prefetch_entry(const TransitionRow& row, int64_t k) const {
        if (k + kPrefetchEntries < row.edge_count) {
            __builtin_prefetch(score_ + row.edges[k + kPrefetchEntries].source_id);
        }
    }

    // The first entries of a row further on; prefetch_entry covers the rest.
    void prefetch_row(size_t j, size_t n_slots) const {
        if (j < n_slots) {
            const TransitionRow row = weight_matrix_[j];
            for (int64_t k = 0; k < row.edge_count && k < kPrefetchEntries; ++k) {
                __builtin_prefetch(score_ + row.edges[k].source_id);
            }
        }
    }

    void finish_slot(size_t j, int64_t edge_count, double s) {
        double updated = new_score_[j];
        if (edge_count >= 0) {
            // The zero fill comes first: 0.0 + x turns a -0.0 product into +0.0.
            double t = updated + dangling_share_ * dangling_weight_[j];
            t = teleport_share_ * personalization_[j] + t;
            updated = s * alpha_ + t;
            new_score_[j] = updated;
            if (out_weight_sum_[j] == 0.0) {
                next_dangling_sum_ = next_dangling_sum_ + updated;
            }
        }
        change_ = change_ + std::fabs(updated - score_[j]);
    }

    const TransitionRow* weight_matrix_;
    const double* out_weight_sum_;
    const double* personalization_;
    const double* dangling_weight_;
    const double* score_;
    double* new_score_;
    const double alpha_;
    const double dangling_share_;
    const double teleport_share_;
    double change_ = 0.0;
    double next_dangling_sum_ = 0.0;
};

}  // namespace

double* compute_pagerank(const GraphStore* store,
                         const double* init_score_array,
                         const double* personalization_array,
                         const double* dangling_weight_array,
                         double alpha, int32_t max_iter, double tol) {
    const size_t n_slots = store->node_slots->size();
    KernelBuffers buffers;
    buffers.n_rows = n_slots;

    buffers.weight_matrix = zeroed<TransitionRow>(n_slots);
    if (buffers.weight_matrix == nullptr) {
        fail_allocation(buffers, "[Err] Memory allocation failed for weight_matrix array\n");
    }
    buffers.out_weight_sum = zeroed<double>(n_slots);
    if (buffers.out_weight_sum == nullptr) {
        fail_allocation(buffers, "[Err] Memory allocation failed for out_weight_sum array\n");
    }

    sum_out_weights(store, n_slots, buffers.weight_matrix, buffers.out_weight_sum);
    allocate_rows(store, n_slots, buffers);
    // Every out-weight sum is final before the first division.
    fill_rows(store, n_slots, buffers.weight_matrix);
    normalise_rows(n_slots, buffers.weight_matrix, buffers.out_weight_sum);

    buffers.score = zeroed<double>(n_slots);
    if (buffers.score == nullptr) {
        fail_allocation(buffers, "[Err] Memory allocation failed for score\n");
    }
    if (n_slots != 0) {
        std::memcpy(buffers.score, init_score_array, n_slots * sizeof(double));
    }

    if (max_iter > 0) {
        const TransitionRow* weight_matrix = buffers.weight_matrix;
        const double* out_weight_sum = buffers.out_weight_sum;
        // Dangling slots are live slots whose out-weights add up to exactly 0.0;
        // NaN sums and empty slots are not.
        double dangling_sum = 0.0;
        for (size_t j = 0; j < n_slots; ++j) {
            if (weight_matrix[j].edge_count >= 0 && out_weight_sum[j] == 0.0) {
                dangling_sum = dangling_sum + buffers.score[j];
            }
        }
        for (int32_t iteration = 0;;) {
            double* new_score = zeroed<double>(n_slots);
            if (new_score == nullptr) {
                fail_allocation(buffers, "[Err] Memory allocation failed for new_score\n");
            }
            ScoreUpdate update(weight_matrix, out_weight_sum, personalization_array,
                               dangling_weight_array, buffers.score, new_score, alpha, dangling_sum);
            const IterationSums sums = update.run(n_slots);
            std::free(buffers.score);
            buffers.score = new_score;
            dangling_sum = sums.dangling_sum;
            // A NaN change compares false and never converges.
            if (static_cast<double>(store->node_count) * tol > sums.change) {
                break;
            }
            if (++iteration >= max_iter) {
                break;
            }
        }
    }

    release_rows(buffers.weight_matrix, n_slots);
    buffers.weight_matrix = nullptr;
    std::free(buffers.out_weight_sum);
    buffers.out_weight_sum = nullptr;
    double* result = buffers.score;
    buffers.score = nullptr;
    return result;
}

void release_kernel_buffers(const GraphStore* store, TransitionRow* weight_matrix,
                            double* out_weight_sum, double* score) noexcept {
    if (store != nullptr && weight_matrix != nullptr) {
        release_rows(weight_matrix, store->node_slots->size());
    }
    if (out_weight_sum != nullptr) {
        std::free(out_weight_sum);
    }
    if (score != nullptr) {
        std::free(score);
    }
}

}  // namespace norvane
