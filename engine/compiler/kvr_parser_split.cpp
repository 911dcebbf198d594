/*
 * Cuts reference texts into label, offset, environment and routine without copying: the parts are
 * views into the caller's text, which must outlive them. The label and entry splitters take the
 * front off and hand what follows the caret to the routine splitter. A false result can leave some
 * parts already filled, so they count only after true.
 */
#include "engine/compiler/kvr_parser_split.h"

#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"

namespace kovra {

namespace {

// The scanned name must cover the whole text, so a name with a stray character after it fails.
bool is_name(std::string_view text) {
  return !text.empty() && kvr_parser_name_length(text.size(), text.data()).count == text.size();
}

}  // namespace

bool kvr_parser_split_routine_ref(std::string_view text, RefParts& parts) {
  parts.environment = {};
  parts.routine = {};
  if (text.empty()) return true;
  if (text.front() == '|' || text.front() == '[') {
    const char close = text.front() == '|' ? '|' : ']';
    // For |"ENV"|ROU the closing quote is found at index 5 and the bar at 6; the environment is
    // the 3 characters from index 2, and dropping 7 leaves ROU.
    if (text.size() < 2 || text[1] != '"') return false;
    const std::size_t quote = text.find('"', 2);
    if (quote == std::string_view::npos || quote + 1 >= text.size() || text[quote + 1] != close) return false;
    const std::string_view environment = text.substr(2, quote - 2);
    if (!is_name(environment)) return false;
    parts.environment = environment;
    text.remove_prefix(quote + 2);
  }
  if (!is_name(text)) return false;
  parts.routine = text;
  return true;
}

bool kvr_parser_split_label_routine(std::string_view text, RefParts& parts) {
  const std::size_t label = kvr_parser_label_length(text.data(), text.size());
  if (label == 0) return false;
  parts.label = text.substr(0, label);
  if (label == text.size()) {
    parts.environment = parts.routine = {};
    return true;
  }
  // A bare caret after the label succeeds with no routine, while the entry splitter refuses it.
  return text[label] == '^' && kvr_parser_split_routine_ref(text.substr(label + 1), parts);
}

bool kvr_parser_split_entry_ref(std::string_view text, RefParts& parts) {
  parts = {};
  if (text.empty()) return false;
  const bool routine_alone = text.front() == '^';
  if (text.front() != '+' && !routine_alone) {
    const std::size_t label = kvr_parser_label_length(text.data(), text.size());
    if (label == 0) return false;
    parts.label = text.substr(0, label);
    text.remove_prefix(label);
  }
  // LAB+12^ROU arrives here as +12^ROU: two digits are scanned, the offset becomes the text 12,
  // and dropping three characters leaves ^ROU.
  if (!text.empty() && text.front() == '+') {
    int64_t value = 0;
    const std::size_t digits = kvr_parser_scan_integer(text.data() + 1, text.size() - 1, &value);
    if (digits == 0) return false;
    parts.offset = text.substr(1, digits);
    text.remove_prefix(digits + 1);
  }
  if (text.empty() || text.front() != '^') return true;
  const std::string_view label = parts.label;
  const std::string_view offset = parts.offset;
  // After "^" a routine is named, as in a reference written in the line.
  if (!kvr_parser_split_routine_ref(text.substr(1), parts) || parts.routine.empty()) return false;
  parts.label = label;
  parts.offset = offset;
  return true;
}

}  // namespace kovra
