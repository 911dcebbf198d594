#include <atomic>
#include <string>

#include "engine/runtime/debug/rt_debug.h"
#include "engine/runtime/debug/rt_debug_wire.h"
#include "engine/runtime/process/rt_jobinfo.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_server_block.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr int32_t kArgumentError = -1;
constexpr int32_t kNoTarget = 1;

int32_t int_of(const Value* v) { return rt_var_int32(rt_var_int_of(v)); }

std::string_view text_of(const Value* v) { return rt_var_string_view(rt_var_string_of(v)); }

// The count of $VIEW arguments ("DBG" and the code included) that a command takes; 0
// for "three or more", -1 for no command.
int expected_count(int32_t code) {
  switch (code) {
    case dbg_break_add:
      return 9;
    case dbg_break_remove:
      return 6;
    case dbg_evaluate:
    case dbg_item:
    case dbg_stack:
      return 4;
    case dbg_query:
    case dbg_attach:
    case dbg_detach:
    case dbg_stop:
    case dbg_detach_end:
    case dbg_resume:
      return 0;
    default:
      return -1;
  }
}

// The arguments after the pid, in the order the target reads them.
std::string arguments(int32_t code, std::span<const Value* const> args) {
  std::string out;
  switch (code) {
    case dbg_break_add:
      rt_debug_put_int(out, int_of(args[3]));
      rt_debug_put_text(out, text_of(args[4]));
      rt_debug_put_int(out, int_of(args[5]));
      rt_debug_put_int(out, int_of(args[6]));
      rt_debug_put_text(out, text_of(args[7]));
      rt_debug_put_text(out, text_of(args[8]));
      break;
    case dbg_break_remove:
      rt_debug_put_int(out, int_of(args[3]));
      rt_debug_put_text(out, text_of(args[4]));
      rt_debug_put_text(out, text_of(args[5]));
      break;
    case dbg_evaluate:
      rt_debug_put_text(out, text_of(args[3]));
      break;
    case dbg_item:
    case dbg_stack:
      rt_debug_put_int(out, int_of(args[3]));
      break;
    default:
      break;
  }
  return out;
}

void set_local(const char* name, std::string_view value) {
  const StringStackMark mark;
  kvr_local_set_by_name(rt_var_push_cstr(name), rt_var_push_bytes(value.size(), value.data()));
}

// The reply's status, with its values set into dbg and dbgerr as the command says.
int32_t take_reply(int32_t code, std::string_view reply) {
  DebugReader in{reply};
  const int32_t status = in.next_int();
  if (status != ds_done || code == dbg_query) return status;
  if (code == dbg_evaluate) {
    const std::string_view error = in.next_text();
    set_local("dbgerr", error);
    if (error.empty()) set_local("dbg", in.next_text());
  } else if (code == dbg_item || code == dbg_stack) {
    set_local("dbg", in.next_text());
  }
  return status;
}

// One command to `pid` in the name of `sender`: the reply's bytes, none without one.
std::optional<std::string> send(int32_t code, int32_t pid, int32_t sender, std::string_view args) {
  std::string reply;
  const bool answered = rt_request_exchange(pid, code, sender, args, [&](const ServerBlock& block, int32_t) {
    reply.assign(reinterpret_cast<const char*>(block.reply_area), sizeof block.reply_area);
  });
  if (!answered) return std::nullopt;
  return reply;
}

int32_t target_command(int32_t code, std::span<const Value* const> args) {
  const int expected = expected_count(code);
  if (expected < 0 || args.size() < 3 || (expected > 0 && args.size() != std::size_t(expected)))
    return kArgumentError;
  const int32_t self = platform_process_id();
  const int32_t pid = int_of(args[2]);
  if (pid == self || rt_job_exists(pid) == 0) return kNoTarget;
  const std::string bytes = arguments(code, args);
  const std::optional<std::string> reply = send(code, pid, self, bytes);
  if (!reply) return kNoTarget;
  // The exit path detaches from the target this process last attached to, detached from or ended.
  if (code == dbg_attach || code == dbg_detach || code == dbg_detach_end) rt_job_set_debug(self, pid);
  return take_reply(code, *reply);
}

std::atomic_ref<int32_t> registered(ServerBlock& block) { return std::atomic_ref(block.registered_debugger); }
std::atomic_ref<int32_t> attached_job(ServerBlock& block) { return std::atomic_ref(block.attached_job); }

int32_t registration_command(int32_t code) {
  ServerBlock* block = shm_server_block_held();
  if (block == nullptr) return kArgumentError;
  const int32_t self = platform_process_id();
  switch (code) {
    case dbg_register_next: {
      int32_t none = 0;
      return registered(*block).compare_exchange_strong(none, self) ? int32_t(ds_done) : int32_t(ds_other_debugger);
    }
    case dbg_unregister:
      rt_debug_detach(0);
      return kArgumentError;
    default: {  // dbg_take_attached
      if (registered(*block).load() != self) return ds_no_debugger;
      const int32_t job = attached_job(*block).load();
      if (job != 0) {
        // The registration ends with the job it brought.
        attached_job(*block).store(0);
        registered(*block).store(0);
      }
      return job;
    }
  }
}

}  // namespace

const Value* rt_debug_view_command(std::span<const Value* const> args, ExecContext&) {
  int32_t result = kArgumentError;
  {
    const StringStackMark mark;
    if (args.size() >= 2) {
      const int32_t code = int_of(args[1]);
      if (code >= dbg_register_next && code <= dbg_take_attached)
        result = registration_command(code);
      else
        result = target_command(code, args);
    }
  }
  return rt_var_push_int(result);
}

bool rt_debug_detach(int32_t pid) {
  if (pid == 0) pid = platform_process_id();
  if (ServerBlock* block = shm_server_block_held()) {
    int32_t own = pid;
    registered(*block).compare_exchange_strong(own, 0);
  }
  const int32_t target = rt_job_get_debug(pid);
  if (target == 0) return true;
  bool complete = true;
  if (rt_job_exists(target) != 0) {
    // Sent in the name of the debugger that goes; a target that already dropped it
    // answers 4, one that is gone by then needs nothing either.
    const std::optional<std::string> reply = send(dbg_detach, target, pid, {});
    complete = reply.has_value() || rt_job_exists(target) == 0;
    if (!complete) log_write_line("Debugger %d not detached from process %d: no answer.", pid, target);
  }
  rt_job_set_debug(pid, 0);
  return complete;
}

}  // namespace kovra
