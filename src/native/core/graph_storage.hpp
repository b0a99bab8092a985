// The records of a graph and everything that keeps them: pools of node and
// edge records, the (source, target) index, and the bulk build that lays out a
// large load in one run. Plain C++: the names are opaque pointers the storage
// holds for its owner and never reads, so the graph module, which owns them,
// releases them.
//
// Every routine that changes records is noexcept and allocates nothing: what a
// change needs is reserved first (GraphContents::reserve, reserve_change), so a
// failure to get memory leaves the records as they were.
#ifndef NORVANE_GRAPH_STORAGE_HPP
#define NORVANE_GRAPH_STORAGE_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "bulk_load.hpp"
#include "graph_records.hpp"
#include "memory.hpp"

namespace norvane {

constexpr uint64_t edge_hash(int64_t source, int64_t target) noexcept {
    return mix64(uint64_t(source) * 0x9e3779b97f4a7c15ULL + mix64(uint64_t(target)));
}

// The edge index keeps a 16-bit hash tag in the top bits of each record address.
// User-space addresses on x86-64 and AArch64 Linux stay below 2**48; the pools
// refuse memory above it rather than corrupt a tag.
constexpr uintptr_t kAddressMask = (uintptr_t(1) << 48) - 1;

// Fixed-size records carved from chunks of try_allocate. A freed record goes on a free
// list threaded through its own storage.
template <class T>
class RecordPool {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) >= sizeof(void*));
    static constexpr size_t kFirstChunk = 32;
    static constexpr size_t kMaxChunk = size_t(1) << 16;
    struct FreeRecord {
        FreeRecord* next;
    };

public:
    RecordPool() noexcept = default;
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;
    ~RecordPool() {
        for (void* chunk : chunks_) std::free(chunk);
    }

    void swap(RecordPool& other) noexcept {
        chunks_.swap(other.chunks_);
        std::swap(free_, other.free_);
        std::swap(bump_, other.bump_);
        std::swap(bump_end_, other.bump_end_);
        std::swap(available_, other.available_);
        std::swap(next_chunk_, other.next_chunk_);
    }

    // Makes the next n take() calls succeed without allocating.
    bool reserve(size_t n) noexcept {
        if (n <= available_) return true;
        size_t records = std::max(n - available_, next_chunk_);
        if (records > SIZE_MAX / sizeof(T)) return false;
        try {
            chunks_.reserve(chunks_.size() + 1);
        } catch (...) {
            return false;
        }
        auto* chunk = static_cast<T*>(try_allocate(records * sizeof(T), false));
        if (!chunk) return false;
        if (reinterpret_cast<uintptr_t>(chunk + records) > kAddressMask) {
            std::free(chunk);
            return false;
        }
        // The rest of the previous chunk joins the free list. A chunk is written only
        // as its records are taken, so its pages are committed as the graph grows.
        while (bump_ != bump_end_) push_free(bump_++);
        chunks_.push_back(chunk);
        bump_ = chunk;
        bump_end_ = chunk + records;
        available_ += records;
        next_chunk_ = std::min(next_chunk_ * 2, kMaxChunk);
        return true;
    }

    // Storage for one record; needs a reservation.
    void* take() noexcept {
        --available_;
        if (free_) {
            FreeRecord* record = free_;
            free_ = record->next;
            return record;
        }
        return bump_++;
    }

    void give(T* record) noexcept {
        push_free(record);
        ++available_;
    }

    // The first reservation of a fresh pool is one run of records, which take()
    // would hand out in address order; take_run(n) takes its first n at once.
    T* run() const noexcept { return bump_; }
    void take_run(size_t n) noexcept {
        bump_ += n;
        available_ -= n;
    }

private:
    void push_free(T* record) noexcept { free_ = new (static_cast<void*>(record)) FreeRecord{free_}; }

    std::vector<void*> chunks_;
    FreeRecord* free_ = nullptr;
    T* bump_ = nullptr;
    T* bump_end_ = nullptr;
    size_t available_ = 0;
    size_t next_chunk_ = kFirstChunk;
};

// (source, target) -> EdgeRecord*: open addressing with linear probing over
// tagged record addresses; the key is read from the record itself.
class EdgeIndex {
public:
    EdgeIndex() noexcept = default;
    EdgeIndex(const EdgeIndex&) = delete;
    EdgeIndex& operator=(const EdgeIndex&) = delete;
    ~EdgeIndex() { std::free(table_); }

    void swap(EdgeIndex& other) noexcept {
        std::swap(table_, other.table_);
        std::swap(mask_, other.mask_);
        std::swap(count_, other.count_);
    }

    static EdgeRecord* record(uintptr_t entry) noexcept {
        return reinterpret_cast<EdgeRecord*>(entry & kAddressMask);
    }

    EdgeRecord* find(int64_t source, int64_t target) const noexcept {
        if (count_ == 0) return nullptr;
        uint64_t hash = edge_hash(source, target);
        for (size_t i = home(hash);; i = (i + 1) & mask_) {
            uintptr_t entry = table_[i];
            if (entry == 0) return nullptr;
            if ((entry & ~kAddressMask) == tag(hash)) {
                EdgeRecord* edge = record(entry);
                if (edge->source == source && edge->target == target) return edge;
            }
        }
    }

    // The entry of (source, target), or the empty entry where it belongs.
    // Needs room for one more (reserve).
    uintptr_t* entry_for(int64_t source, int64_t target, uint64_t hash) noexcept {
        for (size_t i = home(hash);; i = (i + 1) & mask_) {
            uintptr_t entry = table_[i];
            if (entry == 0) return &table_[i];
            if ((entry & ~kAddressMask) == tag(hash)) {
                const EdgeRecord* edge = record(entry);
                if (edge->source == source && edge->target == target) return &table_[i];
            }
        }
    }

    void prefetch(int64_t source, int64_t target) const noexcept {
        if (table_) __builtin_prefetch(&table_[home(edge_hash(source, target))], 1);
    }

    void put(uintptr_t* entry, EdgeRecord* edge, uint64_t hash) noexcept {
        *entry = reinterpret_cast<uintptr_t>(edge) | tag(hash);
        ++count_;
    }

    // An edge known to be absent; needs room for one more.
    void insert(EdgeRecord* edge) noexcept {
        uint64_t hash = edge_hash(edge->source, edge->target);
        size_t i = home(hash);
        while (table_[i] != 0) i = (i + 1) & mask_;
        put(&table_[i], edge, hash);
    }

    // Backward-shift deletion: no tombstones, so probe chains stay short.
    void erase(const EdgeRecord* edge) noexcept {
        size_t i = home(edge_hash(edge->source, edge->target));
        while (record(table_[i]) != edge) i = (i + 1) & mask_;
        size_t hole = i;
        for (size_t j = (hole + 1) & mask_; table_[j] != 0; j = (j + 1) & mask_) {
            const EdgeRecord* other = record(table_[j]);
            size_t wanted = home(edge_hash(other->source, other->target));
            // The entry may fill the hole when its home is not in (hole, j].
            if (((j - wanted) & mask_) >= ((j - hole) & mask_)) {
                table_[hole] = table_[j];
                hole = j;
            }
        }
        table_[hole] = 0;
        --count_;
    }

    // Room for n entries in all, at a load of at most 3/4.
    bool reserve(size_t n) noexcept {
        size_t capacity = table_ ? mask_ + 1 : 0;
        return n <= capacity - capacity / 4 || grow(n);
    }

private:
    bool grow(size_t n) noexcept;
    size_t home(uint64_t hash) const noexcept { return size_t(hash >> 16) & mask_; }
    static uintptr_t tag(uint64_t hash) noexcept { return uintptr_t(hash & 0xffff) << 48; }

    uintptr_t* table_ = nullptr;
    size_t mask_ = 0;
    size_t count_ = 0;
};

// Everything a graph owns natively besides the store header. Swapping it out
// empties a graph without moving its GraphStore.
struct GraphContents {
    NodeSlots slots;
    RecordPool<NodeRecord> nodes;
    RecordPool<EdgeRecord> edges;
    EdgeIndex index;
    // A bulk load leaves the index empty: a graph that is only ranked never needs
    // it. The first change or lookup by end points builds it from the lists.
    bool index_stale = false;

    void swap(GraphContents& other) noexcept {
        slots.swap(other.slots);
        nodes.swap(other.nodes);
        edges.swap(other.edges);
        index.swap(other.index);
        std::swap(index_stale, other.index_stale);
    }

    // Room in the index for n edges in all, building it first if it is stale.
    bool reserve_index(size_t n) noexcept { return index_stale ? build_index(n) : index.reserve(n); }
    bool build_index(size_t n) noexcept;

    // Makes room for new_nodes more slots and nodes and new_edges more edges.
    bool reserve(size_t new_nodes, size_t new_edges, size_t edge_count) noexcept {
        if (new_nodes > slots.capacity() - slots.size()) {
            try {
                // Geometric growth: a loop of add_node calls must not copy the slots each time.
                slots.reserve(std::max(slots.size() + new_nodes, 2 * slots.capacity()));
            } catch (...) {
                return false;
            }
        }
        return nodes.reserve(new_nodes) && edges.reserve(new_edges) && reserve_index(edge_count + new_edges);
    }
};

// What a bulk load into a graph without edges needs besides the nodes, taken
// before anything changes. The edges get one run of records grouped by target,
// so that every in-list (the ranking's row walk) lies in one piece, in list order.
struct BulkPlan {
    RecordPool<EdgeRecord> records;
    Block<uint32_t> order;  // edge positions grouped by target, in input order
    Block<uint32_t> per_node_a;  // zeroed, one per slot
    Block<uint32_t> per_node_b;  // zeroed, one per slot
    Block<uint32_t> per_node_c;  // zeroed, one per slot
    Block<uint32_t> per_node_d;  // zeroed, one per slot
    EdgeRecord* base = nullptr;  // once built: the run of records
    size_t n_records = 0;
    bool built = false;

    // Worth it when the edges outnumber the slots that the scratch walks.
    static bool fits(size_t edge_count, size_t n_slots, size_t n_edges) noexcept {
        return edge_count == 0 && n_edges >= 2 && n_edges < UINT32_MAX && n_slots < UINT32_MAX &&
               n_slots <= 4 * n_edges + 4096;
    }

    bool prepare(size_t n_slots, size_t n_edges) noexcept {
        order.reset(static_cast<uint32_t*>(try_allocate(n_edges * sizeof(uint32_t), false)));
        per_node_a.reset(static_cast<uint32_t*>(try_allocate((n_slots + 1) * sizeof(uint32_t), true)));
        per_node_b.reset(static_cast<uint32_t*>(try_allocate((n_slots + 1) * sizeof(uint32_t), true)));
        per_node_c.reset(static_cast<uint32_t*>(try_allocate((n_slots + 1) * sizeof(uint32_t), true)));
        per_node_d.reset(static_cast<uint32_t*>(try_allocate((n_slots + 1) * sizeof(uint32_t), true)));
        return order && per_node_a && per_node_b && per_node_c && per_node_d && records.reserve(n_edges);
    }

    void release() noexcept {
        RecordPool<EdgeRecord>().swap(records);
        order.reset();
        per_node_a.reset();
        per_node_b.reset();
        per_node_c.reset();
        per_node_d.reset();
    }
};

// The records of one graph: the store header the ranking reads and everything
// behind it. store.edge_index points back here, so the owner of a store reaches
// its pools and edge index from the store alone. Not copyable: the store points
// into it.
class GraphStorage {
public:
    GraphStore store;
    GraphContents contents;

    GraphStorage() noexcept : store{&contents.slots, 0, 0, this} {}
    GraphStorage(const GraphStorage&) = delete;
    GraphStorage& operator=(const GraphStorage&) = delete;

    static GraphStorage* of(const GraphStore* store) noexcept {
        return static_cast<GraphStorage*>(store->edge_index);
    }

    int64_t slot_count() const noexcept { return int64_t(contents.slots.size()); }

    NodeRecord* node(int64_t id) const noexcept {
        const NodeSlots& slots = contents.slots;
        return id >= 0 && uint64_t(id) < slots.size() ? slots[size_t(id)] : nullptr;
    }

    // Builds a stale index first; without memory for it, walks the shorter list.
    EdgeRecord* find_edge(int64_t source, int64_t target) noexcept;

    // Takes over the reference to name, which the storage never reads. Needs a
    // reservation.
    void append_node(_object* name) noexcept {
        auto* record = new (contents.nodes.take())
            NodeRecord{name, nullptr, 0, nullptr, 0, nullptr, nullptr, slot_count()};
        contents.slots.push_back(record);
        ++store.node_count;
    }

    void append_empty_slot() noexcept { contents.slots.push_back(nullptr); }

    // Adds source -> target at the end of both lists, or replaces the weight of
    // the edge in place. Needs a reservation.
    void set_edge(int64_t source, int64_t target, double weight) noexcept {
        uint64_t hash = edge_hash(source, target);
        uintptr_t* entry = contents.index.entry_for(source, target, hash);
        if (*entry != 0) {
            EdgeIndex::record(*entry)->weight = weight;
            return;
        }
        NodeRecord* src = contents.slots[size_t(source)];
        NodeRecord* dst = contents.slots[size_t(target)];
        auto* edge = new (contents.edges.take())
            EdgeRecord{source, target, weight, nullptr, src->out_tail, nullptr, dst->in_tail};
        (src->out_tail ? src->out_tail->next_out : src->out_edges) = edge;
        src->out_tail = edge;
        ++src->out_degree;
        (dst->in_tail ? dst->in_tail->next_in : dst->in_edges) = edge;
        dst->in_tail = edge;
        ++dst->in_degree;
        contents.index.put(entry, edge, hash);
        ++store.edge_count;
    }

    // Adds the edges of a bulk load to a graph without edges, with the outcome
    // of set_edge() on each in turn: a repeated (source, target) keeps the list
    // places of its first occurrence and the weight of its last. Overwrites the
    // edges' targets.
    template <class Edges>
    void bulk_add(BulkPlan& plan, Edges& edges) noexcept {
        if (!plan.built) bulk_build(plan, edges, contents.slots.size(), [] { return false; });
        bulk_link(plan);
    }

    // The records of bulk_add() and their links, built in the plan alone, before
    // the graph changes (the new nodes need not exist yet); n_slots counts them
    // all. should_stop() is asked every 64Ki edges; false means it said stop,
    // and the graph is untouched.
    template <class Edges, class ShouldStop>
    static bool bulk_build(BulkPlan& plan, Edges& edges, size_t n_slots, ShouldStop&& should_stop) noexcept {
        constexpr size_t kPoll = size_t(1) << 16;
        auto stop = [&should_stop](size_t i) { return i % kPoll == 0 && should_stop(); };
        const size_t n_edges = edges.size();
        uint32_t* group = plan.per_node_a.get();
        uint32_t* order = plan.order.get();
        // A stable counting sort by target.
        for (size_t i = 0; i < n_edges; ++i) ++group[edges.target(i)];
        uint32_t start = 0;
        for (size_t t = 0; t < n_slots; ++t) {
            uint32_t count = group[t];
            group[t] = start;
            start += count;
        }
        for (size_t i = 0; i < n_edges; ++i) {
            if (stop(i)) return false;
            order[group[edges.target(i)]++] = uint32_t(i);
        }
        // group[t] is now the end of t's run of order; once t is done, the end
        // of its run of records.

        // The in-lists, record by record. seen[s] - 1 is the record of (s, t)
        // while target t is done, if it is at least t's first record.
        EdgeRecord* const base = plan.records.run();
        uint32_t* seen = plan.per_node_b.get();
        constexpr size_t kAhead = 16;
        size_t k = 0;
        size_t j = 0;
        for (size_t t = 0; t < n_slots; ++t) {
            const size_t run_end = group[t];
            const size_t first = k;
            EdgeRecord* prev = nullptr;
            for (; j < run_end; ++j) {
                if (stop(j)) return false;  // the records so far are the plan's alone
                if (j + kAhead < n_edges) edges.prefetch(order[j + kAhead]);
                const size_t i = order[j];
                const size_t s = edges.source(i);
                if (seen[s] > first) {
                    base[seen[s] - 1].weight = edges.weight(i);
                    edges.set_record(i, -1);
                    continue;
                }
                seen[s] = uint32_t(k + 1);
                EdgeRecord* edge = new (static_cast<void*>(base + k))
                    EdgeRecord{int64_t(s), int64_t(t), edges.weight(i), nullptr, nullptr, nullptr, prev};
                if (prev) prev->next_in = edge;
                prev = edge;
                edges.set_record(i, int64_t(k));
                ++k;
            }
            group[t] = uint32_t(k);
        }
        plan.records.take_run(k);

        // The out-lists, in input order of the first occurrences.
        uint32_t* tail = seen;  // record + 1, or 0
        uint32_t* head = plan.per_node_c.get();
        uint32_t* degree = plan.per_node_d.get();
        std::memset(tail, 0, n_slots * sizeof(uint32_t));
        for (size_t i = 0; i < n_edges; ++i) {
            if (stop(i)) return false;
            if (i + kAhead < n_edges) {
                int64_t ahead = edges.record(i + kAhead);
                if (ahead >= 0) __builtin_prefetch(&base[ahead].prev_out, 1);
                uint32_t ahead_tail = tail[edges.source(i + kAhead)];
                if (ahead_tail) __builtin_prefetch(&base[ahead_tail - 1].next_out, 1);
            }
            const int64_t r = edges.record(i);
            if (r < 0) continue;
            const size_t s = edges.source(i);
            EdgeRecord* edge = base + r;
            if (uint32_t p = tail[s]) {
                base[p - 1].next_out = edge;
                edge->prev_out = base + (p - 1);
            } else {
                head[s] = uint32_t(r + 1);
            }
            tail[s] = uint32_t(r + 1);
            ++degree[s];
        }
        plan.base = base;
        plan.n_records = k;
        plan.built = true;
        return true;
    }

    // Hands the records that bulk_build() made to the nodes: list ends and degrees.
    void bulk_link(BulkPlan& plan) noexcept;

    // Bulk loads touch the index and the target nodes in random order; asking for
    // them some edges ahead overlaps the cache misses.
    void prefetch_edge(int64_t source, int64_t target) const noexcept {
        contents.index.prefetch(source, target);
        __builtin_prefetch(contents.slots[size_t(target)], 1);
    }

    // Unlinks the edge from both lists, which keep the order of the rest.
    void remove_edge(EdgeRecord* edge) noexcept;

    // Removes the node's edges and empties its slot; returns the reference to
    // the node's name.
    _object* remove_node(int64_t id) noexcept;
};

// Reserves what adding new_nodes nodes and n_edges edges needs. *bulk tells
// whether the edges go in by bulk_add(), with plan prepared for it.
inline bool reserve_change(GraphContents& contents, size_t edge_count, size_t new_nodes, size_t n_edges,
                           BulkPlan& plan, bool* bulk) noexcept {
    size_t n_slots = contents.slots.size() + new_nodes;
    *bulk = BulkPlan::fits(edge_count, n_slots, n_edges) && plan.prepare(n_slots, n_edges);
    if (!*bulk) plan.release();
    return contents.reserve(new_nodes, *bulk ? 0 : n_edges, edge_count);
}

// The edges in an order that rebuilds every out-list and in-list when they are
// added one by one. Throws std::bad_alloc.
std::vector<EdgeRecord*> list_order(const GraphStorage& storage);

}  // namespace norvane

#endif  // NORVANE_GRAPH_STORAGE_HPP
