/*
 * Runs a storage instance inside the test process. The constructor takes the instance lock, writes
 * the configuration and files, and opens the shared tables and buffers; storage_detach() and
 * storage_attach() let go of them and open them again while the instance exists.
 * flush_dirty_pages() writes the pool's dirty pages to the files, and FakeExpandDaemon answers
 * expansion requests from a thread, through the event table.
 */
#include "tests/support/test_storage_instance.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/files/db_struct.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "tests/support/engine_probes.h"

namespace kovra::test {

namespace {

// Serves both as the server block's spin timeout and as the fake daemon's pause between rounds.
constexpr int kPollMs = 1;

// Limits of 10 and 20 for a database A give ROOT with SizeLimit=10 for A-0.kdb, then EXTENT1 with
// SizeLimit1=20 for A-1.kdb. A Journal line appears only to turn journaling off.
std::string kovradb_ini(const StorageOptions& options) {
  std::string text;
  for (const StorageDatabase& d : options.databases) {
    text += "[" + d.name + "]\r\n";
    if (!d.journal) text += "Journal=0\r\n";
    for (size_t k = 0; k < d.limits_mb.size(); ++k) {
      const std::string n = k == 0 ? "" : std::to_string(k);
      text += (k == 0 ? "ROOT" : "EXTENT" + n) + "=" + storage_extent_path(d.name, int(k)) + "\r\n";
      text += "SizeLimit" + n + "=" + std::to_string(d.limits_mb[k]) + "\r\n";
    }
  }
  return text;
}

// Files of an earlier instance of the same test go first.
void create_files(const StorageOptions& options) {
  std::filesystem::remove_all(platform_install_folder() + "data");
  for (const StorageDatabase& d : options.databases) {
    uint64_t base = 0;
    for (size_t k = 0; k < d.limits_mb.size(); ++k) {
      db_struct_create_file(storage_extent_path(d.name, int(k)), k == 0 ? 1 : 0, base);
      // The base advances by the limit, not by the size of the file just made: after a first
      // extent limited to 10 MB the second starts at 10 MB, which leaves the first room to grow.
      base += uint64_t(d.limits_mb[k]) * kMbBytes;
    }
  }
}

// Gives atomic access to a plain integer of the event table. The configuration must be open, since
// its database count goes into the call that opens the table.
std::atomic_ref<int32_t> raised_word(int slot) {
  EventSlot* slots = rt_event_table_open(db_config_database_count())->fixed;
  return std::atomic_ref<int32_t>(slots[slot].raised);
}

}  // namespace

std::string storage_extent_path(const std::string& database, int extent) {
  return platform_install_folder() + "data/" + database + "-" + std::to_string(extent) + ".kdb";
}

void storage_write_databases(const StorageOptions& options) {
  std::ofstream(platform_install_folder() + kDatabaseConfigFile, std::ios::binary | std::ios::trunc)
      << kovradb_ini(options);
  // With keep_files the configuration is still rewritten, but the data folder is left as it is.
  if (!options.keep_files) create_files(options);
}

// The order matters: the configuration is written before it is opened, and it is open before its
// database count is passed to the event table.
TestStorageInstance::TestStorageInstance(const StorageOptions& options) {
  if (!test::take_instance_lock()) throw std::runtime_error("the test instance is up already");
  ServerBlock* block = shm_get_server_block();
  block->buffer_count = options.pages;
  block->spin_timeout = kPollMs;
  mutex_table_open();
  storage_write_databases(options);
  db_config_open();
  rt_event_table_open(db_config_database_count());
  stat_block_open();
  db_buf_pool_open();
  db_journal_buffer_open();
  db_gds_cache_open();
}

// The lock goes last, so that no other holder of it can come up while this instance's shared
// objects are still being removed.
TestStorageInstance::~TestStorageInstance() {
  storage_detach();
  shm_remove_instance_objects(util_instance_name());
  shm_instance_lock_release();
}

// Closes in the reverse order of opening. The shared objects are not removed and the instance lock
// is kept, so storage_attach() can follow.
void storage_detach() {
  db_gds_cache_close();
  db_journal_buffer_close();
  db_buf_pool_close();
  stat_block_close();
  rt_event_table_close();
  db_config_close();
  mutex_table_close();
  shm_server_block_close();
}

// Without a server block to attach to, it returns false before opening anything else.
// Configuration and files are used as they stand.
bool storage_attach() {
  if (!shm_attach_server_block()) return false;
  mutex_table_open();
  db_config_open();
  rt_event_table_open(db_config_database_count());
  stat_block_open();
  db_buf_pool_open();
  db_journal_buffer_open();
  db_gds_cache_open();
  return true;
}

// Holds the cache mutex from taking the dirty list until the last page is marked clean.
int flush_dirty_pages() {
  mutex_acquire(mutex_cache);
  BufferPool& pool = db_buf_pool_open();
  int written = 0;
  for (const int32_t index : db_buf_take_dirty()) {
    const BufferDescriptor& d = pool.descriptors[index];
    uint8_t image[kBlockSize];
    // The checksum step works on this copy, so it leaves the page in the pool untouched.
    std::memcpy(image, buf_page(pool, index), kBlockSize);
    db_block_crc(image);
    uint64_t offset = 0;
    int error = 0;
    const int fd = db_config_block_file(d.database, d.block, offset);
    if (!platform_file_write_at(fd, offset, image, kBlockSize, error)) {
      // The throw would not release the mutex by itself. Pages written before the failure stay
      // marked clean; this one does not get marked.
      mutex_release(mutex_cache);
      throw std::runtime_error("flush: write failed, errno " + std::to_string(error));
    }
    db_buf_mark_clean(index);
    ++written;
  }
  mutex_release(mutex_cache);
  return written;
}

// The thread may run at once, so whatever run() reads must be initialized before thread_.
FakeExpandDaemon::FakeExpandDaemon(ExpandAnswer answer) : answer_(answer), thread_([this] { run(); }) {}

// Waits for the current round to end. The daemon must go before storage is detached, because its
// thread uses the configuration and the event table.
FakeExpandDaemon::~FakeExpandDaemon() {
  stop_ = true;
  thread_.join();
}

void FakeExpandDaemon::run() {
  const int databases = db_config_database_count();
  while (!stop_) {
    for (int i = 0; i < databases; ++i) {
      // On hold the requests stay raised, so expand_request_pending() sees them and a later change
      // of answer gets them served.
      if (answer_.load() == ExpandAnswer::hold) break;
      // Set afresh for each database, since a failed exchange overwrites it with the value found.
      // Swapping 1 for 0 takes a request exactly once.
      int32_t raised = 1;
      if (raised_word(ev_ed_request(i)).compare_exchange_strong(raised, 0)) serve(i);
    }
    platform_sleep_ms(kPollMs);
  }
}

// As the expand daemon: the first extent with room grows by one MB through its own
// descriptor; its new size goes into the table before the answer.
void FakeExpandDaemon::serve(int database) {
  DatabaseEntry* entry = db_config_entry(database);
  // Any answer but grow gives -1, which skips the file work and ends in the failed event.
  const int k = answer_.load() == ExpandAnswer::grow ? db_config_growth_extent(entry) : -1;
  bool grew = false;
  if (k >= 0) {
    DatabaseExtent& extent = db_config_extents(entry)[k];
    int error = 0;
    const ScopedFile file(platform_file_open(extent.path, FileAccess::read_write, error));
    uint64_t size = 0;
    try {
      if (file.fd() >= 0) {
        db_struct_write_mb(file.fd(), db_config_extent_base(entry, k));
        // Growth counts only once the new size could be read; a failed open or an exception leaves
        // grew false.
        grew = platform_file_size(file.fd(), size, error);
      }
    } catch (const mexception&) {
      log_write_line("Failed to extend database file %s.", extent.path);
    }
    if (grew) db_config_set_extent_size(extent, size);
  }
  if (grew) {
    stat_add(stat_datafile_expand_mb);
    ++grown_;
  }
  // Counted before the answer: the asker may look at the count as soon as it is woken.
  ++answered_;
  rt_event_raise(grew ? ev_ed_done(database) : ev_ed_failed(database));
}

// Turns false as soon as the daemon takes the request, which is before the answer is raised.
bool expand_request_pending(int database) { return raised_word(ev_ed_request(database)).load() == 1; }

}  // namespace kovra::test
