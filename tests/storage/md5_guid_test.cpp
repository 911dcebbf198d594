/*
 * Checks MD5 digests against known hex strings and against each other, then the text form and the
 * fixed bits of generated GUIDs. The digest tests go through md5_of, which runs init, updates and
 * final on a context of its own and has hex turn the 16 bytes into text. The GUID tests compare
 * fixed values with their exact text, while generated ones are checked by their bits, their
 * distinctness and their layout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/base/db_guid.h"
#include "engine/storage/base/db_md5.h"

namespace kovra {
namespace {

// The width of two keeps a leading zero, so byte 0x0a gives "0a" and the text has 32 digits
// whatever the digest. A byte never needs more than two digits, which with the terminator fills
// pair.
std::string hex(const uint8_t digest[16]) {
  std::string text;
  char pair[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", unsigned(digest[i]));
    text += pair;
  }
  return text;
}

// chunk must be above zero, or the loop would not advance on a non-empty message. The last piece
// is cut to what is left: 65 bytes in chunks of 64 go in as 64 and 1. An empty message makes no
// update call, so its digest comes from init and final alone.
std::string md5_of(const std::string& message, size_t chunk) {
  Md5Context context;
  md5_init(context);
  for (size_t at = 0; at < message.size(); at += chunk) {
    md5_update(context, message.data() + at, std::min(chunk, message.size() - at));
  }
  uint8_t digest[16];
  md5_final(context, digest);
  return hex(digest);
}

TEST(Md5, Rfc1321TestSuite) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [message, digest] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(md5_of(message, std::max<size_t>(message.size(), 1)), digest);
  }
}

// Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block, 56 does not.
// The million bytes are exactly 15625 blocks.
TEST(Md5, MessagesAtPaddingBoundaries) {
  // 56 bytes and more modulo 64 need a second padding block.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "8215ef0796a20bcaaae116d3876c664a"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& [message, digest] : cases) {
    SCOPED_TRACE(message.size());
    EXPECT_EQ(md5_of(message, message.size()), digest);
  }
}

TEST(Md5, PiecewiseUpdatesEqualOneShot) {
  // Lengths around the 56- and 64-byte padding boundaries, fed in uneven pieces.
  std::string message;
  // The step 37 is odd, so the byte values repeat only after 256 positions and neighbouring
  // 64-byte blocks differ; a block mixed up or dropped changes the digest.
  for (int i = 0; i < 1000; ++i) message += char(i * 37 + 11);
  for (const size_t length : {55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
    const std::string part = message.substr(0, length);
    const std::string whole = md5_of(part, length);
    for (const size_t chunk : {1, 3, 63, 64, 65, 200}) {
      SCOPED_TRACE(std::to_string(length) + " bytes in pieces of " + std::to_string(chunk));
      EXPECT_EQ(md5_of(part, chunk), whole);
    }
  }
}

TEST(Guid, TextIsUpperCaseHexWithZeroPadding) {
  const std::vector<std::pair<Guid, std::string>> cases = {
      {{0x01234567, 0x89AB, 0xCDEF, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
       "01234567-89AB-CDEF-0011-223344556677"},
      {{0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xa, 0xb}},
       "00000001-0002-0003-0405-060708090A0B"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
  };
  for (const auto& [guid, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(util_guid_text(guid), text);
  }
}

TEST(Guid, NewGuidsAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Guid guid;
    ASSERT_TRUE(util_new_guid(guid));
    EXPECT_EQ(guid.data3 >> 12, 4);
    // The top two bits must be binary 10, so the byte lies in 0x80 to 0xBF.
    EXPECT_EQ(guid.data4[0] >> 6, 2);
    seen.insert(util_guid_text(guid));
  }
  // The set drops duplicates, so a size of 64 means that no two GUIDs were equal.
  EXPECT_EQ(seen.size(), 64u);

  const std::string text = util_new_guid_text();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  // Index 19 is the first digit of data4, after 8, 4 and 4 digits and three dashes; the two fixed
  // top bits leave only 8, 9, A or B there.
  EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
  for (const size_t dash : {8, 13, 18, 23}) EXPECT_EQ(text[dash], '-');
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
}

}  // namespace
}  // namespace kovra
