#include "engine/storage/base/db_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "engine/storage/base/db_catalogue.h"
#include "engine/core/db_exception.h"
#include "engine/storage/base/db_guid.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/base/db_util_time.h"
#include "engine/storage/base/db_wait_step.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"

namespace kovra {

namespace {

constexpr int kLockStepMs = 100;
// A log that cannot be opened for this long is reported, not waited for: every
// process logs, and none may hang on a broken log.
constexpr int64_t kOpenRetryMs = 1000;
constexpr Guid kLogMutexCode{0x6B6F7672, 0x614C, 0x4F47, {0x8D, 0x2E, 0x4D, 0x55, 0x54, 0x45, 0x58, 0x31}};

struct LogMutex {
  std::mutex guard;        // protects `lock_path` and the reopen of `lock`
  std::string lock_path;   // the lock file `lock` has open
  FileLockMutex lock;
};

LogMutex& log_mutex() {
  static LogMutex m;
  return m;
}

// The lock follows the log: one lock file guards one log path, before and after an
// instance exists.
FileLockMutex& log_lock_for_current_path() {
  LogMutex& m = log_mutex();
  std::lock_guard<std::mutex> g(m.guard);
  const std::string wanted = settings_log_path() + ".lock";
  if (m.lock_path != wanted && m.lock.depth() == 0) {
    bool created = false;
    if (!m.lock.open(wanted, created)) {
      m.lock_path.clear();
      catalogue_throw_unlogged(2, {util_guid_text(kLogMutexCode)});
    }
    m.lock_path = wanted;
  }
  return m.lock;
}

bool transient_open_error(int error) {
  return error == EINTR || error == EAGAIN || error == EBUSY || error == ETXTBSY || error == EMFILE ||
         error == ENFILE || error == ENOMEM;
}

int open_log(const std::string& path) {
  int fd = -1;
  platform_poll_wait(kOpenRetryMs, settings_spin_timeout(), [&] {
    int error = 0;
    fd = platform_file_open_append(path, error);
    return fd >= 0 || !transient_open_error(error);
  }, nullptr);
  return fd;
}

bool write_all(int fd, std::string_view text) {
  int error = 0;
  return platform_file_append(fd, text.data(), text.size(), error);
}

// Holds the log mutex and the open log for one write; both are let go on every way out.
class LogSession {
 public:
  LogSession() { log_lock(); }
  ~LogSession() {
    platform_file_close(fd_);
    log_unlock();
  }
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;

  void append(std::string_view text) {
    const std::string path = settings_log_path();
    open_or_throw(path);
    switch_when_full(path);
    if (!write_all(fd_, text)) catalogue_throw_unlogged(6, {});
  }

 private:
  void open_or_throw(const std::string& path) {
    fd_ = open_log(path);
    if (fd_ < 0) catalogue_throw_unlogged(3, {});
  }

  // Renames a full log to the .bak file and starts a new one. The old content is never
  // cut: when the rename fails the log goes on growing and the failure is told once.
  void switch_when_full(const std::string& path) {
    uint64_t size = 0;
    int error = 0;
    if (!platform_file_size(fd_, size, error) || size <= settings_log_file_chunk()) return;
    if (!platform_file_rename(path, path + ".bak", error)) {
      static bool told = false;
      if (!told) {
        told = true;
        try {
          catalogue_throw_unlogged(5, {});
        } catch (const exception&) {
          // told on standard error; the log goes on
        }
      }
      return;
    }
    platform_file_close(fd_);
    open_or_throw(path);
    const std::string line = log_line_form(
        "Logging file has been switched. The previous kovra.log file has been renamed to kovra.log.bak ");
    if (!write_all(fd_, line)) catalogue_throw_unlogged(6, {});
  }

  int fd_ = -1;
};

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(size_t(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(size_t(n));
  return out;
}

}  // namespace

void log_lock() {
  FileLockMutex& lock = log_lock_for_current_path();
  lock.lock(-1, kLockStepMs, settings_spin_timeout(), db_wait_checks);
}

void log_unlock() { log_mutex().lock.unlock(); }

void log_write_text(std::string_view text) {
  LogSession session;
  session.append(text);
}

void log_write(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  log_write_text(text);
}

std::string log_write_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  log_write_text(log_line_form(text));
  return text;
}

std::string log_line_form(std::string_view text) {
  std::string line = util_log_time_stamp() + ": ";
  line += text;
  line += "\r\n";
  return line;
}

void log_report_unwritable(const std::string& path) {
  int error = 0;
  const ScopedFile file(platform_file_open_append(path, error));
  if (file.fd() >= 0) return;
  const std::string reason = platform_create_error_text(path, error);
  std::fprintf(stderr,
               "Kovra log file %s cannot be written (%s): every log line is lost. Check LogFileName in section "
               "Server of kovra.ini.\n",
               path.c_str(), reason.c_str());
  std::fflush(stderr);
}

std::string log_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte < 127 && byte != '\\') {
      out += c;
      continue;
    }
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

bool log_set_file_name(std::string_view path) {
  log_lock();
  const bool moved = settings_set_log_path(path);
  log_unlock();
  return moved;
}

void log_set_file_chunk(uint32_t bytes) {
  log_lock();
  if (bytes > kLogChunkFloor) settings_set_log_file_chunk(bytes);
  log_unlock();
}

}  // namespace kovra
