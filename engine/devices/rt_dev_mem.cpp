#include "engine/devices/rt_dev_mem.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/devices/rt_dev_mem_area.h"
#include "engine/devices/rt_dev_read.h"
#include "engine/devices/rt_dev_timed.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_dev_mem";
constexpr std::string_view kPrefix = "|MEM|";
constexpr int32_t kDefaultCapacity = 65536;
// How often a wait asks whether the other side is still alive.
constexpr int64_t kPeerCheckMs = 100;

enum MemLine : int {
  ml_formfeed = 308,
  ml_formfeed_no_side = 334,
  ml_read = 352,
  ml_read_no_side = 453,
  ml_read_char = 533,
  ml_read_char_no_side_timed = 576,
  ml_read_char_no_side = 631,
  ml_write = 654,
  ml_write_no_side = 687,
  ml_write_char = 704,
  ml_write_char_no_side = 744,
  ml_tab = 760,
  ml_tab_no_side = 794,
  ml_newline = 810,
  ml_newline_no_side = 854,
};

struct MemState final : DeviceKindState {
  // A record freed without its close slot (a failed OPEN) only unmaps.
  ~MemState() override { platform_shm_close(area.region); }

  MemArea area;
  bool read_allowed = true;
  bool write_allowed = true;
  bool text = false;
  std::string sequence;  // the terminator sequence; binary mode only
  // Bytes taken off the queue by one acquisition and not yet given to a READ: a text
  // READ that ends at LF leaves what came after it here for the next READ.
  std::string taken;
  std::size_t at = 0;
};

MemState& state_of(DeviceRecord* dev) { return static_cast<MemState&>(*dev->state); }

struct HeldLock {
  explicit HeldLock(const MemArea& area) : area(area) { rt_dev_mem_lock(area); }
  ~HeldLock() { rt_dev_mem_unlock(area); }
  const MemArea& area;
};

// One wait of a poll: a SpinTimeout sleep, then the wait checks.
void poll_wait() {
  platform_sleep_ms(std::max<int32_t>(1, settings_spin_timeout()));
  db_wait_checks();
}

// Polls `step` (run under the lock with this side; it returns whether it is done)
// until it is done; no side in the header raises DEVICE at `line`. The other side's
// liveness is asked every 100 ms of waiting. `deadline` (-1: none) ends the wait: false.
template <typename Step>
bool under_lock_until(MemState& s, int line, int64_t deadline, Step step) {
  int64_t next_check = platform_monotonic_ms() + kPeerCheckMs;
  for (;;) {
    bool done = false;
    {
      const HeldLock lock(s.area);
      const bool check = platform_monotonic_ms() >= next_check;
      if (check) next_check = platform_monotonic_ms() + kPeerCheckMs;
      const MemSide side = rt_dev_mem_side_now(s.area, check);
      MemHeader& h = rt_dev_mem_header(s.area);
      if (side == MemSide::none || h.fill_ab < 0 || h.fill_ab > h.capacity || h.fill_ba < 0 ||
          h.fill_ba > h.capacity)
        rt_raise_kind(ek_device, kModule, line);
      done = step(side, h);
    }
    if (done) return true;
    if (deadline >= 0 && platform_monotonic_ms() >= deadline) return false;
    poll_wait();
  }
}

// Moves every byte: as many as the queue takes under each acquisition, while the other
// side is there.
void put(MemState& s, std::string_view bytes, int line) {
  under_lock_until(s, line, -1, [&](MemSide side, MemHeader& h) {
    if (!rt_dev_mem_peer_present(s.area, side)) return false;
    int32_t& fill = side == MemSide::a ? h.fill_ab : h.fill_ba;
    const std::size_t n = std::min(bytes.size(), std::size_t(h.capacity - fill));
    std::memcpy(rt_dev_mem_queue(s.area, side) + fill, bytes.data(), n);
    fill += int32_t(n);
    bytes.remove_prefix(n);
    return bytes.empty();
  });
}

// Takes what waits for this side into `taken`, up to `most` bytes, the rest moved to the
// start of its queue; false at the deadline.
bool take(MemState& s, std::size_t most, int64_t deadline, int line) {
  s.taken.clear();
  s.at = 0;
  return under_lock_until(s, line, deadline, [&](MemSide side, MemHeader& h) {
    if (!rt_dev_mem_peer_present(s.area, side)) return false;
    const MemSide from = side == MemSide::a ? MemSide::b : MemSide::a;
    int32_t& fill = from == MemSide::a ? h.fill_ab : h.fill_ba;
    if (fill == 0) return false;
    char* queue = rt_dev_mem_queue(s.area, from);
    const std::size_t n = std::min(std::size_t(fill), most);
    s.taken.assign(queue, n);
    std::memmove(queue, queue + n, std::size_t(fill) - n);
    fill -= int32_t(n);
    return true;
  });
}

// The channel as the reading core's source: it has no end of input but a deadline,
// marked `timed_out`. A READ takes no more off the queue than it may still keep.
struct MemSource final : ByteSource {
  MemSource(MemState& s, std::size_t max, int64_t deadline) : s(s), left(max), deadline(deadline) {}
  int next_byte() override {
    if (s.at == s.taken.size() && !take(s, left, deadline, ml_read_no_side)) {
      timed_out = true;
      return kEnd;
    }
    --left;
    return static_cast<unsigned char>(s.taken[s.at++]);
  }
  MemState& s;
  std::size_t left;
  int64_t deadline;
  bool timed_out = false;
};

int64_t deadline_of(const Value* timeout) {
  if (timeout == nullptr) return -1;
  rt_dev_set_test(true);
  return platform_monotonic_ms() + std::max<int64_t>(0, rt_dev_timeout_ms(timeout));
}

const Value* read_string(DeviceRecord* dev, const Value* max_length, const Value* timeout) {
  MemState& s = state_of(dev);
  if (!s.read_allowed) rt_raise_kind(ek_read, kModule, ml_read);
  const std::size_t max = rt_dev_read_max(max_length);
  MemSource source(s, max, deadline_of(timeout));
  std::string text;
  const ReadOutcome outcome =
      s.text ? rt_dev_read_text(source, max, text) : rt_dev_read_binary(source, max, s.sequence, text);
  switch (outcome.end) {
    case ReadEnd::terminator:
      rt_dev_set_terminator(dev, outcome.terminator.data(), outcome.terminator.size());
      break;
    case ReadEnd::count:
      break;
    case ReadEnd::end:
    case ReadEnd::failed:
      rt_dev_set_terminator(dev, "", 0);
      rt_dev_set_test(false);
      break;
  }
  return rt_var_push_bytes(text.size(), text.data());
}

const Value* read_char(DeviceRecord* dev, const Value* timeout) {
  MemState& s = state_of(dev);
  if (!s.read_allowed) rt_raise_kind(ek_read, kModule, ml_read_char);
  const int64_t deadline = deadline_of(timeout);
  if (s.at == s.taken.size() &&
      !take(s, 1, deadline, timeout != nullptr ? ml_read_char_no_side_timed : ml_read_char_no_side)) {
    rt_dev_set_terminator(dev, "", 0);
    rt_dev_set_test(false);
    return rt_var_push_int(-1);
  }
  const char byte = s.taken[s.at++];
  rt_dev_set_terminator(dev, &byte, 1);
  return rt_var_push_int(static_cast<unsigned char>(byte));
}

MemState& writable(DeviceRecord* dev, int line) {
  MemState& s = state_of(dev);
  if (!s.write_allowed) rt_raise_kind(ek_write, kModule, line);
  return s;
}

void write_string(DeviceRecord* dev, const char* bytes, std::size_t length) {
  put(writable(dev, ml_write), {bytes, length}, ml_write_no_side);
}

void write_char(DeviceRecord* dev, const Value* code) {
  MemState& s = writable(dev, ml_write_char);
  const int64_t n = rt_dev_param_int64(code);
  if (n < 0) return;
  const char byte = char(n & 0xFF);
  put(s, {&byte, 1}, ml_write_char_no_side);
}

void write_tab(DeviceRecord* dev, int64_t column) {
  MemState& s = writable(dev, ml_tab);
  if (column > 0) put(s, std::string(std::size_t(std::min<int64_t>(column, kMaxStringLength)), ' '), ml_tab_no_side);
}

void write_newline(DeviceRecord* dev) {
  MemState& s = writable(dev, ml_newline);
  put(s, s.text ? "\r\n" : "\n", ml_newline_no_side);
}

// Discards what this side sent and the other has not read yet.
void write_formfeed(DeviceRecord* dev) {
  MemState& s = writable(dev, ml_formfeed);
  under_lock_until(s, ml_formfeed_no_side, -1, [](MemSide side, MemHeader& h) {
    (side == MemSide::a ? h.fill_ab : h.fill_ba) = 0;
    return true;
  });
}

const Value* get_za(DeviceRecord*) { return rt_var_push_int(0); }

// MODE letters: B binary, T text, R and W the access (both replaced when either is
// given).
void take_mode(MemState& s, const Value* mode) {
  if (mode == nullptr) return;
  bool any = false, read = false, write = false;
  for (const char c : rt_dev_param_text(mode)) {
    switch (c & ~0x20) {
      case 'B': s.text = false; break;
      case 'T': s.text = true; break;
      case 'R': any = read = true; break;
      case 'W': any = write = true; break;
      default: break;
    }
  }
  if (any) {
    s.read_allowed = read;
    s.write_allowed = write;
  }
}

void take_term(MemState& s, const Value* term) {
  if (term != nullptr && !s.text) s.sequence = rt_dev_param_text(term);
}

void use(DeviceRecord* dev, const DeviceParam* params, int count, const Value*) {
  MemState& s = state_of(dev);
  take_mode(s, rt_dev_param_setting(params, 1, "MODE", count));
  take_term(s, rt_dev_param_setting(params, 2, "TERM", count));
}

void close_mem(DeviceRecord* dev, const DeviceParam*, int) {
  rt_dev_mem_area_close(state_of(dev).area);
  dev->state.reset();
}

// BUF taken as an unsigned number and clamped, so a negative one gives the most.
int32_t capacity_of(const Value* buf) {
  if (buf == nullptr) return kDefaultCapacity;
  const int64_t n = rt_dev_param_int64(buf);
  if (n < 0) return kMemMaxCapacity;
  return int32_t(std::clamp<int64_t>(n, kMemMinCapacity, kMemMaxCapacity));
}

void fill_slots(DeviceOps& ops) {
  ops.read_string = read_string;
  ops.read_char = read_char;
  ops.write_string = write_string;
  ops.write_char = write_char;
  ops.write_tab = write_tab;
  ops.write_newline = write_newline;
  ops.write_formfeed = write_formfeed;
  ops.close = close_mem;
  ops.get_key = rt_dev_com_get_key;
  ops.get_zb = rt_dev_com_get_key;
  ops.set_key = rt_dev_tcp_set_key;
  ops.get_za = get_za;
  ops.use = use;
}

}  // namespace

DeviceRecord* rt_dev_mem_open(const Value* name, int count, int64_t) {
  const StringStackMark mark;
  const DeviceParam* params = rt_dev_param_list();
  auto s = std::make_unique<MemState>();
  s->area.name = rt_dev_mem_area_name(rt_var_string_view(name).substr(kPrefix.size()));
  if (s->area.name.empty()) return nullptr;
  take_mode(*s, rt_dev_param_setting(params, 1, "MODE", count));
  take_term(*s, rt_dev_param_setting(params, 2, "TERM", count));
  const int32_t capacity = capacity_of(rt_dev_param_value(params, "BUF", count));
  DeviceRecord* dev = rt_dev_alloc(name);
  bool opened = false;
  {
    const OnError undo([&] {
      rt_dev_free(dev);  // a Ctrl-C or terminate request while the OPEN waited
    });
    opened = rt_dev_mem_area_open(s->area, capacity);
  }
  if (!opened) {
    rt_dev_free(dev);
    return nullptr;
  }
  dev->state = std::move(s);
  fill_slots(dev->ops);
  return dev;
}

}  // namespace kovra
