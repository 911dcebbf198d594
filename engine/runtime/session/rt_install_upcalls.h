// The runtime's side of the upcalls: the one place that puts the runtime's real
// functions into the slots the lower layers declare (engine/core/kvr_upcall.h). Every
// program that runs M calls it once at its start, before anything runs: the engine
// program, the test program, the benches. Daemons and the service run no M code and
// install nothing.
#pragma once

namespace kovra {

// Installs the interpreter's safe point (freeze and terminate requests) into the shared
// waits, its routine cache's drop into the routine global's KILL, the frames' part of an
// error into core's raise, $TEST into the devices' timed READ and OPEN, the routine
// compiler into $VIEW("ROU","c") and the DLL devices into OPEN; sets the address of the
// engine interface for users' libraries. Installing again is harmless.
void rt_install_upcalls();

}  // namespace kovra
