/*
 * Edits and reads list values directly in their encoded bytes. The methods walk from offset 0 with
 * whole_item, whose 0 stands for both the end of the list and a malformed element, because an
 * element is found by stepping over those before it. SetList builds a new byte string and swaps it
 * in at the end; GetList decodes the one element it reaches.
 */
#include "client/mlist.h"

#include <string>

#include "formats/list_codec.h"

namespace kovra::client {

namespace {

// The size of the element at `offset` when it is whole inside the list, else 0.
int whole_item(const binstring& list, uint32_t offset) {
  const long available = long(list.length()) - long(offset);
  const long size = rt_lists_walk_step(reinterpret_cast<const unsigned char*>(list.data()) + offset, available);
  return size > 0 ? int(size) : 0;
}

binstring number_text(const std::string& text) { return binstring(text.data(), uint32_t(text.size())); }

// One whole element (not undefined) as text; numbers of more than 8 bytes read as empty.
binstring unpack_item(const unsigned char* bytes, int size) {
  ListElementParts element;
  if (rt_lists_element_parts(bytes, size, &element) != ls_ok) return {};
  const unsigned char* data = element.data;
  const int count = int(element.data_length);
  switch (element.type) {
    case lt_string:
      return binstring(data, uint32_t(count));
    case lt_integer:
      return count > 8 ? binstring() : number_text(std::to_string(rt_lists_unsigned_bytes(data, count)));
    case lt_negative_integer:
      return count > 8 ? binstring() : number_text(std::to_string(rt_lists_number_bytes(data, count, true)));
    case lt_decimal:
    case lt_negative_decimal:
      // The first byte is read as a signed number and passed on apart from the value bytes after
      // it, of which there may be up to 8.
      if (count < 1 || count > 9) return {};
      return FloatToStr(rt_lists_decimal_exact(data + 1, count - 1, element.type == lt_negative_decimal, int8_t(data[0])),
                        15);
    default:
      return {};
  }
}

void add_string_element(binstring& list, const binstring& value) {
  unsigned char header[kListHeaderMax];
  list.add(header, uint32_t(rt_lists_put_string_header(header, value.length())));
  list.add(value);
}

}  // namespace

bool mlist::SetList(int position, const binstring& value) {
  if (value.length() > kListMaxBytes) return false;
  binstring result;
  uint32_t offset = 0;
  bool ended = false;  // the end of the list or a malformed element came first
  for (int i = 1; i < position; ++i) {
    // Every pass adds at least one byte, so this stops a huge position soon after the limit
    // instead of padding all the way to it.
    if (result.length() > kListMaxBytes) return false;
    const int size = ended ? 0 : whole_item(bytes_, offset);
    if (size == 0) {
      ended = true;
      // A lone byte of 1 is an undefined element. Setting position 4 of a one-element list copies
      // that element, adds two of these for positions 2 and 3, then the value.
      result.add_byte(1);
      continue;
    }
    result.add(bytes_.data() + offset, uint32_t(size));
    offset += uint32_t(size);
  }
  add_string_element(result, value);
  if (!ended) {
    // The element being replaced is stepped over, not copied. If it is missing or malformed, there
    // is no known place where a next one starts, so nothing is kept after the value.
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
  // An element of one byte is undefined, with no data to unpack.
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
