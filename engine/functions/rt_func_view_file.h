// $VIEW's FILE area: the host's file system for M code. One function per item; each
// takes its arguments as byte strings and gives its result as a plain record, which the
// area pushes as a new value. Failures of the host never raise an M error: they show in
// the result (0, -1 or the empty string), and so does a path or a command line that
// holds a NUL byte, which touches nothing.
//
// On Linux: the kind, size and times come from statx (the birth time where the file
// system keeps one); times are given as "day,seconds" in the zone's standard time
// (daylight saving is not applied). A move never replaces an existing target. The
// attribute letters read are "D" (a folder), "H" (a name that begins with ".") and "R"
// (the owner's write bit is clear); setting "R" clears every write bit, setting without
// it gives the owner the write bit, and "A", "H" and "S" have no effect. Short paths are
// the paths themselves; there are no drive letters. A started program's command line
// is split as Windows programs split theirs; the program is found as execvp finds it,
// starts in a new session with /dev/null as its standard handles and no other
// descriptor, and option "s" (show the window) has no effect. A program ended by
// signal n gives the exit code 128 + n.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/kvr_upcall.h"
#include "engine/core/rt_var.h"

namespace kovra {

struct ExecContext;

// $VIEW("FILE",item,...): the count check of the item (FUNCTION at rt_func_view_file
// for an unknown item or a wrong count), then the item.
const Value* rt_func_view_file_area(std::span<const Value* const> args, ExecContext& context);

// An item's result: a number or a text.
struct ViewFileResult {
  bool is_text = false;
  int64_t number = 0;
  std::string text;
};

enum class FileTime { modified = 2, created = 3, accessed = 4 };

ViewFileResult rt_func_view_file_kind(const std::string& path);
ViewFileResult rt_func_view_file_time(const std::string& path, FileTime which);
ViewFileResult rt_func_view_file_size(const std::string& path);
ViewFileResult rt_func_view_file_delete(const std::string& path);
ViewFileResult rt_func_view_file_remove_dir(const std::string& path);
ViewFileResult rt_func_view_file_move(const std::string& from, const std::string& to);
ViewFileResult rt_func_view_file_copy(const std::string& from, const std::string& to, bool fail_if_exists);
ViewFileResult rt_func_view_file_get_attributes(const std::string& path);
ViewFileResult rt_func_view_file_short_path(const std::string& path);
ViewFileResult rt_func_view_file_drives();
ViewFileResult rt_func_view_file_drive_type(const std::string& root);
ViewFileResult rt_func_view_file_free_space(const std::string& root);
ViewFileResult rt_func_view_file_delete_tree(const std::string& path);
ViewFileResult rt_func_view_file_make_dir(const std::string& path);
ViewFileResult rt_func_view_file_copy_tree(const std::string& from, const std::string& to);
ViewFileResult rt_func_view_file_move_tree(const std::string& from, const std::string& to);
ViewFileResult rt_func_view_file_set_attributes(const std::string& path, const std::string& letters);
ViewFileResult rt_func_view_file_full_path(const std::string& path);
// Item 20: the started program's pid, 0 when it cannot start.
ViewFileResult rt_func_view_file_run(const std::string& command, const std::string& options,
                                     const std::string& folder);
// Item 21: the program's exit code, 0 when it cannot start. Waits in 100 ms slices that
// run the wait checks; when one of them raises, the program runs on and the error
// propagates.
ViewFileResult rt_func_view_file_run_wait(const std::string& command, const std::string& options,
                                          const std::string& folder);

// "day,seconds" of a moment (seconds since 1970) shifted by the zone's bias in seconds
// west of universal time: day 0 is 1840-12-31, seconds from 0 to 86399.
std::string rt_func_view_file_horolog(int64_t unix_seconds, int64_t seconds_west);

// A command line split into arguments as Windows programs split theirs: blanks (spaces
// and tabs) separate, double quotes group, 2n backslashes before a quote give n and the
// quote groups, 2n+1 give n and a literal quote, other backslashes stand for themselves;
// two quotes inside a group give one literal quote.
std::vector<std::string> rt_func_view_file_split_command(std::string_view line);

// A started program that may still run: JOB's list of children reaps it without a wait
// once it has ended (the runtime installs rt_job_keep_child). Without the runtime it is
// reaped now if it has ended already.
extern Upcall<void(pid_t pid)> rt_func_view_keep_child;

}  // namespace kovra
