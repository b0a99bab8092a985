// NativeFunction: a native callable that introspection takes for a function.
// Calls arrive by vectorcall; the call slot is CPython's PyVectorcall_Call,
// which turns an argument tuple and keyword dict into the same call.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "native_function.hpp"

namespace norvane {
namespace {

// Leaves the object usable: method, vectorcall and defaults_builder are untouched, and the getters
// below accept null fields by rebuilding the value, falling back to another or returning None.
int function_clear(PyObject* self) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    Py_CLEAR(func->name);
    Py_CLEAR(func->qualname);
    Py_CLEAR(func->module_name);
    Py_CLEAR(func->doc);
    Py_CLEAR(func->dict);
    Py_CLEAR(func->globals);
    Py_CLEAR(func->code);
    Py_CLEAR(func->annotations);
    Py_CLEAR(func->defaults_tuple);
    Py_CLEAR(func->kwdefaults);
    // The defaults record is kept, so that a call reaching a cleared function
    // still binds; run_pagerank's holds an int, which cannot be part of a cycle.
    return 0;
}

// Must list each reference the object owns, including defaults_record[0], which function_clear
// does not drop. A reference left out would look to the collector like one held from outside, and
// a cycle through it would not be freed.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    Py_VISIT(func->name);
    Py_VISIT(func->qualname);
    Py_VISIT(func->module_name);
    Py_VISIT(func->doc);
    Py_VISIT(func->dict);
    Py_VISIT(func->globals);
    Py_VISIT(func->code);
    Py_VISIT(func->annotations);
    Py_VISIT(func->defaults_tuple);
    Py_VISIT(func->kwdefaults);
    Py_VISIT(func->defaults_record[0]);
    return 0;
}

// The type is static, so there is no type reference to drop here.
void function_dealloc(PyObject* self) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the fields are still intact, because their callbacks can
    // run Python code. Only then are the fields dropped, ending with the defaults record that
    // function_clear keeps.
    if (func->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(func->defaults_record[0]);
    Py_TYPE(self)->tp_free(self);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(callable);
    PyMethodDef* method = func->method;
    // Both flags are required, since METH_FASTCALL alone means a signature without kwnames. With
    // METH_FASTCALL as 0x80 and METH_KEYWORDS as 0x02 the masked value must be 0x82; a method with
    // only the first gives 0x80 and is refused.
    if (method == nullptr || (method->ml_flags & (METH_FASTCALL | METH_KEYWORDS)) !=
                                 (METH_FASTCALL | METH_KEYWORDS)) {
        PyErr_SetString(PyExc_SystemError, "native function has no entry routine");
        return nullptr;
    }
    auto entry = reinterpret_cast<PyCFunctionFastWithKeywords>(
        reinterpret_cast<void (*)(void)>(method->ml_meth));
    // The entry gets the function object itself as its first argument, which lets it reach the
    // defaults record. PyVectorcall_NARGS strips the flag bit that callers may set in nargsf,
    // leaving the plain count.
    return entry(callable, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// native_function_new leaves name null, so the first read makes the string from the method table
// and caches it. A null field means not built yet, and an assigned name is returned as it is.
PyObject* function_get_name(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (func->name == nullptr) {
        func->name = PyUnicode_InternFromString(func->method != nullptr ? func->method->ml_name : "");
        if (func->name == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(func->name);
}

// __name__ and __qualname__ take only strings and cannot be deleted.
struct NameField {
    // A pointer to member, so that one setter serves both attributes; the getset table passes the
    // matching record as its closure.
    PyObject* NativeFunctionObject::*field;
    const char* type_error;
};

NameField name_field = {&NativeFunctionObject::name, "__name__ must be set to a string object"};
NameField qualname_field = {&NativeFunctionObject::qualname, "__qualname__ must be set to a string object"};

int function_set_name(PyObject* self, PyObject* value, void* closure) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    const NameField* which = static_cast<NameField*>(closure);
    // A null value is how CPython signals deletion, which is refused with the same error as a
    // value that is not a string.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, which->type_error);
        return -1;
    }
    // Py_XSETREF stores the new value before it drops the old one, so code run by that drop finds
    // a valid field.
    Py_XSETREF(func->*(which->field), Py_NewRef(value));
    return 0;
}

PyObject* function_get_qualname(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    // Falls back to __name__ when no qualified name is held. function_repr and function_reduce go
    // through here and so get the same fallback.
    if (func->qualname == nullptr) {
        return function_get_name(self, nullptr);
    }
    return Py_NewRef(func->qualname);
}

PyObject* function_get_doc(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    // Null means not built yet, while None is a result that is cached like a text. The table's doc
    // string is passed on whole, with any signature line it starts with.
    if (func->doc == nullptr) {
        if (func->method != nullptr && func->method->ml_doc != nullptr) {
            func->doc = PyUnicode_FromString(func->method->ml_doc);
            if (func->doc == nullptr) {
                return nullptr;
            }
        } else {
            func->doc = Py_NewRef(Py_None);
        }
    }
    return Py_NewRef(func->doc);
}

// __doc__ and __module__ take any object. Deleting one stores None, so a later
// read of __doc__ does not bring the built-in text back.
int function_set_any(PyObject* self, PyObject* value, void* closure) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    // A pointer to member cannot be converted to void*, so the closure is the address of a
    // variable holding one, and it is read back through that address.
    PyObject* NativeFunctionObject::*field = *static_cast<PyObject* NativeFunctionObject::**>(closure);
    Py_XSETREF(func->*field, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

// These variables need static storage, because the getset table keeps their addresses for as long
// as the type exists.
PyObject* NativeFunctionObject::*doc_field = &NativeFunctionObject::doc;
PyObject* NativeFunctionObject::*module_field = &NativeFunctionObject::module_name;

PyObject* function_get_module(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    return Py_NewRef(func->module_name != nullptr ? func->module_name : Py_None);
}

PyObject* function_get_globals(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    return Py_NewRef(func->globals != nullptr ? func->globals : Py_None);
}

PyObject* function_get_closure(PyObject*, void*) { return Py_NewRef(Py_None); }

PyObject* function_get_code(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    return Py_NewRef(func->code != nullptr ? func->code : Py_None);
}

// Runs the defaults builder; its pair becomes both caches, so a value assigned
// to the other attribute before this first build is replaced.
int function_build_defaults(NativeFunctionObject* func) {
    // Without a builder both caches become None, so after any successful call neither is null;
    // function_get_defaults relies on that when it takes a reference.
    if (func->defaults_builder == nullptr) {
        Py_XSETREF(func->defaults_tuple, Py_NewRef(Py_None));
        Py_XSETREF(func->kwdefaults, Py_NewRef(Py_None));
        return 0;
    }
    PyObject* pair = func->defaults_builder(reinterpret_cast<PyObject*>(func));
    if (pair == nullptr) {
        return -1;
    }
    // The builder must return a tuple of at least two items, as PyTuple_GET_ITEM checks neither
    // type nor size. The items are borrowed from the pair, so each gets its own reference before
    // the pair is dropped.
    Py_XSETREF(func->defaults_tuple, Py_NewRef(PyTuple_GET_ITEM(pair, 0)));
    Py_XSETREF(func->kwdefaults, Py_NewRef(PyTuple_GET_ITEM(pair, 1)));
    Py_DECREF(pair);
    return 0;
}

// Returns -1 when the warning filters turn the warning into an exception, and the caller then has
// to give up the assignment.
int warn_defaults_assignment(const char* attribute) {
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "changes to %s do not affect the values used in calls", attribute);
}

// __defaults__ and __kwdefaults__: built by the defaults builder on first
// read; an assignment of the right type is kept, with a warning that calls
// go on using the real defaults.
struct DefaultsField {
    PyObject* NativeFunctionObject::*field;
    const char* name;
    int (*type_check)(PyObject*);
    const char* type_error;
};

// Plain functions around the CPython checks, which may be macros and so have no address to store
// in DefaultsField. Subclasses of tuple and dict pass.
int is_tuple(PyObject* value) { return PyTuple_Check(value); }
int is_dict(PyObject* value) { return PyDict_Check(value); }

DefaultsField defaults_field = {&NativeFunctionObject::defaults_tuple, "__defaults__", is_tuple,
                                "__defaults__ must be set to a tuple object"};
DefaultsField kwdefaults_field = {&NativeFunctionObject::kwdefaults, "__kwdefaults__", is_dict,
                                  "__kwdefaults__ must be set to a dict object"};

PyObject* function_get_defaults(PyObject* self, void* closure) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    PyObject* NativeFunctionObject::*field = static_cast<DefaultsField*>(closure)->field;
    // Only a null field starts a build. An assigned None is not null, so it is returned and does
    // not bring the real defaults back.
    if (func->*field == nullptr && function_build_defaults(func) < 0) {
        return nullptr;
    }
    return Py_NewRef(func->*field);
}

int function_set_defaults(PyObject* self, PyObject* value, void* closure) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    const DefaultsField* which = static_cast<DefaultsField*>(closure);
    // Deletion is treated as an assignment of None, and None passes without the type check. Both
    // still go through the warning below.
    if (value == nullptr) {
        value = Py_None;
    }
    if (value != Py_None && !which->type_check(value)) {
        PyErr_SetString(PyExc_TypeError, which->type_error);
        return -1;
    }
    // The warning comes before the store, so if it is raised as an error the attribute keeps its
    // old value.
    if (warn_defaults_assignment(which->name) < 0) {
        return -1;
    }
    Py_XSETREF(func->*(which->field), Py_NewRef(value));
    return 0;
}

// The empty dict is created on first need and cached, so entries a caller adds to the returned
// dict are there on the next read.
PyObject* function_get_annotations(PyObject* self, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    if (func->annotations == nullptr) {
        func->annotations = PyDict_New();
        if (func->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(func->annotations);
}

int function_set_annotations(PyObject* self, PyObject* value, void*) {
    auto* func = reinterpret_cast<NativeFunctionObject*>(self);
    // Assigning None and deleting both leave the field null, so the next read returns a new empty
    // dict and not None. Py_XNewRef below is needed because value can be null.
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(func->annotations, Py_XNewRef(value));
    return 0;
}

// The func_ names are the Python 2 spellings. They share getters, setters and closures with the
// dunder names, so a value set through one is seen through the other. Entries with a null setter
// are read-only.
PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, &name_field},
    {"__qualname__", function_get_qualname, function_set_name, nullptr, &qualname_field},
    {"__doc__", function_get_doc, function_set_any, nullptr, &doc_field},
    {"__module__", function_get_module, function_set_any, nullptr, &module_field},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__globals__", function_get_globals, nullptr, nullptr, nullptr},
    {"__closure__", function_get_closure, nullptr, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, &defaults_field},
    {"__kwdefaults__", function_get_defaults, function_set_defaults, nullptr, &kwdefaults_field},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"func_doc", function_get_doc, function_set_any, nullptr, &doc_field},
    {"func_name", function_get_name, function_set_name, nullptr, &name_field},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_globals", function_get_globals, nullptr, nullptr, nullptr},
    {"func_closure", function_get_closure, nullptr, nullptr, nullptr},
    {"func_code", function_get_code, nullptr, nullptr, nullptr},
    {"func_defaults", function_get_defaults, function_set_defaults, nullptr, &defaults_field},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* function_repr(PyObject* self) {
    PyObject* qualname = function_get_qualname(self, nullptr);
    if (qualname == nullptr) {
        return nullptr;
    }
    // %U needs a real string object. The setters refuse anything else, and native_function_new
    // trusts its caller to pass one.
    PyObject* repr = PyUnicode_FromFormat("<function %U at %p>", qualname, self);
    Py_DECREF(qualname);
    return repr;
}

// Pickled by reference: the qualified name, looked up in __module__.
PyObject* function_reduce(PyObject* self, PyObject*) { return function_get_qualname(self, nullptr); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Access through the class gives the function itself, access through an instance a bound method.
// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter skip that method object and pass the instance
// as first argument, so binding must mean nothing more than this.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// A static type, as CPython's own function type is: the type's __module__ then
// comes from its dotted name, where a heap type would find the instances'
// __module__ descriptor in its dict. Instances come only from
// native_function_new; a subclass can be declared but, like the type itself,
// not instantiated, so no function exists without its entry. Slots not named
// are zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject function_type_object = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "norvane.pagerank.NativeFunction",
    .tp_basicsize = sizeof(NativeFunctionObject),
    .tp_itemsize = 0,
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(NativeFunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(NativeFunctionObject, weakreflist),
    .tp_methods = function_methods,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(NativeFunctionObject, dict),
};
#pragma GCC diagnostic pop

}  // namespace

// Has to succeed before the first native_function_new: PyType_Ready fills in the inherited slots,
// among them the tp_alloc used there. Returns 0, or -1 with an exception set.
int ready_native_function_type() { return PyType_Ready(&function_type_object); }

PyObject* native_function_new(const NativeFunctionParts& parts) {
    PyTypeObject* type = &function_type_object;
    // Calling tp_alloc directly works although the type forbids instantiation from Python. The
    // memory comes zero-filled, so name, doc, the dict, the weak reference list and both defaults
    // caches start as null and are filled when needed.
    auto* func = reinterpret_cast<NativeFunctionObject*>(type->tp_alloc(type, 0));
    if (func == nullptr) {
        return nullptr;
    }
    // The call protocol reads this pointer from the instance at tp_vectorcall_offset, so it must
    // be set before the function is handed out.
    func->vectorcall = function_vectorcall;
    // Stored as a plain pointer without ownership, so the method table entry must outlive the
    // function.
    func->method = parts.method;
    // Py_NewRef does not accept null, so the object members of parts read here must all be set.
    // The function takes its own references and the caller keeps those it had.
    func->qualname = Py_NewRef(parts.qualname);
    func->module_name = Py_NewRef(parts.module_name);
    func->globals = Py_NewRef(parts.globals);
    func->code = Py_NewRef(parts.code);
    func->annotations = Py_NewRef(parts.annotations);
    func->defaults_record[0] = Py_NewRef(parts.default_object);
    func->defaults_builder = parts.defaults_builder;
    return reinterpret_cast<PyObject*>(func);
}

}  // namespace norvane
