#include "engine/runtime/zdll/rt_zdll.h"

#include <cctype>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/runtime/zdll/kovra_zdll.h"
#include "engine/runtime/zdll/rt_zdll_api.h"
#include "engine/runtime/zdll/rt_zdll_library.h"
#include "engine/runtime/zdll/rt_zdll_value.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_zdll";
constexpr std::size_t kMaxNameBytes = 259;
constexpr char kExport[] = "ZDLL";

enum ZdllLine : int {
  zl_load_long_name = 343,
  zl_load_failed = 382,
  zl_load_no_export = 388,
  zl_load_arguments = 395,
  zl_unload_long_name = 424,
  zl_unload_arguments = 450,
  zl_call_arguments = 460,
  zl_call_long_name = 465,
  zl_call_load_failed = 482,
  zl_call_no_export = 492,
  zl_temporary_load_failed = 515,
  zl_temporary_no_export = 522,
  zl_unknown_word = 543,
  zl_no_function = 570,
  zl_function_failed = 590,
};

// One library named in LOAD; the most recent first. Names match without regard to
// case, so when two files differ only in case the first one loaded serves both names.
struct LoadedDll {
  std::string name;
  LibraryRef library;  // null while a load has failed
  kovra_zdll_export entry = nullptr;
  const kovra_zdll_function_row* table = nullptr;
};

std::list<LoadedDll> g_loaded;
int32_t g_last_call_code = 0;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && std::toupper(x) != std::toupper(y)) return false;
  }
  return true;
}

std::list<LoadedDll>::iterator find_loaded(std::string_view name) {
  for (auto it = g_loaded.begin(); it != g_loaded.end(); ++it)
    if (same_name(it->name, name)) return it;
  return g_loaded.end();
}

bool word_is(const Value* word, std::string_view expected) { return same_name(rt_var_string_view(word), expected); }

// The string form of a library name; FUNCTION at `line` beyond 259 bytes.
std::string library_name(const Value* v, int line) {
  const Value* text = rt_var_string_of(v);
  if (rt_var_string_length(text) > kMaxNameBytes) rt_raise_kind(ek_function, kModule, line, text);
  return std::string(rt_var_string_view(text));
}

[[noreturn]] void raise_load(int line, const std::string& name) {
  rt_raise_kind(ek_library_load, kModule, line, rt_var_push_bytes(name.size(), name.data()));
}

// The function table of a loaded library through its ZDLL export, called behind the
// fault guard; false when the export is missing or faulted.
bool read_table(const LibraryRef& library, kovra_zdll_export& entry, const kovra_zdll_function_row*& table) {
  if (entry == nullptr) entry = reinterpret_cast<kovra_zdll_export>(rt_zdll_symbol(library, kExport));
  if (entry == nullptr) return false;
  if (table != nullptr) return true;
  const kovra_zdll_export call_entry = entry;
  auto call = [&table, call_entry] { table = call_entry(); };
  if (rt_zdll_guarded(call)) return true;
  entry = nullptr;
  table = nullptr;
  return false;
}

// The library as a listed entry has it: loaded again when its load had failed, its
// table read; LIBRARY LOAD at the given lines, a library that has no table freed.
void prepare(LoadedDll& dll, int load_line, int export_line) {
  if (dll.library == nullptr) {
    dll.library = rt_zdll_load_library(rt_zdll_library_file(dll.name));
    if (dll.library == nullptr) raise_load(load_line, dll.name);
  }
  if (!read_table(dll.library, dll.entry, dll.table)) {
    // A missing export keeps the library as LOAD found it; a faulting one is let go.
    if (rt_zdll_symbol(dll.library, kExport) != nullptr) dll.library.reset();
    raise_load(export_line, dll.name);
  }
}

struct CallFunction {
  kovra_zdll_function fn;
  const kovra_zdll_api* api;
  kovra_value* result;
  int32_t count;
  const kovra_value* const* args;
  int32_t code;
  void operator()() { code = fn(api, result, count, args); }
};

// Calls the named function of a table with the arguments after the function's name.
const Value* call_function(const LibraryRef& library, const kovra_zdll_function_row* table, const Value* name,
                           int count, const Value* const* args) {
  const Value* fn_name = rt_var_string_of(name);
  kovra_zdll_function fn = nullptr;
  for (const kovra_zdll_function_row* row = table; row != nullptr && row->entry != nullptr; ++row) {
    if (row->name != nullptr && rt_var_string_view(fn_name) == row->name) {
      fn = row->entry;
      break;
    }
  }
  if (fn == nullptr) rt_raise_kind(ek_function, kModule, zl_no_function, fn_name);
  const LibraryRef held = library;  // an UNLOAD during the call waits for its end
  auto result = std::make_unique<kovra_value>();
  rt_zdll_value_empty(result.get());
  CallFunction call{fn, rt_zdll_api(), result.get(), count - 3,
                    reinterpret_cast<const kovra_value* const*>(args + 3), 0};
  if (rt_zdll_guarded(call)) {
    g_last_call_code = call.code;
  } else {
    call.code = 1;
    g_last_call_code = -1;
  }
  if (call.code != 0 || !rt_zdll_value_valid(result.get())) rt_raise_kind(ek_function, kModule, zl_function_failed);
  return rt_zdll_push_value(result.get());
}

const Value* load(int count, const Value* const* args) {
  if (count != 2) rt_raise_kind(ek_function, kModule, zl_load_arguments);
  const std::string name = library_name(args[1], zl_load_long_name);
  auto it = find_loaded(name);
  if (it != g_loaded.end() && it->library != nullptr) return rt_var_push_bytes(0, nullptr);
  if (it == g_loaded.end()) {
    g_loaded.push_front(LoadedDll{name, nullptr, nullptr, nullptr});
    it = g_loaded.begin();
  }
  it->entry = nullptr;
  it->table = nullptr;
  prepare(*it, zl_load_failed, zl_load_no_export);
  return rt_var_push_bytes(0, nullptr);
}

const Value* unload(int count, const Value* const* args) {
  if (count == 1) {
    rt_zdll_unload_all();
  } else if (count == 2) {
    const auto it = find_loaded(library_name(args[1], zl_unload_long_name));
    if (it != g_loaded.end()) g_loaded.erase(it);
  } else {
    rt_raise_kind(ek_function, kModule, zl_unload_arguments);
  }
  return rt_var_push_bytes(0, nullptr);
}

const Value* call(int count, const Value* const* args) {
  if (count < 3) rt_raise_kind(ek_function, kModule, zl_call_arguments);
  const std::string name = library_name(args[1], zl_call_long_name);
  const auto it = find_loaded(name);
  if (it != g_loaded.end()) {
    prepare(*it, zl_call_load_failed, zl_call_no_export);
    // Held here too: the entry may be unloaded while its function runs.
    const LibraryRef library = it->library;
    return call_function(library, it->table, args[2], count, args);
  }
  // Not listed: loaded for this call alone.
  const LibraryRef library = rt_zdll_load_library(rt_zdll_library_file(name));
  if (library == nullptr) raise_load(zl_temporary_load_failed, name);
  kovra_zdll_export entry = nullptr;
  const kovra_zdll_function_row* table = nullptr;
  if (!read_table(library, entry, table)) raise_load(zl_temporary_no_export, name);
  return call_function(library, table, args[2], count, args);
}

}  // namespace

const Value* rt_zdll_function(int count, const Value* const* args) {
  const Value* word = rt_var_string_of(args[0]);
  if (word_is(word, "LOAD")) return load(count, args);
  if (word_is(word, "UNLOAD")) return unload(count, args);
  if (word_is(word, "CALL")) return call(count, args);
  rt_raise_kind(ek_function, kModule, zl_unknown_word, word);
}

int32_t rt_zdll_last_call_code() { return g_last_call_code; }

void rt_zdll_unload_all() { g_loaded.clear(); }

}  // namespace kovra
