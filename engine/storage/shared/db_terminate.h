// The end of a process's M work asked for by the instance (a terminate request at the
// safe point), by HALT or by its principal device (the client or the terminal is gone).
#pragma once

#include <cstdint>

namespace kovra {

// The calls of users' libraries into the engine (the engine interface of $ZDLL and DLL
// devices) in progress; 0 outside them. Main thread only.
int32_t& rt_zdll_api_nesting();

// Ends the process's M work: clears the interrupt flag and throws `Termination`. Inside
// a call from a library into the engine no frame of the library may be unwound: the
// process ends at once with exit code -1 (status 255).
[[noreturn]] void rt_raise_terminate();

}  // namespace kovra
