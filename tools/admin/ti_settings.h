// The tray controller's settings: the run items of kovrati.ini, the command line, and
// the splitting of a run item's command into arguments.
#pragma once

#include <string>
#include <vector>

namespace kovra {

inline constexpr int kTiFirstRunId = 220;

struct TiRunItem {
  int id = 0;
  std::string name;
  std::string command;
};

// The items of every Run section (name compared without regard to case) of the file,
// newest first; the first line gets id 220, each further one the next id. Blanks at
// both ends of a line are dropped; empty lines and lines starting with ";" or "#" add
// nothing; a line without "=" gives an empty command. A line longer than 1024 bytes ends
// the reading there. A missing file gives no items.
std::vector<TiRunItem> ti_read_run_items(const std::string& path);

enum class TiCommandLine { run, run_without_warning, stop, quit };

// The whole command line (the arguments joined by blanks), without regard to case:
// "/stop", "/quit", "/nowarn"; anything else runs normally.
TiCommandLine ti_parse_command_line(const std::vector<std::string>& arguments);

// A run item's command as arguments: blanks separate, double quotes group (and are
// dropped); no shell.
std::vector<std::string> ti_split_command(const std::string& command);

}  // namespace kovra
