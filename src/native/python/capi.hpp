// The C-API helpers of the three extensions: references held by Ref, C++
// exceptions stopped by shielded, one argument binder. Include after Python.h.
#ifndef NORVANE_CAPI_HPP
#define NORVANE_CAPI_HPP

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>

namespace norvane {

struct Decref {
    void operator()(PyObject* o) const noexcept { Py_DECREF(o); }
};
using Ref = std::unique_ptr<PyObject, Decref>;

// Runs body and turns a C++ exception into a Python one: none may cross into CPython.
template <class F>
auto shielded(F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return -1;
    }
}

inline void set_key_error(PyObject* key) {
    // A tuple given to PyErr_SetObject would become the exception's args.
    PyObject* args = PyTuple_Pack(1, key);
    if (args) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
}

// Binds fastcall arguments by parameter name: the first n_posonly are positional
// only, those from kwonly_from on keyword only. Unbound parameters stay null.
inline int bind_args(const char* fname, const char* const* params, Py_ssize_t n_params,
              Py_ssize_t n_posonly, Py_ssize_t kwonly_from, Py_ssize_t n_required,
              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    std::fill(out, out + n_params, nullptr);
    if (nargs > kwonly_from) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional argument%s (%zd given)",
                     fname, kwonly_from, kwonly_from == 1 ? "" : "s", nargs);
        return -1;
    }
    std::copy(args, args + nargs, out);
    Py_ssize_t n_kw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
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
        out[j] = args[nargs + k];
    }
    for (Py_ssize_t j = 0; j < n_required; ++j) {
        if (!out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)",
                         fname, params[j], j + 1);
            return -1;
        }
    }
    return 0;
}

inline int check_nargs(const char* fname, Py_ssize_t nargs, Py_ssize_t expected) {
    if (nargs == expected) return 0;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", fname, expected, nargs);
    return -1;
}

}  // namespace norvane

#endif  // NORVANE_CAPI_HPP
