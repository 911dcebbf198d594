/*
 * Carries test values between tagged text and runtime values: make parses a tag into a pushed
 * value and show reads it back, while set_current_namespace overwrites the process context
 * directly.
 */
#include "tests/support/value_helpers.h"

#include <cstdlib>
#include <cstring>

#include "engine/storage/shared/db_name_context.h"

namespace kovra::test {

std::string show(const Value* v) {
  StringStackMark mark;
  const char* tag = "s:";
  switch (rt_var_kind(v)) {
    case vk_int32:
      tag = "i:";
      break;
    case vk_int64:
      tag = "I:";
      break;
    case vk_double:
      tag = "d:";
      break;
    default:
      break;
  }
  // The text is copied into a std::string before mark is destroyed.
  return tag + std::string(rt_var_string_view(rt_var_string_of(v)));
}

const Value* make(const std::string& written) {
  // Any second-character colon counts as a tag: "i:42" gives 42, but "a:b" becomes the string "b";
  // write "s:a:b" to keep it.
  const std::string body = written.size() >= 2 && written[1] == ':' ? written.substr(2) : written;
  switch (written.size() >= 2 && written[1] == ':' ? written[0] : 's') {
    case 'i':
      return rt_var_push_int(std::stoi(body));
    case 'I':
      return rt_var_push_int64(std::stoll(body));
    case 'd':
      return rt_var_push_double(std::strtod(body.c_str(), nullptr));  // tests run in the C locale
    default:
      return rt_var_push_bytes(body.size(), body.data());
  }
}

void set_current_namespace(const char* name) {
  ProcessContext& context = rt_name_utils_context();
  context.namespace_length = uint16_t(std::strlen(name));
  // No terminating null is copied, so namespace_length alone bounds the name.
  std::memcpy(context.namespace_name, name, context.namespace_length);
  context.namespace_database = -1;
}

}  // namespace kovra::test
