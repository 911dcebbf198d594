// The journal daemon program (kovrajd): attaches to the instance, opens the journal and
// drains the journal buffer into it until a stop request, then writes its marker.
#pragma once

namespace kovra {

// The whole run; returns the exit code (0 a requested stop or a second copy, 1 failure).
int jd_main(int argc, const char* const* argv);

}  // namespace kovra
