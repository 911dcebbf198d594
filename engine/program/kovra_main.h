// The engine program's entry point: start-up, the maintenance runs, the choice of the
// principal device, the session, and the exit path every run leaves through.
#pragma once

namespace kovra {

// Returns the exit code: 0; 1 when the instance is not up (or still starting, for a
// session); 2 (kExitFailed) for a command-line error (the usage is shown), an instance
// name that cannot be found or an instance of another installation, when a maintenance
// run was refused or did not finish, a start-up, the namespace switch, an input line,
// a -x line (an M error no $ETRAP handled) or the exit path failed; -1 when an
// unexpected failure escaped everything else. Every failure is told on standard error.
int kovra_main(int argc, char** argv);

}  // namespace kovra
