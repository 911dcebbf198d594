#include "engine/runtime/interp/kvr_routine_loader.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/runtime/interp/kvr_bytecode_check.h"
#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/core/rt_compare.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/core/db_collation.h"
#include "engine/storage/base/db_crc32.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_process_context.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_runtime";
constexpr int kAnsiNamespace = 26;
// Place lines of the loader's errors.
constexpr int kLineNoRoutine = 6410;
constexpr int kLineKeptFree = 6411;
constexpr int kLineNamespace = 6412;
constexpr int kLineEdited = 6413;
constexpr int kLineNoZRoutine = 6414;

constexpr std::string_view kSystemNamespace = "%SYS";

// The store of a process that installed none: it holds no routine.
class NoRoutines final : public RoutineStore {
 public:
  std::span<const uint8_t> fetch(const NamespaceId&, std::string_view) override { return {}; }
  std::vector<std::string> names(const NamespaceId&, std::string_view) override { return {}; }
};

RoutineStore*& installed_store() {
  static RoutineStore* store = nullptr;
  return store;
}

// The string form of a Value, kept off the StringStack.
std::string text_of(const Value* v) {
  const StringStackMark mark;
  const Value* s = rt_var_string_of(v);
  return {rt_var_string_bytes(s), rt_var_string_length(s)};
}

// Only the first 31 characters of a name count.
std::string significant(std::string name) {
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  return name;
}

bool same_name(const CountedName& held, std::string_view name) {
  const std::string_view kept = rt_counted_name(held);
  return rt_compare_bytes(kept.data(), kept.size(), name.data(), name.size()) == 0;
}

void set_name(CountedName& to, std::string_view name) {
  to.length = uint16_t(std::min(name.size(), sizeof to.bytes));
  std::memcpy(to.bytes, name.data(), to.length);
}

uint32_t slot_crc(const RoutineSlot& slot) { return kvr_load_u32(slot.object + rh_checksum); }

// The name shows in $ZERROR after "*"; an empty one shows nothing.
[[noreturn]] void raise_with_text(int kind, int line, std::string_view text) {
  rt_raise_kind(kind, kModule, line, text.empty() ? nullptr : rt_var_push_bytes(text.size(), text.data()));
}

// The whole object judged: layout, operands, and the checksum its header records. The
// first fault, nothing for a sound object.
std::optional<BytecodeFault> fault_of(std::span<const uint8_t> object) {
  if (const std::optional<BytecodeFault> fault = kvr_bytecode_fault(object.data(), object.size())) return fault;
  const uint32_t crc = rt_crc32(object.data() + kRoutineHeaderSize, object.size() - kRoutineHeaderSize);
  if (crc != kvr_routine_header(object.data()).checksum) return bf_checksum;
  return std::nullopt;
}

// The same where an unsound object is an error: BYTECODE.
void judge(std::span<const uint8_t> object) {
  if (const std::optional<BytecodeFault> fault = fault_of(object)) rt_raise_kind(ek_bytecode, kModule, *fault);
}

// The slot holds this very object when its stamp (checksum, compile day and seconds) and
// length are the same; then it needs neither a copy nor another check.
bool same_stamp(const RoutineSlot& slot, std::span<const uint8_t> object) {
  if (object.size() != slot.object_length || object.size() < kRoutineHeaderSize) return false;
  const RoutineHeader held = kvr_routine_header(slot.object);
  const RoutineHeader given = kvr_routine_header(object.data());
  return held.checksum == given.checksum && held.compile_day == given.compile_day &&
         held.compile_seconds == given.compile_seconds;
}

void fill(RoutineSlot& slot, std::span<const uint8_t> object) {
  std::memcpy(slot.object, object.data(), object.size());
  slot.object_length = uint16_t(object.size());
}

// An empty namespace text stands for the current namespace; its database index is the
// process's. Any other is looked up; an unknown one raises M26. The answer views `name`
// or the process's record.
NamespaceId resolve(std::string_view name) {
  const ProcessContext& context = rt_name_utils_context();
  const std::string_view current(context.namespace_name, context.namespace_length);
  if (name.empty() || name == current)
    return {current, context.namespace_database >= 0 ? context.namespace_database : db_config_namespace_index(nullptr)};
  const StringStackMark mark;
  const Value* text = rt_var_push_bytes(name.size(), name.data());
  const int index = name.size() > kMaxNameLength ? -1 : db_config_namespace_index(text);
  if (index < 0) rt_raise_mcode(kAnsiNamespace, ek_namespace, kModule, kLineNamespace, text);
  return {name, index};
}

// An object of an earlier build's format, compiled again from its source where the store
// can: the store's new object then. Any other, or an old one without source, is returned
// as it came, and judging it raises BYTECODE.
std::span<const uint8_t> of_this_build(const NamespaceId& nspace, const std::string& routine,
                                       std::span<const uint8_t> object) {
  if (kvr_routine_format(object.data(), object.size()) != rf_older) return object;
  RoutineStore& store = kvr_routine_store();
  return store.compile_again(nspace, routine) ? store.fetch(nspace, routine) : object;
}

std::span<const uint8_t> fetch_runnable(const NamespaceId& nspace, const std::string& routine) {
  return of_this_build(nspace, routine, kvr_routine_store().fetch(nspace, routine));
}

// Refreshes a slot found holding the routine. When the store no longer gives a sound
// object the slot is dropped, and the slot current before stays current.
void refresh(RoutineSlot& slot, const NamespaceId& nspace, const std::string& routine, int32_t before) {
  InterpreterState& s = kvr_runtime_state();
  try {
    const std::optional<std::span<const uint8_t>> changed =
        kvr_routine_store().fetch_changed(nspace, routine, {slot.object, slot.object_length});
    if (!changed) return;
    if (changed->empty()) raise_with_text(ek_noroutine, kLineNoRoutine, routine);
    const std::span<const uint8_t> object = of_this_build(nspace, routine, *changed);
    if (same_stamp(slot, object)) return;
    judge(object);
    fill(slot, object);
  } catch (const mexception&) {
    slot.routine.length = 0;
    slot.nspace.length = 0;
    s.current_slot = before;
    throw;
  }
}

// A slot for a routine no slot holds.
void load_new(const NamespaceId& nspace, const std::string& routine) {
  const std::span<const uint8_t> object = fetch_runnable(nspace, routine);
  if (object.empty()) raise_with_text(ek_noroutine, kLineNoRoutine, routine);
  judge(object);
  RoutineSlot* slot = kvr_runtime_take_routine_slot();
  fill(*slot, object);
  set_name(slot->routine, routine);
  set_name(slot->nspace, nspace.name);
  InterpreterState& s = kvr_runtime_state();
  s.current_slot = int32_t(slot - s.slots);
}

// The current slot kept: the rules of a call within the routine that runs.
bool keeps_current(const std::optional<std::string>& routine, const std::optional<std::string>& nspace) {
  const RoutineSlot& slot = kvr_runtime_current_slot();
  if (routine && !same_name(slot.routine, *routine)) return false;
  if (!nspace) return slot.nspace.length != 0;
  return nspace->empty() || same_name(slot.nspace, *nspace);
}

bool holds_label(std::span<const uint8_t> object, const Value* label) {
  return kvr_routine_label_line(object.data(), label) >= 0;
}

}  // namespace

std::optional<std::span<const uint8_t>> RoutineStore::fetch_changed(const NamespaceId& nspace,
                                                                    std::string_view routine,
                                                                    std::span<const uint8_t>) {
  return fetch(nspace, routine);
}

bool RoutineStore::compile_again(const NamespaceId&, std::string_view) { return false; }

RoutineStore& kvr_routine_store() {
  static NoRoutines none;
  RoutineStore* store = installed_store();
  return store != nullptr ? *store : none;
}

RoutineStore* kvr_routine_store_install(RoutineStore* store) {
  RoutineStore* before = &kvr_routine_store();
  installed_store() = store;
  return before;
}

// ---- loading ---------------------------------------------------------------------------

uint32_t kvr_runtime_load_routine(const Value* routine, const Value* nspace, bool check, uint32_t expected_crc) {
  std::optional<std::string> name, space;
  if (routine != nullptr) name = significant(text_of(routine));
  if (name && name->empty()) {
    if (kvr_runtime_current_slot().routine.length == 0) raise_with_text(ek_noroutine, kLineKeptFree, "");
    return 0;
  }
  if (name && name->front() == '%') {
    space = std::string(kSystemNamespace);
  } else if (nspace != nullptr) {
    space = collation_upper(text_of(nspace));
  }

  InterpreterState& s = kvr_runtime_state();
  if (keeps_current(name, space)) {
    // A free slot holds nothing to run: it may keep a stale object.
    if (kvr_runtime_current_slot().routine.length == 0) raise_with_text(ek_noroutine, kLineKeptFree, name.value_or(""));
  } else {
    const NamespaceId id = resolve(space ? std::string_view(*space) : std::string_view());
    if (!name) raise_with_text(ek_noroutine, kLineNoRoutine, "");
    const int32_t before = s.current_slot;
    const StringStackMark mark;
    RoutineSlot* slot = kvr_runtime_find_routine_slot(rt_var_push_bytes(name->size(), name->data()),
                                                      rt_var_push_bytes(id.name.size(), id.name.data()));
    if (slot != nullptr) {
      refresh(*slot, id, *name, before);
    } else {
      load_new(id, *name);
    }
  }

  const RoutineSlot& current = kvr_runtime_current_slot();
  const uint32_t crc = slot_crc(current);
  if (check && crc != 0 && expected_crc != 0 && crc != expected_crc)
    raise_with_text(ek_edited, kLineEdited, rt_counted_name(current.routine));
  return crc;
}

std::vector<uint8_t> kvr_runtime_routine_object(std::string_view nspace, std::string_view routine) {
  const NamespaceId id = resolve(nspace);
  const std::span<const uint8_t> object = fetch_runnable(id, std::string(routine));
  // An absent or unsound object is only no answer: the error state stays as it was.
  if (object.empty() || fault_of(object)) return {};
  return {object.begin(), object.end()};
}

const Value* kvr_runtime_find_z_routine(const Value* prefix, const Value* label) {
  const std::string start = text_of(prefix);
  const NamespaceId sys = resolve(kSystemNamespace);
  RoutineStore& store = kvr_routine_store();
  std::optional<std::string> found;
  {
    const StringStackMark mark;
    const Value* wanted = rt_var_string_of(label);
    for (const std::string& name : store.names(sys, start)) {
      const std::span<const uint8_t> object = fetch_runnable(sys, name);
      if (object.empty()) continue;
      judge(object);
      if (holds_label(object, wanted)) {
        found = name;
        break;
      }
    }
  }
  if (!found) rt_raise_kind(ek_nozroutine, kModule, kLineNoZRoutine, label);
  return rt_var_push_bytes(found->size(), found->data());
}

}  // namespace kovra
