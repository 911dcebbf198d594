/*
 * Keeps whole block images in a side file so that writes to the data files that were cut short can
 * be repeated. A run goes through wd_bij_open, wd_bij_begin, wd_bij_append for each block and
 * wd_bij_complete; the data files may be written only once that has returned 0. wd_bij_recover
 * replays a file whose header says complete or applying and then marks it clean; wd_bij_begin
 * calls it before reusing such a file. BijFile carries the descriptor, the next record's index and
 * the truncation counter between calls.
 */
#include "service/wd_bij.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_md5.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/files/db_struct.h"
#include "platform/error_text.h"
#include "platform/file_io.h"
#include "service/wd_flush.h"

namespace kovra {

namespace {

// Tells an installed hook how far the work is: 1 records synced, 2 complete header synced, 3 one
// block written to its data file, 4 data files synced but the header not yet clean.
void step(int number) {
  const BijFlushSteps& steps = wd_bij_flush_steps();
  if (steps.reached) steps.reached(number);
}

// Copies bytes because a field may be unaligned, such as the 8-byte block number at offset 4 of a
// record. Values keep the machine's own byte order.
template <typename T>
void put(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}
template <typename T>
T get(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Also the length of a file with `index` records, which wd_bij_complete cuts to and wd_bij_recover
// compares with. A negative index would wrap to a huge offset, so counts read from a file are
// tested for that first.
uint64_t record_at(int32_t index) { return kBijHeaderSize + uint64_t(index) * kBijRecordSize; }

// The table's names, each NUL-padded to the stored width.
std::vector<std::array<char, kBijNameWidth>> table_names() {
  std::vector<std::array<char, kBijNameWidth>> names(static_cast<size_t>(db_config_database_count()));
  for (size_t i = 0; i < names.size(); ++i) {
    names[i].fill('\0');
    const char* name = db_config_entry(int(i))->name;
    // Taking one byte less than the width leaves a closing NUL; a longer name is cut. The padding
    // matters because the digest runs over the full width.
    std::memcpy(names[i].data(), name, strnlen(name, kBijNameWidth - 1));
  }
  return names;
}

void names_digest(const std::vector<std::array<char, kBijNameWidth>>& names, uint8_t digest[16]) {
  Md5Context context;
  md5_init(context);
  for (const auto& name : names) md5_update(context, name.data(), name.size());
  md5_final(context, digest);
}

using Header = std::array<uint8_t, kBijHeaderSize>;

Header make_header(int32_t state, int32_t count) {
  Header h{};
  put<int32_t>(h.data() + kBijVersionAt, kBijVersion);
  std::memcpy(h.data() + kBijSignatureAt, kBijSignature, sizeof kBijSignature);
  put<int32_t>(h.data() + kBijStateAt, state);
  put<int32_t>(h.data() + kBijCountAt, count);
  const auto names = table_names();
  put<int32_t>(h.data() + kBijDatabaseCountAt, int32_t(names.size()));
  names_digest(names, h.data() + kBijNamesDigestAt);
  const size_t room = (kBijHeaderSize - kBijNamesAt) / kBijNameWidth;
  for (size_t i = 0; i < std::min(room, names.size()); ++i)
    std::memcpy(h.data() + kBijNamesAt + i * kBijNameWidth, names[i].data(), kBijNameWidth);
  return h;
}

// The names stored in a header, for the log.
std::string stored_names(const Header& h) {
  const int32_t count = get<int32_t>(h.data() + kBijDatabaseCountAt);
  const size_t room = (kBijHeaderSize - kBijNamesAt) / kBijNameWidth;
  std::string text;
  // The count comes from the file, so it is bounded both ways: -1 becomes 0 and gives an empty
  // text, and a huge one stops at the header's room.
  for (size_t i = 0; i < std::min(room, size_t(std::max(count, 0))); ++i) {
    const char* name = reinterpret_cast<const char*>(h.data() + kBijNamesAt + i * kBijNameWidth);
    if (!text.empty()) text += ',';
    text.append(name, strnlen(name, kBijNameWidth));
  }
  return text;
}

// Records name their database by index only, so the same names in another order must not match.
// The digest covers the names in table order, including those the header had no room for.
bool same_table(const Header& h) {
  const auto names = table_names();
  uint8_t digest[16];
  names_digest(names, digest);
  return get<int32_t>(h.data() + kBijDatabaseCountAt) == int32_t(names.size()) &&
         std::memcmp(digest, h.data() + kBijNamesDigestAt, sizeof digest) == 0;
}

// A refusal that keeps the file: always logged, so a replay that stops is never silent.
int refuse(int code, const std::string& reason) {
  log_write_line("Error in write daemon, reason: %s", reason.c_str());
  std::atomic_ref<int32_t>(shm_server_block_held()->write_daemon_error).store(1);
  return code;
}

int report(int code) {
  wd_report_code(code);
  return code;
}

// Reads and checks the header of a file of `size` bytes: 0, or the logged code.
int read_header(const BijFile& file, uint64_t size, Header& h) {
  int error = 0;
  if (size < kBijHeaderSize || !platform_file_read_at(file.fd, 0, h.data(), h.size(), error)) return report(3);
  if (get<int32_t>(h.data() + kBijVersionAt) != kBijVersion) {
    wd_report_reason("Unsupported BIJ version.");
    return 26;
  }
  if (std::memcmp(h.data() + kBijSignatureAt, kBijSignature, sizeof kBijSignature) != 0) {
    wd_report_reason("Unsupported BIJ signature.");
    return 27;
  }
  const int32_t state = get<int32_t>(h.data() + kBijStateAt);
  if (state < bij_clean || state > bij_applying) {
    wd_report_reason("Unsupported BIJ state.");
    return 28;
  }
  return 0;
}

bool write_header(const BijFile& file, const Header& h) {
  int error = 0;
  return platform_file_write_at(file.fd, 0, h.data(), h.size(), error);
}

struct Record {
  int32_t database;
  uint64_t block;
  std::array<uint8_t, kBijRecordSize> bytes;
  uint8_t* image() { return bytes.data() + 12; }
};

bool read_record(const BijFile& file, int32_t index, Record& r) {
  int error = 0;
  if (!platform_file_read_at(file.fd, record_at(index), r.bytes.data(), r.bytes.size(), error)) return false;
  r.database = get<int32_t>(r.bytes.data());
  r.block = get<uint64_t>(r.bytes.data() + 4);
  return true;
}

bool skipped_by_init(const DatabaseEntry* entry, bool init) { return init && entry->auto_create != 0; }

// Every record is checked before the first one is written: a file that would write
// into the wrong place, or would lose records, is kept whole for a person to look at.
int check_records(const BijFile& file, int32_t count, bool init) {
  Record r;
  // Unmounted databases are counted rather than refused at once, so the log gives their total and
  // a bad record further on wins: with record 0 unmounted and record 5 bad, the result is
  // kBijBadRecord.
  int unmounted = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (!read_record(file, i, r)) return report(7);
    if (r.database < 0 || r.database >= db_config_database_count())
      return refuse(kBijBadRecord, "BIJ record " + std::to_string(i) + " names database " +
                                       std::to_string(r.database) + ", not in the database table.");
    const DatabaseEntry* entry = db_config_entry(r.database);
    if (skipped_by_init(entry, init)) continue;
    if (entry->mount == 0) {
      ++unmounted;
      continue;
    }
    const uint16_t type = db_block_type(r.image());
    if (!db_config_block_present(entry, r.block) || type < blk_mb_map || type > blk_long_value)
      return refuse(kBijBadRecord, "BIJ record " + std::to_string(i) + " holds block " + std::to_string(r.block) +
                                       " of type " + std::to_string(type) + " for database " + entry->name +
                                       ", outside its files or of no block type.");
  }
  if (unmounted > 0)
    return refuse(kBijUnmountedRecords, "BIJ file holds " + std::to_string(unmounted) +
                                            " records of databases not mounted; it is kept.");
  return 0;
}

// Needs check_records to have passed with the same `count` and `init`, since the database index is
// used here unchecked. Records go out in file order, so of two images of one block the later one
// stays. An error returns at once and leaves the header at applying, so the next recovery starts
// again from record 0.
int apply_records(const BijFile& file, int32_t count, bool init) {
  std::vector<int> touched;
  Record r;
  for (int32_t i = 0; i < count; ++i) {
    if (!read_record(file, i, r)) return report(7);
    if (skipped_by_init(db_config_entry(r.database), init)) continue;
    uint64_t offset = 0;
    int fd = -1;
    try {
      fd = db_config_block_file(r.database, r.block, offset);
    } catch (const mexception&) {
      return report(9);
    }
    db_block_crc(r.image());
    int error = 0;
    if (!platform_file_write_at(fd, offset, r.image(), kBlockSize, error)) return report(11);
    // Each descriptor is kept once, so 500 records spread over two files cost two syncs.
    if (std::find(touched.begin(), touched.end(), fd) == touched.end()) touched.push_back(fd);
    step(3);
  }
  for (int fd : touched) {
    int error = 0;
    if (!platform_file_sync(fd, error)) return report(wd_data_sync_failed);
  }
  return 0;
}

}  // namespace

BijFlushSteps& wd_bij_flush_steps() {
  static BijFlushSteps installed;
  return installed;
}

// Logs only when it turns the error word from 0 to 1; while the word stays set, further reasons
// are dropped. The ServerBlock must be held.
void wd_report_reason(const std::string& text) {
  int32_t clear = 0;
  if (std::atomic_ref<int32_t>(shm_server_block_held()->write_daemon_error).compare_exchange_strong(clear, 1))
    log_write_line("Error in write daemon, reason: %s", text.c_str());
}

int wd_bij_open_file(const std::string& path) {
  int error = 0;
  int fd = platform_file_open(path, FileAccess::read_write, error);
  if (fd < 0 && error == ENOENT) {
    fd = platform_file_create(path, error);
    // Another process may create the file between the two calls; EEXIST then means it can simply
    // be opened.
    if (fd < 0 && error == EEXIST) fd = platform_file_open(path, FileAccess::read_write, error);
  }
  if (fd >= 0) return fd;
  log_write_line("Failed to use BIJ file %s, reason: %s", path.c_str(),
                 platform_create_error_text(path, error).c_str());
  return -1;
}

// Does nothing when a file is open already, even for another path. On failure the databases are
// made read-only before the throw, and `file` stays closed.
void wd_bij_open(BijFile& file, const std::string& path) {
  if (file.fd >= 0) return;
  const int fd = wd_bij_open_file(path);
  if (fd < 0) {
    db_config_set_all_readonly();
    catalogue_throw(41, {});
  }
  file.fd = fd;
  file.path = path;
  file.count = 0;
}

void wd_bij_close(BijFile& file) {
  if (file.fd >= 0) platform_file_close(file.fd);
  file.fd = -1;
}

int wd_bij_begin(BijFile& file) {
  uint64_t size = 0;
  int error = 0;
  if (!platform_file_size(file.fd, size, error)) return report(14);
  if (size >= kBijHeaderSize) {
    Header h;
    if (const int code = read_header(file, size, h); code != 0) return code;
    const int32_t state = get<int32_t>(h.data() + kBijStateAt);
    // The images may not have reached the data files yet, so they are replayed before new records
    // overwrite them.
    if (state == bij_complete || state == bij_applying) {
      if (const int code = wd_bij_recover(file, false); code != 0) return code;
    }
  }
  // wd_bij_complete advances the same counter. With the two calls alternating from 0, the 16th
  // step is the eighth complete, which cuts the file to its current records; a begin without its
  // complete shifts that turn.
  if (++file.truncations == 16) {
    file.truncations = 0;
    if (!platform_file_resize(file.fd, 0, error)) return report(14);
  }
  file.count = 0;
  if (!write_header(file, make_header(bij_writing, 0))) return report(15);
  return 0;
}

// The count moves only after a successful write, so a record that failed is overwritten by the
// next append. Nothing is synced here; wd_bij_complete does that for the whole run.
int wd_bij_append(BijFile& file, int32_t database, uint64_t block, const void* image, int failure_code) {
  std::array<uint8_t, kBijRecordSize> r;
  put<int32_t>(r.data(), database);
  put<uint64_t>(r.data() + 4, block);
  std::memcpy(r.data() + 12, image, kBlockSize);
  int error = 0;
  if (!platform_file_write_at(file.fd, record_at(file.count), r.data(), r.size(), error)) return report(failure_code);
  ++file.count;
  return 0;
}

int wd_bij_complete(BijFile& file) {
  int error = 0;
  // The complete header never becomes durable before the records it counts.
  if (!platform_file_sync(file.fd, error)) return report(16);
  step(1);
  if (++file.truncations == 16) {
    file.truncations = 0;
    if (!platform_file_resize(file.fd, record_at(file.count), error)) return report(19);
  }
  // The second sync must succeed before the caller touches a data file: until the complete header
  // is durable, a recovery would ignore these records.
  if (!write_header(file, make_header(bij_complete, file.count)) || !platform_file_sync(file.fd, error))
    return report(21);
  step(2);
  return 0;
}

int wd_bij_recover(BijFile& file, bool init) {
  uint64_t size = 0;
  int error = 0;
  if (!platform_file_size(file.fd, size, error)) return report(1);
  // A newly created file has nothing to replay and gets no header here; one shorter than a header
  // but not empty is an error.
  if (size == 0) return 0;
  Header h;
  if (const int code = read_header(file, size, h); code != 0) return code;
  const int32_t state = get<int32_t>(h.data() + kBijStateAt);
  if (state == bij_complete || state == bij_applying) {
    if (!same_table(h))
      return refuse(kBijNamesDiffer, "BIJ file was written for the databases " + stored_names(h) +
                                         ", which differ from the database table; it is kept.");
    const int32_t count = get<int32_t>(h.data() + kBijCountAt);
    if (count < 0 || record_at(count) > size) return report(7);
    if (const int code = check_records(file, count, init); code != 0) return code;
    // Applying is replayed just like complete, so an interrupted replay can be repeated: it writes
    // the same images to the same places.
    put<int32_t>(h.data() + kBijStateAt, bij_applying);
    if (!write_header(file, h)) return report(5);
    if (const int code = apply_records(file, count, init); code != 0) return code;
    step(4);
  }
  // The data files are synced: the clean header may reach the disk in any order now.
  if (!write_header(file, make_header(bij_clean, 0))) return report(13);
  return 0;
}

}  // namespace kovra
