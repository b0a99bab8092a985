// The out-of-line parts of the graph storage: growing the index, the walks that
// a change runs once, not per edge.
#include "graph_storage.hpp"

namespace norvane {

bool EdgeIndex::grow(size_t n) noexcept {
    size_t capacity = table_ ? mask_ + 1 : 0;
    size_t grown = std::max<size_t>(capacity, 16);
    while (grown - grown / 4 < n) {
        if (grown > SIZE_MAX / 2 / sizeof(uintptr_t)) return false;
        grown *= 2;
    }
    auto* fresh = static_cast<uintptr_t*>(try_allocate(grown * sizeof(uintptr_t), true));
    if (!fresh) return false;
    size_t fresh_mask = grown - 1;
    for (size_t i = 0; i < capacity; ++i) {
        uintptr_t entry = table_[i];
        if (entry == 0) continue;
        const EdgeRecord* edge = record(entry);
        size_t j = size_t(edge_hash(edge->source, edge->target) >> 16) & fresh_mask;
        while (fresh[j] != 0) j = (j + 1) & fresh_mask;
        fresh[j] = entry;
    }
    std::free(table_);
    table_ = fresh;
    mask_ = fresh_mask;
    return true;
}

bool GraphContents::build_index(size_t n) noexcept {
    EdgeIndex built;
    if (!built.reserve(n)) return false;
    for (NodeRecord* node : slots) {
        if (!node) continue;
        for (EdgeRecord* edge = node->out_edges; edge; edge = edge->next_out) built.insert(edge);
    }
    index.swap(built);
    index_stale = false;
    return true;
}

EdgeRecord* GraphStorage::find_edge(int64_t source, int64_t target) noexcept {
    if (!contents.index_stale || contents.reserve_index(size_t(store.edge_count))) {
        return contents.index.find(source, target);
    }
    NodeRecord* src = node(source);
    NodeRecord* dst = node(target);
    if (!src || !dst) return nullptr;
    if (src->out_degree <= dst->in_degree) {
        for (EdgeRecord* edge = src->out_edges; edge; edge = edge->next_out) {
            if (edge->target == target) return edge;
        }
    } else {
        for (EdgeRecord* edge = dst->in_edges; edge; edge = edge->next_in) {
            if (edge->source == source) return edge;
        }
    }
    return nullptr;
}

void GraphStorage::bulk_link(BulkPlan& plan) noexcept {
    const size_t n_slots = contents.slots.size();
    NodeRecord* const* slots = contents.slots.data();
    EdgeRecord* const base = plan.base;
    const uint32_t* in_end = plan.per_node_a.get();
    const uint32_t* head = plan.per_node_c.get();
    const uint32_t* tail = plan.per_node_b.get();
    const uint32_t* degree = plan.per_node_d.get();
    uint32_t in_start = 0;
    for (size_t t = 0; t < n_slots; ++t) {
        NodeRecord* node = slots[t];
        if (in_end[t] != in_start) {
            node->in_edges = base + in_start;
            node->in_tail = base + (in_end[t] - 1);
            node->in_degree = int64_t(in_end[t] - in_start);
        }
        in_start = in_end[t];
        if (degree[t]) {
            node->out_edges = base + (head[t] - 1);
            node->out_tail = base + (tail[t] - 1);
            node->out_degree = degree[t];
        }
    }
    // The graph had no edges: the old records are all free.
    contents.edges.swap(plan.records);
    EdgeIndex().swap(contents.index);
    contents.index_stale = true;
    store.edge_count = int64_t(plan.n_records);
}

void GraphStorage::remove_edge(EdgeRecord* edge) noexcept {
    NodeRecord* src = contents.slots[size_t(edge->source)];
    NodeRecord* dst = contents.slots[size_t(edge->target)];
    (edge->prev_out ? edge->prev_out->next_out : src->out_edges) = edge->next_out;
    (edge->next_out ? edge->next_out->prev_out : src->out_tail) = edge->prev_out;
    --src->out_degree;
    (edge->prev_in ? edge->prev_in->next_in : dst->in_edges) = edge->next_in;
    (edge->next_in ? edge->next_in->prev_in : dst->in_tail) = edge->prev_in;
    --dst->in_degree;
    // The index reads the key from the record, so it goes before the record is reused.
    if (!contents.index_stale) contents.index.erase(edge);
    contents.edges.give(edge);
    --store.edge_count;
}

_object* GraphStorage::remove_node(int64_t id) noexcept {
    NodeRecord* record = contents.slots[size_t(id)];
    while (record->out_edges) remove_edge(record->out_edges);
    while (record->in_edges) remove_edge(record->in_edges);
    contents.slots[size_t(id)] = nullptr;
    --store.node_count;
    _object* name = record->name;
    contents.nodes.give(record);
    return name;
}

// Each list is in insertion order, so the true insertion order is one such
// order: an edge may come once the edges before it in its two lists have.
// next_out[s] and next_in[t] are the first edges of each list not yet placed.
std::vector<EdgeRecord*> list_order(const GraphStorage& storage) {
    const NodeSlots& slots = storage.contents.slots;
    const size_t n_slots = slots.size();
    std::vector<EdgeRecord*> next_out(n_slots), next_in(n_slots), ready, order;
    order.reserve(size_t(storage.store.edge_count));
    for (size_t i = 0; i < n_slots; ++i) {
        if (!slots[i]) continue;
        next_out[i] = slots[i]->out_edges;
        next_in[i] = slots[i]->in_edges;
    }
    for (size_t i = 0; i < n_slots; ++i) {
        EdgeRecord* edge = next_out[i];
        if (edge && next_in[size_t(edge->target)] == edge) ready.push_back(edge);
    }
    while (!ready.empty()) {
        EdgeRecord* edge = ready.back();
        ready.pop_back();
        order.push_back(edge);
        // Each edge becomes ready once, when the second of its two predecessors is placed.
        EdgeRecord* after_out = next_out[size_t(edge->source)] = edge->next_out;
        EdgeRecord* after_in = next_in[size_t(edge->target)] = edge->next_in;
        if (after_out && next_in[size_t(after_out->target)] == after_out) ready.push_back(after_out);
        if (after_in && next_out[size_t(after_in->source)] == after_in) ready.push_back(after_in);
    }
    return order;
}

}  // namespace norvane
