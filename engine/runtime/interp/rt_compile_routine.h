// Compiling a stored routine: its source lines ^ROUTINE(name, n), n = 1, 2, ... of the
// current namespace, become its object at ^rOBJ(name) of its database ("%" routines go
// to %SYS's), stored through the routine cache. The lines' errors are listed on the
// current device and leave the process's error state ($ZERROR, $ECODE, the error count)
// and its naked indicator as they were.
#pragma once

#include <string_view>
#include "engine/core/rt_var.h"
#include "engine/core/kvr_variable_op.h"

namespace kovra {

// 0 when the object was stored; otherwise the count of lines whose errors prevented it
// (1 for a routine without source or an object over 32,767 bytes). A routine without
// source loses its object; one whose source does not compile keeps the object it had.
// NAME for a name that is no routine name (a "%" or a letter, then letters and digits,
// at most 31 in all). A request to end the process passes through with nothing stored.
int rt_compile_routine(const Value* routine);

// A routine whose object in ^rOBJ of namespace `nspace` (its database at `database`) was
// stored by an earlier build, compiled again from its source in that namespace's ^ROUTINE
// and stored there through the routine cache while ^rOBJ still holds the old object (a
// process that met it at the same time may have stored first). Nothing is listed and no
// routine slot is touched: the loader that asks fetches again and fills its slot itself.
// False, with ^rOBJ as it was, for a routine without source or whose source does not
// compile.
bool rt_compile_routine_again(std::string_view nspace, int database, std::string_view routine);

// How the routine globals are read and set: the runtime's global access.
struct RoutineGlobalsAccess {
  const Value* (*access)(VariableOp op, RefRecord& ref, const Value* a, const Value* b);
};
// The access in use: the runtime's until a test installs its own to see the reads.
RoutineGlobalsAccess& rt_compile_globals_access();

// One entry of the error listing on the current device: " ERROR: +offset^ROUTINE text",
// a new line, then the kind's mnemonic in angle brackets and a new line. `offset` counts
// lines from the routine's first line (0). The listing of rt_compile_object's compiles.
void rt_compile_print_error(int offset, int kind, std::string_view line_text, std::string_view routine);

}  // namespace kovra
