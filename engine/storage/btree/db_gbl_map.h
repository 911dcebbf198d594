// Which database a global lives in: the %SYS, TEMP and routine-global rules.
#pragma once

namespace kovra {

struct RefRecord;
struct Value;

// Sets the reference's namespace by the global's name: a name beginning with "%" goes
// to "%SYS" and one beginning with "mtemp" to "TEMP", whatever namespace it names;
// ROUTINE, rINC, rMAC and rOBJ with a first subscript beginning with "%" go to "%SYS";
// an empty given namespace becomes the current one, and so does a missing one when
// `fill_current` is set. NAME (module "db_gbl_map") for an empty name. The namespace
// values set are static or pushed on the StringStack. True when it set the current
// namespace.
bool db_gbl_map_database(RefRecord& ref, bool fill_current);

// Whether a reference to the global (given without a namespace) maps by its name and the
// current namespace alone, whatever its subscripts (not a routine global).
bool db_gbl_map_by_name(const Value* name);

}  // namespace kovra
