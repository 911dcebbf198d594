/*
 * Replaces occurrences of one string in another in a single pass from left to right. The arguments
 * are settled first, and the cases that need no search return early. The loop then asks next_match
 * for each place and builds the result from the text between matches and the replacement. A case
 * map, null for an exact comparison, decides how the search is made.
 */
#include "engine/functions/rt_func_replace.h"

#include <string>
#include <string_view>

#include "engine/core/db_collation.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_replace";
constexpr int kTooLongLine = 95;
constexpr int kNoLimit = -1;

// Whether old matches the text at `at` byte for byte through the map (null: exactly).
bool matches_at(std::string_view text, std::size_t at, std::string_view old, const uint8_t* upper) {
  // The subtraction is unsigned, so `at` must not be past the end of the text.
  if (text.size() - at < old.size()) return false;
  for (std::size_t i = 0; i < old.size(); ++i) {
    const auto a = static_cast<uint8_t>(text[at + i]);
    const auto b = static_cast<uint8_t>(old[i]);
    if (a != b && (upper == nullptr || upper[a] != upper[b])) return false;
  }
  return true;
}

// The next place at or after `from` where old matches, or npos.
std::size_t next_match(std::string_view text, std::size_t from, std::string_view old, const uint8_t* upper) {
  if (upper == nullptr) return rt_func_find_delimiter(text, from, old);
  // Written as a sum because text.size() - old.size() would wrap around when old is the longer
  // one.
  for (std::size_t at = from; at + old.size() <= text.size(); ++at)
    if (matches_at(text, at, old, upper)) return at;
  return std::string_view::npos;
}

}  // namespace

const Value* rt_func_replace_all(const Value* s, const Value* old_value, const Value* replacement, const Value* start,
                                 const Value* count, const Value* ignore_case) {
  const std::string_view text = rt_func_text_arg(s);
  const std::string_view old = rt_func_text_arg(old_value);
  const std::string_view with = rt_func_text_arg(replacement);
  const int64_t first = start ? rt_func_int_arg(start) : 1;
  const int64_t limit = count ? rt_func_int_arg(count) : kNoLimit;
  bool fold = false;
  if (ignore_case) {
    const StringStackMark mark;
    fold = rt_var_int32(rt_var_truth_of(ignore_case)) != 0;
  }
  // Past this line `from` lies inside the text, so the substr calls below cannot throw.
  if (text.empty() || first > int64_t(text.size())) return rt_var_push_bytes(0, nullptr);
  // An empty old would match without moving `from` forward, so it must not reach the loop.
  if (old.empty() || (limit < 1 && limit != kNoLimit)) return rt_var_push_bytes(text.size(), text.data());

  const uint8_t* upper = fold ? collation_active().upper : nullptr;
  // From a 1-based place to an offset: 3 becomes 2, and anything below 2 becomes 0.
  std::size_t from = first < 2 ? 0 : std::size_t(first - 1);
  std::string out(text.substr(0, from));
  int64_t made = 0;
  while (limit == kNoLimit || made < limit) {
    const std::size_t at = next_match(text, from, old, upper);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(with);
    rt_func_check_length(out.size(), kModule, kTooLongLine);
    // The search goes on behind the match in the source, so a replacement is never searched
    // itself: "aaa" with "aa" replaced by "a" gives "aa".
    from = at + old.size();
    ++made;
  }
  out.append(text.substr(from));
  // Checked again, as the tail can pass the limit after the last check in the loop, or when
  // nothing matched.
  rt_func_check_length(out.size(), kModule, kTooLongLine);
  return rt_var_push_bytes(out.size(), out.data());
}

}  // namespace kovra
