/*
 * Maps the instance's job table into this process on first use and hands out that same address on
 * later calls. The mapping lives in one function-local static that opening fills, closing unmaps
 * and the held lookup reads without ever opening it.
 */
#include "engine/storage/shared/db_job_table.h"

#include <cstring>

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"

namespace kovra {

namespace {

constexpr char kJobModule[] = "rt_job";

NamedSharedMemory& job_area() {
  static NamedSharedMemory area;
  return area;
}

}  // namespace

JobEntry* rt_job_table_open() {
  NamedSharedMemory& area = job_area();
  if (area.view) return static_cast<JobEntry*>(area.view);
  // Sized by the instance's ProcessLimit: without the ServerBlock there is no table.
  const ServerBlock* block = shm_server_block_held();
  if (!block) rt_raise_kind(ek_job, kJobModule, __LINE__);
  shm_object_name(area.name, kShmJobTable);
  // With a limit of 100 this is 100 * 20 = 2000 bytes.
  area.size = uint32_t(block->process_limit) * sizeof(JobEntry);
  if (!shm_map(area)) rt_raise_kind(ek_job, kJobModule, __LINE__);
  if (!area.view) {
    shm_unmap(area);
    rt_raise_kind(ek_job, kJobModule, __LINE__);
  }
  // A process that joins later must not fill, or it would wipe the entries of the running ones.
  if (area.created) std::memset(area.view, 0xFF, area.size);
  return static_cast<JobEntry*>(area.view);
}

void rt_job_table_close() { shm_unmap(job_area()); }

JobEntry* rt_job_table_held(int32_t& entries) {
  const NamedSharedMemory& area = job_area();
  entries = area.view ? int32_t(area.size / sizeof(JobEntry)) : 0;
  return static_cast<JobEntry*>(area.view);
}

}  // namespace kovra
