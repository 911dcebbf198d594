/*
 * Does the file and folder work of $VIEW through the platform layer and packs each outcome as a
 * number or a text. Paths are tested for NUL bytes before they reach a platform call. Failures are
 * mostly told by the value: 0 for an action that did not succeed, -1 or an empty text for a
 * question without an answer. The error codes some platform calls fill in are not passed on.
 */
#include "engine/functions/rt_func_view_file.h"

#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_view_file_internal.h"
#include "platform/clock.h"
#include "platform/file_trees.h"
#include "platform/host_files.h"
#include "platform/user_file.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_view_file";
constexpr int64_t kSecondsPerDay = 86400;
// The $HOROLOG day number of 1 January 1970, added to days counted from that date.
constexpr int64_t kDayOf1970 = 47117;

// The first field tells which of the other two counts: false for the number, true for the text.
ViewFileResult number(int64_t n) { return {false, n, {}}; }
ViewFileResult text(std::string t) { return {true, 0, std::move(t)}; }
ViewFileResult truth(bool ok) { return number(ok ? 1 : 0); }

// The zone's bias without daylight saving, in seconds west of universal time.
int64_t standard_bias_seconds() {
  // The daylight saving value is fetched because the call gives both, but it is not added in. A
  // zone 300 minutes west gives 18000, in summer as in winter.
  int minutes_west = 0, dst = 0;
  platform_local_zone(platform_wall_ms() / 1000, &minutes_west, &dst);
  return int64_t(minutes_west) * 60;
}

// The last part of a path, its trailing slashes left out.
std::string last_part(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // With the trailing slashes gone, /a/b/ gives b. The root keeps its single slash and gives an
  // empty name.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool hidden_name(const std::string& path) {
  const std::string name = last_part(path);
  // The size is tested first because the root's name is empty. The names . and .. start with a dot
  // but do not count as hidden.
  return name.size() > 0 && name[0] == '.' && name != "." && name != "..";
}

}  // namespace

// A std::string can hold a NUL, but a C string path ends at the first one, so the system could act
// on a shorter path than the caller gave.
bool rt_func_view_file_clean(const std::string& text) { return text.find('\0') == std::string::npos; }

std::string rt_func_view_file_horolog(int64_t unix_seconds, int64_t seconds_west) {
  const int64_t local = unix_seconds - seconds_west;
  int64_t day = local / kSecondsPerDay;
  // Division in C++ rounds toward zero. One second before 1970 in a zone without bias, local is -1
  // and day starts as 0; the step makes it -1, and the result is 47116,86399.
  if (local % kSecondsPerDay < 0) --day;  // floor division: before 1970, the day before
  return std::to_string(day + kDayOf1970) + "," + std::to_string(local - day * kSecondsPerDay);
}

ViewFileResult rt_func_view_file_kind(const std::string& path) {
  if (!rt_func_view_file_clean(path)) return number(0);
  switch (platform_path_status(path).kind) {
    case PathKind::regular:
      return number(1);
    case PathKind::folder:
      return number(2);
    // A missing path and anything that is neither a file nor a folder give the same 0.
    default:
      return number(0);
  }
}

ViewFileResult rt_func_view_file_time(const std::string& path, FileTime which) {
  if (!rt_func_view_file_clean(path)) return text("");
  const PathStatus status = platform_path_status(path);
  if (status.kind != PathKind::regular && status.kind != PathKind::folder) return text("");
  int64_t moment = 0;
  switch (which) {
    case FileTime::modified:
      moment = status.modified;
      break;
    case FileTime::accessed:
      moment = status.accessed;
      break;
    case FileTime::created:
      // Not every file system records a creation time; the empty text keeps that apart from a real
      // moment.
      if (!status.has_birth) return text("");
      moment = status.born;
      break;
    default:
      rt_raise_kind(ek_function, kModule, __LINE__);
  }
  // The standard bias is used for every date, so a time in summer is not moved by the daylight
  // saving hour.
  return text(rt_func_view_file_horolog(moment, standard_bias_seconds()));
}

ViewFileResult rt_func_view_file_size(const std::string& path) {
  if (!rt_func_view_file_clean(path)) return text("");
  const PathStatus status = platform_path_status(path);
  // A folder gives the empty text, which differs from the 0 of an empty file.
  return status.kind == PathKind::regular ? number(int64_t(status.size)) : text("");
}

ViewFileResult rt_func_view_file_delete(const std::string& path) {
  return truth(rt_func_view_file_clean(path) && platform_path_unlink(path));
}

ViewFileResult rt_func_view_file_remove_dir(const std::string& path) {
  return truth(rt_func_view_file_clean(path) && platform_folder_remove(path));
}

ViewFileResult rt_func_view_file_move(const std::string& from, const std::string& to) {
  int error = 0;
  return truth(rt_func_view_file_clean(from) && rt_func_view_file_clean(to) &&
               platform_user_file_rename(from, to, error));
}

// The platform call asks whether it may overwrite, the opposite of fail_if_exists, so the flag is
// turned round on the way.
ViewFileResult rt_func_view_file_copy(const std::string& from, const std::string& to, bool fail_if_exists) {
  int error = 0;
  return truth(rt_func_view_file_clean(from) && rt_func_view_file_clean(to) &&
               platform_file_copy(from, to, !fail_if_exists, error));
}

ViewFileResult rt_func_view_file_get_attributes(const std::string& path) {
  if (!rt_func_view_file_clean(path)) return number(-1);
  const PathStatus status = platform_path_status(path);
  if (status.kind == PathKind::missing) return number(-1);
  // An ordinary writable file gives an empty text, while a missing one gives -1. A hidden folder
  // without the owner's write bit gives DHR.
  std::string letters;  // in the order A C D H O R S
  if (status.kind == PathKind::folder) letters += 'D';
  if (hidden_name(path)) letters += 'H';
  if ((status.mode & 0200) == 0) letters += 'R';
  return text(letters);
}

ViewFileResult rt_func_view_file_set_attributes(const std::string& path, const std::string& letters) {
  if (!rt_func_view_file_clean(path)) return number(0);
  const PathStatus status = platform_path_status(path);
  if (status.kind == PathKind::missing) return number(0);
  const bool read_only = letters.find_first_of("Rr") != std::string::npos;
  // Setting R clears the write bit of owner, group and others, but taking it away gives back the
  // owner's alone: 0664 becomes 0444 and then 0644. Letters other than R have no effect.
  const uint32_t mode = read_only ? status.mode & ~uint32_t(0222) : status.mode | 0200;
  return truth(platform_path_set_mode(path, mode));
}

// The path comes back unchanged when it exists, and as an empty text when it does not.
ViewFileResult rt_func_view_file_short_path(const std::string& path) {
  const bool exists = rt_func_view_file_clean(path) && platform_path_status(path).kind != PathKind::missing;
  return text(exists ? path : "");
}

ViewFileResult rt_func_view_file_drives() { return text(""); }

ViewFileResult rt_func_view_file_drive_type(const std::string& root) {
  // A path with a NUL is answered like a missing volume.
  if (!rt_func_view_file_clean(root)) return text("1");
  switch (platform_volume_kind(root)) {
    case VolumeKind::missing:
      return text("1");
    case VolumeKind::network:
      return text("REMOTE");
    case VolumeKind::optical:
      return text("CDROM");
    case VolumeKind::memory:
      return text("RAMDISK");
    default:
      return text("FIXED");
  }
}

ViewFileResult rt_func_view_file_free_space(const std::string& root) {
  uint64_t total = 0, free = 0;
  if (!rt_func_view_file_clean(root) || !platform_volume_space(root, total, free)) return text("");
  // Both figures are decimal, the total first; they go out as text because one result holds a
  // single number.
  return text(std::to_string(total) + "," + std::to_string(free));
}

ViewFileResult rt_func_view_file_delete_tree(const std::string& path) {
  return truth(rt_func_view_file_clean(path) && platform_tree_delete(path));
}

ViewFileResult rt_func_view_file_make_dir(const std::string& path) {
  return truth(rt_func_view_file_clean(path) && platform_folder_make(path));
}

ViewFileResult rt_func_view_file_copy_tree(const std::string& from, const std::string& to) {
  return truth(rt_func_view_file_clean(from) && rt_func_view_file_clean(to) && platform_tree_copy(from, to));
}

ViewFileResult rt_func_view_file_move_tree(const std::string& from, const std::string& to) {
  return truth(rt_func_view_file_clean(from) && rt_func_view_file_clean(to) && platform_tree_move(from, to));
}

ViewFileResult rt_func_view_file_full_path(const std::string& path) {
  // Folders give the empty text too; only a regular file is resolved.
  if (!rt_func_view_file_clean(path) || platform_path_status(path).kind != PathKind::regular) return text("");
  return text(platform_path_real(path));
}

}  // namespace kovra
