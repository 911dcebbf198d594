/*
 * Creates folders, measures and resizes files, moves whole buffers through descriptors and turns
 * errno values into log text. The transfer loops carry on after short counts and EINTR until the
 * buffer is done, so a false result may follow a partial transfer. Where there is an `error`
 * argument, the code is stored right at the failure, ready for util_error_text or
 * util_create_error_text.
 */
#include "engine/storage/base/db_util_file.h"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace kovra {
namespace {

// Bounds a single system call, as large transfers are done piecewise.
constexpr size_t kMaxPiece = size_t(1) << 20;

bool make_folder(const std::string& folder, int& error) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      error = errno;
      return false;
    }
    if (mkdir(folder.c_str(), 0700) == 0) return true;
    // Another process may have made it in between; then it only has to be a folder.
    if (errno != EEXIST || stat(folder.c_str(), &info) != 0) {
      // This is mkdir's errno unless that was EEXIST; then it is the errno of the second stat.
      error = errno;
      return false;
    }
  }
  // `info` comes from whichever stat succeeded, the first or the one after a lost race, so both
  // cases share this check.
  if (!S_ISDIR(info.st_mode)) {
    error = ENOTDIR;
    return false;
  }
  return true;
}

// strerror_r returns the text (GNU) or a status with the text in the buffer (XSI).
template <typename Result>
const char* strerror_text(Result result, const char* buffer) {
  // The GNU form may return a text of its own and leave `buffer` untouched, so the returned
  // pointer must be used.
  if constexpr (std::is_same_v<Result, char*>) {
    return result;
  } else {
    return result == 0 ? buffer : "";
  }
}

}  // namespace

bool util_create_directories(const std::string& path, int& error) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos) return true;
  // For "/a/b/c.log" this makes "/a", then "/a/b"; starting at 1 keeps a leading '/' from giving
  // an empty folder name. Folders made before a failure stay.
  for (size_t end = path.find('/', 1); end != std::string::npos && end <= last;
       end = path.find('/', end + 1)) {
    if (!make_folder(path.substr(0, end), error)) return false;
  }
  return true;
}

bool util_file_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool util_file_size_by_name(const std::string& path, int64_t& size, int& error) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    error = errno;
    return false;
  }
  size = info.st_size;
  return true;
}

bool util_file_size(int fd, int64_t& size, int& error) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    error = errno;
    return false;
  }
  size = info.st_size;
  return true;
}

bool util_set_file_size(int fd, int64_t size) {
  while (ftruncate(fd, size) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool util_read_file(int fd, size_t bytes, void* buffer) {
  auto* out = static_cast<char*>(buffer);
  while (bytes > 0) {
    const ssize_t n = read(fd, out, std::min(bytes, kMaxPiece));
    // The signal came before any byte moved, so the same piece is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    bytes -= size_t(n);
  }
  return true;
}

bool util_read_file_at(int fd, int64_t position, size_t bytes, void* buffer, int& error) {
  auto* out = static_cast<char*>(buffer);
  while (bytes > 0) {
    const ssize_t n = pread(fd, out, std::min(bytes, kMaxPiece), position);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A pread that returns 0 sets no errno, so the early end needs a code of its own.
      error = n < 0 ? errno : ENODATA;
      return false;
    }
    out += n;
    bytes -= size_t(n);
    position += n;
  }
  return true;
}

bool util_write_file(int fd, size_t bytes, const void* buffer) {
  const auto* in = static_cast<const char*>(buffer);
  while (bytes > 0) {
    const ssize_t n = write(fd, in, std::min(bytes, kMaxPiece));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in += n;
    bytes -= size_t(n);
  }
  return true;
}

std::string util_error_text(int code) {
  // Log texts are English whatever locale a program (a Qt tool, say) has set.
  static const locale_t english = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // uselocale switches the calling thread alone. A null `previous` means nothing was switched, and
  // then nothing is put back below.
  const locale_t previous = english != locale_t(0) ? uselocale(english) : locale_t(0);
  char buffer[256] = "";
  std::string text = strerror_text(strerror_r(code, buffer, sizeof buffer), buffer);
  if (previous != locale_t(0)) uselocale(previous);

  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // Both forms of a missing text end here: an empty one and glibc's "Unknown error 9999", which
  // becomes "LastError=9999".
  if (text.empty() || text.starts_with("Unknown error")) {
    return "LastError=" + std::to_string(code);
  }
  return text;
}

std::string util_create_error_text(const std::string& path, int code) {
  if (code != ENOENT) return util_error_text(code);
  return "its folder " + path.substr(0, path.rfind('/') + 1) + " does not exist";
}

}  // namespace kovra
