// MERGE target=source: the source node and every node below it copied below the target
// node, the source's subscripts replaced by the target's, through the ordinary $GET,
// $QUERY and SET of the reference dispatch. Either side may be a local or a global; a
// global side is mapped to its database as SET maps it (% globals, % routines in %SYS).
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// Both references evaluated and naked resolved. COMMAND when either is no local or
// global reference, COMMAND (M19) when one lies on the other's path, SUBSCRIPT when a
// copied node would need more than 63 subscripts. Nodes copied before an error stay.
void rt_merge_command(const Value* target, const Value* source);

// 1 when the two references cannot overlap: different kinds, namespaces, variables, or
// a differing subscript within the shorter list; 0 when one lies on the other's path.
// Locals are compared as the variables they name once by-reference links are followed;
// globals by the databases their references reach (the namespace mapping).
int rt_merge_check_overlap(const RefRecord& target, const RefRecord& source);

}  // namespace kovra
