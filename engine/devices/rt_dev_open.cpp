// OPEN, USE and CLOSE: the kind of a name chooses its open routine; the table keeps the
// record until CLOSE lets the kind release it.

#include <string>

#include "engine/core/kvr_parser_chars.h"
#include "engine/devices/rt_dev.h"
#include "engine/devices/rt_dev_null.h"
#include "engine/devices/rt_dev_timed.h"
#include "engine/core/rt_error.h"
#include "engine/storage/base/db_log.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_dev";
constexpr int kLineOpenSpace = 135;
constexpr int kLineEmptyName = 155;
constexpr int kLineLongName = 157;
constexpr int kLineUdp = 327;
constexpr int kLineLpt = 361;
constexpr int kLineNoKind = 453;
constexpr int kLineNotOpen = 572;
constexpr int kLineUseSpace = 589;

// M36 unless the whole text is one M name.
const Value* checked_space(const Value* space, int line) {
  const Value* text = rt_var_string_of(space);
  if (!kvr_parser_is_name(text)) rt_raise_mcode(36, ek_mnemspace, kModule, line, text);
  return text;
}

// A null return is a failed OPEN without an error: rt_dev_open stores nothing for it and, when a
// timeout was given, sets the test flag false. A name of kind dk_caret takes that way at once.
DeviceRecord* open_kind(const Value* name, int count, const Value* timeout) {
  const DeviceKind kind = rt_dev_kind(name);
  switch (kind) {
    case dk_null:
      return rt_dev_null_open(name, count);
    case dk_udp:
      // This case and the next have no break, so they rely on the raise not returning.
      rt_raise_kind(ek_unimplemented, kModule, kLineUdp, name);
    case dk_lpt:
      rt_raise_kind(ek_unimplemented, kModule, kLineLpt, name);
    case dk_caret:
      return nullptr;
    case dk_dll:
      return rt_dev_open_dll(name, count, timeout != nullptr ? rt_dev_timeout_ms(timeout) : -1);
    case dk_none:
    case dk_con:
    case dk_tnt:
    case dk_std:
    case dk_icmp:
      rt_raise_kind(ek_device, kModule, kLineNoKind, name);
    // Reached by the kinds that have a slot in rt_dev_kind_open. A new kind needs a slot there or
    // a case above, because the null it would get otherwise is dereferenced here.
    default:
      return (*rt_dev_kind_open(kind))(name, count, timeout != nullptr ? rt_dev_timeout_ms(timeout) : -1);
  }
}

// The starting target of each kind's slot: OPEN of a kind that nothing has been wired in for
// raises, naming the device.
DeviceRecord* kind_not_built(const Value* name, int, int64_t) { rt_raise_kind(ek_unimplemented, kModule, 0, name); }

DeviceRecord* dll_not_built(const Value* name, int, int64_t) { rt_raise_kind(ek_unimplemented, kModule, 0, name); }

}  // namespace

namespace {

// Made with the program, so that the unwired slots are listed before any OPEN.
DeviceKindOpen file_kind{"device_kind:file", kind_not_built}, pipe_kind{"device_kind:pipe", kind_not_built},
    tcp_kind{"device_kind:tcp", kind_not_built}, com_kind{"device_kind:com", kind_not_built},
    mem_kind{"device_kind:mem", kind_not_built}, store_kind{"device_kind:store", kind_not_built},
    prn_kind{"device_kind:prn", kind_not_built};

}  // namespace

// Null for the kinds that open_kind settles in cases of its own.
DeviceKindOpen* rt_dev_kind_open(DeviceKind kind) {
  switch (kind) {
    case dk_file: return &file_kind;
    case dk_pipe: return &pipe_kind;
    case dk_tcp: return &tcp_kind;
    case dk_com: return &com_kind;
    case dk_mem: return &mem_kind;
    case dk_store: return &store_kind;
    case dk_prn: return &prn_kind;
    default: return nullptr;
  }
}
Upcall<DeviceRecord*(const Value*, int, int64_t)> rt_dev_open_dll{"dll_device", dll_not_built};

void rt_dev_open(const Value* name, int count, const Value* timeout, const Value* mnemonic_space) {
  const StringStackMark mark;
  const Value* text = rt_var_string_of(name);
  // Checked ahead of the lookup, so a bad mnemonic space raises even when the device is open
  // already.
  const Value* space = mnemonic_space != nullptr ? checked_space(mnemonic_space, kLineOpenSpace) : nullptr;
  // A second OPEN of a name leaves the record as it is: neither the parameters nor the mnemonic
  // space are applied, and with a timeout it counts as a success.
  if (rt_dev_find(text) != nullptr) {
    if (timeout != nullptr) rt_dev_set_test(true);
    return;
  }
  if (rt_var_string_length(text) == 0) rt_raise_mcode(37, ek_device, kModule, kLineEmptyName);
  // Matched on stored bytes alone, a longer name could pass for another device.
  if (rt_dev_table_size() > 0 && rt_var_string_length(text) > std::size_t(rt_dev_name_size()))
    rt_raise_kind(ek_devparam, kModule, kLineLongName, text);
  DeviceRecord* dev = open_kind(text, count, timeout);
  if (dev != nullptr && space != nullptr) rt_dev_keep_space(dev, rt_var_string_view(space));
  // Without a timeout the test flag is left alone, so a failed open shows only in the device
  // missing from the table.
  if (timeout != nullptr) rt_dev_set_test(dev != nullptr);
}

void rt_dev_use(const Value* name, const Value* mnemonic_space, int count) {
  const StringStackMark mark;
  const Value* text = rt_var_string_of(name);
  // "0" stands for the principal whatever name its record carries; other names must be in the
  // table.
  DeviceRecord* dev = rt_var_string_view(text) == "0" ? rt_dev_principal() : rt_dev_find(text);
  if (dev == nullptr || dev->in_use == 0) rt_raise_kind(ek_notopen, kModule, kLineNotOpen, text);
  if (mnemonic_space != nullptr)
    rt_dev_keep_space(dev, rt_var_string_view(checked_space(mnemonic_space, kLineUseSpace)));
  // Runs before the device becomes current: when the kind rejects a parameter by raising, the
  // former device stays current, though the mnemonic space has been stored by then.
  if (dev->ops.use != nullptr) dev->ops.use(dev, rt_dev_param_list(), count, mnemonic_space);
  rt_dev_set_current(dev);
}

void rt_dev_close_by_name(const Value* name, int count) {
  DeviceRecord* dev = rt_dev_find(name);
  // CLOSE of a name that is not open, or of the principal, does nothing and raises nothing.
  if (dev == nullptr || dev == rt_dev_principal()) return;
  rt_dev_close(dev, rt_dev_param_list(), count);
}

void rt_dev_close(DeviceRecord* dev, const DeviceParam* params, int count) {
  // Freed also when the kind's close raises: the error goes on to the caller.
  struct Release {
    DeviceRecord* dev;
    // Runs after the kind's close, which therefore still finds the whole record; dev must not be
    // used once rt_dev_close has returned or raised.
    ~Release() { rt_dev_free(dev); }
  } release{dev};
  if (dev->ops.close != nullptr) dev->ops.close(dev, params, count);
}

namespace {

// Every device but the principal, in table order, through `close_one`; the principal is
// current before and after.
template <class CloseOne>
void close_every_device(CloseOne close_one) {
  rt_dev_set_current(nullptr);
  const int32_t size = rt_dev_table_size();
  for (int32_t i = 0; i < size; ++i) {
    DeviceRecord* dev = rt_dev_record(i);
    // in_use is looked at on each turn, so free slots of the table are passed over.
    if (dev->in_use != 0 && dev != rt_dev_principal()) close_one(dev);
  }
  rt_dev_set_current(nullptr);
}

}  // namespace

// The first close that raises ends the loop: that device is freed, those after it in the table
// stay open, and the error reaches the caller.
void rt_dev_close_all() {
  close_every_device([](DeviceRecord* dev) { rt_dev_close(dev, nullptr, 0); });
}

// Unlike rt_dev_close_all, an mexception from one device is logged and the loop goes on to the
// next.
void rt_dev_close_all_at_end() {
  close_every_device([](DeviceRecord* dev) {
    const StringStackMark mark;
    // Copied because rt_dev_close has freed the record by the time the handler logs the name.
    const std::string name(rt_var_string_view(rt_dev_name(dev)));
    try {
      rt_dev_close(dev, nullptr, 0);
    } catch (const mexception& e) {
      log_write_line("Closing device %s at the end of the process failed: %s", name.c_str(), e.what());
    }
  });
}

}  // namespace kovra
