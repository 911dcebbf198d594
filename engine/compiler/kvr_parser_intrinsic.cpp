#include "engine/compiler/kvr_parser_intrinsic.h"

namespace kovra {

// No intrinsic function or special variable is compiled yet.
int kvr_parser_compile_intrinsic(ParserContext&) { return 0; }

}  // namespace kovra
