/*
 * Cuts a configured name to its length limit, then replaces unfit characters in place: "my-db 1"
 * becomes "myMdbM1".
 */
#include "engine/storage/shared/db_instance.h"

namespace kovra {

namespace {
constexpr size_t kInstanceNameLimit = 31;
}  // namespace

bool util_instance_name_char(char c) {
  // Plain ASCII ranges, whatever the locale: a two-byte UTF-8 letter becomes "MM".
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string util_clean_instance_name(std::string_view value) {
  std::string name(value.substr(0, kInstanceNameLimit));
  for (char& c : name)
    if (!util_instance_name_char(c)) c = 'M';
  return name;
}

}  // namespace kovra
