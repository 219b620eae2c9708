#include "optix_common.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace zarn {

bool optix_disabled_by_env() {
    const char *v = std::getenv("ZARN_DISABLE_OPTIX");
    if (!v)
        return false;
    std::string s(v);
    for (char &c : s)
        c = (char) std::tolower((unsigned char) c);
    return s == "1" || s == "true";
}

// No OptiX implementation is linked yet: report it unavailable.
bool probe_optix_capability() { return false; }

void load_optix_api() {}

} // namespace zarn
