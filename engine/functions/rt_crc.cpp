/*
 * Computes a checksum or digest chosen by a mode word. The seed is reduced to 32 bits first, then
 * the mode is looked up and a seed for MD5 refused. The numeric modes all end in one helper that
 * pushes an unsigned result, while MD5 gives text.
 */
#include "engine/functions/rt_crc.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_string.h"
#include "engine/storage/base/db_crc32.h"
#include "engine/storage/base/db_md5.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_crc";
enum Line : int { l_mode = 101, l_md5_seed };

enum class CrcMode { xor_bytes, sum, crc16, crc32, ccitt, md5 };

// The words are kept in upper case because the lookup folds only the argument.
constexpr struct {
  std::string_view word;
  CrcMode mode;
} kModes[] = {
    {"XOR", CrcMode::xor_bytes}, {"SUM", CrcMode::sum},     {"16", CrcMode::crc16},
    {"32", CrcMode::crc32},      {"CCITT", CrcMode::ccitt}, {"MD5", CrcMode::md5},
};

// The table of a reflected 16-bit CRC polynomial.
constexpr std::array<uint16_t, 256> reflected_table(uint16_t polynomial) {
  std::array<uint16_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    // Each step shifts out the low bit and applies the polynomial if that bit was 1. For n = 128,
    // seven shifts reach 1 and the eighth leaves the polynomial itself.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? polynomial ^ (c >> 1) : c >> 1;
    table[n] = static_cast<uint16_t>(c);
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrc16 = reflected_table(0xA001);  // 0x8005 reflected
constexpr std::array<uint16_t, 256> kCcitt = reflected_table(0x8408);  // 0x1021 reflected
// A polynomial given in the wrong bit order would fail the build here.
static_assert(kCrc16[1] == 0xC0C1 && kCcitt[1] == 0x1189);

CrcMode mode_of(std::string_view text) {
  for (const auto& m : kModes) {
    if (text.size() != m.word.size()) continue;
    bool same = true;
    // Only a to z are folded, by subtracting 32, so the locale plays no part and digits compare as
    // they are.
    for (std::size_t i = 0; i < text.size() && same; ++i)
      same = (text[i] >= 'a' && text[i] <= 'z' ? char(text[i] - 32) : text[i]) == m.word[i];
    if (same) return m.mode;
  }
  rt_raise_kind(ek_function, kModule, l_mode);
}

uint32_t crc16(const std::array<uint16_t, 256>& table, std::string_view s, uint32_t x) {
  // The byte is combined with the low 8 bits of the register to pick the entry, and the mask keeps
  // 16 bits after each step. An empty text skips the loop, so the seed comes back with all its 32
  // bits.
  for (const char c : s) x = ((x >> 8) ^ table[(static_cast<unsigned char>(c) ^ x) & 0xFF]) & 0xFFFF;
  return x;
}

const Value* md5_text(std::string_view s) {
  Md5Context context;
  md5_init(context);
  md5_update(context, s.data(), s.size());
  uint8_t digest[16];
  md5_final(context, digest);
  constexpr char kHex[] = "0123456789ABCDEF";
  // There is no room for a terminator, as the length is passed explicitly. Each byte fills two
  // places, high digit first, so 0x0F gives "0F".
  char text[32];
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  return rt_var_push_bytes(sizeof text, text);
}

// An unsigned 32-bit result: int32 while it fits below 2147483647, else int64.
const Value* unsigned_result(uint32_t x) {
  if (x <= 2147483646u) return rt_var_push_int(int32_t(x));
  return rt_var_push_int64(int64_t(x));
}

}  // namespace

const Value* rt_zcrc(const Value* s, const Value* mode, const Value* seed) {
  const bool seeded = seed != nullptr;
  uint32_t start = 0;
  if (seeded) {
    const StringStackMark mark;
    // The cast keeps the low 32 bits, so a seed of -1 becomes 4294967295.
    start = static_cast<uint32_t>(rt_var_int64(rt_var_int64_of(seed)));
  }
  const std::string_view text = rt_func_text_arg(s);
  const CrcMode m = mode_of(rt_func_text_arg(mode));
  if (m == CrcMode::md5 && seeded) rt_raise_kind(ek_function, kModule, l_md5_seed);
  switch (m) {
    case CrcMode::xor_bytes: {
      // An empty text returns the whole seed, not just its low 8 bits.
      if (text.empty()) return unsigned_result(start);
      // With the seed cut to 8 bits the result stays within 0 to 255: "AB" without a seed is 65
      // xor 66, which is 3.
      uint32_t x = start & 0xFF;
      for (const char c : text) x ^= static_cast<unsigned char>(c);
      return unsigned_result(x);
    }
    case CrcMode::sum: {
      // Unsigned addition wraps at 2^32, so a large seed cannot overflow.
      uint32_t x = start;
      for (const char c : text) x += static_cast<unsigned char>(c);
      return unsigned_result(x);
    }
    case CrcMode::crc16:
      return unsigned_result(crc16(kCrc16, text, start));
    case CrcMode::ccitt:
      return unsigned_result(crc16(kCcitt, text, start));
    // A seed of 4294967295 inverts to 0 and thus gives the same checksum as no seed.
    case CrcMode::crc32:
      // rt_crc32 continues from a result: its seed is the register inverted.
      return unsigned_result(rt_crc32(text.data(), text.size(), seeded ? ~start : 0));
    case CrcMode::md5:
      // MD5 leaves the switch for the return below; the other modes have returned by then.
      break;
  }
  return md5_text(text);
}

}  // namespace kovra
