/*
 * Keeps the journal as a chain of files whose headers name their neighbours, and holds its newest
 * file open in `chain.fd` for appending. Opening follows the `next` names to the end, switching
 * adds a file there, and truncation walks the `previous` names back to a marker and drops what
 * lies before it. The path in use is published in the shared block as `current_journal`. Work on
 * disk is ordered so that a stop between two steps leaves a chain that can still be opened; a
 * truncation copy left behind by such a stop is settled by `jd_finish_truncation`.
 */
#include "service/jd_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "engine/core/kvr_scope_guard.h"
#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/journal/db_journal_sync.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/base/db_util_path.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/error_text.h"
#include "platform/file_io.h"
#include "platform/folders.h"

namespace kovra {

namespace {

// One counter is passed by reference through a whole truncation, so the step numbers run on: with
// a marker found, `write_copy` reports 1 to 4, the rename 5, the folder sync 6 and the removals 7
// onwards. Without a marker the first removal is step 1.
struct StepCounter {
  int count = 0;
  void operator()() {
    ++count;
    const TruncationSteps& steps = jd_truncation_steps();
    if (steps.reached) steps.reached(count);
  }
};

std::string folder_of(const JournalChain& chain) { return chain.block->journal_dir; }
std::string prefix_of(const JournalChain& chain) { return chain.block->journal_prefix; }

// Keeps the closing slash: "/a/b/x" gives "/a/b/", and a path without a slash gives an empty
// string.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Writes under the shared mutex, so that a reader holding it does not meet half a path. The field
// is zeroed first and at most `kPathField - 1` bytes are copied, so it stays terminated; a longer
// path is cut.
void set_current_path(JournalChain& chain, const std::string& path) {
  shm_shared_mutex_lock();
  std::memset(chain.block->current_journal, 0, kPathField);
  std::memcpy(chain.block->current_journal, path.data(), std::min(path.size(), kPathField - 1));
  shm_shared_mutex_unlock();
}

// `error` may be a system error or one of the journal's own codes such as `jf_link`, hence the
// journal's error text.
void log_open_failed(const std::string& path, int error) {
  log_write_line("Failed to open file %s, reason: %s", path.c_str(), db_journal_error_text(error).c_str());
}

// Copies bytes [from, to) of one file to `at` onwards in another, in pieces of 8192.
bool copy_range(int source, uint64_t from, uint64_t to, int target, uint64_t at, int& error) {
  std::vector<char> piece(8192);
  while (from < to) {
    // The last piece is the remainder: 20000 bytes go as 8192, 8192 and 3616.
    const size_t n = size_t(std::min<uint64_t>(piece.size(), to - from));
    if (!platform_file_read_at(source, from, piece.data(), n, error) ||
        !platform_file_write_at(target, at, piece.data(), n, error))
      return false;
    from += n;
    at += n;
  }
  return true;
}

// The last marker of a file that lies behind the horizon of the walk from the newest
// file (`horizon`, carried from file to file): its end (the first byte behind it) in
// `cut`, or 0 without one. A marker before the horizon may follow a committed
// transaction not yet all in the data files, whose records a start-up rollback needs.
// False when the walk meets lengths that do not frame records, or a read fails.
bool last_marker_end(int fd, uint64_t size, FlushHorizon& horizon, uint64_t& cut, int& error) {
  // 0 can stand for "no marker", as a real cut lies at least 4 bytes into the file.
  cut = 0;
  uint64_t end = size;
  for (;;) {
    JournalRecordRef record;
    switch (db_journal_record_before(fd, end, record, error)) {
      case JournalStep::record:
        // The horizon must see each record, the marker itself included, before it is asked whether
        // it has been passed.
        horizon.see(record.kind);
        if (record.kind == jrn_marker && horizon.passed()) {
          // A record ends with a repeat of its length, which `length` does not count: a marker at
          // 1000 with length 20 gives a cut of 1024.
          cut = record.start + record.length + 4;
          return true;
        }
        // Leaves the switch, not the loop: the walk goes on with the record before this one.
        break;
      case JournalStep::end:
        return true;
      case JournalStep::damaged:
        error = jf_records;
        return false;
      case JournalStep::failed:
        return false;
    }
  }
}

// Writes the truncation copy of the marker file: the body behind the cut first, synced,
// then the header with no previous file, synced. A copy whose header is valid is therefore
// complete.
bool write_copy(int source, const JournalFileHeader& header, uint64_t cut, uint64_t size,
                const std::string& copy_path, StepCounter& step, int& error) {
  platform_file_remove(copy_path, error);  // a leftover of a stopped truncation
  const int target = platform_file_create(copy_path, error);
  if (target < 0) return false;
  ScopedFile closer(target);
  if (!copy_range(source, cut, size, target, kJournalFileHeaderSize, error)) return false;
  step();
  // Fixes the exact length even when the marker was the last record: with `cut` equal to `size`
  // nothing was copied, and the resize alone makes room for the header. This sync has to come
  // before the header is written, or a crash could leave a valid header over a partial body.
  if (!platform_file_resize(target, kJournalFileHeaderSize + (size - cut), error) ||
      !platform_file_sync(target, error))
    return false;
  step();
  JournalFileHeader copy = header;
  // The files before the cut will be removed, so the copy becomes the first of the chain. Its
  // `next` name is kept.
  std::memset(copy.previous, 0, sizeof copy.previous);
  if (!db_journal_write_header(target, copy, error)) return false;
  step();
  if (!platform_file_sync(target, error)) return false;
  step();
  return true;
}

void log_truncation_stopped(const std::string& path, int error) {
  log_write_line("Journal truncation stopped at %s, reason: %s", path.c_str(), db_journal_error_text(error).c_str());
}

}  // namespace

// Returns a reference to one static object, so a caller can install `reached` in it; while that is
// empty, the steps are counted without a call.
TruncationSteps& jd_truncation_steps() {
  static TruncationSteps installed;
  return installed;
}

// Leaves `chain.fd` at -1, which `jd_write_marker` and `jd_update_journal_id` test before they
// touch the file.
void jd_close(JournalChain& chain) {
  platform_file_close(chain.fd);
  chain.fd = -1;
  db_journal_file_changed(false);
}

// Picks a name from today's date but creates nothing; the caller creates the file.
std::string jd_new_file_name(const JournalChain& chain) {
  int year, month, day;
  db_journal_today(year, month, day);
  return util_join_path(folder_of(chain),
                        db_journal_new_file_name(folder_of(chain), prefix_of(chain), year, month, day));
}

// Throws on a failed write or sync, and the callers' `OnError` guards rely on that to close and
// remove the unfinished file.
void jd_write_header(int fd, const JournalFileHeader& header) {
  int error = 0;
  if (!db_journal_write_header(fd, header, error) || !platform_file_sync(fd, error)) catalogue_throw(39, {});
}

// Reads the header first, so a file without a valid one is not given a link. The name is stored
// without its folder; `jd_open_journal` joins it to the journal folder again.
void jd_link_next_file(JournalChain& chain, const std::string& new_path) {
  JournalFileHeader header;
  int error = 0;
  if (!db_journal_read_header(chain.fd, header, error)) catalogue_throw(38, {});
  if (!db_journal_write_next(chain.fd, platform_path_name(new_path), error) || !platform_file_sync(chain.fd, error))
    catalogue_throw(39, {});
}

// Starts from the last file found by name, or a new one, and follows `next` until a header has
// none. Returns false with a log line and the chain closed when a file cannot be opened or a link
// is bad; a failed header write of a new file throws instead.
bool jd_open_journal(JournalChain& chain) {
  const std::string folder = folder_of(chain);
  const std::string prefix = prefix_of(chain);
  std::string name = db_journal_find_last_file(folder, prefix);
  if (name.empty()) name = platform_path_name(jd_new_file_name(chain));
  jd_close(chain);
  std::string path = util_join_path(folder, name);
  set_current_path(chain, path);
  int error = 0;
  const bool exists = platform_file_exists(path);
  if (!exists && !platform_file_make_folders(path, error)) {
    log_open_failed(path, error);
    return false;
  }
  chain.fd = exists ? platform_file_open(path, FileAccess::read_write, error) : platform_file_create(path, error);
  if (chain.fd < 0) {
    log_open_failed(path, error);
    return false;
  }
  if (!exists) {
    {
      const OnError undo([&] {
        // a file without its header would stop every later open
        jd_close(chain);
        platform_file_remove(path, error);
      });
      jd_write_header(chain.fd, db_journal_header_make("", chain.new_journal_id()));
    }
    platform_folder_sync(folder, error);
  }
  // Holds the names already walked, so links that run in a circle end the walk: with A to B to A,
  // the second insert of A fails and is logged as a bad link.
  std::set<std::string> visited{name};
  for (;;) {
    JournalFileHeader header;
    if (!db_journal_read_header(chain.fd, header, error)) {
      jd_close(chain);
      log_open_failed(path, error);
      return false;
    }
    const std::string next = db_journal_header_name(header.next);
    if (next.empty()) break;
    JournalFileName parsed;
    const std::string next_path = util_join_path(folder, next);
    if (!db_journal_parse_name(next, prefix, parsed) || !visited.insert(next).second) {
      jd_close(chain);
      log_open_failed(next_path, jf_link);
      return false;
    }
    const int fd = platform_file_open(next_path, FileAccess::read_write, error);
    jd_close(chain);
    if (fd < 0) {
      log_open_failed(next_path, error);
      return false;
    }
    chain.fd = fd;
    path = next_path;
  }
  // the path names the file written, so readers find the records where they are
  set_current_path(chain, path);
  db_journal_file_changed(true);
  return true;
}

// Returns false, with the chain closed, when the folders or the new file cannot be made; throws
// when a header or the link cannot be written.
bool jd_switch_file(JournalChain& chain) {
  const std::string old_path = chain.block->current_journal;
  shm_shared_mutex_lock();
  std::string new_path;
  {
    // Covers an exception while the name is chosen; the normal path unlocks below, before the
    // slower file work.
    const OnError undo([&] { shm_shared_mutex_unlock(); });
    new_path = jd_new_file_name(chain);
  }
  shm_shared_mutex_unlock();
  int error = 0;
  if (!platform_file_make_folders(new_path, error)) {
    jd_close(chain);
    log_write_line("Failed to create directories for %s, reason: %s", new_path.c_str(),
                   platform_error_text(error).c_str());
    return false;
  }
  const JournalFileHeader header =
      db_journal_header_make(old_path.empty() ? "" : platform_path_name(old_path), chain.new_journal_id());
  // the new file exists with its header before the old one names it, so a crash in
  // between never leaves a link to a missing file
  const int fd = platform_file_create(new_path, error);
  if (fd < 0) {
    jd_close(chain);
    log_write_line("Failed to switch journal to %s, reason: %s", new_path.c_str(), platform_error_text(error).c_str());
    return false;
  }
  {
    const OnError undo([&] {
      platform_file_close(fd);
      jd_close(chain);
      platform_file_remove(new_path, error);  // not linked yet: nothing refers to it
    });
    jd_write_header(fd, header);
  }
  // Makes the new name durable before the old file refers to it.
  platform_folder_sync(parent_of(new_path), error);
  {
    // Unlike above, the new file stays on disk: the link to it may already be written when the
    // sync fails.
    const OnError undo([&] {
      platform_file_close(fd);
      jd_close(chain);
    });
    if (!old_path.empty() && chain.fd >= 0) jd_link_next_file(chain, new_path);
  }
  // Closes the old file and resets `chain.fd`, so it must come before the new descriptor is
  // stored.
  jd_close(chain);
  chain.fd = fd;
  set_current_path(chain, new_path);
  db_journal_file_changed(true);
  return true;
}

// Appends a 24-byte record: length, kind and process id in the first 12 bytes, zeros up to 20,
// then the length again, which a walk from the end of the file meets first.
bool jd_write_marker(JournalChain& chain, int32_t process_id, int& error) {
  uint64_t size = 0;
  if (chain.fd < 0) {
    error = EBADF;
    return false;
  }
  if (!platform_file_size(chain.fd, size, error)) return false;
  uint8_t marker[24] = {};
  const uint32_t length = kJournalHeaderSize;
  const uint32_t kind = jrn_marker;
  std::memcpy(marker, &length, 4);
  std::memcpy(marker + 4, &kind, 4);
  std::memcpy(marker + 8, &process_id, 4);
  std::memcpy(marker + 20, &length, 4);
  if (platform_file_write_at(chain.fd, size, marker, sizeof marker, error)) return true;
  int ignored = 0;
  // Cuts off a partly written record, which would not frame for later walks. `ignored` keeps the
  // write's own reason in `error`.
  platform_file_resize(chain.fd, size, ignored);
  return false;
}

bool jd_update_journal_id(JournalChain& chain, int& error) {
  if (chain.fd < 0) {
    error = EBADF;
    return false;
  }
  return db_journal_write_journal_id(chain.fd, chain.new_journal_id(), error);
}

// Holds the journal file mutex throughout and closes the file first, because the rename may
// replace it and an old descriptor would go on writing to the replaced file. The journal is
// reopened whether or not the truncation worked; the result tells of the truncation alone.
bool jd_truncate(JournalChain& chain) {
  const MutexGuard file(mutex_journal_file);
  jd_close(chain);
  const bool done = jd_truncate_chain(folder_of(chain), prefix_of(chain), chain.block->current_journal);
  jd_open_journal(chain);
  return done;
}

// With a chain A, B, C, where C is current and B holds the marker to cut at, C stays whole, B is
// replaced by its part behind the marker, and A is removed. Failures before the rename leave the
// original files untouched.
bool jd_truncate_chain(const std::string& folder, const std::string& prefix, const std::string& current) {
  StepCounter step;
  if (current.empty() || !platform_file_exists(current)) return true;  // no journal yet
  // 1. from the newest file back to the one with the last marker
  std::set<std::string> kept;
  std::string path = current;
  std::string copy_path;
  std::string marker_path;
  FlushHorizon horizon;
  int error = 0;
  for (;;) {
    const int fd = platform_file_open(path, FileAccess::read_only, error);
    if (fd < 0) {
      log_truncation_stopped(path, error);
      return false;
    }
    ScopedFile closer(fd);
    JournalFileHeader header;
    uint64_t size = 0, cut = 0;
    if (!db_journal_read_header(fd, header, error) || !platform_file_size(fd, size, error) ||
        !last_marker_end(fd, size, horizon, cut, error)) {
      log_truncation_stopped(path, error);
      return false;
    }
    kept.insert(platform_path_name(path));
    if (cut != 0) {
      marker_path = path;
      copy_path = path + kJournalCopySuffix;
      if (!write_copy(fd, header, cut, size, copy_path, step, error)) {
        log_truncation_stopped(copy_path, error);
        int ignored = 0;
        platform_file_remove(copy_path, ignored);
        return false;
      }
      break;
    }
    const std::string previous = db_journal_header_name(header.previous);
    if (previous.empty()) break;  // no marker in the chain: every file stays whole
    JournalFileName parsed;
    // `kept` holds the files walked so far, so it also catches `previous` names that run in a
    // circle.
    if (!db_journal_parse_name(previous, prefix, parsed) || kept.count(previous) != 0) {
      log_truncation_stopped(util_join_path(folder, previous), jf_link);
      return false;
    }
    path = util_join_path(folder, previous);
  }
  // 2. the copy replaces its original in one rename, made durable in the folder
  if (!copy_path.empty()) {
    if (!platform_file_rename(copy_path, marker_path, error)) {
      log_truncation_stopped(copy_path, error);
      int ignored = 0;
      platform_file_remove(copy_path, ignored);
      return false;
    }
    step();
    // Without a durable rename nothing may be removed: after a crash the old marker file could be
    // back, naming a previous file that is gone.
    if (!platform_folder_sync(folder, error)) {
      log_truncation_stopped(folder, error);
      return false;
    }
    step();
  }
  // 3. only now the journal files outside the kept chain go
  std::vector<std::string> names;
  if (!platform_folder_files(folder, names, error)) {
    log_truncation_stopped(folder, error);
    return false;
  }
  // Also runs when no marker was found; then it removes just the journal files of this prefix that
  // the chain does not reach. After a failure here, the files left over stay outside the chain,
  // and a later truncation removes them.
  for (const std::string& name : names) {
    JournalFileName parsed;
    if (!db_journal_parse_name(name, prefix, parsed) || kept.count(name) != 0) continue;
    if (!platform_file_remove(util_join_path(folder, name), error)) {
      log_truncation_stopped(util_join_path(folder, name), error);
      return false;
    }
    step();
  }
  platform_folder_sync(folder, error);
  return true;
}

// Settles copies left by a truncation that stopped before its rename. A valid header proves the
// copy complete, so it takes the original's place; otherwise the copy goes and the original still
// holds all the records.
void jd_finish_truncation(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  int error = 0;
  if (!platform_folder_files(folder, names, error)) return;
  // `sizeof` counts the closing zero of the array, hence the 1 taken off.
  const size_t suffix = sizeof kJournalCopySuffix - 1;
  for (const std::string& name : names) {
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kJournalCopySuffix) != 0) continue;
    const std::string original = name.substr(0, name.size() - suffix);
    JournalFileName parsed;
    if (!db_journal_parse_name(original, prefix, parsed)) continue;
    const std::string copy_path = util_join_path(folder, name);
    bool complete = false;
    const int fd = platform_file_open(copy_path, FileAccess::read_only, error);
    if (fd >= 0) {
      ScopedFile closer(fd);
      JournalFileHeader header;
      complete = db_journal_read_header(fd, header, error);
    }
    if (complete && platform_file_rename(copy_path, util_join_path(folder, original), error)) {
      log_write_line("Journal truncation of %s finished at start", original.c_str());
      continue;
    }
    // A complete copy whose rename failed is left for the next start.
    if (!complete) platform_file_remove(copy_path, error);
  }
  platform_folder_sync(folder, error);
}

}  // namespace kovra
