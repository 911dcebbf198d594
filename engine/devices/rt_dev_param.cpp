/*
 * Finds device parameters in a list and turns their values into what the device kinds work with. A
 * kind looks a parameter up by keyword, by place or by both, then passes the value on to be made
 * text, an integer, a truth value or a mode. The lookups return the list's own pointers, while
 * these conversions return C++ values that do not depend on the string stack. The terminator
 * functions keep their bytes in the record, and the key slots read and replace them there.
 */
#include "engine/devices/rt_dev_param.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/devices/rt_dev.h"

namespace kovra {

namespace {

// Folds ASCII letters only, so other bytes must match exactly.
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool keyword_is(const Value* keyword, std::string_view wanted) {
  if (keyword == nullptr || !rt_var_is_string(keyword)) return false;
  const std::string_view given = rt_var_string_view(keyword);
  if (given.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i)
    if (upper(given[i]) != upper(wanted[i])) return false;
  return true;
}

}  // namespace

const Value* rt_dev_param_value(const DeviceParam* list, std::string_view keyword, int count) {
  for (int i = 0; i < count; ++i)
    if (list[i].value != nullptr && keyword_is(list[i].keyword, keyword)) return list[i].value;
  return nullptr;
}

int rt_dev_param_present(const DeviceParam* list, std::string_view keyword, int count) {
  for (int i = 0; i < count; ++i)
    if (list[i].value == nullptr && keyword_is(list[i].keyword, keyword)) return 1;
  return 0;
}

const Value* rt_dev_param_positional(const DeviceParam* list, int position, int count) {
  if (position < 1 || position > count) return nullptr;
  const DeviceParam& pair = list[position - 1];
  // Pairs with keywords take up places too: in a list of /MODE="R" and then 5, position 2 gives 5
  // and position 1 gives null.
  return pair.keyword == nullptr ? pair.value : nullptr;
}

const Value* rt_dev_param_setting(const DeviceParam* list, int position, std::string_view keyword, int count) {
  const Value* named = rt_dev_param_value(list, keyword, count);
  return named != nullptr ? named : rt_dev_param_positional(list, position, count);
}

int64_t rt_dev_timeout_ms(const Value* timeout) {
  const StringStackMark mark;
  const Value* number = nullptr;
  rt_var_to_number(timeout, &number, nm_numeric);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  if (rt_var_kind(number) == vk_double) {
    // Fractions survive down to the millisecond: 1.5 becomes 1500, and 0.0005 becomes 0.
    const double ms = std::trunc(rt_var_number_double(number) * 1000.0);
    if (std::isnan(ms)) return 0;
    // The bound lies just below 2^63, about 9.223e18, because converting a double outside the
    // int64 range is undefined.
    if (ms >= 9.2e18) return kMax;
    if (ms <= -9.2e18) return kMin;
    return int64_t(ms);
  }
  const int64_t seconds = rt_var_integer(number);
  // Compared before multiplying, since signed overflow is undefined: 9223372036854775 seconds
  // still fit, one more gives kMax.
  if (seconds > kMax / 1000) return kMax;
  if (seconds < kMin / 1000) return kMin;
  return seconds * 1000;
}

void rt_dev_keep_space(DeviceRecord* dev, std::string_view space) {
  // Keeps the copy inside the record's fixed field; bytes of a longer former space may remain
  // behind it, and only length tells what counts.
  const std::size_t n = std::min(space.size(), sizeof dev->mnemonic_space.bytes);
  std::memcpy(dev->mnemonic_space.bytes, space.data(), n);
  dev->mnemonic_space.length = uint16_t(n);
}

void rt_dev_set_terminator(DeviceRecord* dev, const char* bytes, std::size_t length) {
  dev->terminator.assign(bytes, length);
}

const Value* rt_dev_terminator_key(DeviceRecord* dev) {
  return rt_var_push_bytes(dev->terminator.size(), dev->terminator.data());
}

void rt_dev_set_terminator_key(DeviceRecord* dev, const Value* key) {
  const StringStackMark mark;
  const Value* text = rt_var_string_of(key);
  rt_dev_set_terminator(dev, rt_var_string_bytes(text), rt_var_string_length(text));
}

void rt_dev_fill_terminator_slots(DeviceOps& ops, bool as_zb) {
  ops.get_key = rt_dev_terminator_key;
  ops.set_key = rt_dev_set_terminator_key;
  if (as_zb) ops.get_zb = rt_dev_terminator_key;
}

DeviceMode rt_dev_mode(const Value* mode) {
  DeviceMode m;
  m.letters = rt_dev_param_text(mode);
  for (const char c : m.letters) {
    switch (upper(c)) {
      // Each of B and T clears the other, but binary_seen stays: "BT" ends with text and
      // binary_seen true and binary false.
      case 'B': m.binary = m.binary_seen = true; m.text = false; break;
      case 'T': m.text = true; m.binary = false; break;
      case 'R': m.read = true; m.last_access = 'R'; break;
      case 'W': m.write = true; m.last_access = 'W'; break;
      default: break;
    }
  }
  return m;
}

void rt_dev_apply_mode(const DeviceMode& m, bool& text, bool& read, bool& write) {
  if (m.binary) text = false;
  if (m.text) text = true;
  // "R" on a device open for both turns writing off, while "B" alone leaves both accesses
  // unchanged.
  if (m.any_access()) {
    read = m.read;
    write = m.write;
  }
}

void rt_dev_take_term(const Value* term, bool text, std::string& sequence) {
  // The caller passes text as it stands after MODE was applied, so that a MODE and a TERM given
  // together agree.
  if (term != nullptr && !text) sequence = rt_dev_param_text(term);
}

std::string rt_dev_param_text(const Value* v) {
  const StringStackMark mark;
  // The string is built before the mark goes out of scope, so the result outlives the temporary
  // value.
  return std::string(rt_var_string_view(rt_var_string_of(v)));
}

int64_t rt_dev_param_int64(const Value* v) {
  const StringStackMark mark;
  return rt_var_int64(rt_var_int64_of(v));
}

int rt_dev_param_truth(const Value* v) {
  const StringStackMark mark;
  return rt_var_int64(rt_var_int64_of(rt_var_truth_of(v))) != 0 ? 1 : 0;
}

}  // namespace kovra
