#include "platform/print_spooler.h"

#include <cups/cups.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/error_text.h"

namespace kovra {

namespace {

// libcups is loaded at the first print rather than with the program: with what it pulls
// in (TLS, Kerberos, D-Bus and more) it was thirty libraries and most of every engine
// start, printing or not.
struct Cups {
  decltype(&cupsLastErrorString) last_error_string = nullptr;
  decltype(&cupsWriteRequestData) write_request_data = nullptr;
  decltype(&cupsAddOption) add_option = nullptr;
  decltype(&cupsCreateJob) create_job = nullptr;
  decltype(&cupsFreeOptions) free_options = nullptr;
  decltype(&cupsGetNamedDest) get_named_dest = nullptr;
  decltype(&cupsFreeDests) free_dests = nullptr;
  decltype(&cupsStartDocument) start_document = nullptr;
  decltype(&cupsFinishDocument) finish_document = nullptr;
  decltype(&cupsCancelJob2) cancel_job = nullptr;
  std::string load_error;  // why it could not be loaded; empty once loaded
};

template <typename Call>
bool resolve(void* library, const char* name, Call& call) {
  call = reinterpret_cast<Call>(::dlsym(library, name));
  return call != nullptr;
}

Cups load_cups() {
  Cups cups;
  void* library = ::dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* text = ::dlerror();
    cups.load_error = std::string("the print server's library cannot be loaded: ") + (text != nullptr ? text : "");
    return cups;
  }
  if (!resolve(library, "cupsLastErrorString", cups.last_error_string) ||
      !resolve(library, "cupsWriteRequestData", cups.write_request_data) ||
      !resolve(library, "cupsAddOption", cups.add_option) || !resolve(library, "cupsCreateJob", cups.create_job) ||
      !resolve(library, "cupsFreeOptions", cups.free_options) ||
      !resolve(library, "cupsGetNamedDest", cups.get_named_dest) ||
      !resolve(library, "cupsFreeDests", cups.free_dests) ||
      !resolve(library, "cupsStartDocument", cups.start_document) ||
      !resolve(library, "cupsFinishDocument", cups.finish_document) ||
      !resolve(library, "cupsCancelJob2", cups.cancel_job))
    cups.load_error = "the print server's library lacks a call this program makes";
  // The library stays loaded for the life of the process.
  return cups;
}

// The library's calls, loaded once; null with the reason in `error` when it cannot be.
const Cups* cups_calls(std::string& error) {
  static const Cups cups = load_cups();
  if (!cups.load_error.empty()) {
    error = cups.load_error;
    return nullptr;
  }
  return &cups;
}

// The server's text for the last request that failed, behind what was being done.
std::string server_error(const Cups& cups, const char* what) {
  const char* text = cups.last_error_string();
  return std::string(what) + ": " + (text != nullptr && *text != '\0' ? text : "no answer");
}

bool succeeded(ipp_status_t status) { return status < IPP_STATUS_REDIRECTION_OTHER_SITE; }

// Sends the descriptor's bytes from its start into the open document request.
bool send_spool(const Cups& cups, int fd, std::string& error) {
  char buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "the spool file cannot be read: " + platform_error_text(errno);
      return false;
    }
    if (n == 0) return true;
    if (cups.write_request_data(CUPS_HTTP_DEFAULT, buffer, size_t(n)) != HTTP_STATUS_CONTINUE) {
      error = server_error(cups, "the document was not taken");
      return false;
    }
    offset += n;
  }
}

// Creates the job with its attributes; 0 when the server refused it.
int create_job(const Cups& cups, const std::string& destination, const PrintJob& job) {
  cups_option_t* options = nullptr;
  int count = 0;
  for (const auto& [name, value] : job.attributes) count = cups.add_option(name.c_str(), value.c_str(), count, &options);
  const int id = cups.create_job(CUPS_HTTP_DEFAULT, destination.c_str(), job.title.c_str(), count, options);
  cups.free_options(count, options);
  return id;
}

}  // namespace

bool platform_print_destination(const std::string& name, std::string& destination, std::string& error) {
  const Cups* cups = cups_calls(error);
  if (cups == nullptr) return false;
  cups_dest_t* dest = cups->get_named_dest(CUPS_HTTP_DEFAULT, name.empty() ? nullptr : name.c_str(), nullptr);
  if (dest == nullptr) {
    error = server_error(*cups, name.empty() ? "no default printer" : "no such printer");
    return false;
  }
  destination = dest->name;
  cups->free_dests(1, dest);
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
  const Cups* cups = cups_calls(error);
  if (cups == nullptr) return false;
  const int id = create_job(*cups, destination, job);
  if (id == 0) {
    error = server_error(*cups, "the job was refused");
    return false;
  }
  const char* format = job.raw ? CUPS_FORMAT_RAW : CUPS_FORMAT_TEXT;
  bool sent = false;
  if (cups->start_document(CUPS_HTTP_DEFAULT, destination.c_str(), id, job.title.c_str(), format, 1) ==
      HTTP_STATUS_CONTINUE) {
    sent = send_spool(*cups, spool_fd, error);
    // The request is finished whatever was sent, so that the connection serves the next one.
    const ipp_status_t status = cups->finish_document(CUPS_HTTP_DEFAULT, destination.c_str());
    if (sent && !succeeded(status)) {
      error = server_error(*cups, "the document was refused");
      sent = false;
    }
  } else {
    error = server_error(*cups, "the document was refused");
  }
  if (!sent) cups->cancel_job(CUPS_HTTP_DEFAULT, destination.c_str(), id, 0);
  return sent;
}

}  // namespace kovra
