// The URL and XML modes of $ZCONVERT.
#include <array>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/functions/kvr_f_zconvert.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

enum Line : int { line_url_encode = 1310, line_xml_encode = 1330 };

// URL-safe: A-Z, a-z, 0-8 (9 is not), space, "-", ".", "_".
constexpr std::array<bool, 256> make_url_safe() {
  std::array<bool, 256> safe{};
  for (int c = 'A'; c <= 'Z'; ++c) safe[c] = safe[c + 'a' - 'A'] = true;
  for (int c = '0'; c <= '8'; ++c) safe[c] = true;
  safe[' '] = safe['-'] = safe['.'] = safe['_'] = true;
  return safe;
}
constexpr std::array<bool, 256> kUrlSafe = make_url_safe();

struct Entity {
  char c;
  std::string_view text;
};
constexpr Entity kEntities[] = {{'"', "&quot;"}, {'&', "&amp;"}, {'\'', "&#39;"}, {'<', "&lt;"}, {'>', "&gt;"}};

const Value* push(const std::string& out) { return rt_var_push_bytes(out.size(), out.data()); }

// Null means the character has no entity and is copied as it is.
const Entity* entity_of(char c) {
  for (const Entity& e : kEntities)
    if (e.c == c) return &e;
  return nullptr;
}

// An encoding built, then MAXSTRING when it passes 32767 bytes (a decoding is never
// longer than its text).
const Value* encoded(const std::string& out, int line) {
  // The length is known only after encoding, since one byte may grow to three in URL text and to
  // six as an XML quote.
  if (out.size() > kMaxStringLength) rt_raise_kind(ek_maxstring, kUtilsModule, line);
  return push(out);
}

}  // namespace

const Value* kvr_f_zconvert_url_encode(const Value* v) {
  const std::string_view in = rt_func_text_arg(v);
  std::string out;
  out.reserve(in.size());
  for (const char c : in) {
    // The table index has to be unsigned: a byte above 127 held in a signed char would point
    // before the table.
    const unsigned char b = static_cast<unsigned char>(c);
    // Space must be tested before the table, which lists it as safe and would let it through
    // unchanged.
    if (c == ' ') {
      out += '+';
    } else if (kUrlSafe[b]) {
      out += c;
    } else {
      // A byte not in the table becomes three characters: "9", byte 0x39, is written as "%39" and
      // "+" as "%2B", which keeps a real plus apart from a space.
      out += '%';
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 15];
    }
  }
  return encoded(out, line_url_encode);
}

const Value* kvr_f_zconvert_url_decode(const Value* v) {
  const std::string_view in = rt_func_text_arg(v);
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied literally, while "%41"
    // gives "A".
    if (in[i] == '%' && i + 2 < in.size() && kvr_f_hex_value(in[i + 1]) >= 0 && kvr_f_hex_value(in[i + 2]) >= 0) {
      out += char(kvr_f_hex_value(in[i + 1]) << 4 | kvr_f_hex_value(in[i + 2]));
      // Together with the loop's own step this passes all three characters of the escape.
      i += 2;
    } else {
      out += in[i] == '+' ? ' ' : in[i];
    }
  }
  return push(out);
}

const Value* kvr_f_zconvert_xml_encode(const Value* v) {
  const std::string_view in = rt_func_text_arg(v);
  std::string out;
  out.reserve(in.size());
  for (const char c : in) {
    const Entity* e = entity_of(c);
    if (e) {
      out += e->text;
    } else {
      out += c;
    }
  }
  return encoded(out, line_xml_encode);
}

const Value* kvr_f_zconvert_xml_decode(const Value* v) {
  const std::string_view in = rt_func_text_arg(v);
  std::string out;
  // The text is read once and the output never again, so "&amp;lt;" gives "&lt;" and not "<".
  for (std::size_t i = 0; i < in.size();) {
    const Entity* hit = nullptr;
    // No entity is the start of another, so at most one can match here. Near the end substr
    // returns a shorter piece, which simply fails to match, and an unknown entity is copied from
    // its "&" onward.
    if (in[i] == '&')
      for (const Entity& e : kEntities)
        if (in.substr(i, e.text.size()) == e.text) hit = &e;
    out += hit ? hit->c : in[i];
    i += hit ? hit->text.size() : 1;
  }
  return push(out);
}

}  // namespace kovra
