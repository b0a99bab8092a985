// Building a graph from columns: the edges of a bulk load as columns of name
// positions (EdgeColumns) and the names they refer to. The one path from
// columns into a graph, for the array loaders, the edge-list reader and the
// conversions. Private to norvane.di_graph; include after Python.h.
#ifndef NORVANE_GRAPH_COLUMNS_HPP
#define NORVANE_GRAPH_COLUMNS_HPP

#include <vector>

#include "bulk_load.hpp"
#include "capi.hpp"
#include "di_graph.hpp"

namespace norvane {

// duplicates= of the bulk loaders: the last weight of a repeated edge wins (as
// add_edge does), or the weights are summed. -1 with a ValueError for another value.
enum class Duplicates { kLast, kSum };
int parse_duplicates(PyObject* value, Duplicates* out);

// Adds a bulk load to a graph whose change guard the caller holds. names are its
// distinct names (pairwise unequal) in order of first appearance, and the edges
// refer to them by that position; both are taken over.
int commit_positions(DiGraphObject* self, std::vector<Ref>& names, EdgeColumns& edges);

// A new graph made by cls() from distinct names and the edges by name position,
// both taken over.
PyObject* graph_from_columns(PyObject* cls, const char* fname, std::vector<Ref>& names, EdgeColumns& edges,
                             Duplicates duplicates);

// The same from names that are only checked to be distinct (a list, borrowed;
// node i is names[i]), with every position checked to name one of them.
PyObject* graph_from_named_columns(PyObject* cls, const char* fname, PyObject* names, EdgeColumns& edges,
                                   Duplicates duplicates);

// norvane.di_graph._from_positions(cls, fname, names, sources, targets, weights,
// duplicates): graph_from_named_columns() of uint32 and float64 buffers, for the
// conversions that norvane._convert prepares.
PyObject* graph_from_positions(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
extern const char graph_from_positions_doc[];

}  // namespace norvane

#endif  // NORVANE_GRAPH_COLUMNS_HPP
