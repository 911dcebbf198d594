// Devices: the web gateway's page capture through the string-store device, a page of
// `kilobytes` (default 1024) written in 80-byte lines with ("wt":/EOL=0) into
// ^mtempKWA($J,n), each WRITE re-SETting the whole node (and journaling it); then a file
// of `megabytes` (default 64) written and read back in 80-byte lines; the same lines
// written into and read out of `cat` through the pipe device; a megabyte sent from one
// engine to another through a channel. Each is one line run by a fresh `kovra -x` against
// an instance held by another process with the real journal and expand daemons. Prints
// bytes per second, and the journal bytes the page took.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/runtime/session/rt_install_upcalls.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_instance_create.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/instance_holder.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {
namespace {

constexpr long kLine = 80;  // 78 characters and CR LF

// Runs the line in a fresh engine; the seconds it took, negative when it failed.
double run_line(const std::string& line) {
  SpawnRequest request;
  request.program = KOVRA_ENGINE_PATH;
  request.args = {"-x", line};
  std::string error;
  const int64_t start = platform_monotonic_ns();
  const pid_t pid = platform_spawn(request, error);
  if (pid < 0 || !platform_wait_child(pid, -1).success()) {
    std::fprintf(stderr, "failed: %s %s\n", line.c_str(), error.c_str());
    return -1;
  }
  return double(platform_monotonic_ns() - start) / 1e9;
}

void report(const char* what, double bytes, double seconds) {
  std::printf("%-24s %12.0f bytes/s  (%.0f bytes, %.3f s)\n", what, bytes / seconds, bytes, seconds);
  std::fflush(stdout);
}

bool page(long kilobytes) {
  const long lines = kilobytes * 1024 / kLine;
  const uint64_t journal_before = db_journal_position();
  const double seconds = run_line(
      "S d=\"|STORE|^mtempKWA(\"_$J_\",\"\"\"\")\",l=$J(\"\",78) O d U d:(\"wt\":/EOL=0) F i=1:1:" +
      std::to_string(lines) + " W l,!");
  if (seconds < 0) return false;
  const double bytes = double(lines * kLine);
  report("store page", bytes, seconds);
  std::printf("%-24s %12.0f journal bytes per MB written  (%.0f journal bytes)\n", "store page journal",
              double(db_journal_position() - journal_before) * 1048576.0 / bytes,
              double(db_journal_position() - journal_before));
  return run_line("K ^mtempKWA") >= 0;
}

bool file(long megabytes) {
  const std::string path = test::test_installation().home + "bench.txt";
  const long lines = megabytes * 1048576 / kLine;
  const std::string name = "S f=\"|FILE|" + path + "\",l=$J(\"\",78) ";
  const double write = run_line(name + "O f:\"WN\" U f F i=1:1:" + std::to_string(lines) + " W l,!");
  const double read = run_line(name + "O f U f F i=1:1:" + std::to_string(lines) + " R x");
  const double pipe_write = run_line("S p=\"|PIPE|cat >/dev/null\",l=$J(\"\",78) O p:\"W\" U p F i=1:1:" +
                                     std::to_string(lines) + " W l,!");
  const double pipe_read = run_line("S p=\"|PIPE|cat " + path + "\" O p:\"R\" U p F i=1:1:" +
                                    std::to_string(lines) + " R x");
  std::filesystem::remove(path);
  if (write < 0 || read < 0 || pipe_write < 0 || pipe_read < 0) return false;
  report("file write", double(lines * kLine), write);
  report("file read", double(lines * kLine), read);
  report("pipe write into cat", double(lines * kLine), pipe_write);
  report("pipe read from cat", double(lines * kLine), pipe_read);
  return true;
}

// Side A sends a megabyte in strings of 32767 bytes; side B reads it in READs of as
// many and answers one byte, which A waits for before it closes the channel. Either may
// open first: both ask for the same capacity.
bool channel() {
  constexpr long kBytes = 32 * 32767;
  SpawnRequest request;
  request.program = KOVRA_ENGINE_PATH;
  request.args = {"-x", "S c=\"|MEM|bench\",s=$J(\"\",32767) O c:/BUF=1048576 U c F i=1:1:32 W s I i=32 R *x"};
  std::string error;
  const int64_t start = platform_monotonic_ns();
  const pid_t a = platform_spawn(request, error);
  if (a < 0) return false;
  const double read = run_line("S c=\"|MEM|bench\",n=0 O c:/BUF=1048576 U c F  R x#32767 S n=n+$L(x) I n=" +
                               std::to_string(kBytes) + " W *1 Q");
  const bool ok = platform_wait_child(a, -1).success() && read >= 0;
  if (ok) report("channel", double(kBytes), double(platform_monotonic_ns() - start) / 1e9);
  return ok;
}

int bench(long kilobytes, long megabytes) {
  const test::TestInstallation& home = test::test_installation();
  test::write_home_file("kovra.ini", "[Server]\r\nInstallName=" + home.instance +
                                         "\r\n[Process]\r\nNamespace=USER\r\nTrapOnEof=0\r\n");
  test::StorageOptions options;
  options.databases = {{"USER"}, {"%SYS"}, {"TEMP"}};  // ^mtemp globals live in TEMP
  options.pages = 1024;
  const test::InstanceHolder holder(options);
  const test::AttachedInstance attached;
  if (!attached.ok()) return 1;
  db_instance_set_start_phase(start_phase_running);
  const pid_t jd = test::start_program(KOVRA_JD_PATH);
  const pid_t ed = test::start_program(KOVRA_ED_PATH);  // the page's nodes grow TEMP
  const bool ok = page(kilobytes) && file(megabytes) && channel();
  test::stop_program(ed, ev_ed_stop, 10000);
  test::stop_program(jd, ev_jd_exit, 10000);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  kovra::rt_install_upcalls();
  const long kilobytes = argc > 1 ? std::atol(argv[1]) : 1024;
  const long megabytes = argc > 2 ? std::atol(argv[2]) : 64;
  int rc = 1;
  try {
    rc = kovra::bench(kilobytes, megabytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  kovra::test::test_installation_remove();
  return rc;
}
