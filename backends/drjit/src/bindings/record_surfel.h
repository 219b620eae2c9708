// Registration of the surfel enumerations, option classes and result
// classes, called by the core-types section at their places in the fixed
// registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace zarn::records {

namespace nb = nanobind;

void bind_surfel_enums(nb::module_ &m);          // SurfelPrimitiveMode, SurfelColorModel, SurfelRenderMode
void bind_surfel_option_classes(nb::module_ &m); // SurfelTraceOptions, SurfelRenderOptions
void bind_surfel_result_classes(nb::module_ &m); // SurfelIntersection, SurfelComposite, SurfelRender (+AD)

} // namespace zarn::records
