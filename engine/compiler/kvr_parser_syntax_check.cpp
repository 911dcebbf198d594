#include "engine/compiler/kvr_parser_syntax_check.h"

#include <optional>
#include <string>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/compiler/kvr_parser_line.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"

namespace kovra {

namespace {

// Puts the error state back, the recording switch included, however the check ends.
class ErrorStateGuard {
 public:
  ErrorStateGuard() {
    rt_error_state_save(saved_);
    rt_error_state().ecode_recording = false;
  }
  ~ErrorStateGuard() { rt_error_state_restore(saved_); }
  ErrorStateGuard(const ErrorStateGuard&) = delete;
  ErrorStateGuard& operator=(const ErrorStateGuard&) = delete;

 private:
  ErrorState saved_;
};

// The $ZERROR form of the recorded error. A compile error has no M place, so only the
// forms without one apply: with a context word, "<K> :word: *value" or "<K> :: word";
// without, "<K> *value" or "<K>".
std::string error_text(const ErrorState& s) {
  std::string text = rt_error_mnemonic(s.kind);
  if (!s.text.empty()) text += s.value.empty() ? " :: " + s.text : " :" + s.text + ":";
  if (!s.value.empty()) text += " *" + s.value;
  if (text.size() > kMaxStringLength) text.resize(kMaxStringLength);
  return text;
}

}  // namespace

const Value* rt_syntax_check(const Value* text) {
  std::optional<mexception> interrupt;
  {
    const ErrorStateGuard guard;
    std::string answer;
    {
      const ParserContextPtr context = kvr_parser_new_context();
      kvr_parser_set_source(*context, text);
      try {
        // Commands from the first character on: no leading spaces skipped, no end-of-line rule.
        kvr_parser_compile_command(*context);
      } catch (const mexception& e) {
        if (e.kind == ek_interrupt) interrupt = e;
        answer = error_text(rt_error_state());
      }
    }
    if (!interrupt) return rt_var_push_bytes(answer.size(), answer.data());
  }
  // Ctrl-C during the check is no answer but the caller's error, recorded as any other.
  rt_raise_kind(interrupt->kind, interrupt->module, interrupt->line);
}

}  // namespace kovra
