// Sizes, alignments and some offsets of the diffraction AD launch records as
// the kernel compiler sees them, and whether `zero_fill` clears every byte.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zarn::testing {

std::vector<std::pair<std::string, size_t>> dfr_ad_params_layout();

} // namespace zarn::testing
