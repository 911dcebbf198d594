#include "platform/print_spooler.h"

#include <cups/cups.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/error_text.h"

namespace kovra {

namespace {

// The server's text for the last request that failed, behind what was being done.
std::string server_error(const char* what) {
  const char* text = cupsLastErrorString();
  return std::string(what) + ": " + (text != nullptr && *text != '\0' ? text : "no answer");
}

bool succeeded(ipp_status_t status) { return status < IPP_STATUS_REDIRECTION_OTHER_SITE; }

// Sends the descriptor's bytes from its start into the open document request.
bool send_spool(int fd, std::string& error) {
  char buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "the spool file cannot be read: " + platform_error_text(errno);
      return false;
    }
    if (n == 0) return true;
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, buffer, size_t(n)) != HTTP_STATUS_CONTINUE) {
      error = server_error("the document was not taken");
      return false;
    }
    offset += n;
  }
}

// Creates the job with its attributes; 0 when the server refused it.
int create_job(const std::string& destination, const PrintJob& job) {
  cups_option_t* options = nullptr;
  int count = 0;
  for (const auto& [name, value] : job.attributes) count = cupsAddOption(name.c_str(), value.c_str(), count, &options);
  const int id = cupsCreateJob(CUPS_HTTP_DEFAULT, destination.c_str(), job.title.c_str(), count, options);
  cupsFreeOptions(count, options);
  return id;
}

}  // namespace

bool platform_print_destination(const std::string& name, std::string& destination, std::string& error) {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.empty() ? nullptr : name.c_str(), nullptr);
  if (dest == nullptr) {
    error = server_error(name.empty() ? "no default printer" : "no such printer");
    return false;
  }
  destination = dest->name;
  cupsFreeDests(1, dest);
  return true;
}

int platform_print_spool_open(std::string& error) {
  const char* folder = ::getenv("TMPDIR");
  std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/kovra-print-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "no spool file in " + path + ": " + platform_error_text(errno);
    return -1;
  }
  ::unlink(path.c_str());
  return fd;
}

bool platform_print_submit(const std::string& destination, int spool_fd, const PrintJob& job, std::string& error) {
  const int id = create_job(destination, job);
  if (id == 0) {
    error = server_error("the job was refused");
    return false;
  }
  const char* format = job.raw ? CUPS_FORMAT_RAW : CUPS_FORMAT_TEXT;
  bool sent = false;
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, destination.c_str(), id, job.title.c_str(), format, 1) ==
      HTTP_STATUS_CONTINUE) {
    sent = send_spool(spool_fd, error);
    // The request is finished whatever was sent, so that the connection serves the next one.
    const ipp_status_t status = cupsFinishDocument(CUPS_HTTP_DEFAULT, destination.c_str());
    if (sent && !succeeded(status)) {
      error = server_error("the document was refused");
      sent = false;
    }
  } else {
    error = server_error("the document was refused");
  }
  if (!sent) cupsCancelJob2(CUPS_HTTP_DEFAULT, destination.c_str(), id, 0);
  return sent;
}

}  // namespace kovra
