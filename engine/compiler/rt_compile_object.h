// A routine's source lines made into its compiled object: every line compiled in
// routine mode, each error handed to the caller's listing, and, when no error but SYNTAX
// occurred, the RoutineObject with its labels sorted, its stamp and its checksum.
// Lines with a syntax error are kept as lines that raise it when they are reached.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/rt_error.h"

namespace kovra {

// While it lives, errors neither reach $ECODE and the levels' error items nor carry an
// M place; both switches come back as they were, also when an error passes. The
// routine compiler runs under it, and so do $VIEW and the debugger when they compile.
class CompileErrorScope {
 public:
  CompileErrorScope();
  ~CompileErrorScope();
  CompileErrorScope(const CompileErrorScope&) = delete;
  CompileErrorScope& operator=(const CompileErrorScope&) = delete;

 private:
  bool ecode_recording_;
  bool place_recording_;
};

// Lists one error of a compile, as it happens: `offset` counts lines from the routine's
// first line (0); the object-size error has offset 0 and no text.
using CompileErrorListing = void (*)(int offset, int kind, std::string_view line_text, std::string_view routine);

// Compiles the routine whose line n (from 1) is lines[n - 1], each error given to `list`.
// Returns 0 with the object in `object`; otherwise `object` is empty and the result
// counts the lines whose errors prevented it: 1 for an object over 32,767 bytes, the
// count of errors plus 1 when compiling stopped at MAXOBJCODE. A routine that does not
// exist at all is the caller's to list (NOROUTINE); no lines make an object of the end
// record alone. Ctrl-C (INTERRUPT) ends the compile and passes.
int rt_compile_object(std::string_view routine, std::span<const std::string> lines, std::vector<uint8_t>& object,
                      CompileErrorListing list);

}  // namespace kovra
