#include "client/mlist.h"

#include <charconv>
#include <string>

namespace kovra::client {

namespace {

// The total length of the element at `bytes` with `available` bytes left: -1 when nothing
// is left or a long-form header is cut off. It may exceed `available` (malformed).
int item_len(const unsigned char* bytes, int64_t available) {
  if (available <= 0) return -1;
  if (bytes[0] != 0) return bytes[0];
  if (available <= 2) return -1;
  return (bytes[1] | bytes[2] << 8) + 3;
}

// The size of the element at `offset` when it is whole inside the list, else 0.
int whole_item(const binstring& list, uint32_t offset) {
  const int64_t available = int64_t(list.length()) - offset;
  const int size = item_len(reinterpret_cast<const unsigned char*>(list.data()) + offset, available);
  return size > 0 && size <= available ? size : 0;
}

// The unsigned little-endian number of `count` bytes (at most 8).
uint64_t little_endian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The value of `count` bytes (at most 8) of a negative number: U - 256^count.
int64_t negative(const unsigned char* bytes, int count) {
  const uint64_t u = little_endian(bytes, count);
  return count == 8 ? int64_t(u) : int64_t(u) - (int64_t(1) << (8 * count));
}

binstring number_text(const std::string& text) { return binstring(text.data(), uint32_t(text.size())); }

// mantissa x 10^exponent, rounded once, as 15 significant digits in the general format.
binstring decimal_text(const std::string& mantissa, int exponent) {
  const std::string scientific = mantissa + "E" + std::to_string(exponent);
  double value = 0;
  std::from_chars(scientific.data(), scientific.data() + scientific.size(), value);
  return FloatToStr(value, 15);
}

// One whole element (not undefined) as text.
binstring unpack_item(const unsigned char* bytes, int size) {
  const int header = bytes[0] != 0 ? 2 : 4;
  if (size < header) return {};
  const unsigned char* data = bytes + header;
  const int count = size - header;
  switch (bytes[header - 1]) {
    case 1:
      return binstring(data, uint32_t(count));
    case 4:
      return count > 8 ? binstring() : number_text(std::to_string(little_endian(data, count)));
    case 5:
      return count > 8 ? binstring() : number_text(std::to_string(negative(data, count)));
    case 6:
      if (count < 1 || count > 9) return {};
      return decimal_text(std::to_string(little_endian(data + 1, count - 1)), int8_t(data[0]));
    case 7:
      if (count < 1 || count > 9) return {};
      return decimal_text(std::to_string(negative(data + 1, count - 1)), int8_t(data[0]));
    default:
      return {};
  }
}

void add_string_element(binstring& list, const binstring& value) {
  if (value.length() <= 253) {
    const unsigned char header[] = {static_cast<unsigned char>(value.length() + 2), 1};
    list.add(header, sizeof header);
  } else {
    const uint32_t count = value.length() + 1;
    const unsigned char header[] = {0, static_cast<unsigned char>(count), static_cast<unsigned char>(count >> 8), 1};
    list.add(header, sizeof header);
  }
  list.add(value);
}

}  // namespace

bool mlist::SetList(int position, const binstring& value) {
  if (value.length() > kListMaxBytes) return false;
  binstring result;
  uint32_t offset = 0;
  bool ended = false;  // the end of the list or a malformed element came first
  for (int i = 1; i < position; ++i) {
    if (result.length() > kListMaxBytes) return false;
    const int size = ended ? 0 : whole_item(bytes_, offset);
    if (size == 0) {
      ended = true;
      result.add_byte(1);
      continue;
    }
    result.add(bytes_.data() + offset, uint32_t(size));
    offset += uint32_t(size);
  }
  add_string_element(result, value);
  if (!ended) {
    const int old = whole_item(bytes_, offset);
    if (old > 0) {
      offset += uint32_t(old);
      for (int size = whole_item(bytes_, offset); size > 0; size = whole_item(bytes_, offset)) {
        result.add(bytes_.data() + offset, uint32_t(size));
        offset += uint32_t(size);
      }
    }
  }
  if (result.length() > kListMaxBytes) return false;
  bytes_ = result;
  return true;
}

binstring mlist::GetList(int position) const {
  if (position == 0) return {};
  uint32_t offset = 0;
  for (int i = 1; i < position; ++i) {
    const int size = whole_item(bytes_, offset);
    if (size == 0) return {};
    offset += uint32_t(size);
  }
  const int size = whole_item(bytes_, offset);
  if (size <= 1) return {};
  return unpack_item(reinterpret_cast<const unsigned char*>(bytes_.data()) + offset, size);
}

int mlist::GetLength() const {
  int count = 0;
  uint32_t offset = 0;
  for (int size = whole_item(bytes_, offset); size > 0; size = whole_item(bytes_, offset)) {
    ++count;
    offset += uint32_t(size);
  }
  return count;
}

}  // namespace kovra::client
