// A global node from its reference: the prologue every access shares (the checks, the
// mapping to a database and the key), and SET, $INCREMENT and SET $BIT of the node,
// which create its global when it is missing and journal themselves before mutex_cache
// goes.
#include "engine/storage/btree/db_gbl_node.h"

#include <cstring>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_bit_codec.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_storage_hold.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/btree/db_gbl_map.h"
#include "engine/storage/btree/db_gbl_tree_path.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/btree/db_gds_chain.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/journal/db_journal.h"

namespace kovra {

// A global mapped to the current namespace's database, as this thread mapped it, and
// its root once a root lookup found it.
struct GlobalMemory {
  uint8_t length = 0;  // of the name; 0: an empty memory
  char bytes[kGdsNameLimit];
  uint32_t version = 0;  // counts the globals the memory held: a place names the one it saw
  const Value* nspace = nullptr;  // the current namespace's lasting name then
  int32_t database = -1;          // the current namespace's database then
  bool root_known = false;
  int64_t root = -1;
  uint64_t generation = 0;  // db_gds_roots_generation when the root was found
  std::string_view name() const { return {bytes, length}; }
};

namespace {

// See db_gbl_node_database: a few globals by their names, each in the slot its name's
// length and ends choose.
constexpr std::size_t kGlobalMemories = 8;
thread_local GlobalMemory t_memories[kGlobalMemories];

GlobalMemory& memory_slot(std::size_t length, const char* bytes) {
  return t_memories[(length ^ uint8_t(bytes[0]) ^ std::size_t(uint8_t(bytes[length - 1])) << 1) % kGlobalMemories];
}

// The memory of the global named `name` while the current namespace is the one it was
// mapped in (a namespace's name and its database go together); null when there is none.
GlobalMemory* remembered(const Value* name) {
  if (name == nullptr || !rt_var_is_string(name)) return nullptr;
  const std::size_t length = rt_var_string_length(name);
  if (length == 0 || length > kGdsNameLimit) return nullptr;
  const char* bytes = rt_var_string_bytes(name);
  GlobalMemory& m = memory_slot(length, bytes);
  if (m.length != length || m.database != rt_name_utils_context().namespace_database) return nullptr;
  for (std::size_t i = 0; i < length; ++i)
    if (m.bytes[i] != bytes[i]) return nullptr;
  return &m;
}

// Keeps the global's mapping to the current namespace (`nspace`, its lasting name, and
// `database`); its root is not known yet.
GlobalMemory* remember(const Value* name, const Value* nspace, int32_t database) {
  const std::string_view n = rt_var_string_view(name);
  if (n.empty() || n.size() > kGdsNameLimit) return nullptr;
  GlobalMemory& m = memory_slot(n.size(), n.data());
  m.length = uint8_t(n.size());
  std::memcpy(m.bytes, n.data(), n.size());
  ++m.version;
  m.nspace = nspace;
  m.database = database;
  m.root_known = false;
  return &m;
}

// See db_gbl_node_unjournalled_changes.
thread_local uint64_t unjournalled_changes = 0;

const Value* shown(const GlobalLines& lines, RefRecord& ref) { return lines.with_reference ? rt_var_at(&ref) : nullptr; }

// The root of a global a change goes into, and whether the change created it.
struct ChangeRoot {
  uint64_t block = 0;
  bool created = false;
};

// Enters the change's section and finds its global's root there: under the tree's
// stripe (`shared`: shared when it can be) when this process knows the root, else under
// mutex_cache, where a missing global is made.
ChangeRoot change_root(StorageSection& section, const GlobalPlace& place, const GlobalLines& lines, RefRecord& ref,
                       bool shared) {
  ChangeRoot root;
  if (db_gbl_node_enter_known(section, place, &root.block, shared)) return root;
  section.enter(kGblTreePages);
  if (db_gbl_node_root(place, &root.block)) return root;
  if (!db_gds_find_root(place.name, place.database, &root.block, true))
    rt_raise_kind(ek_database, lines.module, lines.create, shown(lines, ref));
  root.created = true;
  return root;
}

// A global created for a change that then failed goes again, so that it looks as it
// did before: its root is still the empty data block the directory made. Should that
// fail too, the change's own error is the one reported.
void drop_created(const GlobalPlace& place, const ChangeRoot& root) noexcept {
  if (!root.created) return;
  try {
    TreeFrees frees;
    tree_frees_add(frees, place.database, root.block);
    db_gds_remove_global(place.name, place.database);
    tree_frees_apply(frees);
  } catch (const std::exception&) {
    log_write_line("Global %.*s left empty after a failed change.", int(place.name.size()), place.name.data());
  }
}

// The namespace and name of the journal records of the global this thread last changed
// through its memory (db_gbl_node_database), made once while that memory holds it.
struct MadeJournalGlobal {
  const GlobalMemory* memory = nullptr;
  uint32_t version = 0;
  JournalGlobal global{};
};
thread_local MadeJournalGlobal t_journal_global;

// The front of the records of a change of the placed global, or null when its memory
// does not vouch for the reference's namespace and name: the memory still holds the
// global and the reference names the namespace it keeps (db_gbl_node_database fills it
// in so), whose lasting name, like the global's, does not change.
const JournalGlobal* journal_global(const RefRecord& ref, const GlobalPlace& place) {
  const GlobalMemory* m = place.memory;
  if (m == nullptr || m->version != place.memory_version || ref.nspace == nullptr || ref.nspace != m->nspace)
    return nullptr;
  MadeJournalGlobal& made = t_journal_global;
  if (made.memory != m || made.version != m->version) {
    made.memory = nullptr;
    db_journal_prepare_global(made.global, ref);
    made.memory = m;
    made.version = m->version;
  }
  return &made.global;
}

// The reference of the change's journal record, made ahead when it journals, and room
// for the record made sure of before the change takes its section (the record follows
// the change, which may not wait then). `value_bytes`: the new value's size, or the
// most it may be.
struct ChangeJournal : JournalReference {
  ChangeJournal(const RefRecord& ref, const GlobalPlace& place, const GlobalKey& key, bool journaled,
                size_t value_bytes) {
    if (!journaled) return;
    if (const JournalGlobal* global = journal_global(ref, place))
      db_journal_prepare_reference(*this, *global, key.bytes, int(key.count), key.length);
    else
      db_journal_prepare_reference(*this, ref, key.bytes, int(key.count), key.length);
    // invariant J4.
    db_journal_reserve(db_journal_change_bound(*this, value_bytes));
  }
};

// A change under its tree's stripe or mutex_cache: its key's tag and journal reference
// made first (they need no shared state), then its global there (made when missing).
// `apply` runs the tree step, dropping a global made for it when it fails.
struct Change {
  Change(RefRecord& ref, const GlobalPlace& place, const GlobalLines& lines, const GlobalKey& key, bool journaled,
         size_t value_bytes, bool shared = false)
      : place(place),
        key(key),
        tag(key.tag()),
        journal(ref, place, key, journaled, value_bytes),
        root(change_root(section, place, lines, ref, shared)) {}
  template <class Step>
  auto apply(Step step) {
    const OnError undo([&] { drop_created(place, root); });
    return step();
  }

  const GlobalPlace& place;
  const GlobalKey& key;
  const uint16_t tag;
  const ChangeJournal journal;
  StorageSection section;
  const ChangeRoot root;
};

// Runs `change(shared)`, a whole change in its own section, first with its stripe
// shared and, when a shared hold cannot make it (refused before anything changed), again
// with the stripe alone.
template <class Run>
auto shared_first(Run change) {
  try {
    return change(true);
  } catch (const StripeSharedRefused&) {
    return change(false);
  }
}

}  // namespace

void db_gbl_node_check_subscripts(const RefRecord& ref, GlobalKey* key) {
  rt_name_utils_check_null(ref, true);
  const std::size_t length = rt_name_utils_check_lengths(ref, key ? key->bytes : nullptr);
  if (!key) return;
  key->length = length;
  key->count = ref.count;
}

int32_t db_gbl_node_database(RefRecord& ref, GlobalMemory** memory) {
  const bool written = ref.nspace == nullptr;
  if (written) {
    if (GlobalMemory* m = remembered(ref.name)) {
      ref.nspace = m->nspace;
      if (memory) *memory = m;
      return m->database;
    }
  }
  // The database of the process's own namespace is remembered.
  if (!db_gbl_map_database(ref, true)) return db_config_namespace_index(ref.nspace);
  const int32_t database = db_config_namespace_index(nullptr);
  if (written && database >= 0 && db_gbl_map_by_name(ref.name)) {
    GlobalMemory* m = remember(ref.name, ref.nspace, database);
    if (memory) *memory = m;
  }
  return database;
}

GlobalPlace db_gbl_node_place_in(RefRecord& ref, int32_t database, const GlobalLines& lines, bool change,
                                 GlobalMemory* memory) {
  if (database < 0) rt_raise_mcode(26, ek_namespace, lines.module, lines.nspace, shown(lines, ref));
  const DatabaseEntry* entry = db_config_entry(database);
  if (!entry->mount) rt_raise_kind(ek_database, lines.module, lines.mount, shown(lines, ref));
  if (change && db_config_readonly(*entry)) rt_raise_kind(ek_dbreadonly, lines.module, lines.readonly, shown(lines, ref));
  GlobalPlace place;
  place.database = database;
  place.name = rt_var_string_view(ref.name);
  place.journal = rt_name_utils_context().journal_on != 0 && entry->journal != 0;
  place.memory = memory;
  if (memory) place.memory_version = memory->version;
  if (change && !place.journal) ++unjournalled_changes;
  return place;
}

uint64_t db_gbl_node_unjournalled_changes() { return unjournalled_changes; }

GlobalPlace db_gbl_node_place(RefRecord& ref, const GlobalLines& lines, bool change) {
  GlobalMemory* memory = nullptr;
  const int32_t database = db_gbl_node_database(ref, &memory);
  return db_gbl_node_place_in(ref, database, lines, change, memory);
}

void db_gbl_node_encode(const RefRecord& ref, GlobalKey& key) {
  key.length = rt_gbl_key_from_ref(ref, key.bytes);
  key.count = ref.count;
}

// invariant S5: no section of this thread, no restore holding the storage.
bool db_gbl_node_unlocked_ready() { return db_buf_section_depth() == 0 && db_storage_holder() == 0; }

// invariant R2: the memory holds only at its generation and database.
bool db_gbl_node_remembered_root(const RefRecord& ref, RememberedRoot& out) {
  if (ref.nspace != nullptr) return false;
  const GlobalMemory* m = remembered(ref.name);
  uint64_t now = 0;
  if (m == nullptr || !m->root_known || !db_gds_roots_generation(&now) || now != m->generation ||
      !db_config_entry(m->database)->mount)
    return false;
  out.database = m->database;
  out.root = m->root;
  out.nspace = m->nspace;
  return true;
}

// invariant R2: the thread's placed globals hold only at their generation and database.
bool db_gbl_node_known_root(const GlobalPlace& place, int64_t* root, uint32_t* generation) {
  GlobalMemory* m = place.memory;
  const bool kept = m != nullptr && m->version == place.memory_version;
  uint64_t now = 0;
  if (kept && m->root_known && db_gds_roots_generation(&now) && now == m->generation) {
    *root = m->root;
    if (generation) *generation = uint32_t(now);
    return true;
  }
  uint32_t found = 0;
  if (!db_gds_local_lookup(place.database, place.name, root, &found)) return false;
  if (generation) *generation = found;
  // Kept only when the lookup's generation is the one read with the attachments.
  if (kept) {
    m->root_known = db_gds_roots_generation(&now) && uint32_t(now) == found;
    m->root = *root;
    m->generation = now;
  }
  return true;
}

bool db_gbl_node_enter_known(StorageSection& section, const GlobalPlace& place, uint64_t* root, bool shared) {
  int64_t known = -1;
  uint32_t generation = 0;
  if (!db_gbl_node_known_root(place, &known, &generation) || known < 0) return false;
  // invariant T1: the generation is read again once the stripe is held.
  if (!(shared && section.enter_tree(uint64_t(known), kGblTreePages, true)) &&
      !section.enter_tree(uint64_t(known), kGblTreePages))
    return false;
  // Making or removing a global closes every stripe: under this one the memory of the
  // root stands while it is of the current generation.
  if (db_gds_roots_generation_is(generation)) {
    *root = uint64_t(known);
    return true;
  }
  section.leave();
  return false;
}

bool db_gbl_node_root(const GlobalPlace& place, uint64_t* root) {
  return db_gds_find_root(place.name, place.database, root, false);
}

void db_gbl_node_set(RefRecord& ref, const GlobalPlace& place, const Value* value) {
  GlobalKey key;
  db_gbl_node_encode(ref, key);
  db_gbl_node_set(ref, place, key, value);
}

void db_gbl_node_set(RefRecord& ref, const GlobalPlace& place, const GlobalKey& key, const Value* value) {
  // Counted in the process and added a batch at a time: the shared counter's cache
  // line is every writer's.
  stat_add_batched(stat_globals_written);
  // A split, which a shared hold cannot make, comes back as a refusal rather than a throw:
  // in a global filled with long values every few SETs split.
  const auto set = [&](bool shared) {
    Change change(ref, place, kSetLines, key, place.journal, rt_var_size(value), shared);
    bool split_refused = false;
    const Value* old = change.apply([&] {
      return db_gbl_tree_set(place.name, key.bytes, place.database, change.root.block, key.count, value, change.tag,
                             place.journal, shared ? &split_refused : nullptr);
    });
    if (split_refused) return false;
    if (!place.journal) return true;
    if (old)
      db_journal_write_set_replace(change.journal, old, value);
    else
      db_journal_write_set_new(change.journal, value);
    return true;
  };
  if (shared_first(set)) return;
  // The split made with the stripe alone: its new block's page is touched first.
  db_buf_touch_for_new(BlockRef{place.database, db_alloc_next_block_seen(place.database), nullptr});
  set(false);
}

const Value* db_gbl_node_increment(RefRecord& ref, const GlobalPlace& place, const GlobalKey& key,
                                   const Value* increment) {
  return shared_first([&](bool shared) {
    Change change(ref, place, kIncrementLines, key, true, kJournalLongestValue, shared);
    const auto step = [&] {
      return db_gbl_tree_increment(place.database, change.root.block, place.name, key.bytes, key.count, increment);
    };
    // Only a global made for the change has anything to undo when the step fails.
    const Value* result = change.root.created ? change.apply(step) : step();
    db_journal_write_increment(change.journal, result);
    return result;
  });
}

void db_gbl_node_set_bit(RefRecord& ref, const GlobalPlace& place, int32_t position, const Value* bit,
                         BitSetter set_bit) {
  GlobalKey key;
  db_gbl_node_encode(ref, key);
  db_gbl_node_set_bit(ref, place, key, position, bit, set_bit);
}

void db_gbl_node_set_bit(RefRecord& ref, const GlobalPlace& place, const GlobalKey& key, int32_t position,
                         const Value* bit, BitSetter set_bit) {
  stat_add_batched(stat_globals_read);
  stat_add_batched(stat_globals_written);
  Change change(ref, place, kSetBitLines, key, place.journal, kJournalLongestValue);
  struct Outcome {
    const Value* old = nullptr;
    const Value* value = nullptr;
    int old_bit = 0;
  };
  struct BitChange {
    int32_t position;
    const Value* bit;
    BitSetter set_bit;
    Outcome outcome;
  };
  BitChange edit{position, bit, set_bit, {}};
  const TreeValueMaker maker{[](const Value* old, void* context) {
                               auto& e = *static_cast<BitChange*>(context);
                               e.outcome.old = old;
                               e.outcome.value = e.set_bit(old, e.position, e.bit, &e.outcome.old_bit);
                               return e.outcome.value;
                             },
                             &edit};
  const Outcome done = change.apply([&] {
    db_gbl_tree_update(place.name, key.bytes, place.database, change.root.block, key.count, maker, change.tag);
    return edit.outcome;
  });
  if (!place.journal || !done.value) return;
  // Only bit `position` changes when the old value is a plain bit string that holds it.
  const auto* old_bytes =
      done.old && rt_var_is_string(done.old) ? reinterpret_cast<const unsigned char*>(rt_var_string_bytes(done.old)) : nullptr;
  if (old_bytes && rt_bit_plain_count(old_bytes, rt_var_string_length(done.old)) >= position) {
    const auto* new_data = reinterpret_cast<const unsigned char*>(rt_var_string_bytes(done.value)) + kBitHeaderBytes;
    db_journal_write_set_bit(change.journal, position, done.old_bit, rt_bit_get(new_data, position) ? 1 : 0);
  } else if (done.old) {
    db_journal_write_set_replace(change.journal, done.old, done.value);
  } else {
    db_journal_write_set_new(change.journal, done.value);
  }
}

}  // namespace kovra
