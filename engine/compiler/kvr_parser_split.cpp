#include "engine/compiler/kvr_parser_split.h"

#include "engine/compiler/kvr_parser_lex.h"

namespace kovra {

namespace {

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
  return text[label] == '^' && kvr_parser_split_routine_ref(text.substr(label + 1), parts);
}

}  // namespace kovra
