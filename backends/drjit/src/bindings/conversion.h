// How every class binding turns Python values into native ones and picks
// between the JIT and the AD variant of an operation.
//
// Registration rules the class sections follow:
// - A JIT overload is registered directly before its AD twin; an overload
//   whose body routes plain-object arguments comes before the typed ones.
// - nanobind tries every overload without implicit conversion first, then
//   again with each argument's conversion flag, so an argument of exactly the
//   overload's array type decides in the first pass.
// - Defaults are Python objects made once while the section runs
//   (`default_object`) and shared by every call that omits the argument.
// - A routing body decides the flavour from the leading argument's class
//   (`array_flavour`, `record_flavour`, `is_ad_array_object`) and declines
//   with `decline()` when nothing matches; after the route is chosen every
//   further value goes through `force_cast`, which raises "bad cast" rather
//   than trying the next overload.
#pragma once

#include "platform/target.h"

#include <nanobind/nanobind.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace zarn::binding {

namespace nb = nanobind;

enum class Flavour { None, Jit, AD };

/// Makes the dispatcher try the next overload (no native work has run).
[[noreturn]] inline void decline() { throw nb::next_overload(); }

/// `type(value).__module__ == module and type(value).__name__ == name`,
/// compared as whole strings.
inline bool has_class_name(nb::handle value, const char *module, const char *name) {
    nb::handle type = value.type();
    nb::object mod = nb::getattr(type, "__module__", nb::none());
    nb::object nm = nb::getattr(type, "__name__", nb::none());
    if (!nb::isinstance<nb::str>(mod) || !nb::isinstance<nb::str>(nm))
        return false;
    return std::strcmp(nb::borrow<nb::str>(mod).c_str(), module) == 0 &&
           std::strcmp(nb::borrow<nb::str>(nm).c_str(), name) == 0;
}

/// True when `str(type(value))` names a class of the target's AD array module
/// (module name followed by a dot).
inline bool is_ad_array_object(nb::handle value) {
    std::string text = nb::str(value.type()).c_str();
    std::string needle = std::string(kADArrayModuleName) + ".";
    if (text.size() < needle.size())
        return false;
    return text.find(needle) != std::string::npos;
}

/// Flavour of an array argument by the exact class name in the target's
/// JIT or AD array module (e.g. "Array3f"); anything else is `None`.
inline Flavour array_flavour(nb::handle value, const char *class_name) {
    if (has_class_name(value, kADArrayModuleName, class_name))
        return Flavour::AD;
    if (has_class_name(value, kArrayModuleName, class_name))
        return Flavour::Jit;
    return Flavour::None;
}

/// Flavour of a record argument by nanobind's instance test against its JIT
/// class, then its AD class.
template <typename JitRecord, typename ADRecord> Flavour record_flavour(nb::handle value) {
    if (nb::isinstance<JitRecord>(value))
        return Flavour::Jit;
    if (nb::isinstance<ADRecord>(value))
        return Flavour::AD;
    return Flavour::None;
}

/// Converts with implicit conversion on, once the route is chosen. A value
/// that cannot be converted raises RuntimeError "bad cast" (or the Python
/// error the failed conversion left pending).
template <typename T> T force_cast(nb::handle value) {
    try {
        return nb::cast<T>(value, true);
    } catch (const nb::cast_error &) {
        throw std::runtime_error("bad cast");
    }
}

/// Converts with implicit conversion on; false (and no pending error) when
/// the value cannot become a T, so that the caller can decline.
template <typename T> bool try_cast(nb::handle value, T &out) {
    try {
        out = nb::cast<T>(value, true);
        return true;
    } catch (const nb::cast_error &) {
        return false;
    } catch (const nb::python_error &) {
        return false;
    }
}

/// A default argument value: a Python object made once at import that every
/// call omitting the argument receives.
template <typename T> nb::object default_object(T &&value) {
    return nb::cast(std::forward<T>(value), nb::rv_policy::move);
}

// The JIT values of AD arrays, sharing their variables without the AD graph
// (platform/target.h), under the name the class sections use.
using zarn::detached;

/// An argument of JIT array type `T` that refuses AD arrays. A JIT overload
/// whose native member wraps its arrays as AD arrays without gradient
/// tracking would, in the converting pass, silently detach AD arrays that
/// another argument forced into that pass (an int for an enum, a mix of
/// flavours); with this type such calls reach the AD overload instead, while
/// JIT arrays, Python values and exact-flavour calls are unaffected.
template <typename T> struct JitOnly {
    T value;
};

} // namespace zarn::binding

namespace nanobind::detail {

template <typename T> struct type_caster<zarn::binding::JitOnly<T>> {
    using Inner = make_caster<T>;
    NB_TYPE_CASTER(zarn::binding::JitOnly<T>, Inner::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list *cleanup) noexcept {
        try {
            if (zarn::binding::is_ad_array_object(src))
                return false;
        } catch (const python_error &) {
            return false; // the error was taken out of the interpreter
        }
        Inner inner;
        if (!inner.from_python(src, flags, cleanup))
            return false;
        value.value = inner.operator cast_t<T>();
        return true;
    }

    static handle from_cpp(const zarn::binding::JitOnly<T> &v, rv_policy policy, cleanup_list *cleanup) noexcept {
        return Inner::from_cpp(v.value, policy, cleanup);
    }
};

} // namespace nanobind::detail
