// One node of a global reached from its reference: the reference placed in its database
// (the mapping and its checks), its encoded key, the read of the tree in a storage
// section, and the changes of the node that journal themselves before the section ends. The
// interpreter's global access layer adds the naked indicator around these; the journal
// rollback and the routine global use them as they are. References are global
// RefRecords whose subscripts are canonic already; the mapping fills in their namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

// The module the errors of a global access name.
inline constexpr const char* kGlobalModule = "kvr_global";

// Where an operation's prologue raises its errors: the module, the line of each check
// (0 where it cannot raise one), and whether the error carries the reference.
struct GlobalLines {
  int nspace;    // NAMESPACE (M26): no database for the namespace
  int mount;     // DATABASE: the database is not mounted
  int readonly;  // DBREADONLY: a change on a read-only database
  int create;    // DATABASE: the global could not be created
  const char* module = kGlobalModule;
  bool with_reference = true;
};
inline constexpr GlobalLines kGetLines{90, 100, 0, 0};
inline constexpr GlobalLines kSetLines{184, 205, 209, 197};
inline constexpr GlobalLines kGetDefinedLines{323, 332, 0, 0};
inline constexpr GlobalLines kDataLines{446, 455, 0, 0};
inline constexpr GlobalLines kOrderLines{538, 547, 0, 0};
inline constexpr GlobalLines kQueryLines{669, 678, 0, 0};
inline constexpr GlobalLines kIncrementLines{794, 803, 807, 818};
inline constexpr GlobalLines kSetBitLines{895, 904, 908, 919};
inline constexpr GlobalLines kKillLines{56, 59, 60, 0, "db_gbl_tree_del", false};

// A tree's operation fits the lease of its stripe's section.
static_assert(kGblTreePages <= kStripeLeasePages);

// This thread's memory of a global it placed lately (db_gbl_node_database).
struct GlobalMemory;

// A reference placed in its database.
struct GlobalPlace {
  int32_t database = -1;
  std::string_view name;
  bool journal = false;  // the database journals and the process's journal switch is on
  GlobalMemory* memory = nullptr;  // where this thread remembers the global's root, or null
  uint32_t memory_version = 0;     // the memory's version then: it still holds this global
};

// A reference's subscripts as an EncodedKey.
struct GlobalKey {
  uint8_t bytes[kMaxKeyBytes];
  std::size_t length = 0;
  int32_t count = 0;
  uint16_t tag() const { return rt_name_hash(bytes, length); }
};
void db_gbl_node_encode(const RefRecord& ref, GlobalKey& key);

// The subscript checks of every access but the walks: no empty subscript (unless the
// process allows them), no subscript or key over its length. With `key` the reference's
// key is made on the way (db_gbl_node_encode).
void db_gbl_node_check_subscripts(const RefRecord& ref, GlobalKey* key = nullptr);

// Maps the reference to its database (filling in its namespace): the database's index,
// -1 when its namespace has none. A global written without a namespace and mapped by its
// name alone is mapped once and then remembered by this thread, with its root once a
// root lookup found it (`memory` gets the place of that memory): the mapping while the
// current namespace is the same, the root while the roots generation is (every making
// and removal of a global, a restore and a new attachment change it).
int32_t db_gbl_node_database(RefRecord& ref, GlobalMemory** memory = nullptr);
// The mapped reference in `database` checked: NAMESPACE when it is -1, DATABASE when it
// is not mounted, and for a `change` DBREADONLY when it is read-only. `memory` from
// db_gbl_node_database goes with the place.
GlobalPlace db_gbl_node_place_in(RefRecord& ref, int32_t database, const GlobalLines& lines, bool change,
                                 GlobalMemory* memory = nullptr);
// Both, for the accesses of the system's own (the journal rollback, the routine global).
GlobalPlace db_gbl_node_place(RefRecord& ref, const GlobalLines& lines, bool change);
// The changes this process has placed so far that journal nothing (a database with
// Journal=0, or the process's journal switch off): nothing can bring them forward after a
// crash, so a commit that made any waits for a write flush.
uint64_t db_gbl_node_unjournalled_changes();


// The global's root block; false when it does not exist.
bool db_gbl_node_root(const GlobalPlace& place, uint64_t* root);
// The root this process remembers for the placed global at the current roots generation
// (-1: the global does not exist), and that generation: the place's own memory of it
// first, else the process's memory of roots (db_gds_local_lookup), which the place's
// memory then keeps. False when neither knows it.
bool db_gbl_node_known_root(const GlobalPlace& place, int64_t* root, uint32_t* generation = nullptr);
// Enters `section` under the stripe of the global's tree when this process remembers its
// root at the current roots generation (`root` gets it); false, nothing entered, when it
// does not or the stripe's section was not admitted. With `shared` the stripe is held
// shared when it can be at once (db_buf_enter_tree), else alone.
bool db_gbl_node_enter_known(StorageSection& section, const GlobalPlace& place, uint64_t* root,
                             bool shared = false);

// Whether this thread may read a tree without a lock now: it holds no storage section of
// the mutex (so no change of its own is under way) and no restore holds the storage.
bool db_gbl_node_unlocked_ready();

// The place a read of a reference written without a namespace takes from this thread's
// memory of its global alone (db_gbl_node_database), without the mapping's checks and
// the place: true, with the database, the root (-1: the global does not exist) and the
// namespace the mapping fills in, when the memory holds the global for the current
// namespace's database with its root at the current roots generation and the database
// is mounted.
struct RememberedRoot {
  int32_t database = -1;
  int64_t root = -1;
  const Value* nspace = nullptr;
};
bool db_gbl_node_remembered_root(const RefRecord& ref, RememberedRoot& remembered);

// A read of the tree: `place_of(ref)` places the reference (mapping it as
// db_gbl_node_database does), its root is found, then `step(database, key, root)` runs
// under the tree's stripe (db_gbl_node_enter_known) or mutex_cache with the reference's
// key made by its checks; `absent` when the global does not exist, without touching the tree.
// First, when this thread may (db_gbl_node_unlocked_ready) and it remembers the root (or
// that the global is missing) for the current roots generation, `unlocked(database, key,
// root, result)` may answer without a lock (true with the result), the place taken from
// the thread's memory of the global when it has one (db_gbl_node_remembered_root); else
// the section is entered and the root found again under it, so that the lookup sees one
// state of the directory. `count` adds one to "Globals read".
template <class Result, class Place, class Step, class Unlocked>
Result db_gbl_node_read(RefRecord& ref, const GlobalKey& key, Place place_of, bool count, Result absent, Step step,
                        Unlocked unlocked) {
  const bool ready = db_gbl_node_unlocked_ready();
  bool tried = false;
  if (RememberedRoot remembered; ready && db_gbl_node_remembered_root(ref, remembered)) {
    if (count) stat_add_batched(stat_globals_read);
    Result result = absent;
    if (remembered.root < 0 || unlocked(remembered.database, key, uint64_t(remembered.root), result)) {
      ref.nspace = remembered.nspace;
      return result;
    }
    // Counted, and tried without a lock: the section's way alone is left.
    count = false;
    tried = true;
  }
  const GlobalPlace place = place_of(ref);
  if (count) stat_add_batched(stat_globals_read);
  int64_t known = -1;
  if (ready && !tried && db_gbl_node_known_root(place, &known)) {
    if (known < 0) return absent;
    Result result = absent;
    if (unlocked(place.database, key, uint64_t(known), result)) return result;
  }
  StorageSection section;
  uint64_t root = 0;
  if (!db_gbl_node_enter_known(section, place, &root)) {
    section.enter(kGblTreePages);
    if (!db_gbl_node_root(place, &root)) return absent;
  }
  const TreeReadScope read;
  return step(place.database, key, root);
}

// The same, always in a section.
template <class Result, class Place, class Step>
Result db_gbl_node_read(RefRecord& ref, const GlobalKey& key, Place place_of, bool count, Result absent, Step step) {
  return db_gbl_node_read(ref, key, place_of, count, absent, step,
                          [](int32_t, const GlobalKey&, uint64_t, Result&) { return false; });
}

// GET: the node's value, or null when the global or the node has none.
template <class Place>
const Value* db_gbl_node_get(RefRecord& ref, const GlobalKey& key, Place place_of) {
  return db_gbl_node_read(
      ref, key, place_of, true, static_cast<const Value*>(nullptr),
      [](int32_t database, const GlobalKey& key, uint64_t root) {
        return db_gbl_tree_find(database, root, key.bytes, key.count, key.tag());
      },
      [](int32_t database, const GlobalKey& key, uint64_t root, const Value*& value) {
        return db_gbl_tree_find_unlocked(database, root, key.bytes, key.count, key.tag(), &value);
      });
}

// The changes of a placed node (db_gbl_node_place with `change`), each in a section
// and journaled before it goes when the place journals. A global that does not exist
// yet is created (DATABASE at the operation's `create` line when it cannot be), and
// removed again when the change fails.
//
// SET: stores a string or number; `key` is the reference's (db_gbl_node_check_key), or
// encoded here.
void db_gbl_node_set(RefRecord& ref, const GlobalPlace& place, const GlobalKey& key, const Value* value);
void db_gbl_node_set(RefRecord& ref, const GlobalPlace& place, const Value* value);
// $INCREMENT: the node's value (none: 0) plus the increment (null: 1), stored and
// returned; journaled whatever the place says, so that a rollback can tell the value a
// counter reached. `key` is the reference's (db_gbl_node_check_subscripts).
const Value* db_gbl_node_increment(RefRecord& ref, const GlobalPlace& place, const GlobalKey& key,
                                   const Value* increment);
// SET $BIT: `set_bit` gives the node's new value from its old one (null when it has
// none) and hands back the old bit; it may give null for no change. When the place
// journals, the undo gets back the old value exactly: a bit record when the old value is
// a plain bit string that holds the position (only that bit changes), else the record of
// a SET of the new value. Counts a read and a write. `key` is the reference's, or encoded
// here.
using BitSetter = const Value* (*)(const Value* old, int32_t position, const Value* bit, int* old_bit);
void db_gbl_node_set_bit(RefRecord& ref, const GlobalPlace& place, const GlobalKey& key, int32_t position,
                         const Value* bit, BitSetter set_bit);
void db_gbl_node_set_bit(RefRecord& ref, const GlobalPlace& place, int32_t position, const Value* bit,
                         BitSetter set_bit);

}  // namespace kovra
