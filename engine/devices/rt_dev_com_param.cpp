/*
 * Turns the parameter list into a ComKeywords without touching a port, so OPEN can refuse bad
 * values before it opens anything. Each helper looks up one keyword and gives -1 when it is
 * missing; a value out of range raises DEVPARAM at once.
 */
#include "engine/devices/rt_dev_com_param.h"

#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_dev_com";

// The integer of `keyword` checked against lo..hi; -1 when not given.
int64_t ranged(const DeviceParam* params, int count, std::string_view keyword, int64_t lo, int64_t hi, int line) {
  const Value* v = rt_dev_param_value(params, keyword, count);
  if (v == nullptr) return -1;
  const int64_t n = rt_dev_param_int64(v);
  // Each range used here starts at 0 or above, so a value that passes cannot be mistaken for the
  // -1 of a missing keyword.
  if (n < lo || n > hi) rt_raise_kind(ek_devparam, kModule, line, v);
  return n;
}

int truth(const DeviceParam* params, int count, std::string_view keyword) {
  const Value* v = rt_dev_param_value(params, keyword, count);
  // Three results: a keyword given as false must still count as given in k.any.
  return v != nullptr ? rt_dev_param_truth(v) : -1;
}

// The first byte of a non-empty string; -1 when not given.
int first_byte(const DeviceParam* params, int count, std::string_view keyword, int line) {
  const Value* v = rt_dev_param_value(params, keyword, count);
  if (v == nullptr) return -1;
  const StringStackMark mark;
  const std::string_view text = rt_var_string_view(rt_var_string_of(v));
  // A given but empty string is an error, unlike a missing keyword. Of a longer one only the first
  // byte counts: "AB" gives 65.
  if (text.empty()) rt_raise_kind(ek_devparam, kModule, line, v);
  return static_cast<unsigned char>(text[0]);
}

// 1, 1.5 or 2 stop bits as 0, 1 or 2; -1 when not given.
int stop_bits(const DeviceParam* params, int count) {
  const Value* v = rt_dev_param_value(params, "STOPBITS", count);
  if (v == nullptr) return -1;
  const StringStackMark mark;
  const double n = rt_var_double(rt_var_double_of(v));
  // Comparing doubles exactly works here, as 1, 1.5 and 2 have exact binary forms.
  if (n == 1) return 0;
  if (n == 1.5) return 1;
  if (n == 2) return 2;
  rt_raise_kind(ek_devparam, kModule, 888, v);
}

}  // namespace

ComKeywords rt_dev_com_keywords(const DeviceParam* params, int count) {
  ComKeywords k;
  SerialSettings& s = k.line;
  s.baud = ranged(params, count, "BAUD", 110, 256000, 784);
  s.parity_check = truth(params, count, "PARITYCHECK");
  s.cts_flow = truth(params, count, "CTS");
  // Accepted without effect: the results are dropped and do not count in k.any.
  for (const std::string_view ignored : {"DSR", "DSRS", "TXC", "ABORTONERROR", "NULL"}) truth(params, count, ignored);
  s.out_x = truth(params, count, "OUTX");
  s.in_x = truth(params, count, "INX");
  const int64_t dtr = ranged(params, count, "DTR", 0, 3, 818);
  // 2 and 3 pass the range check but do not set the line.
  if (dtr == 0 || dtr == 1) k.dtr = int(dtr);
  const int64_t rts = ranged(params, count, "RTS", 0, 3, 833);
  if (rts == 0 || rts == 1) k.rts = int(rts);
  // Must come after CTS is read, since it overrides it: CTS=0 with RTS=2 gives cts_flow 1.
  if (rts == 2) s.cts_flow = 1;
  s.byte_size = int(ranged(params, count, "BYTESIZE", 5, 8, 848));
  s.parity = int(ranged(params, count, "PARITY", 0, 4, 863));
  s.stop_bits = stop_bits(params, count);
  // Only the range is checked here, as for XOFFLIM and BUFSIZE; the value is not kept.
  ranged(params, count, "XONLIM", 0, 65535, 903);
  ranged(params, count, "XOFFLIM", 0, 65535, 918);
  k.event_char = first_byte(params, count, "EVTCHAR", 927);
  s.xon_char = first_byte(params, count, "XONCHAR", 938);
  s.xoff_char = first_byte(params, count, "XOFFCHAR", 949);
  ranged(params, count, "BUFSIZE", 1, 32768, 995);
  // event_char is left out because it is no port setting: EVTCHAR alone must not make apply
  // reconfigure the port.
  k.any = s.baud >= 0 || s.parity_check >= 0 || s.cts_flow >= 0 || s.out_x >= 0 || s.in_x >= 0 ||
          s.byte_size >= 0 || s.parity >= 0 || s.stop_bits >= 0 || s.xon_char >= 0 || s.xoff_char >= 0 ||
          k.dtr >= 0 || k.rts >= 0;
  return k;
}

}  // namespace kovra
