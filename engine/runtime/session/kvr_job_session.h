// The session of a JOB child: its entry reference run as a DO with the actual parameters
// it was given (mode 4).
#pragma once

#include <string>

namespace kovra {

// Runs the entry reference (label+offset^|"namespace"|routine) and returns when it
// quits. An error no $ETRAP handled passes on as `mexception`; HALT and a termination
// as `Termination`.
void kvr_job_session_run(const std::string& entry_text);

}  // namespace kovra
