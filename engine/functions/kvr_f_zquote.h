// $ZQUOTE: a value written as an M literal.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// A canonic number (every typed number) unchanged; else the text in double quotes, its
// quotes doubled, its control bytes (below 32) as $C(n,...) groups of at most 255 codes,
// the pieces joined by "_"; the empty string as "". MAXSTRING (M75) past 32767 bytes.
const Value* kvr_f_zquote(const Value* v);

}  // namespace kovra
