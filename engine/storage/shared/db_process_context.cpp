/*
 * Makes, lays out and frees the single allocation that holds a process's record, frames and local
 * area. shm_make_process_context sizes it from the ServerBlock and publishes it in
 * g_process_context; the address functions compute the same offsets again from the record. A
 * release unpublishes it, so the next use builds another.
 */
#include "engine/storage/shared/db_process_context.h"

#include <cstdlib>
#include <utility>

#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context_release.h"
#include "engine/storage/shared/db_server_block.h"
#include "platform/process.h"

namespace kovra {

namespace {

// Frames and the local area start on 8-byte boundaries after the record.
constexpr size_t kFramesOffset = (sizeof(ProcessContext) + 7) & ~size_t(7);

// With 64-bit pointers the record takes 96 bytes, so two frames put the local area at 96 + 2 * 336
// = 768.
size_t local_area_offset(int32_t frame_count) {
  return (kFramesOffset + size_t(frame_count) * kStackFrameSize + 7) & ~size_t(7);
}

bool g_kept_until_exit = false;
// The record let go last while records are kept, reachable from here until the exit.
ProcessContext* g_kept = nullptr;

}  // namespace

ProcessContext* shm_make_process_context() {
  if (g_process_context) return g_process_context;
  const ServerBlock* block = shm_get_server_block();
  const size_t bytes = local_area_offset(block->frame_count) + size_t(block->storage);
  void* memory = std::calloc(1, bytes);
  // Nothing is published yet, so a later call tries the allocation again.
  if (!memory) catalogue_throw(9, {});
  auto* c = static_cast<ProcessContext*>(memory);
  c->process_id = int32_t(platform_process_id());
  c->self = c;
  c->null_subscripts = block->null_subscripts;
  c->tlevel = 0;
  c->journal_on = 1;
  c->trap_on_eof = block->trap_on_eof;
  c->frame_level = 0;
  c->namespace_database = -1;
  c->frame_count = block->frame_count;
  c->storage = block->storage;
  g_process_context = c;
  return c;
}

void shm_process_context_release() {
  ProcessContext* context = std::exchange(g_process_context, nullptr);
  // While records are kept, this frees the one kept before and holds the new one, so at most one
  // stays allocated.
  std::free(g_kept_until_exit ? std::exchange(g_kept, context) : context);
  rt_name_utils_local_context() = rt_name_utils_local_start();
}

// The level is not checked and must lie from 0 to frame_count - 1: frame_count itself already
// gives the start of the local area.
unsigned char* process_context_frame(ProcessContext* context, int level) {
  return reinterpret_cast<unsigned char*>(context) + kFramesOffset + size_t(level) * kStackFrameSize;
}

unsigned char* process_context_local_area(ProcessContext* context) {
  return reinterpret_cast<unsigned char*>(context) + local_area_offset(context->frame_count);
}

void shm_process_context_keep_until_exit() { g_kept_until_exit = true; }

}  // namespace kovra
