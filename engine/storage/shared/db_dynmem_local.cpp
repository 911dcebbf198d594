// The local-variable area of a process: a SharedDynMem region inside its
// ProcessContext. The process's own area, opened once with its frame 0, is the
// runtime's (rt_frame.h).
#include <algorithm>
#include <cstring>

#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"

namespace kovra {

namespace {

constexpr std::size_t kNamespaceBytes = 31;

}  // namespace

void LocalVarsMemory::attach(ProcessContext* context, bool format, uint32_t size) {
  unsigned char* area = process_context_local_area(context);
  if (!format) {
    dynmem_attach_region(*this, area);
    return;
  }
  // An area below the allocator's smallest: the process cannot keep variables at all.
  if (!dynmem_init_region(*this, area, size)) catalogue_throw(9, {});
  context->namespace_length = 0;
  std::memset(context->namespace_name, 0, sizeof context->namespace_name);
  const ServerBlock* block = shm_get_server_block();
  const std::size_t n = std::min<std::size_t>(block->namespace_length, kNamespaceBytes);
  std::memcpy(context->namespace_name, block->namespace_name, n);
  context->namespace_length = uint16_t(n);
  context->namespace_database = -1;
}

}  // namespace kovra
