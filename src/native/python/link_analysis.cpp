// norvane._engine.LinkGraph: the rows HITS, eigenvector and Katz centrality
// iterate on, read once from a DiGraph's records with the GIL held; each run
// iterates on them with the GIL released. Binds, converts and raises; the
// core's link_analysis.cpp computes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include "capi.hpp"
#include "di_graph.hpp"
#include "engine_module.hpp"
#include "link_analysis.hpp"

namespace norvane {
namespace {

// The table stores the address of each exception variable because the PyExc pointers get their
// values at run time, and a constexpr table can hold addresses but not those values. Where a text
// has %.200s, at most 200 bytes of the C++ message go into the Python one. The last row has no
// placeholder, as an exception of unknown type offers no message to insert.
constexpr CxxErrorRow link_errors[] = {
    {CxxError::bad_alloc, &PyExc_MemoryError, nullptr},
    {CxxError::system_error, &PyExc_RuntimeError, "could not start the ranking threads: %.200s"},
    {CxxError::exception, &PyExc_RuntimeError, "link analysis failure: %.200s"},
    {CxxError::unknown, &PyExc_RuntimeError, "link analysis failure"},
};

// ---------------------------------------------------------------- LinkGraph

struct LinkGraphObject {
    PyObject_HEAD
    PyObject* graph;           // strong reference to the DiGraph
    PyObject* names;           // list: slot id -> name, None for an empty slot
    // Compared by address in link_get_stale and not followed there; the pointer dereferenced is
    // the one the graph holds at that moment.
    const GraphStore* store;   // the store the rows were read from, for staleness
    uint64_t version;          // the graph's version when taken
    LinkGraph* native;
};

LinkGraphObject* as_link(PyObject* self) {
    return reinterpret_cast<LinkGraphObject*>(self);
}

// Reports the references an instance owns, so that the collector can see cycles through the graph
// or the names. The type is among them because instances of a heap type hold a reference to it.
// Py_VISIT skips null, so an object that is allocated but not yet filled can be traversed.
int link_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_link(self)->graph);
    Py_VISIT(as_link(self)->names);
    return 0;
}

// Drops the references that could close a cycle and leaves native to link_dealloc. Py_CLEAR nulls
// the field before dropping the reference, so code run by that drop does not meet a dangling
// pointer. A second call, as when link_dealloc follows a collection, finds null and does nothing.
int link_clear(PyObject* self) {
    Py_CLEAR(as_link(self)->graph);
    Py_CLEAR(as_link(self)->names);
    return 0;
}

// The order matters: the object is untracked first so the collector cannot visit it half
// dismantled, and the type is read before tp_free because self is gone afterwards. The type
// reference goes last, since tp_free is still reached through it.
void link_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    link_clear(self);
    delete as_link(self)->native;
    as_link(self)->native = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

// Checks the arguments, reads names and rows under one graph lock, and allocates the Python object
// last. Until then names and native belong to local owners, so a return on any failure path frees
// whatever was already built.
PyObject* link_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const params[] = {"graph", "weighted", "out_rows", "threads"};
    PyObject* bound[4];
    if (bind_args("LinkGraph", params, 4, 0, 4, 4, args, kwargs, bound) < 0) {
        return nullptr;
    }
    const int weighted = PyObject_IsTrue(bound[1]);
    // A failed truth test of weighted is carried into out_rows as -1, so the second test is not
    // run with an exception pending and the single check below covers both.
    const int out_rows = weighted < 0 ? -1 : PyObject_IsTrue(bound[2]);
    if (out_rows < 0) {
        return nullptr;
    }
    const long threads = PyLong_AsLong(bound[3]);
    // PyLong_AsLong returns -1 both for an error and for the number -1, and the pending exception
    // tells them apart. A real -1 passes here and is refused by the range check below with a
    // ValueError.
    if (threads == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    // The upper bound keeps the cast to int further down from changing the value, as long may be
    // wider than int.
    if (threads < 1 || threads > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "threads must be between 1 and %d, not %ld", INT32_MAX, threads);
        return nullptr;
    }
    const DiGraphCAPI* api = import_di_graph_capi();
    if (api == nullptr) {
        return nullptr;
    }
    PyObject* graph_object = bound[0];
    // The type check has to come before the cast below, which would otherwise read the fields of
    // an unrelated object as those of a DiGraph.
    if (!PyObject_TypeCheck(graph_object, api->graph_type)) {
        PyErr_Format(PyExc_TypeError, "graph must be a norvane.di_graph.DiGraph, not %.200s",
                     Py_TYPE(graph_object)->tp_name);
        return nullptr;
    }
    auto* graph = reinterpret_cast<DiGraphObject*>(graph_object);
    std::unique_ptr<LinkGraph> native;
    Ref names;
    {
        GraphReadLock locked(api, graph_object);
        const GraphStore* store = graph->store;
        // The names are taken under the same lock as the rows, so that index i means the same slot
        // in both. The list is sized by all slots, not by live nodes: with 5 slots and 3 live
        // nodes it has 5 entries, 2 of them None.
        names.reset(names_by_slot(graph->name_to_id, store->node_slots->size()));
        if (!names) {
            return nullptr;
        }
        // The GIL stays held: the graph cannot change while its records are read.
        if (shielded(link_errors, [&] {
                native = std::make_unique<LinkGraph>(store, weighted != 0, out_rows != 0,
                                                     static_cast<int>(threads));
                return 0;
            }) < 0) {
            return nullptr;
        }
    }
    // tp_alloc zero-fills the object, so its fields are null until the assignments below. Once it
    // has succeeded nothing more can fail, and the two release calls hand their ownership to the
    // object.
    auto* self = reinterpret_cast<LinkGraphObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->graph = Py_NewRef(graph_object);
    self->names = names.release();
    // The store address and the version are the baseline that link_get_stale compares the graph
    // with later.
    self->store = graph->store;
    self->version = graph->version;
    self->native = native.release();
    return reinterpret_cast<PyObject*>(self);
}

PyObject* link_get_graph(PyObject* self, void*) {
    return Py_NewRef(as_link(self)->graph);
}

PyObject* link_get_names(PyObject* self, void*) {
    return Py_NewRef(as_link(self)->names);
}

// Any one difference makes the rows stale: another version, another store object, or another
// number of slots. If the version was 7 when taken and the graph is now at 8, the result is True
// whatever the other two tests say. Nothing is reread; a caller who wants current rows builds a
// new LinkGraph.
PyObject* link_get_stale(PyObject* self, void*) {
    LinkGraphObject* link = as_link(self);
    auto* graph = reinterpret_cast<DiGraphObject*>(link->graph);
    return PyBool_FromLong(graph->version != link->version || graph->store != link->store ||
                           graph->store->node_slots->size() != link->native->slot_count());
}

PyObject* link_get_slot_count(PyObject* self, void*) {
    return PyLong_FromSize_t(as_link(self)->native->slot_count());
}

PyObject* link_get_node_count(PyObject* self, void*) {
    return PyLong_FromLongLong(as_link(self)->native->node_count());
}

PyObject* link_get_edge_count(PyObject* self, void*) {
    return PyLong_FromLongLong(as_link(self)->native->entry_count());
}

PyObject* link_get_threads(PyObject* self, void*) {
    return PyLong_FromLong(as_link(self)->native->threads());
}

PyObject* link_get_weighted(PyObject* self, void*) {
    return PyBool_FromLong(as_link(self)->native->weighted());
}

PyObject* link_get_out_rows(PyObject* self, void*) {
    return PyBool_FromLong(as_link(self)->native->has_out_rows());
}

PyObject* link_get_negative_weight(PyObject* self, void*) {
    return PyBool_FromLong(as_link(self)->native->has_negative_weight());
}

PyObject* link_get_nbytes(PyObject* self, void*) {
    return PyLong_FromSize_t(as_link(self)->native->nbytes());
}

// The null setters make these attributes read-only. The values come from the rows as they were
// read, so after a change to the graph the counts still describe the earlier state; stale is the
// one that also looks at the graph as it is now.
PyGetSetDef link_getset[] = {
    {"graph", link_get_graph, nullptr, PyDoc_STR("The DiGraph the rows were read from."), nullptr},
    {"names", link_get_names, nullptr, PyDoc_STR("Slot id -> node name, None for an empty slot."), nullptr},
    {"stale", link_get_stale, nullptr, PyDoc_STR("True when the graph changed since the rows were read."), nullptr},
    {"slot_count", link_get_slot_count, nullptr, PyDoc_STR("Slots, empty ones included."), nullptr},
    {"node_count", link_get_node_count, nullptr, PyDoc_STR("Live nodes."), nullptr},
    {"edge_count", link_get_edge_count, nullptr, PyDoc_STR("Edges."), nullptr},
    {"threads", link_get_threads, nullptr, PyDoc_STR("Native threads of a run, at most."), nullptr},
    {"weighted", link_get_weighted, nullptr, PyDoc_STR("False when every edge counts 1."), nullptr},
    {"out_rows", link_get_out_rows, nullptr, PyDoc_STR("Whether the rows by source were read too."), nullptr},
    {"negative_weight", link_get_negative_weight, nullptr,
     PyDoc_STR("Whether some edge weighs less than 0.0 or is NaN."), nullptr},
    {"nbytes", link_get_nbytes, nullptr, PyDoc_STR("Native memory the rows hold."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slots live, empty, live give the bytes 1, 0, 1. With no slots the result is an empty bytes
// object and the loop does not run.
PyObject* link_live_mask(PyObject* self, PyObject*) {
    const LinkGraph& native = *as_link(self)->native;
    const size_t n_slots = native.slot_count();
    // With a null source the new bytes object has undefined content, so the loop must write each
    // position before the object is returned.
    PyObject* mask = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n_slots));
    if (mask == nullptr) {
        return nullptr;
    }
    char* bytes = PyBytes_AS_STRING(mask);
    for (size_t i = 0; i < n_slots; ++i) {
        bytes[i] = native.live()[i] ? 1 : 0;
    }
    return mask;
}

// A float64 buffer of slot_count values, C-contiguous (writable for an
// output), released when it goes out of scope.
class Vector {
public:
    Vector() = default;
    // A copy would release the same Py_buffer a second time, so copying is ruled out.
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;
    ~Vector() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    // Acquires the buffer and checks it in two steps, element type and then shape, returning -1
    // with an exception set on failure. Call it once per Vector: a second successful call would
    // overwrite a view that is still to be released.
    int take(PyObject* object, const char* name, size_t n_slots, bool writable) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT |
                                                   (writable ? PyBUF_WRITABLE : 0)) < 0) {
            return -1;
        }
        // Set as soon as the buffer is acquired and before the checks, so that a rejected array is
        // released by the destructor too.
        held_ = true;
        // The buffer protocol reads a missing format as unsigned bytes. One prefix for native or
        // little-endian order is skipped, so "<d" and "d" both pass, while ">d" keeps its prefix
        // and is refused because its bytes are in the other order.
        const char* format = view_.format == nullptr ? "B" : view_.format;
        if (format[0] == '<' || format[0] == '=' || format[0] == '@') {
            ++format;
        }
        if (view_.itemsize != 8 || format[0] != 'd' || format[1] != '\0') {
            PyErr_Format(PyExc_TypeError, "%s must hold float64 values", name);
            return -1;
        }
        // view_.len counts bytes, not elements: for 3 slots it must be 24. The ndim test also
        // refuses a 3 by 1 array, whose byte length would match.
        if (view_.ndim != 1 || view_.len != static_cast<Py_ssize_t>(n_slots * sizeof(double))) {
            PyErr_Format(PyExc_ValueError, "%s must be a 1-D array of %zu values, one per slot", name, n_slots);
            return -1;
        }
        return 0;
    }
    // Null until take has succeeded. The pointer is not const even for an input taken without
    // PyBUF_WRITABLE, and such memory must only be read.
    double* data() const { return static_cast<double*>(view_.buf); }

private:
    Py_buffer view_ = {};
    bool held_ = false;
};

// No output may share memory with an input: the run writes them while it reads.
bool disjoint(const Vector* const* vectors, size_t count, size_t n_slots, const char* const* names) {
    // Compares each pair once as half-open ranges. With 4 slots, vectors starting at elements 0
    // and 3 of one array overlap, since 0 < 3 + 4 and 3 < 0 + 4; starting at 0 and 4 they do not,
    // since 4 < 4 is false. Empty vectors cannot overlap, so n_slots of 0 skips the test. names
    // must run parallel to vectors.
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = i + 1; j < count; ++j) {
            const double* a = vectors[i]->data();
            const double* b = vectors[j]->data();
            if (n_slots != 0 && a < b + n_slots && b < a + n_slots) {
                PyErr_Format(PyExc_ValueError, "%s must not share memory with %s", names[i], names[j]);
                return false;
            }
        }
    }
    return true;
}

// The O code takes its own reference to Py_True or Py_False, so none is added here.
PyObject* report_tuple(const LinkReport& report) {
    return Py_BuildValue("(LddO)", static_cast<long long>(report.iterations), report.change,
                         report.threshold, report.converged ? Py_True : Py_False);
}

// The progress arguments a run takes after its own (keyword-only): a run
// polls the signal handlers and progress(iteration, change) as a Snapshot's
// does, under the same guard of the graph.
constexpr int kProgressArgs = 2;

// Runs body(poll) with the GIL released; a C++ exception, a signal handler's
// or the callback's comes back as a Python one. progress_args: the bound
// progress and progress_interval (null: not given).
template <typename Body>
PyObject* run_released(PyObject* self, PyObject* const* progress_args, Body&& body) {
    PyObject* progress;
    double progress_interval;
    if (!take_progress(progress_args[0], progress_args[1], &progress, &progress_interval)) {
        return nullptr;
    }
    const DiGraphCAPI* api = import_di_graph_capi();
    if (api == nullptr) {
        return nullptr;
    }
    // The context keeps a pointer to the guard, and the poll is made from the context, so the
    // three must be declared in this order and outlive the run.
    GraphGuard guard{api, as_link(self)->graph};
    PollContext context{nullptr, progress, progress_interval, {guarded_progress_call, &guard}};
    const RunPoll poll = run_poll(context);
    LinkReport report;
    // The guard has taken the GIL back before a C++ exception is raised here.
    if (shielded(link_errors, [&] {
            // From here to the end of the lambda no Python object may be touched without taking
            // the GIL back. The caller's Vector objects stay in scope for the whole run, so their
            // buffers remain exported while other Python threads execute.
            GilReleased released(context.thread_state);
            report = body(poll);
            return 0;
        }) < 0) {
        return nullptr;
    }
    // The order of the tests matters: after a stop an exception is already pending, and the short
    // circuit keeps the callback from being called on top of it. Otherwise progress gets one last
    // call with the final figures. If that call raises, the tuple is lost although the outputs
    // have been written.
    if (report.stopped || !show_progress(context, report.iterations, report.change, true)) {
        return nullptr;  // the signal handler's or the callback's exception is pending
    }
    return report_tuple(report);
}

// Checks everything that can raise before the GIL is released: arguments first, then the rows, the
// buffers and their overlap. HITS derives authorities from hubs along the edges and hubs from
// authorities against them, hence the demand for rows by source as well.
PyObject* link_hits(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"start", "hubs", "authorities", "max_iter", "tol", "normalized",
                                         "progress", "progress_interval"};
    PyObject* bound[6 + kProgressArgs];
    if (bind_args("hits", params, 6 + kProgressArgs, 0, 6, 6, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    long long max_iter;
    double tol;
    const int normalized = PyObject_IsTrue(bound[5]);
    if (as_long_long(bound[3], &max_iter) < 0 || as_double(bound[4], &tol) < 0 || normalized < 0) {
        return nullptr;
    }
    const LinkGraph& native = *as_link(self)->native;
    if (!native.has_out_rows()) {
        PyErr_SetString(PyExc_ValueError, "hits needs a LinkGraph read with out_rows=True");
        return nullptr;
    }
    const size_t n_slots = native.slot_count();
    Vector start, hubs, authorities;
    if (start.take(bound[0], "start", n_slots, false) < 0 || hubs.take(bound[1], "hubs", n_slots, true) < 0 ||
        authorities.take(bound[2], "authorities", n_slots, true) < 0) {
        return nullptr;
    }
    const Vector* vectors[] = {&start, &hubs, &authorities};
    // The first three parameter names match the order of vectors, so params doubles as the list of
    // names for the error text. The two outputs are also checked against each other.
    if (!disjoint(vectors, 3, n_slots, params)) {
        return nullptr;
    }
    // bound + 6 skips the method's own arguments, so run_released sees progress at index 0 and
    // progress_interval at index 1.
    return run_released(self, bound + 6, [&](const RunPoll& poll) {
        return native.hits(start.data(), max_iter, tol, normalized != 0, hubs.data(), authorities.data(), poll);
    });
}

// Follows the same steps as link_hits but accepts a LinkGraph read without rows by source, and has
// a single output to keep apart from start.
PyObject* link_eigenvector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"start", "out", "max_iter", "tol", "progress", "progress_interval"};
    PyObject* bound[4 + kProgressArgs];
    if (bind_args("eigenvector", params, 4 + kProgressArgs, 0, 4, 4, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    long long max_iter;
    double tol;
    if (as_long_long(bound[2], &max_iter) < 0 || as_double(bound[3], &tol) < 0) {
        return nullptr;
    }
    const LinkGraph& native = *as_link(self)->native;
    const size_t n_slots = native.slot_count();
    Vector start, out;
    if (start.take(bound[0], "start", n_slots, false) < 0 || out.take(bound[1], "out", n_slots, true) < 0) {
        return nullptr;
    }
    const Vector* vectors[] = {&start, &out};
    if (!disjoint(vectors, 2, n_slots, params)) {
        return nullptr;
    }
    return run_released(self, bound + 4, [&](const RunPoll& poll) {
        return native.eigenvector(start.data(), max_iter, tol, out.data(), poll);
    });
}

// Takes two inputs, start and beta, and one output. The offset passed with bound is 7 here, the
// number of the method's own arguments.
PyObject* link_katz(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"start", "beta", "out", "alpha", "max_iter", "tol", "normalized",
                                         "progress", "progress_interval"};
    PyObject* bound[7 + kProgressArgs];
    if (bind_args("katz", params, 7 + kProgressArgs, 0, 7, 7, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    double alpha;
    long long max_iter;
    double tol;
    const int normalized = PyObject_IsTrue(bound[6]);
    if (as_double(bound[3], &alpha) < 0 || as_long_long(bound[4], &max_iter) < 0 ||
        as_double(bound[5], &tol) < 0 || normalized < 0) {
        return nullptr;
    }
    const LinkGraph& native = *as_link(self)->native;
    const size_t n_slots = native.slot_count();
    Vector start, beta, out;
    if (start.take(bound[0], "start", n_slots, false) < 0 || beta.take(bound[1], "beta", n_slots, false) < 0 ||
        out.take(bound[2], "out", n_slots, true) < 0) {
        return nullptr;
    }
    // out is checked against each input in a separate call, and start is not compared with beta.
    // Both are only inputs, so one array may serve as both.
    const Vector* outputs[] = {&out, &start};
    const Vector* more[] = {&out, &beta};
    const char* const out_start[] = {"out", "start"};
    const char* const out_beta[] = {"out", "beta"};
    if (!disjoint(outputs, 2, n_slots, out_start) || !disjoint(more, 2, n_slots, out_beta)) {
        return nullptr;
    }
    return run_released(self, bound + 7, [&](const RunPoll& poll) {
        return native.katz(start.data(), beta.data(), alpha, max_iter, tol, normalized != 0, out.data(), poll);
    });
}

// Keeps the GIL and has no poll, unlike the ranking runs, so other Python threads wait until it
// returns. The lambda's return value is a status for shielded, so the answer leaves through the
// captured variable.
PyObject* link_strongly_connected(PyObject* self, PyObject*) {
    const LinkGraph& native = *as_link(self)->native;
    if (!native.has_out_rows()) {
        PyErr_SetString(PyExc_ValueError, "strongly_connected needs a LinkGraph read with out_rows=True");
        return nullptr;
    }
    bool connected = false;
    if (shielded(link_errors, [&] { connected = native.strongly_connected(); return 0; }) < 0) {
        return nullptr;
    }
    return PyBool_FromLong(connected);
}

// CPython takes the part before the "--" line as the signature for introspection and shows the
// rest as the doc text, so that separator must stay exactly as it is.
PyDoc_STRVAR(link_hits_doc,
"hits($self, /, start, hubs, authorities, max_iter, tol, normalized, *,\n"
"    progress=None, progress_interval=0.1)\n--\n\n"
"networkx's HITS power iteration from the hub vector start; writes hubs and\n"
"authorities and returns (iterations, change, threshold, converged).\n\n"
"Each run polls the signal handlers (Ctrl-C stops it with KeyboardInterrupt)\n"
"and calls progress(iteration, change) as Snapshot.run does, under the same\n"
"guard of the graph.");

PyDoc_STRVAR(link_eigenvector_doc,
"eigenvector($self, /, start, out, max_iter, tol, *, progress=None,\n"
"    progress_interval=0.1)\n--\n\n"
"networkx's eigenvector power iteration on A + I from start; writes out and\n"
"returns (iterations, change, threshold, converged).");

PyDoc_STRVAR(link_katz_doc,
"katz($self, /, start, beta, out, alpha, max_iter, tol, normalized, *,\n"
"    progress=None, progress_interval=0.1)\n--\n\n"
"networkx's Katz iteration x = alpha * A^T x + beta from start; writes out\n"
"and returns (iterations, change, threshold, converged).");

// The flags tell CPython the real signature behind each cast and must match the function. The step
// through void (*)(void) avoids the compiler's warning about casts between unlike function types.
PyMethodDef link_methods[] = {
    {"live_mask", link_live_mask, METH_NOARGS, PyDoc_STR("One byte per slot, 1 for a live slot.")},
    {"hits", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(link_hits)),
     METH_FASTCALL | METH_KEYWORDS, link_hits_doc},
    {"eigenvector", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(link_eigenvector)),
     METH_FASTCALL | METH_KEYWORDS, link_eigenvector_doc},
    {"katz", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(link_katz)),
     METH_FASTCALL | METH_KEYWORDS, link_katz_doc},
    {"strongly_connected", link_strongly_connected, METH_NOARGS,
     PyDoc_STR("Whether every node reaches every other (needs out_rows).")},
    {nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(link_doc,
"LinkGraph(graph, weighted, out_rows, threads)\n--\n\n"
"A DiGraph's edges by target (and by source when out_rows), with their\n"
"weights or each as 1, for HITS, eigenvector and Katz centrality.");

PyType_Slot link_slots[] = {
    {Py_tp_doc, const_cast<char*>(link_doc)},
    {Py_tp_new, reinterpret_cast<void*>(link_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(link_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(link_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(link_clear)},
    {Py_tp_getset, link_getset},
    {Py_tp_methods, link_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so link_new allocates exactly
// sizeof(LinkGraphObject). HAVE_GC obliges the type to supply the traverse slot above.
PyType_Spec link_spec = {
    "norvane._engine.LinkGraph",
    sizeof(LinkGraphObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    link_slots,
};

}  // namespace

// The extension's second exec step: adds LinkGraph to norvane._engine.
int link_analysis_exec(PyObject* module) {
    // The Ref holds this function's own reference and drops it on return. PyModule_AddObjectRef
    // takes a separate one for the module, so the type is neither leaked nor freed early, also
    // when adding it fails.
    Ref type(PyType_FromModuleAndSpec(module, &link_spec, nullptr));
    if (!type) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "LinkGraph", type.get());
}

}  // namespace norvane
