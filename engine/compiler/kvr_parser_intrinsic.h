// Intrinsic functions and special variables: the atoms that begin with a single "$".
#pragma once

#include "engine/compiler/kvr_parser_context.h"

namespace kovra {

// The characters consumed, or 0 when no intrinsic atom starts at the cursor (the
// caller then fails its expression).
int kvr_parser_compile_intrinsic(ParserContext& context);

}  // namespace kovra
