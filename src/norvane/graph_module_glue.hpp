// C-API helpers shared by the translation units of norvane.di_graph. Include
// after Python.h.
#ifndef NORVANE_GRAPH_MODULE_GLUE_HPP
#define NORVANE_GRAPH_MODULE_GLUE_HPP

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

}  // namespace norvane

#endif  // NORVANE_GRAPH_MODULE_GLUE_HPP
