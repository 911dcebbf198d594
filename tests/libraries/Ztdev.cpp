// The DLL-device test library: "|Ztdev|<mode>". What its entries see goes to
// ^ZTDEV(entry); the mode chooses failures: "refuse" and "crash" for open, "eof" for the
// reads, "closefail" for close, "blank" for entries that leave their outputs unwritten.
// WRITE "nine" returns 9, WRITE "crash" faults, WRITE "closeme" closes the device from
// inside the entry; mode "badkey" leaves a $KEY of no value form. It gives no get_x,
// set_x or use entry.
#include <string>

#include "tests/libraries/test_library.h"

namespace {

using namespace ztest;

struct Device {
  std::string mode;
};

Device& device(kovra_device_handle handle) { return *reinterpret_cast<Device*>(handle); }

void record(const kovra_zdll_api* api, const char* entry, const std::string& text) {
  Buffer subscript, value;
  put_string(subscript.value(), entry);
  put_string(value.value(), text);
  const kovra_value* subscripts[] = {subscript.value()};
  api->global_set("ZTDEV", nullptr, 1, subscripts, value.value());
}

std::string params_text(const kovra_zdll_api* api, const kovra_device_param* list, int32_t count) {
  std::string text;
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    if (list[i].keyword != nullptr) text += text_of(api, list[i].keyword) + (list[i].value != nullptr ? "=" : "");
    if (list[i].value != nullptr) text += text_of(api, list[i].value);
  }
  return text;
}

kovra_device_handle open(const kovra_zdll_api* api, const char* parameters, const kovra_device_param* list,
                         int32_t count, int32_t timeout_ms) {
  const std::string mode(parameters);
  record(api, "open",
         mode + "|" + std::to_string(count) + "|" + params_text(api, list, count) + "|" + std::to_string(timeout_ms));
  if (mode == "refuse") return 0;
  if (mode == "crash") fault();
  return reinterpret_cast<kovra_device_handle>(new Device{mode});
}

int32_t close(const kovra_zdll_api* api, kovra_device_handle handle, const kovra_device_param*, int32_t) {
  const std::string mode = device(handle).mode;
  delete &device(handle);
  record(api, "close", mode);
  return mode == "closefail" ? 2 : 0;
}

int32_t read_string(const kovra_zdll_api*, kovra_device_handle handle, int32_t, int32_t, kovra_value* buffer) {
  const std::string& mode = device(handle).mode;
  if (mode == "eof") return 3;
  if (mode != "blank") put_string(buffer, "line");
  return 0;
}

int32_t read_char(const kovra_zdll_api*, kovra_device_handle handle, int32_t, int32_t* code) {
  const std::string& mode = device(handle).mode;
  if (mode == "eof") return 3;
  if (mode != "blank") *code = 65;
  return 0;
}

int32_t write_string(const kovra_zdll_api* api, kovra_device_handle handle, const kovra_value* value) {
  const std::string text = text_of(api, value);
  if (text == "nine") return 9;
  if (text == "crash") fault();
  if (text == "closeme") {
    // Closes its own device from inside this entry, then goes on in its own code.
    Buffer code;
    put_string(code.value(), "C \"|Ztdev|" + device(handle).mode + "\"");
    const int32_t result = api->execute(code.value());
    record(api, "closeme", std::to_string(result));
    return 0;
  }
  record(api, "write", text);
  return 0;
}

int32_t set_y(const kovra_zdll_api* api, kovra_device_handle, int32_t y) {
  record(api, "y", std::to_string(y));
  return 0;
}

int32_t get_key(const kovra_zdll_api*, kovra_device_handle handle, kovra_value* buffer) {
  const std::string& mode = device(handle).mode;
  if (mode == "badkey") buffer->header = 0xFFFC;  // a reference form: no value
  else if (mode != "blank") put_string(buffer, "key");
  return 0;
}

kovra_zdevice_interface make_interface() {
  kovra_zdevice_interface entries{};
  entries.open = open;
  entries.close = close;
  entries.read_string = read_string;
  entries.read_char = read_char;
  entries.write_string = write_string;
  entries.set_y = set_y;
  entries.get_key = get_key;
  return entries;
}

const kovra_zdevice_interface kInterface = make_interface();

}  // namespace

extern "C" const kovra_zdevice_interface* GetZDevice(void) { return &kInterface; }
