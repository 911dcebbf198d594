#include "engine/devices/rt_dev_pipe.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/devices/rt_dev_read.h"
#include "engine/devices/rt_dev_timed.h"
#include "engine/devices/rt_dev_write.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "platform/fd_poll.h"
#include "platform/pipes.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_dev_pipe";
constexpr std::string_view kPrefix = "|PIPE|";
constexpr std::size_t kReadAhead = 4096;
// How long one wait on the pipe lasts before the safe point and Ctrl-C are served again.
constexpr int64_t kPollSliceMs = 50;

enum PipeLine : int {
  pl_read = 428,
  pl_read_failed = 515,
  pl_end_of_input = 613,
  pl_read_failed_binary = 654,
  pl_read_char = 771,
  pl_read_char_failed = 823,
  pl_end_of_input_char = 896,
  pl_write = 909,
  pl_write_closed = 918,
  pl_write_failed = 938,
  pl_write_char = 956,
  pl_write_char_closed = 965,
  pl_write_char_failed = 985,
  pl_tab = 1015,
  pl_tab_closed = 1024,
  pl_tab_failed = 1047,
  pl_newline = 1062,
  pl_newline_closed = 1071,
  pl_newline_cr_failed = 1089,
  pl_newline_lf_failed = 1101,
  pl_formfeed = 1220,
  pl_formfeed_closed = 1229,
};

struct PipeState final : DeviceKindState {
  ~PipeState() override {
    platform_fd_close(reader);
    platform_fd_close(writer);
  }

  bool read_allowed = false;
  bool write_allowed = false;
  bool text = true;
  bool end_of_input = false;
  std::string sequence;  // the terminator sequence; binary mode only
  int reader = -1;       // this process's end of the command's standard output
  int writer = -1;       // this process's end of the command's standard input
  pid_t child = -1;      // -1 once reaped
  std::vector<char> ahead = std::vector<char>(kReadAhead);
  std::size_t at = 0;    // the next unread byte of the read-ahead
  std::size_t fill = 0;  // valid bytes in the read-ahead
};

PipeState& state_of(DeviceRecord* dev) { return static_cast<PipeState&>(*dev->state); }

// True once the command has ended; it is reaped then.
bool child_ended(PipeState& s) {
  if (s.child > 0 && platform_reap_child(s.child).exited) s.child = -1;
  return s.child <= 0;
}

// The command's output as the reading core's source: the end of the input is the end
// of the pipe, or the command's end with nothing left after one last read. A deadline
// that passes ends the input too, marked `timed_out`.
struct PipeSource final : ByteSource {
  PipeSource(PipeState& s, int64_t deadline) : s(s), deadline(deadline) {}

  int next_byte() override {
    if (s.at == s.fill) {
      const int refilled = refill();
      if (refilled != 0) return refilled;
    }
    return static_cast<unsigned char>(s.ahead[s.at++]);
  }

  // 0 once bytes wait in the read-ahead, else kEnd or kFailed.
  int refill() {
    if (s.reader < 0) return kFailed;
    s.at = s.fill = 0;
    for (;;) {
      const bool ended = child_ended(s);
      std::size_t got = 0;
      switch (platform_pipe_read(s.reader, s.ahead.data(), s.ahead.size(), got)) {
        case PipeIo::done: s.fill = got; return 0;
        case PipeIo::gone: return kEnd;
        case PipeIo::failed: return kFailed;
        case PipeIo::waiting: break;
      }
      // The command ended before that read, which found nothing: nothing will come.
      if (ended) return kEnd;
      db_wait_checks();
      int64_t slice = 0;
      if (!rt_dev_wait_slice(deadline, kPollSliceMs, slice)) {
        timed_out = true;
        return kEnd;
      }
      std::vector<uint8_t> ready;
      platform_poll_readable({s.reader}, ready, slice);
    }
  }

  PipeState& s;
  int64_t deadline;
  bool timed_out = false;
};

// From the first READ on the command sees the end of its input.
void start_reading(PipeState& s, int line) {
  if (!s.read_allowed) rt_raise_kind(ek_read, kModule, line);
  platform_fd_close(s.writer);
}

// The end of the input: the pipe is given up for good; ENDOFFILE with TrapOnEof.
void meet_end(DeviceRecord* dev, int line) {
  PipeState& s = state_of(dev);
  s.end_of_input = true;
  platform_fd_close(s.reader);
  if (rt_dev_trap_on_eof()) rt_raise_kind(ek_endoffile, kModule, line);
}

const Value* read_string(DeviceRecord* dev, const Value* max_length, const Value* timeout) {
  PipeState& s = state_of(dev);
  start_reading(s, pl_read);
  const std::size_t max = rt_dev_read_max(max_length);
  PipeSource source(s, rt_dev_timed_deadline(timeout));
  std::string text;
  const ReadOutcome outcome = rt_dev_read_in_mode(source, max, s.text, s.sequence, text);
  rt_dev_keep_terminator(dev, outcome);
  if (outcome.end == ReadEnd::failed) rt_raise_kind(ek_read, kModule, s.text ? pl_read_failed : pl_read_failed_binary);
  if (outcome.end == ReadEnd::end && source.timed_out)
    rt_dev_set_test(false);
  else if (outcome.end == ReadEnd::end && text.empty())
    meet_end(dev, pl_end_of_input);
  return rt_var_push_bytes(text.size(), text.data());
}

const Value* read_char(DeviceRecord* dev, const Value* timeout) {
  PipeState& s = state_of(dev);
  start_reading(s, pl_read_char);
  s.end_of_input = false;
  PipeSource source(s, rt_dev_timed_deadline(timeout));
  const int b = source.next_byte();
  if (b == ByteSource::kFailed) rt_raise_kind(ek_read, kModule, pl_read_char_failed);
  if (b == ByteSource::kEnd) {
    rt_dev_set_terminator(dev, "", 0);
    if (source.timed_out)
      rt_dev_set_test(false);
    else
      meet_end(dev, pl_end_of_input_char);
    return rt_var_push_int(-1);
  }
  const char byte = char(b);
  rt_dev_set_terminator(dev, &byte, 1);
  return rt_var_push_int(b);
}

// The input writer, after the checks every write makes.
int writer_of(DeviceRecord* dev, int not_allowed_line, int closed_line) {
  PipeState& s = state_of(dev);
  if (!s.write_allowed) rt_raise_kind(ek_write, kModule, not_allowed_line);
  if (s.writer < 0) rt_raise_kind(ek_write, kModule, closed_line);
  return s.writer;
}

// Writes every byte, waiting while the pipe is full in slices that serve the safe point
// and Ctrl-C; a command that has ended, or a refused write, raises WRITE at `line`.
void put(int fd, std::string_view bytes, int line) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    switch (platform_pipe_write(fd, bytes.data(), bytes.size(), written)) {
      case PipeIo::done: bytes.remove_prefix(written); break;
      case PipeIo::waiting: {
        std::vector<uint8_t> ready;
        platform_poll_readable_or_writable({}, fd, ready, kPollSliceMs);
        break;
      }
      case PipeIo::gone:
      case PipeIo::failed: rt_raise_kind(ek_write, kModule, line);
    }
    db_wait_checks();
  }
}

void write_string(DeviceRecord* dev, const char* bytes, std::size_t length) {
  put(writer_of(dev, pl_write, pl_write_closed), {bytes, length}, pl_write_failed);
}

// Negative codes write nothing; -1 flushes, which a pipe needs not.
void write_char(DeviceRecord* dev, const Value* code) {
  const int fd = writer_of(dev, pl_write_char, pl_write_char_closed);
  if (char byte = 0; rt_dev_char_byte(code, byte)) put(fd, {&byte, 1}, pl_write_char_failed);
}

// n blanks: the device keeps no column.
void write_tab(DeviceRecord* dev, int64_t column) {
  const int fd = writer_of(dev, pl_tab, pl_tab_closed);
  put(fd, std::string(rt_dev_tab_blanks(column, 0), ' '), pl_tab_failed);
}

void write_newline(DeviceRecord* dev) {
  const int fd = writer_of(dev, pl_newline, pl_newline_closed);
  if (state_of(dev).text) put(fd, "\r", pl_newline_cr_failed);
  put(fd, "\n", pl_newline_lf_failed);
}

// A flush: the pipe holds nothing back.
void write_formfeed(DeviceRecord* dev) { writer_of(dev, pl_formfeed, pl_formfeed_closed); }

int get_zeof(DeviceRecord* dev) { return state_of(dev).end_of_input ? 1 : 0; }

// USE never takes an access away and makes no pipe.
void use(DeviceRecord* dev, const DeviceParam* params, int count, const Value*) {
  PipeState& s = state_of(dev);
  if (const Value* mode = rt_dev_param_setting(params, 1, "MODE", count); mode != nullptr) {
    const DeviceMode m = rt_dev_mode(mode);
    if (m.binary) s.text = false;
    if (m.text) s.text = true;
    s.read_allowed = s.read_allowed || m.read;
    s.write_allowed = s.write_allowed || m.write;
  }
  rt_dev_take_term(rt_dev_param_setting(params, 2, "TERM", count), s.text, s.sequence);
}

// TERMINATE kills the command's whole group; else a command that runs on is reaped
// once it has ended.
void close_pipe(DeviceRecord* dev, const DeviceParam* params, int count) {
  PipeState& s = state_of(dev);
  if (s.child > 0 && rt_dev_param_present(params, "TERMINATE", count) != 0) {
    platform_kill_group(s.child);
    platform_wait_child(s.child, -1);
    s.child = -1;
  }
  if (!child_ended(s)) rt_dev_pipe_reap_later(s.child);
  dev->state.reset();
  rt_dev_pipe_reap_ended();
}

DeviceOps pipe_slots() {
  DeviceOps ops{};
  ops.read_string = read_string;
  ops.read_char = read_char;
  ops.write_string = write_string;
  ops.write_char = write_char;
  ops.write_tab = write_tab;
  ops.write_newline = write_newline;
  ops.write_formfeed = write_formfeed;
  ops.close = close_pipe;
  ops.get_zeof = get_zeof;
  ops.use = use;
  rt_dev_fill_terminator_slots(ops, true);
  return ops;
}

// The pipes MODE asks for, the command started on them; the command's ends are closed
// here whatever happens. False when a pipe cannot be made or the command not started.
bool start_command(PipeState& s, const std::string& command, const std::string& folder) {
  PipeEnds output, input;
  bool ok = (!s.read_allowed || platform_pipe_open(output, PipeSide::read)) &&
            (!s.write_allowed || platform_pipe_open(input, PipeSide::write));
  if (ok) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", command};
    request.stdin_fd = input.read_fd;
    request.stdout_fd = output.write_fd;
    request.working_folder = folder;
    std::string error;
    s.child = platform_spawn(request, error);
    ok = s.child > 0;
  }
  platform_fd_close(output.write_fd);
  platform_fd_close(input.read_fd);
  s.reader = output.read_fd;
  s.writer = input.write_fd;
  return ok;
}

void left_unreaped(pid_t) {}
void nothing_to_reap() {}

}  // namespace

Upcall<void(pid_t)> rt_dev_pipe_reap_later{"device_pipe_reap_later", left_unreaped};
Upcall<void()> rt_dev_pipe_reap_ended{"device_pipe_reap_ended", nothing_to_reap};

DeviceRecord* rt_dev_pipe_open(const Value* name, int count, int64_t) {
  const StringStackMark mark;
  const DeviceParam* params = rt_dev_param_list();
  const std::string command(rt_var_string_view(name).substr(kPrefix.size()));
  // A NUL would end the command early: another command would run.
  if (command.find('\0') != std::string::npos) return nullptr;
  auto s = std::make_unique<PipeState>();
  if (const Value* mode = rt_dev_param_setting(params, 1, "MODE", count); mode != nullptr) {
    const DeviceMode m = rt_dev_mode(mode);
    s->text = !m.binary;
    s->read_allowed = m.read;
    s->write_allowed = m.write;
  }
  rt_dev_take_term(rt_dev_param_setting(params, 2, "TERM", count), s->text, s->sequence);
  const Value* dir = rt_dev_param_setting(params, 3, "DIR", count);
  const std::string folder = dir != nullptr ? rt_dev_param_text(dir) : std::string();
  if (folder.find('\0') != std::string::npos) return nullptr;
  PipeState& pipe = *s;
  return rt_dev_open_record(name, std::move(s), pipe_slots(), [&] {
    rt_dev_pipe_reap_ended();
    return start_command(pipe, command, folder);
  });
}

}  // namespace kovra
