// The run-length code of bit strings, the check of an operand, and the process's work
// buffer that coded data is expanded into and compressed through.
#include <cstring>

#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_bit.h"
#include "engine/functions/rt_func_bit_internal.h"
#include "platform/program_image.h"

namespace kovra {

namespace {

constexpr int kMaxRun = 127;
// The data size of the longest bit string, 262104 / 8 bytes; the work buffer holds that much,
// coded or plain.
constexpr int kMaxCoded = 32763;
constexpr int kWorkBytes = 32767;

// One buffer per process: each function uses it for one operand or one result at a
// time and keeps nothing in it past its own call.
KOVRA_LARGE_ZEROED unsigned char g_work[kWorkBytes];

[[noreturn]] void raise_invalid(int line, const Value* v = nullptr) {
  rt_raise_kind(ek_invalid_bit_string, kBitModule, line, v);
}

bool three_equal_at(const unsigned char* in, int length, int i) {
  return i + 2 < length && in[i] == in[i + 1] && in[i] == in[i + 2];
}

}  // namespace

// Emits a control byte per run: 257 - run before a repeated byte, run - 1 before literal bytes.
// The bytes 7 7 7 7 1 2 become 253 7, then 1 1 2. A pair of equal bytes stays in a literal run,
// since coding it apart would save nothing.
int rt_func_bit_compress(const unsigned char* in, int length, unsigned char* out) {
  int o = 0;
  for (int i = 0; i < length;) {
    if (three_equal_at(in, length, i)) {
      int run = 3;
      while (i + run < length && run < kMaxRun && in[i + run] == in[i]) ++run;
      if (o + 2 > kMaxCoded) return -1;
      out[o++] = static_cast<unsigned char>(257 - run);
      out[o++] = in[i];
      i += run;
      continue;
    }
    // No repeat starts at i, so the literal run takes that byte at once and grows until three
    // equal bytes begin, 127 are reached or the input ends.
    int j = i + 1;
    while (j < length && j - i < kMaxRun && !three_equal_at(in, length, j)) ++j;
    const int run = j - i;
    if (o + 1 + run > kMaxCoded) return -1;
    out[o++] = static_cast<unsigned char>(run - 1);
    std::memcpy(out + o, in + i, static_cast<std::size_t>(run));
    o += run;
    i = j;
  }
  return o;
}

int rt_func_bit_decompress(const unsigned char* in, int length, unsigned char* out, int capacity) {
  int o = 0;
  for (int p = 0; p < length;) {
    const int control = in[p++];
    // Control 0 to 127 copies 1 to 128 bytes and 128 to 255 repeats one byte 129 to 2 times,
    // slightly wider than the runs the compressor emits. Input and output limits are tested before
    // each run is written.
    if (control < 128) {
      const int run = control + 1;
      if (p + run > length || o + run > capacity) return -1;
      std::memcpy(out + o, in + p, static_cast<std::size_t>(run));
      p += run;
      o += run;
    } else {
      const int run = 257 - control;
      if (p >= length || o + run > capacity) return -1;
      std::memset(out + o, in[p++], static_cast<std::size_t>(run));
      o += run;
    }
  }
  return o;
}

BitOperand rt_bit_operand(const Value* v) {
  BitOperand operand;
  if (v == nullptr) return operand;
  if (!rt_var_is_string(v)) raise_invalid(bl_typed, v);
  const std::size_t length = rt_var_string_length(v);
  if (length == 0) return operand;
  // Has to precede reading the count, which takes up the header bytes.
  if (length < kBitHeaderBytes) raise_invalid(bl_short);
  const auto* bytes = reinterpret_cast<const unsigned char*>(rt_var_string_bytes(v));
  const int32_t count = rt_bit_read_count(bytes);
  if (!rt_bit_count_in_range(count)) raise_invalid(bl_count);
  // The sign of the count marks the form: negative means coded, with the magnitude as the number
  // of bits. A coded body is not checked here, as its size shows only on expansion.
  operand.coded = count < 0;
  operand.bits = operand.coded ? -count : count;
  operand.body = bytes + kBitHeaderBytes;
  operand.body_length = length - kBitHeaderBytes;
  if (!operand.coded && operand.body_length != rt_bit_bytes(count)) raise_invalid(bl_plain_length);
  return operand;
}

void rt_bit_operand_expand(const BitOperand& operand, unsigned char* out) {
  const std::size_t bytes = rt_bit_bytes(operand.bits);
  if (!operand.coded) {
    if (bytes != 0) std::memcpy(out, operand.body, bytes);
    return;
  }
  const int expanded = rt_func_bit_decompress(operand.body, static_cast<int>(operand.body_length), out,
                                              static_cast<int>(bytes));
  // Catches both the -1 of a broken run and data that expands to too few bytes.
  if (expanded != static_cast<int>(bytes)) raise_invalid(bl_coded);
}

// Since there is one work buffer, two coded operands cannot be held through this call at once;
// combine therefore expands the shorter one straight into its result.
const unsigned char* rt_bit_operand_data(const BitOperand& operand) {
  if (!operand.coded) return operand.body;
  rt_bit_operand_expand(operand, g_work);
  return g_work;
}

Value* rt_bit_new_plain(int32_t bits, unsigned char** data) {
  const std::size_t bytes = rt_bit_bytes(bits);
  Value* v = rt_var_alloc_string(kBitHeaderBytes + bytes);
  auto* p = reinterpret_cast<unsigned char*>(rt_var_string_bytes(v));
  rt_bit_write_count(p, bits);
  std::memset(p + kBitHeaderBytes, 0, bytes);
  *data = p + kBitHeaderBytes;
  return v;
}

// The data must not lie in the work buffer, which the compressor fills while still reading its
// input.
const Value* rt_bit_store_shorter(int32_t bits, const unsigned char* data) {
  const int bytes = static_cast<int>(rt_bit_bytes(bits));
  const int coded = rt_func_bit_compress(data, bytes, g_work);
  unsigned char* out;
  // Six zero bytes code to 2, and 2 + 4 is not above 6, so they are stored coded; five stay plain.
  if (coded < 0 || coded + 4 > bytes) {
    Value* v = rt_bit_new_plain(bits, &out);
    if (bytes != 0) std::memcpy(out, data, static_cast<std::size_t>(bytes));
    return v;
  }
  Value* v = rt_var_alloc_string(kBitHeaderBytes + static_cast<std::size_t>(coded));
  out = reinterpret_cast<unsigned char*>(rt_var_string_bytes(v));
  rt_bit_write_count(out, -bits);
  std::memcpy(out + kBitHeaderBytes, g_work, static_cast<std::size_t>(coded));
  return v;
}

}  // namespace kovra
