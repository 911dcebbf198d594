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
#include "engine/storage/btree/db_gbl_map.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/files/db_config_local.h"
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

// The neighbour of the node at `key` from this thread's copies alone, without
// mutex_cache (the continuation from the node the last $ORDER answered, else the
// remembered data block): false when they cannot settle it; `any` whether there is one.
bool order_unlocked(int32_t database, const GlobalKey& key, uint64_t root, bool forward, uint8_t* found, bool& any) {
  int next = 0;
  if (!db_gbl_tree_order_continue(database, key.bytes, root, key.count, forward, found, &next) &&
      !db_gbl_tree_order_unlocked(database, key.bytes, root, key.count, forward, found, &next))
    return false;
  any = next != 0;
  return true;
}

// The reference the last $ORDER of this thread answered, written without a namespace,
// as the answer left it (its last subscript the one found), kept with what its way
// made: the name and the subscripts as Values, the key, the database and the namespace
// the mapping filled in, the current namespace's database then, and the global's root
// with the roots generation read before it was found. A $ORDER of the same reference
// starts from these while the current namespace, the database's mount and the roots
// generation are the same, without the checks, the mapping and the root's lookup. Only
// a global mapped by its name alone is kept (a routine global's database follows its
// first subscript), and only subscripts the checks let through whatever the
// null-subscripts switch says (no empty one before the last).
struct OrderStart {
  bool valid = false;
  alignas(2) unsigned char name[2 + kMaxNameLength + 1];
  int32_t count = 0;
  std::size_t values_length = 0;
  std::size_t last_at = 0;  // where the last subscript's Value starts in `values`
  alignas(8) unsigned char values[2 * kMaxKeyBytes];
  GlobalKey key;
  int32_t database = -1;
  int32_t current = -1;
  const Value* nspace = nullptr;
  uint64_t generation = 0;
  uint64_t root = 0;
};

thread_local OrderStart t_start;

// A name or subscript is a few bytes: up to 8 they are compared without a call, from 4
// on as two words that may overlap.
bool same_value(const Value* a, const unsigned char* b, std::size_t room) {
  const std::size_t n = rt_var_size(a);
  if (n > room) return false;
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  if (n > 8) return std::memcmp(x, b, n) == 0;
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i)
      if (x[i] != b[i]) return false;
    return true;
  }
  uint32_t x0, x1, y0, y1;
  std::memcpy(&x0, x, 4);
  std::memcpy(&y0, b, 4);
  std::memcpy(&x1, x + n - 4, 4);
  std::memcpy(&y1, b + n - 4, 4);
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Whether the reference is the kept one and all it was placed by still holds.
bool starts_again(const RefRecord& ref) {
  const OrderStart& s = t_start;
  if (!s.valid || ref.nspace != nullptr || ref.count != s.count || !same_value(ref.name, s.name, sizeof s.name))
    return false;
  std::size_t at = 0;
  for (int i = 0; i < ref.count; ++i) {
    if (!same_value(ref.subscripts[i], s.values + at, s.values_length - at)) return false;
    at += rt_var_size(ref.subscripts[i]);
  }
  uint64_t generation = 0;
  return at == s.values_length && rt_name_utils_context().namespace_database == s.current &&
         db_config_entry(s.database)->mount && db_gds_roots_generation(&generation) && generation == s.generation;
}

// Keeps the reference as the answer left it, with its key and place; or forgets the
// last one when this one cannot be kept.
void keep_start(const RefRecord& ref, const GlobalKey& key, int32_t database, uint64_t root, bool have_generation,
                uint64_t generation) {
  OrderStart& s = t_start;
  s.valid = false;
  if (!have_generation || rt_var_size(ref.name) > sizeof s.name || !db_gbl_map_by_name(ref.name)) return;
  std::size_t length = 0;
  for (int i = 0; i < ref.count; ++i) {
    const Value* v = ref.subscripts[i];
    if (i + 1 < ref.count && rt_var_is_string(v) && rt_var_string_length(v) == 0) return;
    const std::size_t n = rt_var_size(v);
    if (n > sizeof s.values - length) return;
    s.last_at = length;
    std::memcpy(s.values + length, v, n);
    length += n;
  }
  std::memcpy(s.name, ref.name, rt_var_size(ref.name));
  s.count = ref.count;
  s.values_length = length;
  if (&key != &s.key) {
    std::memcpy(s.key.bytes, key.bytes, key.length);
    s.key.length = key.length;
    s.key.count = key.count;
  }
  s.database = database;
  s.current = rt_name_utils_context().namespace_database;
  s.nspace = ref.nspace;
  s.generation = generation;
  s.root = root;
  s.valid = true;
}

// The kept reference moved on to `subscript`, its new last one, by a $ORDER that started
// from it: its key was made the answer's in place, and the rest of what it was placed by
// stays.
void keep_answer(const Value* subscript) {
  OrderStart& s = t_start;
  const std::size_t n = rt_var_size(subscript);
  if (n > sizeof s.values - s.last_at) {
    s.valid = false;
    return;
  }
  rt_var_move_bytes(s.values + s.last_at, subscript, n);
  s.values_length = s.last_at + n;
}

}  // namespace

const Value* kvr_global_order(RefRecord& ref, const Value* direction) {
  const bool forward = direction_of(direction, kOrderDirectionLine) > 0;
  if (ref.count == 0) rt_raise_kind(ek_function, kGlobalModule, kOrderNoSubscriptsLine, rt_var_at(&ref));
  uint8_t found[kMaxEncodedSubscript];
  bool any = false;
  GlobalKey key;
  // The indicator takes the reference as written, not as the mapping completes it: the
  // mapping fills in only the namespace.
  const Value* const written = ref.nspace;
  int32_t database = -1;
  uint64_t root = 0;
  uint64_t generation = 0;
  bool have_generation = false;
  // The key: the kept one, which the answer then makes the next one's, or this one's.
  GlobalKey* k = &key;
  OrderStart& s = t_start;
  if (starts_again(ref) && db_gbl_node_unlocked_ready() && order_unlocked(s.database, s.key, s.root, forward, found, any)) {
    stat_add(stat_globals_read);
    k = &s.key;
    database = s.database;
    root = s.root;
    generation = s.generation;
    have_generation = true;
    ref.nspace = s.nspace;
  } else {
    check_walk_subscripts(ref, key);
    have_generation = written == nullptr && db_gds_roots_generation(&generation);
    any = kvr_global_read_tree(
        ref, key, kOrderLines, true, false,
        [&](int32_t d, const GlobalKey& k, uint64_t r) {
          database = d;
          root = r;
          return forward ? db_gbl_tree_order_next(d, k.bytes, r, k.count, found)
                         : db_gbl_tree_order_prev(d, k.bytes, r, k.count, found);
        },
        [&](int32_t d, const GlobalKey& k, uint64_t r, bool& result) {
          database = d;
          root = r;
          return order_unlocked(d, k, r, forward, found, result);
        });
  }
  const Value* const mapped = ref.nspace;
  ref.nspace = written;
  if (!any || found[0] == 0) {
    // No node, or one with an empty subscript there: the reference stays as written.
    kvr_global_naked(ref, *k);
    ref.nspace = mapped;
    return any ? rt_gbl_key_decode_subscript(found) : push_empty();
  }
  const Value* subscript = rt_gbl_key_decode_subscript(found);
  ref.subscripts[ref.count - 1] = subscript;
  // The key's first subscripts stay where they are: the answer takes the last one's place.
  const std::size_t kept = rt_gbl_key_length(ref.count - 1, k->bytes);
  const std::size_t last = std::size_t(found[0]) + 1;
  rt_var_move_bytes(k->bytes + kept, found, last);
  k->length = kept + last;
  kvr_global_naked(ref, *k);
  ref.nspace = mapped;
  if (k == &s.key)
    keep_answer(subscript);
  else if (written == nullptr)
    keep_start(ref, *k, database, root, have_generation, generation);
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
