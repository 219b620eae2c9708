// First-order sampled diffraction accumulation (Scene::accum_dfr_direct) and
// the capture slot through which a differentiable caller sees its samples.
#pragma once

#include <drjit/complex.h>

#include "diffraction/records_diffraction.h"
#include "platform/target.h"

#include <cstdint>

namespace zarn {

/// Per-sample record of an accumulation that a custom AD operation publishes
/// while its primal accumulation runs on the thread: which samples were
/// added, with their state, cell, wedge-material face and edge parameter.
struct DfrSampleRecord {
    int64_t count = 0;
    Bool valid;
    Int32 state, cell, material;
    Float u;
};

/// Null unless a custom AD operation has set it around its primal call.
extern thread_local DfrSampleRecord *dfr_capture_slot;

} // namespace zarn
