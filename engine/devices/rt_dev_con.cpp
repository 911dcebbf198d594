/*
 * Serves READ, WRITE and USE for a session at a terminal. TerminalKeys turns raw input bytes into
 * keys; a string READ hands them to the shared line editor, whose echo comes back through
 * ConsoleEcho, while a character READ takes one key directly. Written text and echo both pass
 * through the ConOutput model, so $X and $Y are answered from it without asking the terminal.
 * ConState holds the settings that USE changes and later reads pick up; bytes read ahead live
 * outside it, in one buffer for the process.
 */
#include "engine/storage/shared/db_name_context.h"
#include "engine/devices/rt_dev_con.h"

#include <algorithm>
#include <string>

#include "engine/devices/rt_dev_con_edit.h"
#include "engine/devices/rt_dev_con_out.h"
#include "engine/devices/rt_dev_recall.h"
#include "engine/devices/rt_dev_timed.h"
#include "engine/devices/rt_dev_write.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/shared/db_terminate.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/core/rt_var.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/std_handles.h"
#include "platform/terminal.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_dev_con";
// The places reported with kModule when Ctrl-C interrupts a read: this one for a string READ, the
// next for a single character.
constexpr int kLineCtrlCRead = 1515;
constexpr int kLineCtrlCChar = 2096;
// How long one wait for a key lasts before the safe point and Ctrl-C are served again.
constexpr int kKeyPollMs = 50;
// A lone ESC is told from the start of a sequence by this much quiet after it.
constexpr int kEscapeWaitMs = 40;
constexpr int kCtrlC = 3;
// The screen when the terminal tells no size.
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 25;

struct ConState : DeviceKindState {
  ConOutput out;
  std::string key;  // $KEY
  LineRecall recall;
  // Escape is among the default terminators, so the Escape key alone ends a string READ and is
  // left in $KEY.
  std::string delims = "\r\n\x1b";
  std::string term;  // empty: none
  bool echo = true;
};

// The cast is unchecked: it holds because these slots are installed only in the record built
// below, whose state is a ConState.
ConState& con(DeviceRecord* dev) { return static_cast<ConState&>(*dev->state); }

// Terminal bytes read ahead: what one key leaves stays for the next.
std::string& pending_input() {
  static std::string bytes;
  return bytes;
}

// Keys from the terminal in raw mode. The end of the terminal ends the session through
// the exit path; Ctrl-C with CTRLC on is INTERRUPT.
class TerminalKeys : public EditKeySource {
 public:
  // The deadline is fixed once per READ, not per key: typing does not extend it.
  TerminalKeys(ConState& s, const Value* timeout, int line)
      : s_(s), timed_(timeout != nullptr), deadline_(rt_dev_deadline(timeout)), line_(line) {}

  // Bytes already held are decoded first, so type-ahead needs no wait and no safe point. Only when
  // they hold no complete key are the wait checks run and more input read.
  bool next_key(EditKey& key) override {
    std::string& in = pending_input();
    TerminalKey decoded;
    for (;;) {
      if (const std::size_t taken = platform_terminal_decode(in, true, decoded); taken > 0) {
        in.erase(0, taken);
        break;
      }
      db_wait_checks();
      char bytes[64];
      // With part of a sequence held, the wait is the short one for its remaining bytes. A result
      // of 0 is the end of input; a negative one falls through to the checks below.
      const long n = platform_std_read(bytes, sizeof bytes, in.empty() ? wait_ms() : kEscapeWaitMs);
      if (n == 0) rt_raise_terminate();
      if (n > 0) {
        in.append(bytes, std::size_t(n));
        continue;
      }
      if (!in.empty()) {  // quiet after an ESC: the Escape key alone
        in.erase(0, platform_terminal_decode(in, false, decoded));
        break;
      }
      // Tested only after a poll that brought nothing, so a READ with timeout 0 still takes a key
      // typed before it.
      if (timed_ && platform_monotonic_ms() >= deadline_) return false;
    }
    key.code = decoded.code;
    key.sequence = decoded.sequence;
    // $KEY is set before the raise, as nothing after it runs. With CTRLC off, byte 3 is returned
    // like any other key.
    if (key.code == kCtrlC && platform_signals_ctrl_c()) {
      s_.key.assign(1, char(kCtrlC));
      rt_raise_kind(ek_interrupt, kModule, line_);
    }
    return true;
  }

 private:
  // One poll, no longer than the time left: input already waiting is still taken.
  int wait_ms() const {
    // With 500 ms left the wait is 50, with 20 left it is 20, and past the deadline it is 0, never
    // negative.
    if (!timed_) return kKeyPollMs;
    return int(std::clamp<int64_t>(deadline_ - platform_monotonic_ms(), 0, kKeyPollMs));
  }

  const TerminalRawMode raw_;  // for the whole read, so type-ahead is never echoed twice
  ConState& s_;
  bool timed_;
  int64_t deadline_ = 0;
  int line_;
};

// The editor's echo goes through the tracked output, which keeps $X and $Y in step with what is
// typed.
class ConsoleEcho : public EditSink {
 public:
  explicit ConsoleEcho(ConOutput& out) : out_(out) {}
  void put(std::string_view bytes) override { rt_con_out_write(out_, bytes); }
  void beep() override { rt_con_out_write(out_, "\a"); }

 private:
  ConOutput& out_;
};

const Value* read_string(DeviceRecord* dev, const Value* max_length, const Value* timeout) {
  ConState& s = con(dev);
  EditRules rules;
  if (max_length != nullptr) {
    const StringStackMark mark;
    rules.has_max_length = true;
    // A length below 1 counts as 1, so READ x#0 still waits for one character.
    rules.max_length = std::size_t(std::clamp<int64_t>(rt_var_int64(rt_var_int64_of(max_length)), 1, kMaxStringLength));
  }
  rules.echo = s.echo;
  // TERM is passed over while frame_level is 0; the DELIM bytes then end the read. The term and
  // delims rules are views into the state, which must not change them while the editor runs.
  rules.term_mode = !s.term.empty() && rt_name_utils_context().frame_level > 0;
  rules.term = s.term;
  rules.delims = s.delims;
  rules.start_column = s.out.x;
  rules.columns = s.out.columns;
  rules.recall = &s.recall;
  s.key.clear();
  TerminalKeys keys(s, timeout, kLineCtrlCRead);
  ConsoleEcho echo(s.out);
  const EditResult result = rt_edit_read_line(keys, echo, rules);
  s.key = result.key;
  // $TEST changes only for a READ that was given a timeout.
  if (timeout != nullptr) rt_dev_set_test(!result.timed_out);
  return rt_var_push_bytes(result.text.size(), result.text.data());
}

const Value* read_char(DeviceRecord* dev, const Value* timeout) {
  ConState& s = con(dev);
  s.key.clear();
  TerminalKeys keys(s, timeout, kLineCtrlCChar);
  EditKey key;
  const bool got = keys.next_key(key);
  if (timeout != nullptr) rt_dev_set_test(got);
  if (!got) return rt_var_push_int(-1);
  s.key = key.sequence.empty() ? std::string(1, char(key.code)) : key.sequence;
  // An ESC sent back would start a sequence on the terminal and in the cursor model, so neither
  // Escape nor a special key is echoed.
  if (s.echo && key.code != 27) {
    const char c = char(key.code);
    rt_con_out_write(s.out, std::string_view(&c, 1));
  }
  // The mask keeps the result in 0 to 255, apart from the -1 that means a timeout.
  return rt_var_push_int(key.code & 0xFF);
}

void write_string(DeviceRecord* dev, const char* bytes, std::size_t length) {
  rt_con_out_write(con(dev).out, {bytes, length});
}

void write_char(DeviceRecord* dev, const Value* code) {
  if (char byte = 0; rt_dev_char_byte(code, byte)) rt_con_out_write(con(dev).out, std::string_view(&byte, 1));
}

// WRITE ?n on the console stops one short: $X becomes n - 1.
void write_tab(DeviceRecord* dev, int64_t column) {
  ConOutput& out = con(dev).out;
  // WRITE ?10 from column 0 gives 9 blanks. A column already reached writes nothing, and the cap
  // bounds the string of blanks.
  const int64_t target = std::min<int64_t>(column - 1, kMaxStringLength);
  if (target > out.x) rt_con_out_write(out, std::string(std::size_t(target - out.x), ' '));
}

void write_newline(DeviceRecord* dev) { rt_con_out_newline(con(dev).out); }
// The model follows these sequences too: the first sets $X and $Y to 0, the second leaves them.
void write_formfeed(DeviceRecord* dev) { rt_con_out_write(con(dev).out, "\x1b[H\x1b[J"); }

int64_t get_x(DeviceRecord* dev) { return con(dev).out.x; }
int64_t get_y(DeviceRecord* dev) { return con(dev).out.y; }
// Setting $X or $Y moves the real cursor and keeps the other coordinate; the model changes by
// following the sequence sent.
void set_x(DeviceRecord* dev, int64_t x) { rt_con_out_move(con(dev).out, x, con(dev).out.y); }
void set_y(DeviceRecord* dev, int64_t y) { rt_con_out_move(con(dev).out, con(dev).out.x, y); }

const Value* get_key(DeviceRecord* dev) { return rt_var_push_bytes(con(dev).key.size(), con(dev).key.data()); }
void set_key(DeviceRecord* dev, const Value* key) {
  const StringStackMark mark;
  con(dev).key.assign(rt_var_string_view(rt_var_string_of(key)).substr(0, 8));
}
const Value* empty_string(DeviceRecord*) { return rt_var_push_bytes(0, ""); }

int int_setting(const Value* v) {
  // Clamped before the cast: 4294967296 would otherwise become 0 and turn ECHO off instead of on.
  return int(std::clamp<int64_t>(rt_var_int64(rt_var_int64_of(v)), INT32_MIN, INT32_MAX));
}

// A parameter that is not given leaves its setting as it was. CTRLC goes to the platform's signal
// state, not into this device. An empty TERM switches TERM mode off; an empty DELIM leaves no
// terminator byte.
void use(DeviceRecord* dev, const DeviceParam* params, int count, const Value*) {
  ConState& s = con(dev);
  const StringStackMark mark;
  if (const Value* v = rt_dev_param_setting(params, 1, "COLUMNS", count); v != nullptr) s.out.columns = int_setting(v);
  if (const Value* v = rt_dev_param_setting(params, 2, "LINES", count); v != nullptr) s.out.lines = int_setting(v);
  if (const Value* v = rt_dev_param_setting(params, 3, "ECHO", count); v != nullptr) s.echo = int_setting(v) != 0;
  if (const Value* v = rt_dev_param_value(params, "CTRLC", count); v != nullptr)
    platform_signals_set_ctrl_c(int_setting(v) != 0);
  if (const Value* v = rt_dev_param_value(params, "TERM", count); v != nullptr)
    s.term = rt_var_string_view(rt_var_string_of(v));
  if (const Value* v = rt_dev_param_value(params, "DELIM", count); v != nullptr)
    s.delims = rt_var_string_view(rt_var_string_of(v));
}

void echo_on(DeviceRecord* dev) { con(dev).echo = true; }

// The principal is closed only at the end of the process: the terminal gets its title back.
void close_principal(DeviceRecord*, const DeviceParam*, int) { platform_terminal_title_restore(); }

}  // namespace

DeviceRecord* rt_dev_con_open_principal(uint32_t recall_count, uint32_t recall_size,
                                        std::string_view mnemonic_space) {
  DeviceRecord* dev = rt_dev_alloc_principal("|CON|");
  rt_dev_keep_space(dev, mnemonic_space);
  auto state = std::make_unique<ConState>();
  rt_recall_init(recall_count, recall_size, state->recall);
  dev->state = std::move(state);
  DeviceOps& ops = dev->ops;
  ops.read_string = read_string;
  ops.read_char = read_char;
  ops.write_string = write_string;
  ops.write_char = write_char;
  ops.write_tab = write_tab;
  ops.write_newline = write_newline;
  ops.write_formfeed = write_formfeed;
  ops.get_x = get_x;
  ops.get_y = get_y;
  ops.set_x = set_x;
  ops.set_y = set_y;
  ops.get_key = get_key;
  ops.set_key = set_key;
  ops.get_za = empty_string;
  ops.get_zb = empty_string;
  ops.use = use;
  ops.use_echo_on = echo_on;
  ops.close = close_principal;
  // State and slots are filled in first, because the slots reach through dev->state as soon as the
  // device is used.
  rt_dev_set_principal(dev);
  platform_terminal_set_title("Kovra : " + util_instance_name() + " job " + std::to_string(platform_process_id()));
  return dev;
}

std::string rt_dev_con_buffer_size() {
  if (rt_dev_current()->kind != dk_con) return {};
  // The screen's own size is asked for here; COLUMNS and LINES set by USE play no part.
  int columns = kDefaultColumns;
  int rows = kDefaultRows;
  platform_terminal_size(columns, rows);
  return std::to_string(columns) + "," + std::to_string(rows);
}

}  // namespace kovra
