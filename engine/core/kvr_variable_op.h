// The variable operations the reference dispatch hands to a kind's layer (globals,
// structured system variables).
#pragma once

namespace kovra {

enum VariableOp : int {
  vo_get,
  vo_get_defined,  // $GET: like vo_get, for the structured variables that tell them apart
  vo_data,
  vo_order,
  vo_query,
  vo_set,
  vo_set_bit,
  vo_increment,
  vo_kill,
  vo_kvalue,
  vo_ksubscripts,
};

}  // namespace kovra
