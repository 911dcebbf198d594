// ^$JOB: the job table, and a job's information asked of the job itself.
#include <cstdint>
#include <string>

#include "engine/runtime/process/rt_jobinfo.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/runtime/ssvn/kvr_ssvn_internal.h"
#include "engine/storage/shared/db_job.h"

namespace kovra {

namespace {

enum JobLine : int {
  jl_data = 303,
  jl_order = 612,
  jl_order_direction = 641,
  jl_query = 971,
  jl_query_direction = 1000,
  jl_no_information = 1289,
  jl_kill = 1455,
};

constexpr int64_t kMaxProcessId = UINT32_MAX;

// The process id of the subscript: a number from 0 to 2^32 - 1, else M38.
int32_t process_id(RefRecord& ref, int line) {
  kvr_ssvn_one_subscript(ref, line);
  const StringStackMark mark;
  const int64_t id = rt_var_integer(rt_var_int64_of(ref.subscripts[0]));
  if (id < 0 || id > kMaxProcessId) kvr_ssvn_raise_subscript(ref, line);
  return static_cast<int32_t>(static_cast<uint32_t>(id));
}

// The job's information, null when there is none.
const Value* information(int32_t pid) {
  const Value* list = rt_jobinfo_request(pid);
  return rt_var_string_length(list) == 0 ? nullptr : list;
}

const Value* data(RefRecord& ref, const Value* target) {
  const int32_t pid = process_id(ref, jl_data);
  if (!rt_job_exists(pid)) return rt_var_push_int(0);
  if (target != nullptr) kvr_ssvn_set_target(target, information(pid));
  return rt_var_push_int(1);
}

// The next registered id above the subscript's (an empty one starts at the beginning).
int32_t next_pid(RefRecord& ref, int32_t direction, int line, int direction_line) {
  const int32_t pid = process_id(ref, line);
  if (direction != 1) kvr_ssvn_raise_function(ref, direction_line);
  return rt_job_next_pid(pid);
}

const Value* order(RefRecord& ref, int32_t direction) {
  const int32_t next = next_pid(ref, direction, jl_order, jl_order_direction);
  return next == 0 ? rt_var_push_bytes(0, nullptr) : rt_var_push_int64(static_cast<uint32_t>(next));
}

const Value* query(RefRecord& ref, int32_t direction) {
  const int32_t next = next_pid(ref, direction, jl_query, jl_query_direction);
  if (next == 0) return rt_var_push_bytes(0, nullptr);
  return kvr_ssvn_query_text("JOB", std::to_string(static_cast<uint32_t>(next)));
}

const Value* get(RefRecord& ref, bool fetch) {
  const Value* info = information(process_id(ref, jl_data));
  if (info == nullptr && fetch) kvr_ssvn_raise_value(ref, jl_no_information);
  return info;
}

void kill(RefRecord& ref) { rt_job_terminate(process_id(ref, jl_kill)); }

}  // namespace

const SsvnHandlers kSsvnJob{data, order, query, get, kill};

}  // namespace kovra
