// Reads the layer table (layers.txt) and checks a source tree's includes against it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kovra::test {

struct Layer {
  std::string folder;               // relative to the tree's top, e.g. "engine/storage"
  std::vector<std::string> allowed;  // folders of the layers it may include
};

// The table at `path`, in its order; a line that names a layer not listed before it is
// an error (the table must go from the bottom up), reported in `faults`.
std::vector<Layer> read_layer_table(const std::filesystem::path& path, std::vector<std::string>& faults);

// Every quoted include under `top` that leaves its file's layer for one the table does not
// allow, as "file: includes \"name\"". Files outside every layer are not checked.
std::vector<std::string> include_layer_faults(const std::filesystem::path& top, const std::vector<Layer>& table);

// The folders under `top` that hold source files of no layer, so that no include of
// theirs is checked; the top folders named in `free` (which may include every layer) and
// build folders are left out.
std::vector<std::string> unlayered_folders(const std::filesystem::path& top, const std::vector<Layer>& table,
                                           const std::vector<std::string>& free);

}  // namespace kovra::test
