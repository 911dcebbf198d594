// $VIEW("FILE",item,...): each item's argument count, its arguments in their string
// forms, and its result pushed as a new value.
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_view_file.h"

namespace kovra {

namespace {

// FUNCTION errors raised in this file carry this name as their place, whichever item was called.
constexpr const char* kModule = "rt_func_view_file";

// The item's own arguments (those after the item) in their string forms; for item 9
// also the truth value of the call's fifth argument, 1 when absent.
struct ItemArgs {
  // Owned copies rather than views, because the stack that held the string forms is cut back
  // before the item runs.
  std::vector<std::string> texts;
  bool fifth_true = true;
};

using Item = ViewFileResult (*)(const ItemArgs& a);

struct ItemEntry {
  // Both bounds are inclusive: copy has 4 to 5, that is "FILE", 9, the source, the target and an
  // optional flag.
  size_t low, high;  // the call's argument count, "FILE" and the item included
  Item serve;
};

// The position is the item number less one, so a row may be added only at the end; one put in
// between would renumber the items after it. Each function indexes texts without a check and
// relies on its row's low bound: low 4 guarantees texts[0] and texts[1].
const ItemEntry kItems[] = {
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_kind(a.texts[0]); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_time(a.texts[0], FileTime::modified); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_time(a.texts[0], FileTime::created); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_time(a.texts[0], FileTime::accessed); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_size(a.texts[0]); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_delete(a.texts[0]); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_remove_dir(a.texts[0]); }},
    {4, 4, [](const ItemArgs& a) { return rt_func_view_file_move(a.texts[0], a.texts[1]); }},
    {4, 5, [](const ItemArgs& a) { return rt_func_view_file_copy(a.texts[0], a.texts[1], a.fifth_true); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_get_attributes(a.texts[0]); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_short_path(a.texts[0]); }},
    {2, 2, [](const ItemArgs&) { return rt_func_view_file_drives(); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_drive_type(a.texts[0]); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_free_space(a.texts[0]); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_delete_tree(a.texts[0]); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_make_dir(a.texts[0]); }},
    {4, 4, [](const ItemArgs& a) { return rt_func_view_file_copy_tree(a.texts[0], a.texts[1]); }},
    {4, 4, [](const ItemArgs& a) { return rt_func_view_file_move_tree(a.texts[0], a.texts[1]); }},
    {4, 4, [](const ItemArgs& a) { return rt_func_view_file_set_attributes(a.texts[0], a.texts[1]); }},
    {5, 5, [](const ItemArgs& a) { return rt_func_view_file_run(a.texts[0], a.texts[1], a.texts[2]); }},
    {5, 5, [](const ItemArgs& a) { return rt_func_view_file_run_wait(a.texts[0], a.texts[1], a.texts[2]); }},
    {3, 3, [](const ItemArgs& a) { return rt_func_view_file_full_path(a.texts[0]); }},
};

}  // namespace

// The item is read from args[1] before any count is checked, so the caller must pass at least the
// area name and the item.
const Value* rt_func_view_file_area(std::span<const Value* const> args, ExecContext&) {
  const StackMark mark = rt_var_stack_mark();
  const int32_t item = rt_var_int32(rt_var_int_of(args[1]));
  if (item < 1 || item > int32_t(std::size(kItems))) rt_raise_kind(ek_function, kModule, __LINE__);
  const ItemEntry& entry = kItems[item - 1];
  if (args.size() < entry.low || args.size() > entry.high) rt_raise_kind(ek_function, kModule, __LINE__);
  ItemArgs item_args;
  // Item 9's flag is copied here too, as texts[2], but the copy function does not read that text.
  for (size_t i = 2; i < args.size(); ++i)
    item_args.texts.emplace_back(rt_var_string_view(rt_var_string_of(args[i])));
  // With four arguments the flag keeps its default of true, so a copy without it fails when the
  // target exists.
  if (item == 9 && args.size() == 5) item_args.fifth_true = rt_var_int32(rt_var_truth_of(args[4])) != 0;
  // Drops the temporaries of the conversions; the result is pushed after this point and so stays
  // on the stack for the caller.
  rt_var_stack_restore(mark);
  const ViewFileResult result = entry.serve(item_args);
  if (result.is_text) return rt_var_push_bytes(result.text.size(), result.text.data());
  // The round trip through 32 bits shows whether the number fits: 3000000000 would come back as
  // -1294967296, so it is pushed as a 64-bit value instead.
  if (result.number == int32_t(result.number)) return rt_var_push_int(int32_t(result.number));
  return rt_var_push_int64(result.number);
}

}  // namespace kovra
