// libkovrapc.so: the exported entry points over the library's static state.
#include <cerrno>
#include <string>

#include "tools/admin/admin_settings.h"
#include "tools/admin/pc_exports.h"
#include "tools/admin/pc_object.h"
#include "tools/admin/pc_statistics.h"
#include "platform/folders.h"

namespace kovra {

namespace {

// The state that the exported calls share. `object` stays zeroed until Open succeeds, and Collect
// takes a zero total length as not opened.
struct PcState {
  std::string instance;  // kept once read
  PcObject object{};
  PcStatistics statistics;
};

// Made on the first call. The function's address also serves to find the library's own file and
// folder, so it has to stay a function of this library.
PcState& pc_state() {
  static PcState state;
  return state;
}

// Where kovra.ini and kovrapc.ini are: KOVRA_HOME, else this library's own folder.
std::string pc_folder() { return platform_module_install_folder(reinterpret_cast<const void*>(&pc_state)); }

// An empty name is not kept: the next Collect reads the setting again. Once a name is found, later
// changes to the setting go unnoticed until the library is loaded anew.
const std::string& pc_instance_name() {
  PcState& s = pc_state();
  if (s.instance.empty()) s.instance = admin_instance_name(pc_folder());
  return s.instance;
}

// A decimal integer of 32 bits, nothing else.
bool pc_decimal(const std::string& text, uint32_t& number) {
  // Ten digits are enough for 4294967295, and they keep the 64-bit sum from overflowing;
  // 4294967296 passes here and is refused by the range check below. Leading zeros count towards
  // the ten.
  if (text.empty() || text.size() > 10) return false;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > UINT32_MAX) return false;
  number = uint32_t(n);
  return true;
}

// Keeps a missing value (2) apart from a malformed one (13); `number` is set only when the result
// is 0.
uint32_t pc_read_index(const std::string& ini, const char* key, uint32_t& number) {
  std::string value;
  if (!util_ini_value(ini, kPcSection, key, value)) return kPcNotFound;
  return pc_decimal(value, number) ? 0 : kPcInvalidData;
}

}  // namespace

}  // namespace kovra

using namespace kovra;

extern "C" {

__attribute__((visibility("default"))) uint32_t Open(const wchar_t*) {
  const std::string ini = pc_folder() + kPcSettingsFile;
  uint32_t first_counter = 0;
  uint32_t first_help = 0;
  // Both indices are read before the object is touched, so a failed Open leaves an object filled
  // earlier as it was.
  if (const uint32_t status = pc_read_index(ini, "First Counter", first_counter); status != 0) return status;
  if (const uint32_t status = pc_read_index(ini, "First Help", first_help); status != 0) return status;
  pc_object_fill(pc_state().object, first_counter, first_help);
  return 0;
}

__attribute__((visibility("default"))) uint32_t Collect(const wchar_t*, void** data, uint32_t* bytes,
                                                        uint32_t* objects) {
  PcState& s = pc_state();
  const uint32_t total = s.object.header.total_byte_length;
  if (total == 0) {  // not opened: no object to hand out
    *bytes = 0;
    *objects = 0;
    return 0;
  }
  // Checked before anything is written: on this return *data has not moved and the buffer is
  // untouched, so the caller can try again with a larger one.
  if (*bytes < total) {
    *bytes = 0;
    *objects = 0;
    return kPcMoreData;
  }
  int32_t values[stat_counter_count];
  // Without a running service the values come back as zeros and the object is still handed out
  // with status 0; a host cannot tell this from an idle instance by the status.
  pc_statistics_read(s.statistics, pc_instance_name(), values);
  pc_object_write(s.object, values, static_cast<unsigned char*>(*data));
  *data = static_cast<unsigned char*>(*data) + total;
  *bytes = total;
  *objects = 1;
  return 0;
}

// Lets go of the block but keeps the object and the instance name, so a Collect after Close still
// works and attaches again.
__attribute__((visibility("default"))) uint32_t Close() {
  pc_statistics_detach(pc_state().statistics);
  return 0;
}

// First Counter and First Help are not written here but by perf_host_install; until they are
// there, Open returns 2.
__attribute__((visibility("default"))) uint32_t DllRegisterServer() {
  const std::string library = platform_module_path(reinterpret_cast<const void*>(&pc_state));
  const int error = admin_ini_set_values(pc_folder() + kPcSettingsFile, kPcSection,
                                         {{"Library", library}, {"Open", "Open"}, {"Close", "Close"},
                                          {"Collect", "Collect"}});
  return uint32_t(error);
}

__attribute__((visibility("default"))) uint32_t DllUnregisterServer() {
  admin_ini_remove_section(pc_folder() + kPcSettingsFile, kPcSection);
  return 0;
}

}  // extern "C"
