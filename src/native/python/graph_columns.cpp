// Building a graph from columns of name positions (see graph_columns.hpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "graph_changes.hpp"
#include "graph_columns.hpp"

namespace norvane {

// Turns edge columns of name positions into graph records. Raw buffers are checked and copied into
// EdgeColumns, each position is checked against the name list, repeated edges are optionally
// summed, and a new graph is made and locked. commit_positions() then rewrites the positions in
// place as node ids and hands names and columns to commit(), which does the actual change. The
// columns are working storage throughout: they hold positions first, then ids, and during a bulk
// load the target column also receives edge records.
int parse_duplicates(PyObject* value, Duplicates* out) {
    // A null value, as for an argument left out, means 'last'. The type check comes first because
    // PyUnicode_EqualToUTF8 requires a str.
    if (!value || (PyUnicode_Check(value) && PyUnicode_EqualToUTF8(value, "last"))) {
        *out = Duplicates::kLast;
        return 0;
    }
    if (PyUnicode_Check(value) && PyUnicode_EqualToUTF8(value, "sum")) {
        *out = Duplicates::kSum;
        return 0;
    }
    PyErr_Format(PyExc_ValueError, "duplicates must be 'last' or 'sum', not %R", value);
    return -1;
}

namespace {

// For each edge, the index of the first edge with its (source, target).
void first_occurrences(std::vector<uint64_t>& first_of, size_t n_edges, const uint32_t* source,
                       const uint32_t* target) {
    first_of.resize(n_edges);
    // Open addressing on the (source, target) key; an entry is edge index + 1.
    size_t capacity = std::bit_ceil(std::max<size_t>(16, 2 * n_edges));
    // At least twice as many slots as edges, so an empty slot always ends a probe. Ten edges ask
    // for 20 slots and get 32; the power of two lets the mask replace a modulo.
    std::vector<uint64_t> table(capacity, 0);
    const size_t mask = capacity - 1;
    for (size_t i = 0; i < n_edges; ++i) {
        const uint64_t key = (uint64_t(source[i]) << 32) | target[i];
        for (size_t slot = size_t(mix64(key)) & mask;; slot = (slot + 1) & mask) {
            uint64_t entry = table[slot];
            if (entry == 0) {
                // Stored as i + 1 so that 0 can mean an empty slot, edge 0 included.
                table[slot] = i + 1;
                first_of[i] = i;
                break;
            }
            const size_t j = size_t(entry - 1);
            // Different pairs can share a slot, so the columns themselves are compared. Only first
            // occurrences are ever put in the table, so a match at j is the pair's first edge.
            if (source[j] == source[i] && target[j] == target[i]) {
                first_of[i] = j;
                break;
            }
        }
    }
}

// Sums the weights of repeated (source, target) pairs into the first occurrence,
// one term at a time in input order, and drops the repeats, so that each pair
// keeps the list places of its first occurrence. Throws std::bad_alloc.
void sum_duplicate_edges(EdgeColumns& edges) {
    const size_t n = edges.size();
    std::vector<uint64_t> first_of;  // per edge: index of its pair's first occurrence
    first_occurrences(first_of, n, edges.source.data(), edges.target.data());
    bool repeats = false;
    for (size_t i = 0; i < n && !repeats; ++i) repeats = first_of[i] != i;
    // Without repeats the columns stay exactly as they came, weight column included.
    if (!repeats) return;
    std::vector<double> weight(n);
    for (size_t i = 0; i < n; ++i) {
        double w = edges.weighted ? edges.weight[i] : 1.0;
        size_t first = size_t(first_of[i]);
        // A first occurrence has a lower index than its repeats, so weight[first] is set before
        // anything is added to it. Edges (0,1) 2.0, (0,2) 1.0, (0,1) 3.0 give first_of 0, 1, 0 and
        // weights 5.0 and 1.0. In unweighted input each edge counts 1.0, so a pair given three
        // times weighs 3.0.
        weight[first] = first == i ? w : weight[first] + w;
    }
    size_t kept = 0;
    bool weighted = false;
    for (size_t i = 0; i < n; ++i) {
        // Compacts in place: kept never exceeds i, so no entry is overwritten before it has been
        // read.
        if (first_of[i] != i) continue;
        edges.source[kept] = edges.source[i];
        edges.target[kept] = edges.target[i];
        weight[kept] = weight[i];
        weighted = weighted || weight[i] != 1.0;
        ++kept;
    }
    edges.resize(kept, weighted);
    // Copied after the resize, since unweighted input had no weight column until then. If every
    // sum is exactly 1.0, the result is unweighted and nothing is copied.
    if (weighted) std::memcpy(edges.weight.data(), weight.data(), kept * sizeof(double));
}

// EdgeColumns as bulk_add() reads them; the record of an edge replaces its target.
class ColumnsView {
public:
    // Keeps only a reference, so the columns must outlive the view.
    explicit ColumnsView(EdgeColumns& edges) noexcept : edges_(edges) {}
    size_t size() const noexcept { return edges_.size(); }
    size_t source(size_t i) const noexcept { return edges_.source[i]; }
    size_t target(size_t i) const noexcept { return edges_.target[i]; }
    double weight(size_t i) const noexcept { return edges_.weighted ? edges_.weight[i] : 1.0; }
    void prefetch(size_t i) const noexcept {
        __builtin_prefetch(&edges_.source[i]);
        if (edges_.weighted) __builtin_prefetch(&edges_.weight[i]);
    }
    void set_record(size_t i, int64_t record) noexcept {
        // The column is unsigned, so a negative record is stored as kLimit and record() turns it
        // back into -1. From here on target(i) no longer gives the edge's target.
        edges_.target[i] = record < 0 ? uint32_t(EdgeColumns::kLimit) : uint32_t(record);
    }
    int64_t record(size_t i) const noexcept {
        uint32_t r = edges_.target[i];
        return r == EdgeColumns::kLimit ? -1 : int64_t(r);
    }

private:
    EdgeColumns& edges_;
};

}  // namespace

// Works in one of two ways. A graph without names takes all of them as new, with a dict built
// here; otherwise each name is looked up and only the absent ones are added. Either way the graph
// itself is first touched in commit().
int commit_positions(DiGraphObject* self, std::vector<Ref>& names, EdgeColumns& edges) {
    NewNodes added;
    added.base = impl_of(self)->slot_count();
    // Ids must fit the uint32 columns below kLimit. Every name is counted as new here, even one
    // that the graph already has.
    if (uint64_t(added.base) + names.size() >= EdgeColumns::kLimit) {
        PyErr_NoMemory();
        return -1;
    }
    ColumnsView view(edges);
    if (!has_names(self)) {
        Ref dict(PyDict_New());
        if (!dict) return -1;
        for (size_t i = 0; i < names.size(); ++i) {
            Ref id(PyLong_FromLongLong(added.base + int64_t(i)));
            if (!id || PyDict_SetItem(dict.get(), names[i].get(), id.get()) < 0) return -1;
        }
        added.names = std::move(names);
        // With the dict already set, commit() installs it as name_to_id instead of building one.
        added.dict = std::move(dict);
        // A graph without names can still have slots, and new ids start after them: with base 3,
        // position 0 becomes id 3.
        if (added.base != 0) {
            for (uint32_t& id : edges.source) id += uint32_t(added.base);
            for (uint32_t& id : edges.target) id += uint32_t(added.base);
        }
        return commit(self, added, view);
    }
    std::vector<int64_t> id_at(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        int found = lookup_id(self, names[i].get(), &id_at[i]);
        if (found < 0) return -1;
        if (found == 0) {
            // New ids count only the absent names. With base 5 and names a (already id 2), b and
            // c, id_at becomes 2, 5, 6. The lookup does not see names added earlier in this loop,
            // which is why they must be pairwise unequal.
            id_at[i] = added.base + int64_t(added.names.size());
            Ref id(PyLong_FromLongLong(id_at[i]));
            if (!id) return -1;
            added.ids.push_back(std::move(id));
            added.names.push_back(std::move(names[i]));
        }
    }
    // Rewritten only after every lookup has succeeded. With id_at 2, 5, 6, the positions 0, 2, 1
    // become 2, 6, 5.
    for (uint32_t& id : edges.source) id = uint32_t(id_at[id]);
    for (uint32_t& id : edges.target) id = uint32_t(id_at[id]);
    return commit(self, added, view);
}

PyObject* graph_from_columns(PyObject* cls, const char* fname, std::vector<Ref>& names, EdgeColumns& edges,
                             Duplicates duplicates) {
    return shielded([&]() -> PyObject* {
        // Summing needs only positions, so it runs before the graph exists. For kLast the repeats
        // are passed on as they are.
        if (duplicates == Duplicates::kSum) sum_duplicate_edges(edges);
        Ref graph(make_graph(cls, fname));
        if (!graph) return nullptr;
        DiGraphObject* self = as_graph(graph.get());
        // Declared after graph, so it is destroyed first and the lock is released while the graph
        // is still alive.
        ChangeGuard guard(self);
        if (!guard.acquire() || commit_positions(self, names, edges) < 0) return nullptr;
        return graph.release();
    });
}

PyObject* graph_from_named_columns(PyObject* cls, const char* fname, PyObject* names, EdgeColumns& edges,
                                   Duplicates duplicates) {
    return shielded([&]() -> PyObject* {
        const Py_ssize_t n_names = PyList_GET_SIZE(names);
        // The later steps index arrays by these positions without checking, so a bad one must be
        // stopped here. With three names the valid positions are 0 to 2; with none, any edge is
        // refused.
        for (size_t i = 0; i < edges.size(); ++i) {
            if (edges.source[i] >= uint64_t(n_names) || edges.target[i] >= uint64_t(n_names)) {
                PyErr_Format(PyExc_SystemError, "%s(): edge %zu names no node", fname, i);
                return nullptr;
            }
        }
        std::vector<Ref> held;
        held.reserve(size_t(n_names));
        // Takes its own references, because commit_positions() moves names out of the vector; the
        // caller's list keeps its items.
        for (Py_ssize_t i = 0; i < n_names; ++i) held.emplace_back(Py_NewRef(PyList_GET_ITEM(names, i)));
        Ref graph(graph_from_columns(cls, fname, held, edges, duplicates));
        if (!graph) return nullptr;
        DiGraphObject* self = as_graph(graph.get());
        // Names that are equal to each other would share one entry of name_to_id.
        if (impl_of(self)->store.node_count != Py_ssize_t(n_names) ||
            (n_names && PyDict_GET_SIZE(self->name_to_id) != n_names)) {
            // Names 1 and 1.0, for example, make two nodes but one dict entry. The building of
            // name_to_id does the comparing, so no separate pass over the names is needed; the
            // finished graph is dropped on failure.
            PyErr_Format(PyExc_ValueError, "%s(): two node names compare equal", fname);
            return nullptr;
        }
        return graph.release();
    });
}

namespace {

// A C-contiguous 1-D buffer of `format` items, released by its destructor.
class Column {
public:
    Column() = default;
    // A copy would release the same buffer a second time.
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() {
        if (held_) PyBuffer_Release(&view_);
    }

    int get(PyObject* object, const char* what, const char* format, Py_ssize_t itemsize) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return -1;
        // Set before the checks, so a buffer refused below is still released by the destructor.
        held_ = true;
        // A leading '=' or '<' is skipped, so '=I' matches 'I'; any other prefix is refused.
        if (view_.ndim != 1 || view_.itemsize != itemsize || !view_.format ||
            std::strcmp(view_.format[0] == '=' || view_.format[0] == '<' ? view_.format + 1 : view_.format,
                        format) != 0) {
            PyErr_Format(PyExc_TypeError, "_from_positions(): %s must be a 1-D buffer of format '%s'", what, format);
            return -1;
        }
        // The copy takes len bytes from buf: an exporter whose shape, strides or
        // suboffsets say otherwise is not read.
        const Py_ssize_t n_items = view_.shape ? view_.shape[0] : view_.len / itemsize;
        // Three uint32 items must have len 12 and stride 4. The stride is not checked for fewer
        // than two items, where no step is ever taken.
        if (n_items < 0 || view_.len != n_items * itemsize ||
            (view_.strides && n_items > 1 && view_.strides[0] != itemsize) ||
            (view_.suboffsets && view_.suboffsets[0] >= 0)) {
            PyErr_Format(PyExc_ValueError, "_from_positions(): %s is not a contiguous buffer of %zd items", what,
                         n_items);
            return -1;
        }
        return 0;
    }

    // Valid only after get() has succeeded, which guarantees a nonzero itemsize.
    size_t size() const noexcept { return size_t(view_.len / view_.itemsize); }
    const void* data() const noexcept { return view_.buf; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace

const char graph_from_positions_doc[] =
    "_from_positions($module, cls, fname, names, sources, targets, weights, duplicates, /)\n--\n\n"
    "A new graph made by cls() with nodes names (a list of distinct names) and\n"
    "the edges sources[i] -> targets[i] by name position (uint32 buffers) of\n"
    "weight weights[i] (a float64 buffer, or None for 1.0). For the conversions\n"
    "in norvane._convert; fname names the public entry in messages.";

PyObject* graph_from_positions(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (check_nargs("_from_positions", nargs, 7) < 0) return nullptr;
    PyObject* cls = args[0];
    PyObject* names = args[2];
    PyObject* weights = args[5];
    if (!PyType_Check(cls) || !PyUnicode_Check(args[1]) || !PyList_Check(names)) {
        PyErr_SetString(PyExc_TypeError, "_from_positions(): expected a type, a str and a list");
        return nullptr;
    }
    // The text belongs to the str in args[1], which the caller's arguments keep alive for the
    // whole call.
    const char* fname = PyUnicode_AsUTF8(args[1]);
    Duplicates duplicates;
    if (!fname || parse_duplicates(args[6], &duplicates) < 0) return nullptr;
    return shielded([&]() -> PyObject* {
        Column sources, targets, weight_column;
        const bool weighted = weights != Py_None;
        if (sources.get(args[3], "sources", "I", sizeof(uint32_t)) < 0 ||
            targets.get(args[4], "targets", "I", sizeof(uint32_t)) < 0 ||
            (weighted && weight_column.get(weights, "weights", "d", sizeof(double)) < 0)) {
            return nullptr;
        }
        const size_t n_edges = sources.size();
        // The copies below take n_edges items from each buffer, so a shorter column would be read
        // past its end.
        if (targets.size() != n_edges || (weighted && weight_column.size() != n_edges)) {
            PyErr_Format(PyExc_ValueError, "%s(): columns of different lengths", fname);
            return nullptr;
        }
        // Copied rather than used in place, since the build overwrites its columns with ids and
        // records.
        EdgeColumns edges;
        edges.resize(n_edges, weighted);
        // An empty buffer or vector may have a null data pointer, which memcpy must not be given.
        if (n_edges) {
            std::memcpy(edges.source.data(), sources.data(), n_edges * sizeof(uint32_t));
            std::memcpy(edges.target.data(), targets.data(), n_edges * sizeof(uint32_t));
            if (weighted) std::memcpy(edges.weight.data(), weight_column.data(), n_edges * sizeof(double));
        }
        return graph_from_named_columns(reinterpret_cast<PyObject*>(cls), fname, names, edges, duplicates);
    });
}

}  // namespace norvane
