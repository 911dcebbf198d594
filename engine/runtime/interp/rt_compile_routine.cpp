#include "engine/runtime/interp/rt_compile_routine.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/kvr_parser_chars.h"
#include "engine/compiler/rt_compile_object.h"
#include "engine/devices/rt_dev.h"
#include "engine/runtime/vars/kvr_global.h"
#include "engine/runtime/vars/kvr_global_ref.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/routines/db_rou_mgr.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_compile";
constexpr int kLineBadName = 220;
constexpr int kLineNoDatabase = 221;
constexpr int kAnsiNamespace = 26;
constexpr std::string_view kSystemNamespace = "%SYS";
constexpr std::size_t kMaxListedText = 32767;

bool is_routine_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name.front() != '%' && !kvr_char_is(uint8_t(name.front()), cc_letter)) return false;
  for (const char ch : name.substr(1))
    if (!kvr_char_is(uint8_t(ch), cc_letter | cc_digit)) return false;
  return true;
}

void write_text(std::string_view text) {
  const StringStackMark mark;
  rt_dev_write_string(rt_var_push_bytes(std::min(text.size(), kMaxListedText), text.data()));
}

// The namespace whose database keeps the object, and that database's index.
struct Target {
  const Value* nspace;
  int database;
};

Target target_of(std::string_view name) {
  if (name.front() == '%') {
    const Value* sys = rt_var_push_bytes(kSystemNamespace.size(), kSystemNamespace.data());
    const int database = db_config_namespace_index(sys);
    if (database < 0) rt_raise_mcode(kAnsiNamespace, ek_namespace, kModule, kLineNoDatabase, sys);
    return {sys, database};
  }
  const ProcessContext& context = rt_name_utils_context();
  const Value* current = rt_var_push_bytes(context.namespace_length, context.namespace_name);
  const int database = db_config_namespace_index(nullptr);
  if (database < 0) rt_raise_mcode(kAnsiNamespace, ek_namespace, kModule, kLineNoDatabase, current);
  return {current, database};
}

// The routine globals go through the reference dispatch as M code's references do;
// ^ROUTINE of `source`, null for the current namespace (the database mapping sends "%"
// routines' to %SYS).
const Value* access(VariableOp op, RefRecord& ref) { return rt_compile_globals_access().access(op, ref, nullptr, nullptr); }

bool has_source(const Value* source, const Value* routine) {
  const StringStackMark mark;
  return rt_var_integer(access(vo_data, kvr_global_ref(source, "ROUTINE", {routine}))) != 0;
}

std::vector<std::string> read_source(const Value* source, const Value* routine) {
  std::vector<std::string> lines;
  for (int32_t n = 1;; ++n) {
    const StringStackMark mark;
    const Value* line = access(vo_get, kvr_global_ref(source, "ROUTINE", {routine, rt_var_push_int(n)}));
    if (line == nullptr) return lines;
    lines.emplace_back(rt_var_string_view(rt_var_string_of(line)));
  }
}

// KILL of ^rOBJ(name): the storage layer drops the routine from the cache and the slots.
void remove_object(const Target& target, const Value* routine) {
  const StringStackMark mark;
  access(vo_kill, kvr_global_ref(target.nspace, "rOBJ", {routine}));
}

void list_nothing(int, int, std::string_view, std::string_view) {}

// The source, which exists, compiled into `object` with its errors given to `list`; 0,
// or the count rt_compile_object gives.
int compile_source(const Value* source, const Value* subscript, const std::string& name, std::vector<uint8_t>& object,
                   CompileErrorListing list) {
  const std::vector<std::string> lines = read_source(source, subscript);
  int failed = 0;
  {
    // The lines' errors are listed, not the process's: $ZERROR, the place and the error
    // count stay as they were.
    ErrorState saved;
    rt_error_state_save(saved);
    try {
      failed = rt_compile_object(name, lines, object, list);
    } catch (const mexception& e) {
      // An error that ends the compile (Ctrl-C) is the caller's, recorded as any other.
      rt_error_state_restore(saved);
      rt_raise_kind(e.kind, e.module, e.line);
    }
    rt_error_state_restore(saved);
  }
  return failed;
}

}  // namespace

RoutineGlobalsAccess& rt_compile_globals_access() {
  static RoutineGlobalsAccess installed{kvr_global_access};
  return installed;
}

void rt_compile_print_error(int offset, int kind, std::string_view line_text, std::string_view routine) {
  std::string head = " ERROR: +" + std::to_string(offset) + "^";
  head.append(routine);
  head += ' ';
  write_text(head);
  write_text(line_text);
  rt_dev_write_newline();
  write_text(rt_error_mnemonic(kind));
  rt_dev_write_newline();
}

// Only the line compile runs with the error switches off (rt_compile_object), and the
// error state is put back after it: an error that leaves the compile (a bad name, a
// failing database) is the caller's, recorded as any other so that its traps see it.
int rt_compile_routine(const Value* routine) {
  // Reading the source is the compiler's own business, not a reference of the user's.
  const NakedSave naked;
  const StringStackMark mark;
  const Value* subscript = rt_var_string_of(routine);
  const std::string name(rt_var_string_view(subscript));
  if (!is_routine_name(name)) rt_raise_kind(ek_name, kModule, kLineBadName, subscript);
  const Target target = target_of(name);

  if (!has_source(nullptr, subscript)) {
    rt_compile_print_error(0, ek_noroutine, {}, name);
    remove_object(target, subscript);
    return 1;
  }
  std::vector<uint8_t> object;
  const int failed = compile_source(nullptr, subscript, name, object, rt_compile_print_error);
  if (failed != 0) return failed;
  db_rou_store(target.database, name, object);
  kvr_runtime_util_drop_routine(target.nspace, subscript);
  return 0;
}

bool rt_compile_routine_again(std::string_view nspace, int database, std::string_view routine) {
  const NakedSave naked;
  const StringStackMark mark;
  const Value* subscript = rt_var_push_bytes(routine.size(), routine.data());
  const Target target{rt_var_push_bytes(nspace.size(), nspace.data()), database};
  if (!is_routine_name(std::string(routine)) || !has_source(target.nspace, subscript)) return false;
  std::vector<uint8_t> object;
  if (compile_source(target.nspace, subscript, std::string(routine), object, list_nothing) != 0) return false;
  // Two processes may meet the old object at once: the first store wins, and the other's
  // loader fetches that one.
  db_rou_store_over_older(target.database, routine, object);
  return true;
}

}  // namespace kovra
