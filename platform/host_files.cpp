/*
 * Carries out single operations on files, folders and volumes, most of them thin layers over one
 * system call. The status and volume queries translate kernel structures into the header's own
 * types. The copy is the involved part: it examines both open files before it empties the target,
 * then transfers bytes, mode and times in that order and syncs the result. Its steps are chained
 * through one flag, so the first failure skips the remaining ones and its errno value is what the
 * caller gets.
 */
#include "platform/host_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/user_file.h"

namespace kovra {

namespace {

// Magic numbers the kernel headers do not all name.
constexpr long kCifsMagic = 0xFF534D42;
constexpr long kSmb2Magic = 0xFE534D42;
constexpr long kFuseMagic = 0x65735546;
constexpr long kUdfMagic = 0x15013346;
constexpr long kRamfsMagic = 0x858458f6;

bool failed(int& error) {
  // Must run directly after the failing call, before another one changes errno. The false result
  // lets it end a condition or a return.
  error = errno;
  return false;
}

// The type of the mount that holds a device ("fuse.sshfs"), from the mount table.
std::string mount_type(dev_t device) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers;
    fields >> id >> parent >> numbers;
    if (numbers != wanted) continue;
    // The number of optional fields before " - " varies, so the type is found by this separator
    // and not by position. In "36 35 0:48 / /mnt rw shared:1 - fuse.sshfs host rw" the third field
    // 0:48 matches the device and the result is fuse.sshfs.
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    return type;
  }
  return {};
}

bool copy_bytes(int in, int out, int& error) {
  char buffer[65536];
  for (;;) {
    const long n = platform_user_file_read(in, buffer, sizeof buffer, error);
    if (n == 0) return true;
    if (n < 0 || !platform_user_file_write(out, buffer, std::size_t(n), error)) return false;
  }
}

}  // namespace

PathStatus platform_path_status(const std::string& path) {
  PathStatus status;
  struct statx st{};
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return status;
  if (S_ISREG(st.stx_mode))
    status.kind = PathKind::regular;
  else if (S_ISDIR(st.stx_mode))
    status.kind = PathKind::folder;
  else
    status.kind = PathKind::other;
  status.size = st.stx_size;
  status.mode = st.stx_mode & 07777;
  status.modified = st.stx_mtime.tv_sec;
  status.accessed = st.stx_atime.tv_sec;
  // The kernel sets this bit only when it really supplied a birth time.
  status.has_birth = (st.stx_mask & STATX_BTIME) != 0;
  if (status.has_birth) status.born = st.stx_btime.tv_sec;
  return status;
}

bool platform_path_unlink(const std::string& path) { return ::unlink(path.c_str()) == 0; }
bool platform_folder_remove(const std::string& path) { return ::rmdir(path.c_str()) == 0; }
bool platform_folder_make(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }
bool platform_path_set_mode(const std::string& path, uint32_t mode) { return ::chmod(path.c_str(), mode) == 0; }

bool platform_file_copy(const std::string& from, const std::string& to, bool replace, int& error) {
  return platform_file_copy_at(AT_FDCWD, from, AT_FDCWD, to, replace, error);
}

bool platform_file_copy_at(int from_folder, const std::string& from, int to_folder, const std::string& to,
                           bool replace, int& error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // refuses it.
  const int in = ::openat(from_folder, from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) return failed(error);
  struct stat source{};
  int refused = 0;
  if (fstat(in, &source) != 0)
    refused = errno;
  else if (!S_ISREG(source.st_mode))
    refused = S_ISDIR(source.st_mode) ? EISDIR : EINVAL;
  if (refused != 0) {
    error = refused;
    ::close(in);
    return false;
  }
  // O_TRUNC is left out on purpose: the target may be the source under another name, which shows
  // only once both are open and their device and inode numbers are compared.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (replace ? 0 : O_EXCL);
  const int out = ::openat(to_folder, to.c_str(), flags, source.st_mode & 07777);
  if (out < 0) {
    error = errno;
    ::close(in);
    return false;
  }
  struct stat target{};
  bool ok = fstat(out, &target) == 0 || failed(error);
  if (ok && target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
    // Emptying the target would destroy the source: nothing is touched.
    ::close(in);
    ::close(out);
    error = EINVAL;
    return false;
  }
  ok = ok && (ftruncate(out, 0) == 0 || failed(error));
  ok = ok && copy_bytes(in, out, error);
  // The mode given to openat is cut by the umask and ignored for an existing file, so it is set
  // again: under umask 022 a 0775 source would otherwise give 0755.
  ok = ok && (fchmod(out, source.st_mode & 07777) == 0 || failed(error));
  const timespec times[2] = {source.st_atim, source.st_mtim};
  // Set after the last write, which would move the modification time to now.
  ok = ok && (futimens(out, times) == 0 || failed(error));
  ok = ok && (fsync(out) == 0 || failed(error));
  ::close(in);
  // A close error counts only when nothing failed earlier, so the first error is kept.
  if (::close(out) != 0 && ok) ok = failed(error);
  // Once the target is emptied its old content is gone, so a partial copy is removed and cannot
  // pass for a complete one.
  if (!ok) ::unlinkat(to_folder, to.c_str(), 0);
  return ok;
}

std::string platform_path_real(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

VolumeKind platform_volume_kind(const std::string& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) return VolumeKind::missing;
  switch (long(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case kCifsMagic:
    case kSmb2Magic:
      return VolumeKind::network;
    case ISOFS_SUPER_MAGIC:
    case kUdfMagic:
      return VolumeKind::optical;
    case TMPFS_MAGIC:
    case kRamfsMagic:
      return VolumeKind::memory;
    case kFuseMagic: {
      struct stat st{};
      // Every FUSE file system reports the same magic number, so only the mount table can tell
      // sshfs from the others.
      if (::stat(path.c_str(), &st) == 0 && mount_type(st.st_dev) == "fuse.sshfs") return VolumeKind::network;
      return VolumeKind::local;
    }
    default:
      return VolumeKind::local;
  }
}

bool platform_volume_space(const std::string& path, uint64_t& total, uint64_t& free) {
  struct statvfs fs{};
  if (::statvfs(path.c_str(), &fs) != 0) return false;
  total = uint64_t(fs.f_blocks) * fs.f_frsize;
  // f_bavail leaves out the blocks reserved for privileged users, which f_bfree would include.
  // Blocks count in units of f_frsize: 1000 of 4096 bytes give 4096000.
  free = uint64_t(fs.f_bavail) * fs.f_frsize;
  return true;
}

}  // namespace kovra
