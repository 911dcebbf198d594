// The global directory of a database and the instance's global-root cache. The
// directory is a chain of blk_directory blocks from block 2 listing every global's name
// and root block in name order; the cache keeps the 512 most recently used (database,
// name, root) triples in shared memory in front of it. In front of that, each process
// keeps what it found (a root, or that the global does not exist) for as long as the
// ServerBlock's global_roots_generation stays as it was: making or removing a global
// bumps it, so no process uses a root that went away. Names are compared byte by byte,
// a prefix first. Everything but the process's own memory runs under mutex_cache held
// by the caller; changes follow the rule of the B-tree: new blocks allocated and changed
// blocks pinned before the first change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovra {

struct Value;

// blk_directory: 0 CRC, 4 type 3, 6 uint64 previous block (0: first), 14 uint64 next
// block (0 or all ones: none), 22 uint16 entries, 24 zero, 40 + 58*i GlobalDirEntry i.
// GlobalDirEntry: uint16 name length, 32 name bytes, uint64 root at 34 (0: ignored by
// the search), 16 zero bytes.
inline constexpr uint64_t kDirectoryFirstBlock = 2;
inline constexpr size_t kDirPrevOffset = 6;
inline constexpr size_t kDirNextOffset = 14;
inline constexpr size_t kDirCountOffset = 22;
inline constexpr size_t kDirEntriesOffset = 40;
inline constexpr size_t kDirEntrySize = 58;
inline constexpr size_t kDirEntryRootOffset = 34;
inline constexpr int kDirMaxEntries = 140;

// GlobalRootCache ("%sKVRgc-%s", 23556 bytes): int32 entries, then 46-byte entries most
// recently used first: int32 database, uint64 root at 4, counted name at 12.
inline constexpr int32_t kGdsCacheEntries = 512;
inline constexpr size_t kGdsCacheSize = 23556;

// ---- the cache (db_gds_cache.cpp) ----------------------------------------------------

// Creates or attaches the cache, once per process. A process cannot work without it:
// failure throws `exception` (fatal, message 11).
void db_gds_cache_open();
void db_gds_cache_close();
// The root of the pair, or -1; a hit moves to the front.
int64_t db_gds_cache_lookup(int32_t database, std::string_view name);
// Enters or updates the pair at the front; the least recently used goes when full.
void db_gds_cache_insert(int32_t database, std::string_view name, uint64_t root);
// Removes the pair from the shared cache and from this process's memory.
void db_gds_cache_remove(int32_t database, std::string_view name);
// Empties the shared cache and makes every process's memory of roots out of date (the
// databases were written back from a backup). Under mutex_cache.
void db_gds_cache_clear();

// The process's own memory of roots, valid while the generation word is unchanged.
// A lookup gives true with the root (-1: the global does not exist) when the pair is
// known at the current generation, which `generation` gets when given.
bool db_gds_local_lookup(int32_t database, std::string_view name, int64_t* root, uint32_t* generation = nullptr);
// Whether the generation word still reads `generation`.
bool db_gds_roots_generation_is(uint32_t generation);
void db_gds_local_note(int32_t database, std::string_view name, int64_t root);
// A global was made or removed: every process's memory of roots is out of date.
void db_gds_roots_changed();
// The generation word now with this process's attachments to the root cache so far
// (the high half), for a caller's own memory of a root or a database known at it: what
// was found after this read stands while it still reads the same. False without a held
// ServerBlock, when nothing may be remembered.
bool db_gds_roots_generation(uint64_t* generation);

// ---- the directory (db_gds.cpp) ------------------------------------------------------

// The global's root block through the cache, else the directory; true when found. With
// `create`, a missing global gets a directory entry and a new empty root data block
// (allocated before the directory changes). DATABASE for a chain block that is not
// blk_directory; allocation errors pass through with nothing changed.
bool db_gds_find_root(std::string_view name, int32_t database, uint64_t* root, bool create);
// Removes the global's directory entry and its cache entry (its blocks are the
// caller's). An emptied directory block is refilled from its successor or unlinked, and
// a block that leaves the chain is freed. A global not in the directory changes nothing.
void db_gds_remove_global(std::string_view name, int32_t database);

// ---- names (db_gds_names.cpp): results are new strings on the StringStack ------------

// The names a namespace whose database is `database` shows: "%" names from %SYS,
// "mtemp" names from TEMP, the others from its own database. The next greater (prev:
// the greatest smaller; from the empty name the greatest) visible name, or the empty
// string. DATABASE when %SYS or TEMP is not defined.
const Value* db_gds_next_global(int32_t database, std::string_view name);
const Value* db_gds_prev_global(int32_t database, std::string_view name);

}  // namespace kovra
