// Reads the layer table (layers.txt) and checks a source tree's includes against it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kovra::test {

// A layer is a folder with its subfolders, or a module: the files of one folder whose
// names start with the module's name followed by the extension or by "_" (e.g.
// "engine/storage/journal/db_journal_rollback" holds db_journal_rollback.h,
// db_journal_rollback.cpp and db_journal_rollback_walk.cpp);
// or several of them that use each other, named on one line. A file belongs to the layer
// with the longest such name that holds it, so a module or a subfolder listed in a table
// stands apart from the folder that holds it.
struct Layer {
  std::string folder;                // its first name, relative to the tree's top, e.g. "engine/storage"
  std::vector<std::string> places;   // every folder and module it holds, the first one first
  std::vector<std::string> allowed;  // first names of the layers it may include
};

// The table at `path`, in its order: a line names a layer's folders and modules, a colon
// and the layers it may include; a line that names a layer not listed before it is
// an error (the table must go from the bottom up), reported in `faults`.
std::vector<Layer> read_layer_table(const std::filesystem::path& path, std::vector<std::string>& faults);

// The layer of the file `path` (relative to the tree's top), or null.
const Layer* layer_of(const std::string& path, const std::vector<Layer>& table);

// Every quoted include under `top` that leaves its file's layer for one the table does not
// allow, as "file: includes \"name\"". Files outside every layer are not checked.
std::vector<std::string> include_layer_faults(const std::filesystem::path& top, const std::vector<Layer>& table);

// The folders under `top` that hold source files of no layer, so that no include of
// theirs is checked; the top folders named in `free` (which may include every layer) and
// build folders are left out.
std::vector<std::string> unlayered_folders(const std::filesystem::path& top, const std::vector<Layer>& table,
                                           const std::vector<std::string>& free);

}  // namespace kovra::test
