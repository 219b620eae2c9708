// Settings the system reads from environment variables. Plain C++: kernel
// translation units include it too.
#pragma once

#include <cctype>
#include <cstdlib>
#include <string>

namespace zarn::platform {

/// `value` lower-cased; with `dashes_as_underscores`, '-' reads as '_' too
/// (for settings whose values are spelled either way).
inline std::string lower_copy(std::string value, bool dashes_as_underscores = false) {
    for (char &c : value)
        c = dashes_as_underscores && c == '-' ? '_' : (char) std::tolower((unsigned char) c);
    return value;
}

/// The value of the environment variable `name`, lower-cased as
/// `lower_copy` does; "" when unset.
inline std::string env_lower(const char *name, bool dashes_as_underscores = false) {
    const char *v = std::getenv(name);
    return lower_copy(v ? v : "", dashes_as_underscores);
}

} // namespace zarn::platform
