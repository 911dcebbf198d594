/*
 * Converts variable references from text to RefRecord and back, and measures or encodes their
 * subscripts as a key. Parsing moves one index from left to right over prefix, namespace, name and
 * subscripts, and hangs the resulting values into the record. Formatting goes through RefTextOut,
 * a bounded buffer that cuts and sets a flag instead of raising. The parsers report malformed text
 * by a raise that does not return, so their callers have no error result to test.
 */
#include "engine/core/rt_reftext.h"

#include <algorithm>
#include <cstring>

#include "engine/core/kvr_parser_chars.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/core/db_collation.h"

namespace kovra {

namespace {

constexpr char kQuote = '"';

[[noreturn]] void raise_syntax(int line) { rt_raise_kind(ek_syntax, "rt_linear", line); }
[[noreturn]] void raise_subscript(const char* module, int line) { rt_raise_kind(ek_subscript, module, line); }

bool is_name_start(char c) { return c == '%' || kvr_char_is(static_cast<unsigned char>(c), cc_letter); }
bool is_name_char(char c) { return kvr_char_is(static_cast<unsigned char>(c), cc_letter | cc_digit); }

// The M name at text[at]: at most its first 31 characters are looked at, so a longer
// one leaves the rest for the caller to reject.
std::size_t name_length(std::string_view text, std::size_t at) {
  if (at >= text.size() || !is_name_start(text[at])) return 0;
  std::size_t n = 1;
  while (n < kMaxNameLength && at + n < text.size() && is_name_char(text[at + n])) ++n;
  return n;
}

bool can_begin_number(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The subscripts of a reference text after its "(": values into the record, the index
// after the closing ")" returned.
std::size_t parse_subscripts(std::string_view text, std::size_t i, RefRecord& ref) {
  // An empty list "()" is accepted and leaves the count at 0.
  if (i < text.size() && text[i] == ')') return i + 1;
  for (;;) {
    if (i == text.size()) raise_syntax(198);
    // Tested before the store below, which would otherwise write past the subscripts array.
    if (ref.count == kMaxSubscripts) raise_subscript("rt_linear", 190);
    const Value* subscript;
    if (text[i] == kQuote) {
      i += rt_linear_parse_string(text.size() - i, text.data() + i, &subscript, true);
      const Value* number;
      // The quoted "12" becomes the number 12, while "012" is not canonic and stays a string.
      if (rt_var_to_number(subscript, &number, nm_canonic)) subscript = number;
    } else {
      const std::size_t used = rt_var_parse_number(text.data() + i, text.size() - i, &subscript, nm_numeric);
      if (used == 0) raise_syntax(187);
      i += used;
    }
    ref.subscripts[ref.count++] = subscript;
    if (i == text.size()) raise_syntax(198);
    if (text[i] == ')') return i + 1;
    if (text[i] != ',') raise_syntax(194);
    ++i;
    // A ")" straight after a comma also ends the list, so x(1,) gives one subscript.
    if (i < text.size() && text[i] == ')') return i + 1;
  }
}

}  // namespace

// ---- RefTextOut ----------------------------------------------------------------------

void RefTextOut::put(std::string_view s) {
  // Length never passes limit, so the subtraction cannot wrap. With limit 10 and length 8, a text
  // of 5 bytes keeps its first 2; from then on the buffer is full and later calls add nothing.
  if (s.size() > limit - length) {
    overflowed = true;
    s = s.substr(0, limit - length);
  }
  std::memcpy(bytes + length, s.data(), s.size());
  length += s.size();
}

void RefTextOut::put_quoted(std::string_view s) {
  put({&kQuote, 1});
  for (std::size_t from = 0;;) {
    const std::size_t quote = s.find(kQuote, from);
    if (quote == std::string_view::npos) {
      put(s.substr(from));
      break;
    }
    // The piece is copied up to and including the quote, then a second quote follows: a"b comes
    // out as "a""b".
    put(s.substr(from, quote + 1 - from));
    put({&kQuote, 1});
    from = quote + 1;
  }
  put({&kQuote, 1});
}

void RefTextOut::put_subscript(const Value* v) {
  if (rt_var_is_string(v)) {
    const std::string_view s = rt_var_string_view(v);
    const Value* number;
    // The cheap first-character test spares most text the conversion attempt. Only the success of
    // the conversion matters here; the number itself is not used, as the string's own text is
    // written below.
    if (s.empty() || !can_begin_number(s[0]) || !rt_var_to_number(v, &number, nm_canonic)) {
      put_quoted(s);
      return;
    }
  }
  put(rt_var_string_view(rt_var_string_of(v)));
}

void RefTextOut::put_record(const RefRecord& ref, int count) {
  const StringStackMark mark;
  if (ref.ref_kind == rk_global) {
    put("^");
    if (rt_ref_has_namespace(ref)) {
      put("|");
      put_quoted(rt_var_string_view(ref.nspace));
      put("|");
    }
  } else if (ref.ref_kind == rk_ssvn) {
    put("^$");
  }
  if (ref.name) put(rt_var_string_view(ref.name));
  // A count above what the record holds is cut down, and one of 0 or less gives the bare name
  // without parentheses.
  count = std::min({count, ref.count, kMaxSubscripts});
  for (int i = 0; i < count && !overflowed; ++i) {
    put(i == 0 ? "(" : ",");
    put_subscript(ref.subscripts[i]);
  }
  if (count > 0) put(")");
}

const Value* RefTextOut::push() const { return rt_var_push_bytes(length, bytes); }

// Comparing with the full size rejects both a foreign character and a name longer than 31.
bool rt_linear_is_m_name(std::string_view text) { return !text.empty() && name_length(text, 0) == text.size(); }

bool rt_ref_has_namespace(const RefRecord& ref) { return ref.nspace && rt_var_string_length(ref.nspace) != 0; }

// ---- rt_linear -----------------------------------------------------------------------

std::size_t rt_linear_parse_string(std::size_t length, const char* text, const Value** out, bool push) {
  char decoded[kQuotedStringLimit];
  std::size_t n = 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (text[i] == kQuote) {
      // The end of the text is tested first, so text[i + 1] is never read past it. For "a""b" the
      // doubled quote is stored once, and the index returned is 6.
      if (i + 1 == length || text[i + 1] != kQuote) {
        if (push && out) *out = rt_var_push_bytes(n, decoded);
        return i + 1;
      }
      ++i;
    }
    // The limit counts decoded bytes: 1024 are accepted, the next one raises.
    if (n == sizeof decoded) raise_subscript("rt_linear", 152);
    decoded[n++] = text[i];
  }
  raise_syntax(150);
}

Value* rt_linear_parse_ref(const Value* text_value) {
  const std::string_view text = rt_var_string_view(rt_var_string_of(text_value));
  Value* v = rt_var_push_ref();
  RefRecord& ref = *rt_var_ref(v);
  ref.ref_kind = rk_local;
  std::size_t i = 0;
  // A lone "^" skips this block and fails below, because no name starts with it.
  if (text.size() >= 2 && text[0] == '^') {
    ref.ref_kind = rk_global;
    i = 1;
    if (text[1] == '$') {
      ref.ref_kind = rk_ssvn;
      i = 2;
    } else if (text[1] == '|' || text[1] == '[') {
      const char closing = text[1] == '|' ? '|' : ']';
      if (text.size() == 2 || text[2] != kQuote) raise_syntax(112);
      const Value* nspace;
      // The returned index is relative to the opening quote at position 2. For ^|"AB"|X it is 4,
      // so i becomes 6, the closing bar.
      i = 2 + rt_linear_parse_string(text.size() - 2, text.data() + 2, &nspace, true);
      if (!rt_linear_is_m_name(rt_var_string_view(nspace))) rt_raise_kind(ek_function, "rt_linear", 116);
      if (i == text.size() || text[i] != closing) raise_syntax(120);
      ref.nspace = nspace;
      ++i;
    }
  }
  const std::size_t n = name_length(text, i);
  if (n == 0) raise_syntax(180);
  ref.name = rt_var_push_bytes(n, text.data() + i);
  i += n;
  if (i == text.size()) return v;
  // A name of more than 31 characters ends up here too, with its 32nd character in place of the
  // "(".
  if (text[i] != '(') raise_syntax(204);
  i = parse_subscripts(text, i + 1, ref);
  if (i != text.size()) raise_syntax(208);
  return v;
}

const Value* rt_linear_format_record(const RefRecord& ref) {
  RefTextOut out;
  out.put_record(ref, ref.count);
  return out.push();
}

// ---- rt_name_utils -------------------------------------------------------------------

std::size_t rt_name_utils_check_lengths(const RefRecord& ref, uint8_t* key) {
  std::size_t length = 0;
  for (int i = 0; i < ref.count; ++i) {
    const Value* s = ref.subscripts[i];
    if (rt_var_is_string(s) && rt_var_string_length(s) > kMaxStringSubscriptText)
      raise_subscript("rt_name_utils", 133);
    if (!key) {
      length += rt_gbl_key_subscript_size(s);
    } else if (length + kMaxEncodedSubscript <= kMaxKeyBytes) {
      length += rt_gbl_key_encode_subscript(key + length, s);
    } else {
      // Near the end of the key: only what fits is kept, the rest counted.
      uint8_t encoded[kMaxEncodedSubscript];
      const std::size_t n = rt_gbl_key_encode_subscript(encoded, s);
      // Once one subscript does not fit, length is past kMaxKeyBytes, so nothing later is copied
      // and the check after the loop raises.
      if (length + n <= kMaxKeyBytes) std::memcpy(key + length, encoded, n);
      length += n;
    }
  }
  if (length > kMaxKeyBytes) raise_subscript("rt_name_utils", 149);
  return length;
}

int rt_name_utils_equal(std::string_view a, std::string_view b) { return a == b; }

int rt_name_utils_compare(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  // The library promises only the sign of compare, so it is reduced to -1, 0 or 1.
  return (c > 0) - (c < 0);
}

}  // namespace kovra
