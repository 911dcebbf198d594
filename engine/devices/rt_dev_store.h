// The string-store device "|STORE|reference": the sibling nodes of a subscripted local
// or global variable as a device. Output is appended to the current node (at most
// 32767 bytes a node, a line a node in line mode) and goes on in the next sibling;
// input is read back from the nodes in the same order.
#pragma once

#include <cstdint>

#include "engine/core/kvr_upcall.h"
#include "engine/core/kvr_variable_op.h"
#include "engine/devices/rt_dev.h"

namespace kovra {

// OPEN of a "|STORE|" name with the parameter list the interpreter filled: the new
// record, or null when the text is no subscripted local or global reference. An error
// of the parser or of the variable access frees the record and goes on.
DeviceRecord* rt_dev_store_open(const Value* name, int count, int64_t timeout_ms);

// The variable operations the device works with, on the node a reference names: the value
// as $GET gives it (vo_get_defined), SET of the value (vo_set), the next sibling
// (vo_order) and $DATA (vo_data); the naked indicator stays as M code had it. The runtime
// installs its reference dispatch at its start; until then every operation raises
// UNIMPLEMENTED.
extern Upcall<const Value*(VariableOp op, const Value* ref, const Value* value)> rt_dev_store_variable;

}  // namespace kovra
