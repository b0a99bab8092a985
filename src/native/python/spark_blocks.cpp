// norvane._engine's block functions: the native side of norvane.spark's
// iteration. Executors build and multiply blocks of target rows; the driver
// scatters their row sums and updates the score vectors. Every buffer is
// read as bytes (numpy arrays, bytes, Arrow buffers); the core's
// block_kernel.cpp computes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "block_kernel.hpp"
#include "capi.hpp"
#include "engine_module.hpp"

namespace norvane {
namespace {

// Python entry points that check their arguments and then hand raw pointers to the block kernel.
// Each one checks the argument count, takes its buffers, compares their lengths and turns a
// BlockError into a ValueError. Nothing is kept here between calls: state lives in the caller's
// buffers and in the payload bytes. block_build makes a payload, block_targets and block_multiply
// read it, and their two results have the layout block_scatter takes. Its dense array has the
// layout of block_update's row_sums. block_dangling_sums returns one float per column, the form in
// which block_update takes and returns its dangling sums.
constexpr CxxErrorRow block_errors[] = {
    {CxxError::bad_alloc, &PyExc_MemoryError, nullptr},
    {CxxError::system_error, &PyExc_RuntimeError, "block failure: %.200s"},
    {CxxError::exception, &PyExc_RuntimeError, "block failure: %.200s"},
    {CxxError::unknown, &PyExc_RuntimeError, "block failure"},
};

// A buffer argument as bytes, its length a multiple of item_bytes.
int take_bytes(BufferView& held, PyObject* object, const char* what, Py_ssize_t item_bytes, bool writable) {
    // Both flags ask for one contiguous run of bytes, so a strided array is refused.
    // PyBUF_WRITABLE also refuses read-only objects such as bytes, which keeps the kernel from
    // writing into immutable data.
    if (held.take(object, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) < 0) return -1;
    // Only the byte length is checked, never the element type: a float32 array of 4 items passes
    // as 16 bytes and would be read as 2 float64 items. The caller must supply the right dtype.
    if (held.view().len % item_bytes != 0) {
        PyErr_Format(PyExc_ValueError, "%s: %zd bytes, not a whole number of %zd-byte items", what,
                     held.view().len, item_bytes);
        return -1;
    }
    return 0;
}

// The division is exact only if item_bytes is the size already checked by take_bytes for this
// buffer; 24 bytes of 8-byte items give 3.
size_t items(const BufferView& held, size_t item_bytes) {
    return size_t(held.view().len) / item_bytes;
}

const unsigned char* bytes_of(const BufferView& held) {
    return static_cast<const unsigned char*>(held.view().buf);
}

// Call it only with a real error and with the GIL held: every value other than bad_payload, none
// included, is reported as a slot out of range. Callers that return an object ignore the -1 and
// return nullptr themselves.
int raise_block_error(BlockError error) {
    if (error == BlockError::bad_payload) {
        PyErr_SetString(PyExc_ValueError, "not a block payload (or a cut one)");
    } else {
        PyErr_SetString(PyExc_ValueError, "a slot is out of range");
    }
    return -1;
}

// The lower bound of 1 is what lets callers divide and take remainders by columns without a zero
// check. *columns is written only on success.
int as_columns(PyObject* object, uint32_t* columns) {
    const long value = PyLong_AsLong(object);
    // PyLong_AsLong returns -1 both for a failure and for a genuine -1, so the pending exception
    // tells them apart. A genuine -1 goes on to the range check and gets its ValueError there.
    if (value == -1 && PyErr_Occurred()) return -1;
    if (value < 1 || value > 1 << 20) {
        PyErr_Format(PyExc_ValueError, "columns must be in [1, 2^20], not %ld", value);
        return -1;
    }
    *columns = uint32_t(value);
    return 0;
}

// Needs the GIL. A new list starts with empty slots, which its deallocation tolerates, so Ref can
// drop a half-filled list when a float cannot be created.
PyObject* float_list(const std::vector<double>& values) {
    Ref list(PyList_New(Py_ssize_t(values.size())));
    if (!list) return nullptr;
    for (size_t k = 0; k < values.size(); ++k) {
        PyObject* item = PyFloat_FromDouble(values[k]);
        if (item == nullptr) return nullptr;
        // PyList_SET_ITEM takes over the reference to item, so item must not be released here.
        PyList_SET_ITEM(list.get(), Py_ssize_t(k), item);
    }
    return list.release();
}

// A sequence of floats (one per column) into values.
int read_floats(PyObject* object, const char* what, size_t expected, std::vector<double>& values) {
    // A list or tuple is used as it is, and another iterable is first copied into a list. Here
    // what serves as the whole TypeError message for an object that cannot be iterated.
    Ref sequence(PySequence_Fast(object, what));
    if (!sequence) return -1;
    // The item macro below does no bounds check, so the length has to be settled before the loop.
    if (size_t(PySequence_Fast_GET_SIZE(sequence.get())) != expected) {
        PyErr_Format(PyExc_ValueError, "%s: expected %zu values", what, expected);
        return -1;
    }
    values.resize(expected);
    for (size_t k = 0; k < expected; ++k) {
        if (as_double(PySequence_Fast_GET_ITEM(sequence.get(), Py_ssize_t(k)), &values[k]) < 0) return -1;
    }
    return 0;
}

// block_build(targets, sources, weights, out_sums, /) -> (payload, links)
PyObject* block_build_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // The count check must come first, because args is indexed without any further check.
    if (check_nargs("block_build", nargs, 4) < 0) return nullptr;
    BufferView targets, sources, weights, out_sums;
    // The chain stops at the first failure, so the exception reported belongs to the first bad
    // argument in this order.
    if (take_bytes(targets, args[0], "targets", 8, false) < 0 ||
        take_bytes(sources, args[1], "sources", 8, false) < 0 ||
        take_bytes(weights, args[2], "weights", 8, false) < 0 ||
        take_bytes(out_sums, args[3], "out_sums", 8, false) < 0) {
        return nullptr;
    }
    const size_t n_edges = items(targets, 8);
    // Only n_edges is passed to the kernel, so this is what guarantees that all four columns can
    // be read that far.
    if (items(sources, 8) != n_edges || items(weights, 8) != n_edges || items(out_sums, 8) != n_edges) {
        PyErr_SetString(PyExc_ValueError, "block_build: the four columns differ in length");
        return nullptr;
    }
    // A C++ exception must not travel into the interpreter's C frames; shielded turns it into a
    // Python exception by the rows of block_errors.
    return shielded(block_errors, [&]() -> PyObject* {
        BlockBuilder builder;
        BlockError error;
        // Only raw pointers and a count go in, so other Python threads may run meanwhile. They
        // must not change these arrays during the build. The error is kept in a variable and
        // raised after the macro pair, since setting an exception needs the GIL.
        Py_BEGIN_ALLOW_THREADS
        error = builder.build(static_cast<const int64_t*>(targets.view().buf),
                              static_cast<const int64_t*>(sources.view().buf),
                              static_cast<const double*>(weights.view().buf),
                              static_cast<const double*>(out_sums.view().buf), n_edges);
        Py_END_ALLOW_THREADS
        if (error != BlockError::none) {
            raise_block_error(error);
            return nullptr;
        }
        // The bytes object is created uninitialized at its final size and filled in place, which
        // saves a copy. This is allowed only while no other code has seen the object. The size is
        // asked for after a successful build.
        Ref payload(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(builder.payload_bytes())));
        if (!payload) return nullptr;
        builder.write(reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(payload.get())));
        Ref links(PyLong_FromSize_t(builder.link_count()));
        if (!links) return nullptr;
        // PyTuple_Pack takes references of its own, so both Refs still release theirs on return.
        return PyTuple_Pack(2, payload.get(), links.get());
    });
}

// block_targets(payload, /) -> bytes of u32 target slots
PyObject* block_targets_py(PyObject*, PyObject* payload_arg) {
    BufferView payload;
    if (take_bytes(payload, payload_arg, "payload", 1, false) < 0) return nullptr;
    BlockShape shape;
    // This call both validates the payload and yields the target count. It must precede
    // block_targets, which is given no length and reports no error.
    const BlockError error = block_shape(bytes_of(payload), items(payload, 1), &shape);
    if (error != BlockError::none) {
        raise_block_error(error);
        return nullptr;
    }
    // One u32 per target: 3 targets give 12 bytes.
    PyObject* targets = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(shape.n_targets * 4));
    if (targets == nullptr) return nullptr;
    block_targets(bytes_of(payload), reinterpret_cast<uint32_t*>(PyBytes_AS_STRING(targets)));
    return targets;
}

// block_multiply(payload, scores, columns, /) -> bytes of row sums
PyObject* block_multiply_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (check_nargs("block_multiply", nargs, 3) < 0) return nullptr;
    BufferView payload, scores;
    uint32_t columns;
    if (take_bytes(payload, args[0], "payload", 1, false) < 0 ||
        take_bytes(scores, args[1], "scores", 8, false) < 0 || as_columns(args[2], &columns) < 0) {
        return nullptr;
    }
    BlockShape shape;
    BlockError error = block_shape(bytes_of(payload), items(payload, 1), &shape);
    // The kernel takes whole rows of scores: 12 scores in 3 columns are 4 rows, while 13 are
    // refused. When both checks fail, the payload error is the one raised.
    if (error != BlockError::none || items(scores, 8) % columns != 0) {
        if (error == BlockError::none) PyErr_SetString(PyExc_ValueError, "scores: not whole rows of columns");
        else raise_block_error(error);
        return nullptr;
    }
    // One float64 per target and column, so 3 targets with 2 columns need 48 bytes. The shape
    // check has to come before this, as n_targets is read from the payload.
    Ref sums(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(shape.n_targets * columns * 8)));
    if (!sums) return nullptr;
    double* out = reinterpret_cast<double*>(PyBytes_AS_STRING(sums.get()));
    // The shape check does not end the error handling: the kernel also gets the number of score
    // rows and can still fail. The unfinished sums are then dropped by Ref and never reach the
    // caller.
    Py_BEGIN_ALLOW_THREADS
    error = block_multiply(bytes_of(payload), items(payload, 1), static_cast<const double*>(scores.view().buf),
                           items(scores, 8) / columns, columns, out);
    Py_END_ALLOW_THREADS
    if (error != BlockError::none) {
        raise_block_error(error);
        return nullptr;
    }
    return sums.release();
}

// block_scatter(dense, targets, sums, columns, /): dense is written
PyObject* block_scatter_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (check_nargs("block_scatter", nargs, 4) < 0) return nullptr;
    BufferView dense, targets, sums;
    uint32_t columns;
    if (take_bytes(dense, args[0], "dense", 8, true) < 0 || take_bytes(targets, args[1], "targets", 4, false) < 0 ||
        take_bytes(sums, args[2], "sums", 8, false) < 0 || as_columns(args[3], &columns) < 0) {
        return nullptr;
    }
    const size_t n_targets = items(targets, 4);
    // With 2 targets and 3 columns, sums must hold exactly 6 values, and dense must be whole rows
    // of 3. Both conditions share one message.
    if (items(sums, 8) != n_targets * columns || items(dense, 8) % columns != 0) {
        PyErr_SetString(PyExc_ValueError, "block_scatter: the sums do not match the targets");
        return nullptr;
    }
    // The GIL stays held during this call. The targets are the u32 bytes that block_targets
    // returns, not the int64 slots block_build takes.
    const BlockError error = block_scatter(items(dense, 8) / columns, columns, bytes_of(targets), n_targets,
                                           bytes_of(sums), static_cast<double*>(dense.view().buf));
    if (error != BlockError::none) {
        raise_block_error(error);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// block_update(row_sums, personalization, dangling_weights, dangling, old,
//              new, columns, alpha, dangling_sums, running, /) -> (changes, dangling_sums)
PyObject* block_update_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (check_nargs("block_update", nargs, 10) < 0) return nullptr;
    BufferView row_sums, personalization, dangling_weights, dangling, old_scores, new_scores;
    uint32_t columns;
    double alpha;
    if (take_bytes(row_sums, args[0], "row_sums", 8, false) < 0 ||
        take_bytes(personalization, args[1], "personalization", 8, false) < 0 ||
        take_bytes(dangling_weights, args[2], "dangling_weights", 8, false) < 0 ||
        take_bytes(dangling, args[3], "dangling", 1, false) < 0 ||
        take_bytes(old_scores, args[4], "old", 8, false) < 0 ||
        take_bytes(new_scores, args[5], "new", 8, true) < 0 || as_columns(args[6], &columns) < 0 ||
        as_double(args[7], &alpha) < 0) {
        return nullptr;
    }
    // dangling has one byte per slot, not one per column, so its length fixes the number of slots.
    // With 4 slots and 2 columns each of the five float64 vectors must hold 8 items.
    const size_t n_slots = items(dangling, 1);
    const size_t n_items = n_slots * columns;
    if (items(row_sums, 8) != n_items || items(personalization, 8) != n_items ||
        items(dangling_weights, 8) != n_items || items(old_scores, 8) != n_items ||
        items(new_scores, 8) != n_items) {
        PyErr_SetString(PyExc_ValueError, "block_update: the vectors differ in length");
        return nullptr;
    }
    // Both sequences are copied into vectors while the GIL is held, because the kernel runs
    // without it. The caller's own dangling_sums object is therefore not modified.
    std::vector<double> dangling_sums, running_flags;
    if (read_floats(args[8], "dangling_sums", columns, dangling_sums) < 0 ||
        read_floats(args[9], "running", columns, running_flags) < 0) {
        return nullptr;
    }
    return shielded(block_errors, [&]() -> PyObject* {
        std::vector<unsigned char> running(columns);
        // Any nonzero flag counts as running, so True becomes 1 and 0.0 becomes 0. Bytes are used
        // because vector<bool> has no data() pointer to pass on.
        for (uint32_t k = 0; k < columns; ++k) running[k] = running_flags[k] != 0.0;
        std::vector<double> changes(columns, 0.0);
        // dangling_sums goes in with the caller's values and is returned as the kernel leaves it,
        // while changes starts at zero. The lists are built only after the GIL is back.
        Py_BEGIN_ALLOW_THREADS
        block_update(n_slots, columns, alpha, static_cast<const double*>(row_sums.view().buf),
                     static_cast<const double*>(personalization.view().buf),
                     static_cast<const double*>(dangling_weights.view().buf), bytes_of(dangling), running.data(),
                     static_cast<const double*>(old_scores.view().buf), static_cast<double*>(new_scores.view().buf),
                     changes.data(), dangling_sums.data());
        Py_END_ALLOW_THREADS
        Ref told(float_list(changes));
        if (!told) return nullptr;
        Ref mass(float_list(dangling_sums));
        if (!mass) return nullptr;
        return PyTuple_Pack(2, told.get(), mass.get());
    });
}

// block_dangling_sums(scores, dangling, columns, /) -> list of floats
PyObject* block_dangling_sums_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (check_nargs("block_dangling_sums", nargs, 3) < 0) return nullptr;
    BufferView scores, dangling;
    uint32_t columns;
    if (take_bytes(scores, args[0], "scores", 8, false) < 0 || take_bytes(dangling, args[1], "dangling", 1, false) < 0 ||
        as_columns(args[2], &columns) < 0) {
        return nullptr;
    }
    const size_t n_slots = items(dangling, 1);
    // One flag covers a whole row of scores: 5 slots with 2 columns need 10 scores.
    if (items(scores, 8) != n_slots * columns) {
        PyErr_SetString(PyExc_ValueError, "block_dangling_sums: the vectors differ in length");
        return nullptr;
    }
    return shielded(block_errors, [&]() -> PyObject* {
        std::vector<double> sums(columns, 0.0);
        block_dangling_sums(n_slots, columns, static_cast<const double*>(scores.view().buf), bytes_of(dangling),
                            sums.data());
        return float_list(sums);
    });
}

// block_vector(dense, slots, weights, /) -> total; dense is written
PyObject* block_vector_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (check_nargs("block_vector", nargs, 3) < 0) return nullptr;
    BufferView dense, slots, weights;
    if (take_bytes(dense, args[0], "dense", 8, true) < 0 || take_bytes(slots, args[1], "slots", 8, false) < 0 ||
        take_bytes(weights, args[2], "weights", 8, false) < 0) {
        return nullptr;
    }
    if (items(slots, 8) != items(weights, 8)) {
        PyErr_SetString(PyExc_ValueError, "block_vector: the slots and weights differ in length");
        return nullptr;
    }
    double total = 0.0;
    // dense is treated as a single column here, its item count being the number of slots. total is
    // returned only if the kernel reports no error.
    const BlockError error =
        block_vector(items(dense, 8), static_cast<const int64_t*>(slots.view().buf),
                     static_cast<const double*>(weights.view().buf), items(slots, 8),
                     static_cast<double*>(dense.view().buf), &total);
    if (error != BlockError::none) {
        raise_block_error(error);
        return nullptr;
    }
    return PyFloat_FromDouble(total);
}

// block_divide(dense, total, /)
PyObject* block_divide_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (check_nargs("block_divide", nargs, 2) < 0) return nullptr;
    BufferView dense;
    double total;
    if (take_bytes(dense, args[0], "dense", 8, true) < 0 || as_double(args[1], &total) < 0) return nullptr;
    // Works in place over one flat run of items, so a single total applies to all of them;
    // block_vector returns a float that fits this argument.
    block_divide(static_cast<double*>(dense.view().buf), items(dense, 8), total);
    Py_RETURN_NONE;
}

template <class F>
PyCFunction fastcall(F function) {
    // A METH_FASTCALL function takes three parameters and PyCFunction two, so the pointer type has
    // to be cast; going through void (*)(void) avoids the compiler's function-cast warning. The
    // interpreter calls it correctly because of the flag in the table.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// Each flag must match its function's real signature: block_targets_py takes one object, so it
// uses METH_O and needs no cast. The table must outlive the functions made from it, hence its
// static storage, and the null row ends it. The text before each "--" line becomes the signature
// Python shows.
PyMethodDef block_methods[] = {
    {"block_build", fastcall(block_build_py), METH_FASTCALL,
     PyDoc_STR("block_build(targets, sources, weights, out_sums, /)\n--\n\n"
               "A block payload of these edges (int64 slots, float64 weights and their\n"
               "source's out-weight sum), and its number of distinct links.")},
    {"block_targets", block_targets_py, METH_O,
     PyDoc_STR("block_targets(payload, /)\n--\n\nThe payload's target slots, as u32 bytes.")},
    {"block_multiply", fastcall(block_multiply_py), METH_FASTCALL,
     PyDoc_STR("block_multiply(payload, scores, columns, /)\n--\n\n"
               "The row sums of the payload's targets (float64 bytes, columns per target).")},
    {"block_scatter", fastcall(block_scatter_py), METH_FASTCALL,
     PyDoc_STR("block_scatter(dense, targets, sums, columns, /)\n--\n\n"
               "Puts a block's row sums at its targets' rows of dense.")},
    {"block_update", fastcall(block_update_py), METH_FASTCALL,
     PyDoc_STR("block_update(row_sums, personalization, dangling_weights, dangling, old, new,\n"
               "             columns, alpha, dangling_sums, running, /)\n--\n\n"
               "One iteration's update into new; returns (changes, dangling_sums).")},
    {"block_dangling_sums", fastcall(block_dangling_sums_py), METH_FASTCALL,
     PyDoc_STR("block_dangling_sums(scores, dangling, columns, /)\n--\n\nEach column's dangling mass.")},
    {"block_vector", fastcall(block_vector_py), METH_FASTCALL,
     PyDoc_STR("block_vector(dense, slots, weights, /)\n--\n\n"
               "Writes the weights at their slots of dense (0.0 elsewhere); returns the total.")},
    {"block_divide", fastcall(block_divide_py), METH_FASTCALL,
     PyDoc_STR("block_divide(dense, total, /)\n--\n\nDivides every item of dense by total.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0, or -1 with a Python exception set, so the caller must pass a failure on.
int spark_blocks_exec(PyObject* module) {
    return PyModule_AddFunctions(module, block_methods);
}

}  // namespace norvane
