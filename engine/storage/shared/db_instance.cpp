/*
 * Settles on one instance name per process: the cleaned InstallName of kovra.ini, or a name built
 * from user and folder when that line is absent. The built name skips the cleaning, as its 21
 * characters at most are already letters and digits.
 */
#include "engine/storage/shared/db_instance.h"

#include <cstdint>

#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/base/db_md5.h"
#include "engine/storage/base/db_util_ini.h"
#include "platform/accounts.h"
#include "platform/file_io.h"
#include "platform/folders.h"

namespace kovra {

namespace {
constexpr size_t kUserPartLimit = 12;
constexpr size_t kFolderDigestBytes = 4;
}  // namespace

std::string util_default_instance_name(std::string_view user, std::string_view canonical_folder) {
  std::string name = "K";
  // The size includes the leading K, so the test admits 12 characters: at size 13 nothing more is
  // added.
  for (const char c : user)
    if (util_instance_name_char(c) && name.size() <= kUserPartLimit) name.push_back(c);
  Md5Context md5;
  md5_init(md5);
  md5_update(md5, canonical_folder.data(), canonical_folder.size());
  uint8_t digest[16];
  md5_final(md5, digest);
  constexpr char kHex[] = "0123456789ABCDEF";
  // High half first: a byte 0x3F gives "3F".
  for (size_t i = 0; i < kFolderDigestBytes; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 15]);
  }
  return name;
}

const std::string& util_instance_name() {
  // A throw leaves the static unset, so the next call reads kovra.ini again.
  static const std::string name = [] {
    const std::string ini = platform_install_folder() + "kovra.ini";
    if (!platform_file_exists(ini)) catalogue_throw_unlogged(1, {});
    std::string value;
    if (!util_ini_value(ini, "Server", "InstallName", value))
      return util_default_instance_name(platform_own_user_name(), platform_install_folder_canonical());
    if (value.empty()) catalogue_throw_unlogged(1, {});
    return util_clean_instance_name(value);
  }();
  return name;
}

}  // namespace kovra
