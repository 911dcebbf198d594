/*
 * Works out where the program, its modules and an instance's run folder lie, splits paths, and
 * lists or syncs folders. The installation folder comes from KOVRA_HOME or the program's own
 * location and is computed once per process, while the module variant works it out on each call. A
 * run folder is handed out only after private_folder has made each missing level it is responsible
 * for and checked its type, owner and mode. The two listings share folder_entries and differ only
 * in the file type they ask for.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/accounts.h"
#include "platform/file_io.h"

namespace kovra {

std::string platform_program_path() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n <= 0 ? std::string() : std::string(buf, size_t(n));
}

namespace {

std::string with_slash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string program_folder() {
  const std::string exe = platform_program_path();
  if (exe.empty()) return "./";
  // The + 1 keeps the slash: /opt/k/prog gives /opt/k/.
  return exe.substr(0, exe.rfind('/') + 1);
}

// Makes one folder level (mode 0700) and checks that only this user can use it.
bool private_folder(const std::string& path, std::string& error) {
  struct stat st {};
  // Made only when missing: a folder that exists is checked as it is.
  bool found = lstat(path.c_str(), &st) == 0;
  if (!found) {
    // EEXIST means another process made the path between the two calls; the second lstat then lets
    // the checks below judge whatever is there.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + path + ": " + std::strerror(errno);
      return false;
    }
    found = lstat(path.c_str(), &st) == 0;
  }
  // Because lstat does not follow links, a symbolic link is refused here even when it points to a
  // folder.
  if (!found || !S_ISDIR(st.st_mode)) {
    error = path + " is not a folder";
    return false;
  }
  if (st.st_uid != platform_own_user_id()) {
    error = path + " belongs to another user";
    return false;
  }
  // One group or other bit is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    error = path + " is open to other users";
    return false;
  }
  return true;
}

}  // namespace

const std::string& platform_install_folder() {
  static const std::string folder = [] {
    const char* home = std::getenv("KOVRA_HOME");
    return home && *home ? with_slash(home) : program_folder();
  }();
  return folder;
}

std::string platform_module_path(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return "";
  std::string path = info.dli_fname;
  // The loader may report the name in relative form, so it is made absolute with the current
  // folder first.
  if (path[0] != '/') {
    std::string current;
    if (!platform_current_folder(current)) return "";
    path = with_slash(current) + path;
  }
  return platform_file_canonical_path(path);
}

std::string platform_module_install_folder(const void* address) {
  const char* home = std::getenv("KOVRA_HOME");
  if (home && *home) return with_slash(home);
  const std::string module = platform_module_path(address);
  // For an empty module path rfind gives npos, npos + 1 wraps to 0, and substr(0, 0) yields the
  // empty result.
  return module.substr(0, module.rfind('/') + 1);
}

const std::string& platform_install_folder_canonical() {
  static const std::string folder = with_slash(platform_file_canonical_path(platform_install_folder()));
  return folder;
}

bool platform_run_folder(const std::string& instance, std::string& folder, std::string& error) {
  const char* run = std::getenv("KOVRA_RUN_DIR");
  if (run && *run) {
    folder = run;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The instance name plays no part here: instances started with the same setting share one
    // folder.
    return private_folder(folder, error);
  }
  const std::string base = "/tmp/kovra-" + std::to_string(platform_own_user_id());
  // The parent is checked before the instance level, since whoever could write to it could replace
  // the folder inside.
  if (!private_folder(base, error)) return false;
  folder = base + "/" + instance;
  return private_folder(folder, error);
}

namespace {

// The names of a folder's entries whose type (st_mode & S_IFMT) is `kind`.
bool folder_entries(const std::string& folder, mode_t kind, std::vector<std::string>& names, int& error) {
  names.clear();
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) {
    error = errno;
    return false;
  }
  const int fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    struct stat status;
    // The type comes from fstatat, as some file systems leave d_type unknown. A link to a regular
    // file is not listed, and an entry removed since readdir is skipped.
    if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && (status.st_mode & S_IFMT) == kind)
      names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return true;
}

}  // namespace

bool platform_folder_files(const std::string& folder, std::vector<std::string>& names, int& error) {
  return folder_entries(folder, S_IFREG, names, error);
}

bool platform_folder_sockets(const std::string& folder, std::vector<std::string>& names, int& error) {
  return folder_entries(folder, S_IFSOCK, names, error);
}

bool platform_current_folder(std::string& folder) {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return false;
  folder = buffer;
  return true;
}

std::string platform_path_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string platform_path_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool platform_folder_sync(const std::string& folder, int& error) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  const bool synced = fsync(fd) == 0;
  // Saved before close, which may change errno.
  if (!synced) error = errno;
  close(fd);
  return synced;
}

}  // namespace kovra
