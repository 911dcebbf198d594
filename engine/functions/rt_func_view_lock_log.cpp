/*
 * Serves two small areas of $VIEW: the lock table's figures, and the log's file name, chunk size
 * and lines. The lock items only read, while the log items can change settings, giving back the
 * old value.
 */
#include <atomic>
#include <string>

#include "engine/functions/rt_func_view_areas.h"
#include "engine/functions/rt_func_view_args.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_lock_table.h"
#include "engine/storage/shared/db_server_block.h"

namespace kovra {

const Value* rt_func_view_lock_area(std::span<const Value* const> args, ExecContext&) {
  const ViewArgs a(args, kViewModule);
  const int32_t item = a.item();
  // Items 3 and 4 are accepted and give the empty string; other numbers outside 1 and 2 raise an
  // error.
  if (item < 1 || item > 4) a.fail(__LINE__);
  a.expect(2, __LINE__);
  switch (item) {
    case 1: {
      const LocksMemory& table = rt_lock_table_open();
      // Other processes may change the count meanwhile, so this is a momentary figure; the relaxed
      // load orders no other memory.
      return rt_var_push_int(
          int32_t(std::atomic_ref<uint32_t>(table.region.header->in_use).load(std::memory_order_relaxed)));
    }
    case 2: {
      const ServerBlock* block = shm_server_block_held();
      return rt_var_push_int64(block != nullptr ? block->lock_area_size : 0);
    }
    default: return rt_func_view_empty();
  }
}

const Value* rt_func_view_log_area(std::span<const Value* const> args, ExecContext&) {
  const ViewArgs a(args, kViewModule);
  switch (a.item()) {
    case 1: {
      a.expect(2, 3, __LINE__);
      // Read before the change below, so the caller gets the name to restore later.
      const std::string old = settings_log_path();
      if (a.count() == 3 && !log_set_file_name(a.text(2))) a.fail(__LINE__);
      return rt_func_view_text_result(old);
    }
    case 2: {
      a.expect(2, 3, __LINE__);
      const uint32_t old = settings_log_file_chunk();
      if (a.count() == 3) {
        const int32_t bytes = a.integer(2);
        // Zero or a negative size changes nothing and raises no error.
        if (bytes > 0) log_set_file_chunk(uint32_t(bytes));
      }
      return rt_var_push_int(int32_t(old));
    }
    case 3:
      // Each further argument becomes a log write of its own; with none, nothing is written.
      for (std::size_t i = 2; i < a.count(); ++i) {
        const std::string line = a.text(i);
        // The text is passed as data, so a percent sign in it is not taken for a format.
        log_write("%.*s", int(line.size()), line.data());
      }
      return rt_func_view_empty();
    default: a.fail(__LINE__);
  }
}

}  // namespace kovra
