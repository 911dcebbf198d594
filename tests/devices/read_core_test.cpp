// The reading core of the file-like kinds over a source of bytes: line ends, the
// maximum count, the terminator sequence's match, the end and a failure of the input.
#include <gtest/gtest.h>

#include <string>

#include "engine/devices/rt_dev_read.h"

namespace kovra {
namespace {

// The bytes of a string, then the end of the input (or a failure).
struct StringSource final : ByteSource {
  StringSource(std::string bytes, bool fails) : bytes(std::move(bytes)), fails(fails) {}
  int next_byte() override {
    if (at < bytes.size()) return static_cast<unsigned char>(bytes[at++]);
    return fails ? kFailed : kEnd;
  }
  std::string bytes;
  bool fails;
  std::size_t at = 0;
};

const char* name_of(ReadEnd end) {
  switch (end) {
    case ReadEnd::terminator: return "terminator";
    case ReadEnd::count: return "count";
    case ReadEnd::end: return "end";
    case ReadEnd::failed: return "failed";
  }
  return "?";
}

struct ReadCase {
  const char* what;
  std::string input;
  bool binary;
  std::string sequence;
  std::size_t max;
  bool fails;
  // What successive READs give: the text, how it ended and the terminator.
  std::vector<std::string> reads;
};

std::string one_read(StringSource& source, const ReadCase& c) {
  std::string text;
  const ReadOutcome outcome = c.binary ? rt_dev_read_binary(source, c.max, c.sequence, text)
                                       : rt_dev_read_text(source, c.max, text);
  std::string key;
  for (const char ch : outcome.terminator) key += ch == '\r' ? "CR" : ch == '\n' ? "LF" : std::string(1, ch);
  return text + "/" + name_of(outcome.end) + "/" + key;
}

TEST(ReadCore, LinesCountsAndTerminatorSequences) {
  const ReadCase cases[] = {
      {"CR LF and LF end lines", "ab\r\ncd\n", false, "", 32767, false,
       {"ab/terminator/CRLF", "cd/terminator/LF", "/end/"}},
      {"a CR elsewhere is kept", "a\rb\n\r", false, "", 32767, false, {"a\rb/terminator/LF", "\r/end/"}},
      {"a last line without LF", "xy", false, "", 32767, false, {"xy/end/", "/end/"}},
      {"the count ends a line", "abcdef\n", false, "", 3, false, {"abc/count/", "def/count/", "/terminator/LF"}},
      // The CR was taken by the READ before: this READ's LF leaves it alone.
      {"a CR taken by the READ before", "ab\r\n", false, "", 3, false, {"ab\r/count/", "/terminator/LF"}},
      {"a failure", "ab", false, "", 32767, true, {"ab/failed/"}},
      {"two bars", "a|b||c", true, "||", 32767, false, {"a|b/terminator/||", "c/end/"}},
      {"a mismatch is not compared again", "aab", true, "ab", 32767, false, {"aab/end/"}},
      {"a mismatch then the sequence", "xab", true, "ab", 32767, false, {"x/terminator/ab"}},
      {"no sequence", "a\nb", true, "", 2, false, {"a\n/count/", "b/end/"}},
      {"binary keeps LF", "a\r\n", true, "", 32767, true, {"a\r\n/failed/"}},
  };
  for (const ReadCase& c : cases) {
    StringSource source(c.input, c.fails);
    for (const std::string& expected : c.reads) EXPECT_EQ(one_read(source, c), expected) << c.what;
  }
}

}  // namespace
}  // namespace kovra
