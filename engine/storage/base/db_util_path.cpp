/*
 * Joins and resolves paths and checks names by their text alone, without asking the file system,
 * so symbolic links are not followed and nothing has to exist. util_full_path splits the joined
 * path into components and rebuilds it from those that remain.
 */
#include "engine/storage/base/db_util_path.h"

#include <string_view>
#include <vector>

namespace kovra {
namespace {

// Longer paths are taken as already resolved, and no resolved path may exceed it.
constexpr size_t kMaxFullPath = 254;

}  // namespace

std::string util_join_path(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + '/' + name;
}

bool util_full_path(const std::string& base_folder, std::string& path) {
  if (path.size() >= kMaxFullPath) return true;
  const std::string joined = path.starts_with('/') ? path : util_join_path(base_folder, path);

  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    // The parts point into `joined`, which must stay unchanged until the result is built.
    const std::string_view part(joined.data() + start, end - start);
    if (part == "..") {
      // With base "/a/b", "../c" is joined to "/a/b/../c"; "b" is dropped here and the result is
      // "/a/c".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }

  const bool rooted = joined.starts_with('/');
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  if (result.size() > kMaxFullPath) return false;
  path = std::move(result);
  return true;
}

bool util_check_file_name(const std::string& name) {
  if (name.size() >= 256) return false;
  for (const char c : name) {
    // Plain char may be signed; without the cast, bytes of 0x80 and above could count as control
    // characters.
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7F) return false;
    if (std::string_view("*?\"<>|").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace kovra
