/*
 * Builds the shared table of databases or attaches to it, keeps this process's data file
 * descriptors, and turns block numbers into a file and an offset. db_config_open has to come
 * first: it sets the pointer behind db_config_table(), and until then the lookups see no
 * databases. Names, paths and limits stay as db_config_fill wrote them, while extent sizes and the
 * read-only flag change under other processes and go through atomic access. The parts meet in
 * db_config_block_file, which picks the extent by the limits, opens the files on demand and
 * returns the descriptor. db_config_close drops table and descriptors together, so that a later
 * open starts afresh.
 */
#include "engine/storage/files/db_config_local.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/storage/base/db_catalogue.h"
#include "engine/core/db_collation.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/files/db_config_table.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/error_text.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/shared_memory.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_config_local";

constexpr size_t align8(size_t n) { return (n + 7) / 8 * 8; }
// The count and the offsets take 4 bytes each, rounded up to 8 for the first entry: two databases
// need 12 bytes and get 16. Entries are multiples of 8 bytes themselves, so those after it stay
// aligned too.
constexpr size_t header_bytes(size_t count) { return align8(4 + 4 * count); }
constexpr size_t entry_bytes(size_t extents) { return sizeof(DatabaseEntry) + sizeof(DatabaseExtent) * extents; }

// The descriptors are valid in this process only and so stay out of the shared area.
struct TableHolder {
  NamedSharedMemory memory;  // its view is the table (db_config_table) while attached
  DatabaseFileTable files;
};

TableHolder& holder() {
  static TableHolder h;
  return h;
}

// Bytes the table needs as far as the first `mapped` bytes tell.
size_t bytes_needed(const DatabaseTable* table, size_t mapped) {
  // Each step reads only what the mapped bytes are known to hold. The last entry ends the table,
  // so its extents settle the size. For one database with two extents, 8 mapped bytes give the
  // answer 64, and 64 mapped bytes give 8 + 56 + 2 * 280 = 624.
  const size_t header = header_bytes(table->count);
  if (table->count == 0 || header > mapped) return header;
  const size_t last = db_config_offsets(table)[table->count - 1];
  if (last + sizeof(DatabaseEntry) > mapped) return last + sizeof(DatabaseEntry);
  const auto* entry = reinterpret_cast<const DatabaseEntry*>(reinterpret_cast<const uint8_t*>(table) + last);
  return last + entry_bytes(size_t(entry->extent_count));
}

// Attaches to a table another process built: the whole object at once, which holds the
// table its builder measured; more only when the table tells of more than that.
bool attach(NamedSharedMemory& memory) {
  // Eight bytes are enough for the count and the first offset, the least bytes_needed can work
  // with. Each further pass asks for more than the last region held, until the table fits.
  size_t size = 8;
  for (ShmOpen mode = ShmOpen::attach_only_whole;; mode = ShmOpen::attach_only) {
    ShmRegion region;
    if (!platform_shm_open(memory.name, size, mode, region)) return false;
    if (!region.view) {
      platform_shm_close(region);
      catalogue_throw(16, {});
    }
    const size_t needed = bytes_needed(static_cast<const DatabaseTable*>(region.view), region.size);
    if (needed <= region.size) {
      // The region passes to the holder only here; on the other ways out of the loop body it is
      // closed first.
      memory.handle = region.fd;
      memory.view = region.view;
      memory.size = uint32_t(region.size);
      memory.created = false;
      return true;
    }
    platform_shm_close(region);
    size = needed;
  }
}

void check_fixed_database(const char* name) {
  if (!db_config_find_database(name))
    log_write_line("Database %s was not defined, global mapping may not properly work.", name);
}

std::string_view value_text(const Value* name) { return rt_var_string_view(name); }

uint64_t file_size_or_zero(int fd) {
  uint64_t size = 0;
  int error = 0;
  return platform_file_size(fd, size, error) ? size : 0;
}

void close_row(DatabaseFileRow& row) {
  for (int& fd : row.files) {
    // Setting -1 marks the slot as not open, which makes db_config_open_files open it again
    // instead of using a closed descriptor.
    platform_file_close(fd);
    fd = -1;
  }
}

// The sizes of the row's open files.
std::vector<uint64_t> row_sizes(const DatabaseFileRow& row) {
  std::vector<uint64_t> sizes;
  for (const int fd : row.files) sizes.push_back(file_size_or_zero(fd));
  return sizes;
}

}  // namespace

// Block numbers run through the extents by their limits, so a file past its limit or
// one that stops short while a later one holds data would shift blocks to other places.
std::string db_config_layout_problem(const DatabaseEntry* entry, const std::vector<uint64_t>& sizes) {
  // `sizes` must have an entry for each extent, in the same order.
  const DatabaseExtent* extents = db_config_extents(entry);
  char text[2 * kExtentPathLimit + 128];
  for (int k = 0; k < entry->extent_count; ++k) {
    const uint64_t limit = extents[k].limit;
    if (limit != 0 && sizes[size_t(k)] > limit) {
      std::snprintf(text, sizeof text, "Data file %s holds %llu bytes, more than its size limit of %llu bytes.",
                    extents[k].path, static_cast<unsigned long long>(sizes[size_t(k)]),
                    static_cast<unsigned long long>(limit));
      return text;
    }
    // An extent without a limit takes all further blocks, so it cannot be short. From here on the
    // size is below the limit, and any data in a later extent is a fault: with limits of 10 and 20
    // MB, sizes of 8 and 1 MB are refused, 10 and 1 MB are not.
    if (limit == 0 || sizes[size_t(k)] == limit) continue;
    for (int later = k + 1; later < entry->extent_count; ++later)
      if (sizes[size_t(later)] > 0) {
        std::snprintf(text, sizeof text, "Data file %s holds data while data file %s is below its size limit.",
                      extents[later].path, extents[k].path);
        return text;
      }
  }
  return {};
}

// ---- the shared table --------------------------------------------------------------

size_t db_config_measure(const std::vector<DatabaseConfig>& databases) {
  // This must add up the same parts as db_config_fill, which writes without checking for the end
  // of the area.
  size_t bytes = header_bytes(databases.size());
  for (const DatabaseConfig& d : databases) bytes += entry_bytes(d.extents.size());
  return bytes;
}

void db_config_fill(DatabaseTable* table, const std::vector<DatabaseConfig>& databases) {
  auto* base = reinterpret_cast<uint8_t*>(table);
  table->count = uint32_t(databases.size());
  size_t at = header_bytes(databases.size());
  for (size_t i = 0; i < databases.size(); ++i) {
    const DatabaseConfig& d = databases[i];
    // Offsets are stored rather than pointers, since each process may map the area at another
    // address. With two databases, the first having one extent, they are 16 and 16 + 336 = 352.
    db_config_offsets(table)[i] = uint32_t(at);
    auto* entry = reinterpret_cast<DatabaseEntry*>(base + at);
    // The copy brings no NUL; the zeroed area supplies it, here and for the paths below. Both rely
    // on the length limits that db_config_parse enforces.
    std::memcpy(entry->name, d.name.data(), d.name.size());
    entry->auto_expand = d.auto_expand;
    entry->mount = d.mount;
    entry->readonly = d.readonly;
    entry->auto_create = d.auto_create;
    entry->journal = d.journal;
    entry->extent_count = int32_t(d.extents.size());
    DatabaseExtent* extents = db_config_extents(entry);
    for (size_t k = 0; k < d.extents.size(); ++k) {
      std::memcpy(extents[k].path, d.extents[k].path.data(), d.extents[k].path.size());
      extents[k].limit = d.extents[k].limit;
    }
    at += entry_bytes(d.extents.size());
  }
}

bool db_config_read_ini(std::vector<DatabaseConfig>& databases) {
  const std::string path = platform_install_folder() + kDatabaseConfigFile;
  if (!platform_file_exists(path)) return false;
  databases = db_config_parse(path);
  return true;
}

DatabaseTable* db_config_open() {
  TableHolder& h = holder();
  // A process that holds the table gets the same pointer again, and kovradb.ini is not read a
  // second time.
  if (db_config_table()) return db_config_table();
  shm_object_name(h.memory.name, kShmDatabaseTable);
  if (attach(h.memory)) return db_config_table() = static_cast<DatabaseTable*>(h.memory.view);

  std::vector<DatabaseConfig> databases;
  // The file is parsed before the area is made, so an error in it throws without leaving an
  // unfilled table for others to attach to.
  const bool present = db_config_read_ini(databases);
  const std::string path = platform_install_folder() + kDatabaseConfigFile;
  h.memory.size = uint32_t(db_config_measure(databases));
  if (!shm_map(h.memory) || !h.memory.view) {
    shm_unmap(h.memory);
    catalogue_throw(15, {});
  }
  // The area mapped here was measured from this process's own reading of the file. Attaching anew
  // takes the size from the table that is really there.
  if (!h.memory.created) {  // another process built it meanwhile
    shm_unmap(h.memory);
    if (!attach(h.memory)) catalogue_throw(15, {});
    return db_config_table() = static_cast<DatabaseTable*>(h.memory.view);
  }
  // The pointer is set before the checks below, because db_config_find_database searches the table
  // through it.
  db_config_table() = static_cast<DatabaseTable*>(h.memory.view);
  db_config_fill(db_config_table(), databases);
  // The empty table stays in place with count 0, so later openers attach to it and find no
  // databases.
  if (!present) {
    log_write_line("File %s was not found, Kovra has not any databases.", path.c_str());
    return db_config_table();
  }
  db_config_read_file_sizes(db_config_table());
  check_fixed_database("%SYS");
  check_fixed_database("TEMP");
  return db_config_table();
}

DatabaseTable* db_config_held() { return db_config_table(); }

void db_config_close() {
  TableHolder& h = holder();
  for (DatabaseFileRow& row : h.files.rows) close_row(row);
  // The rows must go with the table: db_config_file_table builds them only when there are none,
  // and old rows would not fit a new table.
  h.files.rows.clear();
  shm_unmap(h.memory);
  // Without this, db_config_open would hand out the address of the area just unmapped.
  db_config_table() = nullptr;
}

int db_config_database_count() { return db_config_table() ? int(db_config_table()->count) : 0; }

DatabaseEntry* db_config_entry(DatabaseTable* table, int index) {
  // The sign is tested before the cast, which would turn a negative index into a large number.
  if (!table || index < 0 || uint32_t(index) >= table->count) return nullptr;
  return reinterpret_cast<DatabaseEntry*>(reinterpret_cast<uint8_t*>(table) + db_config_offsets(table)[index]);
}

DatabaseEntry* db_config_entry(int index) { return db_config_entry(db_config_table(), index); }

void db_config_read_file_sizes(DatabaseTable* table) {
  for (uint32_t i = 0; i < table->count; ++i) {
    DatabaseEntry* entry = db_config_entry(table, int(i));
    DatabaseExtent* extents = db_config_extents(entry);
    for (int k = 0; k < entry->extent_count; ++k) {
      DatabaseExtent& extent = extents[k];
      int error = 0;
      const ScopedFile file(platform_file_open(
          extent.path, db_config_readonly(*entry) ? FileAccess::read_only : FileAccess::read_write, error));
      uint64_t size = 0;
      if (file.fd() < 0 || !platform_file_size(file.fd(), size, error)) {
        // An AutoCreate file not made yet is made by -init, which reads the sizes again.
        const bool made_later = entry->auto_create && !platform_file_exists(extent.path);
        // Size 0 makes db_config_block_present deny every block of the extent. It is stored on
        // both paths, so no earlier size outlives a file that is gone.
        db_config_set_extent_size(extent, 0);
        if (made_later) continue;
        log_write("%s: Failed to access to %s datafile to determine the file size, reason: %s\n",
                  util_log_time_stamp().c_str(), extent.path, platform_error_text(error).c_str());
        continue;
      }
      // Never the bytes of a broken last MB; the start's check refuses such a file.
      db_config_set_extent_size(extent, size / kMbBytes * kMbBytes);
    }
  }
}

// ---- lookups -----------------------------------------------------------------------

DatabaseEntry* db_config_find_database(const char* name) {
  const std::string wanted = collation_upper(name);
  for (int i = 0; i < db_config_database_count(); ++i) {
    DatabaseEntry* entry = db_config_entry(i);
    if (wanted == entry->name) return entry;
  }
  return nullptr;
}

DatabaseEntry* db_config_find_database_value(const Value* name) {
  const std::string_view text = value_text(name);
  // An empty prefix would match the first database, whatever its name.
  if (text.empty()) return nullptr;
  // The table order decides between several matches: "us" finds USER or USERS, whichever comes
  // first.
  const std::string prefix = collation_upper(text.substr(0, kDatabaseNameLimit));
  for (int i = 0; i < db_config_database_count(); ++i) {
    DatabaseEntry* entry = db_config_entry(i);
    if (std::string_view(entry->name).starts_with(prefix)) return entry;
  }
  return nullptr;
}

namespace {

// The database whose name is `text` in upper case, or -1; no copy of the text is made,
// for every global reference asks.
int database_named(std::string_view text) {
  // No stored name is longer, so such a text cannot match.
  if (text.size() > kDatabaseNameLimit) return -1;
  const uint8_t* upper = collation_active().upper;
  for (int i = 0; i < db_config_database_count(); ++i) {
    const char* held = db_config_entry(i)->name;
    size_t k = 0;
    while (k < text.size() && held[k] != '\0' && uint8_t(held[k]) == upper[uint8_t(text[k])]) ++k;
    // Both must end together: "use" stops at k = 3 with the R of USER still to come and does not
    // match.
    if (k == text.size() && held[k] == '\0') return i;
  }
  return -1;
}

}  // namespace

int db_config_database_index(const Value* name) { return database_named(value_text(name)); }

int db_config_namespace_index(const Value* name) {
  if (name) return db_config_database_index(name);
  // Only an index that was found is kept; after -1 the next call searches again. Code that changes
  // the namespace name must set namespace_database below 0, or the old index is still returned.
  ProcessContext& context = rt_name_utils_context();
  if (context.namespace_database < 0 && db_config_held())
    context.namespace_database = database_named({context.namespace_name, context.namespace_length});
  return context.namespace_database;
}

int db_config_set_all_readonly() {
  // The exchange returns the former value in one step, so when two processes switch a database at
  // once only one of them counts it.
  int switched = 0;
  for (int i = 0; i < db_config_database_count(); ++i)
    switched += std::atomic_ref<int32_t>(db_config_entry(i)->readonly).exchange(1) == 0 ? 1 : 0;
  return switched;
}

// ---- blocks and extents ------------------------------------------------------------

int db_config_extent_of_block(const DatabaseEntry* entry, uint64_t block) {
  const DatabaseExtent* extents = db_config_extents(entry);
  // The product and the sum of limits are 128 bits wide, so a huge block number cannot wrap round
  // into an early extent.
  const unsigned __int128 at = static_cast<unsigned __int128>(block) * kBlockSize;
  unsigned __int128 end = 0;
  for (int k = 0; k < entry->extent_count; ++k) {
    if (extents[k].limit == 0) return k;
    end += extents[k].limit;
    // With limits of 10 and 20 MB, a block at 12 MB fails 12 < 10, passes 12 < 30 and lies in
    // extent 1. A block at exactly 10 MB is the first of extent 1.
    if (at < end) return k;
  }
  return entry->extent_count - 1;
}

uint64_t db_config_extent_base(const DatabaseEntry* entry, int extent) {
  const DatabaseExtent* extents = db_config_extents(entry);
  uint64_t base = 0;
  // Limits are summed, not current sizes, so a block keeps its place while files grow.
  for (int k = 0; k < extent; ++k) base += extents[k].limit;
  return base;
}

uint64_t db_config_block_offset(const DatabaseEntry* entry, uint64_t block) {
  // The block at 12 MB from the example above gets offset 12 - 10 = 2 MB. This product has only 64
  // bits, so `block` must not exceed UINT64_MAX / kBlockSize.
  return block * kBlockSize - db_config_extent_base(entry, db_config_extent_of_block(entry, block));
}

uint64_t db_config_total_size(const DatabaseEntry* entry) {
  const DatabaseExtent* extents = db_config_extents(entry);
  uint64_t total = 0;
  // Each size is loaded on its own, so the sum may mix values from before and after a growth in
  // another process.
  for (int k = 0; k < entry->extent_count; ++k) total += db_config_extent_size(extents[k]);
  return total;
}

uint64_t db_config_size_limit(const DatabaseEntry* entry) {
  const DatabaseExtent* extents = db_config_extents(entry);
  uint64_t total = 0;
  for (int k = 0; k < entry->extent_count; ++k) {
    if (extents[k].limit == 0) return 0;
    total += extents[k].limit;
  }
  return total;
}

bool db_config_block_present(const DatabaseEntry* entry, uint64_t block) {
  // This comes first because db_config_block_offset multiplies in 64 bits.
  if (block > UINT64_MAX / kBlockSize) return false;
  const int k = db_config_extent_of_block(entry, block);
  // The whole block must fit: one that ends exactly at the current size is present.
  return db_config_block_offset(entry, block) + kBlockSize <= db_config_extent_size(db_config_extents(entry)[k]);
}

int db_config_growth_extent(const DatabaseEntry* entry) {
  const DatabaseExtent* extents = db_config_extents(entry);
  // Taking the first extent with room fills them in order, as db_config_layout_problem demands.
  // Limits of 10 and 20 MB with sizes of 10 and 4 MB give extent 1.
  for (int k = 0; k < entry->extent_count; ++k)
    if (extents[k].limit == 0 || db_config_extent_size(extents[k]) < extents[k].limit) return k;
  return -1;
}

// ---- the process's data files ------------------------------------------------------

DatabaseFileTable& db_config_file_table() {
  TableHolder& h = holder();
  // Rows are pushed in table order, so a row's position is its database index. If no table is open
  // the rows stay empty, and the next call tries again.
  if (h.files.rows.empty()) {
    for (int i = 0; i < db_config_database_count(); ++i) {
      DatabaseFileRow row;
      row.extent_count = db_config_entry(i)->extent_count;
      row.database = i;
      row.files.assign(size_t(row.extent_count), -1);
      h.files.rows.push_back(std::move(row));
    }
  }
  return h.files;
}

DatabaseFileRow& db_config_file_row(DatabaseFileTable& files, int index) {
  // The -1 of a failed name lookup ends here too, as does any index while no table is open.
  if (index < 0 || size_t(index) >= files.rows.size()) rt_raise_mcode(26, ek_namespace, kModule, __LINE__);
  return files.rows[size_t(index)];
}

void db_config_open_files(DatabaseFileRow& row) {
  const DatabaseEntry* entry = db_config_entry(row.database);
  const DatabaseExtent* extents = db_config_extents(entry);
  bool opened = false;
  for (int k = 0; k < row.extent_count; ++k) {
    int& fd = row.files[size_t(k)];
    if (fd >= 0) continue;
    // Read-only is a state that $VIEW or a failed growth switches while the file stays
    // open: the file is opened for writing whenever the system lets us, and for reading
    // only when the database is read-only and its file cannot be written.
    int error = 0;
    fd = platform_file_open(extents[k].path, FileAccess::read_write, error);
    if (fd < 0 && db_config_readonly(*entry)) fd = platform_file_open(extents[k].path, FileAccess::read_only, error);
    if (fd < 0) {
      log_write_line("Failed to open database file %s", extents[k].path);
      // The whole row is closed, not just this slot, because db_config_block_file looks at a
      // single descriptor and would otherwise use a row that failed.
      close_row(row);
      rt_raise_kind(ek_database, kModule, __LINE__);
    }
    opened = true;
  }
  // If every file was open already, the layout was checked when they were opened.
  if (!opened) return;
  // The sizes come from the open files themselves, since those in the shared table are rounded
  // down to whole MB.
  if (const std::string problem = db_config_layout_problem(entry, row_sizes(row)); !problem.empty()) {
    log_write_line("%s", problem.c_str());
    close_row(row);
    rt_raise_kind(ek_database, kModule, __LINE__);
  }
}

int db_config_block_file(int database, uint64_t block, uint64_t& offset) {
  DatabaseFileRow& row = db_config_file_row(db_config_file_table(), database);
  const DatabaseEntry* entry = db_config_entry(database);
  const int k = db_config_extent_of_block(entry, block);
  // One closed slot opens the whole row, so that the layout check sees all extents. If that
  // raises, `offset` is left unchanged.
  if (row.files[size_t(k)] < 0) db_config_open_files(row);
  offset = db_config_block_offset(entry, block);
  // The descriptor still belongs to the row, so the caller must not close it.
  return row.files[size_t(k)];
}

}  // namespace kovra
