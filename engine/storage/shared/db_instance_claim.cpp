#include "engine/storage/shared/db_instance_claim.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/core/db_exception.h"
#include "engine/core/kvr_scope_guard.h"
#include "engine/storage/base/db_log.h"
#include "platform/error_text.h"
#include "platform/exclusive_lock.h"
#include "platform/file_io.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr char kLockSuffix[] = ".lock";

std::vector<ExclusiveLock>& claims() {
  static std::vector<ExclusiveLock> held;
  return held;
}

// One data file as kovradb.ini names it and where it really is.
struct DataFile {
  std::string owner;  // "ROOT of USER", "EXTENT2 of USER"
  std::string path;
  std::string canonical;
  FileIdentity identity;
  bool exists = false;
};

// The lock on a data file itself, and the file it was taken on.
struct FileHold {
  ExclusiveLock lock;
  FileIdentity identity;
};

std::vector<FileHold>& file_holds() {
  static std::vector<FileHold> held;
  return held;
}

// The data files claimed, for the locks taken again once -init has made files.
std::vector<DataFile>& claimed_files() {
  static std::vector<DataFile> files;
  return files;
}

std::vector<DataFile> data_files(const std::vector<DatabaseConfig>& databases) {
  std::vector<DataFile> files;
  for (const DatabaseConfig& database : databases)
    for (size_t k = 0; k < database.extents.size(); ++k) {
      DataFile file;
      file.owner = (k == 0 ? std::string("ROOT") : "EXTENT" + std::to_string(k)) + " of " + database.name;
      file.path = database.extents[k].path;
      file.canonical = platform_file_canonical_path(file.path);
      int error = 0;
      file.exists = platform_file_identity(file.canonical, file.identity, error);
      files.push_back(std::move(file));
    }
  return files;
}

// Two extents on one file would each lay their blocks over the other's.
void refuse_shared_files(const std::vector<DataFile>& files) {
  for (size_t a = 0; a < files.size(); ++a)
    for (size_t b = a + 1; b < files.size(); ++b) {
      const DataFile& x = files[a];
      const DataFile& y = files[b];
      if (x.canonical != y.canonical && !(x.exists && y.exists && x.identity == y.identity)) continue;
      throw exception(log_write_line("kovradb.ini names one data file twice: %s (%s) and %s (%s) are the same file %s",
                                     x.path.c_str(), x.owner.c_str(), y.path.c_str(), y.owner.c_str(),
                                     x.canonical.c_str()));
    }
}

// `what` names the claimed thing for the messages; `lock_note` says where its lock is
// when that is not the thing itself.
void claim(const std::string& path, bool create, const std::string& what, const std::string& lock_note) {
  const ExclusiveLock lock = platform_exclusive_lock(path, create);
  if (lock.fd >= 0) {
    claims().push_back(lock);
    return;
  }
  if (lock.error == EWOULDBLOCK)
    throw exception(log_write_line("%s is in use by %s%s: another instance runs on it", what.c_str(),
                                   platform_process_label(lock.holder).c_str(), lock_note.c_str()));
  throw exception(log_write_line("%s cannot be claimed%s: %s", what.c_str(), lock_note.c_str(),
                                 platform_error_text(lock.error).c_str()));
}

std::string file_text(const DataFile& file) { return "Data file " + file.path + " (" + file.owner + ")"; }

// Each regular data file that exists gets the lock on itself, once; a file locked before
// and replaced since (-init made it anew) lets its old lock go.
void lock_data_files() {
  std::vector<FileHold>& holds = file_holds();
  std::vector<FileIdentity> present;
  for (DataFile& file : claimed_files()) {
    int error = 0;
    file.exists = platform_file_identity(file.canonical, file.identity, error);
    if (!file.exists || !file.identity.regular) continue;
    present.push_back(file.identity);
    if (std::any_of(holds.begin(), holds.end(), [&](const FileHold& h) { return h.identity == file.identity; }))
      continue;
    const ExclusiveLock lock = platform_exclusive_file_lock(file.canonical);
    if (lock.fd >= 0) {
      holds.push_back(FileHold{lock, file.identity});
    } else if (lock.error == EWOULDBLOCK) {
      throw exception(log_write_line("%s is in use by %s: another instance runs on it", file_text(file).c_str(),
                                     platform_process_label(lock.holder).c_str()));
    } else if (lock.error != ENOENT) {
      throw exception(log_write_line("%s cannot be locked: %s", file_text(file).c_str(),
                                     platform_error_text(lock.error).c_str()));
    }
  }
  std::erase_if(holds, [&](FileHold& h) {
    if (std::find(present.begin(), present.end(), h.identity) != present.end()) return false;
    platform_exclusive_unlock(h.lock);
    return true;
  });
}

}  // namespace

void db_instance_claim_data_files(const std::vector<DatabaseConfig>& databases) {
  {
    const OnError undo([&] { db_instance_release_files(); });
    const std::vector<DataFile> files = data_files(databases);
    refuse_shared_files(files);
    for (const DataFile& file : files) {
      // A device or a folder is no data file: the start's check refuses it, and no lock
      // file goes beside it.
      if (file.exists && !file.identity.regular) continue;
      const std::string lock_path = file.canonical + kLockSuffix;
      int error = 0;
      if (!platform_file_make_folders(lock_path, error))
        throw exception(log_write_line("Data file %s (%s) cannot be claimed: its folder cannot be made: %s",
                                       file.path.c_str(), file.owner.c_str(), platform_error_text(error).c_str()));
      claim(lock_path, true, file_text(file), " (lock file " + lock_path + ")");
    }
    claimed_files() = files;
    lock_data_files();
  }
}

void db_instance_claim_journal(const std::string& folder) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  int error = 0;
  if (!platform_file_make_folders(path, error))
    throw exception(
        log_write_line("Journal folder %s cannot be made: %s", path.c_str(), platform_error_text(error).c_str()));
  claim(path, false, "Journal folder " + path, "");
}

void db_instance_lock_made_data_files() {
  {
    const OnError undo([&] { db_instance_release_files(); });
    lock_data_files();
  }
}

void db_instance_release_files() {
  for (ExclusiveLock& lock : claims()) platform_exclusive_unlock(lock);
  claims().clear();
  for (FileHold& hold : file_holds()) platform_exclusive_unlock(hold.lock);
  file_holds().clear();
  claimed_files().clear();
}

}  // namespace kovra
