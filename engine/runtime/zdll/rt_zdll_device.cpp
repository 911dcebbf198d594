/*
 * Serves a device whose operations are functions of a user's library. Opening takes a name of the
 * form |library|parameters, loads the library, asks it for its table of entries, calls the open
 * entry and keeps library, table and handle as the state of the device record. Later device
 * commands arrive at the slots installed in that record; each converts its arguments, calls the
 * matching entry behind the fault guard, turns the returned code into an M error and, where there
 * is a result, hands it back as a value or number. Closing calls the library a last time and then
 * drops the reference to it.
 */
#include "engine/runtime/zdll/rt_zdll_device.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/devices/rt_dev.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "engine/runtime/zdll/kovra_zdll.h"
#include "engine/runtime/zdll/rt_zdll_api.h"
#include "engine/runtime/zdll/rt_zdll_library.h"
#include "engine/runtime/zdll/rt_zdll_value.h"
#include "engine/storage/shared/db_process_context.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_zdll";
constexpr char kExport[] = "GetZDevice";

// Passed to the raiser together with kModule, so that errors of the same kind can be told apart:
// ek_library_load, for one, is raised with three of these.
enum DeviceLine : int {
  dl_name = 2763,
  dl_load_failed = 2792,
  dl_no_export = 2799,
  dl_no_open = 2812,
  dl_read = 2929,
  dl_write = 2931,
  dl_end_of_file = 2933,
  dl_device = 2935,
  dl_read_string_eof = 3024,
  dl_read_char_eof = 3066,
};

// The two read slots look for this code before the general code check, because there it can be an
// ordinary result; from other entries it raises ek_endoffile.
constexpr int32_t kCodeEndOfInput = 3;
constexpr int32_t kCodeDevice = 4;

// The table comes from the library's own export, so `entries` may be used only while `library`
// keeps it loaded. A handle of 0 means that nothing is open: the opening treats it as a failure
// and never stores it.
struct DllDevice final : DeviceKindState {
  LibraryRef library;
  const kovra_zdevice_interface* entries = nullptr;
  kovra_device_handle handle = 0;
};

// The unchecked cast holds because the slots that lead here are installed only by
// rt_zdll_open_device, which gives the record a DllDevice as its state.
const DllDevice& state_of(const DeviceRecord* dev) { return static_cast<const DllDevice&>(*dev->state); }

// Calls one entry behind the fault guard: `call(entries, handle)` returns its code; a
// fault gives 4. The library stays loaded until the call returns, even when the entry
// closes its own device; nothing of the record is read after the call.
template <class Call>
int32_t call_entry(const DeviceRecord* dev, Call call) {
  const DllDevice& state = state_of(dev);
  const LibraryRef held = state.library;
  const kovra_zdevice_interface* entries = state.entries;
  const kovra_device_handle handle = state.handle;
  int32_t code = kCodeDevice;
  auto guarded = [&code, &call, entries, handle] { code = call(entries, handle); };
  if (!rt_zdll_guarded(guarded)) code = kCodeDevice;
  return code;
}

// The caller picks what a missing argument becomes: -1 for the length of a read, 0 for the
// character of a write.
int32_t int_argument(const Value* v, int32_t absent) {
  if (v == nullptr) return absent;
  return rt_var_int32(rt_var_int_of(v));
}

// -1 tells the library that no timeout was given. A given one is clamped to 0 or more, so it can
// never be mistaken for that.
int32_t timeout_argument(const Value* timeout) {
  if (timeout == nullptr) return -1;
  return int32_t(std::clamp<int64_t>(rt_dev_timeout_ms(timeout), 0, INT32_MAX));
}

// Saturates instead of wrapping: column 3000000000 reaches the library as 2147483647, where a
// plain cast would give -1294967296.
int32_t clamp_int(int64_t x) { return int32_t(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)); }

// The engine's parameter array is passed on without copying. The assertion compares sizes alone,
// so a change to the fields of one struct must be made in the other as well.
const kovra_device_param* param_list(const DeviceParam* params) {
  static_assert(sizeof(DeviceParam) == sizeof(kovra_device_param));
  return reinterpret_cast<const kovra_device_param*>(params);
}

// An entry with a value buffer, preset to the empty string; the value, checked, after
// the code check. A value of no sound form is a device failure.
template <class Call>
const Value* value_entry(const DeviceRecord* dev, Call call) {
  auto buffer = std::make_unique<kovra_value>();
  rt_zdll_value_empty(buffer.get());
  rt_zdll_device_error(call_entry(dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) {
    return call(e, h, buffer.get());
  }));
  if (!rt_zdll_value_valid(buffer.get())) rt_zdll_device_error(kCodeDevice);
  return rt_zdll_push_value(buffer.get());
}

// An entry with an int32 output, preset to 0.
template <class Call>
int32_t int_entry(const DeviceRecord* dev, Call call, int32_t& out) {
  // The code goes back to the caller unraised, unlike in value_entry, because dev_read_char has to
  // see an end of input before it becomes an error.
  out = 0;
  return call_entry(dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) { return call(e, h, &out); });
}

// Read from the process context at each end of input, so a changed setting counts from the next
// one on.
bool trap_on_eof() { return shm_get_process_context()->trap_on_eof != 0; }

// ---- the slots ---------------------------------------------------------------------------

void dev_close(DeviceRecord* dev, const DeviceParam* params, int count) {
  int32_t code = 0;
  // The close slot is installed even when the library has no close entry, hence this test; without
  // one the code stays 0 and only the library reference is dropped.
  if (state_of(dev).entries->close != nullptr)
    code = call_entry(dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) {
      return e->close(rt_zdll_api(), h, param_list(params), count);
    });
  // The library goes with the record, before the code's error is raised.
  static_cast<DllDevice&>(*dev->state).library.reset();
  // From here on the table may lie in unloaded memory, so no entry may be called after the reset.
  rt_zdll_device_error(code);
}

void dev_use(DeviceRecord* dev, const DeviceParam* params, int count, const Value*) {
  rt_zdll_device_error(call_entry(dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) {
    return e->use(rt_zdll_api(), h, param_list(params), count);
  }));
}

// Does not go through value_entry, which would raise the end-of-input code at once. With the trap
// off that code gives the empty string, and whatever the entry put into the buffer is ignored.
const Value* dev_read_string(DeviceRecord* dev, const Value* max_length, const Value* timeout) {
  const int32_t length = int_argument(max_length, -1);
  const int32_t ms = timeout_argument(timeout);
  auto buffer = std::make_unique<kovra_value>();
  rt_zdll_value_empty(buffer.get());
  const int32_t code = call_entry(dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) {
    return e->read_string(rt_zdll_api(), h, length, ms, buffer.get());
  });
  if (code == kCodeEndOfInput) {
    if (trap_on_eof()) rt_raise_kind(ek_endoffile, kModule, dl_read_string_eof);
    return rt_var_push_bytes(0, nullptr);
  }
  rt_zdll_device_error(code);
  if (!rt_zdll_value_valid(buffer.get())) rt_zdll_device_error(kCodeDevice);
  return rt_zdll_push_value(buffer.get());
}

const Value* dev_read_char(DeviceRecord* dev, const Value* timeout) {
  const int32_t ms = timeout_argument(timeout);
  int32_t character = 0;
  const int32_t code = int_entry(
      dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h, int32_t* out) {
        return e->read_char(rt_zdll_api(), h, ms, out);
      },
      character);
  if (code == kCodeEndOfInput) {
    if (trap_on_eof()) rt_raise_kind(ek_endoffile, kModule, dl_read_char_eof);
    // -1 marks the end of input; any other outcome without an error returns the library's number
    // unchanged.
    return rt_var_push_int(-1);
  }
  rt_zdll_device_error(code);
  return rt_var_push_int(character);
}

void dev_write_string(DeviceRecord* dev, const char* bytes, std::size_t length) {
  // The entry takes a value, not a pointer and a length, so the bytes are pushed as a string
  // first, cut at kMaxStringLength.
  const Value* v = rt_var_push_bytes(std::min(length, kMaxStringLength), bytes);
  rt_zdll_device_error(call_entry(dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) {
    return e->write_string(rt_zdll_api(), h, reinterpret_cast<const kovra_value*>(v));
  }));
}

void dev_write_char(DeviceRecord* dev, const Value* code_value) {
  const int32_t character = int_argument(code_value, 0);
  rt_zdll_device_error(call_entry(dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) {
    return e->write_char(rt_zdll_api(), h, character);
  }));
}

void dev_write_tab(DeviceRecord* dev, int64_t column) {
  rt_zdll_device_error(call_entry(dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) {
    return e->write_tab(rt_zdll_api(), h, clamp_int(column));
  }));
}

void dev_write_newline(DeviceRecord* dev) {
  rt_zdll_device_error(call_entry(
      dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) { return e->write_newline(rt_zdll_api(), h); }));
}

void dev_write_formfeed(DeviceRecord* dev) {
  rt_zdll_device_error(call_entry(dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) {
    return e->write_formfeed(rt_zdll_api(), h);
  }));
}

int64_t dev_get_x(DeviceRecord* dev) {
  int32_t x = 0;
  rt_zdll_device_error(int_entry(
      dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h, int32_t* out) {
        return e->get_x(rt_zdll_api(), h, out);
      },
      x));
  return x;
}

int64_t dev_get_y(DeviceRecord* dev) {
  int32_t y = 0;
  rt_zdll_device_error(int_entry(
      dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h, int32_t* out) {
        return e->get_y(rt_zdll_api(), h, out);
      },
      y));
  return y;
}

void dev_set_x(DeviceRecord* dev, int64_t x) {
  rt_zdll_device_error(call_entry(dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) {
    return e->set_x(rt_zdll_api(), h, clamp_int(x));
  }));
}

void dev_set_y(DeviceRecord* dev, int64_t y) {
  rt_zdll_device_error(call_entry(dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) {
    return e->set_y(rt_zdll_api(), h, clamp_int(y));
  }));
}

const Value* dev_get_key(DeviceRecord* dev) {
  return value_entry(dev, [](const kovra_zdevice_interface* e, kovra_device_handle h, kovra_value* buffer) {
    return e->get_key(rt_zdll_api(), h, buffer);
  });
}

void dev_set_key(DeviceRecord* dev, const Value* key) {
  // Strings and numbers go to the library as they are; a key of another form is converted first,
  // so the entry meets just these two.
  const Value* v = rt_var_is_string(key) || rt_var_is_number(key) ? key : rt_var_string_of(key);
  rt_zdll_device_error(call_entry(dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h) {
    return e->set_key(rt_zdll_api(), h, reinterpret_cast<const kovra_value*>(v));
  }));
}

const Value* dev_get_za(DeviceRecord* dev) {
  return value_entry(dev, [](const kovra_zdevice_interface* e, kovra_device_handle h, kovra_value* buffer) {
    return e->get_za(rt_zdll_api(), h, buffer);
  });
}

const Value* dev_get_zb(DeviceRecord* dev) {
  return value_entry(dev, [](const kovra_zdevice_interface* e, kovra_device_handle h, kovra_value* buffer) {
    return e->get_zb(rt_zdll_api(), h, buffer);
  });
}

int dev_get_zeof(DeviceRecord* dev) {
  int32_t eof = 0;
  rt_zdll_device_error(int_entry(
      dev, [&](const kovra_zdevice_interface* e, kovra_device_handle h, int32_t* out) {
        return e->zeof(rt_zdll_api(), h, out);
      },
      eof));
  return eof;
}

// The slots of the entries the library gives; close always.
void install_slots(DeviceOps& ops, const kovra_zdevice_interface& e) {
  // A slot whose entry is null keeps what the record already had there. That is why the slot
  // functions other than dev_close call their entry without a null test.
  ops.close = dev_close;
  if (e.use) ops.use = dev_use;
  if (e.read_string) ops.read_string = dev_read_string;
  if (e.read_char) ops.read_char = dev_read_char;
  if (e.write_string) ops.write_string = dev_write_string;
  if (e.write_char) ops.write_char = dev_write_char;
  if (e.write_newline) ops.write_newline = dev_write_newline;
  if (e.write_formfeed) ops.write_formfeed = dev_write_formfeed;
  if (e.write_tab) ops.write_tab = dev_write_tab;
  if (e.get_x) ops.get_x = dev_get_x;
  if (e.get_y) ops.get_y = dev_get_y;
  if (e.set_x) ops.set_x = dev_set_x;
  if (e.set_y) ops.set_y = dev_set_y;
  if (e.get_key) ops.get_key = dev_get_key;
  if (e.set_key) ops.set_key = dev_set_key;
  if (e.zeof) ops.get_zeof = dev_get_zeof;
  if (e.get_za) ops.get_za = dev_get_za;
  if (e.get_zb) ops.get_zb = dev_get_zb;
}

// The library name between the two bars: letters and digits only, so that no name
// reaches outside the library folder.
bool is_plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

// Codes outside 0 to 4 become a ZTRAP error with the number in its text: 17 gives DEVICE17. The
// cases have no break and rely on the raisers not returning.
void rt_zdll_device_error(int32_t code) {
  switch (code) {
    case 0:
      return;
    case 1:
      rt_raise_kind(ek_read, kModule, dl_read);
    case 2:
      rt_raise_kind(ek_write, kModule, dl_write);
    case kCodeEndOfInput:
      rt_raise_kind(ek_endoffile, kModule, dl_end_of_file);
    case kCodeDevice:
      rt_raise_kind(ek_device, kModule, dl_device);
    default: {
      const std::string text = "DEVICE" + std::to_string(code);
      rt_raise_ztrap(rt_var_push_bytes(text.size(), text.data()));
    }
  }
}

// A bad name or an unusable library raises an error, while an open that the library refuses
// returns null. For |abc|x=1|y the second bar is at index 4, so the library is abc and the
// parameters are x=1|y: later bars belong to the parameters.
DeviceRecord* rt_zdll_open_device(const Value* name, int count, int64_t timeout_ms) {
  const std::string_view text = rt_var_string_view(name);
  const std::size_t second = text.find('|', 1);
  if (!text.starts_with('|') || second == std::string_view::npos) rt_raise_kind(ek_device, kModule, dl_name, name);
  const std::string_view library_name = text.substr(1, second - 1);
  if (!is_plain_name(library_name)) rt_raise_kind(ek_device, kModule, dl_name, name);
  const std::string parameters(text.substr(second + 1));

  // Owned locally until the open has succeeded, so leaving early also releases the library.
  auto state = std::make_unique<DllDevice>();
  state->library = rt_zdll_load_library(rt_zdll_library_file(library_name));
  if (state->library == nullptr) rt_raise_kind(ek_library_load, kModule, dl_load_failed, name);
  const auto get = reinterpret_cast<kovra_zdevice_export>(rt_zdll_symbol(state->library, kExport));
  if (get == nullptr) rt_raise_kind(ek_library_load, kModule, dl_no_export, name);
  // The export is already library code, so it runs behind the guard too; a fault in it is reported
  // like a missing export.
  auto ask = [&state, get] { state->entries = get(); };
  if (!rt_zdll_guarded(ask)) rt_raise_kind(ek_library_load, kModule, dl_no_export, name);
  // Open is the one entry a library must supply.
  if (state->entries == nullptr || state->entries->open == nullptr)
    rt_raise_kind(ek_library_load, kModule, dl_no_open, name);

  // The record first: at DEVICELIMIT nothing is opened and the library goes.
  DeviceRecord* dev = rt_dev_alloc(name);
  const kovra_zdevice_interface* entries = state->entries;
  // Any negative timeout becomes -1, and one too large for the interface is cut: 5000000000 ms is
  // passed as 2147483647.
  const int32_t ms = timeout_ms < 0 ? -1 : int32_t(std::min<int64_t>(timeout_ms, INT32_MAX));
  const kovra_device_param* list = param_list(rt_dev_param_list());
  kovra_device_handle handle = 0;
  auto open = [&handle, entries, &parameters, list, count, ms] {
    handle = entries->open(rt_zdll_api(), parameters.c_str(), list, count, ms);
  };
  // After a fault the handle is still 0. The slots are not installed yet, so freeing the record
  // here cannot call the library's close entry for a device that never opened.
  if (!rt_zdll_guarded(open) || handle == 0) {
    rt_dev_free(dev);
    return nullptr;
  }
  // The slots read the handle and table through the record's state, so both must be in place
  // before the record is returned.
  state->handle = handle;
  install_slots(dev->ops, *entries);
  dev->state = std::move(state);
  return dev;
}

}  // namespace kovra
