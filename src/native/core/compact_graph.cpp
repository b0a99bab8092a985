// Names of a compact graph and the merge of repeated edges.
#include "compact_graph.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <atomic>
#include <climits>
#include <new>

#include "team.hpp"

namespace norvane {

// ---------------------------------------------------------------- IntNames

int64_t IntNames::intern(int64_t value) {
    if (!numbering_) numbering_ = std::make_unique<IntPositions>();
    bool inserted;
    const int64_t position = numbering_->find_or_insert(value, int64_t(values_.size()), &inserted);
    if (inserted) values_.push_back(value);
    return position;
}

void IntNames::seal() noexcept { numbering_.reset(); }

namespace {

// Positions in a table of first appearances carry this bit once numbered.
constexpr uint32_t kNumbered = uint32_t(1) << 31;

// Work per thread while names are numbered, at least.
constexpr size_t kMinNumberingWork = size_t(1) << 16;

}  // namespace

void IntNames::number_columns(const int64_t* nodes, size_t n_nodes, const int64_t* source,
                              const int64_t* target, size_t n_edges, int threads, EdgeColumns& edges) {
    edges.resize(n_edges, edges.weighted);
    const size_t total = n_nodes + 2 * n_edges;
    // Name position p: nodes first, then edge (p - n_nodes) / 2's source or target.
    auto name_at = [&](size_t p) -> int64_t {
        if (p < n_nodes) return nodes[p];
        const size_t q = p - n_nodes;
        return (q & 1) ? target[q >> 1] : source[q >> 1];
    };
    auto one_thread = [&] {
        for (size_t i = 0; i < n_nodes; ++i) intern(nodes[i]);
        for (size_t i = 0; i < n_edges; ++i) {
            edges.source[i] = EdgeColumns::narrow(intern(source[i]));
            edges.target[i] = EdgeColumns::narrow(intern(target[i]));
        }
    };
    const int n_threads = int(std::min<size_t>(size_t(std::max(threads, 1)), total / kMinNumberingWork + 1));
    if (n_threads == 1 || total >= kNumbered || !values_.empty()) {
        one_thread();
        return;
    }
    std::vector<int64_t> lowest(static_cast<size_t>(n_threads)), highest(static_cast<size_t>(n_threads));
    run_team(n_threads, [&](int t) {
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
        one_thread();
        return;
    }
    // first[name]: the name's first position, found by an atomic minimum; then
    // its number, tagged, once the counts before it are known.
    const size_t range = size_t(high) + 1;
    Block<uint32_t> first = allocate_block<uint32_t>(range);
    std::fill(first.get(), first.get() + range, UINT32_MAX);
    std::vector<size_t> counts(size_t(n_threads) + 1, 0);
    run_team(n_threads, [&](int t) {
        const size_t begin = share_begin(total, n_threads, t), end = share_begin(total, n_threads, t + 1);
        for (size_t p = begin; p < end; ++p) {
            std::atomic_ref<uint32_t> entry(first[size_t(name_at(p))]);
            uint32_t seen = entry.load(std::memory_order_relaxed);
            while (p < seen && !entry.compare_exchange_weak(seen, uint32_t(p), std::memory_order_relaxed)) {
            }
        }
    });
    run_team(n_threads, [&](int t) {
        const size_t begin = share_begin(total, n_threads, t), end = share_begin(total, n_threads, t + 1);
        size_t count = 0;
        for (size_t p = begin; p < end; ++p) count += first[size_t(name_at(p))] == uint32_t(p);
        counts[size_t(t) + 1] = count;
    });
    for (int t = 0; t < n_threads; ++t) counts[size_t(t) + 1] += counts[size_t(t)];
    values_.resize(counts[size_t(n_threads)]);
    int64_t* const values = values_.data();
    SpinBarrier barrier(n_threads);
    run_team(n_threads, [&](int t) {
        const size_t begin = share_begin(total, n_threads, t), end = share_begin(total, n_threads, t + 1);
        size_t number = counts[size_t(t)];
        for (size_t p = begin; p < end; ++p) {
            const int64_t name = name_at(p);
            std::atomic_ref<uint32_t> entry(first[size_t(name)]);
            // Another thread may tag a different name's entry meanwhile; this
            // entry holds p only if p is its first position, and a tagged
            // number is never a position.
            if (entry.load(std::memory_order_relaxed) == uint32_t(p)) {
                values[number] = name;
                entry.store(uint32_t(number) | kNumbered, std::memory_order_relaxed);
                ++number;
            }
        }
        barrier.arrive_and_wait();
        const size_t edge_begin = begin > n_nodes ? (begin - n_nodes + 1) / 2 : 0;
        const size_t edge_end = end > n_nodes ? (end - n_nodes + 1) / 2 : 0;
        for (size_t i = edge_begin; i < edge_end; ++i) {
            edges.source[i] = first[size_t(source[i])] & ~kNumbered;
            edges.target[i] = first[size_t(target[i])] & ~kNumbered;
        }
    });
}

int64_t IntNames::find(int64_t value) {
    const size_t n = values_.size();
    if (!by_value_ready_) {
        by_value_.resize(n);
        for (size_t i = 0; i < n; ++i) by_value_[i] = uint32_t(i);
        const int64_t* values = values_.data();
        std::sort(by_value_.begin(), by_value_.end(),
                  [values](uint32_t a, uint32_t b) { return values[a] < values[b]; });
        by_value_ready_ = true;
    }
    const int64_t* values = values_.data();
    auto at = std::lower_bound(by_value_.begin(), by_value_.end(), value,
                               [values](uint32_t position, int64_t key) { return values[position] < key; });
    if (at == by_value_.end() || values[*at] != value) return -1;
    return int64_t(*at);
}

size_t IntNames::nbytes() const noexcept {
    return values_.size() * sizeof(int64_t) + by_value_.size() * sizeof(uint32_t);
}

// ---------------------------------------------------------------- TextNames

uint64_t TextNames::hash(std::string_view text) noexcept {
    // FNV-1a, mixed: names are short and the table is a power of two.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : text) h = (h ^ uint8_t(c)) * 0x100000001b3ULL;
    return mix64(h);
}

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
    if (2 * (size() + 1) > table_.size()) grow();
    size_t i = size_t(hash(text)) & mask_;
    for (; table_[i] != 0; i = (i + 1) & mask_) {
        const size_t position = table_[i] - 1;
        if (at(position) == text) return int64_t(position);
    }
    const size_t position = size();
    if (position >= size_t(EdgeColumns::kLimit) - 1) throw std::bad_alloc();
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    offsets_.push_back(int64_t(bytes_.size()));
    table_[i] = uint32_t(position + 1);
    return int64_t(position);
}

int64_t TextNames::find(std::string_view text) const noexcept {
    if (table_.empty()) return -1;
    for (size_t i = size_t(hash(text)) & mask_; table_[i] != 0; i = (i + 1) & mask_) {
        const size_t position = table_[i] - 1;
        if (at(position) == text) return int64_t(position);
    }
    return -1;
}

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
    if (n >= EdgeColumns::kLimit || n_positions >= EdgeColumns::kLimit) throw std::bad_alloc();
    Block<uint32_t> order = allocate_block<uint32_t>(n);
    Block<uint32_t> run_end = allocate_block<uint32_t>(n_positions + 1, true);
    Block<uint32_t> seen = allocate_block<uint32_t>(n_positions + 1, true);
    for (size_t i = 0; i < n; ++i) ++run_end[edges.target[i]];
    uint32_t start = 0;
    for (size_t t = 0; t < n_positions; ++t) {
        const uint32_t count = run_end[t];
        run_end[t] = start;
        start += count;
    }
    for (size_t i = 0; i < n; ++i) order[run_end[edges.target[i]]++] = uint32_t(i);
    bool dropped = false;
    size_t j = 0;
    for (size_t t = 0; t < n_positions; ++t) {
        const size_t first = j;
        for (const size_t stop = run_end[t]; j < stop; ++j) {
            const uint32_t i = order[j];
            const uint32_t s = edges.source[i];
            if (seen[s] > first) {
                if (!dropped && !edges.weighted) {
                    edges.weight.assign(n, 1.0);
                    edges.weighted = true;
                }
                double& kept = edges.weight[order[seen[s] - 1]];
                kept = kept + edges.weight[i];
                edges.target[i] = uint32_t(EdgeColumns::kLimit);
                dropped = true;
            } else {
                seen[s] = uint32_t(j + 1);
            }
        }
    }
    if (!dropped) return;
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
    if (edges.size() >= EdgeColumns::kLimit || n_positions >= EdgeColumns::kLimit) throw std::bad_alloc();
    edges.merge_repeats(n_positions);
}

}  // namespace norvane
