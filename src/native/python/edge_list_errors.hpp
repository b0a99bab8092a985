// The exceptions the edge-list reader's failures become, for DiGraph.read_edgelist
// and CompactGraph.read_edgelist alike. Include after Python.h.
#ifndef NORVANE_EDGE_LIST_ERRORS_HPP
#define NORVANE_EDGE_LIST_ERRORS_HPP

#include <cerrno>

#include "capi.hpp"
#include "edge_list_reader.hpp"

namespace norvane {

// Raises what the reader reports about the file shown as path.
inline void raise_read_error(const edge_list::Error& error, PyObject* path) {
    using Kind = edge_list::Error::Kind;
    switch (error.kind) {
    case Kind::host:
        break;
    case Kind::line: {
        if (!error.has_token) {
            PyErr_Format(PyExc_ValueError, "%U, line %lld: %s", path, (long long)error.line, error.message.c_str());
            break;
        }
        const Py_ssize_t size = Py_ssize_t(error.token.size());
        Ref shown(error.token_as_bytes ? PyBytes_FromStringAndSize(error.token.data(), size)
                                       : PyUnicode_DecodeUTF8(error.token.data(), size, "backslashreplace"));
        if (shown) {
            PyErr_Format(PyExc_ValueError, "%U, line %lld: %s %R", path, (long long)error.line, error.message.c_str(),
                         shown.get());
        }
        break;
    }
    case Kind::system:
        errno = error.error_number;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        break;
    case Kind::gzip: {
        // One message naming the file once; strerror holds the rest of it, for
        // callers that add the name themselves.
        Ref exception(PyObject_CallFunction(PyExc_OSError, "N", PyUnicode_FromFormat("%U: %s", path,
                                                                                     error.message.c_str())));
        Ref reason(exception ? PyUnicode_FromString(error.message.c_str()) : nullptr);
        if (reason && PyObject_SetAttrString(exception.get(), "strerror", reason.get()) == 0) {
            PyErr_SetObject(PyExc_OSError, exception.get());
        }
        break;
    }
    case Kind::kind:
        PyErr_Format(PyExc_ValueError, "%U: %s", path, error.message.c_str());
        break;
    case Kind::none:
        PyErr_SetString(PyExc_SystemError, "edge-list reader failed without saying why");
        break;
    }
}

}  // namespace norvane

#endif  // NORVANE_EDGE_LIST_ERRORS_HPP
