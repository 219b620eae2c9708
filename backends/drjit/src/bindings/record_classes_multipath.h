// Registration of the reflection and diffraction record classes, one function
// per family, called by the core-types section at their places in the fixed
// registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace zarn::records {

namespace nb = nanobind;

void bind_reflection_option_classes(nb::module_ &m); // ReflectionTraceOptions, ReflEpcOptions, ReflEpcFieldOptions(AD)
void bind_reflection_chain_classes(nb::module_ &m);  // ReflectionChain, ReflectionChainAD
void bind_accumulation_classes(nb::module_ &m);      // AccumGrid, AccumOptions, Material(AD), WedgeEvents(AD),
                                                     // AccumResult(AD)
void bind_diffraction_classes(nb::module_ &m);       // DfrGrid ... DfrPathsAD
void bind_epc_result_classes(nb::module_ &m);        // ReflEpc(AD), ReflEpcField(AD)
void bind_reflection_trace_classes(nb::module_ &m);  // ReflectionBounce(AD), ReflectionTrace(AD)

} // namespace zarn::records
