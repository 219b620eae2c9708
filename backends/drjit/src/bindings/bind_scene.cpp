#include "sections.h"

namespace zarn {

void bind_scene_class(nb::module_ &m) { (void) m; }

} // namespace zarn
