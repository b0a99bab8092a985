// Names of a compact graph and the merge of repeated edges.
#include "compact_graph.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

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
