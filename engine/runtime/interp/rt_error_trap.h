// $ETRAP, kept per level in the frames, and $ZTRAP with its translation into an $ETRAP.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// $ETRAP in effect: the text of the nearest level, from the current one down, that has
// one of its own; empty when none has.
const Value* rt_error_etrap();
int rt_error_etrap_active();
// SET $ETRAP: replaces the text of the nearest level that has one (level 0 when none).
void rt_error_set_etrap(const Value* value);
// NEW $ETRAP: the current level gets a copy of the text in effect.
void rt_error_new_etrap();
// Stores a text as the current level's own $ETRAP.
void rt_error_set_etrap_here(const Value* value);

const Value* rt_ztrap_get();
void rt_ztrap_set(const Value* value);
// SET $ZTRAP: keeps the value as $ZTRAP and turns a non-empty one into an $ETRAP:
// "*entryref" gives the nearest $ETRAP "g entryref"; "entryref" gives the current level
// "g:'$es entryref" and restarts its $ESTACK. SYNTAX "LABEL REFERENCE EXPECTED" for a
// text that is no entry reference, with nothing changed.
void rt_ztrap_assign(const Value* value);

}  // namespace kovra
