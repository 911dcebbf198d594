// The runtime's side of the upcalls: the one place that puts the runtime's real
// functions into the slots the lower layers declare (engine/core/kvr_upcall.h). Every
// program that runs M calls it once at its start, before anything runs: the engine
// program, the test program, the benches. Daemons and the service run no M code and
// install nothing.
#pragma once

namespace kovra {

// Installs the interpreter's safe point (freeze and terminate requests) into the shared
// waits' safe point, its routine cache's drop into the routine global's KILL, and the
// global access into the routine compiler's reads. Installing again is harmless.
void rt_install_upcalls();

}  // namespace kovra
