// The C-API helpers of the three extensions: references held by Ref, C++
// exceptions stopped by shielded, one argument binder. Include after Python.h.
#ifndef NORVANE_CAPI_HPP
#define NORVANE_CAPI_HPP

#include <algorithm>
#include <cstdarg>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

namespace norvane {

struct Decref {
    void operator()(PyObject* o) const noexcept { Py_DECREF(o); }
};
using Ref = std::unique_ptr<PyObject, Decref>;

// ---------------------------------------------------------------------------
// C++ exceptions at the C-API edge

// The kinds of C++ exception an extension tells apart, most specific first.
enum class CxxError { bad_alloc, system_error, out_of_range, runtime_error, exception, unknown };

// What one kind becomes in Python. format takes the exception's what() as its
// one "%.200s"; without a format the message is what() itself, and a bad_alloc
// raised as MemoryError is the interpreter's own (PyErr_NoMemory).
struct CxxErrorRow {
    CxxError kind;
    PyObject* const* type;  // the address of a PyExc_ global: they are set at run time
    const char* format;
};

using CxxErrorTable = std::span<const CxxErrorRow>;

// The graph module's mapping, and the default of shielded.
inline constexpr CxxErrorRow graph_errors[] = {
    {CxxError::bad_alloc, &PyExc_MemoryError, nullptr},
    {CxxError::exception, &PyExc_SystemError, nullptr},
};

namespace detail {

// A kind a table does not list is raised as the nearest base it does list.
constexpr CxxError base_of(CxxError kind) noexcept {
    switch (kind) {
        case CxxError::system_error: return CxxError::runtime_error;
        case CxxError::unknown: return CxxError::unknown;
        default: return CxxError::exception;
    }
}

inline void raise_row(const CxxErrorRow& row, const char* what) noexcept {
    if (row.format != nullptr) {
        PyErr_Format(*row.type, row.format, what);
    } else if (row.kind == CxxError::bad_alloc && *row.type == PyExc_MemoryError) {
        PyErr_NoMemory();
    } else {
        PyErr_SetString(*row.type, what);
    }
}

inline void raise_kind(CxxErrorTable table, CxxError kind, const char* what) noexcept {
    for (CxxError k = kind;; k = base_of(k)) {
        for (const CxxErrorRow& row : table) {
            if (row.kind == k) {
                raise_row(row, what);
                return;
            }
        }
        if (k == CxxError::exception || k == CxxError::unknown) break;
    }
    if (kind == CxxError::unknown) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    } else {
        PyErr_SetString(PyExc_SystemError, what);
    }
}

}  // namespace detail

// Only inside a catch block: raises the exception being handled through table.
inline void raise_cxx_error(CxxErrorTable table) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        detail::raise_kind(table, CxxError::bad_alloc, e.what());
    } catch (const std::system_error& e) {
        detail::raise_kind(table, CxxError::system_error, e.what());
    } catch (const std::out_of_range& e) {
        detail::raise_kind(table, CxxError::out_of_range, e.what());
    } catch (const std::runtime_error& e) {
        detail::raise_kind(table, CxxError::runtime_error, e.what());
    } catch (const std::exception& e) {
        detail::raise_kind(table, CxxError::exception, e.what());
    } catch (...) {
        detail::raise_kind(table, CxxError::unknown, "");
    }
}

// Runs body and turns a C++ exception into a Python one through table: none
// may cross into CPython. A failure returns null or -1.
template <class F>
auto shielded(CxxErrorTable table, F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        return body();
    } catch (...) {
        raise_cxx_error(table);
    }
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return -1;
    }
}

template <class F>
auto shielded(F&& body) noexcept -> decltype(body()) {
    return shielded(graph_errors, std::forward<F>(body));
}

// ---------------------------------------------------------------------------
// Raising

inline void set_key_error(PyObject* key) {
    // A tuple given to PyErr_SetObject would become the exception's args.
    PyObject* args = PyTuple_Pack(1, key);
    if (args) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
}

// Replaces the pending exception by a new one that has it as __cause__ and
// __context__, as `raise ... from error` in an except block does.
inline void raise_from_cause(PyObject* type, const char* format, ...) {
    PyObject* cause = PyErr_GetRaisedException();
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    PyObject* raised = PyErr_GetRaisedException();
    if (cause != nullptr && raised != nullptr) {
        PyException_SetContext(raised, Py_NewRef(cause));
        PyException_SetCause(raised, cause);  // steals cause
    } else {
        Py_XDECREF(cause);
    }
    PyErr_SetRaisedException(raised);
}

// ---------------------------------------------------------------------------
// Argument binding

namespace detail {

inline int bind_keyword(const char* fname, const char* const* params, Py_ssize_t n_params,
                        Py_ssize_t n_posonly, PyObject* key, PyObject* value, PyObject** out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fname);
        return -1;
    }
    Py_ssize_t j = n_posonly;
    while (j < n_params && !PyUnicode_EqualToUTF8(key, params[j])) ++j;
    if (j == n_params) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        return -1;
    }
    if (out[j]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, params[j]);
        return -1;
    }
    out[j] = value;
    return 0;
}

inline int bind_positional(const char* fname, Py_ssize_t n_params, Py_ssize_t kwonly_from,
                           PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    std::fill(out, out + n_params, nullptr);
    if (nargs > kwonly_from) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional argument%s (%zd given)",
                     fname, kwonly_from, kwonly_from == 1 ? "" : "s", nargs);
        return -1;
    }
    std::copy(args, args + nargs, out);
    return 0;
}

inline int check_required(const char* fname, const char* const* params, Py_ssize_t n_required,
                          PyObject* const* out) {
    for (Py_ssize_t j = 0; j < n_required; ++j) {
        if (!out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)",
                         fname, params[j], j + 1);
            return -1;
        }
    }
    return 0;
}

}  // namespace detail

// Binds fastcall arguments by parameter name: the first n_posonly are positional
// only, those from kwonly_from on keyword only. Unbound parameters stay null;
// every bound value is borrowed from the call.
inline int bind_args(const char* fname, const char* const* params, Py_ssize_t n_params,
              Py_ssize_t n_posonly, Py_ssize_t kwonly_from, Py_ssize_t n_required,
              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    if (detail::bind_positional(fname, n_params, kwonly_from, args, nargs, out) < 0) return -1;
    Py_ssize_t n_kw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        if (detail::bind_keyword(fname, params, n_params, n_posonly, PyTuple_GET_ITEM(kwnames, k),
                                 args[nargs + k], out) < 0) {
            return -1;
        }
    }
    return detail::check_required(fname, params, n_required, out);
}

// The same for an argument tuple and a keyword dict (tp_new, tp_call). The
// values are borrowed from them, so the caller must not run code that can
// change kwargs while it uses them.
inline int bind_args(const char* fname, const char* const* params, Py_ssize_t n_params,
              Py_ssize_t n_posonly, Py_ssize_t kwonly_from, Py_ssize_t n_required,
              PyObject* args, PyObject* kwargs, PyObject** out) {
    PyObject* const* positional = reinterpret_cast<PyTupleObject*>(args)->ob_item;
    if (detail::bind_positional(fname, n_params, kwonly_from, positional, PyTuple_GET_SIZE(args), out) < 0) {
        return -1;
    }
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (detail::bind_keyword(fname, params, n_params, n_posonly, key, value, out) < 0) return -1;
        }
    }
    return detail::check_required(fname, params, n_required, out);
}

inline int check_nargs(const char* fname, Py_ssize_t nargs, Py_ssize_t expected) {
    if (nargs == expected) return 0;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", fname, expected, nargs);
    return -1;
}

}  // namespace norvane

#endif  // NORVANE_CAPI_HPP
