// The engine program's command line: the switches, read left to right without regard
// to case, a switch's parameter from the next argument.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

enum MaintenanceRun : int32_t {
  mr_none = 0,
  mr_clear,     // -clear <pid>
  mr_init,      // -init
  mr_rollback,  // -rollback
};

struct KovraArgs {
  // Each -x text in the order given, whole (a line over the session's line limit is
  // refused whole, not cut): a line, lines apart by new lines, or "@" and a file of lines.
  std::vector<std::string> x_texts;
  bool halt_after_x = false;  // -h
  bool std_mode = false;      // -std
  bool job = false;           // -job
  int32_t job_socket = 0;     // -jobsocket
  bool job_socket_given = false;
  int32_t job_spare = 0;      // -jobspare: the channel a spare receives its connection on
  bool job_spare_given = false;
  int32_t tnt_socket = 0;     // -tnt
  bool tnt_given = false;
  std::string nspace;         // -nspace
  bool nspace_given = false;
  int32_t parent = 0;         // -parent
  MaintenanceRun maintenance = mr_none;  // -clear wins over -init and -rollback
  int32_t clear_pid = 0;
  // "Unknown switch %s" for an argument that is no switch, "Switch parameter for %s not
  // found" for a switch without its parameter: the program then shows its usage and
  // does nothing.
  std::vector<std::string> errors;
};

// Reads the switches; -ignore ends the reading. -init and -rollback cancel each other
// (the later wins).
KovraArgs kovra_read_args(int argc, const char* const* argv);

// The lines of the program's usage, each ending with a new line.
std::string kovra_usage_text();

}  // namespace kovra
