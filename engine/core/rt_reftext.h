// Reference texts and names: the text of a variable reference (from $QUERY, $REFERENCE,
// JOB parameters, client requests) to a RefRecord and a RefRecord back to text, the
// builder of such texts, and the length checks every variable access runs first.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

// Limits of the texts taken in and given out.
inline constexpr std::size_t kQuotedStringLimit = 1024;  // decoded bytes of one quoted string
inline constexpr std::size_t kRefTextLimit = 2048;       // a formatted reference text
inline constexpr std::size_t kMaxNameLength = 31;        // significant characters of an M name
inline constexpr std::size_t kMaxStringSubscriptText = 256;

// ---- rt_linear -----------------------------------------------------------------------

// Decodes the quoted string at text[0] (the opening quote; two quotes inside stand for
// one) and returns the index after its closing quote; with push, the decoded string is
// pushed into out. SYNTAX when the quote is not closed, SUBSCRIPT beyond 1024 bytes.
std::size_t rt_linear_parse_string(std::size_t length, const char* text, const Value** out, bool push);

// A new RefRecord for the text: [^ | ^|"ns"| | ^["ns"] | ^$] name [( subscripts )], each
// subscript a quoted string (a canonic number becomes that number) or a number. SYNTAX
// for a malformed text, FUNCTION for a namespace that is not an M name, SUBSCRIPT beyond
// 63 subscripts.
Value* rt_linear_parse_ref(const Value* text);

// The text of a reference as $NAME gives it ("^|"ns"|G(1,"a")", "^$JOB(1)", "X"),
// pushed. Cut at 2048 bytes instead of failing: error texts show it.
const Value* rt_linear_format_record(const RefRecord& ref);

// A reference text being built, at most 2048 bytes: past them SUBSCRIPT, or with `cut`
// the text simply ends there.
struct RefTextOut {
  char bytes[kRefTextLimit];
  std::size_t length = 0;
  bool cut = false;

  void put(std::string_view s);
  // Between quotes, a quote inside doubled.
  void put_quoted(std::string_view s);
  // Numbers, and strings that are canonic numbers, unquoted; other strings quoted.
  void put_subscript(const Value* v);
  // The text, pushed.
  const Value* push() const;
};

// True when the reference names a namespace of its own (a non-empty one).
bool rt_ref_has_namespace(const RefRecord& ref);

// ---- rt_name_utils -------------------------------------------------------------------

// SUBSCRIPT for a string subscript over 256 bytes or a key over 1024 bytes.
void rt_name_utils_check_lengths(const RefRecord& ref);

// Two counted names: equal byte for byte (1 or 0), and their order by unsigned bytes,
// the shorter of equal beginnings first.
int rt_name_utils_equal(std::string_view a, std::string_view b);
int rt_name_utils_compare(std::string_view a, std::string_view b);

}  // namespace kovra
