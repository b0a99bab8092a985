// Conversions between DiGraph and the containers people already hold their
// graphs in: networkx graphs, pandas edge tables, scipy sparse matrices, and
// number columns of any integer or real dtype. Part of norvane.di_graph; needs
// Python.h first.
#ifndef NORVANE_GRAPH_CONVERT_HPP
#define NORVANE_GRAPH_CONVERT_HPP

#include <cstddef>
#include <cstdint>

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

// The classmethods and methods defined in graph_convert.cpp.
PyObject* graph_add_edges_from_arrays(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_from_arrays(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_from_networkx(PyObject* cls, PyObject* args, PyObject* kwds);
PyObject* graph_to_networkx(PyObject* self, PyObject* unused);
PyObject* graph_from_pandas_edgelist(PyObject* cls, PyObject* args, PyObject* kwds);
PyObject* graph_from_scipy_sparse(PyObject* cls, PyObject* args, PyObject* kwds);
PyObject* graph_from_arrow(PyObject* cls, PyObject* args, PyObject* kwds);
PyObject* graph_networkx_columns(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* graph_scores_dict(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

extern const char graph_from_networkx_doc[];
extern const char graph_to_networkx_doc[];
extern const char graph_from_pandas_edgelist_doc[];
extern const char graph_from_scipy_sparse_doc[];
extern const char graph_from_arrow_doc[];
extern const char graph_networkx_columns_doc[];
extern const char graph_scores_dict_doc[];

// TypeError naming the conversion for edges that are another library's graph or
// table (fname is the caller, for the message); 0 otherwise.
int refuse_foreign_edges(PyObject* edges, const char* fname);

}  // namespace norvane

#endif  // NORVANE_GRAPH_CONVERT_HPP
