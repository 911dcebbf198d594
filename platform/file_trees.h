// Whole trees of files for $VIEW("FILE"): deleted, copied and moved as a file manager
// does. The source may hold the wildcards * and ? in its last part; they match every
// name of that folder (no shell is involved, and a leading "." is matched like any
// other character). The walks use descriptors and *at calls and never follow a
// symbolic link: a link is deleted, copied or moved as a link. Each call returns true
// when every part of it succeeded; a part that fails does not stop the rest.
#pragma once

#include <string>
#include <vector>

namespace kovra {

// The paths the source names: the source itself without wildcards, else the sorted
// matches in its folder (none when nothing matches or the folder cannot be read).
std::vector<std::string> platform_tree_sources(const std::string& source);

// Deletes every file and folder the source names, with everything below them.
bool platform_tree_delete(const std::string& source);
// Copies what the source names, with everything below it. An existing folder as the
// target receives each source inside it; otherwise the target becomes the copy (with
// wildcards it is made as a folder that receives the matches). Existing files are
// overwritten, existing folders receive the copy's contents. A folder is never copied
// into itself.
bool platform_tree_copy(const std::string& source, const std::string& target);
// Moves what the source names, as the copy places it; an existing target is never
// replaced. Across file systems a tree is copied and then deleted.
bool platform_tree_move(const std::string& source, const std::string& target);

}  // namespace kovra
