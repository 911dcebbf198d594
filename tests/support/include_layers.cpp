/*
 * Checks the quoted includes of a source tree against a table of layers. read_layer_table turns
 * the text into Layer entries, and layer_of maps a path to one of them, which both tree walks rely
 * on. include_layer_faults maps the including file and the included name and reports a pair the
 * table does not allow. unlayered_folders reports the folders whose files map to no layer, which
 * the first walk passes over silently.
 */
#include "tests/support/include_layers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace kovra::test {

namespace {

namespace fs = std::filesystem;

// Whether `path` lies in the layer named `name`: a file under the folder `name`, or a
// file of the module `name` (in the same folder, named the module's name followed by its
// extension or by "_" and a further part).
bool inside(const std::string& path, const std::string& name) {
  // The path must be longer than the name, and the character after the name decides:
  // "engine/storage" holds "engine/storage/a.h" but not "engine/storage2/a.h".
  if (path.size() <= name.size() || path.compare(0, name.size(), name) != 0) return false;
  const char next = path[name.size()];
  if (next == '/') return true;
  // A slash further on means the name only begins a longer folder name: the module "engine/db"
  // does not hold "engine/db_x/a.h".
  return (next == '.' || next == '_') && path.find('/', name.size()) == std::string::npos;
}

// Layers are compared by address, so both must come from the same table. The allowed names are
// matched with a layer's first name only, not with its other places.
bool may_include(const Layer& from, const Layer& to) {
  return &from == &to || std::find(from.allowed.begin(), from.allowed.end(), to.folder) != from.allowed.end();
}

}  // namespace

// The layer with the longest folder or module name that holds `path`, or null.
const Layer* layer_of(const std::string& path, const std::vector<Layer>& table) {
  // The result points into `table` and is valid only as long as the table is left unchanged. Of
  // two equally long names the one listed first wins.
  const Layer* found = nullptr;
  size_t found_length = 0;
  for (const Layer& layer : table)
    for (const std::string& place : layer.places)
      if (inside(path, place) && (!found || place.size() > found_length)) {
        found = &layer;
        found_length = place.size();
      }
  return found;
}

std::vector<Layer> read_layer_table(const std::filesystem::path& path, std::vector<std::string>& faults) {
  std::vector<Layer> table;
  std::ifstream in(path);
  if (!in) faults.push_back(path.string() + ": cannot be read");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      faults.push_back(path.string() + ": no colon in \"" + line + "\"");
      continue;
    }
    Layer layer;
    std::istringstream places(line.substr(0, colon));
    for (std::string place; places >> place;) layer.places.push_back(place);
    if (layer.places.empty()) {
      faults.push_back(path.string() + ": no name before the colon in \"" + line + "\"");
      continue;
    }
    layer.folder = layer.places.front();
    std::istringstream names(line.substr(colon + 1));
    for (std::string name; names >> name;) {
      // The layer itself joins the table only after this loop, so a line that names its own layer
      // is reported too.
      const bool listed = std::any_of(table.begin(), table.end(), [&](const Layer& l) { return l.folder == name; });
      if (!listed) faults.push_back(path.string() + ": " + layer.folder + " names " + name + ", which is not a layer below it");
      // A reported name is kept all the same, so includes of that layer, if it is listed further
      // down, do not give faults of their own.
      layer.allowed.push_back(name);
    }
    table.push_back(std::move(layer));
  }
  return table;
}

std::vector<std::string> include_layer_faults(const std::filesystem::path& top, const std::vector<Layer>& table) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> faults;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    const std::string file = fs::relative(entry.path(), top).generic_string();
    const Layer* own = layer_of(file, table);
    if (!own) continue;
    std::ifstream in(entry.path());
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
      if (!std::regex_search(line, match, include_line)) continue;
      // The name is looked up as it is written, relative to the top of the tree; one that belongs
      // to no layer, such as a library header in quotes, is accepted.
      const Layer* target = layer_of(match[1].str(), table);
      if (target && !may_include(*own, *target)) faults.push_back(file + ": includes \"" + match[1].str() + "\"");
    }
  }
  // The directory walk has no fixed order; sorting makes the result the same on every run.
  std::sort(faults.begin(), faults.end());
  return faults;
}

std::vector<std::string> unlayered_folders(const fs::path& top, const std::vector<Layer>& table,
                                           const std::vector<std::string>& free) {
  std::vector<std::string> folders;
  // The iterator is kept by hand because depth() and disable_recursion_pending() belong to it, not
  // to the entry.
  for (auto entry = fs::recursive_directory_iterator(top); entry != fs::recursive_directory_iterator(); ++entry) {
    const std::string file = fs::relative(entry->path(), top).generic_string();
    const std::string first = file.substr(0, file.find('/'));
    // Only folders directly under the top are left out: "build-debug" is skipped with all it
    // holds, while "engine/build" is still walked.
    if (entry->is_directory() && entry.depth() == 0 &&
        (first.starts_with("build") || first.starts_with(".") ||
         std::find(free.begin(), free.end(), first) != free.end())) {
      entry.disable_recursion_pending();
      continue;
    }
    const std::string extension = entry->path().extension().string();
    if (!entry->is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    if (layer_of(file, table)) continue;
    const std::string folder = fs::path(file).parent_path().generic_string();
    // Each folder is listed once however many files it holds; files directly in the top give an
    // empty name.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

}  // namespace kovra::test
