// The host's file system as M code sees it through $VIEW("FILE"): the status of a path
// (kind, size, times, mode), single files and folders deleted, made, copied and their
// write bits changed, full paths, and the volume under a path (its kind and space).
// Paths are passed as they are: relative ones are relative to the current folder.
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

enum class PathKind { missing, regular, folder, other };

// What stat tells of a path, links followed. Times are seconds since 1970.
struct PathStatus {
  PathKind kind = PathKind::missing;
  uint64_t size = 0;
  uint32_t mode = 0;  // the permission bits
  int64_t modified = 0;
  int64_t accessed = 0;
  bool has_birth = false;  // false where the file system keeps no birth time
  int64_t born = 0;
};
// The status of a path (statx); `kind` is missing when it cannot be read.
PathStatus platform_path_status(const std::string& path);

bool platform_path_unlink(const std::string& path);  // a file or a link, never a folder
bool platform_folder_remove(const std::string& path);  // an empty folder
// One folder, mode 0777 less the umask; its parent must exist.
bool platform_folder_make(const std::string& path);
// The permission bits (chmod, links followed).
bool platform_path_set_mode(const std::string& path, uint32_t mode);

// Copies a regular file's bytes, permission bits and access and modification times,
// synced to the disk.
// Without `replace` the target is made with O_EXCL (EEXIST when it exists); with it an
// existing target is overwritten, unless it is the source itself. A target made or
// emptied by a copy that failed is removed. False with the errno value in `error`.
bool platform_file_copy(const std::string& from, const std::string& to, bool replace, int& error);
// The same between names relative to folder descriptors (AT_FDCWD: the current folder).
bool platform_file_copy_at(int from_folder, const std::string& from, int to_folder, const std::string& to,
                           bool replace, int& error);

// The path with every link, "." and ".." resolved (realpath); empty when it cannot be.
std::string platform_path_real(const std::string& path);

// The kind of file system a path lies on: network file systems (NFS, CIFS, SMB, sshfs),
// optical discs (ISO 9660, UDF), memory (tmpfs, ramfs), the rest local.
enum class VolumeKind { missing, network, optical, memory, local };
VolumeKind platform_volume_kind(const std::string& path);
// The size of the file system under a path and the bytes free to this user (statvfs).
bool platform_volume_space(const std::string& path, uint64_t& total, uint64_t& free);

}  // namespace kovra
