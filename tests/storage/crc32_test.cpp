#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

// The raw step with no inversions, as backup files use it from 0: its golden value, and
// pieces chained through the register give the value of the whole.
TEST(Crc32, RawUpdateFromZero) {
  const std::string check = "123456789";
  EXPECT_EQ(rt_crc32_update(check.data(), check.size(), 0), 0x2DFD2D88u);
  EXPECT_EQ(rt_crc32_update("", 0, 0x1234u), 0x1234u);
  for (std::size_t cut = 0; cut <= check.size(); ++cut)
    EXPECT_EQ(rt_crc32_update(check.data() + cut, check.size() - cut, rt_crc32_update(check.data(), cut, 0)),
              0x2DFD2D88u)
        << "cut at " << cut;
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

// The CRC one bit at a time, straight from the polynomial: what the table-driven
// function must give for every length and every alignment of the bytes.
uint32_t bitwise_crc(const uint8_t* p, std::size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// A block and a little more of bytes from a linear congruential sequence started at `seed`.
std::vector<uint8_t> pseudo_random_bytes(uint32_t seed) {
  std::vector<uint8_t> bytes(8192 + 16);
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245 + 12345;
    b = uint8_t(seed >> 23);
  }
  return bytes;
}

TEST(Crc32, EqualsTheBitwiseFormAtEveryLengthAndAlignment) {
  const std::vector<uint8_t> bytes = pseudo_random_bytes(0x12345678);
  const std::size_t lengths[] = {0,   1,   2,   3,   4,   5,   6,   7,    8,    9,    15,   16,   17,  31,
                                 63,  64,  65,  127, 128, 129, 143, 191, 192, 193, 255, 1000, 8186, 8192,
                                 // where the folding of 256 bytes a step hands over to 64, 16, 1
                                 511, 512, 513, 527, 575, 576, 767, 768, 769, 831, 1023, 1024, 4097, 8185};
  for (const std::size_t length : lengths) {
    for (std::size_t align = 0; align < 8; ++align) {
      const uint8_t* p = bytes.data() + align;
      ASSERT_EQ(rt_crc32(p, length), bitwise_crc(p, length)) << "length " << length << " at offset " << align;
    }
  }
  // A seed carried in: long runs take it into their first bytes.
  for (const std::size_t length : {std::size_t(128), std::size_t(200), std::size_t(8186)}) {
    const uint32_t head = rt_crc32(bytes.data(), 5);
    ASSERT_EQ(rt_crc32(bytes.data() + 5, length, head), bitwise_crc(bytes.data(), length + 5)) << "length " << length;
  }
  // All ones and all zeros, where a wrong table entry for 0x00 or 0xFF would show.
  for (const uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
    const std::vector<uint8_t> same(8192, fill);
    EXPECT_EQ(rt_crc32(same.data(), same.size()), bitwise_crc(same.data(), same.size())) << int(fill);
  }
}

// Random blocks, lengths, offsets and carried-in CRCs against the bitwise form.
TEST(Crc32, EqualsTheBitwiseFormOverRandomBlocksAndLengths) {
  uint32_t seed = 0x2545F491;
  const auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  for (int round = 0; round < 300; ++round) {
    const std::vector<uint8_t> bytes = pseudo_random_bytes(next());
    const std::size_t offset = next() % 16;
    const std::size_t length = next() % (bytes.size() - offset + 1);
    const std::size_t cut = next() % (length + 1);
    const uint8_t* p = bytes.data() + offset;
    ASSERT_EQ(rt_crc32(p, length), bitwise_crc(p, length)) << "length " << length << " at " << offset;
    ASSERT_EQ(rt_crc32(p + cut, length - cut, rt_crc32(p, cut)), bitwise_crc(p, length))
        << "length " << length << " at " << offset << " continued at " << cut;
  }
}

// Values the table-driven function of earlier versions gave, stored in data files,
// routine objects and backup files that must still check: a fixed pseudo-random pattern
// at the lengths where the long-run method takes over, a whole block's checked bytes,
// from an aligned and an odd start.
TEST(Crc32, ValuesOfEarlierVersionsStillHold) {
  const std::vector<uint8_t> bytes = pseudo_random_bytes(0x9E3779B9);
  const struct {
    std::size_t length;
    std::size_t offset;
    uint32_t crc;
  } cases[] = {
      {64, 0, 0x1C1ABEAD},   {64, 3, 0x312B2089},   {127, 0, 0xAA38A9CE},  {127, 3, 0x1BC3B961},
      {128, 0, 0xC3A9DC78},  {128, 3, 0x7F7EA472},  {129, 0, 0x88C4994A},  {129, 3, 0x2772557E},
      {200, 0, 0x31AC6E92},  {200, 3, 0x9F129F04},  {1000, 0, 0x36EEDF82}, {1000, 3, 0x644CD17A},
      {4096, 0, 0x345D4137}, {4096, 3, 0x77618F1F}, {8186, 0, 0x7E775392}, {8186, 3, 0xC25078C7},
      {8192, 0, 0x1B1B1781}, {8192, 3, 0x4CE3EFAD},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rt_crc32(bytes.data() + c.offset, c.length), c.crc) << "length " << c.length << " at " << c.offset;
  EXPECT_EQ(rt_crc32(bytes.data() + 6, 8186, 0x12345678), 0x380606A5u);
  const std::vector<uint8_t> empty_block(8186, 0);
  EXPECT_EQ(rt_crc32(empty_block.data(), empty_block.size()), 0xCCF680DFu);
}

}  // namespace
}  // namespace kovra
