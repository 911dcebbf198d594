#include "engine/runtime/vars/rt_zwrite.h"

#include <string>
#include <string_view>

#include "engine/devices/rt_dev.h"
#include "engine/functions/kvr_f_reference_text.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/vars/rt_ref_descendant.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_zwrite";
constexpr int kNotAVariableLine = 47;

void write_bytes(std::string_view text) { rt_dev_write_string(rt_var_push_bytes(text.size(), text.data())); }

// text=value on a line of its own; nothing for a node that another process has just
// removed.
void write_node(const Value* text, const Value* value) {
  if (value == nullptr) return;
  rt_dev_finish_line();
  rt_dev_write_string(text);
  write_bytes("=");
  const bool quoted = rt_var_is_string(value);
  if (quoted) write_bytes("\"");
  rt_dev_write_string(value);
  if (quoted) write_bytes("\"");
  rt_dev_write_newline();
}

}  // namespace

void rt_zwrite_command(const Value* v) {
  if (v == nullptr || rt_var_kind(v) != vk_ref) rt_raise_kind(ek_command, kModule, kNotAVariableLine, v);
  const RefRecord& ref = *rt_var_ref(v);
  if (ref.ref_kind != rk_local && ref.ref_kind != rk_global) rt_raise_kind(ek_command, kModule, kNotAVariableLine, v);
  // The dispatch makes the subscripts canonic in the record it is given and completes a
  // global's namespace there: the texts show the canonic subscripts and the namespace
  // as written, and every later access gets a fresh copy.
  const Value* nspace = ref.nspace;
  const int data = rt_var_int32(rt_var_int_of(kvr_runtime_util_data(v)));
  RefRecord written = ref;
  written.nspace = nspace;
  const auto fresh = [&written] { return rt_var_push_copy(rt_var_at(&written)); };
  if (data % 2 != 0) {
    const StringStackMark mark;
    write_node(kvr_f_reference_text(written, nullptr), kvr_runtime_util_get_defined(fresh(), true));
  }
  if (data < 10) return;
  db_wait_checks();
  const NakedSave quiet;
  // Each step starts from the text of the node last written; the StringStack is cut
  // back after every node.
  std::string position;
  for (;;) {
    const StringStackMark mark;
    const Value* from =
        position.empty() ? fresh() : rt_linear_parse_ref(rt_var_push_bytes(position.size(), position.data()));
    const Value* next = kvr_runtime_util_query(from, nullptr);
    if (rt_var_string_length(next) == 0) return;
    Value* node = rt_linear_parse_ref(next);
    // The test completes the namespaces in both records, with texts that go with the
    // mark: the reference is copied afresh for every node.
    RefRecord top = written;
    if (!rt_linear_ref_is_descendant(top, *rt_var_ref(node))) return;
    position.assign(rt_var_string_view(next));
    write_node(next, kvr_runtime_util_get_defined(node, true));
    db_wait_checks();
  }
}

}  // namespace kovra
