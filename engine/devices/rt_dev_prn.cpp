#include "engine/devices/rt_dev_prn.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/rt_error.h"
#include "platform/user_file.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_dev_prn";
constexpr int kLineWriteFailed = 310;
constexpr int kLineRead = 445;
constexpr int kLineReadChar = 451;
constexpr int kLineNoSpooler = 500;

struct PrnState final : DeviceKindState {
  ~PrnState() override { platform_user_file_close(fd); }

  int fd = -1;
  bool text = true;
  int64_t column = 0;  // bytes written since the last CR or LF
};

PrnState& state_of(DeviceRecord* dev) { return static_cast<PrnState&>(*dev->state); }

// Whole writes (short ones continue); a failure raises WRITE.
void put(DeviceRecord* dev, std::string_view bytes) {
  PrnState& s = state_of(dev);
  int error = 0;
  if (!platform_user_file_write(s.fd, bytes.data(), bytes.size(), error))
    rt_raise_kind(ek_write, kModule, kLineWriteFailed);
  for (const char c : bytes) s.column = c == '\r' || c == '\n' ? 0 : s.column + 1;
}

const Value* read_string(DeviceRecord*, const Value*, const Value*) { rt_raise_kind(ek_read, kModule, kLineRead); }
const Value* read_char(DeviceRecord*, const Value*) { rt_raise_kind(ek_read, kModule, kLineReadChar); }

void write_string(DeviceRecord* dev, const char* bytes, std::size_t length) { put(dev, {bytes, length}); }

void write_char(DeviceRecord* dev, const Value* code) {
  const StringStackMark mark;
  const int64_t n = rt_var_int64(rt_var_int64_of(code));
  if (n < 0) return;
  const char byte = char(n & 0xFF);
  put(dev, {&byte, 1});
}

void write_tab(DeviceRecord* dev, int64_t column) {
  const int64_t blanks = state_of(dev).text ? column - state_of(dev).column : column;
  if (blanks > 0) put(dev, std::string(std::size_t(std::min<int64_t>(blanks, kMaxStringLength)), ' '));
}

void write_newline(DeviceRecord* dev) { put(dev, state_of(dev).text ? "\r\n" : "\n"); }

void write_formfeed(DeviceRecord* dev) { put(dev, "\f"); }

void use(DeviceRecord*, const DeviceParam*, int, const Value*) {}

void close_printer(DeviceRecord* dev, const DeviceParam*, int) { dev->state.reset(); }

void fill_slots(DeviceOps& ops) {
  ops.read_string = read_string;
  ops.read_char = read_char;
  ops.write_string = write_string;
  ops.write_char = write_char;
  ops.write_tab = write_tab;
  ops.write_newline = write_newline;
  ops.write_formfeed = write_formfeed;
  ops.close = close_printer;
  ops.use = use;
}

}  // namespace

DeviceRecord* rt_dev_prn_open(const Value* name, int count, int64_t) {
  const StringStackMark mark;
  const DeviceParam* params = rt_dev_param_list();
  auto s = std::make_unique<PrnState>();
  if (const Value* mode = rt_dev_param_value(params, "MODE", count); mode != nullptr)
    for (const char c : rt_dev_param_text(mode)) {
      if ((c & ~0x20) == 'B') s->text = false;
      if ((c & ~0x20) == 'T') s->text = true;
    }
  const Value* output = rt_dev_param_value(params, "OUTPUTFILE", count);
  if (output == nullptr) rt_raise_kind(ek_unimplemented, kModule, kLineNoSpooler, name);
  const std::string path = rt_dev_param_text(output);
  // A NUL would end the path early: it would name another file.
  if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
  DeviceRecord* dev = rt_dev_alloc(name);
  int error = 0;
  s->fd = platform_user_file_open(path, false, true, UserFileDisposition::create_or_empty, error);
  if (s->fd < 0 || !platform_user_file_truncate(s->fd, 0, error)) {
    rt_dev_free(dev);
    return nullptr;
  }
  dev->state = std::move(s);
  fill_slots(dev->ops);
  return dev;
}

}  // namespace kovra
