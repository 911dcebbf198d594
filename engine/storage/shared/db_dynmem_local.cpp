// The local-variable area of the process: a SharedDynMem region inside its
// ProcessContext, formatted once.
#include <algorithm>
#include <cstring>

#include "engine/runtime/interp/rt_frame.h"
#include "engine/core/rt_stack.h"
#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"

namespace kovra {

namespace {

constexpr std::size_t kNamespaceBytes = 31;

LocalVarsMemory& area_object() {
  static LocalVarsMemory area;
  return area;
}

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
  dynmem_init_roots(*reinterpret_cast<StackFrame*>(process_context_frame(context, 0)));
  const ServerBlock* block = shm_get_server_block();
  const std::size_t n = std::min<std::size_t>(block->namespace_length, kNamespaceBytes);
  std::memcpy(context->namespace_name, block->namespace_name, n);
  context->namespace_length = uint16_t(n);
  context->namespace_database = -1;
}

void dynmem_local_area_open() {
  static bool open = false;
  if (open) return;
  ProcessContext* context = shm_get_process_context();
  area_object().attach(context, true, uint32_t(context->storage));
  open = true;
}

LocalVarsMemory& dynmem_local_area() {
  dynmem_local_area_open();
  return area_object();
}

void dynmem_init_roots(StackFrame& frame) {
  frame.new_tree = kNullOffset;
  frame.kept_tree = kNullOffset;
  frame.link_tree = kNullOffset;
  frame.var_tree = kNullOffset;
  frame.new_all = 0;
  frame.for_list = nullptr;
  frame.saved_string_top = rt_var_stack_mark();
  frame.saved_eval_depth = int32_t(rt_stack_depth());
}

}  // namespace kovra
