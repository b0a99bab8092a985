// Conversions between DiGraph and the containers people already hold their
// graphs in: networkx graphs, pandas edge tables, scipy sparse matrices, and
// number columns of any integer or real dtype. Part of norvane.di_graph; needs
// Python.h first.
#ifndef NORVANE_GRAPH_CONVERT_HPP
#define NORVANE_GRAPH_CONVERT_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bulk_load.hpp"

namespace norvane {

// One 1-D column of numbers: a buffer of any integer or real format read through
// its stride (column slices of 2-D arrays work), or, for objects without a buffer
// (pandas Series, lists), what numpy.asarray makes of them.
class NumberColumn {
public:
    NumberColumn() = default;
    NumberColumn(const NumberColumn&) = delete;
    NumberColumn& operator=(const NumberColumn&) = delete;
    ~NumberColumn();

    // ids: integers that fit int64 (unsigned ones above 2**63 - 1 raise OverflowError);
    // else any real number format. 0, or -1 with a TypeError or ValueError naming `what`.
    int get(PyObject* object, const char* what, bool ids);

    Py_ssize_t size() const noexcept { return size_; }
    int64_t id_at(Py_ssize_t i) const noexcept;
    double weight_at(Py_ssize_t i) const noexcept;

private:
    enum class Kind : uint8_t { kSigned, kUnsigned, kFloat, kHalf, kLongDouble, kBool };
    const char* item(Py_ssize_t i) const noexcept { return static_cast<const char*>(view_.buf) + i * stride_; }

    Py_buffer view_{};
    bool held_ = false;
    PyObject* converted_ = nullptr;  // numpy.asarray(object) when the object had no buffer
    Py_ssize_t size_ = 0;
    Py_ssize_t stride_ = 0;
    Py_ssize_t itemsize_ = 0;
    Kind kind_ = Kind::kSigned;
};

// duplicates= of the bulk loaders: the last weight of a repeated edge wins (as
// add_edge does), or the weights are summed. -1 with a ValueError for another value.
enum class Duplicates { kLast, kSum };
int parse_duplicates(PyObject* value, Duplicates* out);

// Sums the weights of repeated (source, target) pairs into the first occurrence,
// one term at a time in input order, and drops the repeats, so that each pair
// keeps the list places of its first occurrence. Columns has source and target
// vectors of uint32 positions, a weight vector used when `weighted`, and
// resize(n, with_weights). Throws std::bad_alloc.
void sum_duplicate_pairs(std::vector<uint64_t>& first_of, size_t n_edges,
                         const uint32_t* source, const uint32_t* target);

template <class Columns>
void sum_duplicate_edges(Columns& edges) {
    const size_t n = edges.size();
    std::vector<uint64_t> first_of;  // per edge: index of its pair's first occurrence
    sum_duplicate_pairs(first_of, n, edges.source.data(), edges.target.data());
    bool repeats = false;
    for (size_t i = 0; i < n && !repeats; ++i) repeats = first_of[i] != i;
    if (!repeats) return;
    std::vector<double> weight(n);
    for (size_t i = 0; i < n; ++i) {
        double w = edges.weighted ? edges.weight[i] : 1.0;
        size_t first = size_t(first_of[i]);
        weight[first] = first == i ? w : weight[first] + w;
    }
    size_t kept = 0;
    bool weighted = false;
    for (size_t i = 0; i < n; ++i) {
        if (first_of[i] != i) continue;
        edges.source[kept] = edges.source[i];
        edges.target[kept] = edges.target[i];
        weight[kept] = weight[i];
        weighted = weighted || weight[i] != 1.0;
        ++kept;
    }
    edges.resize(kept, weighted);
    if (weighted) std::memcpy(edges.weight.data(), weight.data(), kept * sizeof(double));
}

// Defined in di_graph.cpp: a new graph made by cls() from distinct names (a list,
// borrowed; node i is names[i]) and edges by name position, taken over from edges.
PyObject* graph_from_columns(PyObject* cls, const char* fname, PyObject* names, EdgeColumns& edges,
                             Duplicates duplicates);
// The same from plain arrays (weights null: all 1.0).
PyObject* graph_from_positions(PyObject* cls, const char* fname, PyObject* names, const uint32_t* sources,
                               const uint32_t* targets, const double* weights, size_t n_edges,
                               Duplicates duplicates);

// The classmethods and methods defined in graph_convert.cpp.
PyObject* graph_from_networkx(PyObject* cls, PyObject* args, PyObject* kwds);
PyObject* graph_to_networkx(PyObject* self, PyObject* unused);
PyObject* graph_from_pandas_edgelist(PyObject* cls, PyObject* args, PyObject* kwds);
PyObject* graph_from_scipy_sparse(PyObject* cls, PyObject* args, PyObject* kwds);

extern const char graph_from_networkx_doc[];
extern const char graph_to_networkx_doc[];
extern const char graph_from_pandas_edgelist_doc[];
extern const char graph_from_scipy_sparse_doc[];

}  // namespace norvane

#endif  // NORVANE_GRAPH_CONVERT_HPP
