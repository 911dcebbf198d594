// The end of a process's M work asked for by the instance (a terminate request at the
// safe point) or by its principal device (the client or the terminal is gone).
#pragma once

namespace kovra {

// Ends the process's M work: clears the interrupt flag and throws kvr_terminate.
[[noreturn]] void rt_raise_terminate();

}  // namespace kovra
