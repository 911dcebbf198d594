// An instance made inside the test process for the storage tests: the ServerBlock, the
// mutex table, the database table (from a kovradb.ini written for the test, data files
// in the test's KOVRA_HOME), the event slots, the statistics block, a small buffer
// pool and the global-root cache, under the test installation's instance name. A fake
// expand daemon thread answers growth requests as the expand daemon does; a flush
// writes the dirty pages to the data files as the write daemon would. Probes attach to
// the same instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {

struct StorageDatabase {
  std::string name;
  std::vector<uint32_t> limits_mb = {0};  // one per extent, ROOT first; 0 = no limit
  bool journal = true;                    // false: Journal=0, its changes write no records
};

struct StorageOptions {
  std::vector<StorageDatabase> databases = {{"USER"}};
  int32_t pages = 16;  // the pool
  bool keep_files = false;  // a restart: the data files of the instance before stay
};

// The data file of extent k of a database, below the installation folder.
std::string storage_extent_path(const std::string& database, int extent);

// Writes kovradb.ini for the databases and makes their files: the ROOT of each a new
// 1 MB data file, further extents empty files (those of an earlier instance go first,
// unless `keep_files`).
void storage_write_databases(const StorageOptions& options);

// Creates the instance: the ROOT of each database as a new 1 MB data file, further
// extents as empty files. Everything is let go again by the destructor.
class TestStorageInstance {
 public:
  explicit TestStorageInstance(const StorageOptions& options = {});
  TestStorageInstance(const TestStorageInstance&) = delete;
  TestStorageInstance& operator=(const TestStorageInstance&) = delete;
  ~TestStorageInstance();
};

// For a probe: attaches to the running test instance's shared objects; false when it is
// not up.
bool storage_attach();
// Lets go of everything storage_attach (or an instance made here) opened.
void storage_detach();

// This test process attached as an engine to an instance another process holds, for a
// scope.
class AttachedInstance {
 public:
  AttachedInstance() : attached_(storage_attach()) {}
  AttachedInstance(const AttachedInstance&) = delete;
  AttachedInstance& operator=(const AttachedInstance&) = delete;
  ~AttachedInstance() { storage_detach(); }
  bool ok() const { return attached_; }

 private:
  bool attached_;
};

// Writes every page of the dirty list to its data file (CRC computed, as the write
// daemon does) and marks it clean, under mutex_cache. Returns the pages written.
int flush_dirty_pages();

enum class ExpandAnswer {
  grow,  // append one MB to the first extent with room, as the expand daemon does
  fail,  // answer failed without touching the files
  hold,  // leave requests pending until the answer changes
};

// The expand daemon in a thread of the test process: polls the request slots and
// answers through the database's done or failed slot (growth that fails, or a database
// at its limits, answers failed). Takes no mutex, as the daemon does not.
class FakeExpandDaemon {
 public:
  explicit FakeExpandDaemon(ExpandAnswer answer = ExpandAnswer::grow);
  FakeExpandDaemon(const FakeExpandDaemon&) = delete;
  FakeExpandDaemon& operator=(const FakeExpandDaemon&) = delete;
  ~FakeExpandDaemon();
  void answer(ExpandAnswer answer) { answer_.store(answer); }
  // Requests taken and answered, done or failed.
  int answered() const { return answered_.load(); }
  int grown() const { return grown_.load(); }

 private:
  void run();
  void serve(int database);
  std::atomic<ExpandAnswer> answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> grown_{0};
  std::thread thread_;
};

// True while database i's growth request is raised and not yet taken.
bool expand_request_pending(int database);

}  // namespace kovra::test
