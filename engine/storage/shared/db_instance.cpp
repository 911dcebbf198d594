#include "engine/storage/shared/db_instance.h"

#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/base/db_util_ini.h"
#include "platform/folders.h"

namespace kovra {

namespace {
constexpr size_t kInstanceNameLimit = 31;

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
}  // namespace

std::string util_clean_instance_name(std::string_view value) {
  std::string name(value.substr(0, kInstanceNameLimit));
  for (char& c : name)
    if (!ascii_alnum(c)) c = 'M';
  return name;
}

const std::string& util_instance_name() {
  static const std::string name = [] {
    std::string value;
    util_ini_value(platform_install_folder() + "kovra.ini", "Server", "InstallName", value);
    if (value.empty()) catalogue_throw_unlogged(1, {});
    return util_clean_instance_name(value);
  }();
  return name;
}

}  // namespace kovra
