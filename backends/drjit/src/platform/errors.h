// The errors of the query entry points. Every message of an operation begins
// exactly once with its name: their own messages are written that way, and
// anything else raised on their way (a shared helper's message, an allocation
// failure) gets the name in front.
#pragma once

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace zarn {

/// The errors of one operation: every message is "<op>: <what>"; without an
/// operation, <what> alone (for messages that carry their own names).
struct OpError {
    const char *op = nullptr;

    [[noreturn]] void operator()(const std::string &what) const {
        if (!op)
            throw std::runtime_error(what);
        throw std::runtime_error(std::string(op) + ": " + what);
    }
};

/// Call from a catch block only: raises the exception in flight again as a
/// std::runtime_error that begins with `prefix` exactly once; `unknown` is the
/// message of anything that is not a std::exception.
[[noreturn]] inline void rethrow_with_prefix(const char *prefix, const char *unknown = "unknown error") {
    std::string message;
    try {
        throw;
    } catch (const std::exception &e) {
        message = e.what();
    } catch (...) {
        message = unknown;
    }
    if (message.compare(0, std::strlen(prefix), prefix) == 0)
        throw std::runtime_error(message);
    throw std::runtime_error(prefix + message);
}

namespace shared::bvh {

/// Call from a catch block only: raises the exception in flight again as a
/// std::runtime_error prefixed with `name` "(): " unless it already is.
[[noreturn]] inline void rethrow_with_entry_name(const char *name) {
    const std::string prefix = std::string(name) + "(): ";
    rethrow_with_prefix(prefix.c_str(), "unknown failure");
}

} // namespace shared::bvh

} // namespace zarn
