// The database table: kovradb.ini parsed and checked into a named shared area that every
// process of the instance reads, the process's open data files, and the mapping of a
// block number to an extent file and an offset in it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

struct Value;

inline constexpr size_t kDatabaseNameLimit = 31;  // characters of a database name
inline constexpr size_t kExtentPathLimit = 263;   // characters of an extent path
inline constexpr char kDatabaseConfigFile[] = "kovradb.ini";

// One data file of a database, in the shared table (280 bytes, 8-byte aligned).
struct DatabaseExtent {
  char path[kExtentPathLimit + 1];  // absolute, NUL-terminated
  uint64_t size;                    // current bytes: read with db_config_extent_size
  uint64_t limit;                   // bytes; 0 = no limit
};
static_assert(sizeof(DatabaseExtent) == 280);
static_assert(offsetof(DatabaseExtent, size) == 264);
static_assert(offsetof(DatabaseExtent, limit) == 272);

// One database, in the shared table: the record, then its extents (56 + 280 * E bytes,
// 8-byte aligned, so the extent sizes can be read and stored atomically).
struct DatabaseEntry {
  char name[kDatabaseNameLimit + 1];  // upper case, NUL-terminated
  int32_t auto_expand;
  int32_t mount;
  int32_t readonly;                   // read and set with db_config_readonly and db_config_set_readonly
  int32_t auto_create;
  int32_t journal;
  int32_t extent_count;
};
static_assert(sizeof(DatabaseEntry) == 56);
static_assert(offsetof(DatabaseEntry, extent_count) == 52);

inline DatabaseExtent* db_config_extents(DatabaseEntry* entry) { return reinterpret_cast<DatabaseExtent*>(entry + 1); }
inline const DatabaseExtent* db_config_extents(const DatabaseEntry* entry) {
  return reinterpret_cast<const DatabaseExtent*>(entry + 1);
}

// The shared area: the number of databases D, D offsets of their entries from the start
// of the area, then the entries in file order (the first at an 8-byte boundary).
struct DatabaseTable {
  uint32_t count;
};
inline uint32_t* db_config_offsets(DatabaseTable* table) { return &table->count + 1; }
inline const uint32_t* db_config_offsets(const DatabaseTable* table) { return &table->count + 1; }

// Fields other processes change while the table is in use (the expand daemon, a failed
// growth): read and written atomically.
inline uint64_t db_config_extent_size(const DatabaseExtent& extent) {
  return std::atomic_ref<const uint64_t>(extent.size).load();
}
inline void db_config_set_extent_size(DatabaseExtent& extent, uint64_t size) {
  std::atomic_ref<uint64_t>(extent.size).store(size);
}
inline bool db_config_readonly(const DatabaseEntry& entry) {
  return std::atomic_ref<const int32_t>(entry.readonly).load() != 0;
}
inline void db_config_set_readonly(DatabaseEntry& entry, bool readonly) {
  std::atomic_ref<int32_t>(entry.readonly).store(readonly ? 1 : 0);
}

// ---- kovradb.ini -------------------------------------------------------------------

struct ExtentConfig {
  std::string path;    // absolute
  uint64_t limit = 0;  // bytes; 0 = no limit
};

struct DatabaseConfig {
  std::string name;  // upper case
  bool auto_expand = false;
  bool mount = true;
  bool readonly = false;
  bool journal = true;
  bool auto_create = false;
  std::vector<ExtentConfig> extents;  // ROOT first
};

// Reads and checks kovradb.ini: every section is checked once it has been read whole.
// Errors throw `exception` with catalogue messages 18 (no section), 19 (no ROOT), 21
// (EXTENTn out of order, a repeated ROOT, SizeLimitn without extent n), 22 (an unknown
// key), 23 (a name over 31 characters), 24 (a path over 263 characters), 25 (an
// illegal character in a name), or "Cannot open %s file to count db config struct size."
// Relative paths resolve against the installation folder; names are upper-cased
// through the instance's upper-case table.
std::vector<DatabaseConfig> db_config_parse(const std::string& path);

// kovradb.ini of the installation folder parsed (as db_config_parse); false, with no
// databases, when there is no such file.
bool db_config_read_ini(std::vector<DatabaseConfig>& databases);

// Bytes of the shared table for these databases.
size_t db_config_measure(const std::vector<DatabaseConfig>& databases);
// Writes the databases into a zeroed area of db_config_measure bytes; file sizes 0.
void db_config_fill(DatabaseTable* table, const std::vector<DatabaseConfig>& databases);

// ---- the shared table --------------------------------------------------------------

// The table of this instance: the first opener parses kovradb.ini (installation folder),
// builds the table and reads the file sizes; later openers attach. Once per process.
// Failures throw `exception` (message 15 when the area cannot be made).
DatabaseTable* db_config_open();
// The table this process holds, or null.
DatabaseTable* db_config_held();
// Lets this process's table and data files go (the service at stop; tests).
void db_config_close();

// Number of databases, and database i (null outside 0 to D-1), of the open table.
int db_config_database_count();
DatabaseEntry* db_config_entry(int index);
DatabaseEntry* db_config_entry(DatabaseTable* table, int index);

// Reads the size of every extent file into the table. A file that cannot be examined
// gets size 0 and a log line; one that is not a whole number of MB counts its whole MBs
// only and is left as it is (db_config_check_files refuses it).
void db_config_read_file_sizes(DatabaseTable* table);

// What is wrong with the extents' sizes (one per extent) for the block numbering: a
// file past its size limit, or one that holds data while an earlier one is below its
// limit. Empty when nothing is.
std::string db_config_layout_problem(const DatabaseEntry* entry, const std::vector<uint64_t>& sizes);

// The start's check that every database can be served, once -init has made the
// AutoCreate files. Every data file of a mounted database must open (read only for a
// Readonly database), be a plain file, hold a whole number of MB (its ROOT at least
// one) and lie within the extent limits; the map at the start of its first and of its
// last MB (and there the GB map where a GB begins, and the ROOT's directory block) must
// be in place with a sound checksum. `failures` gets one text per file that fails,
// naming it; `notes` one per database that is not mounted (its files are not checked).
// Each is logged.
struct DataFileReport {
  std::vector<std::string> failures;
  std::vector<std::string> notes;
};
DataFileReport db_config_check_files();

// The entry of that name (case-insensitive, whole name), or null.
DatabaseEntry* db_config_find_database(const char* name);
// The first entry whose name begins with the value's first min(length, 31) characters
// (case-insensitive), or null.
DatabaseEntry* db_config_find_database_value(const Value* name);
// Index of the database of that name (case-insensitive, whole name), or -1.
int db_config_database_index(const Value* name);
// Index of the database of a namespace (null: the process's current one, cached in its
// context), or -1.
int db_config_namespace_index(const Value* name);

// Sets Readonly in every database (a failed growth; until $VIEW("DB",23,0) or a restart).
// How many this call switched: what was read-only already does not count.
int db_config_set_all_readonly();

// ---- blocks and extents ------------------------------------------------------------

// The extent that holds block b: the first whose limit is 0 or reaches past b, the
// last when b lies past every limit.
int db_config_extent_of_block(const DatabaseEntry* entry, uint64_t block);
// The byte offset of block b in its extent's file.
uint64_t db_config_block_offset(const DatabaseEntry* entry, uint64_t block);
// The database offset at which extent k starts (the sum of the limits before it).
uint64_t db_config_extent_base(const DatabaseEntry* entry, int extent);
// Sum of the extents' current sizes.
uint64_t db_config_total_size(const DatabaseEntry* entry);
// Sum of the size limits; 0 (no limit) when any extent has none.
uint64_t db_config_size_limit(const DatabaseEntry* entry);
// True when block b lies inside its own extent's current size.
bool db_config_block_present(const DatabaseEntry* entry, uint64_t block);
// The extent the next MB of the database goes to: the first whose limit is 0 or whose
// size is below its limit; -1 when every extent is at its limit.
int db_config_growth_extent(const DatabaseEntry* entry);

// ---- the process's data files ------------------------------------------------------

struct DatabaseFileRow {
  int32_t extent_count = 0;
  int32_t database = -1;
  std::vector<int> files;  // one descriptor per extent, -1 while not open
};

struct DatabaseFileTable {
  std::vector<DatabaseFileRow> rows;  // one per database of the table
};

// The process's table, built on first use from the open database table.
DatabaseFileTable& db_config_file_table();
// The row of database `index`; M26 (NAMESPACE, module "db_config_local") outside the table.
DatabaseFileRow& db_config_file_row(DatabaseFileTable& files, int index);
// Opens every extent of the row not open yet (read only for a Readonly database). A
// file that cannot be opened, is larger than its limit, or lies below its limit while
// a later extent holds data is logged and raises DATABASE.
void db_config_open_files(DatabaseFileRow& row);
// The open descriptor of the file holding block b of a database and the block's offset
// in it, opening the database's files if needed (DATABASE as above).
int db_config_block_file(int database, uint64_t block, uint64_t& offset);

// ---- -init -------------------------------------------------------------------------

// For every database in table order: AutoCreate recreates every extent file (the ROOT
// as a new 1 MB database, further extents empty, for the database to grow into); Mount
// logs each extent file that does not exist. Then the file sizes are read again, also when an
// error passes. Returns the log texts of the AutoCreate databases made anew that held
// globals ("Database USER was made anew (AutoCreate): its data file held N blocks", N
// the pointer, data and long-value blocks in use).
std::vector<std::string> db_create_files();

}  // namespace kovra
