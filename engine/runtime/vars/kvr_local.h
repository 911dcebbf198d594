// The local variables of the process: every node of every local array in key trees
// inside the process's local-variable area, with the scoping of NEW, exclusive NEW,
// argumentless NEW, ZNEW and parameters by value and by reference across levels.
// References are local RefRecords whose subscripts are canonic already. Results are
// pushed on the StringStack.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/core/rt_var.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/storage/shared/db_key_tree.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

// Names given to the exclusive forms of NEW, KILL, KVALUE, KSUBSCRIPTS and ZNEW: local
// RefRecord values (their names count, their subscripts do not).
struct ExclusionList {
  const Value* const* names;
  int count;
};

// The node's value; no node: UNDEFINED (M6) with the reference.
const Value* kvr_local_get(RefRecord& ref);
// The value; no node: the shared empty string, or null with `null_when_absent`.
const Value* kvr_local_get_defined(RefRecord& ref, bool null_when_absent);
// Stores a value into an existing node (the FOR step); STORE when the area is full,
// the node keeping its old value.
void kvr_local_store_value(KeyTreeNode* node, const Value* value);

// 0, 1, 10 or 11 as an integer Value, looked up from a level (-1, or any level that is
// not one of the process's, is the current one). With `value`, a copy of the node's
// value (null when it has none).
const Value* kvr_local_data(RefRecord& ref, int level = -1, const Value** value = nullptr);
// The next or previous subscript, or for an unsubscripted reference the next or
// previous name that the current level sees and that has nodes (from the empty name:
// the first, or backwards the last); the empty string at the end. Direction null
// means 1, any other than 1 or -1 is a FUNCTION error.
const Value* kvr_local_order(RefRecord& ref, const Value* direction);
// The text of the next or previous node of the same variable, or the empty string.
const Value* kvr_local_query(RefRecord& ref, const Value* direction);

void kvr_local_set(RefRecord& ref, const Value* value);
void kvr_local_set_by_name(const Value* name, const Value* value);
// The new value after adding the increment (null: 1).
const Value* kvr_local_increment(RefRecord& ref, const Value* increment);
// SET $BIT, the position an int32 checked to lie in 1..262104: the new bit string from
// the node's value (none when it has no node), stored; the node unchanged when that
// fails.
void kvr_local_set_bit_node(RefRecord& ref, const Value* position, const Value* bit);

void kvr_local_kill(RefRecord& ref);
void kvr_local_kvalue(RefRecord& ref);
void kvr_local_ksubscripts(RefRecord& ref);
// The argumentless and exclusive forms act on each name the current level sees.
void kvr_local_kill_all();
void kvr_local_kvalue_all();
void kvr_local_ksubscripts_all();
void kvr_local_kill_except(const ExclusionList& list);
void kvr_local_kvalue_except(const ExclusionList& list);
void kvr_local_ksubscripts_except(const ExclusionList& list);

// NEW of the reference's name at a level (-1: current); `erase` removes the level's
// own nodes of that name.
void kvr_local_new(RefRecord& ref, int level, bool erase);
void kvr_local_new_by_name(const Value* name);
void kvr_local_new_all();
// Exclusive NEW: every name but the listed ones becomes the level's own (an empty list:
// every name); a listed name that an earlier exclusive NEW of the level hid stays
// hidden. On STORE every name stays as it was.
void kvr_local_new_except(const ExclusionList& list);
// NEW of the name at the current level, then SET of the reference.
void kvr_local_new_value(RefRecord& ref, const Value* value);
// A formal parameter passed by value.
void kvr_local_bind_value(const Value* formal_name, const Value* value);
// A formal parameter bound at the current level to the caller's variable (the variable
// the caller's name stands for at the level below, links followed). A formal bound
// already keeps its first binding.
void kvr_local_bind_by_ref(const Value* caller_name, const Value* formal_name);

// ZNEW: the level gets its own copy of the variable's nodes, lost when the level ends;
// nothing happens to a name the level owns already. The argumentless and exclusive forms
// take every name the current level sees.
void kvr_local_znew(RefRecord& ref);
void kvr_local_znew_all();
void kvr_local_znew_except(const ExclusionList& list);

// ---- name sites (kvr_local_name_cache.cpp) -------------------------------------------
// An unsubscripted local that the code reads or SETs by name stands on the running tape
// with a site slot: two bytes that compiled code holds as 0 and that the interpreter's
// copy of the line fills with the index of an entry here, which keeps the node the name
// stood for. The entry counts while it still names this very slot and the locals'
// generation (rt_frame.h) is the one it was kept in: so a use is one compare of each.
// Code placed on a tape anew comes with empty slots; an entry taken over by another site
// no longer names the old slot.
struct LocalSite {
  const uint8_t* slot;   // null: never matches
  uint64_t generation;
  KeyTreeNode* node;
  bool settable;         // a SET may store into the node at once (as kvr_local_kept_node says)
};
inline constexpr std::size_t kLocalSiteCount = 1024;
extern LocalSite g_local_sites[kLocalSiteCount];

// The site's entry when it holds for now, else null. These site helpers run on every
// read and SET of a local in line, so they stay in line in the big handlers too.
[[gnu::always_inline]] inline const LocalSite* kvr_local_site(const uint8_t* slot) {
  uint16_t index;
  std::memcpy(&index, slot, sizeof index);
  const LocalSite& site = g_local_sites[index % kLocalSiteCount];
  return site.slot == slot && site.generation == rt_frame_locals_generation() ? &site : nullptr;
}

// The value of a site whose entry holds, in place (valid until the node changes), and
// a copy of it pushed. A node of a variable tree always has its value block.
[[gnu::always_inline]] inline Value* kvr_local_site_block(const LocalSite& site) {
  return rt_var_at(dynmem_local_area_opened().base + site.node->payload);
}
[[gnu::always_inline]] inline const Value* kvr_local_site_value(const LocalSite& site) {
  stat_add_batched(stat_locals_read);
  return kvr_local_site_block(site);
}
inline const Value* kvr_local_kept_value(const LocalSite& site) { return rt_var_push_copy(kvr_local_site_value(site)); }
// An int32 into the node of a site whose value is an int32 already, in place.
[[gnu::always_inline]] inline void kvr_local_site_put_int32(const LocalSite& site, int32_t x) {
  std::memcpy(rt_var_raw(kvr_local_site_block(site)) + 2, &x, sizeof x);
  stat_add_batched(stat_locals_written);
}
// SET at a site of a value of the very header the node's value has (an int32 over an
// int32, a string over a string of its length), in place, when the site's entry holds and
// a SET may store into its node at once; false for any other (kvr_local_set_at then).
[[gnu::always_inline]] inline bool kvr_local_site_set_in_place(const uint8_t* slot, const Value* value) {
  if (!rt_var_is_string(value) && !rt_var_is_number(value)) return false;
  const LocalSite* site = kvr_local_site(slot);
  if (site == nullptr || !site->settable) return false;
  Value* block = kvr_local_site_block(*site);
  if (rt_var_header(block) != rt_var_header(value)) return false;
  if (rt_var_kind(value) == vk_int32) {
    kvr_local_site_put_int32(*site, rt_var_int32(value));
    return true;
  }
  // The value may be the node's own, or lie in it (SET x=$E(x,...) of the same length).
  rt_var_move_bytes(block, value, rt_var_size(value));
  stat_add_batched(stat_locals_written);
  return true;
}
// A read at a site whose entry does not hold: the unsubscripted variable of the name
// looked up from the current level (no node: UNDEFINED, M6, with the name), and its node
// kept for the site.
const Value* kvr_local_get_at(uint8_t* slot, const Value* name);
// The value of an unsubscripted local read at its site: in place when the site's entry
// holds (valid until the variable changes), else looked up (UNDEFINED with its name).
[[gnu::always_inline]] inline const Value* kvr_local_read_at(uint8_t* slot, const Value* name) {
  const LocalSite* site = kvr_local_site(slot);
  return site ? kvr_local_site_value(*site) : kvr_local_get_at(slot, name);
}
// SET at a site, as kvr_local_set_by_name does; the node kept for the site.
void kvr_local_set_at(uint8_t* slot, const Value* name, const Value* value);
// The value and node of the unsubscripted variable of the name, or null, at a site whose
// entry does not hold (the FOR step); never an error. The value is the node's own, in the
// area: it stays valid until the node changes. A node found is kept for the site.
const Value* kvr_local_find_at(uint8_t* slot, const Value* name, KeyTreeNode** node);

// The variable a reference names once by-reference links are followed: the level that
// owns it and its name there (MERGE compares these, not the names as written). The name
// may lie in the local-variable area: it stays valid while the link does.
struct LocalOwner {
  int level;
  const Value* name;
};
LocalOwner kvr_local_resolve(const RefRecord& ref);

// Every visible node on the current device: reference text, "=", value, new line.
void kvr_local_write_all();

}  // namespace kovra
