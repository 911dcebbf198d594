/*
 * Matches each argument against a table that pairs a switch name with the flag it sets, so a new
 * switch needs a field, a table row and a line of the usage text.
 */
#include "service/svc_main_args.h"

#include <strings.h>

namespace kovra {

SvcArgs svc_read_args(int argc, const char* const* argv) {
  SvcArgs args;
  const std::pair<const char*, bool SvcArgs::*> switches[] = {
      {"/install", &SvcArgs::install}, {"/uninstall", &SvcArgs::uninstall}, {"/silent", &SvcArgs::silent},
      {"/start", &SvcArgs::start},     {"/stop", &SvcArgs::stop},           {"/status", &SvcArgs::status}};
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (const auto& [name, flag] : switches) {
      if (strcasecmp(argv[i], name) != 0) continue;
      args.*flag = true;
      known = true;
    }
    if (!known) {
      // An unknown word does not end the loop: "/start /foo /STOP" sets start and stop, puts
      // "/foo" into unknown and sets usage. Switches that contradict each other are all set;
      // choosing between them is left to the caller.
      args.unknown.emplace_back(argv[i]);
      args.usage = true;
    }
  }
  return args;
}

std::string svc_usage_text() {
  const char* lines[] = {
      "kvrsvc - the Kovra service",
      "Kovra service options are:",
      "   /install    - install service",
      "   /uninstall  - uninstall service",
      "   /silent     - silent install or uninstall",
      "   /start      - start the instance and wait until it runs",
      "   /stop       - stop the instance and wait until it has stopped",
      "   /status     - tell whether the instance runs",
      "   (no switch) - run the instance in the foreground until SIGTERM or SIGINT",
  };
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\n";
  return text;
}

}  // namespace kovra
