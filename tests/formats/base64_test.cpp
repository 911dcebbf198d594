// The one base64 coder: groups both ways, whole encoding with its padding, the lenient
// decoding of $ZCONVERT and the groups the gateway's MIME decoding builds on.
#include <gtest/gtest.h>

#include <string>

#include "formats/base64.h"

namespace kovra {
namespace {

std::string base64_of(const std::string& bytes) {
  std::string out(base64_encoded_size(bytes.size()), '?');
  base64_encode(bytes, out.data());
  return out;
}

TEST(Base64, EncodesAndDecodesEveryTail) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {std::string("\0\xFF\x10", 3), "AP8Q"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_of(c.bytes), c.text);
    EXPECT_EQ(base64_decode_lenient(c.text), c.bytes) << c.text;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  EXPECT_EQ(base64_decode_lenient(base64_of(all)), all);
}

TEST(Base64, LenientDecodingSkipsStrayBytesAndStopsAtPadding) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"YW\r\nJj", "abc"},     // line breaks skipped
      {"Y W J j", "abc"},      // blanks skipped
      {"YWJ", "ab"},           // a last short group as if padded
      {"YQ==YWJj", "a"},       // the first short group ends it
      {"Y===", ""},            // three pads stand for nothing
      {"YQ=a", ""},            // a pad before a letter refuses the group
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode_lenient(c.text), c.bytes) << c.text;
}

TEST(Base64, GroupsAndTheAlphabet) {
  for (int value = 0; value < 64; ++value) EXPECT_EQ(base64_sextet(kBase64Alphabet[value]), value);
  EXPECT_EQ(base64_sextet('='), -1);
  EXPECT_EQ(base64_sextet('\n'), -2);
  EXPECT_EQ(base64_sextet('-'), -2);

  unsigned char bytes[3];
  EXPECT_EQ(base64_decode_group("YWJj", bytes), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "abc");
  EXPECT_EQ(base64_decode_group("YWI=", bytes), 2);
  EXPECT_EQ(base64_decode_group("YQ==", bytes), 1);
  EXPECT_EQ(base64_decode_group("Y===", bytes), 0);
  EXPECT_EQ(base64_decode_group("Y-Jj", bytes), 0);
  char group[4];
  const unsigned char in[3] = {'a', 'b', 'c'};
  base64_encode_group(in, group);
  EXPECT_EQ(std::string(group, 4), "YWJj");
}

}  // namespace
}  // namespace kovra
