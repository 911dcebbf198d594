#include "engine/devices/rt_dev_store.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/rt_binary_oper.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/devices/rt_dev_read.h"
#include "engine/devices/rt_dev_write.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_dev_store";

const Value* variables_not_installed(VariableOp, const Value* ref, const Value*) {
  rt_raise_kind(ek_unimplemented, kModule, 0, ref);
}
constexpr std::string_view kPrefix = "|STORE|";
constexpr std::size_t kNodeSize = kMaxStringLength;

enum StoreLine : int {
  sl_read = 184,
  sl_end_of_lines = 237,
  sl_end_of_stream = 336,
  sl_end_of_binary = 418,
  sl_read_char = 440,
  sl_end_of_char = 472,
  sl_write = 492,
  sl_past_the_end = 497,
  sl_write_char = 509,
  sl_tab = 545,
  sl_newline = 581,
  sl_formfeed = 658,
};

struct StoreState final : DeviceKindState {
  std::string reference;  // the variable reference: the name without "|STORE|"
  std::string written;    // its last subscript as written
  std::string sequence;   // the terminator sequence; binary mode only
  bool read_allowed = false;
  bool write_allowed = true;
  bool text = true;
  bool line_mode = true;
  // The last subscript of the current node; empty: before the first node.
  std::string counter;
  // The counter, a string subscript without a sibling after it, has nowhere to go: the
  // input has ended, and output would land in a node that holds data.
  bool past_the_end = false;
  std::size_t position = 0;  // bytes of the current node already read
  int64_t column = 0;        // characters written since the last line end
  bool end_of_input = false;
};

StoreState& state_of(DeviceRecord* dev) { return static_cast<StoreState&>(*dev->state); }

const Value* push(std::string_view bytes) { return rt_var_push_bytes(bytes.size(), bytes.data()); }

// The reference parsed again, its last subscript replaced; on the StringStack.
const Value* node_ref(const StoreState& s, std::string_view subscript) {
  Value* ref = rt_linear_parse_ref(push(s.reference));
  RefRecord& record = *rt_var_ref(ref);
  record.subscripts[record.count - 1] = push(subscript);
  return ref;
}

// The current node's value; empty before the first node and past the end.
std::string current_value(const StoreState& s) {
  if (s.counter.empty() || s.past_the_end) return {};
  return rt_dev_param_text(rt_dev_store_variable(vo_get_defined, node_ref(s, s.counter), nullptr));
}

// SET of the current node; WRITE when the counter is past the end.
void store(StoreState& s, std::string_view value) {
  if (s.past_the_end) rt_raise_kind(ek_write, kModule, sl_past_the_end);
  const StringStackMark mark;
  rt_dev_store_variable(vo_set, node_ref(s, s.counter), push(value));
}

// The next sibling of the current node at its level; empty when there is none.
std::string next_sibling(const StoreState& s) {
  const StringStackMark mark;
  return rt_dev_param_text(rt_dev_store_variable(vo_order, node_ref(s, s.counter), nullptr));
}

bool has_next(const StoreState& s) { return !s.past_the_end && !next_sibling(s).empty(); }

bool is_canonic_number(const std::string& text) {
  return !text.empty() && rt_var_parse_number(text.data(), text.size(), nullptr, nm_canonic) == text.size();
}

bool node_exists(const StoreState& s, std::string_view subscript) {
  const StringStackMark mark;
  return rt_var_integer(rt_var_int_of(rt_dev_store_variable(vo_data, node_ref(s, subscript), nullptr))) != 0;
}

enum class Toward { reading, writing };

// The next node: the next sibling, or the counter plus 1 by M addition (the empty
// string gives 1). From a string subscript with no sibling after it, reading has met
// the end, and writing goes on at its numeric value plus 1 only when that node does
// not exist yet: else output would go back over nodes that hold data.
void advance(StoreState& s, Toward toward) {
  s.position = 0;
  if (s.past_the_end) return;
  const std::string sibling = next_sibling(s);
  if (!sibling.empty()) {
    s.counter = sibling;
    return;
  }
  std::string after;
  {
    const StringStackMark mark;
    after = rt_dev_param_text(rt_binary_oper_add(push(s.counter), rt_var_push_int(1)));
  }
  const bool counting = s.counter.empty() || is_canonic_number(s.counter);
  if (counting || (toward == Toward::writing && !node_exists(s, after)))
    s.counter = after;
  else
    s.past_the_end = true;
}

void rewind(StoreState& s) {
  s.counter = s.written;
  s.position = 0;
  s.past_the_end = false;
}

// The current node keeps only its first `position` bytes.
void cut(StoreState& s) {
  const std::string value = current_value(s);
  if (s.position < value.size()) store(s, std::string_view(value).substr(0, s.position));
}

// Output appended to the current node; what passes 32767 bytes goes into the next
// node, replacing what it held.
void append(StoreState& s, std::string_view text) {
  const std::string value = current_value(s);
  if (value.size() + text.size() <= kNodeSize) {
    store(s, value + std::string(text));
    return;
  }
  const std::size_t room = kNodeSize - value.size();
  store(s, value + std::string(text.substr(0, room)));
  advance(s, Toward::writing);
  store(s, text.substr(room));
}

void writable(DeviceRecord* dev, int line) {
  if (!state_of(dev).write_allowed) rt_raise_kind(ek_write, kModule, line);
}

// The end of the input: $ZEOF 1, and ENDOFFILE when the process traps it.
const Value* at_end(StoreState& s, int line) {
  s.end_of_input = true;
  if (rt_dev_trap_on_eof()) rt_raise_kind(ek_endoffile, kModule, line);
  return rt_var_push_bytes(0, "");
}

// The bytes of the current node from the read position on, then those of the nodes
// after it.
struct NodeStream final : ByteSource {
  explicit NodeStream(StoreState& s) : s(s), value(current_value(s)) {}
  int next_byte() override {
    while (s.position >= value.size()) {
      if (!has_next(s)) return kEnd;
      advance(s, Toward::reading);
      value = current_value(s);
    }
    return static_cast<unsigned char>(value[s.position++]);
  }
  StoreState& s;
  std::string value;
};

// The current node's bytes from the read position on, and no further.
struct NodeBytes final : ByteSource {
  NodeBytes(StoreState& s, const std::string& value) : s(s), value(value) {}
  int next_byte() override {
    return s.position < value.size() ? static_cast<unsigned char>(value[s.position++]) : kEnd;
  }
  StoreState& s;
  const std::string& value;
};

// Line mode: one node is one line.
const Value* read_line(DeviceRecord* dev, std::size_t max) {
  StoreState& s = state_of(dev);
  const std::string value = current_value(s);
  if (s.position >= value.size()) {
    rt_dev_set_terminator(dev, "", 0);
    if (!has_next(s)) return at_end(s, sl_end_of_lines);
    advance(s, Toward::reading);
    return rt_var_push_bytes(0, "");
  }
  NodeBytes source(s, value);
  std::string text;
  rt_dev_keep_terminator(dev, rt_dev_read_text(source, max, text));
  if (s.position >= value.size()) advance(s, Toward::reading);
  return push(text);
}

// ---- the slots ---------------------------------------------------------------------

const Value* read_string(DeviceRecord* dev, const Value* max_length, const Value*) {
  StoreState& s = state_of(dev);
  if (!s.read_allowed) rt_raise_kind(ek_read, kModule, sl_read);
  const std::size_t max = rt_dev_read_max(max_length);
  s.end_of_input = false;
  if (s.text && s.line_mode) return read_line(dev, max);
  NodeStream source(s);
  std::string text;
  const ReadOutcome outcome = rt_dev_read_in_mode(source, max, s.text, s.sequence, text);
  rt_dev_keep_terminator(dev, outcome);
  if (outcome.end == ReadEnd::end && text.empty()) return at_end(s, s.text ? sl_end_of_stream : sl_end_of_binary);
  return push(text);
}

const Value* read_char(DeviceRecord* dev, const Value*) {
  StoreState& s = state_of(dev);
  if (!s.read_allowed) rt_raise_kind(ek_read, kModule, sl_read_char);
  s.end_of_input = false;
  NodeStream source(s);
  const int b = source.next_byte();
  if (b == ByteSource::kEnd) {
    s.end_of_input = true;
    if (rt_dev_trap_on_eof()) rt_raise_kind(ek_endoffile, kModule, sl_end_of_char);
    return rt_var_push_int(-1);
  }
  const char byte = char(b);
  rt_dev_set_terminator(dev, &byte, 1);
  return rt_var_push_int(b);
}

void write_string(DeviceRecord* dev, const char* bytes, std::size_t length) {
  writable(dev, sl_write);
  StoreState& s = state_of(dev);
  append(s, {bytes, length});
  s.column += int64_t(length);
}

void write_char(DeviceRecord* dev, const Value* code) {
  writable(dev, sl_write_char);
  StoreState& s = state_of(dev);
  char byte = 0;
  if (!rt_dev_char_byte(code, byte)) return;
  std::string value = current_value(s);
  if (value.size() >= kNodeSize) {
    advance(s, Toward::writing);
    if (s.text && s.line_mode) s.column = 0;
    value = current_value(s);
  }
  store(s, value + byte);
  ++s.column;
}

void write_tab(DeviceRecord* dev, int64_t column) {
  writable(dev, sl_tab);
  StoreState& s = state_of(dev);
  const std::size_t n = rt_dev_tab_blanks(column, s.text ? s.column : 0);
  if (n == 0) return;
  append(s, std::string(n, ' '));
  s.column += int64_t(n);
}

void write_newline(DeviceRecord* dev) {
  writable(dev, sl_newline);
  StoreState& s = state_of(dev);
  if (s.text && s.line_mode) {
    append(s, "");
    advance(s, Toward::writing);
    append(s, "");
  } else {
    append(s, s.text ? "\r\n" : "\n");
  }
  s.column = 0;
}

void write_formfeed(DeviceRecord* dev) {
  writable(dev, sl_formfeed);
  StoreState& s = state_of(dev);
  s.column = 0;
  advance(s, Toward::writing);
}

int get_zeof(DeviceRecord* dev) { return state_of(dev).end_of_input ? 1 : 0; }

void apply(StoreState& s, const DeviceParam* params, int count) {
  // A store is read or written, never both: the last of R and W decides.
  if (const Value* mode = rt_dev_param_setting(params, 1, "MODE", count); mode != nullptr) {
    const DeviceMode m = rt_dev_mode(mode);
    if (m.binary_seen || (m.text && !s.text)) s.column = 0;
    if (m.binary) s.text = false;
    if (m.text) s.text = true;
    if (m.any_access()) {
      s.read_allowed = m.last_access == 'R';
      s.write_allowed = m.last_access == 'W';
      if (s.write_allowed)
        cut(s);
      else
        rewind(s);
    }
  }
  rt_dev_take_term(rt_dev_param_setting(params, 2, "TERM", count), s.text, s.sequence);
  if (const Value* eol = rt_dev_param_setting(params, 3, "EOL", count); eol != nullptr) {
    const StringStackMark mark;
    s.line_mode = rt_var_integer(rt_var_truth_of(eol)) != 0;
  }
}

void use(DeviceRecord* dev, const DeviceParam* params, int count, const Value*) {
  apply(state_of(dev), params, count);
}

DeviceOps store_slots() {
  DeviceOps ops{};
  ops.read_string = read_string;
  ops.read_char = read_char;
  ops.write_string = write_string;
  ops.write_char = write_char;
  ops.write_tab = write_tab;
  ops.write_newline = write_newline;
  ops.write_formfeed = write_formfeed;
  ops.get_zeof = get_zeof;
  ops.use = use;
  rt_dev_fill_terminator_slots(ops, false);
  return ops;
}

}  // namespace

Upcall<const Value*(VariableOp, const Value*, const Value*)> rt_dev_store_variable{"device_store_variable",
                                                                                   variables_not_installed};

DeviceRecord* rt_dev_store_open(const Value* name, int count, int64_t) {
  const StringStackMark mark;
  auto state = std::make_unique<StoreState>();
  StoreState& s = *state;
  s.reference = std::string(rt_var_string_view(name).substr(kPrefix.size()));
  // An error of the parser or of the variable access frees the record: the name is not
  // left open.
  return rt_dev_open_record(name, std::move(state), store_slots(), [&] {
    const RefRecord& ref = *rt_var_ref(rt_linear_parse_ref(push(s.reference)));
    if ((ref.ref_kind != rk_local && ref.ref_kind != rk_global) || ref.count < 1) return false;
    s.written = rt_dev_param_text(ref.subscripts[ref.count - 1]);
    s.counter = s.written;
    apply(s, rt_dev_param_list(), count);
    if (s.write_allowed) cut(s);
    advance(s, Toward::writing);
    return true;
  });
}

}  // namespace kovra
