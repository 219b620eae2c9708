// GPU entry points raise every failure so that its message begins exactly once
// with their own name: their own messages already do; anything else (a shared
// helper's message, an allocation failure) gets the name in front.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace zarn::shared::bvh {

/// Call from a catch block only: raises the exception in flight again as a
/// std::runtime_error prefixed with `name` "(): " unless it already is.
[[noreturn]] inline void rethrow_with_entry_name(const char *name) {
    const std::string prefix = std::string(name) + "(): ";
    try {
        throw;
    } catch (const std::exception &e) {
        std::string message = e.what();
        if (message.compare(0, prefix.size(), prefix) == 0)
            throw std::runtime_error(message);
        throw std::runtime_error(prefix + message);
    } catch (...) {
        throw std::runtime_error(prefix + "unknown failure");
    }
}

} // namespace zarn::shared::bvh
