#include "sections.h"

namespace zarn {

void bind_core_types(nb::module_ &m) { (void) m; }

} // namespace zarn
