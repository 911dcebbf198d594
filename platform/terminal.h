// Whether the process runs on a terminal: the stand-in for the console's screen buffer.
#pragma once

namespace kovra {

// True when standard input and standard output are both terminals (a console session).
bool platform_stdio_is_terminal();

}  // namespace kovra
