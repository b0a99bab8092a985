// Names of a compact graph and the merge of repeated edges.
#include "compact_graph.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>

#include <zlib.h>

#include "pagerank_arithmetic.hpp"
#include "team.hpp"

namespace norvane {

// ---------------------------------------------------------------- IntNames

int64_t IntNames::intern(int64_t value) {
    // The table is created by the first intern, so names filled in by the parallel numberings
    // below never need one.
    if (!numbering_) numbering_ = std::make_unique<IntPositions>();
    bool inserted;
    // The current count is offered as the position, so positions are dense and follow first
    // appearance. With 7 and 9 held, interning 9 returns 1 and adds nothing, while interning 4
    // returns 2 and appends it.
    const int64_t position = numbering_->find_or_insert(value, int64_t(values_.size()), &inserted);
    if (inserted) values_.push_back(value);
    return position;
}

// Drops the lookup table but keeps the names. Interning has to be over by then: a later intern
// would start from an empty table and give a name already in values_ a second position.
void IntNames::seal() noexcept { numbering_.reset(); }

namespace {

// Positions in a table of first appearances carry this bit once numbered.
constexpr uint32_t kNumbered = uint32_t(1) << 31;


// Edges of the columns staged at a time while rows are filled.
constexpr size_t kFillBlock = size_t(1) << 20;

}  // namespace

// Returns a reference to one shared instance, so a change to its thresholds affects how later
// calls split their work.
LoadSplit& load_split() noexcept {
    static LoadSplit split;
    return split;
}

namespace {

// Threads for `work` items when each is to have `least` at the least.
int team_size(int threads, size_t work, size_t least) {
    // The + 1 keeps the result at one or more even with no work. For 250 items, a least of 100 and
    // 8 threads this gives min(8, 2 + 1) = 3. A thread count below one counts as one, and a least
    // of zero is raised to one to avoid dividing by zero.
    return int(std::min<size_t>(size_t(std::max(threads, 1)), work / std::max<size_t>(least, 1) + 1));
}

}  // namespace

// Replaces names by positions in order of first appearance, reading the nodes first and then each
// edge's source before its target. The parallel path gives the same numbers as interning one by
// one: it finds the range of names, the first place of each name, the count of first places per
// thread, and then numbers and writes the columns. Inputs that do not suit a direct table fall
// back to interning.
void IntNames::number_columns(const int64_t* nodes, size_t n_nodes, const int64_t* source,
                              const int64_t* target, size_t n_edges, int threads, EdgeColumns& edges) {
    edges.resize(n_edges, edges.weighted);
    // The nodes and both columns are treated as one sequence. With 3 nodes, place 3 is source[0],
    // place 4 is target[0], and place 8 gives q = 5, which is target[2].
    const size_t total = n_nodes + 2 * n_edges;
    // Name position p: nodes first, then edge (p - n_nodes) / 2's source or target.
    auto name_at = [&](size_t p) -> int64_t {
        if (p < n_nodes) return nodes[p];
        const size_t q = p - n_nodes;
        return (q & 1) ? target[q >> 1] : source[q >> 1];
    };
    // This order of interning defines the numbering that the threads below have to reproduce.
    auto one_thread = [&] {
        for (size_t i = 0; i < n_nodes; ++i) intern(nodes[i]);
        for (size_t i = 0; i < n_edges; ++i) {
            edges.source[i] = EdgeColumns::narrow(intern(source[i]));
            edges.target[i] = EdgeColumns::narrow(intern(target[i]));
        }
    };
    const int n_threads = team_size(threads, total, load_split().min_edges);
    // Places must stay below bit 31, which the table uses as its tag. Names already held also rule
    // out the parallel path, since it numbers from zero and overwrites values_.
    if (n_threads == 1 || total >= kNumbered || !values_.empty()) {
        one_thread();
        return;
    }
    std::vector<int64_t> lowest(static_cast<size_t>(n_threads)), highest(static_cast<size_t>(n_threads));
    run_team(n_threads, [&](int t) {
        // A thread with an empty share leaves these extremes in place, and they have no effect on
        // the minimum and maximum taken over all threads.
        int64_t low = INT64_MAX, high = INT64_MIN;
        const size_t end = share_begin(total, n_threads, t + 1);
        for (size_t p = share_begin(total, n_threads, t); p < end; ++p) {
            const int64_t name = name_at(p);
            low = std::min(low, name);
            high = std::max(high, name);
        }
        lowest[size_t(t)] = low;
        highest[size_t(t)] = high;
    });
    const int64_t low = *std::min_element(lowest.begin(), lowest.end());
    const int64_t high = *std::max_element(highest.begin(), highest.end());
    // The table costs at most 2 bytes a position (4 an edge) beyond a floor.
    if (low < 0 || uint64_t(high) >= (uint64_t(1) << 16) + uint64_t(total) / 2) {
        // A negative name cannot index the table, and a widely spread set would make it too large.
        // With 200000 places the highest name accepted is 65536 + 100000 - 1 = 165535; beyond that
        // the hash table takes over.
        one_thread();
        return;
    }
    // first[name]: the name's first position, found by an atomic minimum; then
    // its number, tagged, once the counts before it are known.
    const size_t range = size_t(high) + 1;
    Block<uint32_t> first = allocate_block<uint32_t>(range);
    // The filler is above any place, since places are below 2^31, so the first thread to meet a
    // name replaces it.
    std::fill(first.get(), first.get() + range, UINT32_MAX);
    std::vector<size_t> counts(size_t(n_threads) + 1, 0);
    run_team(n_threads, [&](int t) {
        const size_t begin = share_begin(total, n_threads, t), end = share_begin(total, n_threads, t + 1);
        for (size_t p = begin; p < end; ++p) {
            std::atomic_ref<uint32_t> entry(first[size_t(name_at(p))]);
            uint32_t seen = entry.load(std::memory_order_relaxed);
            // A failed exchange reloads seen, so the loop ends once this place is stored or a
            // smaller one is there. If two threads meet a name at places 4 and 90, 4 remains
            // whichever comes first. Relaxed order is enough because the entries guard no other
            // data and are used only after this team run.
            while (p < seen && !entry.compare_exchange_weak(seen, uint32_t(p), std::memory_order_relaxed)) {
            }
        }
    });
    // Each thread's first appearances, in order: numbered once the counts
    // before them are known, without a second walk of the columns.
    std::vector<std::vector<uint32_t>> found(static_cast<size_t>(n_threads));
    run_team(n_threads, [&](int t) {
        const size_t begin = share_begin(total, n_threads, t), end = share_begin(total, n_threads, t + 1);
        std::vector<uint32_t>& mine = found[size_t(t)];
        for (size_t p = begin; p < end; ++p) {
            const uint32_t name = uint32_t(name_at(p));
            // Exactly one place equals a name's entry, so a name lands in one thread's list, and
            // repeats within a share are skipped.
            if (first[name] == uint32_t(p)) mine.push_back(name);
        }
        counts[size_t(t) + 1] = mine.size();
    });
    // Turns counts into starting numbers. Counts of 3, 2 and 4 become 0, 3, 5, 9: the second
    // thread numbers from 3, and the last sum is the number of distinct names.
    for (int t = 0; t < n_threads; ++t) counts[size_t(t) + 1] += counts[size_t(t)];
    // Sized before the threads start, so they can write disjoint stretches through a plain pointer
    // with no reallocation under them.
    values_.resize(counts[size_t(n_threads)]);
    int64_t* const values = values_.data();
    SpinBarrier barrier(n_threads);
    run_team(n_threads, [&](int t) {
        const size_t begin = share_begin(total, n_threads, t), end = share_begin(total, n_threads, t + 1);
        size_t number = counts[size_t(t)];
        // A name is found by one thread only: its entry is this thread's.
        for (const uint32_t name : found[size_t(t)]) {
            values[number] = int64_t(name);
            first[name] = uint32_t(number) | kNumbered;
            ++number;
        }
        // An edge in this share may use a name that another thread found, so all numbers must be
        // in the table before the first lookup.
        barrier.arrive_and_wait();
        // Converts places to whole edges by rounding up, so an edge cut by a share boundary goes
        // to the earlier thread. With 3 nodes and a boundary at place 6, which is target[1], both
        // neighbours compute (6 - 3 + 1) / 2 = 2: one stops before edge 2 and the other starts
        // there.
        const size_t edge_begin = begin > n_nodes ? (begin - n_nodes + 1) / 2 : 0;
        const size_t edge_end = end > n_nodes ? (end - n_nodes + 1) / 2 : 0;
        for (size_t i = edge_begin; i < edge_end; ++i) {
            edges.source[i] = first[size_t(source[i])] & ~kNumbered;
            edges.target[i] = first[size_t(target[i])] & ~kNumbered;
        }
    });
}

// Looks a name up by binary search and returns its position, or -1 if it is absent. The first call
// sorts the positions by name, so find changes the object and that call must not overlap another.
// For the names 30, 10, 20 the sorted positions are 1, 2, 0, and find(20) returns 2.
int64_t IntNames::find(int64_t value) {
    const size_t n = values_.size();
    if (!by_value_ready_) {
        by_value_.resize(n);
        // Positions are sorted rather than the names themselves, because values_ must stay in
        // numbering order.
        for (size_t i = 0; i < n; ++i) by_value_[i] = uint32_t(i);
        const int64_t* values = values_.data();
        std::sort(by_value_.begin(), by_value_.end(),
                  [values](uint32_t a, uint32_t b) { return values[a] < values[b]; });
        by_value_ready_ = true;
    }
    const int64_t* values = values_.data();
    auto at = std::lower_bound(by_value_.begin(), by_value_.end(), value,
                               [values](uint32_t position, int64_t key) { return values[position] < key; });
    // lower_bound stops at the first name not below the key, which may be a larger one, so
    // equality still has to be checked.
    if (at == by_value_.end() || values[*at] != value) return -1;
    return int64_t(*at);
}

// Counts elements in use rather than reserved capacity, and leaves out the interning table that
// seal() drops.
size_t IntNames::nbytes() const noexcept {
    return values_.size() * sizeof(int64_t) + by_value_.size() * sizeof(uint32_t);
}

// Does the work of number_columns on ids that already sit in the columns, overwriting them with
// positions. Each id must be below range, and values_ should hold no names, as its content is
// replaced. Edges (5, 7) and (7, 5) give first places 0 for id 5 and 1 for id 7, so the names
// become 5, 7 and the columns (0, 1) and (1, 0).
void IntNames::number_ids_in_place(size_t range, int threads, EdgeColumns& edges) {
    const size_t n_edges = edges.size();
    const size_t total = 2 * n_edges;
    if (total >= kNumbered) throw std::bad_alloc();
    uint32_t* const source = edges.source.data();
    uint32_t* const target = edges.target.data();
    auto id_at = [&](size_t p) { return (p & 1) ? target[p >> 1] : source[p >> 1]; };
    const int n_threads = team_size(threads, total, load_split().min_edges);
    Block<uint32_t> first = allocate_block<uint32_t>(range);
    std::fill(first.get(), first.get() + range, UINT32_MAX);
    std::vector<size_t> counts(size_t(n_threads) + 1, 0);
    // Threads take whole edges, so that each writes back only its own.
    auto edge_share = [&](int t) { return share_begin(n_edges, n_threads, t); };
    run_team(n_threads, [&](int t) {
        const size_t end = 2 * edge_share(t + 1);
        // Doubling an edge index gives the place of its source, so both ends of an edge fall in
        // the same share.
        for (size_t p = 2 * edge_share(t); p < end; ++p) {
            std::atomic_ref<uint32_t> entry(first[id_at(p)]);
            uint32_t seen = entry.load(std::memory_order_relaxed);
            while (p < seen && !entry.compare_exchange_weak(seen, uint32_t(p), std::memory_order_relaxed)) {
            }
        }
    });
    std::vector<std::vector<uint32_t>> found(static_cast<size_t>(n_threads));
    run_team(n_threads, [&](int t) {
        std::vector<uint32_t>& mine = found[size_t(t)];
        const size_t end = 2 * edge_share(t + 1);
        for (size_t p = 2 * edge_share(t); p < end; ++p) {
            const uint32_t id = id_at(p);
            if (first[id] == uint32_t(p)) mine.push_back(id);
        }
        counts[size_t(t) + 1] = mine.size();
    });
    for (int t = 0; t < n_threads; ++t) counts[size_t(t) + 1] += counts[size_t(t)];
    values_.resize(counts[size_t(n_threads)]);
    int64_t* const values = values_.data();
    SpinBarrier barrier(n_threads);
    run_team(n_threads, [&](int t) {
        size_t number = counts[size_t(t)];
        const size_t first_edge = edge_share(t), end_edge = edge_share(t + 1);
        for (const uint32_t id : found[size_t(t)]) {
            values[number] = int64_t(id);
            first[id] = uint32_t(number) | kNumbered;
            ++number;
        }
        // From here the columns lose their ids and turn into positions. The lookups need the
        // numbers of all threads, so none may start before the last one is stored.
        barrier.arrive_and_wait();
        for (size_t i = first_edge; i < end_edge; ++i) {
            source[i] = first[source[i]] & ~kNumbered;
            target[i] = first[target[i]] & ~kNumbered;
        }
    });
}

// ---------------------------------------------------------------- TextNames

uint64_t TextNames::hash(std::string_view text) noexcept {
    // FNV-1a, mixed: names are short and the table is a power of two.
    uint64_t h = 0xcbf29ce484222325ULL;
    // The cast to uint8_t gives the same hash whether char is signed or not. The product wraps
    // modulo 2^64, as intended for this hash.
    for (const char c : text) h = (h ^ uint8_t(c)) * 0x100000001b3ULL;
    return mix64(h);
}

// Rebuilds the table at twice the size, or at 64 entries the first time, so the size stays a power
// of two and the mask works. Entries hold position + 1, which leaves 0 to mean empty. The names
// are distinct, so placing them needs no comparison of text.
void TextNames::grow() {
    const size_t capacity = std::max<size_t>(64, 2 * table_.size());
    std::vector<uint32_t, BlockAllocator<uint32_t>> fresh(capacity, 0);
    const size_t mask = capacity - 1;
    for (size_t position = 0; position < size(); ++position) {
        size_t i = size_t(hash(at(position))) & mask;
        while (fresh[i] != 0) i = (i + 1) & mask;
        fresh[i] = uint32_t(position + 1);
    }
    table_.swap(fresh);
    mask_ = mask;
}

int64_t TextNames::intern(std::string_view text) {
    // Keeps the table at most half full, so a probe is sure to meet an empty entry and stop. A
    // table of 64 takes 32 names; the next one needs 66 > 64 and doubles it. This comes before the
    // hash is masked because growing changes mask_.
    if (2 * (size() + 1) > table_.size()) grow();
    size_t i = size_t(hash(text)) & mask_;
    for (; table_[i] != 0; i = (i + 1) & mask_) {
        const size_t position = table_[i] - 1;
        if (at(position) == text) return int64_t(position);
    }
    const size_t position = size();
    // Position + 1 has to fit a 32-bit entry without reaching kLimit. The check comes before the
    // first append, so a refusal leaves the names as they were.
    if (position >= size_t(EdgeColumns::kLimit) - 1) throw std::bad_alloc();
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    offsets_.push_back(int64_t(bytes_.size()));
    table_[i] = uint32_t(position + 1);
    return int64_t(position);
}

int64_t TextNames::find(std::string_view text) const noexcept {
    // Before the first intern there is no entry to probe, and the loop below would index an empty
    // vector.
    if (table_.empty()) return -1;
    for (size_t i = size_t(hash(text)) & mask_; table_[i] != 0; i = (i + 1) & mask_) {
        const size_t position = table_[i] - 1;
        if (at(position) == text) return int64_t(position);
    }
    return -1;
}

// Unlike the integer names, the hash table is counted, since find keeps using it.
size_t TextNames::nbytes() const noexcept {
    return bytes_.size() + offsets_.size() * sizeof(int64_t) + table_.size() * sizeof(uint32_t);
}

// ---------------------------------------------------------------- repeats

namespace {

// The sum rule: merge_repeats' walk (by target, then input order, so that a
// pair's occurrences come in input order), adding each repeat's weight to its
// first occurrence.
void sum_repeats(EdgeColumns& edges, size_t n_positions) {
    const size_t n = edges.size();
    if (n < 2) return;
    // Indices are stored as 32-bit values plus one, and kLimit itself marks a dropped edge below,
    // so it must not be a real position.
    if (n >= EdgeColumns::kLimit || n_positions >= EdgeColumns::kLimit) throw std::bad_alloc();
    Block<uint32_t> order = allocate_block<uint32_t>(n);
    // Serves first as a count per target, then as the place to write next, and finally as the end
    // of each target's run. The counting needs it to start at zero.
    Block<uint32_t> run_end = allocate_block<uint32_t>(n_positions + 1, true);
    Block<uint32_t> seen = allocate_block<uint32_t>(n_positions + 1, true);
    for (size_t i = 0; i < n; ++i) ++run_end[edges.target[i]];
    uint32_t start = 0;
    for (size_t t = 0; t < n_positions; ++t) {
        const uint32_t count = run_end[t];
        run_end[t] = start;
        start += count;
    }
    // A stable counting sort by target. Targets 1, 0, 1 give counts 1 and 2, starts 0 and 1, then
    // order 1, 0, 2, and run_end finishes as 1 and 3.
    for (size_t i = 0; i < n; ++i) order[run_end[edges.target[i]]++] = uint32_t(i);
    bool dropped = false;
    size_t j = 0;
    for (size_t t = 0; t < n_positions; ++t) {
        const size_t first = j;
        for (const size_t stop = run_end[t]; j < stop; ++j) {
            const uint32_t i = order[j];
            const uint32_t s = edges.source[i];
            // seen[s] is one more than the walk index where s was last kept, so it exceeds first
            // only if that happened within this target's run. Entries from earlier targets are at
            // most first, which spares a reset between targets.
            if (seen[s] > first) {
                // Unweighted edges count as 1.0 each. The weights are filled in at the first
                // repeat, so a pair given three times ends with weight 3.0.
                if (!dropped && !edges.weighted) {
                    edges.weight.assign(n, 1.0);
                    edges.weighted = true;
                }
                double& kept = edges.weight[order[seen[s] - 1]];
                kept = kept + edges.weight[i];
                // Overwriting the target is harmless to the walk, which from here on finds its
                // edges through order and run_end.
                edges.target[i] = uint32_t(EdgeColumns::kLimit);
                dropped = true;
            } else {
                seen[s] = uint32_t(j + 1);
            }
        }
    }
    // With no repeats the columns stay as they were, and an unweighted graph stays unweighted.
    if (!dropped) return;
    // The write index never passes the read index, so closing the gaps in place loses nothing and
    // the remaining edges keep their input order.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (edges.target[i] == uint32_t(EdgeColumns::kLimit)) continue;
        edges.source[kept] = edges.source[i];
        edges.target[kept] = edges.target[i];
        edges.weight[kept] = edges.weight[i];
        ++kept;
    }
    edges.resize(kept, true);
}

}  // namespace

void merge_repeated_edges(EdgeColumns& edges, size_t n_positions, RepeatRule rule) {
    if (rule == RepeatRule::sum) {
        sum_repeats(edges, n_positions);
        return;
    }
    // The limits are checked here for the other rules too, before the column's own merge runs.
    if (edges.size() >= EdgeColumns::kLimit || n_positions >= EdgeColumns::kLimit) throw std::bad_alloc();
    edges.merge_repeats(n_positions);
}

// Reports one edge with an infinite or NaN weight, choosing the smallest source and, among equal
// sources, the first in column order. A negative source in the result means none was found. The
// call may merge the edges as a side effect.
NonfiniteEdge find_nonfinite_edge(EdgeColumns& edges, size_t n_positions, bool merged) {
    NonfiniteEdge found;
    if (!edges.weighted) return found;
    auto scan = [&] {
        // Cleared on each scan, so the second one cannot return an edge that the merge has
        // removed.
        found = NonfiniteEdge();
        for (size_t i = 0; i < edges.size(); ++i) {
            if (std::isfinite(edges.weight[i]) || (found.source >= 0 && edges.source[i] >= found.source)) continue;
            found = {int64_t(edges.source[i]), int64_t(edges.target[i]), edges.weight[i]};
        }
    };
    scan();
    // A bad weight may belong to an occurrence that a later one replaces, so it counts only if it
    // survives the merge. Merging just in this case spares the usual finite input that cost.
    if (found.source >= 0 && !merged) {
        merge_repeated_edges(edges, n_positions, RepeatRule::last);
        scan();
    }
    return found;
}

}  // namespace norvane

// ---------------------------------------------------------------- plain text

namespace norvane {
namespace {


// Newline is left out because the lines are split on it before the fields are.
inline bool plain_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// A non-negative decimal int below 2^32 - 1; false for anything else.
inline bool plain_id(const char* p, const char* end, uint32_t* out) noexcept {
    if (p < end && *p == '+') ++p;
    // Covers an empty field and a lone plus sign. Ten digits are enough for any 32-bit value and
    // cannot overflow the 64-bit sum; longer text is refused even if it is only leading zeros.
    if (p == end || end - p > 10) return false;
    uint64_t value = 0;
    for (; p < end; ++p) {
        // Characters below '0' wrap round to large unsigned values, so a single comparison rejects
        // both sides of the digit range.
        const unsigned digit = unsigned(*p) - '0';
        if (digit > 9) return false;
        value = value * 10 + digit;
    }
    if (value >= EdgeColumns::kLimit) return false;
    *out = uint32_t(value);
    return true;
}

// [+-] digits [. digits] [(e|E) [+-] digits], at least one digit before the
// exponent: what strtod and float() read to the same correctly rounded value.
inline bool plain_weight(const char* p, const char* end, double* out) noexcept {
    // The grammar is checked by hand first because strtod would also accept forms such as nan, inf
    // and hexadecimal. The start is kept so that the sign is converted too.
    const char* start = p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    size_t digits = 0;
    while (p < end && unsigned(*p) - '0' <= 9) ++p, ++digits;
    if (p < end && *p == '.') {
        ++p;
        while (p < end && unsigned(*p) - '0' <= 9) ++p, ++digits;
    }
    // Digits on either side of the point count together, so "5." and ".5" pass while "." does not.
    if (digits == 0) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        size_t exponent_digits = 0;
        while (p < end && unsigned(*p) - '0' <= 9) ++p, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    // Leaves room for the terminator, so at most 63 characters pass. Anything left after the
    // number, as in "1.5x", is refused.
    if (p != end || end - start >= 64) return false;
    char text[64];
    // strtod needs terminated text, which a field inside the file data is not. A value out of
    // range, such as 1e999, comes back as infinity and is accepted here.
    std::memcpy(text, start, size_t(end - start));
    text[end - start] = '\0';
    *out = std::strtod(text, nullptr);
    return true;
}

// Bytes of the file parsed between two releases of its pages.
constexpr size_t kReleaseBytes = size_t(4) << 20;

// Drops the whole pages of [begin, end) of a read-only file mapping from the
// process: a later read maps them again from the page cache. Without it a
// mapped file counts in full towards the resident set.
inline void release_pages(const char* begin, const char* end) noexcept {
    // Rounds inward, so bytes sharing a page with the range survive: addresses 5000 to 13000
    // release only 8192 to 12288. On anonymous memory the same call discards the content and later
    // reads give zeros, so a caller may pass such memory only when it is done with it.
    constexpr uintptr_t kPage = 4096;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
    const uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(kPage - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// The lines of [begin, end): calls edge(u, v, w) for each edge; false at the
// first line the fast path does not take. The pages behind are released as
// it goes.
template <typename Edge>
bool parse_lines(const char* begin, const char* end, std::string_view comments, bool mapped, Edge&& edge) {
    const char* p = begin;
    const char* released = begin;
    while (p < end) {
        // Lines before p are fully parsed and no field pointer outlives its line, so their pages
        // can go.
        if (mapped && size_t(p - released) >= kReleaseBytes) {
            release_pages(released, p);
            released = p;
        }
        const char* line_end = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        // The last line may lack a newline and then runs to the end of the range.
        if (line_end == nullptr) line_end = end;
        if (size_t(line_end - p) > (size_t(64) << 20)) return false;
        const char* stop = line_end;
        // The marker cuts a line wherever it occurs, not just at its start. An empty marker must
        // be skipped, since it would match at once and blank every line.
        if (!comments.empty()) {
            const std::string_view line(p, size_t(line_end - p));
            const size_t at = line.find(comments);
            if (at != std::string_view::npos) stop = p + at;
        }
        const char* fields[3][2];
        int n_fields = 0;
        const char* q = p;
        while (true) {
            while (q < stop && plain_space(*q)) ++q;
            if (q == stop) break;
            const char* token = q;
            while (q < stop && !plain_space(*q)) ++q;
            // More than three fields is refused, as is a single one below. A line with none, blank
            // or wholly comment, is passed over.
            if (n_fields == 3) return false;
            fields[n_fields][0] = token;
            fields[n_fields][1] = q;
            ++n_fields;
        }
        if (n_fields == 1) return false;
        if (n_fields >= 2) {
            uint32_t u, v;
            double w = 1.0;
            // Edges of earlier lines have already been handed over when this fails, so a caller
            // must be ready to discard them.
            if (!plain_id(fields[0][0], fields[0][1], &u) || !plain_id(fields[1][0], fields[1][1], &v)) return false;
            if (n_fields == 3 && !plain_weight(fields[2][0], fields[2][1], &w)) return false;
            edge(u, v, w);
        }
        p = line_end + 1;
    }
    return true;
}

}  // namespace

// Unpacks gzip data of one or more members. Returns false for damaged, truncated or empty input
// and throws bad_alloc when memory runs out; the outputs are set only on success.
bool inflate_gzip(const char* data, size_t size, Block<char>* out, size_t* out_size) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and check its trailer.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream* stream;
        ~End() { inflateEnd(stream); }
    } end{&stream};
    size_t capacity = std::max<size_t>(size_t(1) << 16, 4 * size);
    // Taken from malloc because the buffer grows through realloc below.
    Block<char> text(static_cast<char*>(std::malloc(capacity)));
    if (!text) throw std::bad_alloc();
    size_t used = 0;
    const unsigned char* next = reinterpret_cast<const unsigned char*>(data);
    size_t left = size;
    constexpr size_t kStep = size_t(1) << 30;  // zlib counts in 32 bits
    while (true) {
        if (used == capacity) {
            if (capacity >= (size_t(1) << 40)) return false;
            void* grown = std::realloc(text.get(), 2 * capacity);
            if (!grown) throw std::bad_alloc();
            // realloc has already disposed of the old block, so the pointer must be given up
            // without freeing it. Had realloc failed, text would still own the old block and free
            // it on the throw.
            text.release();
            text.reset(static_cast<char*>(grown));
            capacity *= 2;
        }
        // zlib's counters are 32 bits wide, so each turn offers at most 1 GiB of input and of
        // output, and the loop comes round for the rest.
        stream.next_in = const_cast<unsigned char*>(next);
        stream.avail_in = uInt(std::min(left, kStep));
        stream.next_out = reinterpret_cast<unsigned char*>(text.get() + used);
        stream.avail_out = uInt(std::min(capacity - used, kStep));
        const uInt in_before = stream.avail_in, out_before = stream.avail_out;
        const int status = inflate(&stream, Z_NO_FLUSH);
        next += in_before - stream.avail_in;
        left -= in_before - stream.avail_in;
        used += out_before - stream.avail_out;
        // A gzip file may hold several members in a row whose texts are joined. Bytes after a
        // member that do not form another one fail in the next inflate and return false.
        if (status == Z_STREAM_END) {
            if (left == 0) break;
            // Another member follows.
            if (inflateReset(&stream) != Z_OK) return false;
            continue;
        }
        // The buffer has room whenever inflate is called, so a turn that moves no bytes cannot be
        // cured by growing it.
        const bool stuck = in_before == stream.avail_in && out_before == stream.avail_out;
        if (status == Z_BUF_ERROR && (left == 0 || (stuck && used < capacity))) return false;  // truncated
        if (status != Z_OK && status != Z_BUF_ERROR) {
            if (status == Z_MEM_ERROR) throw std::bad_alloc();
            return false;
        }
    }
    *out = std::move(text);
    *out_size = used;
    return true;
}

// Parses the text twice: once to count edges and find the highest id, then to fill columns of the
// exact size, which number_ids_in_place finally renumbers. Every false return comes before names
// or edges are changed, so the caller can still read the data another way.
bool read_plain_int_edges(const char* data, size_t size, std::string_view comments, int threads,
                          IntNames& names, EdgeColumns& edges, bool mapped) {
    if (!names.values_empty()) return false;
    const int n_threads = team_size(threads, size, load_split().min_bytes);
    // Each thread's lines: from the first line start at or after its share.
    std::vector<const char*> starts(size_t(n_threads) + 1);
    for (int t = 0; t <= n_threads; ++t) {
        size_t at = share_begin(size, n_threads, t);
        if (t > 0 && t < n_threads) {
            // The search starts one byte early so that a share beginning exactly at a line start
            // keeps that line. In "1 2\n3 4\n" a share at byte 4 finds the newline at byte 3 and
            // starts at 4 instead of skipping on.
            const void* newline = std::memchr(data + at - 1, '\n', size - at + 1);
            at = newline ? size_t(static_cast<const char*>(newline) - data) + 1 : size;
        }
        starts[size_t(t)] = data + (t == n_threads ? size : at);
    }
    // A thread parses up to the next one's start, so starts must not decrease. When one long line
    // spans several shares, the threads inside it get an empty range.
    for (int t = 1; t <= n_threads; ++t) starts[size_t(t)] = std::max(starts[size_t(t)], starts[size_t(t) - 1]);
    struct Count {
        size_t edges = 0;
        uint32_t highest = 0;
        bool weighted = false;
        bool ok = true;
    };
    std::vector<Count> counts(static_cast<size_t>(n_threads));
    run_team(n_threads, [&](int t) {
        Count& count = counts[size_t(t)];
        count.ok = parse_lines(starts[size_t(t)], starts[size_t(t) + 1], comments, mapped, [&](uint32_t u, uint32_t v, double w) {
            ++count.edges;
            count.highest = std::max(count.highest, std::max(u, v));
            // Weights that are all exactly 1.0 leave the graph unweighted, and no weight column is
            // filled for it.
            count.weighted |= w != 1.0;
        });
    });
    size_t n_edges = 0;
    uint32_t highest = 0;
    bool weighted = false;
    std::vector<size_t> first_edge(size_t(n_threads) + 1, 0);
    for (int t = 0; t < n_threads; ++t) {
        if (!counts[size_t(t)].ok) return false;
        // Each thread's edges follow those of the threads before it, which keeps file order.
        // Counts of 10, 5 and 7 start at 0, 10 and 15, with 22 edges in all.
        first_edge[size_t(t)] = n_edges;
        n_edges += counts[size_t(t)].edges;
        highest = std::max(highest, counts[size_t(t)].highest);
        weighted |= counts[size_t(t)].weighted;
    }
    first_edge[size_t(n_threads)] = n_edges;
    const size_t total = 2 * n_edges;
    // The same bounds as in number_columns: places must stay clear of the tag bit, and the table
    // indexed by id must stay in proportion to the edges.
    if (total >= kNumbered || uint64_t(highest) >= (uint64_t(1) << 16) + uint64_t(total) / 2) return false;
    edges.resize(n_edges, weighted);
    run_team(n_threads, [&](int t) {
        size_t i = first_edge[size_t(t)];
        // The first pass accepted these same lines, so the result needs no check and the edge
        // count matches the stretch reserved. Pages released in that pass are mapped again as they
        // are read.
        parse_lines(starts[size_t(t)], starts[size_t(t) + 1], comments, mapped, [&](uint32_t u, uint32_t v, double w) {
            edges.source[i] = u;
            edges.target[i] = v;
            if (weighted) edges.weight[i] = w;
            ++i;
        });
    });
    names.number_ids_in_place(size_t(highest) + 1, threads, edges);
    return true;
}

}  // namespace norvane

// ---------------------------------------------------------------- rows

namespace norvane {

// Builds the rows, grouped by target and with repeated edges dropped, in parallel. Returns nullptr
// with the edges untouched when they are weighted, out of range or too few to share out; otherwise
// it consumes the columns. Sources and targets must be below n_slots. The passes count row
// lengths, place the sources, remove repeats, and then derive degrees, flags and shares.
std::shared_ptr<CompactRows> build_unweighted_rows(EdgeColumns& edges, size_t n_slots, int threads) {
    const size_t n_edges = edges.size();
    if (edges.weighted || n_slots == 0 || n_slots >= (size_t(1) << 31) || n_edges >= EdgeColumns::kLimit) {
        return nullptr;
    }
    // Each part holds a count a slot: at most 2 bytes an edge in all.
    const size_t by_memory = n_edges / (2 * n_slots);
    const size_t by_work = n_edges / std::max<size_t>(load_split().min_edges, 1);
    // With 1000000 edges and 50000 slots memory allows 10 parts, whose counts take 10 * 50000 * 4
    // = 2000000 bytes. The cap at UINT8_MAX lets a part number fit the one-byte owner table.
    const int n_parts = int(std::min<size_t>({size_t(std::max(threads, 1)), by_memory, by_work, UINT8_MAX}));
    if (n_parts < 2) return nullptr;
    const size_t n_part_slots = size_t(n_parts);
    auto rows = std::make_shared<CompactRows>();
    std::vector<Block<uint32_t>> counts(n_part_slots);
    for (Block<uint32_t>& count : counts) count = allocate_block<uint32_t>(n_slots);
    rows->row_offsets = allocate_lines<int64_t>(n_slots + 1);
    rows->sources = allocate_lines<uint32_t>(n_edges + kSourcePadding);
    int64_t* const row_offsets = rows->row_offsets.get();
    uint32_t* const sources = rows->sources.get();
    row_offsets[0] = 0;

    // The row lengths: each part counts its share of the columns privately
    // (a shared counter per row would be fought over at every hub).
    EdgeColumns consumed;
    // Taking the columns over allows them to be freed midway, before the later stages allocate.
    // The caller is left with empty edges.
    std::swap(consumed, edges);
    const uint32_t* const source = consumed.source.data();
    const uint32_t* const target = consumed.target.data();
    std::vector<int64_t> range_end(n_part_slots + 1, 0);
    SpinBarrier barrier(n_parts);
    run_team(n_parts, [&](int t) {
        uint32_t* const count = counts[size_t(t)].get();
        std::memset(count, 0, n_slots * sizeof(uint32_t));
        const size_t edge_end = share_begin(n_edges, n_parts, t + 1);
        for (size_t i = share_begin(n_edges, n_parts, t); i < edge_end; ++i) ++count[target[i]];
        // The sums below read the counts of all parts, so every part must have finished counting.
        barrier.arrive_and_wait();
        const size_t first = share_begin(n_slots, n_parts, t), last = share_begin(n_slots, n_parts, t + 1);
        // Lengths are written one place to the right, so that summing them in place turns them
        // into offsets behind the leading zero.
        int64_t* const length = row_offsets + 1;
        int64_t total = 0;
        for (size_t j = first; j < last; ++j) {
            uint64_t n = 0;
            for (const Block<uint32_t>& part : counts) n += part[j];
            length[j] = int64_t(n);
            total += int64_t(n);
        }
        range_end[size_t(t) + 1] = total;
        barrier.arrive_and_wait();
        // Each part starts from the totals of the ranges before it. Lengths 2, 0, 3 in one range
        // and 1, 4 in the next have a first total of 5, giving offsets 0, 2, 2, 5, 6, 10.
        int64_t at = 0;
        for (int u = 0; u < t; ++u) at += range_end[size_t(u) + 1];
        for (size_t j = first; j < last; ++j) {
            at += length[j];
            length[j] = at;
        }
    });

    // Part u owns rows [first_row[u], first_row[u + 1]), about n_edges /
    // n_parts entries, and is the only one to write them: parts writing
    // beside each other in one cache line would fight over it.
    std::vector<size_t> first_row(n_part_slots + 1, n_slots);
    for (int u = 0; u < n_parts; ++u) {
        const int64_t entry = int64_t(share_begin(n_edges, n_parts, u));
        // Picks the first row that starts at or after the part's even share, so rows are not
        // split. With offsets 0, 2, 2, 5, 6, 10 and two parts, entry 5 gives row 3. A very long
        // row can leave a part with no rows at all.
        first_row[size_t(u)] = size_t(std::lower_bound(row_offsets, row_offsets + n_slots, entry) - row_offsets);
    }
    Block<uint8_t> owner = allocate_block<uint8_t>(n_slots);
    Block<uint32_t> cursor = allocate_block<uint32_t>(n_slots);
    // A block of the columns at a time: each part sorts its share of the
    // block by owner into `staged` (its own stretch of it), then each owner
    // takes its edges from every part's stretch in part order, so every row
    // keeps column order; the block's column pages then go back.
    const size_t block_edges = std::min(n_edges, kFillBlock);
    Block<uint32_t> staged_source = allocate_block<uint32_t>(block_edges);
    Block<uint32_t> staged_target = allocate_block<uint32_t>(block_edges);
    std::vector<size_t> group_begin(n_part_slots * (n_part_slots + 1));
    run_team(n_parts, [&](int t) {
        const size_t first = first_row[size_t(t)], last = first_row[size_t(t) + 1];
        std::fill(owner.get() + first, owner.get() + last, uint8_t(t));
        for (size_t j = first; j < last; ++j) cursor[j] = uint32_t(row_offsets[j]);
        // Sorting by owner looks up rows of any part, so the whole owner table must be filled
        // first.
        barrier.arrive_and_wait();
        std::vector<size_t> fill(n_part_slots);
        size_t* const groups = group_begin.data() + size_t(t) * (n_part_slots + 1);
        for (size_t block = 0; block < n_edges; block += block_edges) {
            const size_t in_block = std::min(block_edges, n_edges - block);
            const size_t begin = share_begin(in_block, n_parts, t), end = share_begin(in_block, n_parts, t + 1);
            std::fill(fill.begin(), fill.end(), size_t(0));
            for (size_t i = begin; i < end; ++i) ++fill[owner[target[block + i]]];
            size_t at = begin;
            // Turns the counts per owner into boundaries within this part's stretch. Counts of 2,
            // 1 and 3 from 10 give groups 10, 12, 13 and the end 16, while fill restarts as the
            // write place for each owner.
            for (size_t u = 0; u < n_part_slots; ++u) {
                groups[u] = at;
                at += fill[u];
                fill[u] = groups[u];
            }
            groups[n_part_slots] = end;
            for (size_t i = begin; i < end; ++i) {
                const uint32_t j = target[block + i];
                const size_t k = fill[owner[j]]++;
                staged_target[k] = j;
                staged_source[k] = source[block + i];
            }
            // Owners read the groups and staged edges of every part, so all of them must be
            // complete.
            barrier.arrive_and_wait();
            for (size_t part = 0; part < n_part_slots; ++part) {
                const size_t* const from = group_begin.data() + part * (n_part_slots + 1);
                for (size_t k = from[size_t(t)]; k < from[size_t(t) + 1]; ++k) {
                    // A row's cursor is advanced by its owner alone, so no atomic is needed.
                    sources[cursor[staged_target[k]]++] = staged_source[k];
                }
            }
            // The next block reuses the staging arrays and boundaries, so no part may go on until
            // every owner has taken its edges. It also means the block's columns are no longer
            // being read when they are released.
            barrier.arrive_and_wait();
            if (t == 0) {
                release_pages(reinterpret_cast<const char*>(target + block),
                              reinterpret_cast<const char*>(target + block + in_block));
                release_pages(reinterpret_cast<const char*>(source + block),
                              reinterpret_cast<const char*>(source + block + in_block));
            }
        }
    });
    consumed = EdgeColumns();
    owner.reset();
    cursor.reset();
    // Repeats: part u takes whole rows, about n_edges / n_parts entries, and
    // keeps each source's first entry of a row (stamp[s] == j: s seen in row
    // j), counting the kept entries by source into its own degrees.
    std::vector<int64_t> first_entry(n_part_slots + 1, int64_t(n_edges)), kept_end(n_part_slots);
    // Read before the repeats are removed, because that step replaces the offsets with lengths.
    for (size_t u = 0; u < n_part_slots; ++u) first_entry[u] = row_offsets[first_row[u]];
    std::vector<Block<uint32_t>> degrees(n_part_slots);
    for (Block<uint32_t>& degree : degrees) degree = allocate_block<uint32_t>(n_slots);
    run_team(n_parts, [&](int u) {
        // The count blocks are reused as stamps. UINT32_MAX cannot be a row, as there are fewer
        // than 2^31 slots, so it marks a source not yet seen.
        uint32_t* const stamp = counts[size_t(u)].get();
        uint32_t* const degree = degrees[size_t(u)].get();
        std::fill(stamp, stamp + n_slots, UINT32_MAX);
        std::memset(degree, 0, n_slots * sizeof(uint32_t));
        int64_t write = first_entry[size_t(u)];
        // Carries the raw start of the next row, since its offset is overwritten with the kept
        // length. A row of 4, 2, 4 keeps 4, 2 and stores 2. Writing never overtakes reading, so
        // the entries can be closed up in place.
        int64_t raw_first = write;
        for (size_t j = first_row[size_t(u)]; j < first_row[size_t(u) + 1]; ++j) {
            const int64_t raw_last = row_offsets[j + 1];
            const int64_t row_start = write;
            for (int64_t k = raw_first; k < raw_last; ++k) {
                const uint32_t s = sources[k];
                if (stamp[s] != uint32_t(j)) {
                    stamp[s] = uint32_t(j);
                    sources[write++] = s;
                    ++degree[s];
                }
            }
            // Only this part reads or writes row j's end.
            row_offsets[j + 1] = write - row_start;
            raw_first = raw_last;
        }
        kept_end[size_t(u)] = write;
    });
    counts.clear();
    // Close up in part order, so no move overwrites entries still to move.
    int64_t n_kept = 0;
    for (size_t u = 0; u < n_part_slots; ++u) {
        const int64_t kept = kept_end[u] - first_entry[u];
        // The first part with entries is already in place. Later stretches can overlap their
        // destination, hence memmove: if the parts start at 0 and 5 and the first keeps 4 entries,
        // the second moves from 5 to 4.
        if (first_entry[u] != n_kept && kept > 0) {
            std::memmove(sources + n_kept, sources + first_entry[u], size_t(kept) * sizeof(uint32_t));
        }
        n_kept += kept;
    }
    // The rows now hold kept lengths, and a running sum turns them back into offsets.
    for (size_t j = 0; j < n_slots; ++j) row_offsets[j + 1] += row_offsets[j];
    // Zero is a valid slot, so the padding holds usable indices behind the last kept entry.
    std::fill(sources + n_kept, sources + n_kept + kSourcePadding, uint32_t(0));
    // The array keeps its full allocation, but whole pages behind the padding go back to the
    // system.
    release_pages(reinterpret_cast<const char*>(sources + n_kept + kSourcePadding),
                  reinterpret_cast<const char*>(sources + n_edges + kSourcePadding));

    // An out-weight sum of ones, each added to 0.0 in turn, is the count.
    Block<double> out_sum = allocate_lines<double>(n_slots);
    rows->flags = allocate_lines<uint8_t>(n_slots);
    uint8_t* const flags = rows->flags.get();
    std::vector<size_t> range_dangling(n_part_slots, 0);
    run_team(n_parts, [&](int t) {
        const size_t first = share_begin(n_slots, n_parts, t), last = share_begin(n_slots, n_parts, t + 1);
        size_t n_dangling = 0;
        for (size_t s = first; s < last; ++s) {
            uint64_t degree = 0;
            // Degrees were counted after repeats were dropped, so a repeated pair adds one to its
            // source.
            for (const Block<uint32_t>& part : degrees) degree += part[s];
            out_sum[s] = double(degree);
            const bool dangling = out_weight_dangling(out_sum[s]);
            flags[s] = dangling ? uint8_t(kSlotLive | kSlotDangling) : uint8_t(kSlotLive);
            n_dangling += dangling;
        }
        range_dangling[size_t(t)] = n_dangling;
    });
    degrees.clear();
    size_t n_dangling = 0;
    for (const size_t count : range_dangling) n_dangling += count;
    rows->dangling_slots = allocate_block<int64_t>(n_dangling);
    // Runs in one thread in slot order, so the list comes out ascending and fills exactly the
    // count summed above.
    for (size_t s = 0, d = 0; s < n_slots; ++s) {
        if (flags[s] & kSlotDangling) rows->dangling_slots[d++] = int64_t(s);
    }
    rows->shares = allocate_lines<double>(size_t(n_kept));
    double* const shares = rows->shares.get();
    run_team(n_parts, [&](int t) {
        const size_t end = share_begin(size_t(n_kept), n_parts, t + 1);
        for (size_t k = share_begin(size_t(n_kept), n_parts, t); k < end; ++k) {
            // A source that appears here has a degree of at least one, since this very entry was
            // counted for it.
            shares[k] = weight_share(1.0, out_sum[sources[k]]);
        }
    });

    // The arrays only point into blocks owned by rows, so they are valid for as long as it is.
    SnapshotArrays& arrays = rows->arrays;
    arrays.slot_count = n_slots;
    arrays.node_count = int64_t(n_slots);
    arrays.entry_count = n_kept;
    arrays.dangling_count = n_dangling;
    arrays.flags = flags;
    arrays.dangling_slots = rows->dangling_slots.get();
    arrays.row_offsets = row_offsets;
    arrays.sources = sources;
    arrays.shares = shares;
    return rows;
}

}  // namespace norvane
