// norvane._engine.CompactGraph: a ranking snapshot built straight from edge
// columns or an edge-list file, with its names in native memory.
//
// No DiGraph records are made: the names are numbered in order of first
// appearance into an int64 table or one UTF-8 arena, the repeated edges
// merged, and the columns turned into the engine's rows (engine.cpp). A name
// becomes a Python object only when a caller asks for it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capi.hpp"
#include "compact_graph.hpp"
#include "edge_list_errors.hpp"
#include "edge_list_reader.hpp"
#include "engine.hpp"
#include "engine_module.hpp"
#include "frozen_snapshot.hpp"

namespace {

using norvane::CxxError;
using norvane::Ref;
using norvane::without_gil;

// A kind without a row here is raised as its nearest listed base, since raise_kind climbs from
// kind to base until a row matches. A std::out_of_range or std::runtime_error has no row, so it
// reaches the exception row and becomes RuntimeError("ranking engine failure: ..."). A
// system_error has its own row and stops there. The last format has no "%.200s" because a
// non-standard exception brings no what() text to show.
constexpr norvane::CxxErrorRow compact_errors[] = {
    {CxxError::bad_alloc, &PyExc_MemoryError, nullptr},
    {CxxError::system_error, &PyExc_RuntimeError, "could not start the ranking threads: %.200s"},
    {CxxError::exception, &PyExc_RuntimeError, "ranking engine failure: %.200s"},
    {CxxError::unknown, &PyExc_RuntimeError, "ranking engine failure"},
};

// Strict UTF-8, as Python's decoder takes it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) noexcept {
    // The bytes are read as unsigned so that the range tests on lead bytes hold; as signed char,
    // any byte from 0x80 up would compare as negative and pass for ASCII.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // n is the number of continuation bytes after the lead byte, and low the smallest code
        // point that needs that many. A decoded value below low was written in more bytes than it
        // needs.
        size_t n;
        uint32_t low;
        // 0xc0 and 0xc1 are left out because a two-byte form starting with them can only encode
        // values below 0x80. Stray continuation bytes 0x80 to 0xbf and leads above 0xf4 reach the
        // final else and are refused too.
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1, low = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2, low = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3, low = 0x10000;
        } else {
            return false;
        }
        // The whole sequence, lead byte plus n more, must lie before end, or the loop below would
        // read past the text. A string that stops after e2 82 has 2 bytes left where 3 are needed,
        // and is refused.
        if (size_t(end - p) <= n) {
            if (size_t(end - p) < n + 1) return false;
        }
        // The mask keeps the payload bits of the lead byte: 0x1f for n = 1, 0x0f for n = 2, 0x07
        // for n = 3. Each continuation byte then adds six bits, so e2 82 ac goes 0x2, 0x82,
        // 0x20ac.
        uint32_t code = c & (0x3f >> n);
        for (size_t k = 1; k <= n; ++k) {
            if ((p[k] & 0xc0) != 0x80) return false;
            code = (code << 6) | (p[k] & 0x3f);
        }
        // These cases have well-formed bytes but a forbidden value. e0 80 80 decodes to 0, below
        // low = 0x800; ed a0 80 decodes to 0xd800, a surrogate; f4 90 80 80 decodes to 0x110000,
        // past the last code point.
        if (code < low || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        p += n + 1;
    }
    return true;
}

// ---------------------------------------------------------------- CompactGraph

// What a CompactNames owns and a CompactGraph borrows from the one it
// holds: both objects begin with it, so that the name methods serve both.
struct NamesHolder {
    PyObject_HEAD
    norvane::IntNames* int_names;    // int names, or
    // Exactly one of the two pointers is set in a finished object. The name methods tell the kinds
    // apart by int_names being null, so a holder with neither would be taken for text and its null
    // table dereferenced.
    norvane::TextNames* text_names;  // str names
    size_t name_count;
};

// A result keeps the names alive, not the rows: the names are an object of
// their own.
using NamesObject = NamesHolder;

// The fields up to name_count must repeat those of NamesHolder in type and order, because
// compact_names casts a pointer to either object to NamesHolder. A field added to one struct has
// to be added at the same place in the other.
struct CompactObject {
    PyObject_HEAD
    norvane::IntNames* int_names;    // borrowed from names
    norvane::TextNames* text_names;  // borrowed from names
    size_t name_count;
    // Owned, and deleted by compact_dealloc. It stays null until the last step of finish, so an
    // object dropped on an error path there has no rows to free.
    norvane::Snapshot* native;
    PyObject* names;                 // the CompactNames that owns the tables
    // tp_alloc hands out zeroed memory and runs no constructor, and zero would read as an edge
    // from slot 0. finish therefore has to assign this field before the object is handed out; a
    // negative source means that there is no such edge.
    norvane::NonfiniteEdge nonfinite;  // by position
};

// Frees the tables that finish moved out of Parts. An instance of a heap type owns a reference to
// its type, so the type is read before tp_free and released after it, when the object's memory is
// already gone.
void names_dealloc(PyObject* self) {
    auto* names = reinterpret_cast<NamesObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    delete names->int_names;
    delete names->text_names;
    type->tp_free(self);
    Py_DECREF(type);
}

// Deletes the rows but not the name tables: int_names and text_names are borrowed, and go with the
// CompactNames once its last reference is dropped. names may still be null if construction stopped
// early, hence the XDECREF.
void compact_dealloc(PyObject* self) {
    auto* compact = reinterpret_cast<CompactObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    delete compact->native;
    Py_XDECREF(compact->names);
    type->tp_free(self);
    Py_DECREF(type);
}

// A CompactGraph's or CompactNames' names, for the shared name methods
// (frozen_snapshot.hpp).
struct CompactNameSource {
    // Borrowed: a source is a short-lived view, and the Python object it was made from must stay
    // alive while it is used.
    const NamesHolder* holder;

    // Callers must ask this first. values() and the int find() need the int table, while
    // offsets(), bytes(), byte_count(), text_at() and the text find() need the text table, and
    // none of them checks for null.
    bool text() const noexcept { return holder->int_names == nullptr; }
    size_t count() const noexcept { return holder->name_count; }
    const int64_t* values() const noexcept { return holder->int_names->values(); }
    const int64_t* offsets() const noexcept { return holder->text_names->offsets(); }
    const char* bytes() const noexcept { return holder->text_names->bytes(); }
    size_t byte_count() const noexcept { return holder->text_names->byte_count(); }
    std::string_view text_at(size_t slot) const noexcept { return holder->text_names->at(slot); }
    // IntNames::find sorts its index on first use, which may throw.
    int find(int64_t value, int64_t* slot) const {
        // The lookup may throw and its caller is C-API code, so the result goes out through slot
        // and the return value only says 0 for done or -1 with a Python exception set.
        return norvane::shielded(compact_errors, [&]() -> int {
            *slot = holder->int_names->find(value);
            return 0;
        });
    }
    int64_t find(std::string_view text) const noexcept { return holder->text_names->find(text); }
};

// Passed as a template argument to the shared name methods, which lets one implementation serve
// CompactGraph and CompactNames. The cast depends on both objects starting with the same fields.
CompactNameSource compact_names(PyObject* self) { return {reinterpret_cast<const NamesHolder*>(self)}; }

// Everything a new graph needs, made before the object is: on failure the
// holders free it.
struct Parts {
    // One of the two tables is made before the edges are read, and it decides whether names are
    // ints or text. Once finish has released them into a CompactNames, name_count() must not be
    // called again, as it would dereference a null text_names.
    std::unique_ptr<norvane::IntNames> int_names;
    std::unique_ptr<norvane::TextNames> text_names;
    norvane::EdgeColumns edges;
    std::unique_ptr<norvane::Snapshot> native;

    size_t name_count() const noexcept { return int_names ? int_names->size() : text_names->size(); }
};

// Merges the repeats and builds the rows (the GIL released: no Python in
// either), then wraps it all in a new object of `type`.
PyObject* finish(PyTypeObject* type, Parts& parts, norvane::RepeatRule rule, int threads) {
    // Every name takes one slot, including those that came only from the nodes argument and have
    // no edge. The count is taken now because the tables leave parts further down.
    const size_t n_slots = parts.name_count();
    if (parts.int_names) parts.int_names->seal();
    int64_t negative_slot = -1;
    const char* refusal = nullptr;  // the OutWeightSumError's reason
    norvane::NonfiniteEdge nonfinite;
    // Two kinds of failure are kept apart. An OutWeightSumError is caught inside and only noted,
    // because naming the node needs Python objects and the GIL is released here, so built is still
    // 0. Any other exception passes through shielded and gives -1 with a Python error set.
    const int built = norvane::shielded(compact_errors, [&]() -> int {
        without_gil([&] {
            try {
                // The last rule is the snapshot's own.
                if (rule == norvane::RepeatRule::sum) {
                    // Summing happens before the search and the row building, so both see one edge
                    // per pair with its total weight. If a -> b comes twice with 1.0 and 2.0, they
                    // see a single edge of 3.0.
                    norvane::merge_repeated_edges(parts.edges, n_slots, rule);
                }
                // This has to come before the rows are built: the general path below moves the
                // edge columns away, and the rows keep shares instead of the weights that have to
                // be reported.
                nonfinite = norvane::find_nonfinite_edge(parts.edges, n_slots, rule == norvane::RepeatRule::sum);
                if (auto rows = norvane::build_unweighted_rows(parts.edges, n_slots, threads)) {
                    // The array views are copied out before the call because rows is moved in the
                    // same argument list, and C++ does not fix which argument is evaluated first.
                    // The snapshot takes over rows, which keeps the arrays it was given alive.
                    const norvane::SnapshotArrays arrays = rows->arrays;
                    parts.native = std::make_unique<norvane::Snapshot>(arrays, std::move(rows), threads);
                } else {
                    // Taken when build_unweighted_rows returns nothing. The columns are moved in
                    // only here, because until then they are still needed by the steps above.
                    parts.native = std::make_unique<norvane::Snapshot>(std::move(parts.edges), n_slots, threads);
                }
            } catch (const norvane::OutWeightSumError& error) {
                // Only the slot and the reason leave the handler. refusal is used after the
                // exception object is gone, so reason() has to return text that outlives it.
                negative_slot = error.slot();
                refusal = error.reason();
            }
        });
        return 0;
    });
    if (built < 0) return nullptr;
    // The names type is found through the module that defined CompactGraph, under the attribute
    // name compact_exec gave it. PyType_GetModule works on type itself because the type was made
    // with PyType_FromModuleAndSpec and cannot be subclassed.
    Ref names_type(PyObject_GetAttrString(PyType_GetModule(type), "CompactNames"));
    if (!names_type) return nullptr;
    auto* names = reinterpret_cast<NamesObject*>(
        reinterpret_cast<PyTypeObject*>(names_type.get())->tp_alloc(reinterpret_cast<PyTypeObject*>(names_type.get()), 0));
    if (names == nullptr) return nullptr;
    Ref held_names(reinterpret_cast<PyObject*>(names));
    // From here the CompactNames owns the tables and names_dealloc frees them. The release comes
    // only after its allocation succeeded; before that, a return leaves them to the destructor of
    // parts.
    names->int_names = parts.int_names.release();
    names->text_names = parts.text_names.release();
    names->name_count = n_slots;
    auto* self = reinterpret_cast<CompactObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    // Plain copies of the pointers, valid because self->names holds a reference to their owner for
    // as long as self lives. If the allocation above fails, held_names drops the CompactNames and
    // the tables with it.
    self->int_names = names->int_names;
    self->text_names = names->text_names;
    self->name_count = n_slots;
    self->names = held_names.release();
    self->nonfinite = nonfinite;
    Ref held(reinterpret_cast<PyObject*>(self));
    // The refusal is raised this late because name_at reads the tables through the finished names
    // object. If making the name fails, that error stays pending instead. Either way, returning
    // drops held, which frees the half-built graph and its names.
    if (negative_slot >= 0) {
        Ref name(norvane::name_at(CompactNameSource{names}, size_t(negative_slot)));
        if (name) PyErr_Format(PyExc_ValueError, "the out-edge weights of node %R %s", name.get(), refusal);
        return nullptr;
    }
    self->native = parts.native.release();
    return held.release();
}
// A missing value counts as "last". The PyUnicode_Check comes before each comparison because
// PyUnicode_EqualToUTF8 may only be given a str; any other object falls through to the ValueError,
// which shows its repr.
int parse_rule(PyObject* value, norvane::RepeatRule* rule) {
    if (value == nullptr || (PyUnicode_Check(value) && PyUnicode_EqualToUTF8(value, "last"))) {
        *rule = norvane::RepeatRule::last;
        return 0;
    }
    if (PyUnicode_Check(value) && PyUnicode_EqualToUTF8(value, "sum")) {
        *rule = norvane::RepeatRule::sum;
        return 0;
    }
    PyErr_Format(PyExc_ValueError, "duplicates must be 'last' or 'sum', not %R", value);
    return -1;
}

// PyLong_AsLong returns -1 both for an error and for the number -1, so only a pending exception
// tells them apart. A real -1 goes on to the range check and gets the ValueError; an int too large
// for long keeps its OverflowError.
int parse_threads(PyObject* value, int* threads) {
    const long wide = PyLong_AsLong(value);
    if (wide == -1 && PyErr_Occurred()) return -1;
    if (wide < 1 || wide > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1, not %ld", wide);
        return -1;
    }
    *threads = int(wide);
    return 0;
}

// A C-contiguous 1-D buffer of one item size, released by its destructor.
class Column {
public:
    Column() = default;
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() {
        if (held_) PyBuffer_Release(&view_);
    }

    // kinds: the struct format letters accepted (after a byte-order mark).
    int get(PyObject* object, const char* what, const char* kinds, Py_ssize_t itemsize) {
        // Asking for PyBUF_C_CONTIGUOUS makes the exporter refuse data with gaps, such as a slice
        // with a step. PyBUF_FORMAT makes it give the item format, without which int64 and float64
        // items could not be told apart.
        if (PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return -1;
        held_ = true;
        // In the buffer protocol a null format means unsigned bytes, "B".
        const char* format = view_.format ? view_.format : "B";
        // Only native and little-endian marks are skipped. "<q" becomes "q" and is accepted, while
        // ">q" keeps its mark, fails the one-letter test below and is refused instead of being
        // read with its bytes swapped.
        if (format[0] == '=' || format[0] == '<' || format[0] == '@') ++format;
        // The empty format needs its own test before strchr, which would find the terminating zero
        // of kinds and report a match. The item size is checked besides the letter because "l" is
        // 4 bytes on some platforms and 8 on others.
        if (view_.ndim != 1 || view_.itemsize != itemsize || format[0] == '\0' || format[1] != '\0' ||
            std::strchr(kinds, format[0]) == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s must be a 1-D buffer of %zd-byte items of format '%s'", what,
                         itemsize, kinds);
            return -1;
        }
        const Py_ssize_t n_items = view_.shape ? view_.shape[0] : view_.len / itemsize;
        // A second check of the layout, since callers index the data as a plain array. The stride
        // counts only with two or more items, as with fewer it is never used to step. A suboffset
        // of 0 or more would mean that the buffer holds pointers to the items.
        if (n_items < 0 || view_.len != n_items * itemsize ||
            (view_.strides && n_items > 1 && view_.strides[0] != itemsize) ||
            (view_.suboffsets && view_.suboffsets[0] >= 0)) {
            PyErr_Format(PyExc_ValueError, "%s is not a contiguous buffer", what);
            return -1;
        }
        return 0;
    }

    // Valid only after get() has returned 0. In an untouched Column itemsize is 0 and this would
    // divide by zero, so callers test the None argument before asking for the size. data() gives
    // null in that state.
    size_t size() const noexcept { return size_t(view_.len / view_.itemsize); }
    const void* data() const noexcept { return view_.buf; }
    size_t bytes() const noexcept { return size_t(view_.len); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// from_int_columns(source, target, weight, nodes, duplicates, threads)
PyObject* compact_from_int_columns(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The order fixes the indexes used below: arg[2] is weight, arg[3] nodes, arg[4] duplicates,
    // arg[5] threads. All six are required, so each entry of arg is set once binding succeeds.
    static const char* const params[] = {"source", "target", "weight", "nodes", "duplicates", "threads"};
    PyObject* arg[6];
    if (norvane::bind_args("from_int_columns", params, 6, 0, 6, 6, args, nargs, kwnames, arg) < 0) return nullptr;
    norvane::RepeatRule rule;
    int threads;
    if (parse_rule(arg[4], &rule) < 0 || parse_threads(arg[5], &threads) < 0) return nullptr;
    Column source, target, weight, nodes;
    const bool weighted = arg[2] != Py_None;
    if (source.get(arg[0], "source", "qlQL", 8) < 0 || target.get(arg[1], "target", "qlQL", 8) < 0 ||
        (weighted && weight.get(arg[2], "weight", "d", 8) < 0) ||
        (arg[3] != Py_None && nodes.get(arg[3], "nodes", "qlQL", 8) < 0)) {
        return nullptr;
    }
    const size_t n_edges = source.size();
    // All lengths are compared before anything is copied, because the later steps use n_edges, the
    // length of source, as the bound for the other columns too. nodes is free to have any length.
    if (target.size() != n_edges || (weighted && weight.size() != n_edges)) {
        PyErr_SetString(PyExc_ValueError, "source, target and weight must have the same length");
        return nullptr;
    }
    Parts parts;
    const int read = norvane::shielded(compact_errors, [&]() -> int {
        // Made inside shielded because this allocation, the resize below and the numbering may
        // throw. parts lives outside the lambda, so whatever was made before a failure is freed
        // when the function returns.
        parts.int_names = std::make_unique<norvane::IntNames>();
        parts.edges.resize(n_edges, weighted);
        const auto* s = static_cast<const int64_t*>(source.data());
        const auto* t = static_cast<const int64_t*>(target.data());
        const auto* listed = static_cast<const int64_t*>(nodes.data());
        // listed may be null when nodes is None, and the count of 0 goes with it.
        const size_t n_listed = arg[3] == Py_None ? 0 : nodes.size();
        norvane::IntNames& names = *parts.int_names;
        // Numbering works on raw pointers and native tables only, so other Python threads can run
        // meanwhile. The Column objects keep the buffers exported until this function returns,
        // which keeps the pointers valid.
        without_gil([&] {
            names.number_columns(listed, n_listed, s, t, n_edges, threads, parts.edges);
            // The weights are copied as they are because weight[i] belongs to the i-th edge in the
            // columns too. The test for n_edges avoids a memcpy on possibly null pointers when
            // there are no edges.
            if (weighted && n_edges) std::memcpy(parts.edges.weight.data(), weight.data(), n_edges * 8);
        });
        return 0;
    });
    if (read < 0) return nullptr;
    return finish(reinterpret_cast<PyTypeObject*>(cls), parts, rule, threads);
}

// One column of str names: a list of str, or Arrow's layout as a tuple
// (offsets, data) of n + 1 int32 or int64 offsets into UTF-8 bytes.
class TextColumn {
public:
    int get(PyObject* object, const char* what) {
        what_ = what;
        // A list is only noted here; its items are checked one at a time by at(). Offsets and
        // data, in contrast, are checked in full below, so that at() can slice without further
        // tests.
        if (PyList_Check(object)) {
            list_ = object;
            size_ = size_t(PyList_GET_SIZE(object));
            return 0;
        }
        if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 2) {
            PyErr_Format(PyExc_TypeError, "%s must be a list of str or a tuple (offsets, data), not %.200s", what,
                         Py_TYPE(object)->tp_name);
            return -1;
        }
        PyObject* offsets = PyTuple_GET_ITEM(object, 0);
        if (offsets_.get(offsets, what, "iqlIQL", 8) < 0) {
            PyErr_Clear();
            if (offsets_.get(offsets, what, "iI", 4) < 0) return -1;
            narrow_ = true;
        }
        if (data_.get(PyTuple_GET_ITEM(object, 1), what, "Bbc", 1) < 0) return -1;
        if (offsets_.size() == 0) {
            PyErr_Format(PyExc_ValueError, "%s: offsets need one entry more than there are names", what);
            return -1;
        }
        // n names need n + 1 offsets, with name i running from offset i to offset i + 1. Over 7
        // bytes, the offsets 0, 3, 3, 7 give three names of 3, 0 and 4 bytes.
        size_ = offsets_.size() - 1;
        // Each offset must lie within the data and not below the one before it, which makes every
        // length that at() computes non-negative and in range. The first offset need not be 0, so
        // a column that starts in the middle of its data is accepted. An unsigned offset too large
        // for the signed type reads as negative and is refused.
        for (size_t i = 0; i <= size_; ++i) {
            const int64_t at = offset(i);
            if (at < 0 || size_t(at) > data_.bytes() || (i > 0 && at < offset(i - 1))) {
                PyErr_Format(PyExc_ValueError, "%s: offset %zu is outside the data", what, i);
                return -1;
            }
        }
        return 0;
    }

    size_t size() const noexcept { return size_; }

    // The i-th name's UTF-8 bytes; false with an exception set.
    bool at(size_t i, std::string_view* text, bool* checked) const {
        // *checked tells the caller whether the bytes are already known to be UTF-8. They are for
        // a str, as Python encoded them and raises an error for a lone surrogate; raw column data
        // has not been looked at. In both cases the view borrows memory owned by the argument.
        if (list_) {
            PyObject* item = PyList_GET_ITEM(list_, Py_ssize_t(i));
            if (!PyUnicode_Check(item)) {
                PyErr_Format(PyExc_TypeError, "%s[%zu] must be a str, not %.200s", what_, i, Py_TYPE(item)->tp_name);
                return false;
            }
            Py_ssize_t size;
            const char* bytes = PyUnicode_AsUTF8AndSize(item, &size);
            if (!bytes) return false;
            *text = std::string_view(bytes, size_t(size));
            *checked = true;
            return true;
        }
        const int64_t first = offset(i);
        *text = std::string_view(static_cast<const char*>(data_.data()) + first, size_t(offset(i + 1) - first));
        *checked = false;
        return true;
    }

private:
    // Every access to the offsets goes through here, so that the rest of the class works in int64
    // whatever the width of the buffer.
    int64_t offset(size_t i) const noexcept {
        return narrow_ ? int64_t(static_cast<const int32_t*>(offsets_.data())[i])
                       : static_cast<const int64_t*>(offsets_.data())[i];
    }

    const char* what_ = "";
    PyObject* list_ = nullptr;  // borrowed from the call's arguments
    Column offsets_, data_;
    bool narrow_ = false;
    // Stays 0 for a column that was never filled, so a loop over an omitted nodes column does
    // nothing and needs no test for None.
    size_t size_ = 0;
};

// The position of a str name; -1 with an exception set.
int64_t intern_text(norvane::TextNames& names, const TextColumn& column, size_t i, const char* what) {
    // UTF-8 is checked only when the table grew, that is, on a name's first appearance: a repeat
    // equals bytes that have passed already. A name used by a thousand edges is thus validated
    // once. The bad name is in the table by the time the error is raised, but the caller then
    // gives up the whole table.
    std::string_view text;
    bool checked;
    if (!column.at(i, &text, &checked)) return -1;
    const size_t before = names.size();
    const int64_t position = names.intern(text);
    if (!checked && names.size() != before && !valid_utf8(text)) {
        PyErr_Format(PyExc_ValueError, "%s[%zu] is not UTF-8", what, i);
        return -1;
    }
    return position;
}

// from_text_columns(source, target, weight, nodes, duplicates, threads)
PyObject* compact_from_text_columns(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"source", "target", "weight", "nodes", "duplicates", "threads"};
    PyObject* arg[6];
    if (norvane::bind_args("from_text_columns", params, 6, 0, 6, 6, args, nargs, kwnames, arg) < 0) return nullptr;
    norvane::RepeatRule rule;
    int threads;
    if (parse_rule(arg[4], &rule) < 0 || parse_threads(arg[5], &threads) < 0) return nullptr;
    TextColumn source, target, nodes;
    Column weight;
    const bool weighted = arg[2] != Py_None;
    if (source.get(arg[0], "source") < 0 || target.get(arg[1], "target") < 0 ||
        (weighted && weight.get(arg[2], "weight", "d", 8) < 0) ||
        (arg[3] != Py_None && nodes.get(arg[3], "nodes") < 0)) {
        return nullptr;
    }
    const size_t n_edges = source.size();
    if (target.size() != n_edges || (weighted && weight.size() != n_edges)) {
        PyErr_SetString(PyExc_ValueError, "source, target and weight must have the same length");
        return nullptr;
    }
    Parts parts;
    const int read = norvane::shielded(compact_errors, [&]() -> int {
        parts.text_names = std::make_unique<norvane::TextNames>();
        parts.edges.resize(n_edges, weighted);
        norvane::TextNames& names = *parts.text_names;
        // The order of interning is the order of the slots: listed nodes first, then each edge's
        // source before its target. With no nodes and the edges b -> a and a -> c, the slots are b
        // = 0, a = 1, c = 2.
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (intern_text(names, nodes, i, "nodes") < 0) return -1;
        }
        for (size_t i = 0; i < n_edges; ++i) {
            // The GIL stays held through this loop, unlike in the int version, because at() may
            // touch str objects and raise Python errors. A -1 from the lambda means that the
            // exception is already set, and shielded passes it on unchanged.
            const int64_t s = intern_text(names, source, i, "source");
            if (s < 0) return -1;
            const int64_t t = intern_text(names, target, i, "target");
            if (t < 0) return -1;
            parts.edges.source[i] = norvane::EdgeColumns::narrow(s);
            parts.edges.target[i] = norvane::EdgeColumns::narrow(t);
        }
        if (weighted && n_edges) std::memcpy(parts.edges.weight.data(), weight.data(), n_edges * 8);
        return 0;
    });
    if (read < 0) return nullptr;
    return finish(reinterpret_cast<PyTypeObject*>(cls), parts, rule, threads);
}

// ---------------------------------------------------------------- reading files

// The reader's Host for a compact graph: names go to the native tables, and
// only the spellings the reader leaves to int() and float() meet Python.
class CompactHost final : public norvane::edge_list::Host {
public:
    using Verdict = norvane::edge_list::Verdict;
    // Borrowed: the host writes names straight into the caller's parts, so parts must outlive it,
    // and the table for the chosen name kind must exist before the reader starts.
    Parts& parts;
    explicit CompactHost(Parts& into) : parts(into) {}

    Verdict add_text_name(std::string_view token) override {
        // Checked before interning, so an invalid token never enters the table and the reader gets
        // a verdict it can turn into its own error.
        if (!valid_utf8(token)) return Verdict::invalid;
        parts.text_names->intern(token);
        return Verdict::ok;
    }

    Verdict add_int_name(int64_t value) override {
        parts.int_names->append(value);
        return Verdict::ok;
    }

    // int() also takes underscores and non-ASCII digits; a value beyond 64
    // bits has no place in the int64 table.
    Verdict odd_int_name(std::string_view token, int64_t, int64_t* value, int64_t* position) override {
        // A failed decode leaves number null without calling PyLong_FromUnicodeObject, so a single
        // exception is pending for invalid_if to sort. As an example, "1_000" is read as 1000
        // here.
        Ref text(PyUnicode_DecodeUTF8(token.data(), Py_ssize_t(token.size()), "strict"));
        Ref number(text ? PyLong_FromUnicodeObject(text.get(), 10) : nullptr);
        if (!number) return invalid_if(PyExc_ValueError);
        int overflow;
        const long long small = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
        // The number is a valid int but cannot be stored, so this is failed, with the exception
        // left set, and not invalid, which would report a malformed token.
        if (overflow) {
            PyErr_Format(PyExc_ValueError, "node id %R does not fit in 64 bits; use DiGraph.read_edgelist",
                         number.get());
            return Verdict::failed;
        }
        *value = small;
        *position = -1;
        return Verdict::ok;
    }

    Verdict parse_weight(std::string_view token, double* weight) override {
        // PyOS_string_to_double is what float() uses, so the values agree bit for bit.
        if (token.size() < 64 && token.find('\0') == std::string_view::npos) {
            char text[64];
            std::memcpy(text, token.data(), token.size());
            text[token.size()] = '\0';
            const double value = PyOS_string_to_double(text, nullptr, nullptr);
            // -1.0 is both the error value and a legal weight, so it counts as an error only if an
            // exception is pending. A ValueError here is not final: spellings such as "1_0" are
            // refused by this function but taken by float() below. Any other exception ends the
            // read.
            if (!(value == -1.0 && PyErr_Occurred())) {
                *weight = value;
                return Verdict::ok;
            }
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return Verdict::failed;
            PyErr_Clear();
        }
        Ref text(PyUnicode_DecodeUTF8(token.data(), Py_ssize_t(token.size()), "strict"));
        Ref number(text ? PyFloat_FromString(text.get()) : nullptr);
        if (!number) return invalid_if(PyExc_ValueError);
        *weight = PyFloat_AS_DOUBLE(number.get());
        return Verdict::ok;
    }

    // thread_ holds one saved thread state, so calls must alternate: one release(), then one
    // reacquire() on the same thread. The methods that call Python need the GIL and belong outside
    // such a pair.
    void release() noexcept override { thread_ = PyEval_SaveThread(); }
    void reacquire() noexcept override { PyEval_RestoreThread(thread_); }
    bool poll() override { return PyErr_CheckSignals() == 0; }

    PyObject* progress_callback = nullptr;  // borrowed from the call's arguments
    bool progress(uint64_t done, int64_t total) override {
        // A negative total means that the size is unknown and is shown to the callback as None.
        // The callback's return value is dropped at once; only whether the call raised matters.
        Ref shown_done(PyLong_FromUnsignedLongLong(done));
        Ref shown_total(total < 0 ? Py_NewRef(Py_None) : PyLong_FromLongLong(total));
        if (!shown_done || !shown_total) return false;
        PyObject* call_args[] = {shown_done.get(), shown_total.get()};
        return bool(Ref(PyObject_Vectorcall(progress_callback, call_args, 2, nullptr)));
    }

private:
    static Verdict invalid_if(PyObject* expected) {
        // Sorts a pending exception. The expected type and decoding errors mean a bad token, so
        // they are cleared and the reader words the error itself. Anything else, such as a
        // MemoryError, stays set and stops the read.
        if (!PyErr_ExceptionMatches(expected) && !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            return Verdict::failed;
        }
        PyErr_Clear();
        return Verdict::invalid;
    }

    PyThreadState* thread_ = nullptr;
};


// The file mapped whole, while it lives.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (data_ != nullptr) munmap(data_, size_);
    }

    // A regular file of at least one byte; false (no error) for anything else.
    bool map(const char* path) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat info;
        // An empty file is turned away because mmap refuses a length of 0.
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            void* data = mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (data != MAP_FAILED) {
                data_ = data;
                size_ = size_t(info.st_size);
                madvise(data_, size_, MADV_SEQUENTIAL);
            }
        }
        // The mapping stays valid after its descriptor is closed, so only data_ and size_ have to
        // be kept for munmap.
        close(fd);
        return data_ != nullptr;
    }
    const char* data() const noexcept { return static_cast<const char*>(data_); }
    size_t size() const noexcept { return size_; }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

// Calls progress(done, total) as the reader does; false with the callback's
// exception set.
bool report_progress(PyObject* progress, size_t done, size_t total) {
    // The second number is made only if the first succeeded, so testing shown_total covers both.
    Ref shown_done(PyLong_FromSize_t(done));
    Ref shown_total(shown_done ? PyLong_FromSize_t(total) : nullptr);
    if (!shown_total) return false;
    PyObject* call_args[] = {shown_done.get(), shown_total.get()};
    return bool(Ref(PyObject_Vectorcall(progress, call_args, 2, nullptr)));
}

// A plain text file of int edges (or its gzip), parsed on every thread: 1
// when read, 0 (and parts as they were) when the reader must read it: a pipe,
// or anything the fast path does not take, so that the reader gives its graph or its
// error; -1 when `progress` (may be null) raised. Progress is the whole file
// at once: (0, size) before the parse and (size, size) after it.
int read_plain_file(const char* path, const std::string& comments, int threads, PyObject* progress, Parts& parts) {
    MappedFile file;
    bool mapped = false;
    // Opening and mapping may wait for the disk or a network file system, so other Python threads
    // may run meanwhile.
    without_gil([&] { mapped = file.map(path); });
    if (!mapped) return 0;
    // 1f 8b are the two bytes every gzip file begins with. The size test keeps a one-byte file
    // from being read past its end.
    const bool gzip = file.size() >= 2 && uint8_t(file.data()[0]) == 0x1f && uint8_t(file.data()[1]) == 0x8b;
    if (progress && !report_progress(progress, 0, file.size())) return -1;
    bool read = false;
    without_gil([&] {
        // gzip: inflated whole on this thread, then parsed on all of them.
        norvane::Block<char> text;
        size_t text_size = 0;
        // Leaving here keeps read false, so data that cannot be inflated goes to the general
        // reader. Nothing was parsed yet, so parts needs no reset on this path.
        if (gzip && !norvane::inflate_gzip(file.data(), file.size(), &text, &text_size)) return;
        read = gzip ? norvane::read_plain_int_edges(text.get(), text_size, comments, threads, *parts.int_names,
                                                    parts.edges)
                    : norvane::read_plain_int_edges(file.data(), file.size(), comments, threads, *parts.int_names,
                                                    parts.edges, true);
        if (!read) {
            // A parse that gives up may have left names and edges behind. Both are replaced by
            // empty ones, or the general reader would number its names after the leftovers.
            parts.int_names = std::make_unique<norvane::IntNames>();
            parts.edges = norvane::EdgeColumns();
        }
    });
    if (!read) return 0;
    if (progress && !report_progress(progress, file.size(), file.size())) return -1;
    return 1;
}

// A column of the reader's Format: an int position or a header name.
bool column_of(PyObject* value, norvane::edge_list::Column* out) {
    if (PyUnicode_Check(value)) {
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        if (!text) return false;
        // The position marks the column as one to be looked up in the header, and the name says
        // which. For an int value the name is left untouched.
        out->position = norvane::edge_list::Column::kByName;
        out->name.assign(text, size_t(size));
        return true;
    }
    const long long position = PyLong_AsLongLong(value);
    if (position == -1 && PyErr_Occurred()) return false;
    out->position = position;
    return true;
}

// read_edgelist(path, int_names, comments, delimiter, quote, header, source,
//               target, weight, threads, progress): the arguments checked by
// norvane.engine (header: 0 absent, 1 present, 2 guess, 3 check; weight None:
// no weights, Ellipsis: the third of three fields).
PyObject* compact_read_edgelist(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"path",   "int_names", "comments", "delimiter", "quote",   "header",
                                         "source", "target",    "weight",   "threads",   "progress"};
    PyObject* arg[11];
    if (norvane::bind_args("read_edgelist", params, 11, 0, 11, 11, args, nargs, kwnames, arg) < 0) return nullptr;
    return norvane::shielded(compact_errors, [&]() -> PyObject* {
        norvane::edge_list::Format format;
        // Decides which table is made below, and with it the name kind of the finished graph.
        format.int_names = PyObject_IsTrue(arg[1]) == 1;
        // Indexes 2, 3 and 4 are comments, delimiter and quote. None leaves the field of format at
        // its default.
        for (int k : {2, 3, 4}) {
            if (arg[k] == Py_None) continue;
            Py_ssize_t size;
            const char* text = PyUnicode_Check(arg[k]) ? PyUnicode_AsUTF8AndSize(arg[k], &size) : nullptr;
            if (!text) {
                // text is null for two reasons: the argument is not a str, where the TypeError is
                // still to be raised, or its encoding failed, where Python's exception is already
                // set and must not be replaced.
                if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "%s must be a str or None", params[k]);
                return nullptr;
            }
            if (k == 2) format.comments.assign(text, size_t(size));
            if (k == 3) format.delimiter.assign(text, size_t(size));
            if (k == 4) format.quote = size ? text[0] : 0;
        }
        const long header = PyLong_AsLong(arg[5]);
        if (header == -1 && PyErr_Occurred()) return nullptr;
        // Any number other than 1, 2 or 3 counts as absent; the meaning of the codes is checked by
        // the caller, not here.
        format.header = header == 1   ? norvane::edge_list::Header::present
                        : header == 2 ? norvane::edge_list::Header::guess
                        : header == 3 ? norvane::edge_list::Header::check
                                      : norvane::edge_list::Header::absent;
        if (!column_of(arg[6], &format.source) || !column_of(arg[7], &format.target)) return nullptr;
        if (arg[8] == Py_None) {
            format.weight.position = norvane::edge_list::Column::kNone;
        } else if (arg[8] == Py_Ellipsis) {
            format.weight.position = norvane::edge_list::Column::kAuto;
        } else if (!column_of(arg[8], &format.weight)) {
            return nullptr;
        }
        int threads;
        if (parse_threads(arg[9], &threads) < 0) return nullptr;
        PyObject* progress = arg[10] == Py_None ? nullptr : arg[10];

        PyObject* converted = nullptr;
        // Accepts str, bytes and path-like objects and gives a new bytes object, which path owns.
        // path_bytes only points into it, so path must live until the read is over.
        if (!PyUnicode_FSConverter(arg[0], &converted)) return nullptr;
        Ref path(converted);
        const std::string_view path_bytes(PyBytes_AS_STRING(converted), size_t(PyBytes_GET_SIZE(converted)));
        // Made for error messages only. It decodes the way Python decodes file names, so that a
        // name with undecodable bytes can still be shown.
        Ref shown_path(PyUnicode_DecodeFSDefaultAndSize(path_bytes.data(), Py_ssize_t(path_bytes.size())));
        if (!shown_path) return nullptr;

        Parts parts;
        if (format.int_names) {
            parts.int_names = std::make_unique<norvane::IntNames>();
        } else {
            parts.text_names = std::make_unique<norvane::TextNames>();
        }
        // The fast path is tried only for the simplest layout: int names, no explicit delimiter,
        // source and target in the first two fields, and a weight only if a third field is there.
        // Any other choice of columns, delimiter or header goes to the general reader.
        const bool plain = format.int_names && format.delimiter.empty() &&
                           (format.header == norvane::edge_list::Header::absent ||
                            format.header == norvane::edge_list::Header::check) &&
                           format.source.position == 0 && format.target.position == 1 &&
                           format.weight.position == norvane::edge_list::Column::kAuto;
        // The result has three outcomes: -1 returns with the callback's exception, 1 finishes from
        // the parts already filled, and 0 falls through to the general reader, which starts the
        // file from the beginning with empty parts.
        const int plain_read = plain ? read_plain_file(path_bytes.data(), format.comments, threads, progress, parts) : 0;
        if (plain_read < 0) return nullptr;
        if (plain_read > 0) {
            return finish(reinterpret_cast<PyTypeObject*>(cls), parts, norvane::RepeatRule::last, threads);
        }
        CompactHost host(parts);
        norvane::edge_list::Reader reader(format, host);
        if (progress) {
            // The callback is set before reporting is switched on, as host.progress() calls it
            // without testing for null.
            host.progress_callback = progress;
            reader.report_progress(norvane::kSignalInterval);
        }
        norvane::edge_list::Error error;
        if (!reader.read_path(path_bytes.data(), &error)) {
            norvane::raise_read_error(error, shown_path.get());
            return nullptr;
        }
        // The names went into parts through the host while reading, but the edges were collected
        // by the reader, so they are taken over here. Both are needed in parts before finish can
        // build the rows.
        std::swap(parts.edges, reader.edges());
        return finish(reinterpret_cast<PyTypeObject*>(cls), parts, norvane::RepeatRule::last, threads);
    });
}

// ---------------------------------------------------------------- runs
// What Snapshot.run does, on a compact graph's rows: no graph stands behind
// them for a progress callback to change.

PyObject* compact_run_common(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, bool batch) {
    // The run uses compact_errors for its failures, as construction does. batch is the only
    // difference between run (false) and run_many (true). native is non-null here because finish
    // never hands out a graph without rows.
    return norvane::run_snapshot(*reinterpret_cast<CompactObject*>(self)->native, compact_errors,
                                 {norvane::plain_progress_call, nullptr}, args, nargs, kwnames, batch);
}

PyObject* compact_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return compact_run_common(self, args, nargs, kwnames, false);
}

PyObject* compact_run_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return compact_run_common(self, args, nargs, kwnames, true);
}

// ---------------------------------------------------------------- attributes

const norvane::Snapshot& native_of(PyObject* self) {
    return *reinterpret_cast<CompactObject*>(self)->native;
}

PyObject* compact_get_nbytes(PyObject* self, void*) {
    // Adds the rows and the name tables. The tables belong to the CompactNames and are counted
    // here too, so they stay in memory after the graph is gone if a result still holds the names.
    const auto* compact = reinterpret_cast<CompactObject*>(self);
    const size_t names = compact->int_names ? compact->int_names->nbytes() : compact->text_names->nbytes();
    return PyLong_FromSize_t(compact->native->nbytes() + names);
}

PyObject* compact_get_names(PyObject* self, void*) {
    // Returns a new reference to the shared object. Whoever keeps it keeps the tables alive but
    // not the rows, which are freed with the graph.
    return Py_NewRef(reinterpret_cast<CompactObject*>(self)->names);
}

PyObject* compact_get_graph(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* compact_get_stale(PyObject*, void*) { Py_RETURN_FALSE; }

// The templated getters take native_of or compact_names at compile time, so they share their code
// with other types and differ only in how they reach the data behind self.
PyGetSetDef compact_getset[] = {
    {"graph", compact_get_graph, nullptr, PyDoc_STR("None: no DiGraph stands behind a compact graph."), nullptr},
    {"stale", compact_get_stale, nullptr, PyDoc_STR("False: a compact graph never changes."), nullptr},
    {"slot_count", norvane::rows_get_slot_count<native_of>, nullptr, PyDoc_STR("Slots: one per node."), nullptr},
    {"node_count", norvane::rows_get_node_count<native_of>, nullptr, PyDoc_STR("Nodes."), nullptr},
    {"edge_count", norvane::rows_get_edge_count<native_of>, nullptr, PyDoc_STR("Edges, repeats merged."), nullptr},
    {"threads", norvane::rows_get_threads<native_of>, nullptr, PyDoc_STR("Native threads of a run."), nullptr},
    {"nbytes", compact_get_nbytes, nullptr, PyDoc_STR("Native memory held: rows, flags and names."), nullptr},
    {"negative_shares", norvane::rows_get_negative_shares<native_of>, nullptr,
     PyDoc_STR("Whether some edge's share of its source's out-weight is below 0.0."), nullptr},
    {"name_kind", norvane::names_get_name_kind<compact_names>, nullptr, PyDoc_STR(norvane::name_kind_doc),
     nullptr},
    {"names", compact_get_names, nullptr, PyDoc_STR("The CompactNames: what results keep of the graph."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef names_getset[] = {
    {"name_kind", norvane::names_get_name_kind<compact_names>, nullptr, PyDoc_STR(norvane::name_kind_doc),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The edge whose NaN or infinite weight made a run's scores NaN, as a DiGraph
// snapshot of the same edges names it: (source, target, weight), or None.
// Found while the graph was built, before the rows kept only shares.
PyObject* compact_nonfinite_edge(PyObject* self, PyObject*) {
    const auto* compact = reinterpret_cast<CompactObject*>(self);
    const norvane::NonfiniteEdge& edge = compact->nonfinite;
    // finish stored the result of its search, so nothing is computed here but the two names.
    // Source and target are slots and are turned back into names through the CompactNames.
    if (edge.source < 0) Py_RETURN_NONE;
    const auto* names = reinterpret_cast<NamesObject*>(compact->names);
    Ref source(norvane::name_at(CompactNameSource{names}, size_t(edge.source)));
    // The target is looked up only if the source's name could be made, so name_at never runs with
    // an exception pending and one test covers both.
    Ref target(source ? norvane::name_at(CompactNameSource{names}, size_t(edge.target)) : nullptr);
    if (!target) return nullptr;
    // The "O" codes take references of their own, so the two Refs can drop theirs on return.
    return Py_BuildValue("(OOd)", source.get(), target.get(), edge.weight);
}

PyDoc_STRVAR(compact_from_int_columns_doc,
"from_int_columns(source, target, weight, nodes, duplicates, threads)\n--\n\n"
"A compact graph of the edges source[i] -> target[i] (int64 buffers; names\n"
"numbered in order of first appearance, nodes first, then each edge's source\n"
"before its target) of weight weight[i] (a float64 buffer, or None for 1.0).");

PyDoc_STRVAR(compact_from_text_columns_doc,
"from_text_columns(source, target, weight, nodes, duplicates, threads)\n--\n\n"
"As from_int_columns, with str names: each column a list of str or a tuple\n"
"(offsets, data) in Arrow's layout (int32 or int64 offsets, UTF-8 data).");

PyDoc_STRVAR(compact_read_edgelist_doc,
"read_edgelist(path, int_names, comments, delimiter, quote, header, source, target,\n"
"              weight, threads, progress)\n--\n\n"
"A compact graph of an edge-list file, read by the edge-list reader.");

// _set_load_split(edges, bytes): the least work a loading thread is given;
// returns the previous pair. For tests, which split tiny inputs with it.
PyObject* compact_set_load_split(PyObject*, PyObject* args) {
    Py_ssize_t edges, bytes;
    if (!PyArg_ParseTuple(args, "nn:_set_load_split", &edges, &bytes)) return nullptr;
    if (edges < 1 || bytes < 1) {
        PyErr_SetString(PyExc_ValueError, "the least work a thread is given must be at least 1");
        return nullptr;
    }
    norvane::LoadSplit& split = norvane::load_split();
    // The old pair is built before anything is changed, so if that fails the settings stay as they
    // were. The change outlasts the call: a test has to pass the returned pair back to undo it.
    PyObject* previous = Py_BuildValue("(nn)", Py_ssize_t(split.min_edges), Py_ssize_t(split.min_bytes));
    if (previous == nullptr) return nullptr;
    split.min_edges = size_t(edges);
    split.min_bytes = size_t(bytes);
    return previous;
}

// The handlers' real signatures differ from PyCFunction, so they are cast through the generic void
// (*)(void). The interpreter then goes by the METH_ flags alone, which must match each handler's
// parameters. METH_CLASS makes the first argument the class, which finish uses as the type to
// allocate.
PyMethodDef compact_methods[] = {
    {"_set_load_split", compact_set_load_split, METH_VARARGS | METH_STATIC,
     PyDoc_STR("_set_load_split(edges, bytes)\n--\n\nThe least work a loading thread is given (for tests); returns the previous pair.")},
    {"from_int_columns",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(compact_from_int_columns)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, compact_from_int_columns_doc},
    {"from_text_columns",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(compact_from_text_columns)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, compact_from_text_columns_doc},
    {"read_edgelist", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(compact_read_edgelist)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, compact_read_edgelist_doc},
    {"live_mask", norvane::rows_live_mask<native_of>, METH_NOARGS, PyDoc_STR(norvane::live_mask_doc)},
    {"dangling_mask", norvane::rows_dangling_mask<native_of>, METH_NOARGS, PyDoc_STR(norvane::dangling_mask_doc)},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(compact_run)),
     METH_FASTCALL | METH_KEYWORDS, PyDoc_STR("As Snapshot.run.")},
    {"run_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(compact_run_many)),
     METH_FASTCALL | METH_KEYWORDS, PyDoc_STR("As Snapshot.run_many.")},
    {"int_names", norvane::names_int_names<compact_names>, METH_NOARGS, PyDoc_STR(norvane::int_names_doc)},
    {"text_names", norvane::names_text_names<compact_names>, METH_NOARGS, PyDoc_STR(norvane::text_names_doc)},
    {"names_at", norvane::names_names_at<compact_names>, METH_O, PyDoc_STR(norvane::names_at_doc)},
    {"id_of", norvane::names_id_of<compact_names>, METH_O, PyDoc_STR(norvane::id_of_doc)},
    {"nonfinite_edge", compact_nonfinite_edge, METH_NOARGS,
     PyDoc_STR("None: the rows keep each edge's share of its source's out-weight, not the weight.")},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* compact_new_refused(PyTypeObject*, PyObject*, PyObject*) {
    // An object made by a plain call would have null rows and names, which the getters and methods
    // dereference without a test. Refusing tp_new leaves the three class methods as the way to get
    // one.
    PyErr_SetString(PyExc_TypeError,
                    "CompactGraph is made by from_int_columns(), from_text_columns() or read_edgelist()");
    return nullptr;
}

PyDoc_STRVAR(compact_doc,
"The rows of a graph built straight from edge columns, and its names in\n"
"native memory; made by from_int_columns(), from_text_columns() or\n"
"read_edgelist().");

PyType_Slot compact_slots[] = {
    {Py_tp_doc, const_cast<char*>(compact_doc)},
    {Py_tp_new, reinterpret_cast<void*>(compact_new_refused)},
    {Py_tp_dealloc, reinterpret_cast<void*>(compact_dealloc)},
    {Py_tp_getset, compact_getset},
    {Py_tp_methods, compact_methods},
    {0, nullptr},
};

// The same instantiations as in compact_methods: a result that holds only the names can look them
// up just as the graph does.
PyMethodDef names_methods[] = {
    {"int_names", norvane::names_int_names<compact_names>, METH_NOARGS, PyDoc_STR(norvane::int_names_doc)},
    {"text_names", norvane::names_text_names<compact_names>, METH_NOARGS, PyDoc_STR(norvane::text_names_doc)},
    {"names_at", norvane::names_names_at<compact_names>, METH_O, PyDoc_STR(norvane::names_at_doc)},
    {"id_of", norvane::names_id_of<compact_names>, METH_O, PyDoc_STR(norvane::id_of_doc)},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* names_new_refused(PyTypeObject*, PyObject*, PyObject*) {
    // A CompactNames without tables would count as text and then dereference a null table, so
    // finish is the one place that allocates it, through tp_alloc and not through this slot.
    PyErr_SetString(PyExc_TypeError, "CompactNames are made with a CompactGraph");
    return nullptr;
}

PyType_Slot names_slots[] = {
    {Py_tp_doc, const_cast<char*>("The names of a CompactGraph, in native memory, by slot.")},
    {Py_tp_new, reinterpret_cast<void*>(names_new_refused)},
    {Py_tp_dealloc, reinterpret_cast<void*>(names_dealloc)},
    {Py_tp_getset, names_getset},
    {Py_tp_methods, names_methods},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is left out, so Python code cannot subclass the type. The basic size must be
// that of the struct the methods cast to.
PyType_Spec names_spec = {
    "norvane._engine.CompactNames",
    sizeof(NamesObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    names_slots,
};

// No subclassing here either, which finish relies on: PyType_GetModule would not find the module
// from a subclass.
PyType_Spec compact_spec = {
    "norvane._engine.CompactGraph",
    sizeof(CompactObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    compact_slots,
};

}  // namespace

namespace norvane {

// One of the module's exec slots: adds CompactGraph.
int compact_exec(PyObject* module) {
    // Binding the types to the module is what lets finish get from CompactGraph to CompactNames,
    // so the attribute name here and the one looked up there must agree. PyModule_AddObjectRef
    // takes its own reference, and the Ref drops the local one in success and failure alike.
    Ref names(PyType_FromModuleAndSpec(module, &names_spec, nullptr));
    if (!names || PyModule_AddObjectRef(module, "CompactNames", names.get()) < 0) return -1;
    Ref type(PyType_FromModuleAndSpec(module, &compact_spec, nullptr));
    if (!type) return -1;
    return PyModule_AddObjectRef(module, "CompactGraph", type.get());
}

// For graph_file.cpp, which saves a CompactGraph: its rows and names, borrowed.
void compact_contents(PyObject* compact, const Snapshot** rows, const IntNames** int_names,
                      const TextNames** text_names) {
    // The cast is unchecked, so the caller must already know that the object is a CompactGraph.
    // The pointers stay valid only while it is alive, and one of int_names and text_names comes
    // back null.
    const auto* self = reinterpret_cast<CompactObject*>(compact);
    *rows = self->native;
    *int_names = self->int_names;
    *text_names = self->text_names;
}

}  // namespace norvane
