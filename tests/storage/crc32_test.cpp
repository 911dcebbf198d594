#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/storage/base/db_crc32.h"

namespace kovra {
namespace {

uint32_t crc_of(const std::string& text) { return rt_crc32(text.data(), text.size()); }

TEST(Crc32, KnownValuesOfTheZlibForm) {
  const struct {
    std::string bytes;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000},
      {std::string(1, '\0'), 0xD202EF8D},
      {"a", 0xE8B7BE43},
      {"abc", 0x352441C2},
      {"123456789", 0xCBF43926},  // the standard check value
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
      {std::string(8186, '\0'), 0xCCF680DF},  // the content of an empty data block
  };
  for (const auto& c : cases) EXPECT_EQ(crc_of(c.bytes), c.crc) << "length " << c.bytes.size();
}

// A CRC carried on as the seed of the next piece gives the CRC of the whole, wherever the
// bytes are cut; an empty piece leaves the running value alone.
TEST(Crc32, ChainedSeedsGiveTheCrcOfTheWhole) {
  std::string message;
  for (int i = 0; i < 300; ++i) message += char(i * 37 + 11);
  const uint32_t whole = crc_of(message);
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    const uint32_t head = rt_crc32(message.data(), cut);
    ASSERT_EQ(rt_crc32(message.data() + cut, message.size() - cut, head), whole) << "cut at " << cut;
  }
  uint32_t running = 0;
  for (std::size_t at = 0; at < message.size(); at += 7)
    running = rt_crc32(message.data() + at, std::min<std::size_t>(7, message.size() - at), running);
  EXPECT_EQ(running, whole);
  EXPECT_EQ(rt_crc32(message.data(), 0, whole), whole);
}

}  // namespace
}  // namespace kovra
