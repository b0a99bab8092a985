// DiGraph.read_edgelist: the Python side of the core's edge-list reader (its
// Host) and the mapping of its errors to exceptions.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "capi.hpp"
#include "edge_list_errors.hpp"
#include "edge_list_reader.hpp"
#include "graph_columns.hpp"
#include "graph_module.hpp"

namespace norvane {
namespace {

// The Python side of reading an edge list: the name objects, int() and float()
// for the spellings the reader leaves to them, and signals.
class EdgeListHost final : public edge_list::Host {
public:
    // Strong references to the name objects, each pushed at the end as its node is first handed
    // over, so an index here is the node's position. Reordering or dropping an entry would detach
    // names from the edges that graph_read_edgelist passes on beside them.
    std::vector<Ref> names;

    // Two outcomes are kept apart here. Bytes that are not UTF-8 clear the exception and give
    // invalid, so the reader can report the line itself. Any other error, such as running out of
    // memory, gives failed and leaves the exception set, which raise_read_error then lets through
    // unchanged.
    edge_list::Verdict add_text_name(std::string_view token) override {
        Ref name(PyUnicode_DecodeUTF8(token.data(), Py_ssize_t(token.size()), "strict"));
        if (!name) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return edge_list::Verdict::failed;
            PyErr_Clear();
            return edge_list::Verdict::invalid;
        }
        names.push_back(std::move(name));
        return edge_list::Verdict::ok;
    }

    edge_list::Verdict add_int_name(int64_t value) override {
        Ref name(PyLong_FromLongLong(value));
        if (!name) return edge_list::Verdict::failed;
        names.push_back(std::move(name));
        return edge_list::Verdict::ok;
    }

    // int() also takes underscores, non-ASCII digits and values beyond 64 bits.
    edge_list::Verdict odd_int_name(std::string_view token, int64_t fresh, int64_t* value,
                                    int64_t* position) override {
        // A failed decode leaves text null, which skips the int() call, so one test of number
        // below covers both steps with the first error still set.
        Ref text(PyUnicode_DecodeUTF8(token.data(), Py_ssize_t(token.size()), "strict"));
        Ref number(text ? PyLong_FromUnicodeObject(text.get(), 10) : nullptr);
        if (!number) return invalid_if(PyExc_ValueError);
        int overflow;
        // number is a real int, so this call cannot raise and overflow alone tells whether small
        // holds the value.
        long long small = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
        // A value that fits in 64 bits adds no name here: position -1 tells the caller to go by
        // *value. The token 1_000 gives value 1000, the same as a plain 1000, so both spellings
        // can end up as one node.
        if (!overflow) {
            *value = small;
            *position = -1;
            return edge_list::Verdict::ok;
        }
        // Made only when the first oversized int turns up. Keys compare as ints, so
        // 9223372036854775808 and 9_223_372_036_854_775_808 find the same entry and share one
        // position.
        if (!big_positions_) {
            big_positions_.reset(PyDict_New());
            if (!big_positions_) return edge_list::Verdict::failed;
        }
        PyObject* known;
        // Returns 1 with a new reference in known, 0 when the key is missing and -1 with an
        // exception set. Only the first case owes a decref.
        int found = PyDict_GetItemRef(big_positions_.get(), number.get(), &known);
        if (found < 0) return edge_list::Verdict::failed;
        if (found) {
            *position = PyLong_AsLongLong(known);
            Py_DECREF(known);
            return edge_list::Verdict::ok;
        }
        // The dict takes its own reference to number before the move below empties it, so these
        // two steps cannot be swapped.
        Ref stored(PyLong_FromLongLong(fresh));
        if (!stored || PyDict_SetItem(big_positions_.get(), number.get(), stored.get()) < 0) {
            return edge_list::Verdict::failed;
        }
        // The name lands at the end of names while the caller is told fresh, so the two agree only
        // if fresh equals names.size() at the time of the call.
        names.push_back(std::move(number));
        *position = fresh;
        return edge_list::Verdict::ok;
    }

    edge_list::Verdict parse_weight(std::string_view token, double* weight) override {
        // PyOS_string_to_double is what float() uses, so the values agree bit for bit.
        if (token.size() < 64 && token.find('\0') == std::string_view::npos) {
            char text[64];
            std::memcpy(text, token.data(), token.size());
            text[token.size()] = '\0';
            // The null end pointer demands that the whole text is a number. The null overflow
            // exception makes 1e999 come back as infinity instead of raising, as float() does.
            double value = PyOS_string_to_double(text, nullptr, nullptr);
            // -1.0 is both the error mark and a valid weight, so only a pending exception tells
            // them apart.
            if (!(value == -1.0 && PyErr_Occurred())) {
                *weight = value;
                return edge_list::Verdict::ok;
            }
            // A ValueError means only that the plain parser refused the spelling, so the token
            // gets a second try below: 1_0.5 fails here and then becomes 10.5. Any other exception
            // ends the read.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return edge_list::Verdict::failed;
            PyErr_Clear();
        }
        // float() also takes underscores, surrounding Unicode spaces and non-ASCII digits.
        Ref text(PyUnicode_DecodeUTF8(token.data(), Py_ssize_t(token.size()), "strict"));
        Ref number(text ? PyFloat_FromString(text.get()) : nullptr);
        if (!number) return invalid_if(PyExc_ValueError);
        *weight = PyFloat_AS_DOUBLE(number.get());
        return edge_list::Verdict::ok;
    }

    // Detaches the thread state so other Python threads can run. Until reacquire() no method of
    // this class that touches Python objects may be called, and the two calls must come in pairs
    // on the same thread.
    void release() noexcept override { thread_ = PyEval_SaveThread(); }
    void reacquire() noexcept override { PyEval_RestoreThread(thread_); }
    // Runs the Python signal handlers: Ctrl-C stops a long read.
    bool poll() override { return PyErr_CheckSignals() == 0; }

    // The caller's progress(done, total); total is None for a pipe.
    PyObject* progress_callback = nullptr;  // borrowed from the call's arguments
    // Needs the thread state attached, and progress_callback set, since it is called without a
    // null test. False means an exception is set, either from making the arguments or from the
    // callback itself.
    bool progress(uint64_t done, int64_t total) override {
        Ref shown_done(PyLong_FromUnsignedLongLong(done));
        // A negative total stands for an unknown size and is shown to the callback as None.
        Ref shown_total(total < 0 ? Py_NewRef(Py_None) : PyLong_FromLongLong(total));
        if (!shown_done || !shown_total) return false;
        PyObject* call_args[] = {shown_done.get(), shown_total.get()};
        // The callback's return value is dropped; only a null result, meaning it raised, counts.
        Ref result(PyObject_Vectorcall(progress_callback, call_args, 2, nullptr));
        return bool(result);
    }

private:
    // Invalid text (the reader names the line) for `expected`, a failure otherwise.
    static edge_list::Verdict invalid_if(PyObject* expected) {
        // Call only with an exception set. One that does not match stays set for the caller of
        // read_edgelist; a match is cleared, because the reader makes its own message for invalid
        // text.
        if (!PyErr_ExceptionMatches(expected) && !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            return edge_list::Verdict::failed;
        }
        PyErr_Clear();
        return edge_list::Verdict::invalid;
    }

    Ref big_positions_;  // ints beyond 64 bits -> position
    // Holds the state saved by release() and is meaningful only until the matching reacquire().
    PyThreadState* thread_ = nullptr;
};

// The UTF-8 text of an optional str argument; false with an exception set.
bool text_argument(PyObject* value, const char* what, std::string* out) {
    // None succeeds without touching *out, so the option keeps whatever value the caller gave it
    // beforehand.
    if (value == Py_None) return true;
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str or None, not %.200s", what, Py_TYPE(value)->tp_name);
        return false;
    }
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    // Fails for a str that has no UTF-8 form, such as one with a lone surrogate; the exception is
    // already set.
    if (!text) return false;
    if (size == 0) {
        PyErr_Format(PyExc_ValueError, "%s must not be empty", what);
        return false;
    }
    // The text belongs to the str object, so it is copied for use beyond the argument's lifetime.
    out->assign(text, size_t(size));
    return true;
}

// A column given as a position (an int >= 0) or a header name (a str); false
// with an exception set.
bool column_argument(PyObject* value, const char* what, edge_list::Column* out) {
    // A str is taken as a header name even if it looks like a number: '2' means the column called
    // 2, while 2 means the third column.
    if (PyUnicode_Check(value)) {
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        if (!text) return false;
        if (size == 0) {
            PyErr_Format(PyExc_ValueError, "%s must not be empty", what);
            return false;
        }
        out->position = edge_list::Column::kByName;
        out->name.assign(text, size_t(size));
        return true;
    }
    // bool is a subclass of int, so without the second test True would quietly choose column 1.
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a column name (str) or position (int), not %.200s", what,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    int overflow;
    long long position = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (position == -1 && PyErr_Occurred()) return false;
    // An int beyond 64 bits sets overflow without an exception, so it is refused here with the
    // same ValueError as a negative position.
    if (overflow || position < 0 || position > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "%s must be a position from 0, not %R", what, value);
        return false;
    }
    out->position = position;
    return true;
}

// What a file's name says of it: "parquet" and "arrow" files are tables, and a
// text file named .csv or .tsv (.gz too) is one with a comma or a tab.
enum class NameKind { text, csv, tsv, parquet, arrow };

// Compares endings without regard to ASCII case, so each suffix passed to ends must be lower case.
// Table endings are tested before .gz is removed: Edges.CSV.gz becomes csv, while a.parquet.gz is
// text.
NameKind kind_of_name(std::string_view path) {
    auto ends = [&](std::string_view suffix) {
        if (path.size() < suffix.size()) return false;
        for (size_t i = 0; i < suffix.size(); ++i) {
            char c = path[path.size() - suffix.size() + i];
            if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != suffix[i]) return false;
        }
        return true;
    };
    if (ends(".parquet") || ends(".pq")) return NameKind::parquet;
    if (ends(".feather") || ends(".arrow") || ends(".arrows") || ends(".ipc")) return NameKind::arrow;
    if (ends(".gz")) path.remove_suffix(3);
    if (ends(".csv")) return NameKind::csv;
    if (ends(".tsv")) return NameKind::tsv;
    return NameKind::text;
}

// The table file's graph, read by pyarrow in norvane._tables.
PyObject* read_table(PyObject* cls, PyObject* path, const char* kind, PyObject* nodetype, PyObject* source,
                     PyObject* target, PyObject* weight, PyObject* progress) {
    // Imported at the time of the call, so text files can be read without loading this module.
    Ref module(PyImport_ImportModule("norvane._tables"));
    if (!module) return nullptr;
    // An omitted weight is passed as Ellipsis because None already has a meaning of its own, every
    // edge weighing 1.0. The other omitted arguments can share None.
    return PyObject_CallMethod(module.get(), "read_table", "OOsOOOOO", cls, path, kind, nodetype ? nodetype : Py_None,
                               source ? source : Py_None, target ? target : Py_None, weight ? weight : Py_Ellipsis,
                               progress ? progress : Py_None);
}

// Seconds between two calls of read_edgelist()'s progress callback.
constexpr double kProgressInterval = 0.1;

}  // namespace

// No text signature: inspect cannot show a type (str) as a default.
const char graph_read_edgelist_doc[] =
    "read_edgelist(path, *, nodetype=str, comments='#', delimiter=<by name>, header=None,\n"
    "              source=0, target=1, weight=<the third of three>, quotechar='\"',\n"
    "              format=None, progress=None)\n\n"
    "A new graph, made by cls(), with the edges of an edge-list file: one\n"
    "`u v` or `u v weight` line per edge, as in SNAP's files, or a CSV/TSV\n"
    "file, or a Parquet or Arrow IPC (Feather) table.\n\n"
    "path is a str, bytes or os.PathLike (a FIFO or /dev/stdin too); input\n"
    "that starts with the gzip magic bytes is decompressed, whatever its\n"
    "name. Text from comments (None: no comments) to the end of\n"
    "the line is ignored, and so are blank lines. Fields are split on runs\n"
    "of ASCII whitespace, or on delimiter and then stripped of whitespace.\n"
    "delimiter defaults to ',' for a name ending in .csv, to a tab for .tsv\n"
    "(.csv.gz, .tsv.gz too), and to runs of whitespace otherwise; None is\n"
    "whitespace. With a delimiter, fields follow RFC 4180: a field that starts\n"
    "with quotechar (None: no quoting) ends at the next one that is not\n"
    "doubled, and may hold delimiters, comment text and line feeds.\n"
    "LF and CRLF line ends and a missing final newline are accepted.\n\n"
    "header=True: the first record (blank and comment lines skipped) names\n"
    "the columns; False: every record is an edge. None: for .csv and .tsv\n"
    "names the first record is a header, as pandas takes it, unless all its\n"
    "fields are numbers; for other names there is none, and a first record\n"
    "whose fields are not numbers while every later record's ids are raises\n"
    "ValueError naming its line (pass header=True or False to say which).\n"
    "source and target choose the columns of the names and weight that of\n"
    "the weights, by position from 0 or by a header's name; weight=None\n"
    "weighs every edge 1.0. By default a record has 2 or 3 fields, the third\n"
    "being the weight; with a header every record has the header's fields,\n"
    "and the weight is the third column of a three-column header.\n\n"
    "nodetype is str (names decoded from UTF-8) or int (parsed as by\n"
    "int()); a weight is parsed as by float() and defaults to 1.0. Nodes\n"
    "and edges are added in file order, as by add_edge(): a repeated edge\n"
    "replaces the weight.\n\n"
    "format is 'text', 'parquet' or 'arrow'; None: 'parquet' for names ending\n"
    "in .parquet or .pq, 'arrow' for .feather, .arrow, .arrows and .ipc, and\n"
    "'text' otherwise. Tables are read by pyarrow (an optional dependency)\n"
    "straight into columns; source, target and weight choose their columns\n"
    "as with a header, the names keep the column's type unless nodetype is\n"
    "given, and the text options do not apply.\n\n"
    "A line with the wrong number of fields, with a bad name or weight, or\n"
    "longer than 64 MiB raises ValueError naming the file and the line; a\n"
    "file that is not text (Parquet, Arrow, zip, binary data) ValueError\n"
    "saying what it looks like; a missing file FileNotFoundError; damaged\n"
    "gzip data OSError.\n\n"
    "progress, if given, is called as progress(done, total) with the bytes\n"
    "of the file read so far (compressed bytes for gzip) and its size, None\n"
    "for a pipe: once the file is open, about every 0.1 s while it is read,\n"
    "and once when all of it is read (then done == total for a file),\n"
    "before the graph is built. An exception it raises stops the read and\n"
    "propagates; no graph is made.";

// Checks all options first, then settles the path and format, and only then opens anything. The
// text options are therefore checked for table files too: comments=5 raises TypeError even for a
// .parquet name.
PyObject* graph_read_edgelist(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The order here fixes the indices used below: arg[4] is progress, arg[8] weight, arg[10]
    // format. Moving a name means changing each use of its index. An argument left out shows up as
    // null in arg, which is distinct from a passed None.
    static const char* const params[] = {"path",   "nodetype", "comments", "delimiter", "progress", "header",
                                         "source", "target",   "weight",   "quotechar", "format"};
    constexpr Py_ssize_t n_params = sizeof params / sizeof params[0];
    PyObject* arg[n_params];
    if (bind_args("read_edgelist", params, n_params, 0, 1, 1, args, nargs, kwnames, arg) < 0) return nullptr;
    return shielded([&]() -> PyObject* {
        edge_list::Format format;
        PyObject* nodetype = arg[1] ? arg[1] : reinterpret_cast<PyObject*>(&PyUnicode_Type);
        // Types are compared by identity, so subclasses such as bool are refused, and so is an
        // explicit None.
        if (nodetype == reinterpret_cast<PyObject*>(&PyLong_Type)) {
            format.int_names = true;
        } else if (nodetype != reinterpret_cast<PyObject*>(&PyUnicode_Type)) {
            PyErr_Format(PyExc_ValueError, "nodetype must be str or int, not %R", nodetype);
            return nullptr;
        }
        if (!arg[2]) {
            format.comments = "#";
        } else if (!text_argument(arg[2], "comments", &format.comments)) {
            return nullptr;
        }
        if (arg[3] && !text_argument(arg[3], "delimiter", &format.delimiter)) return nullptr;
        // Null and None both end up as null here, so later code has one test for no callback.
        PyObject* progress = arg[4] == Py_None ? nullptr : arg[4];
        if (progress && !PyCallable_Check(progress)) {
            PyErr_Format(PyExc_TypeError, "progress must be callable or None, not %.200s", Py_TYPE(progress)->tp_name);
            return nullptr;
        }
        PyObject* header = arg[5] ? arg[5] : Py_None;
        if (header != Py_None && !PyBool_Check(header)) {
            PyErr_Format(PyExc_TypeError, "header must be True, False or None, not %.200s", Py_TYPE(header)->tp_name);
            return nullptr;
        }
        // Left out, a column keeps the default in format. None is not accepted for these two:
        // source=None raises TypeError, unlike weight=None.
        if ((arg[6] && !column_argument(arg[6], "source", &format.source)) ||
            (arg[7] && !column_argument(arg[7], "target", &format.target))) {
            return nullptr;
        }
        // Three cases: None turns the weight column off, null leaves the default choice to the
        // reader, and anything else must name a column.
        if (arg[8] == Py_None) {
            format.weight.position = edge_list::Column::kNone;
        } else if (arg[8] && !column_argument(arg[8], "weight", &format.weight)) {
            return nullptr;
        }
        format.quote = '"';
        // Zero stands for no quoting, and also switches off the clash test against the delimiter
        // further down.
        if (arg[9] == Py_None) {
            format.quote = 0;
        } else if (arg[9]) {
            // The length test must come before the character reads, which need index 0 to exist.
            // The bounds keep the character within one byte and refuse spaces, tabs and other
            // control characters below them.
            if (!PyUnicode_Check(arg[9]) || PyUnicode_GET_LENGTH(arg[9]) != 1 ||
                PyUnicode_READ_CHAR(arg[9], 0) >= 0x80 || PyUnicode_READ_CHAR(arg[9], 0) <= ' ') {
                PyErr_Format(PyExc_ValueError, "quotechar must be one printable ASCII character or None, not %R",
                             arg[9]);
                return nullptr;
            }
            format.quote = char(PyUnicode_READ_CHAR(arg[9], 0));
        }

        PyObject* converted = nullptr;
        // Accepts str, bytes and os.PathLike, and refuses an embedded NUL, so the C string given
        // to read_path later is the whole path. It may run the caller's __fspath__.
        if (!PyUnicode_FSConverter(arg[0], &converted)) return nullptr;
        Ref path(converted);
        // A view into the bytes object owned by path, valid as long as path lives.
        std::string_view path_bytes(PyBytes_AS_STRING(converted), size_t(PyBytes_GET_SIZE(converted)));
        // Messages need a str for %U. This decoding keeps bytes that do not decode as surrogates,
        // so an oddly named file can still be reported.
        Ref shown_path(PyUnicode_DecodeFSDefaultAndSize(path_bytes.data(), Py_ssize_t(path_bytes.size())));
        if (!shown_path) return nullptr;

        NameKind name_kind = kind_of_name(path_bytes);
        const char* table = name_kind == NameKind::parquet ? "parquet" : name_kind == NameKind::arrow ? "arrow"
                                                                                                       : nullptr;
        if (arg[10] && arg[10] != Py_None) {
            // An explicit format overrides the name, so the guess is dropped first: format='text'
            // with x.parquet leaves table null and goes on to the text reader.
            table = nullptr;
            if (PyUnicode_Check(arg[10]) && PyUnicode_CompareWithASCIIString(arg[10], "parquet") == 0) {
                table = "parquet";
            } else if (PyUnicode_Check(arg[10]) && PyUnicode_CompareWithASCIIString(arg[10], "arrow") == 0) {
                table = "arrow";
            } else if (!PyUnicode_Check(arg[10]) || PyUnicode_CompareWithASCIIString(arg[10], "text") != 0) {
                PyErr_Format(PyExc_ValueError, "format must be 'text', 'parquet', 'arrow' or None, not %R", arg[10]);
                return nullptr;
            }
        }
        // arg[1] is passed instead of nodetype, whose default is already filled in. That lets the
        // table reader tell an omitted nodetype, which keeps the column's type, from an explicit
        // str.
        if (table) return read_table(cls, shown_path.get(), table, arg[1], arg[6], arg[7], arg[8], progress);

        // Only an omitted delimiter is taken from the name. delimiter=None with a .csv file is a
        // request for whitespace and stays so.
        if (!arg[3]) {
            if (name_kind == NameKind::csv) format.delimiter = ",";
            if (name_kind == NameKind::tsv) format.delimiter = "\t";
        }
        // Must follow the choice of delimiter by name, so that quotechar=',' is refused for a .csv
        // file even when no delimiter was passed.
        if (format.quote && format.delimiter.find(format.quote) != std::string::npos) {
            PyErr_SetString(PyExc_ValueError, "quotechar must not be part of the delimiter");
            return nullptr;
        }
        if (header == Py_True) {
            format.header = edge_list::Header::present;
        } else if (header == Py_False) {
            format.header = edge_list::Header::absent;
        } else {
            format.header = name_kind == NameKind::text ? edge_list::Header::check : edge_list::Header::guess;
        }

        // Declared before the reader, which calls back into it, so it is destroyed after the
        // reader.
        EdgeListHost host;
        edge_list::Reader reader(format, host);
        if (progress) {
            // Set before the read begins, because the host calls it without a check. The borrowed
            // reference holds for the whole call, as the caller keeps the arguments alive.
            host.progress_callback = progress;
            reader.report_progress(kProgressInterval);
        }
        edge_list::Error error;
        // On failure the names gathered so far are released with host and no graph has been made
        // yet, so nothing needs undoing.
        if (!reader.read_path(path_bytes.data(), &error)) {
            raise_read_error(error, shown_path.get());
            return nullptr;
        }

        // The edges refer to names by position, so both must come from the same finished read.
        // kLast makes a repeated edge keep its last weight: a b 1 followed by a b 5 gives one edge
        // of weight 5.
        return graph_from_columns(cls, "read_edgelist", host.names, reader.edges(), Duplicates::kLast);
    });
}

}  // namespace norvane
