// Entry-reference texts that reach the interpreter as values ("@" indirection) are
// split into their parts when the code runs.
#pragma once

#include <string_view>

namespace kovra {

// The parts of a split text, views into it; an empty view is an absent part.
struct RefParts {
  std::string_view label;
  std::string_view environment;
  std::string_view routine;
};

// A routine reference: "" (no routine), name, |"env"|name or ["env"]name, where env and
// name are M names. False for any other text.
bool kvr_parser_split_routine_ref(std::string_view text, RefParts& parts);

// label, or label^ and a routine reference. False for any other text.
bool kvr_parser_split_label_routine(std::string_view text, RefParts& parts);

}  // namespace kovra
