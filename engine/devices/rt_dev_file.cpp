#include "engine/devices/rt_dev_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/devices/rt_dev_read.h"
#include "engine/devices/rt_dev_write.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "platform/user_file.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_dev_file";
constexpr std::string_view kPrefix = "|FILE|";
constexpr std::size_t kReadAhead = 32768;

enum FileLine : int {
  fl_not_file = 95,
  fl_read = 530,
  fl_read_failed = 580,
  fl_end_of_file = 621,
  fl_read_failed_binary = 651,
  fl_end_of_file_binary = 698,
  fl_read_char = 716,
  fl_read_char_failed = 732,
  fl_end_of_file_char = 751,
  fl_write = 765,
  fl_write_failed = 802,
  fl_write_char = 829,
  fl_write_char_failed = 847,
  fl_flush_char_failed = 852,
  fl_formfeed = 885,
  fl_formfeed_failed = 890,
  fl_tab = 903,
  fl_tab_binary_failed = 921,
  fl_tab_failed = 936,
  fl_newline = 950,
  fl_newline_cr_failed = 964,
  fl_newline_lf_failed = 972,
  fl_truncate_failed = 1010,
  fl_lock_size = 1037,
  fl_lock_offset = 1096,
  fl_lock_before_start = 1099,
  fl_lock_empty = 1105,
  fl_lock_letter = 1119,
  fl_lock_size_range = 1121,
  fl_lock_descriptor = 1128,
  fl_lock_refused = 1135,
  fl_pos_offset = 1217,
  fl_pos_before_start = 1221,
  fl_close_truncate_failed = 1302,
  fl_delete_failed = 1310,
  fl_rename_name = 1318,
  fl_rename_failed = 1322,
};

enum ShareCode : int32_t { share_read = 0, share_write = 1, share_exclusive = 2 };

struct FileState final : DeviceKindState {
  ~FileState() override {
    platform_user_file_close(fd);
    platform_user_file_close(lock_fd);
  }

  std::string path;
  int fd = -1;
  int lock_fd = -1;  // a second descriptor, open for reading and writing, for locks
  bool read_allowed = true;
  bool write_allowed = false;
  bool text = true;
  std::string sequence;  // the terminator sequence; binary mode only
  bool end_of_input = false;
  int64_t column = 0;
  int64_t line = 0;
  std::vector<char> ahead = std::vector<char>(kReadAhead);
  std::size_t at = 0;    // the next unread byte of the read-ahead
  std::size_t fill = 0;  // valid bytes in the read-ahead
};

FileState& state_of(DeviceRecord* dev) { return static_cast<FileState&>(*dev->state); }

// The file's platform position moves back over what the read-ahead holds unread, so
// that a write, a move or a truncation acts at the logical position.
void give_back(FileState& s) {
  const std::size_t unread = s.fill - s.at;
  int64_t ignored = 0;
  int error = 0;
  if (unread > 0) platform_user_file_seek(s.fd, -int64_t(unread), 1, ignored, error);
  s.at = s.fill = 0;
}

int64_t logical_position(const FileState& s) {
  int64_t position = 0;
  int error = 0;
  platform_user_file_seek(s.fd, 0, 1, position, error);
  return position - int64_t(s.fill - s.at);
}

// The read-ahead as the reading core's source.
struct FileSource final : ByteSource {
  explicit FileSource(FileState& s) : s(s) {}
  int next_byte() override {
    if (s.at == s.fill) {
      s.at = s.fill = 0;
      int error = 0;
      const long n = platform_user_file_read(s.fd, s.ahead.data(), s.ahead.size(), error);
      if (n < 0) return kFailed;
      if (n == 0) return kEnd;
      s.fill = std::size_t(n);
    }
    return static_cast<unsigned char>(s.ahead[s.at++]);
  }
  FileState& s;
};

// Writes at the logical position; a refusal raises WRITE at `line`.
void put_uncounted(FileState& s, std::string_view bytes, int line) {
  give_back(s);
  int error = 0;
  if (!platform_user_file_write(s.fd, bytes.data(), bytes.size(), error)) rt_raise_kind(ek_write, kModule, line);
}

// The same, and CR and LF count a line, other bytes a column.
void put(DeviceRecord* dev, std::string_view bytes, int line) {
  FileState& s = state_of(dev);
  put_uncounted(s, bytes, line);
  s.line += rt_dev_count_output(bytes, s.column);
}

void writable(DeviceRecord* dev, int line) {
  if (!state_of(dev).write_allowed) rt_raise_kind(ek_write, kModule, line);
}

void flush(DeviceRecord* dev, int line) {
  int error = 0;
  if (!platform_user_file_flush(state_of(dev).fd, error)) rt_raise_kind(ek_write, kModule, line);
}

// ---- the slots ---------------------------------------------------------------------

const Value* read_string(DeviceRecord* dev, const Value* max_length, const Value*) {
  FileState& s = state_of(dev);
  if (!s.read_allowed) rt_raise_kind(ek_read, kModule, fl_read);
  s.end_of_input = false;
  const std::size_t max = rt_dev_read_max(max_length);
  FileSource source(s);
  std::string text;
  const ReadOutcome outcome = rt_dev_read_in_mode(source, max, s.text, s.sequence, text);
  rt_dev_keep_terminator(dev, outcome);
  if (outcome.end == ReadEnd::failed) rt_raise_kind(ek_read, kModule, s.text ? fl_read_failed : fl_read_failed_binary);
  if (outcome.end == ReadEnd::end && text.empty()) {
    s.end_of_input = true;
    if (rt_dev_trap_on_eof()) rt_raise_kind(ek_endoffile, kModule, s.text ? fl_end_of_file : fl_end_of_file_binary);
  }
  return rt_var_push_bytes(text.size(), text.data());
}

const Value* read_char(DeviceRecord* dev, const Value*) {
  FileState& s = state_of(dev);
  if (!s.read_allowed) rt_raise_kind(ek_read, kModule, fl_read_char);
  s.end_of_input = false;
  FileSource source(s);
  const int b = source.next_byte();
  if (b == ByteSource::kFailed) {
    rt_dev_set_terminator(dev, "", 0);
    rt_raise_kind(ek_read, kModule, fl_read_char_failed);
  }
  if (b == ByteSource::kEnd) {
    s.end_of_input = true;
    if (rt_dev_trap_on_eof()) {
      rt_dev_set_terminator(dev, "", 0);
      rt_raise_kind(ek_endoffile, kModule, fl_end_of_file_char);
    }
    return rt_var_push_int(-1);
  }
  const char byte = char(b);
  rt_dev_set_terminator(dev, &byte, 1);
  return rt_var_push_int(b);
}

void write_string(DeviceRecord* dev, const char* bytes, std::size_t length) {
  writable(dev, fl_write);
  put(dev, {bytes, length}, fl_write_failed);
}

// A code of 0 and up writes its byte; -1 flushes.
void write_char(DeviceRecord* dev, const Value* code) {
  writable(dev, fl_write_char);
  if (char byte = 0; rt_dev_char_byte(code, byte)) {
    put(dev, {&byte, 1}, fl_write_char_failed);
  } else if (rt_dev_param_int64(code) == -1) {
    give_back(state_of(dev));
    flush(dev, fl_flush_char_failed);
  }
}

// Text mode counts the blanks into the column; binary mode leaves it.
void write_tab(DeviceRecord* dev, int64_t column) {
  writable(dev, fl_tab);
  FileState& s = state_of(dev);
  const std::string blanks(rt_dev_tab_blanks(column, s.text ? s.column : 0), ' ');
  if (blanks.empty()) return;
  if (s.text) {
    put(dev, blanks, fl_tab_failed);
    return;
  }
  const int64_t kept = s.column;
  put(dev, blanks, fl_tab_binary_failed);
  s.column = kept;
}

// CR and LF each a write of its own, as a failure of either has its own place.
void write_newline(DeviceRecord* dev) {
  writable(dev, fl_newline);
  FileState& s = state_of(dev);
  if (s.text) put_uncounted(s, "\r", fl_newline_cr_failed);
  put_uncounted(s, "\n", fl_newline_lf_failed);
  ++s.line;
  s.column = 0;
}

void write_formfeed(DeviceRecord* dev) {
  writable(dev, fl_formfeed);
  give_back(state_of(dev));
  flush(dev, fl_formfeed_failed);
}

int64_t get_x(DeviceRecord* dev) { return state_of(dev).column; }
int64_t get_y(DeviceRecord* dev) { return state_of(dev).line; }
int get_zeof(DeviceRecord* dev) { return state_of(dev).end_of_input ? 1 : 0; }

// The file ends at the logical position (a switch) or at byte n, where the position
// then stands; a refusal raises WRITE at `line`.
void truncate_file(DeviceRecord* dev, const DeviceParam* params, int count, int line) {
  FileState& s = state_of(dev);
  const Value* at = rt_dev_param_value(params, "TRUNCATE", count);
  if (at == nullptr && rt_dev_param_present(params, "TRUNCATE", count) == 0) return;
  give_back(s);
  int64_t end = 0;
  int error = 0;
  bool ok = at != nullptr ? platform_user_file_seek(s.fd, rt_dev_param_int64(at), 0, end, error)
                          : platform_user_file_seek(s.fd, 0, 1, end, error);
  ok = ok && platform_user_file_truncate(s.fd, end, error);
  if (!ok) rt_raise_kind(ek_write, kModule, line);
}

// POS moved from the origin that OFFSET names (0 the beginning, 1 the position, 2 the
// end); DEVPARAM for another OFFSET or a target before the start.
int64_t target_of(DeviceRecord* dev, const DeviceParam* params, int count, int offset_line, int start_line) {
  FileState& s = state_of(dev);
  const Value* pos = rt_dev_param_value(params, "POS", count);
  const Value* offset = rt_dev_param_value(params, "OFFSET", count);
  const int64_t origin_code = offset != nullptr ? rt_dev_param_int64(offset) : 0;
  int64_t origin = 0;
  int error = 0;
  switch (origin_code) {
    case 0: break;
    case 1: origin = logical_position(s); break;
    case 2: platform_user_file_size(s.fd, origin, error); break;
    default: rt_raise_kind(ek_devparam, kModule, offset_line, offset);
  }
  const int64_t target = origin + (pos != nullptr ? rt_dev_param_int64(pos) : 0);
  if (target < 0) rt_raise_kind(ek_devparam, kModule, start_line, pos);
  return target;
}

void move_to(FileState& s, int64_t target) {
  give_back(s);
  int64_t ignored = 0;
  int error = 0;
  platform_user_file_seek(s.fd, target, 0, ignored, error);
}

// The descriptor that takes the device's byte-range locks: its own when it reads and
// writes, else a second one of the file open for both, kept until CLOSE (the own one
// when that cannot be opened but has the access the lock needs).
int lock_descriptor(FileState& s, RangeLock kind) {
  if (s.read_allowed && s.write_allowed) return s.fd;
  if (s.lock_fd < 0) {
    int error = 0;
    s.lock_fd = platform_user_file_open(s.path, true, true, UserFileDisposition::open_existing, error);
  }
  if (s.lock_fd >= 0) return s.lock_fd;
  const bool own_has_access = kind == RangeLock::shared ? s.read_allowed : s.write_allowed;
  if (own_has_access) return s.fd;
  rt_raise_kind(ek_device, kModule, fl_lock_descriptor);
}

// Waits for the lock, serving the safe point and Ctrl-C between two tries; any refusal
// but another holder's raises DEVICE.
void lock_range(FileState& s, RangeLock kind, int64_t start, int64_t length) {
  const int fd = lock_descriptor(s, kind);
  for (;;) {
    int error = 0;
    if (platform_user_file_lock_range(fd, kind, start, length, error)) return;
    if (error != EAGAIN && error != EACCES) rt_raise_kind(ek_device, kModule, fl_lock_refused);
    platform_sleep_ms(std::max<int64_t>(1, settings_spin_timeout()));
    db_wait_checks();
  }
}

void unlock_range(FileState& s, int64_t start, int64_t length) {
  int error = 0;
  for (const int fd : {s.fd, s.lock_fd})
    if (fd >= 0 && !platform_user_file_lock_range(fd, RangeLock::unlock, start, length, error))
      rt_raise_kind(ek_device, kModule, fl_lock_refused);
}

void lock(DeviceRecord* dev, const DeviceParam* params, int count, const Value* what) {
  FileState& s = state_of(dev);
  const Value* size = rt_dev_param_value(params, "SIZE", count);
  if (size == nullptr) rt_raise_kind(ek_devparam, kModule, fl_lock_size);
  give_back(s);
  const int64_t start = target_of(dev, params, count, fl_lock_offset, fl_lock_before_start);
  const std::string letters = rt_dev_param_text(what);
  if (letters.empty()) rt_raise_kind(ek_devparam, kModule, fl_lock_empty);
  const char letter = char(letters[0] & ~0x20);
  if (letter != 'E' && letter != 'S' && letter != 'U') rt_raise_kind(ek_devparam, kModule, fl_lock_letter, what);
  const int64_t length = rt_dev_param_int64(size);
  if (length < 1) rt_raise_kind(ek_devparam, kModule, fl_lock_size_range, size);
  move_to(s, start);
  if (letter == 'U')
    unlock_range(s, start, length);
  else
    lock_range(s, letter == 'E' ? RangeLock::exclusive : RangeLock::shared, start, length);
}

// MODE's letters of the file's own at OPEN: A appends, E and N choose the disposition
// (the last one given), and A or W alone open or create.
struct OpenLetters {
  bool append = false, chosen = false;
  UserFileDisposition disposition = UserFileDisposition::open_existing;
};

OpenLetters open_letters(const DeviceMode& m) {
  OpenLetters o;
  for (const char c : m.letters) {
    switch (c & ~0x20) {
      case 'A': o.append = true; break;
      case 'E': o.disposition = UserFileDisposition::open_existing; o.chosen = true; break;
      case 'N': o.disposition = UserFileDisposition::create_or_empty; o.chosen = true; break;
      default: break;
    }
  }
  if (!o.chosen)
    o.disposition = o.append || m.write ? UserFileDisposition::open_or_create : UserFileDisposition::open_existing;
  return o;
}

void take_mode(FileState& s, const DeviceMode& m) { rt_dev_apply_mode(m, s.text, s.read_allowed, s.write_allowed); }

void use(DeviceRecord* dev, const DeviceParam* params, int count, const Value*) {
  FileState& s = state_of(dev);
  truncate_file(dev, params, count, fl_truncate_failed);
  if (const Value* what = rt_dev_param_value(params, "LOCK", count); what != nullptr) {
    lock(dev, params, count, what);
  } else if (rt_dev_param_value(params, "POS", count) != nullptr) {
    give_back(s);
    move_to(s, target_of(dev, params, count, fl_pos_offset, fl_pos_before_start));
  }
  if (const Value* mode = rt_dev_param_setting(params, 1, "MODE", count); mode != nullptr) {
    const DeviceMode m = rt_dev_mode(mode);
    if (m.binary || (m.text && !s.text)) s.column = s.line = 0;
    take_mode(s, m);
  }
  rt_dev_take_term(rt_dev_param_setting(params, 2, "TERM", count), s.text, s.sequence);
}

void close_file(DeviceRecord* dev, const DeviceParam* params, int count) {
  truncate_file(dev, params, count, fl_close_truncate_failed);
  const std::string path = state_of(dev).path;
  dev->state.reset();
  int error = 0;
  if (rt_dev_param_present(params, "DELETE", count) != 0) {
    if (!platform_user_file_remove(path, error)) rt_raise_kind(ek_device, kModule, fl_delete_failed);
  } else if (const Value* to = rt_dev_param_value(params, "RENAME", count); to != nullptr) {
    const std::string target = rt_dev_param_text(to);
    if (target.find('\0') != std::string::npos) rt_raise_kind(ek_device, kModule, fl_rename_name);
    if (!platform_user_file_rename(path, target, error)) rt_raise_kind(ek_device, kModule, fl_rename_failed, to);
  }
}

bool is_file_device(const DeviceRecord* dev) {
  return dev != nullptr && dev->in_use != 0 && dynamic_cast<const FileState*>(dev->state.get()) != nullptr;
}

// The sharing lock of an open: shared for one that only reads with SHARE R or only
// writes with SHARE W, exclusive for every other.
bool shared_open(const FileState& s, int32_t share) {
  return (s.read_allowed && !s.write_allowed && share == share_read) ||
         (s.write_allowed && !s.read_allowed && share == share_write);
}

int32_t share_code(const Value* share) {
  int32_t code = share_read;
  if (share == nullptr) return code;
  for (const char c : rt_dev_param_text(share)) {
    switch (c & ~0x20) {
      case 'R': code = share_read; break;
      case 'W': code = share_write; break;
      case 'E': code = share_exclusive; break;
      default: break;
    }
  }
  return code;
}

// Opens the file as the state asks and takes its sharing lock; the file is emptied
// only once the lock is held. False when any step is refused.
bool open_file(FileState& s, UserFileDisposition disposition, int32_t share, bool append) {
  int error = 0;
  s.fd = platform_user_file_open(s.path, s.read_allowed, s.write_allowed, disposition, error);
  if (s.fd < 0) return false;
  if (!platform_user_file_share(s.fd, !shared_open(s, share), error)) return false;
  const bool empty = disposition == UserFileDisposition::create_or_empty ||
                     disposition == UserFileDisposition::empty_existing;
  if (empty && !platform_user_file_truncate(s.fd, 0, error)) return false;
  int64_t ignored = 0;
  return !append || platform_user_file_seek(s.fd, 0, 2, ignored, error);
}

DeviceOps file_slots() {
  DeviceOps ops{};
  ops.read_string = read_string;
  ops.read_char = read_char;
  ops.write_string = write_string;
  ops.write_char = write_char;
  ops.write_tab = write_tab;
  ops.write_newline = write_newline;
  ops.write_formfeed = write_formfeed;
  ops.close = close_file;
  ops.get_x = get_x;
  ops.get_y = get_y;
  ops.get_zeof = get_zeof;
  ops.use = use;
  rt_dev_fill_terminator_slots(ops, true);
  return ops;
}

}  // namespace

DeviceRecord* rt_dev_file_open(const Value* name, int count, int64_t) {
  const StringStackMark mark;
  const DeviceParam* params = rt_dev_param_list();
  auto s = std::make_unique<FileState>();
  s->path = std::string(rt_var_string_view(name).substr(kPrefix.size()));
  OpenLetters letters;
  if (const Value* mode = rt_dev_param_setting(params, 1, "MODE", count); mode != nullptr) {
    const DeviceMode m = rt_dev_mode(mode);
    take_mode(*s, m);
    letters = open_letters(m);
  }
  UserFileDisposition disposition = letters.disposition;
  const int32_t share = share_code(rt_dev_param_setting(params, 2, "SHARE", count));
  rt_dev_take_term(rt_dev_param_setting(params, 3, "TERM", count), s->text, s->sequence);
  if (rt_dev_param_present(params, "TRUNCATE", count) != 0) {
    // Linux would empty a file opened for reading only; the OPEN refuses instead.
    if (!s->write_allowed) return nullptr;
    disposition = UserFileDisposition::empty_existing;
  }
  // A NUL would end the path early: it would name another file.
  if (s->path.find('\0') != std::string::npos) return nullptr;
  FileState& file = *s;
  return rt_dev_open_record(name, std::move(s), file_slots(),
                            [&] { return open_file(file, disposition, share, letters.append); });
}

const Value* rt_dev_file_position(const Value* name) {
  DeviceRecord* dev = name != nullptr ? rt_dev_find(name) : rt_dev_current();
  if (!is_file_device(dev)) rt_raise_kind(ek_function, kModule, fl_not_file, name);
  return rt_var_push_int64(logical_position(state_of(dev)));
}

}  // namespace kovra
