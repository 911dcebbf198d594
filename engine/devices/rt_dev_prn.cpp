#include "engine/devices/rt_dev_prn.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/devices/rt_dev_prn_page.h"
#include "engine/devices/rt_dev_write.h"
#include "platform/print_spooler.h"
#include "platform/user_file.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_dev_prn";
constexpr int kLineWriteFailed = 310;
constexpr int kLineSubmitFailed = 330;
constexpr int kLineRead = 445;
constexpr int kLineReadChar = 451;
constexpr std::size_t kPrefixLength = 5;  // "|PRN|"

struct PrnState final : DeviceKindState {
  ~PrnState() override { platform_user_file_close(fd); }

  int fd = -1;          // the output file, or the spool file of a printer's document
  bool text = true;
  int64_t column = 0;   // bytes written since the last CR or LF
  std::string printer;  // where CLOSE submits the spool file; empty with an output file
  PrintJob job;         // what it submits it as
};

PrnState& state_of(DeviceRecord* dev) { return static_cast<PrnState&>(*dev->state); }

// Whole writes (short ones continue); a failure raises WRITE.
void put(DeviceRecord* dev, std::string_view bytes) {
  PrnState& s = state_of(dev);
  int error = 0;
  if (!platform_user_file_write(s.fd, bytes.data(), bytes.size(), error))
    rt_raise_kind(ek_write, kModule, kLineWriteFailed);
  rt_dev_count_output(bytes, s.column);
}

const Value* read_string(DeviceRecord*, const Value*, const Value*) { rt_raise_kind(ek_read, kModule, kLineRead); }
const Value* read_char(DeviceRecord*, const Value*) { rt_raise_kind(ek_read, kModule, kLineReadChar); }

void write_string(DeviceRecord* dev, const char* bytes, std::size_t length) { put(dev, {bytes, length}); }

void write_char(DeviceRecord* dev, const Value* code) {
  if (char byte = 0; rt_dev_char_byte(code, byte)) put(dev, {&byte, 1});
}

// Text mode counts from the column; raw mode writes n blanks.
void write_tab(DeviceRecord* dev, int64_t column) {
  const PrnState& s = state_of(dev);
  if (const std::size_t n = rt_dev_tab_blanks(column, s.text ? s.column : 0); n > 0) put(dev, std::string(n, ' '));
}

void write_newline(DeviceRecord* dev) { put(dev, rt_dev_line_end(state_of(dev).text)); }

void write_formfeed(DeviceRecord* dev) { put(dev, "\f"); }

void use(DeviceRecord*, const DeviceParam*, int, const Value*) {}

// A document for a printer is submitted here; when that fails, the device is closed all
// the same and WRITE raised, with the server's reason as the value.
void close_printer(DeviceRecord* dev, const DeviceParam*, int) {
  const std::unique_ptr<DeviceKindState> state = std::move(dev->state);
  const PrnState& s = static_cast<const PrnState&>(*state);
  if (s.printer.empty()) return;
  std::string error;
  if (platform_print_submit(s.printer, s.fd, s.job, error)) return;
  rt_raise_kind(ek_write, kModule, kLineSubmitFailed, rt_var_push_bytes(error.size(), error.data()));
}

DeviceOps prn_slots() {
  DeviceOps ops{};
  ops.read_string = read_string;
  ops.read_char = read_char;
  ops.write_string = write_string;
  ops.write_char = write_char;
  ops.write_tab = write_tab;
  ops.write_newline = write_newline;
  ops.write_formfeed = write_formfeed;
  ops.close = close_printer;
  ops.use = use;
  return ops;
}

// A NUL would end a name early: it would name another file or printer.
bool usable_name(const std::string& name) { return name.find('\0') == std::string::npos; }

// The output file, created or emptied.
bool open_output_file(PrnState& s, const std::string& path) {
  if (path.empty() || !usable_name(path)) return false;
  int error = 0;
  s.fd = platform_user_file_open(path, false, true, UserFileDisposition::create_or_empty, error);
  return s.fd >= 0 && platform_user_file_truncate(s.fd, 0, error);
}

// The printer named after the prefix (none: the default one) and a spool file for its
// document, which goes to the printer only at CLOSE: a document written slowly never
// meets the print server's idle time-out.
bool open_printer(PrnState& s, const Value* name, const DeviceParam* params, int count) {
  const std::string_view full = rt_var_string_view(rt_var_string_of(name));
  const std::string printer(full.substr(std::min(full.size(), kPrefixLength)));
  if (!usable_name(printer)) return false;
  const Value* title = rt_dev_param_value(params, "DOCNAME", count);
  s.job.title = title != nullptr ? rt_dev_param_text(title) : "Kovra";
  s.job.raw = !s.text;
  rt_dev_prn_page_attributes(params, count, s.job);
  std::string error;
  if (!platform_print_destination(printer, s.printer, error)) return false;
  s.fd = platform_print_spool_open(error);
  return s.fd >= 0;
}

}  // namespace

DeviceRecord* rt_dev_prn_open(const Value* name, int count, int64_t) {
  const StringStackMark mark;
  const DeviceParam* params = rt_dev_param_list();
  auto s = std::make_unique<PrnState>();
  // MODE by keyword alone: the printer takes no positional parameters.
  if (const Value* mode = rt_dev_param_value(params, "MODE", count); mode != nullptr)
    s->text = !rt_dev_mode(mode).binary;
  const Value* output = rt_dev_param_value(params, "OUTPUTFILE", count);
  PrnState& prn = *s;
  return rt_dev_open_record(name, std::move(s), prn_slots(), [&] {
    return output != nullptr ? open_output_file(prn, rt_dev_param_text(output))
                             : open_printer(prn, name, params, count);
  });
}

}  // namespace kovra
