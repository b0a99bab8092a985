// The names of a compact graph and the edge columns it is built from: names
// numbered 0, 1, ... in order of first appearance, kept in native memory (one
// int64 per node, or one UTF-8 arena for str names) and looked up by value
// only when a caller asks. Plain C++: the bindings make Python objects of them.
#ifndef NORVANE_COMPACT_GRAPH_HPP
#define NORVANE_COMPACT_GRAPH_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bulk_load.hpp"
#include "engine.hpp"
#include "memory.hpp"

namespace norvane {

// The least work a loading thread is given: edges while names are numbered
// and rows built, bytes while a text file is parsed. Tests lower them so that
// tiny inputs still split; set them before a load, not during one.
struct LoadSplit {
    size_t min_edges = size_t(1) << 16;
    size_t min_bytes = size_t(1) << 20;
};
LoadSplit& load_split() noexcept;

// int64 names by position. intern() numbers while the columns are read; the
// lookup by value is built on the first find(), so that a graph that is only
// ranked keeps 8 bytes a node.
class IntNames {
public:
    // The position of `value`, appended as a new name if it is one. May throw
    // std::bad_alloc (also past 2^32 - 2 names, which positions cannot hold).
    int64_t intern(int64_t value);
    // For a reader that numbers names itself: `value` is the next position.
    void append(int64_t value) { values_.push_back(value); }
    // Numbers the names of `nodes` and then of each edge's source and target,
    // in that order, into an empty table, and writes the edges' positions into
    // `edges` (resized to n_edges): on `threads` threads when the names are
    // non-negative and below a few per position, as with ids 0 .. n - 1, so
    // that a table indexed by name finds their first appearances; on one, by
    // intern(), otherwise. The same positions either way. May throw
    // std::bad_alloc or std::system_error.
    void number_columns(const int64_t* nodes, size_t n_nodes, const int64_t* source,
                        const int64_t* target, size_t n_edges, int threads, EdgeColumns& edges);
    // The position of value, or -1. Not thread-safe on first use.
    int64_t find(int64_t value);
    // Numbers the ids that `edges` holds (each below `range`, the table's
    // size) in order of first appearance, each edge's source before its
    // target, into an empty table, replacing them by their positions.
    void number_ids_in_place(size_t range, int threads, EdgeColumns& edges);
    bool values_empty() const noexcept { return values_.empty(); }
    // Once every name is in: drops the numbering table.
    void seal() noexcept;

    size_t size() const noexcept { return values_.size(); }
    const int64_t* values() const noexcept { return values_.data(); }
    size_t nbytes() const noexcept;

private:
    std::vector<int64_t, BlockAllocator<int64_t>> values_;
    std::unique_ptr<IntPositions> numbering_;  // while interning
    // For find(): positions sorted by value.
    std::vector<uint32_t, BlockAllocator<uint32_t>> by_value_;
    bool by_value_ready_ = false;
};

// str names by position: their UTF-8 bytes back to back, offsets[i] to
// offsets[i + 1], and an open-addressing table of positions on the bytes'
// hash, which numbers them and later finds them.
class TextNames {
public:
    // The position of `text`, appended if new; the bytes are taken as they are
    // (the caller checks UTF-8). May throw std::bad_alloc.
    int64_t intern(std::string_view text);
    // The position of text, or -1.
    int64_t find(std::string_view text) const noexcept;

    size_t size() const noexcept { return offsets_.size() - 1; }
    std::string_view at(size_t position) const noexcept {
        return std::string_view(bytes_.data() + offsets_[position],
                                size_t(offsets_[position + 1] - offsets_[position]));
    }
    const int64_t* offsets() const noexcept { return offsets_.data(); }
    const char* bytes() const noexcept { return bytes_.data(); }
    size_t byte_count() const noexcept { return bytes_.size(); }
    size_t nbytes() const noexcept;

private:
    void grow();
    static uint64_t hash(std::string_view text) noexcept;

    std::vector<char, BlockAllocator<char>> bytes_;
    std::vector<int64_t, BlockAllocator<int64_t>> offsets_{int64_t(0)};
    std::vector<uint32_t, BlockAllocator<uint32_t>> table_;  // position + 1, 0 empty
    size_t mask_ = 0;
};

// The fast path of reading a text edge list: `data` is a whole file of
// "u v" or "u v w" lines of int names, split on ASCII whitespace, with
// `comments` (empty: none) to the end of a line ignored, as the edge-list
// reader takes them. The lines are parsed on `threads` threads in two passes
// (count, then fill the columns in place), and the names, when they are
// non-negative and dense enough for a table, numbered as the reader numbers
// them. False, with nothing added, for anything the fast path does not take
// (a malformed line, a name that is negative, sparse or not a plain decimal,
// a weight that is not a plain decimal number): the caller reads the file
// with the reader, which gives the same graph or the error. May throw
// std::bad_alloc or std::system_error. `mapped`: data is a read-only
// mapping of the file, whose pages are dropped from the process once parsed.
bool read_plain_int_edges(const char* data, size_t size, std::string_view comments, int threads,
                          IntNames& names, EdgeColumns& edges, bool mapped = false);

// The whole of a gzip file's bytes (every member, one after another),
// inflated on the calling thread into `out` (its size in *out_size). False,
// with nothing kept, for bytes zlib does not take as gzip or a text of 2^40
// bytes or more: the caller reads the file with the reader, which names what
// is wrong. May throw std::bad_alloc.
bool inflate_gzip(const char* data, size_t size, Block<char>* out, size_t* out_size);

// How a repeated (source, target) pair is merged: it keeps the list places of
// its first occurrence and the weight of its last, or the sum of its weights
// in input order.
enum class RepeatRule { last, sum };

// Merges the repeated pairs of `edges` (positions below n_positions) by the
// rule, as DiGraph.from_arrays does. May throw std::bad_alloc.
void merge_repeated_edges(EdgeColumns& edges, size_t n_positions, RepeatRule rule);

// The edge whose weight is NaN or infinite that a DiGraph of the same edges
// names: the lowest source position, then the first in column order, of the
// columns once merged. Merges repeated edges by the last rule first when
// there is such a weight (a sum rule's columns come merged). source -1: none.
struct NonfiniteEdge {
    int64_t source = -1;
    int64_t target = -1;
    double weight = 0.0;
};
NonfiniteEdge find_nonfinite_edge(EdgeColumns& edges, size_t n_positions, bool merged);

// The engine's rows of unweighted columns, built by a parallel counting sort
// whose counts are private to each thread (no shared counter is contended,
// as a hub's would be): `arrays` points into the blocks, for a Snapshot that
// borrows them with this object as their keeper. The rows are those
// Snapshot(EdgeColumns&&, ...) builds, bit for bit: row j holds the sources
// of the edges into j in column order, each pair's first occurrence only.
struct CompactRows {
    Block<uint8_t> flags;
    Block<int64_t> dangling_slots;
    Block<int64_t> row_offsets;
    Block<uint32_t> sources;
    Block<double> shares;
    SnapshotArrays arrays;
};

// The rows of `edges` (every position below n_slots) on up to `threads`
// threads, the columns consumed; null, with the columns untouched, when this
// build does not fit: weighted columns, n_slots of 2^31 or more, one thread,
// or too few edges a slot for the private counts to stay within 2 bytes an
// edge. May throw std::bad_alloc or std::system_error.
std::shared_ptr<CompactRows> build_unweighted_rows(EdgeColumns& edges, size_t n_slots, int threads);

}  // namespace norvane

#endif  // NORVANE_COMPACT_GRAPH_HPP
