// NativeFunction: a native callable that introspection takes for a Python
// function (__code__, __defaults__, __annotations__ and the rest), as
// norvane.pagerank publishes run_pagerank. Include after Python.h.
#ifndef NORVANE_NATIVE_FUNCTION_HPP
#define NORVANE_NATIVE_FUNCTION_HPP

namespace norvane {

// Makes the (defaults tuple, keyword defaults) pair behind __defaults__ and
// __kwdefaults__; a new reference, or null with an exception set.
using DefaultsBuilder = PyObject* (*)(PyObject* function);

struct NativeFunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyMethodDef* method;        // METH_FASTCALL | METH_KEYWORDS; the function is its first argument
    PyObject* name;             // made from method->ml_name on first read
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;              // made from method->ml_doc on first read
    PyObject* dict;             // made on first read
    PyObject* globals;
    PyObject* code;
    PyObject* annotations;
    PyObject* defaults_tuple;   // cache of __defaults__; null until built or set
    PyObject* kwdefaults;       // cache of __kwdefaults__; null until built or set
    PyObject* weakreflist;
    DefaultsBuilder defaults_builder;
    PyObject* defaults_record[1];  // the one object default, read by every call
};

// What a new function is made of; the objects are borrowed and the function
// takes its own references.
struct NativeFunctionParts {
    PyMethodDef* method;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* globals;
    PyObject* code;
    PyObject* annotations;
    PyObject* default_object;
    DefaultsBuilder defaults_builder;
};

// Makes the type ready (a later call finds it so): 0, or -1 with an exception set.
int ready_native_function_type();

// A new function of the ready type, or null with an exception set.
PyObject* native_function_new(const NativeFunctionParts& parts);

}  // namespace norvane

#endif  // NORVANE_NATIVE_FUNCTION_HPP
