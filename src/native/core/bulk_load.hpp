// What a bulk load builds before it reaches a graph: the edges as columns of
// name positions, and the table from integer names to positions. Shared by the
// graph module and the edge-list reader; no Python here.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "memory.hpp"

namespace norvane {

constexpr uint64_t mix64(uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// The edges of a bulk load in 8 bytes each while all weights are 1.0, as in most
// edge-list files; positions (names, later ids) fit 32 bits.
struct EdgeColumns {
    static constexpr uint64_t kLimit = UINT32_MAX;  // excluded: marks "no record"

    std::vector<uint32_t, BlockAllocator<uint32_t>> source;
    std::vector<uint32_t, BlockAllocator<uint32_t>> target;
    std::vector<double, BlockAllocator<double>> weight;  // one per edge if weighted
    bool weighted = false;  // else every weight is 1.0

    size_t size() const noexcept { return source.size(); }

    void reserve(size_t n) {
        source.reserve(n);
        target.reserve(n);
    }

    void resize(size_t n, bool with_weights) {
        source.resize(n);
        target.resize(n);
        if (with_weights) weight.resize(n);
        weighted = with_weights;
    }

    static uint32_t narrow(int64_t position) {
        if (uint64_t(position) >= kLimit) throw std::bad_alloc();
        return uint32_t(position);
    }

    void push(int64_t s, int64_t t, double w) {
        if (!weighted && w != 1.0) {
            weight.reserve(source.capacity());
            weight.resize(source.size(), 1.0);
            weighted = true;
        }
        if (weighted) weight.push_back(w);
        source.push_back(narrow(s));
        target.push_back(narrow(t));
    }

    // Merges repeated (source, target) pairs as adding the edges one by one
    // would: a pair keeps the place of its first occurrence and the weight of
    // its last, so the graph built from the result is the same, list orders
    // included. Every position is below n_positions. May throw std::bad_alloc,
    // leaving the columns as they were.
    void merge_repeats(size_t n_positions) {
        const size_t n = size();
        if (n < 2 || n >= kLimit || n_positions >= kLimit) return;
        Block<uint32_t> order = allocate_block<uint32_t>(n);
        Block<uint32_t> run_end = allocate_block<uint32_t>(n_positions + 1, true);
        Block<uint32_t> seen = allocate_block<uint32_t>(n_positions + 1, true);
        // A stable counting sort by target: within a target, input order.
        for (size_t i = 0; i < n; ++i) ++run_end[target[i]];
        uint32_t start = 0;
        for (size_t t = 0; t < n_positions; ++t) {
            uint32_t count = run_end[t];
            run_end[t] = start;
            start += count;
        }
        for (size_t i = 0; i < n; ++i) order[run_end[target[i]]++] = uint32_t(i);
        // seen[s] - 1 is where in order the first (s, t) stands while target t
        // is walked, if it is at least t's first place.
        constexpr size_t kAhead = 16;
        bool dropped = false;
        size_t j = 0;
        for (size_t t = 0; t < n_positions; ++t) {
            const size_t first = j;
            for (const size_t stop = run_end[t]; j < stop; ++j) {
                if (j + kAhead < n) __builtin_prefetch(&source[order[j + kAhead]]);
                const uint32_t i = order[j];
                const uint32_t s = source[i];
                if (seen[s] > first) {
                    if (weighted) weight[order[seen[s] - 1]] = weight[i];
                    target[i] = uint32_t(kLimit);
                    dropped = true;
                } else {
                    seen[s] = uint32_t(j + 1);
                }
            }
        }
        if (!dropped) return;
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            if (target[i] == uint32_t(kLimit)) continue;
            source[kept] = source[i];
            target[kept] = target[i];
            if (weighted) weight[kept] = weight[i];
            ++kept;
        }
        source.resize(kept);
        target.resize(kept);
        if (weighted) weight.resize(kept);
    }
};

// int64 -> position in a bulk load's name list. Small non-negative keys, the
// common case of ids numbered from 0, index a direct table that grows while it
// stays within a few entries per key; the others go to a hash table. A key is in
// the direct table exactly when it is below its size.
class IntPositions {
    static constexpr uint64_t kMaxPositions = UINT32_MAX - 1;
    struct Slot {
        int64_t key;
        int64_t position;  // -1: empty
    };

public:
    // The position of key, which gets `fresh` if it is new. May throw std::bad_alloc.
    int64_t find_or_insert(int64_t key, int64_t fresh, bool* inserted) {
        if (uint64_t(key) >= direct_.size() && key >= 0) grow_direct(uint64_t(key));
        if (uint64_t(key) < direct_.size()) {
            uint32_t& entry = direct_[size_t(key)];  // position + 1, or 0
            *inserted = entry == 0;
            if (*inserted) {
                if (fresh >= int64_t(kMaxPositions)) throw std::bad_alloc();
                entry = uint32_t(fresh + 1);
                ++n_direct_;
            }
            return int64_t(entry) - 1;
        }
        if (2 * (count_ + 1) > slots_.size()) grow();
        for (size_t i = size_t(mix64(uint64_t(key))) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.position < 0) {
                slot = {key, fresh};
                ++count_;
                *inserted = true;
                return fresh;
            }
            if (slot.key == key) {
                *inserted = false;
                return slot.position;
            }
        }
    }

private:
    void grow_direct(uint64_t key) {
        if (key >= uint64_t(1) << 40) return;
        size_t size = std::bit_ceil(size_t(key) + 1);
        if (size > std::max<size_t>(4096, 4 * (n_direct_ + count_ + 1))) return;
        direct_.resize(size, 0);
        if (count_ == 0) return;
        // Hashed keys that the table now covers move into it.
        for (const Slot& slot : slots_) {
            if (slot.position >= 0 && uint64_t(slot.key) < size) {
                direct_[size_t(slot.key)] = uint32_t(slot.position + 1);
                ++n_direct_;
                --count_;
            }
        }
        rehash(slots_.size());
    }

    void grow() { rehash(std::max<size_t>(64, 2 * slots_.size())); }

    void rehash(size_t n_slots) {
        std::vector<Slot> fresh(n_slots, Slot{0, -1});
        size_t mask = fresh.size() - 1;
        for (const Slot& slot : slots_) {
            if (slot.position < 0 || (slot.key >= 0 && uint64_t(slot.key) < direct_.size())) continue;
            size_t i = size_t(mix64(uint64_t(slot.key))) & mask;
            while (fresh[i].position >= 0) i = (i + 1) & mask;
            fresh[i] = slot;
        }
        slots_.swap(fresh);
        mask_ = mask;
    }

    // Half the bytes of int64 entries, and huge pages once it is large: lookups
    // are random, one or two per edge.
    std::vector<uint32_t, BlockAllocator<uint32_t>> direct_;
    size_t n_direct_ = 0;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

}  // namespace norvane
