/*
 * Turns a DateTimeRecord into text and text into a record, each by one pass over a %-directive
 * format. Formatting sends its output through a Sink, which measures and writes with the same
 * code, so both passes agree on the length. Parsing moves a Reader along the text while
 * parse_directive stores fields in the record, and the first mismatch ends it. Directives act in
 * format order, which matters where one builds on a field that another has set. Month names for
 * both directions come from the settings functions.
 */
#include "engine/functions/rt_date_format.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/storage/base/db_settings.h"

namespace kovra {

namespace {

// ---- formatting --------------------------------------------------------------------

// Counts what is written, and copies it when there is a buffer.
struct Sink {
  // Needs room for the length that a pass with a null buffer returns; no terminator is written.
  char* out;
  std::size_t length = 0;

  void put(std::string_view s) {
    if (out != nullptr) std::memcpy(out + length, s.data(), s.size());
    length += s.size();
  }
  // A name ends at its terminator or at the field width, so one that fills its field needs no
  // terminator.
  void put_name(const char* name, std::size_t field) { put({name, strnlen(name, field)}); }
  // n in `digits` places, zero-filled; more when n has more.
  void put_number(int32_t n, int digits) {
    // The longest int32_t takes 11 characters, so 16 hold it with its terminator.
    char text[16];
    const int k = std::snprintf(text, sizeof text, "%0*d", digits, n);
    put({text, std::size_t(k)});
  }
};

constexpr std::size_t kNameField = 40;
constexpr std::size_t kShortNameField = 10;

// One directive letter; false for a letter that is none.
bool put_directive(Sink& sink, char letter, const DateTimeRecord& r) {
  switch (letter) {
    case 'A': sink.put_name(settings_day_name(r.weekday), kNameField); break;
    case 'a': sink.put_name(settings_short_day_name(r.weekday), kShortNameField); break;
    case 'B': sink.put_name(settings_month_name(r.month), kNameField); break;
    case 'b':
    case 'h': sink.put_name(settings_short_month_name(r.month), kShortNameField); break;
    case 'C': sink.put_number(r.year / 100, 2); break;
    case 'd': sink.put_number(r.day, 2); break;
    case 'H': sink.put_number(r.hour, 2); break;
    // Hours 0 and 12 both show as 12, and 13 as 01.
    case 'I': sink.put_number(r.hour % 12 == 0 ? 12 : r.hour % 12, 2); break;
    case 'j': sink.put_number(r.yday + 1, 3); break;
    case 'M': sink.put_number(r.minute, 2); break;
    case 'm': sink.put_number(r.month + 1, 2); break;
    case 'p': sink.put(r.hour < 12 ? "AM" : "PM"); break;
    case 'S': sink.put_number(r.second, 2); break;
    // Weeks start on Sunday here and on Monday for W, and days before the first such day are week
    // 0. For Sunday 4 January (yday 3, weekday 0) U gives (3 - 0 + 7) / 7 = 1 and W gives (3 - 6 +
    // 7) / 7 = 0.
    case 'U': sink.put_number((r.yday - (r.weekday + 7) % 7 + 7) / 7, 2); break;
    case 'W': sink.put_number((r.yday - (r.weekday + 6) % 7 + 7) / 7, 2); break;
    case 'w': sink.put_number(r.weekday, 1); break;
    case 'Y': sink.put_number(r.year, 4); break;
    case 'y': sink.put_number(r.year % 100, 2); break;
    case '%': sink.put("%"); break;
    default: return false;
  }
  return true;
}

// ---- parsing -----------------------------------------------------------------------

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

struct Reader {
  std::string_view text;
  std::size_t at = 0;

  bool ends() const { return at >= text.size(); }
  void skip_space() {
    while (!ends() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  }
  // 1 to `width` digits whose value lies in low..high.
  bool number(int width, int32_t low, int32_t high, int32_t* n) {
    int32_t value = 0;
    int digits = 0;
    // Stopping at the width lets directives follow each other with no separator: "20240115" read
    // by %Y%m%d splits into 2024, 01 and 15. Widths of at most 4 also keep the value far from
    // overflow.
    while (digits < width && !ends() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      value = value * 10 + (text[at++] - '0');
      ++digits;
    }
    // The digits stay consumed on a range failure; that does no harm, as rt_date_parse then gives
    // up on the whole text.
    if (digits == 0 || value < low || value > high) return false;
    *n = value;
    return true;
  }
  // The rest of the text, compared without regard to case.
  bool rest_is(std::string_view word) const { return same_ignoring_case(text.substr(at), word); }
  // The next bytes equal to the name (ignoring case, or exactly), passed over.
  bool name(const char* field, std::size_t size, bool ignore_case) {
    const std::size_t n = strnlen(field, size);
    // An empty name would match anywhere without consuming a byte, so it counts as no match.
    if (n == 0 || text.size() - at < n) return false;
    const std::string_view here = text.substr(at, n);
    const bool same = ignore_case ? same_ignoring_case(here, {field, n}) : here == std::string_view(field, n);
    if (same) at += n;
    return same;
  }
  bool month_name(int32_t* month) {
    for (int32_t m = 0; m < 12; ++m) {
      // The full name is tried first: a short name that is its prefix would otherwise match and
      // leave the rest unread. Only the full name ignores case.
      if (name(settings_month_name(m), kNameField, true) || name(settings_short_month_name(m), kShortNameField, false)) {
        *month = m;
        return true;
      }
    }
    return false;
  }
};

// The letters each modifier may stand before.
bool modifier_allows(char modifier, char letter) {
  // %Ey and %Od, for example, read as %y and %d; a modifier before a letter outside its list fails
  // the parse.
  const std::string_view allowed = modifier == 'O' ? "deHImMSUWy" : "CYy";
  return allowed.find(letter) != std::string_view::npos;
}

bool parse_directive(Reader& in, char letter, DateTimeRecord& r) {
  int32_t n;
  switch (letter) {
    case 'B':
    case 'b':
    case 'h': return in.month_name(&r.month);
    case 'C':
      if (!in.number(2, 0, 99, &n)) return false;
      r.year = n * 100;
      return true;
    case 'd':
    case 'e': return in.number(2, 1, 31, &r.day);
    case 'H':
    case 'k': return in.number(2, 0, 23, &r.hour);
    case 'I':
    case 'l': return in.number(2, 0, 12, &r.hour);
    case 'j': return in.number(3, 1, 366, &r.yday);
    case 'M': return in.number(2, 0, 59, &r.minute);
    case 'm':
      if (!in.number(2, 1, 12, &n)) return false;
      r.month = n - 1;
      return true;
    case 'n':
    case 't': in.skip_space(); return true;
    // Adjusts the hour already in the record, so the hour directive has to come earlier in the
    // format. 12 AM becomes 0, 12 PM stays 12, 7 PM becomes 19, and an hour above 12 fails. The
    // marker must be the last thing in the text, since rest_is compares everything that is left.
    case 'p': {
      const bool am = in.rest_is("AM");
      if (!am && !in.rest_is("PM")) return false;
      if (r.hour > 12) return false;
      if (am && r.hour == 12) r.hour = 0;
      if (!am && r.hour < 12) r.hour += 12;
      in.at += 2;
      return true;
    }
    case 'S': return in.number(2, 0, 59, &r.second);
    // The week number is range-checked and passed over; no field of the record takes it.
    case 'U':
    case 'W': return in.number(2, 0, 53, &n);
    case 'Y': return in.number(4, 1, 9999, &r.year);
    case 'y': return in.number(2, 0, 99, &r.year);
    case '%':
      if (in.ends() || in.text[in.at] != '%') return false;
      ++in.at;
      return true;
    default: return false;  // weekday names among them: they cannot be read
  }
}

}  // namespace

std::size_t rt_date_format(const DateTimeRecord& r, std::string_view format, char* out) {
  Sink sink{out};
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      sink.put(format.substr(i, 1));
      continue;
    }
    // A format that ends in a bare % or %# writes "00", as an unknown directive does.
    if (++i == format.size()) {
      sink.put("00");
      break;
    }
    if (format[i] == '#') {
      if (++i == format.size()) {
        sink.put("00");
        break;
      }
      // Day 5 gives "5" here and "05" with %d. The # goes with no other letter: the letter is
      // consumed and "00" written.
      if (format[i] == 'd') {
        sink.put_number(r.day, 1);
      } else {
        sink.put("00");
      }
      continue;
    }
    if (!put_directive(sink, format[i], r)) sink.put("00");
  }
  return sink.length;
}

std::optional<std::size_t> rt_date_parse(std::string_view text, std::string_view format, DateTimeRecord& r) {
  // Fields that no directive sets stay 0. After a failure the record keeps whatever was read up to
  // that point.
  r = {};
  Reader in{text};
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // One space in the format matches a run of white space of any length, including none.
    if (std::isspace(static_cast<unsigned char>(c))) {
      in.skip_space();
      continue;
    }
    if (c != '%') {
      if (in.ends() || in.text[in.at] != c) return std::nullopt;
      ++in.at;
      continue;
    }
    // The # has no effect on reading: %#d reads as %d.
    if (i + 1 < format.size() && format[i + 1] == '#') ++i;
    if (++i == format.size()) return std::nullopt;
    char letter = format[i];
    if (letter == 'E' || letter == 'O') {
      if (++i == format.size() || !modifier_allows(letter, format[i])) return std::nullopt;
      letter = format[i];
    }
    if (!parse_directive(in, letter, r)) return std::nullopt;
  }
  // Text left over is no failure; a caller that wants the whole text matched compares this offset
  // with its size.
  return in.at;
}

}  // namespace kovra
