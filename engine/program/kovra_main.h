// The engine program's entry point: start-up, the maintenance runs, the choice of the
// principal device, the session, and the exit path every run leaves through.
#pragma once

namespace kovra {

// Returns the exit code: 0; 1 when the instance is not up (or still starting, for a
// session); 2 (kExitFailed) when a maintenance run was refused or did not finish, a
// start-up, an input line or the exit path failed; -1 when an unexpected failure
// escaped everything else.
int kovra_main(int argc, char** argv);

}  // namespace kovra
