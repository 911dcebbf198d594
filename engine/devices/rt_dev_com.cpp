/*
 * Gives a serial port the slots of a device record, and $VIEW three functions on the current port.
 * rt_dev_com_open turns the name into a path, checks the parameters and only then opens the port;
 * later calls find the descriptor and the modes in the ComState that the record owns. Input can
 * lie in two places: in the port, and in the bytes the event wait has already taken off it, which
 * reads use up first. Reads, writes and the event wait sleep in slices, with db_wait_checks
 * between them. Destroying the state closes the port.
 */
#include "engine/devices/rt_dev_com.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/devices/rt_dev_com_param.h"
#include "engine/devices/rt_dev_read.h"
#include "engine/devices/rt_dev_timed.h"
#include "engine/devices/rt_dev_write.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/base/db_util_ini.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/serial_port.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_dev_com";
constexpr std::string_view kPrefix = "|COM|";
// How long one wait lasts before the safe point and Ctrl-C are served again.
constexpr int kSliceMs = 100;
constexpr int64_t kMaxBlanks = 32768;

// Places reported with kModule when an error is raised. The values are fixed here, so they do not
// move when the source is edited.
enum ComLine : int {
  cl_read = 271,
  cl_read_failed = 379,
  cl_read_char = 455,
  cl_read_char_failed = 519,
  cl_write = 533,
  cl_write_char = 547,
  cl_write_tab = 562,
  cl_write_newline = 581,
  cl_write_failed = 600,
  cl_purge_failed = 1010,
  cl_not_taken = 1020,
  cl_wait_event = 1061,
  cl_escape = 1135,
  cl_escape_failed = 1140,
  cl_modem_status = 1151,
  cl_no_modem_lines = 1155,
};

// Events of the event wait.
enum ComEvent : int64_t {
  // Bits that a caller adds up to a mask: 9 asks for ev_rxchar and ev_cts. They differ from the
  // modem status bits (CTS is 8 here but 16 there), so events_now translates them one by one.
  ev_rxchar = 1, ev_rxflag = 2, ev_txempty = 4, ev_cts = 8, ev_dsr = 16, ev_rlsd = 32,
  ev_break = 64, ev_err = 128, ev_ring = 256,
};

struct ComState final : DeviceKindState {
  // The one place that closes the port, so CLOSE, a freed record and an OPEN that fails halfway
  // all release it by dropping the state.
  ~ComState() override { platform_serial_close(fd); }

  int fd = -1;
  bool read_allowed = true;
  bool write_allowed = true;
  bool text = false;
  std::string sequence;  // the terminator sequence; binary mode only
  std::string ahead;     // input taken off the port by the event wait, not read yet
  // The last mask other than 0 given to the event wait, kept after the wait ends; $ZA returns it
  // and a form feed sets it back to 0.
  int64_t event_mask = 0;
  int event_char = -1;
  SerialCounts counted;  // the counts at the last $ZB
};

// The cast is unchecked: the record must hold a ComState. That is so inside the slots until
// close_port has dropped the state.
ComState& state_of(DeviceRecord* dev) { return static_cast<ComState&>(*dev->state); }

bool is_com_device(const DeviceRecord* dev) {
  return dev != nullptr && dev->in_use != 0 && dynamic_cast<const ComState*>(dev->state.get()) != nullptr;
}

// The $VIEW functions work on whatever device is current, so the kind is checked here before
// state_of may cast; `line` tells which function raised FUNCTION.
ComState& current_port(int line) {
  DeviceRecord* dev = rt_dev_current();
  if (!is_com_device(dev)) rt_raise_kind(ek_function, kModule, line);
  return state_of(dev);
}

// The port's input as the reading core's source; kEnd is the deadline passed (a port
// has no end of input).
struct PortSource final : ByteSource {
  PortSource(ComState& s, int64_t deadline) : s(s), deadline(deadline) {}
  int next_byte() override {
    // These bytes arrived before anything still in the port, so they must go first to keep the
    // input in order.
    if (!s.ahead.empty()) {
      const int b = static_cast<unsigned char>(s.ahead.front());
      s.ahead.erase(0, 1);
      return b;
    }
    // The port is tried before the deadline is looked at, so a byte already waiting is returned
    // even when no time is left.
    for (;;) {
      char byte = 0;
      int error = 0;
      const long n = platform_serial_read(s.fd, &byte, 1, error);
      // Through unsigned char, a byte such as 0xFF becomes 255 and cannot be taken for the
      // negative results kEnd and kFailed.
      if (n == 1) return static_cast<unsigned char>(byte);
      if (n < 0) return kFailed;
      int64_t slice = 0;
      if (!rt_dev_wait_slice(deadline, kSliceMs, slice)) return kEnd;
      if (platform_serial_wait(s.fd, false, int(slice)) < 0) return kFailed;
      db_wait_checks();
    }
  }
  ComState& s;
  int64_t deadline;
};

const Value* read_string(DeviceRecord* dev, const Value* max_length, const Value* timeout) {
  ComState& s = state_of(dev);
  if (!s.read_allowed) rt_raise_kind(ek_read, kModule, cl_read);
  const int64_t deadline = rt_dev_timed_deadline(timeout);
  const std::size_t max = rt_dev_read_max(max_length);
  db_wait_checks();
  PortSource source(s, deadline);
  std::string text;
  const ReadOutcome outcome = rt_dev_read_in_mode(source, max, s.text, s.sequence, text);
  // Stored before a failure is raised below, so $KEY belongs to this read and not to an earlier
  // one.
  rt_dev_keep_terminator(dev, outcome);
  // A port has no end of input: kEnd is the deadline passed.
  if (outcome.end == ReadEnd::end) rt_dev_set_test(false);
  if (outcome.end == ReadEnd::failed) {
    if (timeout != nullptr) rt_dev_set_test(false);
    rt_raise_kind(ek_read, kModule, cl_read_failed);
  }
  return rt_var_push_bytes(text.size(), text.data());
}

const Value* read_char(DeviceRecord* dev, const Value* timeout) {
  ComState& s = state_of(dev);
  if (!s.read_allowed) rt_raise_kind(ek_read, kModule, cl_read_char);
  const int64_t deadline = rt_dev_timed_deadline(timeout);
  db_wait_checks();
  PortSource source(s, deadline);
  const int b = source.next_byte();
  if (b < 0) {
    // A read that gives no byte leaves $KEY empty; one that succeeds makes the byte itself the
    // terminator.
    rt_dev_set_terminator(dev, "", 0);
    if (timeout != nullptr) rt_dev_set_test(false);
    if (b == ByteSource::kFailed) rt_raise_kind(ek_read, kModule, cl_read_char_failed);
    return rt_var_push_int(-1);
  }
  const char byte = char(b);
  rt_dev_set_terminator(dev, &byte, 1);
  return rt_var_push_int(b);
}

// Writes every byte, waiting in slices while the port takes none; a failure raises
// WRITE.
void put(DeviceRecord* dev, std::string_view bytes) {
  ComState& s = state_of(dev);
  // The port may take only part of the bytes. What it took is cut from the front, so the next
  // round goes on at the first unsent byte and nothing is sent twice.
  while (!bytes.empty()) {
    int error = 0;
    const long n = platform_serial_write(s.fd, bytes.data(), bytes.size(), error);
    if (n < 0) rt_raise_kind(ek_write, kModule, cl_write_failed);
    bytes.remove_prefix(std::size_t(n));
    if (bytes.empty()) return;
    if (platform_serial_wait(s.fd, true, kSliceMs) < 0) rt_raise_kind(ek_write, kModule, cl_write_failed);
    db_wait_checks();
  }
}

void writable(DeviceRecord* dev, int line) {
  if (!state_of(dev).write_allowed) rt_raise_kind(ek_write, kModule, line);
}

void write_string(DeviceRecord* dev, const char* bytes, std::size_t length) {
  writable(dev, cl_write);
  put(dev, {bytes, length});
}

// Any code writes its low eight bits, a negative one too: a port's line takes every byte.
void write_char(DeviceRecord* dev, const Value* code) {
  writable(dev, cl_write_char);
  // For example, 321 writes 65 and -1 writes 255.
  const char byte = char(rt_dev_param_int64(code) & 0xFF);
  put(dev, {&byte, 1});
}

// Blanks for a column from 1 to 32768 alone: a port's line is no place for a huge
// column cut short.
void write_tab(DeviceRecord* dev, int64_t column) {
  writable(dev, cl_write_tab);
  // The column is used as a count of blanks, whatever the line already holds: column 5 writes
  // five. Any value outside the range writes nothing, but the port must still be open for writing.
  if (column >= 1 && column <= kMaxBlanks) put(dev, std::string(std::size_t(column), ' '));
}

void write_newline(DeviceRecord* dev) {
  writable(dev, cl_write_newline);
  put(dev, rt_dev_line_end(state_of(dev).text));
}

// Sends no byte: it throws away what is pending and forgets the event mask. The bytes in `ahead`
// have to go as well, or the next READ would return input from before the purge.
void write_formfeed(DeviceRecord* dev) {
  ComState& s = state_of(dev);
  s.event_mask = 0;
  s.ahead.clear();
  if (!platform_serial_purge(s.fd)) rt_raise_kind(ek_device, kModule, cl_purge_failed);
}

const Value* get_za(DeviceRecord* dev) { return rt_var_push_int64(state_of(dev).event_mask); }

// The port's counts only grow, so the errors are found by comparing them with those of the last
// call; the new counts then become the base for the next one.
const Value* get_zb(DeviceRecord* dev) {
  ComState& s = state_of(dev);
  const SerialCounts now = platform_serial_counts(s.fd);
  const int bits = platform_serial_error_bits(s.counted, now);
  s.counted = now;
  return rt_var_push_int(bits);
}

// The keywords onto the port: the line settings read back, then the modem lines;
// false when the port did not take them.
bool apply(ComState& s, const ComKeywords& k) {
  // The event character is matched by events_now and never sent to the port, so it is taken even
  // when no other keyword was given and the port is left alone.
  if (k.event_char >= 0) s.event_char = k.event_char;
  if (!k.any) return true;
  if (!platform_serial_apply(s.fd, k.line)) return false;
  if (k.dtr >= 0 && !platform_serial_set_line(s.fd, SerialLine::dtr, k.dtr != 0)) return false;
  return k.rts < 0 || platform_serial_set_line(s.fd, SerialLine::rts, k.rts != 0);
}

// MODE and TERM, at OPEN and USE.
void take_mode_and_term(ComState& s, const DeviceParam* params, int count) {
  // MODE goes first because TERM is taken with s.text, which MODE may just have changed. Without
  // MODE the three flags stay as they are.
  if (const Value* mode = rt_dev_param_setting(params, 1, "MODE", count); mode != nullptr)
    rt_dev_apply_mode(rt_dev_mode(mode), s.text, s.read_allowed, s.write_allowed);
  rt_dev_take_term(rt_dev_param_setting(params, 2, "TERM", count), s.text, s.sequence);
}

void use(DeviceRecord* dev, const DeviceParam* params, int count, const Value*) {
  ComState& s = state_of(dev);
  const ComKeywords k = rt_dev_com_keywords(params, count);
  if (!apply(s, k)) rt_raise_kind(ek_devparam, kModule, cl_not_taken);
  take_mode_and_term(s, params, count);
}

void close_port(DeviceRecord* dev, const DeviceParam*, int) { dev->state.reset(); }

// Every slot starts null, so one that is set neither here nor by rt_dev_fill_terminator_slots
// counts as not offered by this kind.
DeviceOps com_slots() {
  DeviceOps ops{};
  ops.read_string = read_string;
  ops.read_char = read_char;
  ops.write_string = write_string;
  ops.write_char = write_char;
  ops.write_tab = write_tab;
  ops.write_newline = write_newline;
  ops.write_formfeed = write_formfeed;
  ops.close = close_port;
  ops.get_za = get_za;
  ops.get_zb = get_zb;
  ops.use = use;
  rt_dev_fill_terminator_slots(ops, false);
  return ops;
}

// The port number of "|COM|n": 1 to 9999 without leading zeros; 0 for any other name.
int port_number(std::string_view name) {
  // The prefix is skipped, not compared, so the caller must pass a name at least that long.
  // "|COM|12" gives 12, while "|COM|0", "|COM|012" and "|COM|12345" give 0.
  const std::string_view digits = name.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 4 || digits[0] == '0') return 0;
  int n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Key COM<n> of section Serial of kovra.ini, else /dev/ttyS<n-1>.
std::string port_path(int number) {
  std::string path;
  if (!util_ini_value(platform_install_folder() + "kovra.ini", "Serial", "COM" + std::to_string(number), path) ||
      path.empty())
    path = "/dev/ttyS" + std::to_string(number - 1);
  return path;
}

// The events of `mask` that happened since `lines` and `counts` were taken.
int64_t events_now(ComState& s, int64_t mask, int lines, const SerialCounts& counts) {
  int64_t events = 0;
  // Input is taken off the port so that the event character can be seen; READ gets it.
  char bytes[256];
  int error = 0;
  for (long n = 0; (n = platform_serial_read(s.fd, bytes, sizeof bytes, error)) > 0;) s.ahead.append(bytes, n);
  // Both input events look at all of `ahead`, so bytes that an earlier wait left unread make them
  // happen at once.
  if (!s.ahead.empty()) events |= ev_rxchar;
  if (s.event_char >= 0 && s.ahead.find(char(s.event_char)) != std::string::npos) events |= ev_rxflag;
  int pending = 0;
  if (platform_serial_output_pending(s.fd, pending) && pending == 0) events |= ev_txempty;
  // Negative `lines` means there is no earlier state to compare with, and the modem events are
  // left out. Otherwise the XOR keeps the lines that differ: CTS on then and off now gives 16, and
  // so ev_cts.
  if (int now = 0; lines >= 0 && platform_serial_modem_lines(s.fd, now)) {
    const int changed = platform_serial_modem_status(now ^ lines);
    if ((changed & 16) != 0) events |= ev_cts;
    if ((changed & 32) != 0) events |= ev_dsr;
    if ((changed & 64) != 0) events |= ev_ring;
    if ((changed & 128) != 0) events |= ev_rlsd;
  }
  const SerialCounts now = platform_serial_counts(s.fd);
  if (now.brk != counts.brk) events |= ev_break;
  if ((platform_serial_error_bits(counts, now) & ~16) != 0) events |= ev_err;
  return events & mask;
}

}  // namespace

DeviceRecord* rt_dev_com_open(const Value* name, int count, int64_t) {
  const StringStackMark mark;
  const DeviceParam* params = rt_dev_param_list();
  const int number = port_number(rt_var_string_view(name));
  if (number == 0) return nullptr;
  // Every keyword is checked before the port is opened: a refused OPEN leaves nothing.
  const ComKeywords k = rt_dev_com_keywords(params, count);
  auto s = std::make_unique<ComState>();
  take_mode_and_term(*s, params, count);
  // Moving the unique_ptr leaves the object where it is, so this reference stays good while the
  // open steps run.
  ComState& port = *s;
  return rt_dev_open_record(name, std::move(s), com_slots(), [&] {
    int error = 0;
    port.fd = platform_serial_open(port_path(number), error);
    if (port.fd < 0) return false;
    // The base for the first $ZB, so errors counted before this OPEN are not reported.
    port.counted = platform_serial_counts(port.fd);
    // The port is closed again with the record.
    if (!apply(port, k)) rt_raise_kind(ek_devparam, kModule, cl_not_taken);
    return true;
  });
}

const Value* rt_dev_com_wait_event(const Value* mask, const Value* timeout) {
  ComState& s = current_port(cl_wait_event);
  const StringStackMark mark;
  const int64_t wanted = rt_var_int64(rt_var_int64_of(mask));
  if (wanted == 0) return rt_var_push_int(0);
  s.event_mask = wanted;
  const int64_t deadline = rt_dev_deadline(timeout);
  int lines = -1;
  // A port without modem lines can still be waited on for its other events.
  if (!platform_serial_modem_lines(s.fd, lines)) lines = -1;
  const SerialCounts counts = platform_serial_counts(s.fd);
  for (;;) {
    // Looked at before the deadline, so even a timeout of 0 reports events that are already there.
    if (const int64_t events = events_now(s, wanted, lines, counts); events != 0) return rt_var_push_int64(events);
    int64_t slice = 0;
    if (!rt_dev_wait_slice(deadline, kSliceMs, slice)) return rt_var_push_int(0);
    // Modem and error events are found by looking again, so the sleep is also capped by the spin
    // timeout, taken as at least 1: a slice of 100 with a setting of 10 waits 10.
    platform_serial_wait(s.fd, false, int(std::min<int64_t>(slice, std::max(1, int(settings_spin_timeout())))));
    db_wait_checks();
  }
}

const Value* rt_dev_com_escape(const Value* function) {
  ComState& s = current_port(cl_escape);
  const StringStackMark mark;
  const int64_t code = rt_var_int64(rt_var_int64_of(function));
  bool ok = true;
  switch (code) {
    case 1: ok = platform_serial_output_flow(s.fd, false); break;
    case 2: ok = platform_serial_output_flow(s.fd, true); break;
    case 3: ok = platform_serial_set_line(s.fd, SerialLine::rts, true); break;
    case 4: ok = platform_serial_set_line(s.fd, SerialLine::rts, false); break;
    case 5: ok = platform_serial_set_line(s.fd, SerialLine::dtr, true); break;
    case 6: ok = platform_serial_set_line(s.fd, SerialLine::dtr, false); break;
    // Leaves `ok` true, so the call succeeds without touching the port.
    case 7: break;
    case 8: ok = platform_serial_break(s.fd, true); break;
    case 9: ok = platform_serial_break(s.fd, false); break;
    default: rt_raise_kind(ek_function, kModule, cl_escape, function);
  }
  if (!ok) rt_raise_kind(ek_device, kModule, cl_escape_failed, function);
  return rt_var_push_bytes(0, "");
}

const Value* rt_dev_com_modem_status() {
  ComState& s = current_port(cl_modem_status);
  int lines = 0;
  if (!platform_serial_modem_lines(s.fd, lines)) rt_raise_kind(ek_device, kModule, cl_no_modem_lines);
  return rt_var_push_int(platform_serial_modem_status(lines));
}

}  // namespace kovra
