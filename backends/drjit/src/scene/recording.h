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

/// "<who> cannot serve <what> inside a Dr.Jit symbolic recording region;
/// [<instead> or ]evaluate outside the recorded loop."
[[noreturn]] inline void refuse_in_recording(const std::string &who, const std::string &what,
                                             const std::string &instead) {
    throw std::runtime_error(who + " cannot serve " + what + " inside a Dr.Jit symbolic recording region; " +
                             (instead.empty() ? std::string() : instead + " or ") +
                             "evaluate outside the recorded loop.");
}

} // namespace zarn
