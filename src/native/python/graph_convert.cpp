// Conversions into and out of norvane.di_graph.DiGraph (see graph_convert.hpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "di_graph.hpp"
#include "graph_changes.hpp"
#include "graph_columns.hpp"
#include "graph_convert.hpp"
#include "capi.hpp"

namespace norvane {
namespace {

// A readable name for what an object holds: numpy's dtype when it has one.
std::string dtype_name(PyObject* object, const char* format) {
    PyObject* dtype = PyObject_GetAttrString(object, "dtype");
    if (dtype) {
        PyObject* text = PyObject_Str(dtype);
        Py_DECREF(dtype);
        if (text) {
            const char* utf8 = PyUnicode_AsUTF8(text);
            std::string name = utf8 ? utf8 : "?";
            Py_DECREF(text);
            PyErr_Clear();
            return name;
        }
    }
    PyErr_Clear();
    return std::string("format '") + format + "'";
}

}  // namespace

/* ------------------------------------------------------- number columns */

NumberColumn::~NumberColumn() {
    if (held_) PyBuffer_Release(&view_);
    Py_XDECREF(converted_);
}

int NumberColumn::get(PyObject* object, const char* what, bool ids) {
    const char* wanted = ids ? "integers" : "real numbers";
    PyObject* source = object;
    if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) < 0) {
        // An exporter refuses a strided request when its items are behind suboffsets.
        if (PyErr_ExceptionMatches(PyExc_BufferError)) {
            raise_from_cause(PyExc_TypeError, "%s must be a direct buffer of %s, not an indirect %.200s", what,
                             wanted, Py_TYPE(object)->tp_name);
            return -1;
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();
        // pandas Series, lists and the like: what numpy makes of them.
        PyObject* numpy = PyImport_ImportModule("numpy");
        if (!numpy) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be an array of %s, not %.200s", what, wanted,
                         Py_TYPE(object)->tp_name);
            return -1;
        }
        PyObject* asarray = PyObject_GetAttrString(numpy, "asarray");
        Py_DECREF(numpy);
        converted_ = asarray ? PyObject_CallOneArg(asarray, object) : nullptr;
        Py_XDECREF(asarray);
        if (!converted_) {
            raise_from_cause(PyExc_TypeError, "%s must be an array of %s, not %.200s", what, wanted,
                             Py_TYPE(object)->tp_name);
            return -1;
        }
        source = converted_;
        if (PyObject_GetBuffer(converted_, &view_, PyBUF_RECORDS_RO) < 0) {
            // Object arrays have no buffer.
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must hold %s, not dtype %s (from %.200s)", what, wanted,
                         dtype_name(converted_, "O").c_str(), Py_TYPE(object)->tp_name);
            return -1;
        }
    }
    held_ = true;
    if (converted_ && view_.ndim == 0) {
        PyErr_Format(PyExc_TypeError, "%s must be an array of %s, not %.200s", what, wanted,
                     Py_TYPE(object)->tp_name);
        return -1;
    }
    if (view_.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be one-dimensional, not %d-dimensional", what, view_.ndim);
        return -1;
    }
    const char* format = view_.format ? view_.format : "B";
    std::string_view code(format);
    constexpr bool little = std::endian::native == std::endian::little;
    if (!code.empty() && (code[0] == '@' || code[0] == '=' || code[0] == (little ? '<' : '>'))) {
        code.remove_prefix(1);
    }
    const Py_ssize_t size = view_.itemsize;
    bool ok = code.size() == 1;
    if (ok) {
        switch (code[0]) {
            case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
                kind_ = Kind::kSigned;
                ok = size == 1 || size == 2 || size == 4 || size == 8;
                break;
            case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
                kind_ = Kind::kUnsigned;
                ok = size == 1 || size == 2 || size == 4 || size == 8;
                break;
            case '?':
                kind_ = Kind::kBool;
                ok = !ids && size == 1;
                break;
            case 'e':
                kind_ = Kind::kHalf;
                ok = !ids && size == 2;
                break;
            case 'f': case 'd':
                kind_ = Kind::kFloat;
                ok = !ids && (size == 4 || size == 8);
                break;
            case 'g':
                kind_ = Kind::kLongDouble;
                ok = !ids && size == Py_ssize_t(sizeof(long double));
                break;
            default:
                ok = false;
        }
    }
    if (!ok) {
        const bool foreign = !code.empty() && (code[0] == '<' || code[0] == '>' || code[0] == '!');
        PyErr_Format(PyExc_TypeError, "%s must hold %s%s, not dtype %s", what, wanted,
                     foreign ? " in native byte order" : "", dtype_name(source, format).c_str());
        return -1;
    }
    // PIL-style indirect buffers: items are behind pointers, not at buf + i * stride.
    if (view_.suboffsets && view_.suboffsets[0] >= 0) {
        PyErr_Format(PyExc_TypeError, "%s must be a direct buffer of %s, not an indirect %.200s", what, wanted,
                     Py_TYPE(object)->tp_name);
        return -1;
    }
    // No shape or no strides is allowed for a C-contiguous buffer; len is
    // shape[0] * itemsize whatever the strides, so an exporter that disagrees
    // with itself is refused rather than read past its end.
    size_ = view_.shape ? view_.shape[0] : view_.len / size;
    if (size_ < 0 || view_.len != size_ * size) {
        PyErr_Format(PyExc_ValueError, "%s: buffer of %zd bytes does not hold %zd items of %zd bytes", what,
                     view_.len, size_, size);
        return -1;
    }
    stride_ = view_.strides ? view_.strides[0] : size;
    itemsize_ = size;
    if (kind_ == Kind::kUnsigned && size == 8) {
        for (Py_ssize_t i = 0; i < size_; ++i) {
            uint64_t value;
            std::memcpy(&value, item(i), sizeof value);
            if (value > uint64_t(INT64_MAX)) {
                PyErr_Format(PyExc_OverflowError, "%s[%zd] = %llu does not fit a signed 64-bit id", what, i,
                             static_cast<unsigned long long>(value));
                return -1;
            }
        }
    }
    return 0;
}

namespace {

template <class T>
T load(const char* item) noexcept {
    T value;
    std::memcpy(&value, item, sizeof value);
    return value;
}

}  // namespace

int64_t NumberColumn::id_at(Py_ssize_t i) const noexcept {
    const char* at = item(i);
    if (kind_ == Kind::kSigned) {
        switch (itemsize_) {
            case 1: return load<int8_t>(at);
            case 2: return load<int16_t>(at);
            case 4: return load<int32_t>(at);
            default: return load<int64_t>(at);
        }
    }
    switch (itemsize_) {
        case 1: return load<uint8_t>(at);
        case 2: return load<uint16_t>(at);
        case 4: return load<uint32_t>(at);
        default: return int64_t(load<uint64_t>(at));  // range checked in get()
    }
}

double NumberColumn::weight_at(Py_ssize_t i) const noexcept {
    const char* at = item(i);
    switch (kind_) {
        case Kind::kFloat:
            return itemsize_ == 8 ? load<double>(at) : double(load<float>(at));
        case Kind::kHalf:
            return PyFloat_Unpack2(at, std::endian::native == std::endian::little);
        case Kind::kLongDouble:
            return double(load<long double>(at));
        case Kind::kBool:
            return load<uint8_t>(at) ? 1.0 : 0.0;
        default:
            return double(id_at(i));
    }
}

/* ------------------------------------------------------- number arrays */

namespace {

// The distinct names of the sources and targets (Python ints, in order of
// first appearance) and the edges by name position.
int read_arrays(PyObject* sources, PyObject* targets, PyObject* weights, std::vector<Ref>& names,
                EdgeColumns& edges) {
    NumberColumn source_ids, target_ids, edge_weights;
    bool weighted = weights && weights != Py_None;
    if (source_ids.get(sources, "sources", true) < 0 || target_ids.get(targets, "targets", true) < 0 ||
        (weighted && edge_weights.get(weights, "weights", false) < 0)) {
        return -1;
    }
    Py_ssize_t n = source_ids.size();
    if (target_ids.size() != n || (weighted && edge_weights.size() != n)) {
        PyErr_Format(PyExc_ValueError, "sources, targets and weights differ in length (%zd, %zd and %zd)", n,
                     target_ids.size(), weighted ? edge_weights.size() : n);
        return -1;
    }
    IntPositions positions;
    edges.resize(size_t(n), weighted);
    auto position = [&](int64_t value, uint32_t* out) {
        bool inserted;
        *out = EdgeColumns::narrow(positions.find_or_insert(value, int64_t(names.size()), &inserted));
        if (!inserted) return 0;
        Ref name(PyLong_FromLongLong(value));
        if (!name) return -1;
        names.push_back(std::move(name));
        return 0;
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (position(source_ids.id_at(i), &edges.source[size_t(i)]) < 0 ||
            position(target_ids.id_at(i), &edges.target[size_t(i)]) < 0) {
            return -1;
        }
        if (weighted) edges.weight[size_t(i)] = edge_weights.weight_at(i);
    }
    return 0;
}

}  // namespace

PyObject* graph_add_edges_from_arrays(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"sources", "targets", "weights"};
    PyObject* arg[3];
    if (bind_args("add_edges_from_arrays", params, 3, 0, 3, 2, args, nargs, kwnames, arg) < 0) return nullptr;
    return shielded([&]() -> PyObject* {
        DiGraphObject* self = as_graph(op);
        ChangeGuard guard(self);
        if (!guard.acquire()) return nullptr;
        std::vector<Ref> names;
        EdgeColumns edges;
        if (read_arrays(arg[0], arg[1], arg[2], names, edges) < 0 || commit_positions(self, names, edges) < 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* graph_from_arrays(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"sources", "targets", "weights", "duplicates"};
    PyObject* arg[4];
    if (bind_args("from_arrays", params, 4, 0, 3, 2, args, nargs, kwnames, arg) < 0) return nullptr;
    Duplicates duplicates;
    if (parse_duplicates(arg[3], &duplicates) < 0) return nullptr;
    return shielded([&]() -> PyObject* {
        std::vector<Ref> names;
        EdgeColumns edges;
        if (read_arrays(arg[0], arg[1], arg[2], names, edges) < 0) return nullptr;
        return graph_from_columns(cls, "from_arrays", names, edges, duplicates);
    });
}

/* ------------------------------------------------------- other libraries' containers */

namespace {

// The conversion to call for a graph or table of another library given where
// edges are expected, or null. Iterating one would give its nodes or column
// labels, and two-letter names would even pass for (u, v) pairs.
const char* conversion_for(PyObject* edges) {
    if (PyList_CheckExact(edges) || PyTuple_CheckExact(edges)) return nullptr;
    struct Known {
        const char* package;  // the module is this one or one inside it
        const char* type_name;
        const char* conversion;
    };
    static const Known known[] = {
        {"networkx", "Graph", "DiGraph.from_networkx(G)"},
        {"networkx", "DiGraph", "DiGraph.from_networkx(G)"},
        {"networkx", "MultiGraph", "DiGraph.from_networkx(G)"},
        {"networkx", "MultiDiGraph", "DiGraph.from_networkx(G)"},
        {"pandas", "DataFrame", "DiGraph.from_pandas_edgelist(df, source, target, weight)"},
        {"scipy.sparse", "", "DiGraph.from_scipy_sparse(A)"},
    };
    PyObject* mro = Py_TYPE(edges)->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* type = PyTuple_GET_ITEM(mro, i);
        Ref module(PyObject_GetAttrString(type, "__module__"));
        const char* module_name = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
        if (!module_name) {
            PyErr_Clear();
            continue;
        }
        const char* type_name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
        if (const char* dot = std::strrchr(type_name, '.')) type_name = dot + 1;
        for (const Known& k : known) {
            size_t n = std::strlen(k.package);
            if (std::strncmp(module_name, k.package, n) == 0 && (module_name[n] == '\0' || module_name[n] == '.') &&
                (!*k.type_name || std::strcmp(type_name, k.type_name) == 0)) {
                return k.conversion;
            }
        }
    }
    return nullptr;
}

}  // namespace

int refuse_foreign_edges(PyObject* edges, const char* fname) {
    const char* conversion = conversion_for(edges);
    if (!conversion) return 0;
    PyErr_Format(PyExc_TypeError,
                 "%s: edges must be an iterable of (u, v) or (u, v, weight) items, not %T; "
                 "convert it with %s",
                 fname, edges, conversion);
    return -1;
}


/* ------------------------------------------------------- from_networkx */

namespace {

// The graph being read: positions by name, and the edges by position.
struct NxWalk {
    PyObject* names = nullptr;      // list of the node names in order, owned
    PyObject* positions = nullptr;  // dict name -> int position, owned; made on first need
    // Exact-int names from 0 up: value -> position + 1 (0: none). Most graphs
    // are numbered so, and a neighbour found here costs no dict probe.
    std::vector<uint32_t> int_positions;
    PyObject* weight_key = nullptr;  // borrowed; null: unweighted
    Py_hash_t weight_hash = -1;      // of weight_key when it is an exact str
    bool multigraph = false;
    size_t max_threads = 0;  // of the parallel walk; 0: the cores this process may use
    EdgeColumns edges;  // filled in place: the loader takes the columns over

    ~NxWalk() {
        Py_XDECREF(names);
        Py_XDECREF(positions);
    }

    void push(uint32_t s, uint32_t t, double w) { edges.push(s, t, w); }
};

// Calls visit(key, value) for each item of a mapping: PyDict_Next for dicts (and
// the subclasses networkx's factories may make), items() otherwise. Both are
// held strongly while visited: visit can run a name's __eq__.
template <class Visit>
int for_each_item(PyObject* mapping, Visit&& visit) {
    if (PyDict_Check(mapping)) {
        Ref held(Py_NewRef(mapping));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(mapping, &pos, &key, &value)) {
            Ref k(Py_NewRef(key)), v(Py_NewRef(value));
            if (visit(k.get(), v.get()) < 0) return -1;
        }
        return 0;
    }
    Ref items(PyObject_CallMethod(mapping, "items", nullptr));
    if (!items) return -1;
    Ref iterator(PyObject_GetIter(items.get()));
    if (!iterator) return -1;
    while (PyObject* item = PyIter_Next(iterator.get())) {
        Ref pair(item);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_TypeError, "items() of an adjacency mapping must give (key, value) pairs");
            return -1;
        }
        if (visit(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* get_item(PyObject* mapping, PyObject* key) {  // new reference, or null with an exception
    if (PyDict_CheckExact(mapping)) {
        PyObject* value;
        int found = PyDict_GetItemRef(mapping, key, &value);
        if (found == 0) set_key_error(key);
        return found > 0 ? value : nullptr;
    }
    return PyObject_GetItem(mapping, key);
}

// The weight of one edge from its attribute dict: 1.0 when unweighted or missing.
int edge_weight(const NxWalk& walk, PyObject* data, PyObject* u, PyObject* v, double* out) {
    *out = 1.0;
    if (!walk.weight_key) return 0;
    PyObject* value;
    int found;
    if (PyDict_Check(data)) {
        found = PyDict_GetItemRef(data, walk.weight_key, &value);
    } else {
        found = PyMapping_GetOptionalItem(data, walk.weight_key, &value);
    }
    if (found <= 0) return found;
    Ref held(value);
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return 0;
    }
    double w = PyFloat_AsDouble(value);
    if (w == -1.0 && PyErr_Occurred()) {
        raise_from_cause(PyExc_TypeError, "weight %R of edge (%R, %R) is not a real number", value, u, v);
        return -1;
    }
    *out = w;
    return 0;
}

// The position of an exact int in int_positions, or -1 when it is not there.
int64_t int_position(const NxWalk& walk, PyObject* name) noexcept {
    if (!PyLong_CheckExact(name)) return -1;
    long long value;
    auto* number = reinterpret_cast<PyLongObject*>(name);
    if (PyUnstable_Long_IsCompact(number)) {
        value = PyUnstable_Long_CompactValue(number);  // read in place, as int's own code does
    } else {
        int overflow;
        value = PyLong_AsLongLongAndOverflow(name, &overflow);
        if (overflow) return -1;
    }
    if (value < 0 || uint64_t(value) >= walk.int_positions.size()) return -1;
    return int64_t(walk.int_positions[size_t(value)]) - 1;
}

int make_position_dict(NxWalk& walk) {
    Ref positions(PyDict_New());
    if (!positions) return -1;
    const Py_ssize_t n = PyList_GET_SIZE(walk.names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref position(PyLong_FromSsize_t(i));
        if (!position || PyDict_SetItem(positions.get(), PyList_GET_ITEM(walk.names, i), position.get()) < 0) {
            return -1;
        }
    }
    walk.positions = positions.release();
    return 0;
}

int position_of(NxWalk& walk, PyObject* name, uint32_t* out) {
    int64_t direct = int_position(walk, name);
    if (direct >= 0) {
        *out = uint32_t(direct);
        return 0;
    }
    // Any other name, an int equal to a name of another type (1.0, True) included.
    if (!walk.positions && make_position_dict(walk) < 0) return -1;
    PyObject* value;
    int found = PyDict_GetItemRef(walk.positions, name, &value);
    if (found < 0) return -1;
    if (found == 0) {
        PyErr_Format(PyExc_ValueError, "the adjacency names %R, which is not a node of the graph", name);
        return -1;
    }
    *out = uint32_t(PyLong_AsUnsignedLong(value));
    Py_DECREF(value);
    return 0;
}

int take_names(PyObject* node_map, NxWalk& walk) {
    Ref names(PyList_New(0));
    if (!names) return -1;
    size_t n_ints = 0;
    bool ints_ok = true;
    if (for_each_item(node_map, [&](PyObject* name, PyObject*) -> int {
            Py_ssize_t n = PyList_GET_SIZE(names.get());
            if (uint64_t(n) >= UINT32_MAX - 1) {
                PyErr_NoMemory();
                return -1;
            }
            if (ints_ok && PyLong_CheckExact(name)) {
                int overflow;
                long long value = PyLong_AsLongLongAndOverflow(name, &overflow);
                // Dense numbering only: the table stays within a few entries per node.
                if (!overflow && value >= 0 && uint64_t(value) < 4 * uint64_t(n) + 4096) {
                    if (uint64_t(value) >= walk.int_positions.size()) {
                        walk.int_positions.resize(std::max(size_t(value) + 1, 2 * walk.int_positions.size()), 0);
                    }
                    walk.int_positions[size_t(value)] = uint32_t(n + 1);
                    ++n_ints;
                } else {
                    ints_ok = false;
                }
            }
            return PyList_Append(names.get(), name);
        }) < 0) {
        return -1;
    }
    if (!ints_ok) std::vector<uint32_t>().swap(walk.int_positions);
    walk.names = names.release();
    return 0;
}

// Neighbours as PyDict_Next gives them, a run of edges at a time: every edge of
// a run is asked for from memory before the first is read, so that the cache
// misses on the neighbour and attribute objects (scattered over the heap)
// overlap instead of coming one after the other.
//
// The run's references are borrowed: while only code that runs no Python code
// reads them (exact ints and strs, exact dicts, float and int weights), the
// dicts that own them cannot change. Before anything else is read, from_held()
// takes strong references to the rest of the run. Not touching the reference
// counts of two objects per edge halves the walk's time on large graphs.
struct Pending {
    uint32_t source;
    PyObject* key;
    PyObject* value;
};

class PendingRun {
public:
    static constexpr size_t kRun = 1024;
    ~PendingRun() { drop(); }
    bool full() const noexcept { return items_.size() >= kRun; }
    void add(uint32_t source, PyObject* key, PyObject* value) noexcept { items_.push_back({source, key, value}); }
    // Asks for item i's objects, and for the table of an attribute dict asked for
    // earlier: a fixed distance ahead of their use, so that the misses overlap
    // without flooding the memory system.
    static constexpr size_t kAhead = 24;
    void prefetch(size_t i) const noexcept {
        if (i < items_.size()) {
            __builtin_prefetch(items_[i].key);
            __builtin_prefetch(items_[i].value);
        }
        if (i >= kAhead / 2 && i - kAhead / 2 < items_.size()) {
            PyObject* value = items_[i - kAhead / 2].value;
            if (PyDict_CheckExact(value)) __builtin_prefetch(reinterpret_cast<PyDictObject*>(value)->ma_keys);
        }
    }
    void hold_from(size_t first) noexcept {
        if (held_from_ <= first) return;
        for (size_t i = first; i < std::min(held_from_, items_.size()); ++i) {
            Py_INCREF(items_[i].key);
            Py_INCREF(items_[i].value);
        }
        held_from_ = first;
    }
    std::vector<Pending>& items() noexcept { return items_; }
    void drop() noexcept {
        for (size_t i = held_from_; i < items_.size(); ++i) {
            Py_DECREF(items_[i].key);
            Py_DECREF(items_[i].value);
        }
        items_.clear();
        held_from_ = SIZE_MAX;
    }

private:
    std::vector<Pending> items_;
    size_t held_from_ = SIZE_MAX;  // items from here on are strong references
};

// One edge, whatever its names and weights: may run Python code.
int visit_edge(NxWalk& walk, uint32_t s, PyObject* v, PyObject* data) {
    uint32_t t;
    if (position_of(walk, v, &t) < 0) return -1;
    PyObject* u = PyList_GET_ITEM(walk.names, s);
    double w = 0.0;
    if (walk.multigraph) {
        // Parallel edges are one edge whose weight is their sum, in key order.
        bool first = true;
        if (for_each_item(data, [&](PyObject*, PyObject* attributes) -> int {
                double one;
                if (edge_weight(walk, attributes, u, v, &one) < 0) return -1;
                w = first ? one : w + one;
                first = false;
                return 0;
            }) < 0) {
            return -1;
        }
        if (first) return 0;  // no parallel edge left: no edge
    } else if (edge_weight(walk, data, u, v, &w) < 0) {
        return -1;
    }
    walk.push(s, t, w);
    return 0;
}

// An edge's weight without running Python code: 1 with *out set, 0 when that
// cannot be known without it (a key or weight of another type, a dict subclass).
int quick_weight(const NxWalk& walk, PyObject* data, double* out) noexcept {
    *out = 1.0;
    if (!walk.weight_key) return 1;
    if (!PyDict_CheckExact(data)) return 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(data, &pos, &key, &value)) {
        if (key != walk.weight_key) {
            // Two exact strs compare without Python code; a key of any other
            // type might equal the weight's name by its own __eq__.
            if (!PyUnicode_CheckExact(key)) return 0;
            if (PyObject_Hash(key) != walk.weight_hash || PyUnicode_Compare(key, walk.weight_key) != 0) continue;
        }
        if (PyFloat_CheckExact(value)) {
            *out = PyFloat_AS_DOUBLE(value);
            return 1;
        }
        if (PyLong_CheckExact(value)) {
            double w = PyLong_AsDouble(value);
            if (w == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return 0;
            }
            *out = w;
            return 1;
        }
        return 0;
    }
    return 1;  // no such attribute: 1.0, as networkx counts it
}

// visit_edge without Python code: 1 when done, 0 when visit_edge must do it.
int quick_edge(NxWalk& walk, uint32_t s, PyObject* v, PyObject* data) noexcept {
    int64_t t = int_position(walk, v);
    if (t < 0) return 0;
    double w = 0.0;
    if (walk.multigraph) {
        if (!PyDict_CheckExact(data)) return 0;
        bool first = true;
        Py_ssize_t pos = 0;
        PyObject *key, *attributes;
        while (PyDict_Next(data, &pos, &key, &attributes)) {
            double one;
            if (!quick_weight(walk, attributes, &one)) return 0;
            w = first ? one : w + one;
            first = false;
        }
        if (first) return 1;  // no parallel edge left: no edge
    } else if (!quick_weight(walk, data, &w)) {
        return 0;
    }
    walk.push(s, uint32_t(t), w);
    return 1;
}

int flush(NxWalk& walk, PendingRun& run) {
    std::vector<Pending>& items = run.items();
    for (size_t i = 0; i < PendingRun::kAhead; ++i) run.prefetch(i);
    for (size_t i = 0; i < items.size(); ++i) {
        run.prefetch(i + PendingRun::kAhead);
        const Pending& p = items[i];
        if (quick_edge(walk, p.source, p.key, p.value)) continue;
        run.hold_from(i);
        if (visit_edge(walk, p.source, p.key, p.value) < 0) return -1;
    }
    run.drop();
    return 0;
}

// ---- The parallel walk.
//
// Most graphs are plain: exact dicts all the way down, dense int names, float
// or small int weights. Their edges are read on several threads, the node
// ranges split by edge count, each edge written at its place (the adjacency
// dicts' sizes give every node's first edge). The calling thread holds the GIL
// throughout and runs no Python code, so nothing that the workers read can
// change; the workers only read (no reference counts, no hashing, no calls
// that may raise or allocate). Anything else is left to the serial walk, which
// gives the same edges or the exception.

// int_position for a worker: compact ints only (no call that may raise).
int64_t int_position_shared(const NxWalk& walk, PyObject* name) noexcept {
    if (!PyLong_CheckExact(name)) return -1;
    auto* number = reinterpret_cast<PyLongObject*>(name);
    if (!PyUnstable_Long_IsCompact(number)) return -1;
    const long long value = PyUnstable_Long_CompactValue(number);
    if (value < 0 || uint64_t(value) >= walk.int_positions.size()) return -1;
    return int64_t(walk.int_positions[size_t(value)]) - 1;
}

// quick_weight for a worker: 1 with *out set, 0 when the serial walk must read it.
int shared_weight(const NxWalk& walk, PyObject* data, double* out) noexcept {
    *out = 1.0;
    if (!walk.weight_key) return 1;
    if (!PyDict_CheckExact(data)) return 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(data, &pos, &key, &value)) {
        if (key != walk.weight_key) {
            if (!PyUnicode_CheckExact(key) || walk.weight_hash == -1) return 0;
            // A key in a dict has its hash cached: a different hash is a different str.
            const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
            if (hash == -1 || hash == walk.weight_hash) return 0;
            continue;
        }
        if (PyFloat_CheckExact(value)) {
            *out = PyFloat_AS_DOUBLE(value);
            return 1;
        }
        if (PyLong_CheckExact(value) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
            // Compact ints have at most 30 bits here: the conversion is exact.
            *out = double(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)));
            return 1;
        }
        return 0;
    }
    return 1;
}

// The edges of nodes [first, last): false as soon as one needs the serial walk
// (or another worker found one).
bool walk_range(const NxWalk& walk, PyObject* const* adjacency, const size_t* offsets, size_t first,
                size_t last, EdgeColumns& edges, std::atomic<bool>& failed) noexcept {
    constexpr size_t kRun = PendingRun::kRun, kAhead = PendingRun::kAhead;
    Pending run[kRun];
    size_t n_run = 0, at = first < last ? offsets[first] : 0;
    double* weights = edges.weighted ? edges.weight.data() : nullptr;
    auto drain = [&]() -> bool {
        auto ask = [&](size_t i) {
            if (i < n_run) {
                __builtin_prefetch(run[i].key);
                __builtin_prefetch(run[i].value);
            }
            if (i >= kAhead / 2 && i - kAhead / 2 < n_run) {
                PyObject* value = run[i - kAhead / 2].value;
                if (PyDict_CheckExact(value)) __builtin_prefetch(reinterpret_cast<PyDictObject*>(value)->ma_keys);
            }
        };
        for (size_t i = 0; i < kAhead; ++i) ask(i);
        for (size_t i = 0; i < n_run; ++i, ++at) {
            ask(i + kAhead);
            const int64_t t = int_position_shared(walk, run[i].key);
            double w;
            if (t < 0 || !shared_weight(walk, run[i].value, &w)) return false;
            edges.source[at] = run[i].source;
            edges.target[at] = uint32_t(t);
            if (weights) weights[at] = w;
        }
        n_run = 0;
        return !failed.load(std::memory_order_relaxed);
    };
    for (size_t s = first; s < last; ++s) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(adjacency[s], &pos, &key, &value)) {
            run[n_run++] = {uint32_t(s), key, value};
            if (n_run == kRun && !drain()) return false;
        }
    }
    return drain();
}

// How many threads the parallel walk may use: at most `limit` (0: the cores
// this process may run on), one per thousand edges.
size_t walk_threads(size_t n_edges, size_t limit) noexcept {
    cpu_set_t set;
    size_t cores = limit;
    if (cores == 0) cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? size_t(CPU_COUNT(&set)) : 1;
    constexpr size_t kEdgesPerThread = 1024, kMaxThreads = 16;
    return std::max<size_t>(1, std::min({cores, kMaxThreads, n_edges / kEdgesPerThread}));
}

// 1: every edge read into walk.edges; 0: the graph needs the serial walk
// (walk.edges untouched); -1 with an exception.
int walk_in_parallel(NxWalk& walk, const std::vector<Ref>& neighbours, size_t n_items) {
    const size_t n_nodes = neighbours.size();
    if (walk.multigraph || walk.int_positions.empty()) return 0;
    const size_t n_threads = walk_threads(n_items, walk.max_threads);
    if (n_threads < 2) return 0;
    std::vector<PyObject*> adjacency(n_nodes);
    std::vector<size_t> offsets(n_nodes + 1, 0);
    for (size_t s = 0; s < n_nodes; ++s) {
        PyObject* items = neighbours[s].get();
        if (!PyDict_CheckExact(items)) return 0;
        adjacency[s] = items;
        offsets[s + 1] = offsets[s] + size_t(PyDict_GET_SIZE(items));
    }
    EdgeColumns edges;
    edges.resize(n_items, walk.weight_key != nullptr);
    // Node ranges of about n_items / n_threads edges each.
    std::vector<size_t> bounds(n_threads + 1, n_nodes);
    bounds[0] = 0;
    for (size_t k = 1; k < n_threads; ++k) {
        bounds[k] = size_t(std::lower_bound(offsets.begin(), offsets.end(), n_items / n_threads * k) - offsets.begin());
        bounds[k] = std::min(std::max(bounds[k], bounds[k - 1]), n_nodes);
    }
    std::atomic<bool> failed{false};
    auto work = [&](size_t k) {
        if (!walk_range(walk, adjacency.data(), offsets.data(), bounds[k], bounds[k + 1], edges, failed)) {
            failed.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> team;
    std::vector<size_t> here{0};  // ranges this thread reads: its own, and any no thread could take
    team.reserve(n_threads - 1);
    for (size_t k = 1; k < n_threads; ++k) {
        try {
            team.emplace_back(work, k);
        } catch (const std::system_error&) {
            here.push_back(k);
        }
    }
    for (size_t k : here) work(k);
    for (std::thread& thread : team) thread.join();
    if (failed.load()) return 0;
    if (edges.weighted && std::all_of(edges.weight.begin(), edges.weight.end(), [](double w) { return w == 1.0; })) {
        // As push() keeps them: no weight column while every weight is 1.
        edges.weight.clear();
        edges.weighted = false;
    }
    walk.edges = std::move(edges);
    return 1;
}

int walk_networkx(PyObject* nx_graph, NxWalk& walk) {
    Ref node_map(PyObject_GetAttrString(nx_graph, "_node"));
    if (!node_map) return -1;
    Ref adjacency(PyObject_GetAttrString(nx_graph, "_adj"));
    if (!adjacency) return -1;
    Ref multi(PyObject_CallMethod(nx_graph, "is_multigraph", nullptr));
    if (!multi) return -1;
    int is_multi = PyObject_IsTrue(multi.get());
    if (is_multi < 0) return -1;
    walk.multigraph = is_multi;

    // Node order is the graph's own (list(G)), the order networkx ranks in.
    if (take_names(node_map.get(), walk) < 0) return -1;
    const Py_ssize_t n_nodes = PyList_GET_SIZE(walk.names);
    std::vector<Ref> neighbours;
    neighbours.reserve(size_t(n_nodes));
    size_t n_items = 0;
    // networkx adds a node to _node and _adj together, so the adjacency dict
    // usually lists the very same name objects in the same order: no lookup then.
    const bool same_order = PyDict_CheckExact(adjacency.get()) && PyDict_GET_SIZE(adjacency.get()) == n_nodes;
    Py_ssize_t adjacency_pos = 0;
    for (Py_ssize_t s = 0; s < n_nodes; ++s) {
        PyObject* name = PyList_GET_ITEM(walk.names, s);
        PyObject *key = nullptr, *value = nullptr;
        Ref items(same_order && PyDict_Next(adjacency.get(), &adjacency_pos, &key, &value) && key == name
                      ? Py_NewRef(value)
                      : get_item(adjacency.get(), name));
        if (!items) return -1;
        Py_ssize_t size = PyDict_Check(items.get()) ? PyDict_GET_SIZE(items.get()) : 0;
        n_items += size_t(std::max<Py_ssize_t>(size, 0));
        neighbours.push_back(std::move(items));
    }
    const int parallel = walk_in_parallel(walk, neighbours, n_items);
    if (parallel != 0) return parallel < 0 ? -1 : 0;
    walk.edges.reserve(n_items);

    PendingRun run;
    for (Py_ssize_t s = 0; s < n_nodes; ++s) {
        PyObject* items = neighbours[size_t(s)].get();
        if (!PyDict_Check(items)) {
            if (flush(walk, run) < 0) return -1;
            if (for_each_item(items, [&](PyObject* v, PyObject* data) -> int {
                    return visit_edge(walk, uint32_t(s), v, data);
                }) < 0) {
                return -1;
            }
            continue;
        }
        // PyDict_Next and add() run no Python code: the dict cannot change until
        // the references are held. A run never spans a flush.
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(items, &pos, &key, &value)) {
            run.add(uint32_t(s), key, value);
            if (run.full()) {
                if (flush(walk, run) < 0) return -1;
            }
        }
        // A signal handler is Python code: only with no borrowed reference pending.
        if ((s & 0xffff) == 0 && (flush(walk, run) < 0 || PyErr_CheckSignals() < 0)) return -1;
    }
    return flush(walk, run);
}

// A bytes object of n items of T, filled by fill(T*); null with an exception.
template <class T, class Fill>
PyObject* bytes_of(size_t n, Fill&& fill) {
    if (n > size_t(PY_SSIZE_T_MAX) / sizeof(T)) return PyErr_NoMemory();
    Ref bytes(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n * sizeof(T))));
    if (!bytes) return nullptr;
    fill(reinterpret_cast<T*>(PyBytes_AS_STRING(bytes.get())));
    return bytes.release();
}

// The weight a walk gives, or the exception's: from_networkx()'s checks with
// the caller's name in the messages.
int walk_weight_key(const char* fname, PyObject* weight, Ref& weight_default, NxWalk& walk) {
    if (!weight) {
        weight_default.reset(PyUnicode_FromString("weight"));
        if (!weight_default) return -1;
        weight = weight_default.get();
    }
    walk.weight_key = weight == Py_None ? nullptr : weight;
    if (!walk.weight_key) return 0;
    // An unhashable key would be looked up in no attribute dict and weigh every edge 1.0.
    Py_hash_t weight_hash = PyObject_Hash(walk.weight_key);
    if (weight_hash == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        raise_from_cause(PyExc_TypeError, "%s(): weight must be a hashable attribute name or None, not %.200s", fname,
                         Py_TYPE(walk.weight_key)->tp_name);
        return -1;
    }
    if (PyUnicode_CheckExact(walk.weight_key)) walk.weight_hash = weight_hash;
    return 0;
}

int check_networkx_graph(const char* fname, PyObject* nx_graph) {
    if (!PyObject_HasAttrString(nx_graph, "_adj") || !PyObject_HasAttrString(nx_graph, "_node") ||
        !PyObject_HasAttrString(nx_graph, "is_multigraph")) {
        PyErr_Format(PyExc_TypeError, "%s(): G must be a networkx graph, not %.200s", fname,
                     Py_TYPE(nx_graph)->tp_name);
        return -1;
    }
    return 0;
}

}  // namespace

const char graph_from_networkx_doc[] =
    "from_networkx($type, G, weight='weight')\n--\n\n"
    "A new graph, made by cls(), with the nodes and edges of the networkx graph G.\n\n"
    "Nodes keep G's order (list(G)), so node i of G gets id i. Out-lists follow\n"
    "G's adjacency order; in-lists follow the order of the sources. weight names\n"
    "the edge attribute to read (a missing one counts as 1.0), or None for weight\n"
    "1.0 on every edge. An undirected G gives each edge both ways (a self-loop\n"
    "once); a multigraph gives one edge per pair of nodes whose weight is the\n"
    "sum of its parallel edges' weights. These are networkx's own rules for\n"
    "pagerank. The adjacency dicts are read in place, without a Python object\n"
    "per edge.";

PyObject* graph_from_networkx(PyObject* cls, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"G", "weight", nullptr};
    PyObject* nx_graph;
    PyObject* weight = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:from_networkx", const_cast<char**>(keywords), &nx_graph,
                                     &weight)) {
        return nullptr;
    }
    return shielded([&]() -> PyObject* {
        if (check_networkx_graph("from_networkx", nx_graph) < 0) return nullptr;
        NxWalk walk;
        Ref weight_default;
        if (walk_weight_key("from_networkx", weight, weight_default, walk) < 0) return nullptr;
        if (walk_networkx(nx_graph, walk) < 0) return nullptr;
        return graph_from_named_columns(cls, "from_networkx", walk.names, walk.edges, Duplicates::kLast);
    });
}

/* ------------------------------------------------------- networkx_columns */

const char graph_networkx_columns_doc[] =
    "_networkx_columns(G, weight='weight', threads=0, /)\n--\n\n"
    "The nodes and edges from_networkx(G, weight) reads, as columns: (names,\n"
    "source, target, weights), names the list of G's nodes in G's order, source\n"
    "and target the edges' node positions as int64 bytes, weights their weights\n"
    "as float64 bytes or None when every weight is 1. No graph records are made.\n"
    "threads: at most so many threads read the adjacency (0: every core).";

PyObject* graph_networkx_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "_networkx_columns() takes 1 to 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject* nx_graph = args[0];
    PyObject* weight = nargs > 1 ? args[1] : nullptr;
    size_t max_threads = 0;
    if (nargs > 2) {
        max_threads = PyLong_AsSize_t(args[2]);
        if (max_threads == size_t(-1) && PyErr_Occurred()) return nullptr;
    }
    return shielded([&]() -> PyObject* {
        if (check_networkx_graph("_networkx_columns", nx_graph) < 0) return nullptr;
        NxWalk walk;
        Ref weight_default;
        if (walk_weight_key("_networkx_columns", weight, weight_default, walk) < 0) return nullptr;
        walk.max_threads = max_threads;
        if (walk_networkx(nx_graph, walk) < 0) return nullptr;
        const EdgeColumns& edges = walk.edges;
        const size_t n_edges = edges.size();
        Ref source(bytes_of<int64_t>(n_edges, [&](int64_t* out) { std::copy_n(edges.source.data(), n_edges, out); }));
        if (!source) return nullptr;
        Ref target(bytes_of<int64_t>(n_edges, [&](int64_t* out) { std::copy_n(edges.target.data(), n_edges, out); }));
        if (!target) return nullptr;
        Ref weights(edges.weighted ? bytes_of<double>(n_edges, [&](double* out) {
            std::copy_n(edges.weight.data(), n_edges, out);
        })
                                   : Py_NewRef(Py_None));
        if (!weights) return nullptr;
        return PyTuple_Pack(4, walk.names, source.get(), target.get(), weights.get());
    });
}

const char graph_scores_dict_doc[] =
    "_scores_dict(names, scores, /)\n--\n\n"
    "{names[i]: scores[i]}: a list of names and a buffer of as many doubles.";

PyObject* graph_scores_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyList_CheckExact(args[0])) {
        PyErr_SetString(PyExc_TypeError, "_scores_dict() takes a list of names and a buffer of doubles");
        return nullptr;
    }
    PyObject* names = args[0];
    Py_buffer view;
    if (PyObject_GetBuffer(args[1], &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    const Py_ssize_t n = PyList_GET_SIZE(names);
    if (view.itemsize != 8 || !view.format || std::strcmp(view.format, "d") != 0 || view.len != n * 8) {
        PyErr_Format(PyExc_ValueError, "_scores_dict(): scores must be %zd doubles", n);
        return nullptr;
    }
    Ref scores(PyDict_New());
    if (!scores) return nullptr;
    const auto* values = static_cast<const double*>(view.buf);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref value(PyFloat_FromDouble(values[i]));
        if (!value || PyDict_SetItem(scores.get(), PyList_GET_ITEM(names, i), value.get()) < 0) return nullptr;
    }
    return scores.release();
}

/* ------------------------------------------------------- to_networkx */

const char graph_to_networkx_doc[] =
    "to_networkx($self, /)\n--\n\n"
    "A new networkx.DiGraph with the graph's nodes in id order and its edges,\n"
    "each with its weight as the 'weight' attribute. Each node's successors\n"
    "come in out-list order and its predecessors in in-list order. Empty slots\n"
    "are left out, so from_networkx() of the result numbers the nodes 0, 1, ...";

PyObject* graph_to_networkx(PyObject* self, PyObject*) {
    return shielded([&]() -> PyObject* {
        auto* graph = reinterpret_cast<DiGraphObject*>(self);
        Ref networkx(PyImport_ImportModule("networkx"));
        if (!networkx) return nullptr;
        Ref result(PyObject_CallMethod(networkx.get(), "DiGraph", nullptr));
        if (!result) return nullptr;
        Ref node_map(PyObject_GetAttrString(result.get(), "_node"));
        Ref succ(node_map ? PyObject_GetAttrString(result.get(), "_succ") : nullptr);
        Ref pred(succ ? PyObject_GetAttrString(result.get(), "_pred") : nullptr);
        if (!pred) return nullptr;
        if (!PyDict_CheckExact(node_map.get()) || !PyDict_CheckExact(succ.get()) || !PyDict_CheckExact(pred.get())) {
            PyErr_SetString(PyExc_TypeError, "to_networkx(): networkx.DiGraph() does not hold plain dicts");
            return nullptr;
        }
        Ref weight_key(PyUnicode_InternFromString("weight"));
        if (!weight_key) return nullptr;
        // The records are read while the new dicts are filled, which runs the
        // names' __hash__ and __eq__. That code may change the graph (the read
        // lock keeps other threads out, not this one), so the version is checked
        // after every insertion, before a record is read again.
        const uint64_t version = graph->version;
        const NodeSlots& slots = *graph->store->node_slots;
        auto changed = [&]() {
            if (graph->version == version) return false;
            PyErr_SetString(PyExc_RuntimeError, "to_networkx(): the graph changed during the conversion");
            return true;
        };
        std::vector<PyObject*> succ_of(slots.size(), nullptr), pred_of(slots.size(), nullptr);  // borrowed
        for (size_t id = 0; id < slots.size(); ++id) {
            NodeRecord* node = slots[id];
            if (!node) continue;
            Ref attributes(PyDict_New()), out(PyDict_New()), in(PyDict_New());
            if (!attributes || !out || !in) return nullptr;
            PyObject* name = node->name;
            Ref held(Py_NewRef(name));
            if (PyDict_SetItem(node_map.get(), name, attributes.get()) < 0 ||
                PyDict_SetItem(succ.get(), name, out.get()) < 0 || PyDict_SetItem(pred.get(), name, in.get()) < 0) {
                return nullptr;
            }
            if (changed()) return nullptr;
            succ_of[id] = out.get();
            pred_of[id] = in.get();
        }
        // Out-lists first, each edge's attribute dict made once and shared by both ends.
        for (size_t id = 0; id < slots.size(); ++id) {
            NodeRecord* node = slots[id];
            if (!node) continue;
            for (EdgeRecord* edge = node->out_edges; edge; edge = edge->next_out) {
                Ref attributes(PyDict_New());
                Ref w(attributes ? PyFloat_FromDouble(edge->weight) : nullptr);
                if (!w || PyDict_SetItem(attributes.get(), weight_key.get(), w.get()) < 0) return nullptr;
                PyObject* target = slots[size_t(edge->target)]->name;
                if (PyDict_SetItem(succ_of[id], target, attributes.get()) < 0) return nullptr;
                if (changed()) return nullptr;
            }
        }
        for (size_t id = 0; id < slots.size(); ++id) {
            NodeRecord* node = slots[id];
            if (!node) continue;
            for (EdgeRecord* edge = node->in_edges; edge; edge = edge->next_in) {
                NodeRecord* source = slots[size_t(edge->source)];
                PyObject* attributes = PyDict_GetItemWithError(succ_of[size_t(edge->source)], node->name);
                if (!attributes) {
                    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "to_networkx(): an edge went missing");
                    return nullptr;
                }
                Ref held(Py_NewRef(attributes));
                if (PyDict_SetItem(pred_of[id], source->name, attributes) < 0) return nullptr;
                if (changed()) return nullptr;
            }
        }
        return result.release();
    });
}

/* ------------------------------------------------------- pandas and scipy */

namespace {

// norvane._convert gets the columns out of the table or matrix with pandas and
// numpy, and builds the graph with norvane.di_graph._from_positions.
PyObject* call_convert(const char* function, PyObject* args) {
    Ref module(PyImport_ImportModule("norvane._convert"));
    if (!module) return nullptr;
    Ref callable(PyObject_GetAttrString(module.get(), function));
    if (!callable) return nullptr;
    return PyObject_Call(callable.get(), args, nullptr);
}

}  // namespace

const char graph_from_pandas_edgelist_doc[] =
    "from_pandas_edgelist($type, df, source='source', target='target', weight=None, *, duplicates='last')\n--\n\n"
    "A new graph, made by cls(), with one edge per row of the pandas DataFrame df:\n"
    "from column source to column target, with the weights of column weight\n"
    "(None: 1.0). Names are the column values as Python objects (ints stay ints,\n"
    "strings and other objects are factorized through pandas), numbered in order\n"
    "of first appearance, row by row, source before target. A repeated edge keeps\n"
    "the list places of its first row and takes the weight of its last row\n"
    "(duplicates='last', as add_edge() does) or the sum of its rows' weights\n"
    "(duplicates='sum'). A missing value (NaN, None) in source or target raises\n"
    "ValueError naming the row.";

PyObject* graph_from_pandas_edgelist(PyObject* cls, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"df", "source", "target", "weight", "duplicates", nullptr};
    PyObject* df;
    PyObject* source = nullptr;
    PyObject* target = nullptr;
    PyObject* weight = Py_None;
    PyObject* duplicates_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOO$O:from_pandas_edgelist", const_cast<char**>(keywords), &df,
                                     &source, &target, &weight, &duplicates_arg)) {
        return nullptr;
    }
    Duplicates duplicates;
    if (parse_duplicates(duplicates_arg, &duplicates) < 0) return nullptr;
    return shielded([&]() -> PyObject* {
        Ref source_default(source ? Py_NewRef(source) : PyUnicode_FromString("source"));
        Ref target_default(target ? Py_NewRef(target) : PyUnicode_FromString("target"));
        Ref duplicates_name(PyUnicode_FromString(duplicates == Duplicates::kSum ? "sum" : "last"));
        if (!source_default || !target_default || !duplicates_name) return nullptr;
        Ref call_args(PyTuple_Pack(6, cls, df, source_default.get(), target_default.get(), weight,
                                   duplicates_name.get()));
        if (!call_args) return nullptr;
        return call_convert("from_pandas_edgelist", call_args.get());
    });
}

const char graph_from_arrow_doc[] =
    "from_arrow($type, table, source=0, target=1, weight=..., *, duplicates='last')\n--\n\n"
    "A new graph, made by cls(), with one edge per row of a pyarrow Table or\n"
    "RecordBatch, read straight into columns. source, target and weight choose\n"
    "columns by name or position; by default the weight is the third column of a\n"
    "three-column table, and weight=None weighs every edge 1.0. Names keep the\n"
    "column's type (two integer columns give ints, two string columns strs) and\n"
    "are numbered in order of first appearance, row by row, source before target.\n"
    "A repeated edge keeps its first row's list places and takes the weight of\n"
    "its last row ('last') or the sum of its rows' weights ('sum'). A missing\n"
    "value raises ValueError naming the row; pyarrow must be installed.";

PyObject* graph_from_arrow(PyObject* cls, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"table", "source", "target", "weight", "duplicates", nullptr};
    PyObject* table;
    PyObject* source = Py_None;
    PyObject* target = Py_None;
    PyObject* weight = Py_Ellipsis;
    PyObject* duplicates_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOO$O:from_arrow", const_cast<char**>(keywords), &table, &source,
                                     &target, &weight, &duplicates_arg)) {
        return nullptr;
    }
    Duplicates duplicates;
    if (parse_duplicates(duplicates_arg, &duplicates) < 0) return nullptr;
    return shielded([&]() -> PyObject* {
        Ref duplicates_name(PyUnicode_FromString(duplicates == Duplicates::kSum ? "sum" : "last"));
        if (!duplicates_name) return nullptr;
        Ref call_args(PyTuple_Pack(6, cls, table, source, target, weight, duplicates_name.get()));
        if (!call_args) return nullptr;
        return call_convert("from_arrow", call_args.get());
    });
}

const char graph_from_scipy_sparse_doc[] =
    "from_scipy_sparse($type, A)\n--\n\n"
    "A new graph, made by cls(), from the square scipy sparse array or matrix A:\n"
    "nodes 0 .. n-1 (all of them, isolated ones included), and an edge i -> j of\n"
    "weight A[i, j] for every stored entry (row = source, column = target;\n"
    "explicitly stored zeros become edges of weight 0.0). Entries stored twice\n"
    "are one entry whose values add up, as scipy sums them. Out-lists follow the\n"
    "column order of each row after scipy's canonical sort.";

PyObject* graph_from_scipy_sparse(PyObject* cls, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"A", nullptr};
    PyObject* matrix;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:from_scipy_sparse", const_cast<char**>(keywords), &matrix)) {
        return nullptr;
    }
    return shielded([&]() -> PyObject* {
        Ref call_args(PyTuple_Pack(2, cls, matrix));
        if (!call_args) return nullptr;
        return call_convert("from_scipy_sparse", call_args.get());
    });
}

}  // namespace norvane
