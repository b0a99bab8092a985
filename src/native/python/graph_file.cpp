// norvane._engine.save_graph and SavedGraph: a prepared graph written to a
// file (graph_file.cpp in the core has the format) and ranked again from a
// read-only mapping of it, with no copy of its rows or names.
//
// The mapping has one owner, a shared Mapping that the snapshot and the
// names object both hold: it is unmapped when the last of them goes, so a
// result that keeps only the names keeps the mapping too.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capi.hpp"
#include "compact_graph.hpp"
#include "engine.hpp"
#include "engine_module.hpp"
#include "frozen_snapshot.hpp"
#include "graph_file.hpp"

namespace norvane {
// compact.cpp and engine.cpp: the rows and names of their objects, borrowed.
void compact_contents(PyObject* compact, const Snapshot** rows, const IntNames** int_names,
                      const TextNames** text_names);
const Snapshot* snapshot_rows(PyObject* snapshot);
}  // namespace norvane

namespace {

using norvane::CxxError;
using norvane::Ref;
using norvane::without_gil;
namespace gf = norvane::graph_file;

// Handed to shielded() with each body that can throw, so a C++ exception ends as a Python error
// and does not unwind into the interpreter's C frames. The rows without a %.200s have no exception
// text to show.
constexpr norvane::CxxErrorRow file_errors[] = {
    {CxxError::bad_alloc, &PyExc_MemoryError, nullptr},
    {CxxError::system_error, &PyExc_RuntimeError, "could not start the ranking threads: %.200s"},
    {CxxError::exception, &PyExc_RuntimeError, "ranking engine failure: %.200s"},
    {CxxError::unknown, &PyExc_RuntimeError, "ranking engine failure"},
};

// The path as bytes for the system and as str for messages.
struct PathArg {
    // Owns the buffer that c_str() points into, so the PathArg must outlive each use of that
    // pointer.
    Ref bytes;
    Ref shown;
    // Returns false with the Python error set. PyUnicode_FSConverter takes str, bytes or a
    // path-like object, always yields bytes, and refuses a path with an embedded null byte, so
    // c_str() names the whole path.
    bool take(PyObject* path) {
        PyObject* converted = nullptr;
        if (!PyUnicode_FSConverter(path, &converted)) return false;
        bytes.reset(converted);
        // Decoding with the filesystem codec gives a real str even when the path came in as bytes,
        // and the %U formats further down need a str.
        shown.reset(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(converted), PyBytes_GET_SIZE(converted)));
        return bool(shown);
    }
    // Valid only after take() has returned true. It reads memory of an immutable bytes object that
    // this struct holds, so it may be used while the GIL is released.
    const char* c_str() const { return PyBytes_AS_STRING(bytes.get()); }
};

// ---------------------------------------------------------------- SavedNames

struct SavedNamesObject {
    // tp_alloc zero-fills this memory and runs no constructors. That is why the shared_ptr sits
    // behind a plain pointer: it is null until saved_open sets it, and deleting null does nothing.
    PyObject_HEAD
    std::shared_ptr<const gf::Mapping>* mapping;  // owned holder of the shared mapping
    // Points into the mapped file, so it is good only as long as the holder above keeps its share.
    gf::NameView names;
};

// Also runs for an object that saved_open gave up on before setting the mapping. An instance of a
// heap type holds a reference to its type, so the type is read before the memory is freed and
// released last.
void saved_names_dealloc(PyObject* self) {
    auto* names = reinterpret_cast<SavedNamesObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    delete names->mapping;
    type->tp_free(self);
    Py_DECREF(type);
}

// The reference lies inside the object, so it is valid only while self is alive.
const gf::NameView& view_of(PyObject* self) { return reinterpret_cast<SavedNamesObject*>(self)->names; }

// The file's names, for the shared name methods (frozen_snapshot.hpp).
struct SavedNameSource {
    const gf::NameView* view;

    bool text() const noexcept { return view->text; }
    size_t count() const noexcept { return view->count; }
    // values() and offsets() return the same array: it holds the names themselves when text() is
    // false, and the offsets into bytes() when it is true. A caller has to look at text() first.
    const int64_t* values() const noexcept { return view->values; }
    const int64_t* offsets() const noexcept { return view->values; }
    const char* bytes() const noexcept { return view->bytes; }
    size_t byte_count() const noexcept { return view->byte_count; }
    std::string_view text_at(size_t slot) const noexcept { return view->text_at(slot); }
    // The lookup sets no Python error, so the status is 0 each time. What the view reports for the
    // value, found or not, reaches the caller through *slot.
    int find(int64_t value, int64_t* slot) const noexcept {
        *slot = view->find(value);
        return 0;
    }
    int64_t find(std::string_view text) const noexcept { return view->find(text); }
};

// Passed as a template argument to the shared name methods, which call it to reach the names of
// self. The result borrows from self and must not be kept beyond the call.
SavedNameSource saved_names_source(PyObject* self) { return {&view_of(self)}; }

PyGetSetDef saved_names_getset[] = {
    {"name_kind", norvane::names_get_name_kind<saved_names_source>, nullptr, PyDoc_STR(norvane::name_kind_doc),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef saved_names_methods[] = {
    {"int_names", norvane::names_int_names<saved_names_source>, METH_NOARGS, PyDoc_STR(norvane::int_names_doc)},
    {"text_names", norvane::names_text_names<saved_names_source>, METH_NOARGS, PyDoc_STR(norvane::text_names_doc)},
    {"names_at", norvane::names_names_at<saved_names_source>, METH_O, PyDoc_STR(norvane::names_at_doc)},
    {"id_of", norvane::names_id_of<saved_names_source>, METH_O, PyDoc_STR(norvane::id_of_doc)},
    {nullptr, nullptr, 0, nullptr},
};

// Shared by both types. Without it they would inherit object's constructor, and calling the type
// from Python would give an instance with null pointers, which saved_native and saved_graph_names
// dereference unchecked.
PyObject* refused_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "%s objects are made by SavedGraph.open()", type->tp_name);
    return nullptr;
}

PyType_Slot saved_names_slots[] = {
    {Py_tp_doc, const_cast<char*>("The names of a SavedGraph, read from its mapped file, by slot.")},
    {Py_tp_new, reinterpret_cast<void*>(refused_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(saved_names_dealloc)},
    {Py_tp_getset, saved_names_getset},
    {Py_tp_methods, saved_names_methods},
    {0, nullptr},
};

// There is no Py_TPFLAGS_BASETYPE, so Python code cannot subclass the type. There is no GC flag
// either, as the object refers to no Python object but its type.
PyType_Spec saved_names_spec = {
    "norvane._engine.SavedNames",
    sizeof(SavedNamesObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    saved_names_slots,
};

// ---------------------------------------------------------------- SavedGraph

struct SavedObject {
    // Zero-filled by tp_alloc like SavedNamesObject. saved_open fills every field before the
    // object reaches a caller, so the accessors below do not test for null.
    PyObject_HEAD
    norvane::Snapshot* native;  // borrows the mapping, which it keeps
    // A strong reference. The names object has its own share of the mapping and may outlive this
    // graph.
    PyObject* names;            // the SavedNames
    size_t file_size;
};

// The order of the two releases does not matter, because the snapshot and the names each hold
// their own share of the mapping. If a result still refers to the names, the file stays mapped
// after this.
void saved_dealloc(PyObject* self) {
    auto* saved = reinterpret_cast<SavedObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    delete saved->native;
    Py_XDECREF(saved->names);
    type->tp_free(self);
    Py_DECREF(type);
}

// The template argument through which the shared row getters and methods reach this object's
// snapshot. The reference is borrowed from self.
const norvane::Snapshot& saved_native(PyObject* self) { return *reinterpret_cast<SavedObject*>(self)->native; }

// The name methods, on the graph as on its names.
SavedNameSource saved_graph_names(PyObject* self) {
    return saved_names_source(reinterpret_cast<SavedObject*>(self)->names);
}

// open(path, threads, verify)
PyObject* saved_open(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"path", "threads", "verify"};
    PyObject* arg[3];
    if (norvane::bind_args("open", params, 3, 0, 3, 3, args, nargs, kwnames, arg) < 0) return nullptr;
    long long threads;
    // Read as long long and range-checked before anything narrows it, so the int(threads) casts
    // below lose nothing: 2147483648 is refused here where int is 32 bits, instead of wrapping to
    // a negative count.
    if (norvane::as_long_long(arg[1], &threads) < 0) return nullptr;
    if (threads < 1 || threads > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1, not %lld", threads);
        return nullptr;
    }
    // Any object is accepted for its truth value. Working that out can run Python code and raise,
    // which is the -1 case.
    const int verify = PyObject_IsTrue(arg[2]);
    if (verify < 0) return nullptr;
    PathArg path;
    if (!path.take(arg[0])) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    // PyType_GetModule finds the module that graph_file_exec tied to the type, so SavedNames comes
    // from the same module instance as cls. This relies on the module still having an attribute of
    // that name.
    Ref names_type(PyObject_GetAttrString(PyType_GetModule(type), "SavedNames"));
    if (!names_type) return nullptr;

    return norvane::shielded(file_errors, [&]() -> PyObject* {
        // Three holders share this mapping by the end: this local, the names object and the
        // snapshot. On an early return or an exception the local lets go, and the file is unmapped
        // once no other holder is left.
        auto mapping = std::make_shared<gf::Mapping>();
        bool mapped = false;
        int error_number = 0;
        std::string what;
        gf::Header header;
        bool usable = false;
        // Mapping and checking can wait on the disk, so other Python threads may run meanwhile.
        // The lambda must not touch the Python API; it leaves its outcome in the locals, and
        // errors are raised after the GIL is back.
        without_gil([&] {
            mapped = mapping->map(path.c_str());
            // Saved at once, since taking the GIL back can make system calls that overwrite errno.
            // The value is used only when mapping failed.
            error_number = errno;
            if (!mapped) return;
            // The order matters: verify_sections works from the header that read_header filled in,
            // so it runs only after that succeeded. With verify false the header check alone
            // decides.
            usable = gf::read_header(mapping->data(), mapping->size(), &header, &what) &&
                     (!verify || gf::verify_sections(mapping->data(), header, int(threads), &what));
        });
        if (!mapped) {
            // PyErr_SetFromErrnoWithFilenameObject reads errno itself, so the saved value is put
            // back first. It also picks the subclass: ENOENT raises FileNotFoundError.
            errno = error_number;
            return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.shown.get());
        }
        if (!usable) {
            PyErr_Format(PyExc_ValueError, "%U: %s", path.shown.get(), what.c_str());
            return nullptr;
        }
        auto* names_type_object = reinterpret_cast<PyTypeObject*>(names_type.get());
        auto* names = reinterpret_cast<SavedNamesObject*>(names_type_object->tp_alloc(names_type_object, 0));
        if (names == nullptr) return nullptr;
        // Takes ownership before the next line, whose new may throw. The names object is then
        // released during unwinding, with its mapping still null.
        Ref held_names(reinterpret_cast<PyObject*>(names));
        // Copies the shared_ptr to the heap, which adds the names object's own share of the
        // mapping.
        names->mapping = new std::shared_ptr<const gf::Mapping>(mapping);
        names->names = gf::names_of(mapping->data(), header);
        // The rows point into the mapping, so the snapshot is given a share of it as well. A
        // unique_ptr holds it until there is a SavedGraph to own it.
        auto native = std::make_unique<norvane::Snapshot>(gf::rows_of(mapping->data(), header), mapping,
                                                          int(threads));
        auto* self = reinterpret_cast<SavedObject*>(type->tp_alloc(type, 0));
        if (self == nullptr) return nullptr;
        // Nothing from here on can fail, so ownership passes to self without any cleanup path. Put
        // a step that can fail above the tp_alloc call, while native and held_names still clean up
        // after themselves.
        self->native = native.release();
        self->names = held_names.release();
        self->file_size = mapping->size();
        return reinterpret_cast<PyObject*>(self);
    });
}

// Differs from saved_run_many only in the last argument, which selects a single run or many.
PyObject* saved_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return norvane::run_snapshot(saved_native(self), file_errors, {norvane::plain_progress_call, nullptr}, args,
                                 nargs, kwnames, false);
}

PyObject* saved_run_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return norvane::run_snapshot(saved_native(self), file_errors, {norvane::plain_progress_call, nullptr}, args,
                                 nargs, kwnames, true);
}

PyObject* saved_get_nbytes(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<SavedObject*>(self)->file_size);
}
// Returns a new reference, so a caller can drop the graph and keep the names, and with them the
// mapping.
PyObject* saved_get_names(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<SavedObject*>(self)->names); }
PyObject* saved_get_graph(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* saved_get_stale(PyObject*, void*) { Py_RETURN_FALSE; }

PyGetSetDef saved_getset[] = {
    {"graph", saved_get_graph, nullptr, PyDoc_STR("None: no DiGraph stands behind a saved graph."), nullptr},
    {"stale", saved_get_stale, nullptr, PyDoc_STR("False: a saved graph never changes."), nullptr},
    {"slot_count", norvane::rows_get_slot_count<saved_native>, nullptr, PyDoc_STR("Slots: one per node."), nullptr},
    {"node_count", norvane::rows_get_node_count<saved_native>, nullptr, PyDoc_STR("Nodes."), nullptr},
    {"edge_count", norvane::rows_get_edge_count<saved_native>, nullptr, PyDoc_STR("Edges, repeats merged."), nullptr},
    {"threads", norvane::rows_get_threads<saved_native>, nullptr, PyDoc_STR("Native threads of a run."), nullptr},
    {"nbytes", saved_get_nbytes, nullptr, PyDoc_STR("Bytes of the mapped file."), nullptr},
    {"name_kind", norvane::names_get_name_kind<saved_graph_names>, nullptr, PyDoc_STR(norvane::name_kind_doc),
     nullptr},
    {"names", saved_get_names, nullptr, PyDoc_STR("The SavedNames: what results keep of the file."), nullptr},
    {"negative_shares", norvane::rows_get_negative_shares<saved_native>, nullptr,
     PyDoc_STR("True when some share is below 0.0 (a negative weight): no error bound holds."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* saved_nonfinite_edge(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyDoc_STRVAR(saved_open_doc,
"open(path, threads, verify)\n--\n\n"
"The graph of a ranker file, mapped read-only and ranked on `threads` threads.\n"
"The header is always checked; with verify, each section's checksum and the\n"
"rows' and names' structure too.");

// METH_CLASS makes open receive the type as its first argument, which it needs to allocate the
// object. The casts go through void (*)(void) because the fastcall signature differs from
// PyCFunction; the flags tell the interpreter the true one.
PyMethodDef saved_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(saved_open)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, saved_open_doc},
    {"live_mask", norvane::rows_live_mask<saved_native>, METH_NOARGS, PyDoc_STR(norvane::live_mask_doc)},
    {"dangling_mask", norvane::rows_dangling_mask<saved_native>, METH_NOARGS, PyDoc_STR(norvane::dangling_mask_doc)},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(saved_run)),
     METH_FASTCALL | METH_KEYWORDS, PyDoc_STR("As Snapshot.run.")},
    {"run_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(saved_run_many)),
     METH_FASTCALL | METH_KEYWORDS, PyDoc_STR("As Snapshot.run_many.")},
    {"nonfinite_edge", saved_nonfinite_edge, METH_NOARGS,
     PyDoc_STR("None: the rows keep each edge's share of its source's out-weight, not the weight.")},
    {"int_names", norvane::names_int_names<saved_graph_names>, METH_NOARGS, PyDoc_STR(norvane::int_names_doc)},
    {"text_names", norvane::names_text_names<saved_graph_names>, METH_NOARGS, PyDoc_STR(norvane::text_names_doc)},
    {"names_at", norvane::names_names_at<saved_graph_names>, METH_O, PyDoc_STR(norvane::names_at_doc)},
    {"id_of", norvane::names_id_of<saved_graph_names>, METH_O, PyDoc_STR(norvane::id_of_doc)},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot saved_slots[] = {
    {Py_tp_doc, const_cast<char*>("The rows and names of a ranker file, mapped read-only; made by open().")},
    {Py_tp_new, reinterpret_cast<void*>(refused_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(saved_dealloc)},
    {Py_tp_getset, saved_getset},
    {Py_tp_methods, saved_methods},
    {0, nullptr},
};

// As with SavedNames, no subclass is possible, so the exact type comparison in save_graph misses
// no kind of SavedGraph. The names object it refers to cannot point back at it, so no reference
// cycle arises without GC support.
PyType_Spec saved_spec = {
    "norvane._engine.SavedGraph",
    sizeof(SavedObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    saved_slots,
};

// ---------------------------------------------------------------- save_graph

// A DiGraph's names by slot, each an int or a str like the first (an empty
// slot's is 0 or ""); false with TypeError or OverflowError set.
struct CollectedNames {
    std::vector<int64_t> values;
    // Starts with 0 so that slot i spans offsets[i] to offsets[i + 1] in bytes, one entry more
    // than there are slots. Slots "ab", empty, "c" give offsets 0, 2, 2, 3 and bytes "abc".
    std::vector<int64_t> offsets{0};
    std::string bytes;
    bool text = false;
};

// Works in two passes: the first checks every live name and settles on int or str, the second
// converts. The results are copies, so nothing in out points into the list. On false, out may be
// partly filled and must not be used.
bool collect_names(PyObject* names, const norvane::Snapshot& rows, CollectedNames* out) {
    if (!PyList_Check(names) || size_t(PyList_GET_SIZE(names)) != rows.slot_count()) {
        PyErr_SetString(PyExc_TypeError, "names must be the snapshot's list of names by slot");
        return false;
    }
    const uint8_t* flags = rows.flags();
    PyObject* first = nullptr;  // borrowed
    for (size_t i = 0; i < rows.slot_count(); ++i) {
        // An empty slot may hold any object in the list; it is neither checked here nor read in
        // the second pass.
        if (!(flags[i] & norvane::kSlotLive)) continue;
        PyObject* name = PyList_GET_ITEM(names, Py_ssize_t(i));
        // Exact checks, so subclasses are refused: True is an int by inheritance, but it raises
        // the TypeError below instead of being saved as 1.
        const bool is_int = PyLong_CheckExact(name), is_str = PyUnicode_CheckExact(name);
        if (!is_int && !is_str) {
            PyErr_Format(PyExc_TypeError,
                         "cannot save node %R, a %.200s: a ranker file holds int or str names only", name,
                         Py_TYPE(name)->tp_name);
            return false;
        }
        // The first live name fixes the type for all the others. With no live slot at all, text
        // stays false and each slot is written as the int 0.
        if (first == nullptr) {
            first = name;
            out->text = is_str;
        } else if (is_str != out->text) {
            PyErr_Format(PyExc_TypeError, "cannot save node %R, a %s, beside node %R, a %s: a ranker file "
                         "holds names of one type", name, is_str ? "str" : "int", first,
                         out->text ? "str" : "int");
            return false;
        }
    }
    for (size_t i = 0; i < rows.slot_count(); ++i) {
        PyObject* name = (flags[i] & norvane::kSlotLive) ? PyList_GET_ITEM(names, Py_ssize_t(i)) : nullptr;
        if (!out->text) {
            long long value = 0;
            if (name != nullptr) {
                int overflow;
                // Reports a value outside the range through overflow instead of raising, so the
                // error can name the node. 2**63 - 1 still fits; 2**63 does not.
                value = PyLong_AsLongLongAndOverflow(name, &overflow);
                if (overflow) {
                    PyErr_Format(PyExc_OverflowError,
                                 "cannot save node %R: a ranker file holds int names of 64 bits", name);
                    return false;
                }
            }
            out->values.push_back(value);
        } else {
            if (name != nullptr) {
                Py_ssize_t size;
                // The buffer belongs to the str, so it is copied at once. Passing the size keeps
                // names with embedded null characters whole. A str with a lone surrogate has no
                // UTF-8 form and fails here with UnicodeEncodeError set.
                const char* text = PyUnicode_AsUTF8AndSize(name, &size);
                if (!text) return false;
                out->bytes.append(text, size_t(size));
            }
            // Pushed for empty slots too, repeating the last offset, so the offsets stay in step
            // with the slots.
            out->offsets.push_back(int64_t(out->bytes.size()));
        }
    }
    return true;
}

// Always returns null with an exception set, so the caller can return its result directly. An
// error_number of 0 means the failure carries no system error, and it becomes a ValueError.
PyObject* raise_write_error(const gf::WriteError& error, PyObject* shown_path) {
    if (error.error_number == 0) {
        PyErr_Format(PyExc_ValueError, "%U: %s", shown_path, error.what.c_str());
        return nullptr;
    }
    Ref message(PyUnicode_FromFormat("cannot %s: %s", error.what.c_str(), std::strerror(error.error_number)));
    if (!message) return nullptr;
    Ref number(PyLong_FromLong(error.error_number));
    if (!number) return nullptr;
    // Calling OSError with an errno can return a subclass, such as PermissionError for EACCES. The
    // exception is therefore raised under its own type below, not as plain OSError.
    Ref exception(PyObject_CallFunctionObjArgs(PyExc_OSError, number.get(), message.get(), shown_path, nullptr));
    if (!exception) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return nullptr;
}

// save_graph(native, names, path): native is a Snapshot (names: its list by
// slot), a CompactGraph or a SavedGraph (names: None).
PyObject* save_graph(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"native", "names", "path"};
    PyObject* arg[3];
    if (norvane::bind_args("save_graph", params, 3, 0, 3, 3, args, nargs, kwnames, arg) < 0) return nullptr;
    PyObject* native = arg[0];
    // Gives 1 or 0, or -1 with an error set when the module lacks the attribute. The match is
    // exact, which the casts further down depend on: they read the object's memory as the type it
    // was found to be.
    auto is_type = [&](const char* name) -> int {
        Ref type(PyObject_GetAttrString(module, name));
        if (!type) return -1;
        return Py_TYPE(native) == reinterpret_cast<PyTypeObject*>(type.get()) ? 1 : 0;
    };
    const int snapshot = is_type("Snapshot"), compact = is_type("CompactGraph"), saved = is_type("SavedGraph");
    if (snapshot < 0 || compact < 0 || saved < 0) return nullptr;
    if (!snapshot && !compact && !saved) {
        PyErr_Format(PyExc_TypeError, "native must be a Snapshot, CompactGraph or SavedGraph, not %.200s",
                     Py_TYPE(native)->tp_name);
        return nullptr;
    }
    PathArg path;
    if (!path.take(arg[2])) return nullptr;
    return norvane::shielded(file_errors, [&]() -> PyObject* {
        const norvane::Snapshot* rows = nullptr;
        gf::NameSource source;
        // Declared outside the branches because source only points into its buffers, which have to
        // last until the write is done.
        CollectedNames collected;
        if (snapshot) {
            rows = norvane::snapshot_rows(native);
            // The names argument is read for a Snapshot only. The other two kinds carry their own
            // names, and whatever was passed is ignored.
            if (!collect_names(arg[1], *rows, &collected)) return nullptr;
            source.text = collected.text;
            source.count = rows->slot_count();
            source.values = collected.values.data();
            source.offsets = collected.offsets.data();
            source.bytes = collected.bytes.data();
            source.byte_count = collected.bytes.size();
        } else if (compact) {
            const norvane::IntNames* int_names;
            const norvane::TextNames* text_names;
            norvane::compact_contents(native, &rows, &int_names, &text_names);
            // Exactly one of the two pointers is expected to be set: the else branch below uses
            // text_names without a test.
            source.text = text_names != nullptr;
            if (int_names) {
                source.count = int_names->size();
                source.values = int_names->values();
            } else {
                source.count = text_names->size();
                source.offsets = text_names->offsets();
                source.bytes = text_names->bytes();
                source.byte_count = text_names->byte_count();
            }
        } else {
            rows = reinterpret_cast<SavedObject*>(native)->native;
            const gf::NameView& names = view_of(reinterpret_cast<SavedObject*>(native)->names);
            source.text = names.text;
            source.count = names.count;
            // A NameView keeps int values and text offsets in one array, whereas NameSource has a
            // field for each, so the array goes to the one that text selects.
            source.values = names.text ? nullptr : names.values;
            source.offsets = names.text ? names.values : nullptr;
            source.bytes = names.bytes;
            source.byte_count = names.byte_count;
        }
        gf::WriteError error;
        bool written = false;
        const norvane::SnapshotArrays arrays = rows->arrays();
        // Runs without the GIL, so it works on plain pointers only. They stay good because the
        // caller's arguments keep native alive, while path and collected live in this frame. A
        // failure is carried out in error and raised once the GIL is held again.
        without_gil([&] { written = gf::write(path.c_str(), arrays, source, &error); });
        if (!written) return raise_write_error(error, path.shown.get());
        Py_RETURN_NONE;
    });
}

PyMethodDef file_functions[] = {
    {"save_graph", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(save_graph)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("save_graph(native, names, path)\n--\n\nWrites a prepared graph to a ranker file at path, "
               "atomically.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace norvane {

// One of the module's exec slots: adds SavedNames, SavedGraph and save_graph.
int graph_file_exec(PyObject* module) {
    // Creating the type from the module records the module in it, and saved_open later uses that
    // link to find SavedNames by this attribute name. PyModule_AddObjectRef takes its own
    // reference, so the local Ref still releases the one it holds.
    Ref names(PyType_FromModuleAndSpec(module, &saved_names_spec, nullptr));
    if (!names || PyModule_AddObjectRef(module, "SavedNames", names.get()) < 0) return -1;
    Ref type(PyType_FromModuleAndSpec(module, &saved_spec, nullptr));
    if (!type || PyModule_AddObjectRef(module, "SavedGraph", type.get()) < 0) return -1;
    return PyModule_AddFunctions(module, file_functions);
}

}  // namespace norvane
