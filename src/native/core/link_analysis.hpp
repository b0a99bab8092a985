// HITS, eigenvector centrality and Katz centrality on a graph's raw edge
// weights, iterated as networkx iterates them, on any number of threads with
// the same bits. Plain C++: no Python header.
//
// The PageRank snapshot holds weight shares (weight / out-weight sum), from
// which the raw weights cannot be had back exactly; these measures take their
// own rows from the same records: by target (in-list order) always, by source
// (out-list order) for HITS and the connectivity test.
#ifndef NORVANE_LINK_ANALYSIS_HPP
#define NORVANE_LINK_ANALYSIS_HPP

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine.hpp"
#include "graph_records.hpp"
#include "memory.hpp"

namespace norvane {

// Row r's entries are [offsets[r], offsets[r + 1]): the other end of each
// edge and its weight (no weights when the graph is read unweighted: each
// edge then counts 1).
template <typename Index>
struct LinkRows {
    Block<int64_t> offsets;  // slot_count + 1
    Block<Index> others;     // one per entry
    Block<double> weights;   // one per entry, or none
};

// What a run ended with.
struct LinkReport {
    int64_t iterations = 0;
    double change = 0.0;     // summed |change| of the last iteration; NaN when none ran
    double threshold = 0.0;  // what the change was compared with
    bool converged = false;
    bool stopped = false;    // the poll stopped the run (the outputs are unspecified)
};

class LinkGraph {
public:
    // Reads the store's records with its weights (or each edge as 1 when not
    // `weighted`), the rows by source too when `out_rows`. Throws
    // std::bad_alloc or std::invalid_argument (threads < 1).
    LinkGraph(const GraphStore* store, bool weighted, bool out_rows, int threads);
    LinkGraph(const LinkGraph&) = delete;
    LinkGraph& operator=(const LinkGraph&) = delete;
    ~LinkGraph();

    size_t slot_count() const noexcept { return slot_count_; }
    int64_t node_count() const noexcept { return node_count_; }
    int64_t entry_count() const noexcept { return entry_count_; }
    int threads() const noexcept { return threads_; }
    bool weighted() const noexcept { return weighted_; }
    bool has_out_rows() const noexcept { return out_rows_; }
    // Whether some edge weighs less than 0.0 or is NaN (never when unweighted).
    bool has_negative_weight() const noexcept { return negative_weight_; }
    const uint8_t* live() const noexcept { return live_.get(); }
    size_t nbytes() const noexcept;

    // Every vector below holds slot_count values; empty slots read as
    // nothing and are written 0.0. Each run throws std::bad_alloc or
    // std::system_error (a thread could not be started) before iterating,
    // and polls as Snapshot::run does (on the calling thread, told the last
    // iteration and its change; false stops the run).

    // networkx's power iteration: a = A^T h, h = A a, h /= max(h), until
    // sum |h - h_last| < tol (tol itself, not node_count * tol). Then h and a
    // are divided by their sums (`normalized`) or a by its maximum. Needs
    // the rows by source (std::logic_error otherwise).
    LinkReport hits(const double* start, int64_t max_iter, double tol, bool normalized,
                    double* hubs, double* authorities, const RunPoll& poll = RunPoll()) const;

    // x = (x + A^T x) / ||x + A^T x||_2 (a zero norm counts as 1), until
    // sum |x - x_last| < node_count * tol.
    LinkReport eigenvector(const double* start, int64_t max_iter, double tol, double* out,
                           const RunPoll& poll = RunPoll()) const;

    // x = alpha * A^T x + beta, until sum |x - x_last| < node_count * tol;
    // then x times 1 / ||x||_2 when `normalized` (1 when the norm is 0).
    LinkReport katz(const double* start, const double* beta, double alpha, int64_t max_iter,
                    double tol, bool normalized, double* out, const RunPoll& poll = RunPoll()) const;

    // Whether every live slot reaches every other along the edges (true for
    // one node; false for none). Needs the rows by source.
    bool strongly_connected() const;

private:
    template <typename Index>
    void build(const GraphStore* store);
    template <typename Body>
    LinkReport run(const double* start, double* out, int64_t max_iter, double threshold, int64_t entries,
                   Body&& body) const;

    size_t slot_count_ = 0;
    int64_t node_count_ = 0;
    int64_t entry_count_ = 0;
    int threads_ = 1;
    bool weighted_ = true;
    bool out_rows_ = false;
    bool negative_weight_ = false;
    Block<uint8_t> live_;
    struct Rows;
    std::unique_ptr<Rows> rows_;
};

// ||values||_2 over the slots where live is set, one term at a time in slot
// order, scaled by the power of two of the largest magnitude so that neither
// squares of large values overflow nor those of small ones vanish. Infinite
// when any is, NaN when any is NaN (and none infinite), as math.hypot.
double live_norm(const double* values, const uint8_t* live, size_t n_slots) noexcept;

}  // namespace norvane

#endif  // NORVANE_LINK_ANALYSIS_HPP
