// Items 20 and 21 of $VIEW's FILE area: programs started, with or without a wait.
#include <string>
#include <vector>

#include "engine/functions/rt_func_view_file.h"
#include "engine/functions/rt_func_view_file_internal.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr int64_t kWaitSliceMs = 100;
constexpr int kSignalExitBase = 128;

void reap_if_ended(pid_t pid) { platform_reap_child(pid); }

bool blank(char c) { return c == ' ' || c == '\t'; }

// The program started in a new session with /dev/null as its standard handles, in the
// folder (this process's own when empty); -1 when it cannot be.
pid_t start(const std::string& command, const std::string& folder) {
  // Checked before the split, so a NUL byte in either text starts nothing.
  if (!rt_func_view_file_clean(command) || !rt_func_view_file_clean(folder)) return -1;
  std::vector<std::string> words = rt_func_view_file_split_command(command);
  // A blank command line gives no words, and one that begins with "" gives an empty program name;
  // neither is started.
  if (words.empty() || words[0].empty()) return -1;
  SpawnRequest request;
  request.program = words[0];
  request.args.assign(words.begin() + 1, words.end());
  request.search_path = true;
  request.new_session = true;
  request.working_folder = folder;
  std::string error;
  return platform_spawn(request, error);
}

// Hands a program that was not waited for to the list of children to reap.
class KeptUnlessWaited {
 public:
  explicit KeptUnlessWaited(pid_t pid) : pid_(pid), pidfd_(platform_pidfd_open(pid)) {}
  KeptUnlessWaited(const KeptUnlessWaited&) = delete;
  KeptUnlessWaited& operator=(const KeptUnlessWaited&) = delete;
  ~KeptUnlessWaited() {
    platform_pidfd_close(pidfd_);
    // Runs also when an error leaves the wait loop, so the program still running then is reaped
    // later and does not stay a zombie.
    if (!reaped_) rt_func_view_keep_child(pid_);
  }
  int pidfd() const { return pidfd_; }
  void reaped() { reaped_ = true; }

 private:
  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
};

}  // namespace

// Stands in until the runtime installs its own function: one reap attempt at the moment of the
// call.
Upcall<void(pid_t pid)> rt_func_view_keep_child{"view_keep_child", reap_if_ended};

std::vector<std::string> rt_func_view_file_split_command(std::string_view line) {
  std::vector<std::string> words;
  size_t at = 0;
  for (;;) {
    while (at < line.size() && blank(line[at])) ++at;
    if (at == line.size()) return words;
    std::string word;
    bool quoted = false;
    // Inside quotes a blank belongs to the word, and a quote that is never closed runs to the end
    // of the line.
    while (at < line.size() && (quoted || !blank(line[at]))) {
      size_t slashes = 0;
      while (at < line.size() && line[at] == '\\') ++slashes, ++at;
      if (at < line.size() && line[at] == '"') {
        // Three backslashes and a quote give one backslash and a literal quote: 3 / 2 is 1, and
        // the odd one left over escapes the quote.
        word.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          word += '"';
        } else if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
          // The group stays open after the pair: "a""b" is the single word a"b.
          word += '"';
          ++at;
        } else {
          quoted = !quoted;
        }
        ++at;
      } else {
        word.append(slashes, '\\');
        // After backslashes the next character is left for the next turn, since it may be a blank
        // that ends the word, or the line may be finished.
        if (slashes == 0) word += line[at++];
      }
    }
    // A word may be empty: "" on the line is kept as an empty argument.
    words.push_back(std::move(word));
  }
}

ViewFileResult rt_func_view_file_run(const std::string& command, const std::string&, const std::string& folder) {
  const pid_t pid = start(command, folder);
  if (pid <= 0) return {false, 0, {}};
  rt_func_view_keep_child(pid);
  return {false, pid, {}};
}

ViewFileResult rt_func_view_file_run_wait(const std::string& command, const std::string&,
                                          const std::string& folder) {
  const pid_t pid = start(command, folder);
  if (pid <= 0) return {false, 0, {}};
  // Made before the first wait check, so an error raised there still hands the pid over.
  KeptUnlessWaited child(pid);
  for (;;) {
    const ChildExit exit = platform_reap_child(pid);
    if (exit.exited) {
      // Once reaped, the pid may be given to another process, so it must not reach the list of
      // children.
      child.reaped();
      // A program ended by signal 9 gives 128 + 9 = 137.
      return {false, exit.signaled ? kSignalExitBase + exit.code : exit.code, {}};
    }
    // The outcome of this wait is not used; the reap at the top of the loop decides. Without a
    // pidfd a whole slice is slept, so the end may be noticed up to 100 ms late.
    if (child.pidfd() >= 0)
      platform_pidfd_ended(child.pidfd(), kWaitSliceMs);
    else
      platform_sleep_ms(kWaitSliceMs);
    db_wait_checks();
  }
}

}  // namespace kovra
