#include "engine/storage/base/db_util_path.h"

#include <string_view>
#include <vector>

#include "platform/folders.h"

namespace kovra {
namespace {

constexpr size_t kMaxPath = 260;
constexpr size_t kMaxPart = 255;
// Longer paths are taken as already resolved, and no resolved path may exceed it.
constexpr size_t kMaxFullPath = 254;

void set_part(std::string* out, std::string_view part) {
  if (out != nullptr) out->assign(part.substr(0, kMaxPart));
}

}  // namespace

void util_split_path(const std::string& path, std::string* drive, std::string* folder,
                     std::string* name, std::string* extension) {
  const std::string_view whole = std::string_view(path).substr(0, kMaxPath);
  const size_t slash = whole.rfind('/');
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view last = whole.substr(name_start);
  if (last == "." || last == "..") name_start = whole.size();

  const std::string_view file = whole.substr(name_start);
  const size_t dot = file.rfind('.');
  set_part(drive, {});
  set_part(folder, whole.substr(0, name_start));
  set_part(name, file.substr(0, dot));
  set_part(extension, dot == std::string_view::npos ? std::string_view() : file.substr(dot));
}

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
    const std::string_view part(joined.data() + start, end - start);
    if (part == "..") {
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

bool util_full_path_cwd(std::string& path) {
  std::string folder;
  if (!platform_current_folder(folder)) return false;
  return util_full_path(folder, path);
}

bool util_check_file_name(const std::string& name) {
  if (name.size() >= 256) return false;
  for (const char c : name) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7F) return false;
    if (std::string_view("*?\"<>|").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace kovra
