#include "engine/devices/rt_dev_std.h"

#include <algorithm>
#include <string>

#include "engine/devices/rt_dev_read.h"
#include "engine/devices/rt_dev_timed.h"
#include "engine/devices/rt_dev_write.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/std_handles.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_dev_std";
constexpr int kLineModeLength = 133;
constexpr int kLineModeLetter = 144;
constexpr int kLineTermInText = 159;
// How long one wait for input lasts before the safe point and Ctrl-C are served again.
constexpr int kInputPollMs = 50;

struct StdState : DeviceKindState {
  bool text = true;  // MODE T; false: B
  std::string term;  // binary MODE's terminating string; empty: none
};

StdState& std_state(DeviceRecord* dev) { return static_cast<StdState&>(*dev->state); }

// Standard input read ahead in blocks: what one READ leaves stays for the next.
struct InputBuffer {
  char bytes[4096];
  std::size_t at = 0;
  std::size_t end = 0;
};

InputBuffer& input() {
  static InputBuffer buffer;
  return buffer;
}

// The next input byte, -1 at the end of input; the safe point and Ctrl-C served first
// and while waiting.
int next_input_byte() {
  InputBuffer& in = input();
  for (;;) {
    db_wait_checks();
    if (in.at < in.end) return static_cast<unsigned char>(in.bytes[in.at++]);
    const long n = platform_std_read(in.bytes, sizeof in.bytes, kInputPollMs);
    if (n == 0) return -1;
    if (n > 0) {
      in.at = 0;
      in.end = std::size_t(n);
    }
  }
}

// Standard input as the reading core's source: it never fails, as a closed input is
// its end.
struct InputSource final : ByteSource {
  int next_byte() override { return next_input_byte(); }
};

void store(DeviceRecord* dev, std::string_view terminator) {
  rt_dev_set_terminator(dev, terminator.data(), terminator.size());
}

const Value* read_string(DeviceRecord* dev, const Value* max_length, const Value* timeout) {
  if (timeout != nullptr) rt_dev_set_test(true);
  const std::size_t max = rt_dev_read_max(max_length);
  const StdState& s = std_state(dev);
  InputSource source;
  std::string text;
  // The end of input ends the READ with what it has.
  rt_dev_keep_terminator(dev, rt_dev_read_in_mode(source, max, s.text, s.term, text));
  return rt_var_push_bytes(text.size(), text.data());
}

const Value* read_char(DeviceRecord* dev, const Value* timeout) {
  if (timeout != nullptr) rt_dev_set_test(true);
  const int b = next_input_byte();
  if (b < 0) {
    store(dev, "");
    return rt_var_push_bytes(0, "");
  }
  const char byte = char(b);
  store(dev, std::string_view(&byte, 1));
  return rt_var_push_int(b);
}

// A closed output drops what is written: the process goes on to its end of input.
void write_bytes(std::string_view bytes) { platform_std_write(bytes.data(), bytes.size()); }

void write_string(DeviceRecord*, const char* bytes, std::size_t length) { write_bytes({bytes, length}); }

void write_char(DeviceRecord*, const Value* code) {
  if (char byte = 0; rt_dev_char_byte(code, byte)) write_bytes({&byte, 1});
}

// n blanks: the device keeps no column.
void write_tab(DeviceRecord*, int64_t column) {
  if (const std::size_t n = rt_dev_tab_blanks(column, 0); n > 0) write_bytes(std::string(n, ' '));
}

void write_newline(DeviceRecord* dev) { write_bytes(rt_dev_line_end(std_state(dev).text)); }

void use(DeviceRecord* dev, const DeviceParam* params, int count, const Value*) {
  StdState& s = std_state(dev);
  const StringStackMark mark;
  if (const Value* mode = rt_dev_param_setting(params, 1, "MODE", count); mode != nullptr) {
    const Value* text = rt_var_string_of(mode);
    if (rt_var_string_length(text) != 1) rt_raise_kind(ek_devparam, kModule, kLineModeLength, text);
    switch (*rt_var_string_bytes(text)) {
      case 'B': case 'b': s.text = false; break;
      case 'T': case 't': s.text = true; break;
      default: rt_raise_kind(ek_devparam, kModule, kLineModeLetter, text);
    }
  }
  if (const Value* term = rt_dev_param_setting(params, 2, "TERM", count); term != nullptr) {
    if (s.text) rt_raise_kind(ek_devparam, kModule, kLineTermInText, term);
    s.term = rt_var_string_view(rt_var_string_of(term));
  }
}

}  // namespace

DeviceRecord* rt_dev_std_open_principal() {
  if (!platform_std_output_open()) return nullptr;
  DeviceRecord* dev = rt_dev_alloc_principal("|STD|");
  dev->state = std::make_unique<StdState>();
  DeviceOps& ops = dev->ops;
  ops.read_string = read_string;
  ops.read_char = read_char;
  ops.write_string = write_string;
  ops.write_char = write_char;
  ops.write_tab = write_tab;
  ops.write_newline = write_newline;
  ops.use = use;
  rt_dev_fill_terminator_slots(ops, true);
  rt_dev_set_principal(dev);
  return dev;
}

}  // namespace kovra
