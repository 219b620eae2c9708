// The sizes of a query's outputs, checked before anything is allocated: a
// grid's cell count within the 32-bit lane range, and the output bytes
// within the memory the process can have. Dr.Jit's CPU backend does not
// report a failed allocation (it clears memory it never got, and the process
// dies), so outputs that cannot fit are refused up front.
#pragma once

#include "platform/errors.h"

#include <cstdint>
#include <string>

namespace zarn::platform {

/// The cell count r0 x r1 of a grid whose resolutions are positive, counted
/// in 64 bits. Above 2147483647 it fails with `sentence` followed by the
/// sizes: "<sentence> 65536 x 32768 is 2147483648 cells; at most 2147483647."
int32_t grid_cells(const OpError &fail, const char *sentence, int32_t r0, int32_t r1);

/// "r0 x r1 cells x <bytes_per_cell> bytes", how a grid's output bytes were counted.
std::string grid_bytes_text(int32_t r0, int32_t r1, uint64_t bytes_per_cell);

/// The bytes this process can have at most: the machine's physical memory,
/// lowered to the address-space and data-segment limits where they are set.
/// 0 when none can be told (nothing is refused then).
uint64_t process_memory_limit();

/// Refuses outputs of `bytes` that this process cannot hold: "output exceeds
/// memory. <what> is <bytes> bytes; this process can have at most <limit>
/// bytes." (`what` says how the bytes were counted).
void check_output_bytes(const OpError &fail, const std::string &what, uint64_t bytes);

} // namespace zarn::platform
