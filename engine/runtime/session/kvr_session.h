// An engine session after start-up: the -x lines, the login line of section Login of
// kovra.ini, and the read-execute loop on the current device.
#pragma once

#include <string>
#include <vector>

namespace kovra {

struct SessionSetup {
  bool quiet = false;          // no prompt, no echo new lines; end of input ends the loop
  bool halt_after_x = false;   // -h: leave after the -x lines
  // The -x texts, run in this order: each a line, lines apart by new lines, or "@" and
  // a file of lines.
  std::vector<std::string> x_texts;
  const char* login_key = nullptr;  // "CON" or "TNT"; null: no login line
};

// Runs the session and returns when it ends: after the -x lines with halt_after_x, a
// login line whose error no $ETRAP handled, or the end of input. HALT in the loop and a
// termination request pass as `Termination`. False when an input line was refused
// for its length (not run, reported as an error), or a -x line (or the -x script)
// ended in an error that no $ETRAP handled, also told on standard error when that is
// not where the device shows it: the process then exits non-zero.
bool kvr_session_run(const SessionSetup& setup);

}  // namespace kovra
