// Queries that launch work (the software trace backend, the native OptiX
// programs, the edge structures) evaluate their inputs first. Inside a
// symbolic Dr.Jit recording (a recorded loop or conditional) the values the
// recording computes exist only in the kernel being recorded, so nothing can
// evaluate them; values made before the recording started still can. These
// helpers let such a query refuse in the system's own words, naming the query,
// the backend and what to use instead, before Dr.Jit refuses in its own.
#pragma once

#include <drjit-core/jit.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace zarn {

/// True while Dr.Jit records a symbolic loop, conditional or call.
inline bool in_symbolic_recording() { return jit_flag(JitFlag::SymbolicScope) != 0; }

/// True when one of the variables is a value of the recording (a loop
/// variable or anything computed from one).
inline bool any_symbolic(std::initializer_list<uint32_t> indices) {
    for (uint32_t index : indices)
        if (index != 0 && jit_var_state(index) == VarState::Symbolic)
            return true;
    return false;
}

/// `mask` joined with the mask Dr.Jit gives the lanes of the recording being
/// made (`width` lanes wide), for a gather that reads buffers filled by a
/// launch. Dr.Jit masks such a gather by the recording itself but takes it
/// for a value of the recording only when an operand is one, so a gather
/// whose index and mask are ordinary values would pass for an ordinary
/// value, and evaluating it aborts the process; with the recording's mask
/// among its operands it is a value of the recording, which Dr.Jit refuses
/// to evaluate with an exception. Outside a recording: `mask` itself.
inline uint32_t with_recording_mask(uint32_t mask, size_t width) {
    if (!in_symbolic_recording())
        return jit_var_inc_ref(mask);
    return jit_var_mask_apply(mask, (uint32_t) width);
}

/// "<who> cannot serve <what> inside a Dr.Jit symbolic recording region;
/// [<instead> or ]evaluate outside the recorded loop."
[[noreturn]] inline void refuse_in_recording(const std::string &who, const std::string &what,
                                             const std::string &instead) {
    throw std::runtime_error(who + " cannot serve " + what + " inside a Dr.Jit symbolic recording region; " +
                             (instead.empty() ? std::string() : instead + " or ") +
                             "evaluate outside the recorded loop.");
}

} // namespace zarn
