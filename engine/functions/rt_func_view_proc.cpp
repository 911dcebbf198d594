#include <cstdint>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_view_areas.h"
#include "engine/functions/rt_func_view_runtime.h"
#include "engine/functions/rt_func_view_args.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_proc_control.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/process_priority.h"

namespace kovra {

namespace {

// The nice value each priority sets, from -2 to 3, and the lowest nice value that reads
// back as each (above 15 is -2, ..., below -12 is 3).
constexpr int kPriorityNice[] = {19, 10, 0, -5, -10, -15};
constexpr int kPriorityFloor[] = {15, 5, -2, -7, -12};
constexpr int kLowestPriority = -2;
constexpr int kHighestPriority = 3;

// Without the runtime no environment is read: UNIMPLEMENTED.
const Value* no_environment_of(const Value* argument) {
  rt_raise_kind(ek_unimplemented, kViewModule, __LINE__, argument);
}
const Value* no_environment() { rt_raise_kind(ek_unimplemented, kViewModule, __LINE__); }

// A process switch of the ProcessContext: read, and with a third argument set to its
// truth (the integer value not 0); the old value either way.
const Value* process_switch(const ViewArgs& a, int32_t ProcessContext::*field) {
  a.expect(2, 3, __LINE__);
  ProcessContext* context = shm_get_process_context();
  const int32_t old = context->*field != 0 ? 1 : 0;
  if (a.count() == 3) context->*field = a.integer(2) != 0 ? 1 : 0;
  return rt_var_push_int(old);
}

// The pid of another registered job for a control event: 0 to 4294967295 (taken as
// the 32-bit pid), not this process, registered in the job table.
int32_t other_job(const ViewArgs& a) {
  a.expect(3, __LINE__);
  const int64_t value = a.integer64(2);
  if (value < 0 || value > int64_t(UINT32_MAX)) a.fail(__LINE__);
  const int32_t pid = int32_t(uint32_t(value));
  if (pid == int32_t(platform_process_id()) || rt_job_exists(pid) == 0) a.fail(__LINE__);
  return pid;
}

const Value* control_event(const ViewArgs& a, ControlCode code) {
  rt_proc_signal(other_job(a), code);
  return rt_func_view_empty();
}

// A call with no further argument that does one thing and gives the empty string.
const Value* action(const ViewArgs& a, void (*act)()) {
  a.expect(2, __LINE__);
  act();
  return rt_func_view_empty();
}

const Value* install_folder(const ViewArgs& a) {
  a.expect(2, __LINE__);
  if (const ServerBlock* block = shm_server_block_held()) return rt_func_view_text_result(block->install_folder);
  return rt_func_view_text_result(platform_install_folder_canonical());
}

// The whole current folder: it goes into an M string like any other text.
const Value* current_folder(const ViewArgs& a) {
  a.expect(2, __LINE__);
  std::string folder;
  if (!platform_current_folder(folder)) a.fail(__LINE__);
  if (folder.size() > kMaxStringLength) a.fail(__LINE__);
  return rt_func_view_text_result(folder);
}

const Value* environment(const ViewArgs& a) {
  a.expect(2, 3, __LINE__);
  if (a.count() == 2) return rt_func_view_env_count();
  return rt_func_view_env_nth(a.at(2));
}

const Value* environment_variable(const ViewArgs& a) {
  a.expect(3, __LINE__);
  return rt_func_view_env_get(a.at(2));
}

const Value* priority(const ViewArgs& a) {
  a.expect(2, 3, __LINE__);
  const int old = rt_func_view_priority_from_nice(platform_process_nice());
  if (a.count() == 3 && !platform_process_set_nice(rt_func_view_priority_to_nice(a.integer(2)))) a.fail(__LINE__);
  return rt_var_push_int(old);
}

const Value* process_limit(const ViewArgs& a) {
  a.expect(2, __LINE__);
  const ServerBlock* block = shm_server_block_held();
  return rt_var_push_int(block != nullptr ? block->process_limit : 0);
}

// The port of the client protocol's server end (ListenPort of section TCP).
const Value* listen_port(const ViewArgs& a) {
  a.expect(2, __LINE__);
  const ServerBlock* block = shm_server_block_held();
  return rt_var_push_int(block != nullptr ? block->listen_port : 0);
}

const Value* job_count(const ViewArgs& a) {
  a.expect(2, __LINE__);
  return rt_var_push_int(rt_job_count());
}

}  // namespace

Upcall<const Value*()> rt_func_view_env_count{"view_env_count", no_environment};
Upcall<const Value*(const Value* n)> rt_func_view_env_nth{"view_env_nth", no_environment_of};
Upcall<const Value*(const Value* name)> rt_func_view_env_get{"view_env_get", no_environment_of};

int rt_func_view_priority_to_nice(int priority) {
  if (priority < kLowestPriority || priority > kHighestPriority) priority = 0;
  return kPriorityNice[priority - kLowestPriority];
}

int rt_func_view_priority_from_nice(int nice) {
  int priority = kLowestPriority;
  for (const int floor : kPriorityFloor) {
    if (nice >= floor) return priority;
    ++priority;
  }
  return kHighestPriority;
}

const Value* rt_func_view_proc_area(std::span<const Value* const> args, ExecContext&) {
  const ViewArgs a(args, kViewModule);
  switch (a.item()) {
    case 1: return process_switch(a, &ProcessContext::null_subscripts);
    case 2: return process_switch(a, &ProcessContext::journal_on);
    case 3: return control_event(a, ctl_freeze);
    case 4: return control_event(a, ctl_resume);
    case 5: return process_switch(a, &ProcessContext::trap_on_eof);
    case 6: return install_folder(a);
    case 7: return current_folder(a);
    case 8: return environment(a);
    case 9: return environment_variable(a);
    case 10: return action(a, rt_job_freeze_all);
    case 11: return action(a, rt_job_resume_all);
    case 12: return action(a, rt_job_block_start);
    case 13: return action(a, rt_job_unblock_start);
    case 14: return priority(a);
    case 15: return process_limit(a);
    case 16: return job_count(a);
    case 17: return listen_port(a);
    default: a.fail(__LINE__);
  }
}

}  // namespace kovra
