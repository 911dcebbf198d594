/*
 * Reads run items from an ini file, recognises the start options and splits a command into
 * arguments. The three functions share no state and report no errors: input they cannot use gives
 * fewer items or the normal start.
 */
#include "tools/admin/ti_settings.h"

#include <cstdio>
#include <memory>

#include "engine/storage/base/db_util_ini.h"

namespace kovra {

std::vector<TiRunItem> ti_read_run_items(const std::string& path) {
  std::vector<TiRunItem> items;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return items;
  bool in_run = false;
  int next_id = kTiFirstRunId;
  std::string line;
  for (bool at_end = false; !at_end;) {
    if (!util_read_line(file.get(), line, at_end)) break;  // the end, or a line too long
    util_trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // Each section header decides anew, so another section ends the Run lines and a later Run
    // section resumes them.
    if (util_section_name(line)) {
      in_run = util_same_name(line, "Run");
      continue;
    }
    if (!in_run) continue;
    TiRunItem item;
    // Ids follow the file while inserting at the front reverses the list: three lines get 220, 221
    // and 222 and are listed as 222, 221, 220.
    item.id = next_id++;
    util_split_key_value(line, item.name, item.command);
    items.insert(items.begin(), std::move(item));
  }
  return items;
}

TiCommandLine ti_parse_command_line(const std::vector<std::string>& arguments) {
  std::string whole;
  // Joined before comparing, so an option counts only when it stands alone: "/stop" and "/quit"
  // together match nothing and run normally.
  for (const std::string& argument : arguments) whole += (whole.empty() ? "" : " ") + argument;
  if (util_same_name(whole, "/stop")) return TiCommandLine::stop;
  if (util_same_name(whole, "/quit")) return TiCommandLine::quit;
  if (util_same_name(whole, "/nowarn")) return TiCommandLine::run_without_warning;
  return TiCommandLine::run;
}

std::vector<std::string> ti_split_command(const std::string& command) {
  std::vector<std::string> arguments;
  std::string current;
  bool quoted = false;
  bool started = false;
  for (const char c : command) {
    if (c == '"') {
      quoted = !quoted;
      // A quote starts an argument even with nothing inside, so a "" b gives three arguments, the
      // middle one empty.
      started = true;
    } else if (c == ' ' && !quoted) {
      if (started) arguments.push_back(current);
      current.clear();
      started = false;
    } else {
      current += c;
      started = true;
    }
  }
  // The last argument has no blank after it to store it; an unclosed quote also ends here.
  if (started) arguments.push_back(current);
  return arguments;
}

}  // namespace kovra
