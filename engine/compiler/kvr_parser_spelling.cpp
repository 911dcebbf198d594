/*
 * Turns an opcode back into source text by asking three tables in a fixed order: the intrinsics,
 * the SET targets, then the short list kept here. The first non-empty answer wins, and a code
 * found in none gives an empty string.
 */
#include "engine/compiler/kvr_parser_spelling.h"

#include "engine/compiler/kvr_parser_commands.h"
#include "engine/compiler/kvr_parser_intrinsic.h"
#include "engine/core/kvr_opcodes.h"

namespace kovra {

namespace {

// An extended of -1 marks a code that stands alone.
struct OtherSpelling {
  const char* spelling;
  int main;
  int extended;
};

constexpr int kPrefix = kvr_op_byte(Opcode::op_prefix);
constexpr int ext(OpcodeExt op) { return static_cast<int>(op); }

// The commands and operators whose codes the function and SET tables do not hold.
constexpr OtherSpelling kOtherSpellings[] = {
    {"BREAK", kPrefix, ext(OpcodeExt::op_break)},
    {"BREAK", kPrefix, ext(OpcodeExt::op_break_args)},
    {"VIEW", kPrefix, ext(OpcodeExt::op_view)},
    {"JOB", kvr_op_byte(Opcode::op_job), -1},
    {"TSTART, TCOMMIT, TROLLBACK or TRESTART with arguments", kvr_op_byte(Opcode::op_tx_args), -1},
    {"?", kvr_op_byte(Opcode::op_match), -1},
    {"'?", kvr_op_byte(Opcode::op_not_match), -1},
};

}  // namespace

std::string kvr_parser_opcode_spelling(int main, int extended) {
  if (std::string spelling = kvr_parser_intrinsic_spelling(main, extended); !spelling.empty()) return spelling;
  // The SET lookup takes only the main code, so a prefixed code skips it rather than be matched
  // without its second half.
  if (extended < 0)
    if (std::string spelling = kvr_parser_set_target_spelling(main); !spelling.empty()) return spelling;
  for (const OtherSpelling& other : kOtherSpellings)
    if (other.main == main && other.extended == extended) return other.spelling;
  return {};
}

}  // namespace kovra
