// What every device kind shares for its parameters and reads: the parameter list and
// its lookups, the M timeout in milliseconds (also used by HANG, LOCK and JOB), the
// record's mnemonic space, MODE's letters and TERM, and the store of the terminator that
// ended a read ($KEY of the file-like kinds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

struct DeviceRecord;
struct DeviceOps;

// One device parameter: /NAME=expr {NAME, value}, /NAME {NAME, null}, expr {null,
// value}, an empty place {null, null}. Values are fetched, references resolved.
struct DeviceParam {
  const Value* keyword;
  const Value* value;
};

inline constexpr int kMaxDeviceParams = 126;

// The value of the first pair whose keyword has exactly that length and matches it in
// any letter case and that has a value; null when none. Switches are passed over.
const Value* rt_dev_param_value(const DeviceParam* list, std::string_view keyword, int count);
// 1 when a switch of that keyword (no value) is in the list, else 0.
int rt_dev_param_present(const DeviceParam* list, std::string_view keyword, int count);
// The value at `position` (from 1) when that pair has no keyword; null otherwise.
const Value* rt_dev_param_positional(const DeviceParam* list, int position, int count);
// A setting given by position or keyword: the keyword, when given, overrides.
const Value* rt_dev_param_setting(const DeviceParam* list, int position, std::string_view keyword, int count);

// The timeout value in milliseconds after numeric interpretation: seconds times 1000,
// truncated toward zero, computed in 64 bits and clamped to the int64 range, so a
// huge timeout is a very long wait and never wraps into a negative one. Negative values
// stay negative: callers treat a count at or below 0 as "only what is there now".
int64_t rt_dev_timeout_ms(const Value* timeout);

// The record's mnemonic space (from OPEN, USE or the principal's set-up), cut to what
// the record holds.
void rt_dev_keep_space(DeviceRecord* dev, std::string_view space);

// The terminator store: replaced by the bytes, emptied by length 0.
void rt_dev_set_terminator(DeviceRecord* dev, const char* bytes, std::size_t length);
// The get_key (and get_zb) slot of the file-like kinds: the store, "" when empty.
const Value* rt_dev_terminator_key(DeviceRecord* dev);
// Their set_key slot: the store becomes the value's string form.
void rt_dev_set_terminator_key(DeviceRecord* dev, const Value* key);
// Fills get_key and set_key with the two above, and get_zb when `as_zb` (the kinds
// whose $ZB is the terminator too).
void rt_dev_fill_terminator_slots(DeviceOps& ops, bool as_zb);

// MODE's letters as the kinds read them, in any letter case, the last of B and T
// deciding; other letters are the kind's own (`letters` keeps them all).
struct DeviceMode {
  bool binary = false;       // B came last of B and T
  bool text = false;         // T came last of B and T
  bool binary_seen = false;  // a B anywhere
  bool read = false;         // an R
  bool write = false;        // a W
  char last_access = 0;      // 'R' or 'W', whichever came last; 0 without either
  std::string letters;       // the whole text
  bool any_access() const { return last_access != 0; }
};
DeviceMode rt_dev_mode(const Value* mode);
// The mode onto a kind's switches: B and T choose `text`; R and W, when either is given,
// replace both accesses.
void rt_dev_apply_mode(const DeviceMode& m, bool& text, bool& read, bool& write);
// TERM of the kinds that end binary READs at a sequence: the value's text replaces
// `sequence` in binary mode; in text mode, or without a value, nothing changes.
void rt_dev_take_term(const Value* term, bool text, std::string& sequence);
// A parameter's value as a string and as an integer, copied off the string stack.
std::string rt_dev_param_text(const Value* v);
int64_t rt_dev_param_int64(const Value* v);
// A parameter's truth value: 1 or 0.
int rt_dev_param_truth(const Value* v);

}  // namespace kovra
