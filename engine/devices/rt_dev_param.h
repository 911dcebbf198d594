// What every device kind shares for its parameters and reads: the parameter list and
// its lookups, the M timeout in milliseconds (also used by HANG, LOCK and JOB), the
// record's mnemonic space, and the store of the terminator that ended a read ($KEY of
// the file-like kinds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

struct DeviceRecord;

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
const Value* rt_dev_com_get_key(DeviceRecord* dev);
// Their set_key slot: the store becomes the value's string form.
void rt_dev_tcp_set_key(DeviceRecord* dev, const Value* key);
// A parameter's value as a string and as an integer, copied off the string stack.
std::string rt_dev_param_text(const Value* v);
int64_t rt_dev_param_int64(const Value* v);
// A parameter's truth value: 1 or 0.
int rt_dev_param_truth(const Value* v);

}  // namespace kovra
