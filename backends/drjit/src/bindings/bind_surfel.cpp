#include "sections.h"

namespace zarn {

void bind_surfel_classes(nb::module_ &m) { (void) m; }

} // namespace zarn
