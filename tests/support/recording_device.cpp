/*
 * Fills the slots of a device record with functions that act on one RecordingDevice. The
 * constructor takes the record from the device table and leaves a pointer to the object in its
 * state; each slot function finds the object again through that pointer. Write and set operations
 * add an item and update the output or the position, and transcript() joins the items afterwards.
 */
#include "tests/support/recording_device.h"

namespace kovra::test {

namespace {

struct Owner : DeviceKindState {
  explicit Owner(RecordingDevice* d) : device(d) {}
  RecordingDevice* device;
};

// The cast is unchecked: it relies on the Owner that the constructor put into the record's state.
RecordingDevice& self(DeviceRecord* dev) { return *static_cast<Owner&>(*dev->state).device; }

DeviceRecord& table_record(const char* name) {
  if (rt_dev_table_size() == 0) rt_dev_init_table(16, 400);
  return *rt_dev_alloc_principal(name);
}

// Doubles inner quotes: the three bytes a"b become "a""b". The length decides where the text ends,
// so zero bytes are kept.
std::string quoted(const char* bytes, std::size_t length) {
  std::string text = "\"";
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] == '"') text += '"';
    text += bytes[i];
  }
  return text + "\"";
}

int64_t integer_of(const Value* v) {
  StringStackMark mark;
  return rt_var_int64(rt_var_int64_of(v));
}

// $X grows by bytes, not characters, and a line break inside the string leaves $Y alone.
void write_string(DeviceRecord* dev, const char* bytes, std::size_t length) {
  RecordingDevice& d = self(dev);
  d.items.push_back(quoted(bytes, length));
  d.output.append(bytes, length);
  d.x += int64_t(length);
}

void write_newline(DeviceRecord* dev) {
  RecordingDevice& d = self(dev);
  d.items.push_back("!");
  d.output += '\n';
  d.x = 0;
  ++d.y;
}

void write_tab(DeviceRecord* dev, int64_t column) {
  RecordingDevice& d = self(dev);
  d.items.push_back(std::string(1, '?').append(std::to_string(column)));
  // From $X 3, a tab to 10 adds 7 spaces; from 10 or beyond it adds none and $X stays, though the
  // item is noted either way.
  if (d.x < column) {
    d.output.append(std::size_t(column - d.x), ' ');
    d.x = column;
  }
}

// $X and $Y stay as they are: what a control character does to them is the kind's own.
void write_char(DeviceRecord* dev, const Value* code) {
  RecordingDevice& d = self(dev);
  const int64_t n = integer_of(code);
  d.items.push_back(std::string(1, '*').append(std::to_string(n)));
  // A code outside 0 to 255 shows in the transcript but adds no byte to the output.
  if (n >= 0 && n <= 255) d.output += char(n);
}

void write_formfeed(DeviceRecord* dev) {
  RecordingDevice& d = self(dev);
  d.items.push_back("#");
  d.output += '\f';
  d.x = 0;
  d.y = 0;
}

int64_t get_x(DeviceRecord* dev) { return self(dev).x; }
int64_t get_y(DeviceRecord* dev) { return self(dev).y; }

// Moves the position without padding the output: after SET $X=5, a tab to 8 adds 3 spaces.
void set_x(DeviceRecord* dev, int64_t x) {
  self(dev).items.push_back("$X=" + std::to_string(x));
  self(dev).x = x;
}

void set_y(DeviceRecord* dev, int64_t y) {
  self(dev).items.push_back("$Y=" + std::to_string(y));
  self(dev).y = y;
}

const Value* get_key(DeviceRecord* dev) { return rt_var_push_bytes(self(dev).key.size(), self(dev).key.data()); }

void set_key(DeviceRecord* dev, const Value* key) {
  StringStackMark mark;
  const Value* text = rt_var_string_of(key);
  // Copies the bytes into the device's own string, so the key does not depend on the string stack
  // after the mark ends.
  self(dev).key = rt_var_string_view(text);
  self(dev).items.push_back("$KEY=" + quoted(rt_var_string_bytes(text), rt_var_string_length(text)));
}

const Value* get_za(DeviceRecord* dev) { return rt_var_push_int(self(dev).za); }
const Value* get_zb(DeviceRecord* dev) { return rt_var_push_bytes(self(dev).zb.size(), self(dev).zb.data()); }
int get_zeof(DeviceRecord* dev) { return self(dev).zeof; }
// Counted apart from the items, so the transcript does not show it.
void use_echo_on(DeviceRecord* dev) { ++self(dev).echo_on_calls; }

}  // namespace

RecordingDevice::RecordingDevice(const char* name) : record(table_record(name)) {
  record.state = std::make_unique<Owner>(this);
  DeviceOps& ops = record.ops;
  ops.write_string = write_string;
  ops.write_char = write_char;
  ops.write_tab = write_tab;
  ops.write_newline = write_newline;
  ops.write_formfeed = write_formfeed;
  ops.get_x = get_x;
  ops.get_y = get_y;
  ops.set_x = set_x;
  ops.set_y = set_y;
  ops.get_key = get_key;
  ops.set_key = set_key;
  ops.get_za = get_za;
  ops.get_zb = get_zb;
  ops.get_zeof = get_zeof;
  ops.use_echo_on = use_echo_on;
}

RecordingDevice::~RecordingDevice() { rt_dev_free(&record); }

void RecordingDevice::make_principal() { rt_dev_set_principal(&record); }

std::string RecordingDevice::transcript() const {
  std::string text;
  for (const std::string& part : items) {
    // An empty text means the first item: every item a slot adds has at least one character.
    if (!text.empty()) text += ',';
    text += part;
  }
  return text;
}

}  // namespace kovra::test
