// What the two snapshots that never change, CompactGraph (compact.cpp) and
// SavedGraph (graph_file.cpp), share with each other and with their names
// objects: the counts, the slot masks and the name methods, each written
// once as a slot over the rows or the names a type's own accessor gives.
// Include after Python.h.
#ifndef NORVANE_FROZEN_SNAPSHOT_HPP
#define NORVANE_FROZEN_SNAPSHOT_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capi.hpp"
#include "engine.hpp"

namespace norvane {

// ---------------------------------------------------------------- rows
// `rows_of(self)` is the type's `const Snapshot& (PyObject*)`.

template <auto rows_of>
PyObject* rows_get_slot_count(PyObject* self, void*) { return PyLong_FromSize_t(rows_of(self).slot_count()); }
template <auto rows_of>
PyObject* rows_get_node_count(PyObject* self, void*) { return PyLong_FromLongLong(rows_of(self).node_count()); }
template <auto rows_of>
PyObject* rows_get_edge_count(PyObject* self, void*) { return PyLong_FromLongLong(rows_of(self).entry_count()); }
template <auto rows_of>
PyObject* rows_get_threads(PyObject* self, void*) { return PyLong_FromLong(rows_of(self).threads()); }
template <auto rows_of>
PyObject* rows_get_negative_shares(PyObject* self, void*) { return PyBool_FromLong(rows_of(self).negative_shares()); }

// One byte per slot, 1 where the slot's flags hold `bit`.
inline PyObject* slot_mask(const Snapshot& rows, uint8_t bit) {
    const size_t n_slots = rows.slot_count();
    PyObject* mask = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n_slots));
    if (mask == nullptr) return nullptr;
    char* bytes = PyBytes_AS_STRING(mask);
    const uint8_t* flags = rows.flags();
    for (size_t i = 0; i < n_slots; ++i) bytes[i] = (flags[i] & bit) ? 1 : 0;
    return mask;
}

template <auto rows_of>
PyObject* rows_live_mask(PyObject* self, PyObject*) {
    return slot_mask(rows_of(self), kSlotLive);
}
template <auto rows_of>
PyObject* rows_dangling_mask(PyObject* self, PyObject*) {
    return slot_mask(rows_of(self), kSlotDangling);
}

// ---------------------------------------------------------------- names
// `names_of(self)` gives, by value, a source of names by slot with:
//   bool text() const;                        str names, else int
//   size_t count() const;                     slots
//   const int64_t* values() const;            int: one a slot
//   const int64_t* offsets() const;           str: count() + 1, from 0
//   const char* bytes() const; size_t byte_count() const;
//   std::string_view text_at(size_t slot) const;
//   int find(int64_t value, int64_t* slot) const;   -1 with an exception set
//   int64_t find(std::string_view text) const;       the slot, or -1

// The name at a slot as a new reference.
template <typename Names>
PyObject* name_at(const Names& names, size_t slot) {
    if (!names.text()) return PyLong_FromLongLong(names.values()[slot]);
    const std::string_view text = names.text_at(slot);
    return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "strict");
}

template <auto names_of>
PyObject* names_get_name_kind(PyObject* self, void*) {
    return PyUnicode_FromString(names_of(self).text() ? "str" : "int");
}

// The int names as int64 bytes, slot order.
template <auto names_of>
PyObject* names_int_names(PyObject* self, PyObject*) {
    const auto names = names_of(self);
    if (names.text()) {
        PyErr_SetString(PyExc_TypeError, "the names are str: use text_names()");
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(names.values()),
                                     Py_ssize_t(names.count() * sizeof(int64_t)));
}

// The str names as (offsets, data): int64 offsets bytes (n + 1) and UTF-8 bytes.
template <auto names_of>
PyObject* names_text_names(PyObject* self, PyObject*) {
    const auto names = names_of(self);
    if (!names.text()) {
        PyErr_SetString(PyExc_TypeError, "the names are int: use int_names()");
        return nullptr;
    }
    Ref offsets(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(names.offsets()),
                                          Py_ssize_t((names.count() + 1) * sizeof(int64_t))));
    if (!offsets) return nullptr;
    Ref data(PyBytes_FromStringAndSize(names.bytes(), Py_ssize_t(names.byte_count())));
    if (!data) return nullptr;
    return PyTuple_Pack(2, offsets.get(), data.get());
}

// names_at(slots): a list of the names at the given slots (an iterable of
// ints), or at every slot for None.
template <auto names_of>
PyObject* names_names_at(PyObject* self, PyObject* slots) {
    const auto names = names_of(self);
    const size_t n_slots = names.count();
    if (slots == Py_None) {
        Ref list(PyList_New(Py_ssize_t(n_slots)));
        if (!list) return nullptr;
        for (size_t i = 0; i < n_slots; ++i) {
            PyObject* name = name_at(names, i);
            if (!name) return nullptr;
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), name);
        }
        return list.release();
    }
    Ref sequence(PySequence_Fast(slots, "names_at() takes a sequence of slot ids or None"));
    if (!sequence) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    Ref list(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_ssize_t slot = PyNumber_AsSsize_t(PySequence_Fast_GET_ITEM(sequence.get(), k), PyExc_IndexError);
        if (slot == -1 && PyErr_Occurred()) return nullptr;
        if (slot < 0 || size_t(slot) >= n_slots) {
            PyErr_Format(PyExc_IndexError, "slot %zd is not below %zu", slot, n_slots);
            return nullptr;
        }
        PyObject* name = name_at(names, size_t(slot));
        if (!name) return nullptr;
        PyList_SET_ITEM(list.get(), k, name);
    }
    return list.release();
}

// id_of(name): the slot of a name; KeyError(name) for anything that is not one.
template <auto names_of>
PyObject* names_id_of(PyObject* self, PyObject* name) {
    const auto names = names_of(self);
    int64_t slot = -1;
    if (!names.text()) {
        // An int, or what compares equal to one and hashes as one (bool, numpy ints).
        if (PyLong_Check(name) || PyIndex_Check(name)) {
            Ref number(PyNumber_Index(name));
            if (!number) return nullptr;
            int overflow;
            const long long value = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
            if (value == -1 && PyErr_Occurred()) return nullptr;
            if (!overflow && names.find(int64_t(value), &slot) < 0) return nullptr;
        } else if (PyFloat_Check(name)) {
            const double value = PyFloat_AS_DOUBLE(name);
            if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.2e18 &&
                names.find(static_cast<int64_t>(value), &slot) < 0) {
                return nullptr;
            }
        }
    } else if (PyUnicode_Check(name)) {
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(name, &size);
        if (!text) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
            PyErr_Clear();  // a lone surrogate: no name can be one
        } else {
            slot = names.find(std::string_view(text, size_t(size)));
        }
    }
    if (slot < 0) {
        PyErr_SetObject(PyExc_KeyError, name);
        return nullptr;
    }
    return PyLong_FromLongLong(slot);
}

// The docstrings both types give these, here so that they stay the same.
inline constexpr const char name_kind_doc[] = "'int' or 'str': the type of every name.";
inline constexpr const char live_mask_doc[] = "One byte per slot, 1 for a live slot.";
inline constexpr const char dangling_mask_doc[] = "One byte per slot, 1 for a slot whose out-weights sum to exactly 0.0.";
inline constexpr const char int_names_doc[] = "The int names as int64 bytes, in slot order.";
inline constexpr const char text_names_doc[] = "The str names as (int64 offsets bytes, UTF-8 data bytes), in slot order.";
inline constexpr const char names_at_doc[] = "The names at the given slots (all of them for None).";
inline constexpr const char id_of_doc[] = "The slot of a name; KeyError if it is none.";

}  // namespace norvane

#endif  // NORVANE_FROZEN_SNAPSHOT_HPP
