#include "sections.h"

namespace zarn {

void bind_mesh_class(nb::module_ &m) { (void) m; }

} // namespace zarn
