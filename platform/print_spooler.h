// Printing through the system's print server (CUPS, libcups): a destination looked up
// by name, a private spool file that holds a document while it is written, and the
// submission of that file as one job with attributes of that job alone. The server is
// the one libcups finds (CUPS_SERVER, client.conf, else the local one). Every call
// returns false (or -1) with a readable text in `error` on failure.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kovra {

// A job as it is submitted.
struct PrintJob {
  std::string title;  // the job's name
  bool raw = false;   // the bytes go to the printer unchanged; else plain text
  // IPP job attributes by name and value ("copies", "2"): this job's only, the
  // destination's own defaults stay as they are.
  std::vector<std::pair<std::string, std::string>> attributes;
};

// The destination of that name (empty: the server's default destination), and its name
// in `destination`; false when there is no such destination or no server answers.
bool platform_print_destination(const std::string& name, std::string& destination, std::string& error);

// A private spool file (mode 0600, close-on-exec) in $TMPDIR or /tmp, already unlinked,
// so that it goes with its descriptor whatever ends the process; -1 on failure.
int platform_print_spool_open(std::string& error);

// Submits the spool file's bytes, from its start to its end, as one job to the
// destination; false when the server refused or lost any step (a job that was created
// is then cancelled, so that no half document prints).
bool platform_print_submit(const std::string& destination, int spool_fd, const PrintJob& job, std::string& error);

}  // namespace kovra
