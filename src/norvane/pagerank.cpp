/*
 * Makes an importable Python module with no methods, through multi-phase initialization.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include "di_graph.hpp"
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "pagerank", nullptr, 0, nullptr};
PyMODINIT_FUNC PyInit_pagerank(void) { return PyModuleDef_Init(&def); }
