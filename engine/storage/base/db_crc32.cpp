#include "engine/storage/base/db_crc32.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#include <sys/platform/x86.h>
#endif

namespace kovra {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;  // 0x04C11DB7 reflected
constexpr int kSlices = 8;

// Table 0 is the CRC of each byte value; table k advances table k-1 by one more zero
// byte, so that eight bytes are folded in with eight look-ups and no carried chain.
constexpr std::array<std::array<uint32_t, 256>, kSlices> make_tables() {
  std::array<std::array<uint32_t, 256>, kSlices> tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? kPolynomial ^ (c >> 1) : c >> 1;
    tables[0][n] = c;
  }
  for (int k = 1; k < kSlices; ++k)
    for (uint32_t n = 0; n < 256; ++n) tables[k][n] = tables[0][tables[k - 1][n] & 0xFF] ^ (tables[k - 1][n] >> 8);
  return tables;
}

constexpr std::array<std::array<uint32_t, 256>, kSlices> kTables = make_tables();

uint32_t fold_byte(uint32_t c, uint8_t byte) { return kTables[0][(c ^ byte) & 0xFF] ^ (c >> 8); }

// Eight bytes, read as two little-endian words.
uint32_t fold_eight(uint32_t c, const uint8_t* p) {
  uint32_t low;
  uint32_t high;
  std::memcpy(&low, p, 4);
  std::memcpy(&high, p + 4, 4);
  if constexpr (std::endian::native == std::endian::big) {
    low = __builtin_bswap32(low);
    high = __builtin_bswap32(high);
  }
  low ^= c;
  return kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
         kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
         kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
}

// The register r (not complemented) advanced over the bytes by the tables.
uint32_t table_step(uint32_t r, const uint8_t* p, std::size_t length) {
  for (; length >= kSlices; p += kSlices, length -= kSlices) r = fold_eight(r, p);
  for (; length > 0; ++p, --length) r = fold_byte(r, *p);
  return r;
}

#if defined(__x86_64__)

// Carry-less multiplication folding (x86 PCLMULQDQ). A run of bytes is a polynomial whose
// first bit is its highest term; what the register ends as depends only on that
// polynomial modulo the generator P. So a 16-byte piece X followed by D bits may be
// replaced by any 128 bits congruent to X * x^D, XORed into the piece D bits on: four
// pieces advance 64 bytes a step, then fold into one, which the tables finish from a
// register of 0.
//
// In the reflected order a 64-bit half h (bit i the term x^(63-i)) times a constant k
// by PCLMULQDQ gives h * k * x as 128 bits, so folding the low half (x^64 higher than
// the high half) over D bits takes k = x^(D+63) mod P and the high half k = x^(D-1) mod P.

// x^n mod P with bit m the term x^m (P in its plain, unreflected form).
constexpr uint32_t x_power_mod(int n) {
  uint64_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if ((r >> 32) != 0) r ^= 0x104C11DB7ull;
  }
  return uint32_t(r);
}

// A remainder as a reflected 64-bit half: term x^m at bit 63-m.
constexpr uint64_t reflected_half(uint32_t remainder) {
  uint64_t out = 0;
  for (int m = 0; m < 32; ++m)
    if ((remainder >> m) & 1) out |= uint64_t(1) << (63 - m);
  return out;
}

constexpr uint64_t kFold512Low = reflected_half(x_power_mod(512 + 63));
constexpr uint64_t kFold512High = reflected_half(x_power_mod(512 - 1));
constexpr uint64_t kFold128Low = reflected_half(x_power_mod(128 + 63));
constexpr uint64_t kFold128High = reflected_half(x_power_mod(128 - 1));

// Below this the tables are as quick as the set-up of the folding.
constexpr std::size_t kFoldMinimum = 128;

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i constants, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, constants, 0x00), _mm_clmulepi64_si128(x, constants, 0x11)),
                       next);
}

__attribute__((target("pclmul,sse2"))) uint32_t clmul_step(uint32_t r, const uint8_t* p, std::size_t length) {
  const auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const __m128i k512 = _mm_set_epi64x(int64_t(kFold512High), int64_t(kFold512Low));
  const __m128i k128 = _mm_set_epi64x(int64_t(kFold128High), int64_t(kFold128Low));
  // The register enters as the first four bytes XORed with it, from a register of 0.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int32_t(r)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  length -= 64;
  for (; length >= 64; p += 64, length -= 64) {
    x0 = fold(x0, k512, load(p));
    x1 = fold(x1, k512, load(p + 16));
    x2 = fold(x2, k512, load(p + 32));
    x3 = fold(x3, k512, load(p + 48));
  }
  __m128i x = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
  for (; length >= 16; p += 16, length -= 16) x = fold(x, k128, load(p));
  uint8_t rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
  return table_step(table_step(0, rest, sizeof rest), p, length);
}

// The same folding four pieces of 64 bytes at a time in 512-bit registers (VPCLMULQDQ),
// each register four 16-byte pieces side by side: 256 bytes a step, then the registers
// fold into one over 64 bytes each, its four pieces into one over 16 bytes each, and the
// 16-byte step and the tables finish as above.
constexpr uint64_t kFold2048Low = reflected_half(x_power_mod(2048 + 63));
constexpr uint64_t kFold2048High = reflected_half(x_power_mod(2048 - 1));
constexpr std::size_t kWideFoldMinimum = 512;

__attribute__((target("avx512f"))) inline __m512i load_wide(const uint8_t* at) { return _mm512_loadu_si512(at); }

// The two constants of a 16-byte fold in each of the four pieces.
__attribute__((target("avx512f"))) inline __m512i constants_wide(uint64_t high, uint64_t low) {
  const auto h = int64_t(high), l = int64_t(low);
  return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i fold_wide(__m512i x, __m512i constants, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, constants, 0x00),
                                   _mm512_clmulepi64_epi128(x, constants, 0x11), next, 0x96);
}

__attribute__((target("avx512f,vpclmulqdq,pclmul,sse2"))) uint32_t wide_clmul_step(uint32_t r, const uint8_t* p,
                                                                                 std::size_t length) {
  const __m512i k2048 = constants_wide(kFold2048High, kFold2048Low);
  const __m512i k512 = constants_wide(kFold512High, kFold512Low);
  const __m128i k128 = _mm_set_epi64x(int64_t(kFold128High), int64_t(kFold128Low));
  __m512i x0 = _mm512_xor_si512(load_wide(p), _mm512_castsi128_si512(_mm_cvtsi32_si128(int32_t(r))));
  __m512i x1 = load_wide(p + 64);
  __m512i x2 = load_wide(p + 128);
  __m512i x3 = load_wide(p + 192);
  p += 256;
  length -= 256;
  for (; length >= 256; p += 256, length -= 256) {
    x0 = fold_wide(x0, k2048, load_wide(p));
    x1 = fold_wide(x1, k2048, load_wide(p + 64));
    x2 = fold_wide(x2, k2048, load_wide(p + 128));
    x3 = fold_wide(x3, k2048, load_wide(p + 192));
  }
  __m512i wide = fold_wide(fold_wide(fold_wide(x0, k512, x1), k512, x2), k512, x3);
  for (; length >= 64; p += 64, length -= 64) wide = fold_wide(wide, k512, load_wide(p));
  alignas(64) uint8_t pieces[64];
  _mm512_store_si512(pieces, wide);
  const auto piece = [&pieces](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(pieces + 16 * k)); };
  __m128i x = fold(fold(fold(piece(0), k128, piece(1)), k128, piece(2)), k128, piece(3));
  for (; length >= 16; p += 16, length -= 16)
    x = fold(x, k128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  uint8_t rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
  return table_step(table_step(0, rest, sizeof rest), p, length);
}

// The processor's features as the C library found them when it loaded the program (usable:
// the system saves the registers they use). Asking it costs no CPUID, which traps on a
// virtual machine (some 14 us each); __builtin_cpu_supports would link in the compiler's
// start-up routine that asks the processor a dozen times in every process.
bool has_wide_clmul() {
  static const bool has =
      CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(VPCLMULQDQ) && CPU_FEATURE_ACTIVE(PCLMULQDQ);
  return has;
}

bool has_clmul() {
  static const bool has = CPU_FEATURE_ACTIVE(PCLMULQDQ) && CPU_FEATURE_ACTIVE(SSE2);
  return has;
}

#endif

}  // namespace

uint32_t rt_crc32(const void* data, std::size_t length, uint32_t seed) {
  // The register starts and ends complemented, so a seed of 0 is the initial all-ones.
  const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (length >= kWideFoldMinimum && has_wide_clmul()) return ~wide_clmul_step(~seed, p, length);
  if (length >= kFoldMinimum && has_clmul()) return ~clmul_step(~seed, p, length);
#endif
  return ~table_step(~seed, p, length);
}

}  // namespace kovra
