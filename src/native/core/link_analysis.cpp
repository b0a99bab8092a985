// HITS, eigenvector and Katz centrality.
//
// Bits: each row sum is taken one term at a time in its list's order, from
// the start networkx's loop gives it; each sum across slots (a norm, a
// maximum, a total, the change) is taken by one thread in ascending slot
// order (its terms may be written by many, each slot's by the thread that owns
// it). Threads split only the rows and the element-wise steps, each slot's
// value its own, so the thread count never changes a result.
#include "link_analysis.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "list_walks.hpp"
#include "team.hpp"

namespace norvane {
namespace {

constexpr int kWalks = 32;
// Entries ahead whose gathered value is prefetched; the entry arrays are
// padded by as many, so the look-ahead never reads past them.
constexpr size_t kPrefetchAhead = 64;
// Below this many slots a vector stays in a core's second-level cache.
constexpr size_t kPrefetchMinSlots = size_t(1) << 17;
// Work (entries plus slots) below which another thread costs more than it saves.
constexpr size_t kWorkPerThread = size_t(1) << 12;

// ---------------------------------------------------------------- threads

// Row boundaries that give each part about equal work: entries plus one per row.
std::vector<size_t> balanced_rows(const int64_t* offsets, size_t n_rows, int n_parts) {
    std::vector<size_t> bounds(static_cast<size_t>(n_parts) + 1, n_rows);
    bounds[0] = 0;
    const size_t total = static_cast<size_t>(offsets[n_rows]) + n_rows;
    for (int p = 1; p < n_parts; ++p) {
        const size_t target = share_begin(total, n_parts, p);
        size_t lo = bounds[static_cast<size_t>(p) - 1], hi = n_rows;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (static_cast<size_t>(offsets[mid]) + mid < target) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        bounds[static_cast<size_t>(p)] = lo;
    }
    return bounds;
}

// ---------------------------------------------------------------- rows

template <typename Index>
struct RowsOf {
    LinkRows<Index> in;   // by target
    LinkRows<Index> out;  // by source, when asked for
};

inline void prefetch_out_edge(const EdgeRecord* edge) {
    __builtin_prefetch(&edge->target);
    __builtin_prefetch(&edge->next_out);
}

// Rows [begin, end) from each slot's in-list (by_target) or out-list.
template <typename Index>
void fill_rows(const GraphStore* store, bool by_target, bool weighted, size_t begin, size_t end,
               LinkRows<Index>& rows) {
    struct Walk {
        const EdgeRecord* edge;
        int64_t entry;
        int64_t end;
    };
    const int64_t* offsets = rows.offsets.get();
    Index* others = rows.others.get();
    double* weights = rows.weights.get();
    size_t next_row = begin;
    auto start = [&](Walk& walk) -> bool {
        while (next_row < end) {
            const size_t r = next_row++;
            if (offsets[r] == offsets[r + 1]) {
                continue;
            }
            const NodeRecord* node = (*store->node_slots)[r];
            walk = Walk{by_target ? node->in_edges : node->out_edges, offsets[r], offsets[r + 1]};
            return true;
        }
        return false;
    };
    walk_side_by_side<kWalks, Walk>(start, [&](Walk& walk) {
        const EdgeRecord* edge = walk.edge;
        others[walk.entry] = static_cast<Index>(by_target ? edge->source : edge->target);
        if (weighted) {
            weights[walk.entry] = edge->weight;
        }
        ++walk.entry;
        walk.edge = by_target ? edge->next_in : edge->next_out;
        if (walk.entry == walk.end) {
            return false;
        }
        if (by_target) {
            prefetch_in_edge(walk.edge);
        } else {
            prefetch_out_edge(walk.edge);
        }
        return true;
    });
}

// Row r's sum from `first`, each term the gathered value times the edge's
// weight, in row order.
template <typename Index>
inline double row_sum(const LinkRows<Index>& rows, size_t r, const double* x, double first,
                      bool prefetch) {
    const int64_t begin = rows.offsets[r];
    const int64_t end = rows.offsets[r + 1];
    const Index* others = rows.others.get();
    const double* weights = rows.weights.get();
    double sum = first;
    if (weights != nullptr) {
        for (int64_t k = begin; k < end; ++k) {
            if (prefetch) {
                __builtin_prefetch(x + others[k + kPrefetchAhead], 0, 2);
            }
            sum = sum + x[others[k]] * weights[k];
        }
    } else {
        for (int64_t k = begin; k < end; ++k) {
            if (prefetch) {
                __builtin_prefetch(x + others[k + kPrefetchAhead], 0, 2);
            }
            sum = sum + x[others[k]];
        }
    }
    return sum;
}

// The sums across slots, each over the live slots in ascending order.
double live_sum(const double* values, const uint8_t* live, size_t n_slots) {
    double sum = 0.0;
    for (size_t i = 0; i < n_slots; ++i) {
        if (live[i]) {
            sum = sum + values[i];
        }
    }
    return sum;
}

// The largest of a and b as numpy's max takes it: NaN (one canonical NaN, so
// that no thread split can change its bits) as soon as either is NaN.
inline double max_of(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return a < b ? b : a;
}

// numpy's max: NaN as soon as one value is NaN.
double live_max(const double* values, const uint8_t* live, size_t n_slots) {
    double largest = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n_slots; ++i) {
        if (!live[i]) {
            continue;
        }
        largest = max_of(largest, values[i]);
    }
    return largest;
}

void clear_dead(double* values, const uint8_t* live, size_t n_slots) {
    for (size_t i = 0; i < n_slots; ++i) {
        if (!live[i]) {
            values[i] = 0.0;
        }
    }
}

// The team of one run: the threads, their shares of the rows and slots, the
// barrier between steps, and whether to go on (written by thread 0 before a
// barrier, read by all after it).
struct Team {
    Team(int n_threads, size_t n_slots) : n_threads(n_threads), barrier(n_threads) {
        slot_bounds.resize(static_cast<size_t>(n_threads) + 1);
        for (int t = 0; t <= n_threads; ++t) {
            slot_bounds[static_cast<size_t>(t)] = share_begin(n_slots, n_threads, t);
        }
    }
    void wait() noexcept {
        if (n_threads > 1) {
            barrier.arrive_and_wait();
        }
    }
    size_t slot_begin(int t) const { return slot_bounds[static_cast<size_t>(t)]; }
    size_t slot_end(int t) const { return slot_bounds[static_cast<size_t>(t) + 1]; }

    // Rows [chunks[c], chunks[c + 1]) for c handed out in turn: a thread that
    // the machine holds back leaves its chunks to the others. Phase q takes
    // its chunks from counters[q % 3], which thread 0 clears in phase q - 1.
    template <typename Body>
    void rows(int t, const std::vector<size_t>& chunks, Body&& body) {
        const size_t phase = phase_of_[static_cast<size_t>(t)]++;
        if (t == 0) {
            counters[(phase + 1) % 3].store(0, std::memory_order_relaxed);
        }
        std::atomic<size_t>& counter = counters[phase % 3];
        const size_t n_chunks = chunks.size() - 1;
        for (size_t c; (c = counter.fetch_add(1, std::memory_order_relaxed)) < n_chunks;) {
            for (size_t r = chunks[c]; r < chunks[c + 1]; ++r) {
                body(r);
            }
        }
    }

    int n_threads;
    SpinBarrier barrier;
    std::vector<size_t> slot_bounds;
    bool go_on = true;
    std::atomic<size_t> counters[3] = {0, 0, 0};

private:
    std::vector<size_t> phase_of_ = std::vector<size_t>(static_cast<size_t>(n_threads), 0);
};

// Chunks of rows a team hands out.
constexpr int kChunksPerThread = 16;

int threads_for(int threads, size_t n_slots, int64_t n_entries) {
    const size_t work = n_slots + static_cast<size_t>(n_entries);
    const size_t most = std::max<size_t>(1, work / kWorkPerThread);
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), most));
}

}  // namespace

struct LinkGraph::Rows {
    std::unique_ptr<RowsOf<uint32_t>> narrow;
    std::unique_ptr<RowsOf<int64_t>> wide;

    template <typename F>
    decltype(auto) visit(F&& f) const {
        if (narrow) {
            return f(*narrow);
        }
        return f(*wide);
    }
};

LinkGraph::~LinkGraph() = default;

LinkGraph::LinkGraph(const GraphStore* store, bool weighted, bool out_rows, int threads) {
    if (threads < 1) {
        throw std::invalid_argument("threads must be at least 1");
    }
    threads_ = threads;
    weighted_ = weighted;
    out_rows_ = out_rows;
    slot_count_ = store->node_slots->size();
    node_count_ = store->node_count;
    rows_ = std::make_unique<Rows>();
    if (slot_count_ < (size_t(1) << 31)) {
        rows_->narrow = std::make_unique<RowsOf<uint32_t>>();
        build<uint32_t>(store);
    } else {
        rows_->wide = std::make_unique<RowsOf<int64_t>>();
        build<int64_t>(store);
    }
}

template <typename Index>
void LinkGraph::build(const GraphStore* store) {
    RowsOf<Index>* rows_of;
    if constexpr (std::is_same_v<Index, uint32_t>) {
        rows_of = rows_->narrow.get();
    } else {
        rows_of = rows_->wide.get();
    }
    RowsOf<Index>& rows = *rows_of;
    const size_t n_slots = slot_count_;
    live_ = allocate_lines<uint8_t>(n_slots);
    auto take = [&](LinkRows<Index>& side, bool by_target) {
        side.offsets = allocate_lines<int64_t>(n_slots + 1);
        int64_t* offsets = side.offsets.get();
        offsets[0] = 0;
        for (size_t i = 0; i < n_slots; ++i) {
            const NodeRecord* node = (*store->node_slots)[i];
            live_[i] = node != nullptr;
            offsets[i + 1] = offsets[i] + (node == nullptr ? 0 : by_target ? node->in_degree : node->out_degree);
        }
        const size_t n_entries = static_cast<size_t>(offsets[n_slots]);
        side.others = allocate_lines<Index>(n_entries + kPrefetchAhead);
        std::fill(side.others.get() + n_entries, side.others.get() + n_entries + kPrefetchAhead, Index(0));
        if (weighted_) {
            side.weights = allocate_lines<double>(n_entries);
        }
        const int n_threads = threads_for(threads_, n_slots, offsets[n_slots]);
        const std::vector<size_t> bounds = balanced_rows(offsets, n_slots, n_threads);
        run_team(n_threads, [&](int t) {
            fill_rows(store, by_target, weighted_, bounds[static_cast<size_t>(t)],
                      bounds[static_cast<size_t>(t) + 1], side);
        });
        return offsets[n_slots];
    };
    entry_count_ = take(rows.in, true);
    if (weighted_) {
        const double* weights = rows.in.weights.get();
        for (int64_t k = 0; k < entry_count_; ++k) {
            if (!(weights[k] >= 0.0)) {
                negative_weight_ = true;
                break;
            }
        }
    }
    if (out_rows_) {
        take(rows.out, false);
    }
}

size_t LinkGraph::nbytes() const noexcept {
    const size_t index_bytes = rows_->narrow ? sizeof(uint32_t) : sizeof(int64_t);
    const size_t n_entries = static_cast<size_t>(entry_count_);
    const size_t side = (slot_count_ + 1) * sizeof(int64_t) + (n_entries + kPrefetchAhead) * index_bytes +
                        (weighted_ ? n_entries * sizeof(double) : 0);
    return slot_count_ + side * (out_rows_ ? 2 : 1);
}

double live_norm(const double* values, const uint8_t* live, size_t n_slots) noexcept {
    double largest = 0.0;
    bool saw_nan = false;
    for (size_t i = 0; i < n_slots; ++i) {
        if (!live[i]) {
            continue;
        }
        const double magnitude = std::fabs(values[i]);
        if (std::isnan(magnitude)) {
            saw_nan = true;
        } else if (magnitude > largest) {
            largest = magnitude;
        }
    }
    if (std::isinf(largest)) {
        return largest;
    }
    if (saw_nan) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (largest == 0.0) {
        return 0.0;
    }
    int exponent;
    std::frexp(largest, &exponent);
    double squares = 0.0;
    for (size_t i = 0; i < n_slots; ++i) {
        if (live[i]) {
            const double scaled = std::ldexp(values[i], -exponent);
            squares = squares + scaled * scaled;
        }
    }
    return std::ldexp(std::sqrt(squares), exponent);
}

// The buffers of one run besides the caller's: the other vector of the pair
// the iteration swaps, the per-slot terms of a sum across slots (each written
// by the thread that owns the slot, summed by thread 0 in slot order), and a
// value per thread.
struct RunBuffers {
    RunBuffers(size_t n_slots, int n_threads)
        : other(allocate_lines<double>(n_slots)), terms(allocate_lines<double>(n_slots)),
          partial(static_cast<size_t>(n_threads)) {}
    Block<double> other;
    Block<double> terms;
    std::vector<double> partial;
};

namespace {

// The loop the three measures share. Each thread t runs step(t, x, g): the
// next vector g from the current x, and the change term of each slot it owns
// in buffers.terms (it may wait at the team's barrier in between). Then
// thread 0, the calling one, sums the change in slot order, compares it with
// report.threshold, counts max_iter and polls (which can stop the run:
// report.stopped); all threads swap x and g. The result is left in x0.
template <typename Step>
void power_iterate(Team& team, RunBuffers& buffers, double* x0, size_t n_slots, const uint8_t* live,
                   int64_t max_iter, const RunPoll& poll, LinkReport& report, Step&& step) {
    PollClock clock(poll);
    double* const terms = buffers.terms.get();
    bool result_in_other = false;
    run_team(team.n_threads, [&](int t) {
        double* x = x0;
        double* g = buffers.other.get();
        for (int64_t n = 1;; ++n) {
            step(t, x, g);
            team.wait();
            if (t == 0) {
                report.iterations = n;
                report.change = live_sum(terms, live, n_slots);
                report.converged = report.change < report.threshold;
                team.go_on = !report.converged && n < max_iter;
                if (team.go_on && !clock.check(n, [&] { return report.change; })) {
                    team.go_on = false;
                    report.stopped = true;
                }
                result_in_other = g != x0;
            }
            team.wait();
            std::swap(x, g);
            if (!team.go_on) {
                return;
            }
        }
    });
    if (result_in_other) {
        std::memcpy(x0, buffers.other.get(), n_slots * sizeof(double));
    }
}

}  // namespace

// What every run does around its iteration: the report, the start copied to
// out, and, when there is anything to iterate, body(rows, team, buffers,
// prefetch, report) with a team sized for `entries` entries of work.
template <typename Body>
LinkReport LinkGraph::run(const double* start, double* out, int64_t max_iter, double threshold,
                          int64_t entries, Body&& body) const {
    const size_t n_slots = slot_count_;
    LinkReport report{0, std::numeric_limits<double>::quiet_NaN(), threshold, false};
    std::memcpy(out, start, n_slots * sizeof(double));
    if (max_iter > 0 && n_slots > 0) {
        const bool prefetch = n_slots >= kPrefetchMinSlots;
        const int n_threads = threads_for(threads_, n_slots, entries);
        Team team(n_threads, n_slots);
        RunBuffers buffers(n_slots, n_threads);
        rows_->visit([&](const auto& rows) { body(rows, team, buffers, prefetch, report); });
    }
    return report;
}

LinkReport LinkGraph::hits(const double* start, int64_t max_iter, double tol, bool normalized,
                           double* hubs, double* authorities, const RunPoll& poll) const {
    if (!out_rows_) {
        throw std::logic_error("hits needs the rows by source");
    }
    const size_t n_slots = slot_count_;
    const uint8_t* live = live_.get();
    std::fill(authorities, authorities + n_slots, 0.0);
    const LinkReport report = run(start, hubs, max_iter, tol, 2 * entry_count_,
                                  [&](const auto& rows, Team& team, RunBuffers& buffers, bool prefetch,
                                      LinkReport& report) {
            const int n_chunks = team.n_threads * kChunksPerThread;
            const std::vector<size_t> in_chunks = balanced_rows(rows.in.offsets.get(), n_slots, n_chunks);
            const std::vector<size_t> out_chunks = balanced_rows(rows.out.offsets.get(), n_slots, n_chunks);
            double* const a = authorities;
            double* const terms = buffers.terms.get();
            // h is the current hub vector, g the next one.
            power_iterate(team, buffers, hubs, n_slots, live, max_iter, poll, report,
                          [&](int t, const double* h, double* g) {
                team.rows(t, in_chunks, [&](size_t j) { a[j] = row_sum(rows.in, j, h, 0.0, prefetch); });
                team.wait();
                double largest = -std::numeric_limits<double>::infinity();
                team.rows(t, out_chunks, [&](size_t i) {
                    const double value = row_sum(rows.out, i, a, 0.0, prefetch);
                    g[i] = value;
                    if (live[i]) {
                        largest = max_of(largest, value);
                    }
                });
                buffers.partial[static_cast<size_t>(t)] = largest;
                team.wait();
                // Every thread combines the same maxima: max is exact in any order.
                largest = -std::numeric_limits<double>::infinity();
                for (double value : buffers.partial) {
                    largest = max_of(largest, value);
                }
                for (size_t i = team.slot_begin(t); i < team.slot_end(t); ++i) {
                    g[i] = live[i] ? g[i] / largest : 0.0;
                    terms[i] = std::fabs(g[i] - h[i]);
                }
            });
        });
    // The final scaling, on one thread: each a division by one sum or maximum.
    const double hub_scale = normalized ? live_sum(hubs, live, n_slots) : 1.0;
    const double authority_scale =
        normalized ? live_sum(authorities, live, n_slots) : live_max(authorities, live, n_slots);
    for (size_t i = 0; i < n_slots; ++i) {
        if (live[i]) {
            hubs[i] = normalized ? hubs[i] / hub_scale : hubs[i];
            authorities[i] = authorities[i] / authority_scale;
        }
    }
    clear_dead(hubs, live, n_slots);
    clear_dead(authorities, live, n_slots);
    return report;
}

LinkReport LinkGraph::eigenvector(const double* start, int64_t max_iter, double tol, double* out,
                                  const RunPoll& poll) const {
    const size_t n_slots = slot_count_;
    const uint8_t* live = live_.get();
    const LinkReport report = run(start, out, max_iter, static_cast<double>(node_count_) * tol, entry_count_,
                                  [&](const auto& rows, Team& team, RunBuffers& buffers, bool prefetch,
                                      LinkReport& report) {
            const int n_threads = team.n_threads;
            const std::vector<size_t> chunks =
                balanced_rows(rows.in.offsets.get(), n_slots, n_threads * kChunksPerThread);
            std::vector<uint8_t> saw_nan(static_cast<size_t>(n_threads));
            double* const terms = buffers.terms.get();
            double norm = 1.0;
            power_iterate(team, buffers, out, n_slots, live, max_iter, poll, report,
                          [&](int t, const double* x, double* g) {
                const size_t ts = static_cast<size_t>(t);
                const size_t s0 = team.slot_begin(t), s1 = team.slot_end(t);
                // Each row from the slot's own value: the iteration is on A + I.
                double largest = 0.0;
                bool saw = false;
                team.rows(t, chunks, [&](size_t j) {
                    const double value = row_sum(rows.in, j, x, x[j], prefetch);
                    g[j] = value;
                    if (live[j]) {
                        const double magnitude = std::fabs(value);
                        saw |= std::isnan(magnitude);
                        largest = magnitude > largest ? magnitude : largest;
                    }
                });
                buffers.partial[ts] = largest;
                saw_nan[ts] = saw;
                team.wait();
                // live_norm's steps, the squares taken by the slots' threads.
                largest = 0.0;
                saw = false;
                for (int p = 0; p < n_threads; ++p) {
                    largest = std::max(largest, buffers.partial[static_cast<size_t>(p)]);
                    saw |= saw_nan[static_cast<size_t>(p)] != 0;
                }
                const bool scaled = !std::isinf(largest) && !saw && largest != 0.0;
                int exponent = 0;
                if (scaled) {
                    std::frexp(largest, &exponent);
                    for (size_t i = s0; i < s1; ++i) {
                        const double value = std::ldexp(g[i], -exponent);
                        terms[i] = value * value;
                    }
                }
                team.wait();
                if (t == 0) {
                    norm = std::isinf(largest) ? largest
                           : saw               ? std::numeric_limits<double>::quiet_NaN()
                           : largest == 0.0    ? 0.0
                                               : std::ldexp(std::sqrt(live_sum(terms, live, n_slots)), exponent);
                    if (norm == 0.0) {
                        norm = 1.0;
                    }
                }
                team.wait();
                for (size_t i = s0; i < s1; ++i) {
                    g[i] = live[i] ? g[i] / norm : 0.0;
                    terms[i] = std::fabs(g[i] - x[i]);
                }
            });
        });
    clear_dead(out, live, n_slots);
    return report;
}

LinkReport LinkGraph::katz(const double* start, const double* beta, double alpha, int64_t max_iter,
                           double tol, bool normalized, double* out, const RunPoll& poll) const {
    const size_t n_slots = slot_count_;
    const uint8_t* live = live_.get();
    const LinkReport report = run(start, out, max_iter, static_cast<double>(node_count_) * tol, entry_count_,
                                  [&](const auto& rows, Team& team, RunBuffers& buffers, bool prefetch,
                                      LinkReport& report) {
            const std::vector<size_t> chunks =
                balanced_rows(rows.in.offsets.get(), n_slots, team.n_threads * kChunksPerThread);
            double* const terms = buffers.terms.get();
            // A slot's change term is known with its row: one step an iteration.
            power_iterate(team, buffers, out, n_slots, live, max_iter, poll, report,
                          [&](int t, const double* x, double* g) {
                team.rows(t, chunks, [&](size_t j) {
                    const double value =
                        live[j] ? alpha * row_sum(rows.in, j, x, 0.0, prefetch) + beta[j] : 0.0;
                    g[j] = value;
                    terms[j] = std::fabs(value - x[j]);
                });
            });
        });
    if (normalized) {
        // networkx multiplies by the norm's reciprocal, 1 when the norm is 0.
        const double norm = live_norm(out, live, n_slots);
        const double scale = norm == 0.0 ? 1.0 : 1.0 / norm;
        for (size_t i = 0; i < n_slots; ++i) {
            out[i] = out[i] * scale;
        }
    }
    clear_dead(out, live, n_slots);
    return report;
}

bool LinkGraph::strongly_connected() const {
    if (!out_rows_) {
        throw std::logic_error("strongly_connected needs the rows by source");
    }
    const size_t n_slots = slot_count_;
    size_t first = 0;
    while (first < n_slots && !live_[first]) {
        ++first;
    }
    if (first == n_slots) {
        return false;
    }
    return rows_->visit([&](const auto& rows) {
        Block<uint8_t> seen = allocate_block<uint8_t>(n_slots, true);
        std::vector<size_t> stack;
        // Every live slot reachable from `first` along the rows of one side.
        auto reaches_all = [&](const auto& side) {
            std::fill(seen.get(), seen.get() + n_slots, uint8_t(0));
            stack.assign(1, first);
            seen[first] = 1;
            int64_t reached = 1;
            while (!stack.empty()) {
                const size_t r = stack.back();
                stack.pop_back();
                for (int64_t k = side.offsets[r]; k < side.offsets[r + 1]; ++k) {
                    const size_t other = static_cast<size_t>(side.others[k]);
                    if (!seen[other]) {
                        seen[other] = 1;
                        ++reached;
                        stack.push_back(other);
                    }
                }
            }
            return reached == node_count_;
        };
        return reaches_all(rows.out) && reaches_all(rows.in);
    });
}

}  // namespace norvane
