// READ on the telnet device: the client's keys through the console's line editor, the
// echo sent back to the client.
#include <algorithm>
#include <string>

#include "engine/storage/shared/db_name_context.h"
#include "engine/devices/rt_dev_con_edit.h"
#include "engine/core/rt_reftext.h"
#include "engine/devices/rt_dev_tnt_state.h"
#include "engine/devices/rt_dev_timed.h"
#include "engine/core/rt_var.h"
#include "platform/clock.h"

namespace kovra {

namespace {

// How long the bytes of a cursor key may trail its ESC; a lone ESC waits this long.
constexpr int64_t kEscapeWaitMs = 100;
// A longer run of parameters is no key a terminal sends: it ends there.
constexpr std::size_t kMaxSequence = 32;

// The rest of an escape sequence after its ESC: "[" and parameters up to a final
// letter, or "O" and one letter. Anything else is a lone ESC: that byte is kept for
// the next read.
std::string escape_sequence(TelnetState& s) {
  std::string sequence = "\x1b";
  const auto next = [&] { return rt_dev_tnt_next_byte(s, platform_monotonic_ms() + kEscapeWaitMs); };
  const int first = next();
  if (first < 0) return sequence;
  if (first != '[' && first != 'O') {
    s.pushed = first;
    return sequence;
  }
  sequence += char(first);
  for (;;) {
    const int c = next();
    if (c < 0) return sequence;
    sequence += char(c);
    if (first == 'O' || (c >= 0x40 && c <= 0x7e)) return sequence;
    if (sequence.size() >= kMaxSequence) return sequence;
  }
}

class TelnetKeys : public EditKeySource {
 public:
  TelnetKeys(TelnetState& s, int64_t deadline) : s_(s), deadline_(deadline) {}

  bool next_key(EditKey& key) override {
    for (;;) {
      const int b = rt_dev_tnt_next_byte(s_, deadline_);
      if (b < 0) return false;
      key.sequence.clear();
      key.code = b;
      if (!s_.watch.text) return true;
      if (b == 0) continue;
      // Taken in while CTRLC was off or MODE binary.
      if (b == 3 && s_.watch.ctrlc) rt_dev_tnt_interrupt(s_);
      if (b == 27) key.sequence = escape_sequence(s_);
      return true;
    }
  }

 private:
  TelnetState& s_;
  int64_t deadline_;
};

class TelnetEcho : public EditSink {
 public:
  explicit TelnetEcho(TelnetState& s) : s_(s) {}
  void put(std::string_view bytes) override { rt_dev_tnt_send(s_, bytes); }
  void beep() override { rt_dev_tnt_send(s_, "\a"); }

 private:
  TelnetState& s_;
};

}  // namespace

const Value* rt_dev_tnt_read_string(DeviceRecord* dev, const Value* max_length, const Value* timeout) {
  TelnetState& s = tnt_state(dev);
  EditRules rules;
  if (max_length != nullptr) {
    const int64_t n = [&] {
      const StringStackMark mark;
      return rt_var_int64(rt_var_int64_of(max_length));
    }();
    if (n < 1) return rt_var_push_bytes(0, "");
    rules.has_max_length = true;
    rules.max_length = std::size_t(std::min(n, int64_t(kMaxStringLength)));
  }
  const int64_t deadline = rt_dev_deadline(timeout);
  const bool text = s.watch.text;
  // TERM ends a read in a routine, never one typed in direct mode; in binary MODE always.
  const bool term_applies = !s.term.empty() && (!text || rt_name_utils_context().frame_level > 0);
  rules.echo = s.echo && text;
  rules.term_mode = term_applies;
  rules.term = s.term;
  if (text) rules.delims = s.delim;
  rules.delete_key_127 = true;
  rules.zero_is_text = !text;
  rules.start_column = int(std::clamp<int64_t>(s.x, 0, int64_t(kMaxStringLength)));
  rules.columns = int(std::clamp<int64_t>(s.columns, 1, int64_t(kMaxStringLength)));
  rules.recall = text && s.echo ? &s.recall : nullptr;
  TelnetKeys keys(s, deadline);
  TelnetEcho echo(s);
  const EditResult result = rt_edit_read_line(keys, echo, rules);
  s.key = result.key.substr(0, kTelnetKeySize);
  if (timeout != nullptr) rt_dev_set_test(!result.timed_out);
  return rt_var_push_bytes(result.text.size(), result.text.data());
}

const Value* rt_dev_tnt_read_char(DeviceRecord* dev, const Value* timeout) {
  TelnetState& s = tnt_state(dev);
  const int64_t deadline = rt_dev_deadline(timeout);
  const bool text = s.watch.text;
  for (;;) {
    const int b = rt_dev_tnt_next_byte(s, deadline);
    if (b < 0) {
      s.key.clear();
      rt_dev_set_test(false);
      return rt_var_push_int(-1);
    }
    if (text && b == 0) continue;
    if (text && b == 3 && s.watch.ctrlc) rt_dev_tnt_interrupt(s);
    if (text && b == 27) {
      s.key = escape_sequence(s).substr(0, kTelnetKeySize);
    } else {
      const char byte = char(b);
      if (s.echo && text) rt_dev_tnt_send(s, {&byte, 1});
      s.key.assign(1, byte);
    }
    if (timeout != nullptr) rt_dev_set_test(true);
    return rt_var_push_int(b);
  }
}

}  // namespace kovra
