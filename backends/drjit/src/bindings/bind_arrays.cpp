// Kept in its own translation unit: binding every array type of a backend
// instantiates a great many templates.
#include "sections.h"
#include "platform/target.h"

#include <drjit/python.h>

namespace zarn {

void bind_target_array_types() {
    dr::ArrayBinding b{};
    dr::bind_all<Float>(b);
    dr::bind_all<FloatAD>(b);
}

} // namespace zarn
