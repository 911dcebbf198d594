// $ORDER and $QUERY over a global. Their last subscript may be empty (the place to
// start from), and they set the naked indicator at the end, from where they arrived.
#include "engine/runtime/vars/kvr_global.h"

#include <cstring>

#include "engine/functions/kvr_f_reference_text.h"
#include "engine/runtime/vars/kvr_global_internal.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

namespace {

constexpr int kOrderDirectionLine = 520;
constexpr int kOrderNoSubscriptsLine = 528;
constexpr int kQueryDirectionLine = 655;

// 1 or -1; the conversion's temporaries go at once.
int direction_of(const Value* direction, int line) {
  if (!direction) return 1;
  const StringStackMark mark;
  const Value* d = rt_var_int64_of(direction);
  const int64_t value = rt_var_integer(d);
  if (value != 1 && value != -1) rt_raise_kind(ek_function, kGlobalModule, line, direction);
  return int(value);
}

// The checks of a walk, which allow an empty last subscript; the key goes to `key`.
void check_walk_subscripts(const RefRecord& ref, GlobalKey& key) {
  rt_name_utils_check_null(ref, false);
  key.length = rt_name_utils_check_lengths(ref, key.bytes);
  key.count = ref.count;
}

const Value* push_empty() { return rt_var_push_bytes(0, nullptr); }

}  // namespace

const Value* kvr_global_order(RefRecord& ref, const Value* direction) {
  const bool forward = direction_of(direction, kOrderDirectionLine) > 0;
  if (ref.count == 0) rt_raise_kind(ek_function, kGlobalModule, kOrderNoSubscriptsLine, rt_var_at(&ref));
  GlobalKey key;
  check_walk_subscripts(ref, key);
  // The indicator takes the reference as written, not as the mapping completes it (the
  // mapping fills in only the namespace), with the subscript found last.
  const Value* const written = ref.nspace;
  const auto set_naked = [&](const uint8_t* last) {
    const Value* const mapped = ref.nspace;
    ref.nspace = written;
    if (last != nullptr) {
      const std::size_t before = rt_gbl_key_length(ref.count - 1, key.bytes);
      std::memcpy(key.bytes + before, last, std::size_t(last[0]) + 1);
      key.length = before + last[0] + 1;
    }
    kvr_global_naked(ref, key);
    ref.nspace = mapped;
  };
  uint8_t found[kMaxEncodedSubscript];
  const bool any = kvr_global_read_tree(
      ref, key, kOrderLines, true, false,
      [&](int32_t database, const GlobalKey& k, uint64_t root) {
        return forward ? db_gbl_tree_order_next(database, k.bytes, root, k.count, found)
                       : db_gbl_tree_order_prev(database, k.bytes, root, k.count, found);
      },
      [&](int32_t database, const GlobalKey& k, uint64_t root, bool& result) {
        int next = 0;
        if (!db_gbl_tree_order_continue(database, k.bytes, root, k.count, forward, found, &next) &&
            !db_gbl_tree_order_unlocked(database, k.bytes, root, k.count, forward, found, &next))
          return false;
        result = next != 0;
        return true;
      });
  if (!any) {
    set_naked(nullptr);
    return push_empty();
  }
  const Value* subscript = rt_gbl_key_decode_subscript(found);
  const bool empty = found[0] == 0;
  if (!empty) ref.subscripts[ref.count - 1] = subscript;
  set_naked(empty ? nullptr : found);
  return subscript;
}

const Value* kvr_global_query(RefRecord& ref, const Value* direction) {
  const bool forward = direction_of(direction, kQueryDirectionLine) > 0;
  GlobalKey key;
  check_walk_subscripts(ref, key);
  const bool named = ref.nspace && rt_var_string_length(ref.nspace) != 0;
  const RefRecord written = ref;
  uint8_t found[kMaxKeyBytes];
  int32_t found_count = 0;
  const bool any = kvr_global_read_tree(
      ref, key, kQueryLines, true, false,
      [&](int32_t database, const GlobalKey& k, uint64_t root) {
        return forward ? db_gbl_tree_query_next(database, k.bytes, root, k.count, found, &found_count)
                       : db_gbl_tree_query_prev(database, k.bytes, root, k.count, found, &found_count);
      },
      [&](int32_t database, const GlobalKey& k, uint64_t root, bool& result) {
        int next = 0;
        if (!db_gbl_tree_query_unlocked(database, k.bytes, root, k.count, forward, found, &found_count, &next))
          return false;
        result = next != 0;
        return true;
      });
  if (!any) {
    rt_naked_set(written, 1);
    return push_empty();
  }
  RefRecord& node = *rt_var_ref(rt_gbl_key_make_ref(found, found_count));
  node.name = ref.name;
  node.nspace = named ? ref.nspace : nullptr;
  rt_naked_set(node, 1);
  return kvr_f_reference_text(node, nullptr);
}

}  // namespace kovra
