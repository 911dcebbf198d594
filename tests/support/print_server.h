// A private print server for the printer tests: the system's cupsd run with folders of
// its own below the test installation, listening on a Unix socket only, with one raw
// queue "ktest" (also the default destination) whose test backend writes each job's
// bytes to a file, and its title, copies and options beside them. While it lives,
// CUPS_SERVER names its socket for this process and every program the test starts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kovra::test {

// A job as the backend received it.
struct PrintedJob {
  std::string bytes;
  std::string title;
  std::string copies;
  std::vector<std::string> options;  // "name=value", as the backend got them
};

class PrintServer {
 public:
  // The name of the queue it makes.
  static constexpr char kQueue[] = "ktest";

  PrintServer();
  // Stops cupsd, removes the folder and puts CUPS_SERVER back.
  ~PrintServer();
  PrintServer(const PrintServer&) = delete;
  PrintServer& operator=(const PrintServer&) = delete;

  // Why no print server can be run on this machine (cupsd or lpadmin is not installed);
  // empty when one can.
  static std::string unavailable();

  // Starts cupsd and makes the queue; false with the reason (cupsd's error log) when
  // either failed.
  bool start(std::string& error);
  // Stops cupsd by its pid and waits for its end; CUPS_SERVER still names its socket,
  // where no server answers now.
  void stop();

  // Waits for the next job the backend finished and takes it (the next call waits for
  // another); false when none came.
  bool next_job(PrintedJob& job);

  // The queue's own settings as `lpoptions -p` shows them, by name=value.
  std::vector<std::string> queue_options() const;

  // A program of the print server's clients (lpadmin, lpoptions) run against it; its
  // standard output, or "" with `ok` false when it failed.
  std::string run_client(const std::string& program, const std::vector<std::string>& args, bool& ok) const;

 private:
  std::string folder_;  // ends with "/"
  std::string old_server_;
  bool had_old_server_ = false;
  pid_t pid_ = -1;
};

}  // namespace kovra::test
