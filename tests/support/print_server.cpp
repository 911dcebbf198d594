#include "tests/support/print_server.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/unix_socket.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"
#include "tests/support/waits.h"

namespace kovra::test {

namespace {

constexpr char kSystemServerBin[] = "/usr/lib/cups";

// The test backend. It gets the job's bytes on standard input or as the file argv[6];
// argv[3] to argv[5] are the title, the copies and the options. The bytes go to the path
// of the device URI, then the rest to that path with ".job" added, last and by rename,
// so that whoever sees the ".job" file finds the whole job. Without arguments cupsd
// asks which devices it finds: none.
constexpr char kBackend[] = R"(#!/bin/sh
[ $# -eq 0 ] && exit 0
out="${DEVICE_URI#*:}"
if [ $# -ge 6 ]; then cat "$6"; else cat; fi > "$out" || exit 1
printf '%s\n%s\n%s\n' "$3" "$4" "$5" > "$out.part" && mv "$out.part" "$out.job"
)";

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string program_path(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/usr/bin/"})
    if (::access((folder + name).c_str(), X_OK) == 0) return folder + name;
  return "";
}

bool can_connect(const std::string& socket) {
  const int fd = platform_stream_connect(socket);
  if (fd >= 0) platform_socket_close(fd);
  return fd >= 0;
}

}  // namespace

PrintServer::PrintServer() : folder_(test_installation().home + "cups/") {
  const char* old = std::getenv("CUPS_SERVER");
  had_old_server_ = old != nullptr;
  if (old != nullptr) old_server_ = old;
}

PrintServer::~PrintServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  if (had_old_server_) {
    ::setenv("CUPS_SERVER", old_server_.c_str(), 1);
  } else {
    ::unsetenv("CUPS_SERVER");
  }
}

std::string PrintServer::unavailable() {
  for (const char* program : {"cupsd", "lpadmin", "lpoptions"})
    if (program_path(program).empty())
      return std::string(program) + " is not installed (scripts/install-deps installs cups-daemon and cups-client)";
  return "";
}

bool PrintServer::start(std::string& error) {
  for (const char* sub : {"bin/backend", "etc", "spool", "cache", "state", "tmp", "log", "out"})
    std::filesystem::create_directories(folder_ + sub);
  std::filesystem::create_directory_symlink(std::string(kSystemServerBin) + "/daemon", folder_ + "bin/daemon");
  const std::string backend = folder_ + "bin/backend/" + kQueue;
  write_file(backend, kBackend);
  // Only the owner may write it, and cupsd runs a backend that only its owner may run as
  // root: the output folder needs no rights for the queue's user.
  std::filesystem::permissions(backend, std::filesystem::perms::owner_all);
  // cupsd refuses to run its filters and backends as root.
  const std::string account = ::geteuid() == 0 ? "User lp\nGroup lp\n" : "";
  write_file(folder_ + "etc/cups-files.conf",
             account + "ServerRoot " + folder_ + "etc\nRequestRoot " + folder_ + "spool\nCacheDir " + folder_ +
                 "cache\nStateDir " + folder_ + "state\nTempDir " + folder_ + "tmp\nServerBin " + folder_ +
                 "bin\nPrintcap " + folder_ + "printcap\nAccessLog " + folder_ + "log/access_log\nErrorLog " +
                 folder_ + "log/error_log\nPageLog " + folder_ + "log/page_log\n");
  const std::string socket = folder_ + "cups.sock";
  write_file(folder_ + "etc/cupsd.conf",
             "Listen " + socket + "\nLogLevel debug\nBrowsing Off\nWebInterface No\nDefaultAuthType None\n");
  ::setenv("CUPS_SERVER", socket.c_str(), 1);

  SpawnRequest request;
  request.program = program_path("cupsd");
  request.args = {"-f", "-c", folder_ + "etc/cupsd.conf", "-s", folder_ + "etc/cups-files.conf"};
  pid_ = platform_spawn(request, error);
  if (pid_ < 0) return false;
  // Up once its socket takes a connection; a cupsd that ended has failed.
  bool ended = false;
  eventually([&] {
    ended = platform_reap_child(pid_).exited;
    return ended || can_connect(socket);
  });
  if (ended) pid_ = -1;
  bool made = false;
  if (pid_ > 0) run_client("lpadmin", {"-p", kQueue, "-E", "-v", std::string(kQueue) + ":" + folder_ + "out/doc"}, made);
  if (made) run_client("lpadmin", {"-d", kQueue}, made);
  if (!made) error = "the print server did not start: " + read_file(folder_ + "log/error_log");
  return made;
}

void PrintServer::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  if (!platform_wait_child(pid_, kHangMs).exited) {
    platform_kill(pid_);
    platform_wait_child(pid_, -1);
  }
  pid_ = -1;
}

bool PrintServer::next_job(PrintedJob& job) {
  const std::string path = folder_ + "out/doc";
  if (!eventually([&] { return ::access((path + ".job").c_str(), F_OK) == 0; })) return false;
  job.bytes = read_file(path);
  std::istringstream lines(read_file(path + ".job"));
  std::string options;
  std::getline(lines, job.title);
  std::getline(lines, job.copies);
  std::getline(lines, options);
  job.options = words_of(options);
  std::error_code ignored;
  std::filesystem::remove(path + ".job", ignored);
  std::filesystem::remove(path, ignored);
  return true;
}

std::vector<std::string> PrintServer::queue_options() const {
  bool ok = false;
  return words_of(run_client("lpoptions", {"-p", kQueue}, ok));
}

std::string PrintServer::run_client(const std::string& program, const std::vector<std::string>& args,
                                    bool& ok) const {
  const ProbeResult r = run_program(program_path(program), args);
  ok = r.exit.success();
  return ok ? r.out : "";
}

}  // namespace kovra::test
