// The switches of kvrsvc: compared without case, all read before anything is done.
#pragma once

#include <string>
#include <vector>

namespace kovra {

struct SvcArgs {
  bool install = false;
  bool uninstall = false;
  bool silent = false;  // accepted; results are always printed on Linux
  bool start = false;
  bool stop = false;
  bool status = false;
  bool usage = false;
  std::vector<std::string> unknown;  // each one printed as "Unknown switch %s"
};

SvcArgs svc_read_args(int argc, const char* const* argv);
// The banner and the lines of the switches, each through "%s\n".
std::string svc_usage_text();

}  // namespace kovra
