/*
 * Deletes, copies and moves files and folder trees, with * and ? allowed in the last part of the
 * source. platform_tree_sources turns a source into paths; delete gives each to remove_at, while
 * copy and move share transfer, which works out each destination and calls copy_one or move_one.
 * Below the starting path the recursion uses names relative to open folder descriptors, and links
 * are handled as links, not followed. A failed item does not stop the others: the result is false
 * and what was done stays.
 */
#include "platform/file_trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/host_files.h"

namespace kovra {

namespace {

bool has_wildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The folder part (with its "/", empty for none) and the last part of a path.
std::pair<std::string, std::string> split_last(const std::string& path) {
  // "/data/logs/" gives "/data/" and "logs"; "/" gives "/" and an empty last part.
  const std::string trimmed = without_trailing_slashes(path);
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {"", trimmed};
  return {trimmed.substr(0, slash + 1), trimmed.substr(slash + 1)};
}

// Only * and ? are wildcards: every other character of the pattern stands for itself.
std::string fnmatch_pattern(const std::string& last) {
  std::string pattern;
  for (const char c : last) {
    // "a[1]*" becomes "a\[1\]*", so fnmatch sees no character class.
    if (c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// The names in an open folder, "." and ".." left out; false when it cannot be read.
bool folder_names(int folder, std::vector<std::string>& names) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is used and the caller's
  // stays open. Both share one read position: list a folder once per open.
  const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  // readdir returns null at the end and on an error alike; only errno tells them apart.
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool ok = errno == 0;
  closedir(dir);
  return ok;
}

// O_NOFOLLOW makes the open fail if a link has taken the folder's place since it was looked at.
int open_folder(int at, const std::string& name) {
  return openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool remove_at(int at, const std::string& name) {
  struct stat st{};
  if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return unlinkat(at, name.c_str(), 0) == 0;
  const int folder = open_folder(at, name);
  if (folder < 0) return false;
  std::vector<std::string> names;
  bool ok = folder_names(folder, names);
  // The call stands before `&& ok` so that the remaining children are still tried after a failure.
  // The names were all read beforehand, so removing entries does not disturb the listing.
  for (const std::string& child : names) ok = remove_at(folder, child) && ok;
  ::close(folder);
  return ok && unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0;
}

// Makes room for a file or link `name`: an existing file or link there goes; a folder
// stays (and the copy fails).
void clear_for_file(int at, const std::string& name) {
  struct stat st{};
  if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) unlinkat(at, name.c_str(), 0);
}

bool copy_link(int from_at, const std::string& from, int to_at, const std::string& to) {
  char target[PATH_MAX];
  // readlinkat adds no NUL; the byte held back leaves room for it.
  const ssize_t n = readlinkat(from_at, from.c_str(), target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  // symlinkat does not replace an existing name.
  clear_for_file(to_at, to);
  return symlinkat(target, to_at, to.c_str()) == 0;
}

// Declared ahead because copy_folder and copy_at call each other.
bool copy_at(int from_at, const std::string& from, int to_at, const std::string& to);

bool copy_folder(int from_at, const std::string& from, int to_at, const std::string& to, mode_t mode) {
  // Made with 0700 so that it can be filled even when the source's mode forbids writing. A folder
  // already there is merged into; a link to one is refused.
  if (mkdirat(to_at, to.c_str(), 0700) != 0) {
    struct stat st{};
    if (errno != EEXIST || fstatat(to_at, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      return false;
  }
  const int source = open_folder(from_at, from);
  const int target = open_folder(to_at, to);
  std::vector<std::string> names;
  bool ok = source >= 0 && target >= 0 && folder_names(source, names);
  if (ok)
    for (const std::string& child : names) ok = copy_at(source, child, target, child) && ok;
  // Set after the children are in. The mask drops the file type bits: 040555 becomes 0555. A
  // folder that was already there gets this mode too.
  if (target >= 0 && fchmod(target, mode & 07777) != 0) ok = false;
  if (source >= 0) ::close(source);
  if (target >= 0) ::close(target);
  return ok;
}

bool copy_at(int from_at, const std::string& from, int to_at, const std::string& to) {
  struct stat st{};
  if (fstatat(from_at, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) return copy_link(from_at, from, to_at, to);
  if (S_ISDIR(st.st_mode)) return copy_folder(from_at, from, to_at, to, st.st_mode);
  if (!S_ISREG(st.st_mode)) return false;  // devices, pipes and sockets are not copied
  clear_for_file(to_at, to);
  int error = 0;
  return platform_file_copy_at(from_at, from, to_at, to, false, error);
}

bool is_folder(const std::string& path) { return platform_path_status(path).kind == PathKind::folder; }

// Where a source goes: inside an existing folder target (or the folder made for the
// matches of a wildcard), else to the target itself.
std::string destination(const std::string& source, const std::string& target, bool into) {
  if (!into) return target;
  // "/a/x.txt" into "/b/" gives "/b/x.txt".
  return without_trailing_slashes(target) + "/" + split_last(source).second;
}

// True when `inner` is the folder `outer` or lies below it.
bool lies_within(const std::string& inner, const std::string& outer) {
  const std::string a = platform_path_real(inner), b = platform_path_real(outer);
  if (a.empty() || b.empty()) return false;
  // The character after the prefix must be "/", or "/data2" would count as lying within "/data".
  // The root has its own case because its "/" is already part of the prefix.
  return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && (b == "/" || a[b.size()] == '/'));
}

using Transfer = bool (*)(const std::string& from, const std::string& to);

bool copy_one(const std::string& from, const std::string& to) {
  const std::string to_folder = split_last(to).first.empty() ? "." : split_last(to).first;
  // copy_folder makes the target before it lists the source, so a folder copied into itself would
  // find its own copy and descend without end. The folder part is tested because `to` may not
  // exist yet.
  if (is_folder(from) && lies_within(to_folder, from)) return false;
  return copy_at(AT_FDCWD, from, AT_FDCWD, to);
}

bool move_one(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the system itself refuse an existing `to`, with no gap between test and
  // rename.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EXDEV means another file system, where a rename cannot work; only then is the source copied
  // and removed.
  if (errno != EXDEV) return false;
  struct stat st{};
  if (fstatat(AT_FDCWD, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;  // never replaced
  // The source is removed only after a complete copy; a failed one leaves it whole, beside what
  // was copied.
  return copy_at(AT_FDCWD, from, AT_FDCWD, to) && remove_at(AT_FDCWD, from);
}

bool transfer(const std::string& source, const std::string& target, Transfer one) {
  const std::vector<std::string> sources = platform_tree_sources(source);
  if (sources.empty() || target.empty()) return false;
  const bool wildcard = has_wildcard(split_last(source).second);
  bool into = is_folder(target);
  // Several matches need a folder to go into, so a missing target is made. Without a wildcard, a
  // missing target is the new name itself.
  if (!into && wildcard) {
    if (!platform_folder_make(target)) return false;
    into = true;
  }
  bool ok = true;
  for (const std::string& path : sources) {
    const std::string from = without_trailing_slashes(path);
    ok = one(from, destination(from, target, into)) && ok;
  }
  return ok;
}

}  // namespace

std::vector<std::string> platform_tree_sources(const std::string& source) {
  const auto [folder, last] = split_last(source);
  // Returned without a look at whether it exists. Wildcards in the folder part are not expanded.
  if (!has_wildcard(last)) return {source};
  std::vector<std::string> matches;
  const int at = open_folder(AT_FDCWD, folder.empty() ? "." : folder);
  if (at < 0) return matches;
  std::vector<std::string> names;
  if (folder_names(at, names)) {
    // fnmatch gets no flags below, so * also matches names that begin with a dot.
    const std::string pattern = fnmatch_pattern(last);
    for (const std::string& name : names)
      if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) matches.push_back(folder + name);
  }
  ::close(at);
  // readdir gives no fixed order; sorting makes the order of work repeatable.
  std::sort(matches.begin(), matches.end());
  return matches;
}

bool platform_tree_delete(const std::string& source) {
  const std::vector<std::string> sources = platform_tree_sources(source);
  bool ok = !sources.empty();
  // With its trailing "/" a link to a folder would be resolved; without it the link itself is
  // removed.
  for (const std::string& path : sources) ok = remove_at(AT_FDCWD, without_trailing_slashes(path)) && ok;
  return ok;
}

bool platform_tree_copy(const std::string& source, const std::string& target) {
  return transfer(source, target, copy_one);
}

bool platform_tree_move(const std::string& source, const std::string& target) {
  return transfer(source, target, move_one);
}

}  // namespace kovra
