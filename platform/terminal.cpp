#include "platform/terminal.h"

#include <unistd.h>

namespace kovra {

bool platform_stdio_is_terminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

}  // namespace kovra
