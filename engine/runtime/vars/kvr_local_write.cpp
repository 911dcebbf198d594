// The listing of every visible local node (argumentless WRITE and ZWRITE).
#include "engine/devices/rt_dev.h"
#include "engine/runtime/vars/kvr_local_internal.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

namespace {

void write_bytes(std::string_view text) { rt_dev_write_string(rt_var_push_bytes(text.size(), text.data())); }

// name(subscripts)=value: a string between quotes as it is, a number in canonic form.
void write_node(const KeyTreeNode* node, const Value* name) {
  const StringStackMark mark;
  rt_dev_write_string(rt_linear_format_ref(node, name));
  write_bytes("=");
  const Value* value = kvr_local_node_value(node);
  const bool quoted = rt_var_is_string(value);
  if (quoted) write_bytes("\"");
  rt_dev_write_string(value);
  if (quoted) write_bytes("\"");
  rt_dev_write_newline();
}

}  // namespace

void kvr_local_write_all() {
  bool first = true;
  kvr_local_each_name(nullptr, [&first](RefRecord& ref) {
    RefRecord renamed;
    const LocalPlace place = kvr_local_place(ref, -1, false, renamed);
    const Value* shown = place.ref == &ref ? nullptr : ref.name;
    const std::string_view name = rt_var_string_view(place.ref->name);
    const LocalVarsMemory& area = dynmem_local_area();
    const KeyTreeOrder& order = rt_linear_key_order();
    LinearKeyBuffer at;
    for (const KeyTreeNode* node = dynmem_tree_first_of_name(area, *place.root, name, order);
         node && order.names(rt_tree_key_name(node), name) == 0;
         node = dynmem_tree_next(area, *place.root, at.image(), order)) {
      if (first) rt_dev_finish_line();
      first = false;
      write_node(node, shown);
      // The walk goes on from a copy of the key: the node need not outlive the checks.
      rt_linear_rename_key(node, rt_tree_key_name(node), at.image());
      db_wait_checks();
    }
  });
}

}  // namespace kovra
