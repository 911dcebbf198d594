// The M source that compiles to an opcode, for messages that name what a line asked for.
#pragma once

#include <string>

namespace kovra {

// The function, special variable, command or operator that compiles to the opcode
// (`extended` the code after op_prefix, or -1): "$LENGTH", "SET $PIECE", "JOB", "?".
// Empty when no source form compiles to it.
std::string kvr_parser_opcode_spelling(int main, int extended);

}  // namespace kovra
