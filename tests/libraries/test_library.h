// What the test libraries share: values made and read through the interface's form,
// and the fault they stage (a write to a PROT_NONE page).
#pragma once

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "engine/runtime/zdll/kovra_zdll.h"

namespace ztest {

// A value of the interface's form that lives in the library.
struct Buffer {
  unsigned char bytes[KOVRA_ZDLL_RESULT_SIZE] = {};
  kovra_value* value() { return reinterpret_cast<kovra_value*>(bytes); }
};

inline void put_string(kovra_value* v, const std::string& text) {
  v->header = uint16_t(text.size());
  std::memcpy(v->body, text.data(), text.size());
}

inline std::string text_of(const kovra_zdll_api* api, const kovra_value* v) {
  Buffer b;
  api->to_string(v, b.value());
  return std::string(reinterpret_cast<const char*>(b.value()->body), b.value()->header);
}

// Sets an unsubscripted local of the calling M code to the text.
inline void set_local(const kovra_zdll_api* api, const char* name, const std::string& text) {
  Buffer b;
  put_string(b.value(), text);
  api->local_set(name, 0, nullptr, b.value());
}

// Touches a page no one may touch: SIGSEGV inside the library.
inline void fault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile char*>(page) = 1;
}

}  // namespace ztest
