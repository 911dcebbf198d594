/*
 * Picks the function that serves a $VIEW call by comparing the first argument with a fixed table
 * of area words. The chosen function gets the whole argument span, area word included, so an item
 * sits at index 1 and its own arguments start at index 2. Argument errors raised here share one
 * helper, which fixes the module name and takes the line from its caller.
 */
#include "engine/functions/rt_func_view.h"

#include "engine/functions/rt_func_view_areas.h"
#include "engine/functions/rt_func_view_db.h"
#include "engine/functions/rt_func_view_dbg.h"
#include "engine/functions/rt_func_view_dump.h"
#include "engine/functions/rt_func_view_perf.h"
#include "engine/functions/rt_func_view_file.h"
#include "engine/core/rt_error.h"

namespace kovra {

namespace {

constexpr int kLineNoArea = 110;
constexpr int kLineNoItem = 120;

using AreaRoutine = const Value* (*)(std::span<const Value* const> args, ExecContext& context);

struct Area {
  std::string_view word;
  bool itemised;  // the dispatcher checks that an item is given; the others check their own counts
  AreaRoutine serve;
};

// In the order the words are tried.
constexpr Area kAreas[] = {
    {"FILE", true, rt_func_view_file_area},
    {"JRNL", true, rt_func_view_jrnl_area},
    {"LOCK", true, rt_func_view_lock_area},
    {"PROC", true, rt_func_view_proc_area},
    {"ERR", true, rt_func_view_err_area},
    {"DEV", true, rt_func_view_dev_area},
    {"LOG", true, rt_func_view_log_area},
    {"ROU", true, rt_func_view_rou_area},
    {"DB", false, rt_func_view_db_area},
    {"PERF", false, rt_func_view_perf_area},
    {"DBG", false, rt_func_view_dbg_area},
    {"DUMP", false, rt_func_view_dump_area},
};

// Folds the ASCII letters alone; other bytes compare as they are, whatever the locale.
char upper(char ch) { return ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch; }

}  // namespace

void rt_func_view_fail(int line) { rt_raise_kind(ek_function, kViewModule, line); }

bool rt_func_view_name_is(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (upper(word[i]) != upper(keyword[i])) return false;
  return true;
}

const Value* rt_func_view_dispatch(std::span<const Value* const> args, ExecContext& context) {
  if (args.empty()) rt_func_view_fail(kLineNoArea);
  const Area* area = nullptr;
  {
    // The word may be a text pushed for a numeric argument, so it is read only inside this block.
    // The area pointer leads into the static table and outlives the mark.
    const StringStackMark mark;
    const std::string_view word = rt_var_string_view(rt_var_string_of(args[0]));
    for (const Area& candidate : kAreas)
      if (rt_func_view_name_is(word, candidate.word)) {
        area = &candidate;
        break;
      }
  }
  if (area == nullptr) rt_func_view_fail(kLineNoArea);
  // $VIEW("LOCK") has one argument and stops here, while $VIEW("DB") goes through and meets the
  // area's own count check.
  if (area->itemised && args.size() < 2) rt_func_view_fail(kLineNoItem);
  return area->serve(args, context);
}

}  // namespace kovra
