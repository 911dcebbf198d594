/*
 * Keeps $ETRAP as heap texts in the stack frames and $ZTRAP as one text in the error state. Reads
 * and plain sets of $ETRAP go to the nearest level that owns a text, and NEW gives the current
 * level its own copy. Assigning $ZTRAP first checks the text with the parser and then writes an
 * equivalent GOTO command into a frame's $ETRAP.
 */
#include "engine/runtime/interp/rt_error_trap.h"

#include <algorithm>
#include <string>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/kvr_parser_entryref.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/core/rt_var.h"

namespace kovra {

namespace {

// The nearest level, from the current one down to 0, whose $ETRAP slot is not absent;
// level 0 when none has one.
StackFrame* etrap_owner() {
  for (int level = rt_frame_level(); level > 0; --level) {
    StackFrame* frame = rt_frame_at(level);
    if (frame->etrap) return frame;
  }
  // Level 0 is returned without a look at its slot, so callers must expect a null etrap.
  return rt_frame_at(0);
}

// A heap copy of a text: the shared empty value for an empty one.
Value* heap_text(std::string_view text) {
  return rt_var_heap_bytes(text.data(), std::min(text.size(), kMaxStringLength));
}

// The frame takes ownership of the copy. It must be a separate block, since the frame's old text
// is freed first.
void store_etrap(StackFrame* frame, Value* copy) {
  rt_var_heap_free(frame->etrap);
  frame->etrap = copy;
  kvr_runtime_state().trap_stored = true;
}

std::string string_of(const Value* v) {
  std::string text = rt_error_value_text(v);
  if (text.size() > kMaxStringLength) text.resize(kMaxStringLength);
  return text;
}

// The text is one entry reference as GOTO takes it, and nothing else. The compile
// attempt leaves the error state as it was; Ctrl-C during it is the caller's error.
bool is_entry_reference(std::string_view text) {
  if (text.empty()) return false;
  ErrorState saved;
  rt_error_state_save(saved);
  // A failed attempt is only an answer to a question, so it must not be recorded in $ECODE.
  rt_error_state().ecode_recording = false;
  bool whole = false;
  try {
    const StringStackMark mark;
    const ParserContextPtr context = kvr_parser_new_context();
    kvr_parser_set_source(*context, rt_var_push_bytes(text.size(), text.data()));
    // The parse must end exactly at the end of the text; a valid reference with something after it
    // is refused.
    whole = kvr_parser_compile_entryref(*context) == int(text.size());
  } catch (const mexception& e) {
    rt_error_state_restore(saved);
    // The state is restored before this raise, so the interrupt is recorded in the caller's state.
    // Other errors just mean "no".
    if (e.kind == ek_interrupt) rt_raise_kind(e.kind, e.module, e.line);
    return false;
  }
  rt_error_state_restore(saved);
  return whole;
}

[[noreturn]] void raise_not_entry_reference(int line, std::string_view shown) {
  rt_raise_kind_text(ek_syntax, line, "kvr_runtime", kvr_parser_syntax_word(sw_label_reference_expected), shown);
}

}  // namespace

const Value* rt_error_etrap() {
  const Value* text = etrap_owner()->etrap;
  return text ? rt_var_push_copy(text) : rt_var_push_bytes(0, nullptr);
}

int rt_error_etrap_active() {
  // An empty text counts as owned: it hides a non-empty one further down, and the result is 0.
  const Value* text = etrap_owner()->etrap;
  return text && rt_var_string_length(text) != 0 ? 1 : 0;
}

void rt_error_set_etrap(const Value* value) { store_etrap(etrap_owner(), heap_text(string_of(value))); }

void rt_error_new_etrap() {
  const Value* text = etrap_owner()->etrap;
  // The copy is made before store_etrap frees the old text, which is the same block when the
  // current level is already the owner.
  store_etrap(rt_frame_current(), text ? rt_var_heap_copy(text) : rt_var_shared_empty());
}

void rt_error_set_etrap_here(const Value* value) { store_etrap(rt_frame_current(), heap_text(string_of(value))); }

const Value* rt_ztrap_get() {
  const std::string& text = rt_error_state().ztrap;
  return rt_var_push_bytes(text.size(), text.data());
}

void rt_ztrap_set(const Value* value) { rt_error_state().ztrap = string_of(value); }

void rt_ztrap_assign(const Value* value) {
  const std::string text = string_of(value);
  // An empty value clears $ZTRAP alone; $ETRAP stays in force.
  if (text.empty()) {
    rt_ztrap_set(value);
    return;
  }
  if (text[0] == '*') {
    const std::string_view entry = std::string_view(text).substr(1);
    // The check comes before both stores, so a refused text changes nothing. A lone "*" leaves an
    // empty entry and is refused too.
    if (!is_entry_reference(entry)) raise_not_entry_reference(4226, text);
    rt_ztrap_set(value);
    store_etrap(etrap_owner(), heap_text("g " + std::string(entry)));
    return;
  }
  if (!is_entry_reference(text)) raise_not_entry_reference(4241, text);
  rt_ztrap_set(value);
  StackFrame* frame = rt_frame_current();
  // "trap^ABC" becomes "g:'$es trap^ABC". With $ESTACK 0 here the condition holds at this level; a
  // level called from it starts at 1, where it fails.
  frame->estack = 0;
  store_etrap(frame, heap_text("g:'$es " + text));
}

}  // namespace kovra
