// What the files of the global access layer share: the lines of their errors, the
// common prologue (subscript checks, the database mapping and its checks) and the
// encoded key of a reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

inline constexpr const char* kGlobalModule = "kvr_global";

// The lines an operation's prologue raises its errors at; 0 where it cannot raise one.
struct GlobalLines {
  int nspace;    // NAMESPACE (M26): no database for the namespace
  int mount;     // DATABASE: the database is not mounted
  int readonly;  // DBREADONLY: a change on a read-only database
  int create;    // DATABASE: the global could not be created
};
inline constexpr GlobalLines kGetLines{90, 100, 0, 0};
inline constexpr GlobalLines kSetLines{184, 205, 209, 197};
inline constexpr GlobalLines kGetDefinedLines{323, 332, 0, 0};
inline constexpr GlobalLines kDataLines{446, 455, 0, 0};
inline constexpr GlobalLines kOrderLines{538, 547, 0, 0};
inline constexpr GlobalLines kQueryLines{669, 678, 0, 0};
inline constexpr GlobalLines kIncrementLines{794, 803, 807, 818};

// A reference placed in its database.
struct GlobalPlace {
  int32_t database = -1;
  std::string_view name;
  bool journal = false;  // the database journals and the process's journal switch is on
};

// The subscript checks of every access but the walks: no empty subscript (unless the
// process allows them), no subscript or key over its length.
void kvr_global_check_subscripts(const RefRecord& ref);

// Maps the reference to its database (filling in its namespace) and checks it: NAMESPACE
// after resetting the naked indicator, DATABASE when it is not mounted, and for a
// `change` DBREADONLY when it is read-only.
GlobalPlace kvr_global_place(RefRecord& ref, const GlobalLines& lines, bool change);

// A reference's subscripts as an EncodedKey.
struct GlobalKey {
  uint8_t bytes[kMaxKeyBytes];
  std::size_t length = 0;
  int32_t count = 0;
  uint16_t tag() const { return rt_name_hash(bytes, length); }
};
void kvr_global_encode(const RefRecord& ref, GlobalKey& key);

// The global's root block; false when it does not exist.
bool kvr_global_root(const GlobalPlace& place, uint64_t* root);

// A read of the tree under mutex_cache: the reference placed, its root found and its key
// encoded, then `step(database, key, root)`; `absent` when the global does not exist,
// without touching the tree. `count` adds one to "Globals read".
template <class Result, class Step>
Result kvr_global_read_tree(RefRecord& ref, const GlobalLines& lines, bool count, Result absent, Step step) {
  const CacheSection section(kGblTreePages);
  const GlobalPlace place = kvr_global_place(ref, lines, false);
  if (count) stat_add(stat_globals_read);
  uint64_t root = 0;
  if (!kvr_global_root(place, &root)) return absent;
  GlobalKey key;
  kvr_global_encode(ref, key);
  return step(place.database, key, root);
}

}  // namespace kovra
