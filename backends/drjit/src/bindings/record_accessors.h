// Property accessors of the record classes. How a property reads and writes a
// field depends only on the field's type, so one getter and one setter per
// kind serve every record class:
//   - Dr.Jit arrays: the getter hands out a new array object holding new
//     references to the member's variables (nothing evaluated or copied); the
//     setter takes an object of exactly the member's array class, or (second
//     dispatch pass) whatever that class can be built from, and swaps the
//     member's variables for the new ones.
//   - scalars: nanobind's casters, which refuse floats for ints and anything
//     but True/False for bools, so a refused value leaves the field alone;
//     an int field takes what nanobind's int caster takes, and an integer
//     beyond 32 bits is refused by name and range (int_field_value).
//   - lists of ints: a new list copied on every read.
#pragma once

#include "platform/target.h"

#include <drjit/python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <climits>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace zarn::records {

namespace nb = nanobind;

/// Converts a Python value into the Dr.Jit array type `T` the way array
/// setters and the ray constructor do: an instance of exactly `T`'s class is
/// shared; with `convert`, anything else is passed to `T`'s Python class and
/// the result taken. Returns false (Python error cleared) when nothing fits.
template <typename T> bool load_array(nb::handle value, bool convert, T &out) {
    nb::handle cls = nb::type<T>();
    if (!cls.is_valid())
        return false;
    if ((PyObject *) Py_TYPE(value.ptr()) == cls.ptr()) {
        out = *nb::inst_ptr<T>(value);
        return true;
    }
    if (!convert)
        return false;
    try {
        nb::object made = cls(value);
        if ((PyObject *) Py_TYPE(made.ptr()) != cls.ptr())
            return false;
        out = *nb::inst_ptr<T>(made);
        return true;
    } catch (nb::python_error &) {
        // Catching took the error out of the interpreter: a value the class
        // refuses is only "no match", never an error of its own.
        return false;
    }
}

/// `value` as the array type `T` for an overload that both dispatch passes
/// reach with a handle: the exact class first, the conversion only when it
/// finds nothing; declines the overload when neither fits.
template <typename T> T array_argument(nb::handle value) {
    T out;
    if (!load_array<T>(value, false, out) && !load_array<T>(value, true, out))
        throw nb::next_overload();
    return out;
}

template <typename T> constexpr bool is_array_member_v = dr::is_array_v<T>;

template <typename T> constexpr bool is_scalar_member_v =
    std::is_same_v<T, int> || std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, bool>;

// ---- Enumeration and scalar-vector members ------------------------------
// An enumeration member reads back as its enum's member and takes a member
// of that enum or, with implicit conversion, an int equal to a member's value
// (nanobind's enum caster; a member of another enum is refused). A scalar
// vector (three host floats, `drjit.scalar.Array3f`) is a Dr.Jit array type,
// so the array accessors serve it: the getter hands out a new vector holding
// a copy of the floats, the setter copies them in.
template <typename T> constexpr bool is_enum_member_v = std::is_enum_v<T>;
template <typename T> constexpr bool is_scalar_vector_member_v = std::is_same_v<T, dr::Array<float, 3>>;
static_assert(is_array_member_v<dr::Array<float, 3>>, "scalar vectors go through the array accessors");
// -------------------------------------------------------------------------

/// The value of an int field set from Python: what nanobind's int caster
/// takes (an int, or an object with __index__ such as a NumPy integer; never
/// a float). False (no Python error left) when `value` is no integer, so the
/// setter matches no overload as before. An integer outside 32 bits would
/// also match none, which names neither the field nor the range: it raises
/// ValueError "<Class>.<field> must be in [-2147483648, 2147483647]; got <value>."
/// and leaves the field alone.
inline bool int_field_value(nb::handle value, const std::string &field, int &out) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        return false;
    }
    nb::object held = nb::steal(index);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (overflow != 0 || v < (long long) INT32_MIN || v > (long long) INT32_MAX)
        throw nb::value_error((field + " must be in [-2147483648, 2147483647]; got " +
                               std::string(nb::str(held).c_str()) + ".")
                                  .c_str());
    out = (int) v;
    return true;
}

/// The Python name of a bound class, for messages that name its fields.
template <typename Cls> std::string class_name(Cls &cls) {
    return std::string(nb::str(nb::getattr(cls, "__name__")).c_str());
}

/// Read-only property for one field of record `R`.
template <typename R, typename T, typename Cls> void prop_ro(Cls &cls, const char *name, T R::*member) {
    if constexpr (is_array_member_v<T> || is_scalar_member_v<T> || is_enum_member_v<T>) {
        // By value: arrays leave as new objects holding new references.
        cls.def_prop_ro(
            name, [member](const R &r) -> T { return r.*member; }, nb::rv_policy::reference_internal);
    } else if constexpr (std::is_same_v<T, std::vector<int>>) {
        cls.def_prop_ro(
            name, [member](const R &r) -> std::vector<int> { return r.*member; },
            nb::rv_policy::reference_internal);
    } else {
        static_assert(sizeof(T) == 0, "record member of a kind without an accessor");
    }
}

/// Read-write property for one field of record `R`.
template <typename R, typename T, typename Cls> void prop_rw(Cls &cls, const char *name, T R::*member) {
    if constexpr (is_array_member_v<T>) {
        cls.def_prop_rw(
            name, [member](const R &r) -> T { return r.*member; },
            [member](R &r, nb::handle value) {
                T converted = array_argument<T>(value);
                std::swap(r.*member, converted);
            },
            nb::rv_policy::reference_internal);
    } else if constexpr (std::is_same_v<T, int>) {
        const std::string field = class_name(cls) + "." + name;
        cls.def_prop_rw(
            name, [member](const R &r) -> T { return r.*member; },
            [member, field](R &r, nb::handle value) {
                int v;
                if (!int_field_value(value, field, v))
                    throw nb::next_overload();
                r.*member = v;
            },
            nb::for_setter(nb::sig("def (self, arg: int, /) -> None")), nb::rv_policy::reference_internal);
    } else if constexpr (is_scalar_member_v<T> || is_enum_member_v<T>) {
        cls.def_prop_rw(
            name, [member](const R &r) -> T { return r.*member; }, [member](R &r, T value) { r.*member = value; },
            nb::rv_policy::reference_internal);
    } else {
        static_assert(sizeof(T) == 0, "record member of a kind without a setter");
    }
}

} // namespace zarn::records

// --------------------------------------------------------------------------
// Kinds of the multipath records: a string member, a nested record held by
// value (viewed in place), and a list of records (a list of in-place views).

#include <nanobind/stl/string.h>

#include <string>

namespace zarn::records {

/// Read-write string property: the getter returns a new str, the setter
/// takes only a str and stores its UTF-8 bytes unchecked.
template <typename R, typename Cls> void prop_rw_string(Cls &cls, const char *name, std::string R::*member) {
    cls.def_prop_rw(
        name, [member](const R &r) -> std::string { return r.*member; },
        [member](R &r, const std::string &value) { r.*member = value; }, nb::rv_policy::reference_internal);
}

/// Read-only property viewing a nested record inside its owner: no copy, the
/// view keeps the owner alive, and while a view lives a new read returns that
/// same object (nanobind finds the existing instance for the address).
template <typename R, typename T, typename Cls> void prop_ro_nested(Cls &cls, const char *name, T R::*member) {
    cls.def_prop_ro(
        name, [member](R &r) -> T & { return r.*member; }, nb::rv_policy::reference_internal);
}

/// Read-only property listing the records of a vector member: a new list on
/// every read, each item a view of the element in place that keeps the
/// owner alive.
template <typename R, typename T, typename Cls>
void prop_ro_record_list(Cls &cls, const char *name, std::vector<T> R::*member) {
    cls.def_prop_ro(name, [member](nb::pointer_and_handle<R> self) {
        nb::list items;
        for (T &element : self.p->*member)
            items.append(nb::cast(&element, nb::rv_policy::reference_internal, self.h));
        return items;
    });
}

} // namespace zarn::records
