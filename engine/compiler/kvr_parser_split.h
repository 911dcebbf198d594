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
  std::string_view offset;  // the digits of an offset (entry references only)
};

// A routine reference: "" (no routine), name, |"env"|name or ["env"]name, where env and
// name are M names. False for any other text.
bool kvr_parser_split_routine_ref(std::string_view text, RefParts& parts);

// label, or label^ and a routine reference. False for any other text.
bool kvr_parser_split_label_routine(std::string_view text, RefParts& parts);

// label, +offset or label+offset, each followed by ^ and a routine reference or not, or
// ^ and a routine reference alone; the offset at least one decimal digit; text after the
// label or offset that does not start with ^ is ignored. False for an empty text, a
// missing label without + or ^, an offset without digits, and a malformed or empty
// routine reference after ^.
bool kvr_parser_split_entry_ref(std::string_view text, RefParts& parts);

}  // namespace kovra
