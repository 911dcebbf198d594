/*
 * Builds the texts that identify the system, partly from constants and partly from the host, the
 * processor and the instance name. The full version text and its numbered items draw on the same
 * constants, so a change to one shows in both.
 */
#include "engine/functions/kvr_f_version.h"

#include <string>

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_instance.h"
#include "platform/host.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_f_utils";
constexpr int kItemLine = 1460;

constexpr const char* kProduct = "Kovra";
constexpr const char* kSystem = "Linux";
constexpr const char* kWordSize = "64";
constexpr const char* kVersion = "1.32";
constexpr const char* kBuildKind = "release";
constexpr const char* kSystemCode = "52";

// The static is filled on the first call and then kept, so the platform is asked once and later
// calls share the reference.
const std::string& processor() {
  static const std::string machine = platform_machine();
  return machine;
}

const Value* push(const std::string& text) { return rt_var_push_bytes(text.size(), text.data()); }

}  // namespace

const Value* kvr_f_system() {
  return push(std::string(kSystemCode) + "," + platform_host_name() + "," + util_instance_name());
}

const Value* kvr_f_zversion() {
  return push(std::string(kProduct) + " for " + kSystem + " " + processor() + " " + kWordSize + " bit " + kVersion + " " +
              kBuildKind + " build");
}

const Value* kvr_f_zversion_item(const Value* n) {
  int32_t item;
  {
    // This block ends before the switch pushes its result, so the mark covers just the conversion
    // of the argument.
    const StringStackMark mark;
    item = rt_var_int32(rt_var_int_of(n));
  }
  switch (item) {
    case 0: return rt_var_push_cstr(kVersion);
    case 1: return rt_var_push_cstr(kProduct);
    case 2: return rt_var_push_cstr(kSystem);
    case 3: return rt_var_push_cstr(kWordSize);
    case 4: return rt_var_push_cstr(kBuildKind);
    case 5: return push(processor());
    default: rt_raise_kind(ek_function, kModule, kItemLine, n);
  }
}

}  // namespace kovra
