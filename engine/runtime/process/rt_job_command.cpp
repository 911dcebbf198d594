// JOB on the parent's side: the checks, the child engine started with its pipes, the
// stream written and the answer read without blocking, in slices that serve the safe
// point and Ctrl-C and watch the child's end.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/kvr_parser_chars.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/core/rt_var.h"
#include "engine/devices/rt_dev_param.h"
#include "engine/devices/rt_dev_tcp.h"
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "platform/fd_poll.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/unix_socket.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_job";
enum JobLine : int {
  jl_names = 289,
  jl_write_value = 396,
  jl_by_reference = 422,
  jl_no_routine = 735,
  jl_namespace = 752,
  jl_no_socket = 771,
};
constexpr int kNamespaceUndefined = 26;
constexpr int kByReferenceCode = 40;
// The descriptor a handed-over TCP socket has in the child.
constexpr int kChildSocketFd = 3;
// How long a JOB left before its answer waits for the child to answer or end: below the
// time after which a stop kills the engines it asked to end, so that this process still
// ends by its own exit.
constexpr int64_t kUnansweredChildMs = 1000;
constexpr uint8_t kAbsent = kvr_op_byte(Opcode::op_arg_absent);
constexpr uint8_t kByReference = kvr_op_byte(Opcode::op_arg_reference);

// The children started by JOB or a pipe device that have not been reaped yet. Each is
// reaped without a wait at the latest when the next one starts or a pipe closes; no
// wait for "any child" ever runs, as other parts of the process wait for children of
// their own.
std::vector<pid_t>& unreaped_children() {
  static std::vector<pid_t> pids;
  return pids;
}


void append_u16(std::string& stream, uint16_t x) { stream.append(reinterpret_cast<const char*>(&x), sizeof x); }
void append_value(std::string& stream, const Value* v) {
  stream.append(reinterpret_cast<const char*>(v), rt_var_size(v));
}
void append_text(std::string& stream, std::string_view text) {
  append_u16(stream, uint16_t(text.size()));
  stream.append(text);
}

bool name_char(unsigned char c) { return kvr_char_is(c, cc_letter | cc_digit); }

// The names of a checked list: each run's first 31 characters.
std::vector<std::string> listed_names(const Value* list) {
  const std::string_view text = rt_var_string_view(list);
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    std::size_t end = at;
    while (end < text.size() && text[end] != ',') ++end;
    names.emplace_back(text.substr(at, std::min(end - at, kNameSignificant)));
    at = end;
  }
  return names;
}

// The string form of a job parameter, or null for an empty position.
const Value* job_param(int count, const Value* const* params, int slot) {
  if (slot >= count || params[slot] == nullptr) return nullptr;
  return rt_var_string_of(params[slot]);
}

// The namespace of the child: one M name that names a namespace of the instance.
const Value* job_namespace(int count, const Value* const* params) {
  const Value* given = job_param(count, params, 0);
  if (given == nullptr) return rt_name_utils_push_namespace();
  if (!kvr_parser_is_name(given) || db_config_namespace_index(given) < 0)
    rt_raise_mcode(kNamespaceUndefined, ek_namespace, kModule, jl_namespace, given);
  return given;
}

// label+offset^|"namespace"|routine, with the routine of the current slot when the
// reference names none.
std::string entry_reference(const CallRecord& call, const Value* nspace) {
  std::string text;
  if (call.label) text += rt_var_string_view(rt_var_string_of(call.label));
  if (call.offset) text.append("+").append(rt_var_string_view(rt_var_string_of(call.offset)));
  const Value* environment = call.environment ? rt_var_string_of(call.environment) : nspace;
  std::string routine;
  if (call.routine) {
    routine = rt_var_string_view(rt_var_string_of(call.routine));
  } else {
    routine = rt_counted_name(kvr_runtime_current_slot().routine);
  }
  text.append("^|\"").append(rt_var_string_view(environment)).append("\"|").append(routine);
  return text;
}

// What the child reads: the entry reference, the actual parameters, the locals and the
// end marker.
std::string job_stream(const CallRecord& call, const Value* nspace, const Value* names) {
  std::string stream;
  append_text(stream, entry_reference(call, nspace));
  append_u16(stream, uint16_t(int16_t(call.count)));
  for (int i = 0; i < call.count; ++i) {
    if (call.modes[i] == kAbsent || call.actuals[i] == nullptr) {
      append_u16(stream, kJobStreamMarker);
    } else {
      append_value(stream, call.actuals[i]);
    }
  }
  rt_job_feed_child(stream, names);
  return stream;
}

// A started child: its pid and pidfd, this process's ends of its two pipes. All are
// given back on every way out, errors and terminations included; a child that has ended
// is reaped, one that runs on is reaped later.
struct JobChild {
  pid_t pid = -1;
  int pidfd = -1;
  PipeEnds stream;  // this process writes
  PipeEnds answer;  // this process reads
  ~JobChild() {
    platform_fd_close(stream.read_fd);
    platform_fd_close(stream.write_fd);
    platform_fd_close(answer.read_fd);
    platform_fd_close(answer.write_fd);
    platform_pidfd_close(pidfd);
    if (pid > 0 && !platform_reap_child(pid).exited) rt_job_reap_later(pid);
  }
};

// Starts the engine with -job: the stream's read end as standard input, nothing as
// standard output, the answer's write end as standard error, the socket (if any) as
// descriptor 3 after `socket_switch`; a new session in this process's current folder.
// False when it cannot.
bool start_child(JobChild& child, const Value* nspace, int socket, const char* socket_switch = "-jobsocket") {
  if (!platform_pipe_open(child.stream, PipeSide::write) || !platform_pipe_open(child.answer, PipeSide::read))
    return false;
  SpawnRequest request;
  request.program = shm_get_server_block()->engine_path;
  request.args = {"-job", "-parent", std::to_string(platform_process_id())};
  if (socket > 0) {
    request.args.insert(request.args.end(), {socket_switch, std::to_string(kChildSocketFd)});
    request.pass_fds = {{socket, kChildSocketFd}};
  }
  request.args.insert(request.args.end(), {"-nspace", std::string(rt_var_string_view(nspace))});
  request.stdin_fd = child.stream.read_fd;
  request.stderr_fd = child.answer.write_fd;
  request.new_session = true;
  std::string error;
  child.pid = platform_spawn(request, error);
  platform_fd_close(child.stream.read_fd);
  platform_fd_close(child.answer.write_fd);
  if (child.pid <= 0) return false;
  child.pidfd = platform_pidfd_open(child.pid);
  return true;
}

// An engine started ahead for a JOB on a TCP connection: attached to the instance with a
// job entry of its own, it waits for the stream on standard input and for the
// connection on its end of `channel` (its descriptor 3, "-jobspare"). A listener that
// hands each connection to a JOB finds one ready and need not wait for an engine to
// start; the JOB starts the next one after it. A spare that could not get a job entry
// ends at once, so ProcessLimit bounds the spares with every other process.
struct SpareJob {
  JobChild child;
  int channel = -1;  // this process's end
  std::string nspace;
  ~SpareJob() { platform_socket_close(channel); }
};

// How many spares a process keeps: enough for clients that come together.
constexpr std::size_t kSpareJobs = 2;

std::vector<std::unique_ptr<SpareJob>>& spare_jobs() {
  static std::vector<std::unique_ptr<SpareJob>> spares;
  return spares;
}

// A spare of the namespace still running, handed the socket; null when there is none.
// Spares of another namespace and ended ones are given up (their stream closed).
std::unique_ptr<SpareJob> hand_to_spare(const Value* nspace, int socket) {
  std::vector<std::unique_ptr<SpareJob>>& spares = spare_jobs();
  while (!spares.empty()) {
    std::unique_ptr<SpareJob> spare = std::move(spares.front());
    spares.erase(spares.begin());
    if (spare->nspace == rt_var_string_view(nspace) && !platform_pidfd_ended(spare->child.pidfd, 0) &&
        platform_descriptor_send(spare->channel, socket))
      return spare;
  }
  return nullptr;
}

// Starts spares in the namespace until the process keeps kSpareJobs.
void refill_spares(const Value* nspace) {
  std::vector<std::unique_ptr<SpareJob>>& spares = spare_jobs();
  while (spares.size() < kSpareJobs) {
    auto spare = std::make_unique<SpareJob>();
    spare->nspace = rt_var_string_view(nspace);
    int theirs = -1;
    if (!platform_socket_pair(spare->channel, theirs)) return;
    const bool started = start_child(spare->child, nspace, theirs, "-jobspare");
    platform_socket_close(theirs);
    if (!started) return;
    spares.push_back(std::move(spare));
  }
}

// The time-out's $TEST: 1 from the start, 0 once the deadline has passed.
class JobDeadline {
 public:
  explicit JobDeadline(const Value* timeout) : timed_(timeout != nullptr) {
    if (!timed_) return;
    deadline_ = platform_monotonic_ms() + std::max<int64_t>(0, rt_dev_timeout_ms(timeout));
    kvr_f_test_set(true);
  }
  void look() {
    if (timed_ && !passed_ && platform_monotonic_ms() >= deadline_) {
      passed_ = true;
      kvr_f_test_set(false);
    }
  }

 private:
  bool timed_;
  bool passed_ = false;
  int64_t deadline_ = 0;
};

// Writes the stream and waits for the answer byte: the byte, or 0 when the child ended
// (or closed the answer pipe) without one.
char feed_and_wait(JobChild& child, const std::string& stream, JobDeadline& deadline) {
  std::size_t sent = 0;
  const int64_t slice = std::max<int32_t>(1, settings_spin_timeout());
  for (;;) {
    if (child.stream.write_fd >= 0 && sent < stream.size()) {
      std::size_t written = 0;
      const PipeIo io = platform_pipe_write(child.stream.write_fd, stream.data() + sent, stream.size() - sent, written);
      sent += written;
      if (io == PipeIo::gone) return 0;  // the child has ended before it read everything
      if (io == PipeIo::failed) rt_raise_kind(ek_job, kModule, jl_write_value);
    }
    if (sent == stream.size()) platform_fd_close(child.stream.write_fd);
    char byte = 0;
    std::size_t got = 0;
    const PipeIo io = platform_pipe_read(child.answer.read_fd, &byte, 1, got);
    if (io == PipeIo::done) return byte;
    if (io != PipeIo::waiting) return 0;
    deadline.look();
    std::vector<uint8_t> ready;
    platform_poll_readable_or_writable({child.answer.read_fd, child.pidfd}, child.stream.write_fd, ready, slice);
    if (ready.size() > 1 && ready[1]) {
      // Ended: an answer it wrote before is still in the pipe.
      const PipeIo last = platform_pipe_read(child.answer.read_fd, &byte, 1, got);
      return last == PipeIo::done ? byte : 0;
    }
    db_wait_checks();
  }
}

// A JOB left before its child answered (this process is being terminated, or an error
// unwinds it): the child may still be starting, with no liveness lock or job entry yet,
// and a stop that waits for this process alone would finish while it runs on. Its stream
// is closed, so that a child that has not read it all ends, and this process waits until
// the child has answered (it then holds its own place in the instance) or ended.
void await_unanswered(JobChild& child) {
  platform_fd_close(child.stream.write_fd);
  const int64_t deadline = platform_monotonic_ms() + kUnansweredChildMs;
  std::vector<uint8_t> ready;
  for (int64_t now = platform_monotonic_ms(); now < deadline; now = platform_monotonic_ms())
    if (platform_poll_readable({child.answer.read_fd, child.pidfd}, ready, deadline - now) != 0) return;
}

bool starts_name(unsigned char c) { return c == '%' || kvr_char_is(c, cc_letter); }

}  // namespace

void rt_job_reap_later(pid_t pid) { unreaped_children().push_back(pid); }

void rt_job_reap_ended_children() {
  std::erase_if(unreaped_children(), [](pid_t pid) { return platform_reap_child(pid).exited; });
}

void rt_job_keep_child(pid_t pid) {
  rt_job_reap_later(pid);
  rt_job_reap_ended_children();
}

void rt_job_check_names(const Value* list) {
  const std::string_view text = rt_var_string_view(rt_var_string_of(list));
  std::size_t at = 0;
  for (;;) {
    if (at >= text.size() || !starts_name(static_cast<unsigned char>(text[at])))
      rt_raise_kind(ek_job, kModule, jl_names, list);
    ++at;
    while (at < text.size() && name_char(static_cast<unsigned char>(text[at]))) ++at;
    if (at == text.size()) return;
    if (text[at] != ',') rt_raise_kind(ek_job, kModule, jl_names, list);
    ++at;
  }
}

void rt_job_feed_child(std::string& stream, const Value* list) {
  if (list != nullptr) {
    for (const std::string& name : listed_names(list)) {
      const StringStackMark mark;
      Value* named = rt_var_push_ref();
      RefRecord& top = *rt_var_ref(named);
      top.ref_kind = rk_local;
      top.name = rt_var_push_bytes(name.size(), name.data());
      const Value* value = nullptr;
      const int64_t data = rt_var_integer(rt_var_int64_of(kvr_local_data(top, -1, &value)));
      if (data % 10 == 1 && value != nullptr) {
        append_text(stream, name);
        append_value(stream, value);
      }
      if (data < 10) continue;
      // Each pass keeps only the node it reached, from which the next query starts.
      const StackMark pass = rt_var_stack_mark();
      RefRecord* at = &top;
      for (;;) {
        const Value* next = kvr_local_query(*at, nullptr);
        if (rt_var_string_length(next) == 0) break;
        append_value(stream, next);
        append_value(stream, kvr_local_get_defined(*rt_var_ref(rt_linear_parse_ref(next)), false));
        const std::string text(rt_var_string_view(next));
        rt_var_stack_restore(pass);
        at = rt_var_ref(rt_linear_parse_ref(rt_var_push_bytes(text.size(), text.data())));
      }
    }
  }
  append_u16(stream, kJobStreamMarker);
}

void rt_job_command(const CallRecord& call, int count, const Value* const* params, const Value* timeout) {
  const StringStackMark mark;
  for (int i = 0; i < call.count; ++i)
    if (call.modes[i] == kByReference) rt_raise_mcode(kByReferenceCode, ek_job, kModule, jl_by_reference);
  if (call.routine == nullptr && kvr_runtime_current_slot().routine.length == 0)
    rt_raise_kind(ek_job, kModule, jl_no_routine);
  const Value* nspace = job_namespace(count, params);
  int socket = 0;
  if (const Value* device = job_param(count, params, 1)) {
    socket = rt_dev_tcp_take_data_socket(device);
    if (socket <= 0) rt_raise_kind(ek_command, kModule, jl_no_socket, device);
  }
  const Value* names = job_param(count, params, 2);
  if (names != nullptr) rt_job_check_names(names);
  const std::string stream = job_stream(call, nspace, names);

  rt_job_reap_ended_children();
  const std::unique_ptr<SpareJob> spare = socket > 0 ? hand_to_spare(nspace, socket) : nullptr;
  JobChild started;
  if (!spare && !start_child(started, nspace, socket)) {
    rt_job_set_child(0);
    return;
  }
  JobChild& child = spare ? spare->child : started;
  JobDeadline deadline(timeout);
  char answer = 0;
  try {
    answer = feed_and_wait(child, stream, deadline);
  } catch (...) {
    await_unanswered(child);
    throw;
  }
  // A child that took the job holds the connection alone: the device listens for the
  // next one. Refused (no job entry), the connection stays the device's, so that the
  // listener can tell its client before the next ACCEPT drops it.
  if (socket > 0 && answer == '1') rt_dev_tcp_rearm_listen(job_param(count, params, 1));
  rt_job_set_child(answer == '1' ? child.pid : 0);
  if (socket > 0) refill_spares(nspace);
}

}  // namespace kovra
