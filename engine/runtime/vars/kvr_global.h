// The global access layer: the one road from the interpreter to the global B-trees.
// Each operation checks the subscripts, sets the naked indicator, maps the global to
// its database, and runs the B-tree operation in a storage section (the tree's stripe,
// or mutex_cache), appending the journal record of a change before it lets the lock go.
// References are global RefRecords whose subscripts are canonic already; the mapping
// fills in their namespace. Results are pushed on the StringStack.
#pragma once

#include "engine/core/rt_var.h"
#include "engine/core/kvr_variable_op.h"

namespace kovra {

// The node's value, or null when the global or the node has none.
const Value* kvr_global_get(RefRecord& ref);
// The same, an absent value given as null with `null_when_absent`, else as the empty
// string ($GET).
const Value* kvr_global_get_defined(RefRecord& ref, bool null_when_absent);
// 0, 1, 10 or 11 as an integer Value.
const Value* kvr_global_data(RefRecord& ref);
// The next (direction null or 1) or previous (-1) subscript at the reference's last
// level, or the empty string. FUNCTION for another direction or no subscripts.
const Value* kvr_global_order(RefRecord& ref, const Value* direction);
// The text of the next or previous node, naming the namespace only when the reference
// named one; the empty string at the end.
const Value* kvr_global_query(RefRecord& ref, const Value* direction);

// Stores a string or number; a global that does not exist yet is created, and removed
// again when the SET fails.
void kvr_global_set(RefRecord& ref, const Value* value);
// The node's value (none: 0) plus the increment (null: 1), stored and returned.
const Value* kvr_global_increment(RefRecord& ref, const Value* increment);
// SET $BIT, the position an int32 checked to lie in 1..262104: the node's new bit string
// from its old value (none when it has none), stored and journaled so that a rollback
// gives the old value back exactly.
void kvr_global_set_bit(RefRecord& ref, const Value* position, const Value* bit);

// The three KILL forms: the node and its descendants, its value only, its descendants
// only.
void kvr_global_kill(RefRecord& ref);
void kvr_global_kvalue(RefRecord& ref);
void kvr_global_ksubscripts(RefRecord& ref);

// The reference dispatch's entry for globals: vo_get gives the value or
// null; `a` is the direction, value or increment, `a` and `b` the bit position and bit.
const Value* kvr_global_access(VariableOp op, RefRecord& ref, const Value* a, const Value* b);

}  // namespace kovra
