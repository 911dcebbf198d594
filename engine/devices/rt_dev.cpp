/*
 * Keeps the table of open devices and sends each read, write or position call to the current one.
 * A record is taken by name, filled in by its caller and made principal or current; the calls then
 * go through the function pointers in its ops, and a missing pointer gives a default or does
 * nothing. The table, the principal, the current device and $DEVICE sit in one shared state, which
 * rt_dev_init_table must size before a device can be taken.
 */
#include "engine/devices/rt_dev.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/devices/rt_dev_timed.h"
#include "engine/core/rt_error.h"

namespace kovra {

namespace {

void drop_outcome(bool) {}

constexpr const char* kModule = "rt_dev";
constexpr int kLineLimit = 810;
constexpr int kLineLimitPrincipal = 831;
constexpr int kLinePosition = 1391;

// Stands for the principal and the current device while there is none: every slot is
// empty, so writes go nowhere and reads give their defaults.
DeviceRecord g_no_device{};

// Records and names are sized together once and never grow, so one number indexes both and a
// DeviceRecord pointer holds until the table is next freed or set up.
struct DeviceTable {
  std::vector<DeviceRecord> records;
  std::vector<std::string> names;  // slot i: the name of record i
  std::vector<int32_t> index;      // the open records, by name
  std::size_t name_size = 0;
};

// Neither pointer is ever null: with no device they point at g_no_device, so callers can read ops
// without a test.
struct DeviceState {
  DeviceTable table;
  DeviceRecord* principal = &g_no_device;
  DeviceRecord* current = &g_no_device;
  std::string device_var;  // $DEVICE
};

DeviceState& state() {
  static DeviceState s;
  return s;
}

// A record with a negative number has no slot in the table and gets the empty name.
const std::string& name_of(const DeviceRecord* dev) {
  static const std::string none;
  return dev->number >= 0 ? state().table.names[std::size_t(dev->number)] : none;
}

// Unsigned bytes, a prefix first.
bool name_less(std::string_view a, std::string_view b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c != 0 ? c < 0 : a.size() < b.size();
}

// Compares through the names table, so a record's name must be stored before its number is
// searched for or inserted.
bool index_less(int32_t a, int32_t b) {
  const std::vector<std::string>& names = state().table.names;
  return name_less(names[std::size_t(a)], names[std::size_t(b)]);
}

struct KindPrefix {
  std::string_view prefix;
  DeviceKind kind;
};

// Tried in order: the first match wins.
constexpr KindPrefix kKindPrefixes[] = {
    {"|FILE|", dk_file}, {"|CON|", dk_con},   {"|PIPE|", dk_pipe},   {"|TCP|", dk_tcp}, {"|UDP|", dk_udp},
    {"|ICMP|", dk_icmp}, {"|COM|", dk_com},   {"|LPT|", dk_lpt},     {"|TNT|", dk_tnt}, {"|NULL|", dk_null},
    {"|STD|", dk_std},   {"|MEM|", dk_mem},   {"|STORE|", dk_store}, {"|PRN|", dk_prn}, {"|Z", dk_dll},
    {"|z", dk_dll},      {"|^", dk_caret},
};

DeviceKind kind_of(std::string_view name) {
  for (const KindPrefix& k : kKindPrefixes)
    if (name.starts_with(k.prefix)) return k.kind;
  return dk_none;
}

// Takes the lowest free slot and raises the device limit error when there is none. The line only
// marks where that error is raised.
DeviceRecord* take_record(std::string_view name, int line) {
  DeviceTable& t = state().table;
  auto free = std::find_if(t.records.begin(), t.records.end(), [](const DeviceRecord& r) { return r.in_use == 0; });
  if (free == t.records.end()) rt_raise_kind(ek_devicelimit, kModule, line);
  const int32_t number = int32_t(free - t.records.begin());
  *free = DeviceRecord{};
  // Set after the whole record is reset, which would otherwise wipe both fields.
  free->in_use = 1;
  free->number = number;
  // The stored name is cut to name_size, but the kind comes from the full name: at size 4,
  // "|FILE|x" is kept as "|FIL" and is still dk_file.
  t.names[std::size_t(number)].assign(name.substr(0, t.name_size));
  free->kind = kind_of(name);
  // Inserting at the upper bound keeps the index sorted, with a repeated name after its equals.
  t.index.insert(std::upper_bound(t.index.begin(), t.index.end(), number, index_less), number);
  return &*free;
}

// Picks the narrowest integer kind: 2147483647 is pushed as an int32, 2147483648 as an int64.
const Value* push_integer(int64_t x) {
  if (x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max())
    return rt_var_push_int(int32_t(x));
  return rt_var_push_int64(x);
}

// Reads text by its leading number, so "12AB" gives 12 and "AB" gives 0. The result is copied out
// before the mark drops the pushed temporaries.
int64_t integer_of(const Value* v) {
  const StringStackMark mark;
  return rt_var_int64(rt_var_int64_of(v));
}

DeviceOps& current_ops() { return rt_dev_current()->ops; }


}  // namespace

Upcall<void(bool in_time)> rt_dev_set_test{"device_test", drop_outcome};

// Any earlier table is dropped first, so old record pointers must not be used afterwards. Sizes
// are clamped: asking for 2 records gives 4.
void rt_dev_init_table(int32_t table_size, int32_t name_size) {
  rt_dev_free_table();
  DeviceTable& t = state().table;
  t.records = std::vector<DeviceRecord>(std::size_t(std::clamp(table_size, 4, 1000)));
  t.names.assign(t.records.size(), std::string());
  // The index holds one entry per open record, so this room is enough for every insert.
  t.index.reserve(t.records.size());
  t.name_size = std::size_t(std::clamp(name_size, 4, 1024));
}

// $DEVICE goes with the table: a process that starts its M work again starts it empty.
void rt_dev_free_table() {
  state() = DeviceState{};
}

int32_t rt_dev_table_size() { return int32_t(state().table.records.size()); }
int32_t rt_dev_name_size() { return int32_t(state().table.name_size); }
// The number must be from 0 to the table size less one; it is not checked here.
DeviceRecord* rt_dev_record(int32_t number) { return &state().table.records[std::size_t(number)]; }

DeviceRecord* rt_dev_alloc(const Value* name) {
  const StringStackMark mark;
  return take_record(rt_var_string_view(rt_var_string_of(name)), kLineLimit);
}

DeviceRecord* rt_dev_alloc_principal(const char* name) {
  const StringStackMark mark;
  return take_record(name, kLineLimitPrincipal);
}

void rt_dev_free(DeviceRecord* dev) {
  if (dev == nullptr || dev->in_use == 0) return;
  DeviceTable& t = state().table;
  // Only the index entry goes; the name stays in its slot until the slot is taken again.
  std::erase(t.index, dev->number);
  dev->in_use = 0;
  dev->state.reset();
  dev->terminator.clear();
  // The principal is settled first. If dev was both, current then falls back to g_no_device and
  // not to the record just freed.
  if (state().principal == dev) state().principal = &g_no_device;
  if (state().current == dev) state().current = state().principal;
}

DeviceRecord* rt_dev_find(const Value* name) {
  const StringStackMark mark;
  const std::string_view wanted = rt_var_string_view(rt_var_string_of(name));
  for (DeviceRecord& r : state().table.records)
    if (r.in_use != 0 && name_of(&r) == wanted) return &r;
  return nullptr;
}

DeviceKind rt_dev_kind(const Value* name) {
  const StringStackMark mark;
  return kind_of(rt_var_string_view(rt_var_string_of(name)));
}

// Steps through the open names in byte order. With "A" and "B" open, "" gives "A", "A" gives "B"
// and "B" gives "". The given name need not be open: "AA" also gives "B".
const Value* rt_dev_next_name(const Value* name) {
  const DeviceTable& t = state().table;
  const Value* text = rt_var_string_of(name);
  const std::string_view after = rt_var_string_view(text);
  auto next = std::upper_bound(t.index.begin(), t.index.end(), after, [&](std::string_view a, int32_t b) {
    return name_less(a, t.names[std::size_t(b)]);
  });
  // An empty name starts the walk at the very first entry, even one whose own name is empty.
  if (after.empty()) next = t.index.begin();
  if (next == t.index.end()) return rt_var_push_bytes(0, "");
  const std::string& found = t.names[std::size_t(*next)];
  return rt_var_push_bytes(found.size(), found.data());
}

// ---- principal and current ---------------------------------------------------------

void rt_dev_set_principal(DeviceRecord* dev) {
  // Current moves along with the principal, so a caller wanting another current device must set it
  // afterwards.
  state().principal = dev != nullptr ? dev : &g_no_device;
  state().current = state().principal;
}

void rt_dev_set_current(DeviceRecord* dev) { state().current = dev != nullptr ? dev : state().principal; }

DeviceRecord* rt_dev_principal() { return state().principal; }
DeviceRecord* rt_dev_current() { return state().current; }

// A null or zero flag leaves the current device as it is.
void rt_dev_use_principal(const int* flag) {
  if (flag == nullptr || *flag == 0) return;
  DeviceRecord* principal = rt_dev_principal();
  state().current = principal;
  if (principal->ops.use_echo_on != nullptr) principal->ops.use_echo_on(principal);
}

bool rt_dev_can_read(const DeviceRecord* dev) { return dev->ops.read_string != nullptr && dev->kind != dk_null; }

// One static list shared by all callers; it keeps what was last written to it.
DeviceParam* rt_dev_param_list() {
  static DeviceParam list[kMaxDeviceParams];
  return list;
}

// ---- the thunks ------------------------------------------------------------------------

const Value* rt_dev_read_string(const Value* max_length, const Value* timeout) {
  // A length of zero or less is answered without touching the device, and a timed read then
  // reports false.
  if (max_length != nullptr && integer_of(max_length) <= 0) {
    if (timeout != nullptr) rt_dev_set_test(false);
    return rt_var_push_bytes(0, "");
  }
  DeviceRecord* dev = rt_dev_current();
  if (dev->ops.read_string == nullptr) return rt_var_push_bytes(0, "");
  return dev->ops.read_string(dev, max_length, timeout);
}

const Value* rt_dev_read_char(const Value* timeout) {
  DeviceRecord* dev = rt_dev_current();
  return dev->ops.read_char != nullptr ? dev->ops.read_char(dev, timeout) : rt_var_push_int(-1);
}

void rt_dev_write_string(const Value* v) {
  DeviceRecord* dev = rt_dev_current();
  if (dev->ops.write_string == nullptr) return;
  // A number's text is released on return, so the device must use the bytes during the call.
  const StringStackMark mark;
  const Value* text = rt_var_string_of(v);
  const std::size_t length = rt_var_string_length(text);
  if (length != 0) dev->ops.write_string(dev, rt_var_string_bytes(text), length);
}

void rt_dev_write_newline() {
  if (current_ops().write_newline != nullptr) current_ops().write_newline(rt_dev_current());
}

void rt_dev_write_tab(const Value* column) {
  if (current_ops().write_tab != nullptr) current_ops().write_tab(rt_dev_current(), integer_of(column));
}

void rt_dev_write_char(const Value* code) {
  if (current_ops().write_char != nullptr) current_ops().write_char(rt_dev_current(), code);
}

void rt_dev_write_formfeed() {
  if (current_ops().write_formfeed != nullptr) current_ops().write_formfeed(rt_dev_current());
}

// Writes a newline only when the column is not 0; a device without get_x counts as already at the
// line start.
void rt_dev_finish_line() {
  const DeviceOps& ops = current_ops();
  if (ops.get_x == nullptr || ops.get_x(rt_dev_current()) == 0) return;
  rt_dev_write_newline();
}

const Value* rt_dev_get_x() {
  return push_integer(current_ops().get_x != nullptr ? current_ops().get_x(rt_dev_current()) : 0);
}

const Value* rt_dev_get_y() {
  return push_integer(current_ops().get_y != nullptr ? current_ops().get_y(rt_dev_current()) : 0);
}

const Value* rt_dev_get_key() {
  return current_ops().get_key != nullptr ? current_ops().get_key(rt_dev_current()) : rt_var_push_int(0);
}

const Value* rt_dev_get_za() {
  return current_ops().get_za != nullptr ? current_ops().get_za(rt_dev_current()) : rt_var_push_int(0);
}

const Value* rt_dev_get_zb() {
  return current_ops().get_zb != nullptr ? current_ops().get_zb(rt_dev_current()) : rt_var_push_int(0);
}

const Value* rt_dev_get_zeof() {
  return rt_var_push_int(current_ops().get_zeof != nullptr ? current_ops().get_zeof(rt_dev_current()) : 0);
}

const Value* rt_dev_name(const DeviceRecord* dev) {
  if (dev == nullptr) return rt_var_push_bytes(0, "");
  const std::string& name = name_of(dev);
  return rt_var_push_bytes(name.size(), name.data());
}

void rt_dev_set_device_var(const Value* v) {
  const StringStackMark mark;
  // The text is copied into the string before the mark releases it.
  state().device_var = rt_var_string_view(rt_var_string_of(v));
}

const Value* rt_dev_device_var() {
  const std::string& text = state().device_var;
  return rt_var_push_bytes(text.size(), text.data());
}

// The sign is tested after truncation toward zero: "-1" raises the error, while "-0.5" becomes 0
// and passes.
int64_t rt_dev_check_position(const Value* v) {
  const int64_t position = integer_of(v);
  if (position < 0) rt_raise_mcode(43, ek_illegal_value, kModule, kLinePosition);
  return position;
}

}  // namespace kovra
