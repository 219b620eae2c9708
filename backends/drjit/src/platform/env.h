// Settings the system reads from environment variables.
#pragma once

#include <cctype>
#include <cstdlib>
#include <string>

namespace zarn::platform {

/// The value of the environment variable `name`, lower-cased; "" when unset.
inline std::string env_lower(const char *name) {
    const char *v = std::getenv(name);
    std::string s = v ? v : "";
    for (char &c : s)
        c = (char) std::tolower((unsigned char) c);
    return s;
}

} // namespace zarn::platform
