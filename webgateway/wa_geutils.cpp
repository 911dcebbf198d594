/*
 * Turns M values into readable text and matches global references against masks. The viewers work
 * byte by byte, ViewAsList falling back to ViewAsText for what is not a list. For masks the order
 * is HasMask, PrepareMask, MatchMask: matching knows the wildcards only as the bytes that
 * PrepareMask puts in, so an unprepared "*" would match just itself.
 */
#include "webgateway/wa_geutils.h"

#include "webgateway/wa_mlist.h"

namespace kovra {

namespace {

constexpr char kAnyRun = 1;
constexpr char kAnyOne = 2;

// Whether the output of ViewAsText is at its start, inside a quoted run or after a
// $C(...) group.
enum class Run { start, quoted, control };

}  // namespace

std::string ViewAsText(std::string_view text) {
  if (text.empty()) return "\"\"";
  std::string out;
  // The state tells what must be closed before the next byte: a, 10, 13, b gives
  // "a"_$C(10,13)_"b". Empty text has returned already, so at the end a quote or a parenthesis is
  // open.
  Run run = Run::start;
  for (const char c : text) {
    const uint8_t byte = uint8_t(c);
    if (byte >= 32) {
      if (run == Run::start) out += '"';
      if (run == Run::control) out += ")_\"";
      out += c == '"' ? "\"\"" : std::string(1, c);
      run = Run::quoted;
    } else {
      if (run == Run::quoted) out += "\"_$C(";
      if (run == Run::start) out += "$C(";
      if (run == Run::control) out += ",";
      out += std::to_string(byte);
      run = Run::control;
    }
  }
  out += run == Run::quoted ? "\"" : ")";
  return out;
}

std::string ViewAsList(std::string_view text) {
  if (text.empty()) return "\"\"";
  if (uint8_t(text[0]) <= 32) {
    TMList list;
    list.SetAllList(text);
    const int32_t length = list.GetLength();
    // A text that starts with a low byte but yields no elements falls through to the plain text
    // view.
    if (length > 0) {
      std::string out = "$LB(";
      for (int32_t i = 1; i <= length; ++i) {
        if (i > 1) out += ",";
        out += ViewAsList(list.GetList(i));
      }
      return out + ")";
    }
  }
  return ViewAsText(text);
}

std::string ViewAsCaption(std::string_view text, bool limited, int32_t max_len) {
  std::string caption(text);
  for (char& c : caption) {
    if (uint8_t(c) < 32) c = 127;
  }
  if (limited && max_len >= 0 && caption.size() > std::size_t(max_len)) {
    // The dots come on top of the limit, so a cut caption is max_len + 3 bytes long.
    caption.resize(std::size_t(max_len));
    caption += "...";
  }
  return caption;
}

std::string DCopy(std::string_view text, int32_t from, int32_t count) {
  if (from < 1) from = 1;
  if (count <= 0 || std::size_t(from) > text.size()) return {};
  return std::string(text.substr(std::size_t(from - 1), std::size_t(count)));
}

bool HasMask(std::string_view reference) {
  bool quoted = false;
  for (const char c : reference) {
    // A doubled quote inside a quoted run flips the state twice and so leaves it unchanged.
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '*' || c == '?')) return true;
  }
  return false;
}

std::string PrepareMask(std::string_view reference) {
  std::string mask(reference);
  bool quoted = false;
  for (char& c : mask) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '*') c = kAnyRun;
    if (c == '?') c = kAnyOne;
  }
  return mask;
}

bool MatchMask(std::string_view text, std::string_view mask) {
  while (!mask.empty()) {
    if (mask[0] == kAnyRun) {
      // Tries the shortest run first and gives up one more byte of text after each failure. For a
      // run followed by "b", the text "aab" loses both "a" bytes before the rest matches. With the
      // text used up, the final call still accepts a mask that has nothing but runs left.
      mask.remove_prefix(1);
      while (!text.empty() && !MatchMask(text, mask)) text.remove_prefix(1);
      return MatchMask(text, mask);
    }
    if (text.empty()) return false;
    if (mask[0] != kAnyOne && mask[0] != text[0]) return false;
    mask.remove_prefix(1);
    text.remove_prefix(1);
  }
  return text.empty();
}

}  // namespace kovra
