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
inline constexpr std::size_t kRefTextLimit = 3072;       // a reference text M code receives
inline constexpr std::size_t kKeyTextLimit = 2048;       // the text of a key-tree node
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

// The text of a reference for an error text ($ZERROR's value part), pushed: cut at 3072
// bytes instead of failing, since recording an error must not raise. Every text that M
// code receives comes from kvr_f_reference_text, which refuses what does not fit.
const Value* rt_linear_format_record(const RefRecord& ref);

// A reference text being built, at most `limit` bytes (3072 at most): what goes past
// the limit is left out and `overflowed` tells, for the caller to refuse or keep the
// cut text.
struct RefTextOut {
  explicit RefTextOut(std::size_t limit = kRefTextLimit) : limit(limit) {}

  char bytes[kRefTextLimit];
  std::size_t limit;
  std::size_t length = 0;
  bool overflowed = false;

  void put(std::string_view s);
  // Between quotes, a quote inside doubled.
  void put_quoted(std::string_view s);
  // Numbers, and strings that are canonic numbers, unquoted; other strings quoted.
  void put_subscript(const Value* v);
  // The name part of a reference (local name, "^" and the environment of a global,
  // "^$" of a structured system variable), then its first `count` subscripts.
  void put_record(const RefRecord& ref, int count);
  // The text, pushed.
  const Value* push() const;
};

// True for one M name: an optional "%", a letter, then letters and digits.
bool rt_linear_is_m_name(std::string_view text);

// True when the reference names a namespace of its own (a non-empty one).
bool rt_ref_has_namespace(const RefRecord& ref);

// ---- rt_name_utils -------------------------------------------------------------------

// SUBSCRIPT for a string subscript over 256 bytes or a key over 1024 bytes. With `key`
// (kMaxKeyBytes) the reference's EncodedKey goes there as the lengths are measured, so
// that a reference is encoded once; returns the key's length.
std::size_t rt_name_utils_check_lengths(const RefRecord& ref, uint8_t* key = nullptr);

// Two counted names: equal byte for byte (1 or 0), and their order by unsigned bytes,
// the shorter of equal beginnings first.
int rt_name_utils_equal(std::string_view a, std::string_view b);
int rt_name_utils_compare(std::string_view a, std::string_view b);

}  // namespace kovra
