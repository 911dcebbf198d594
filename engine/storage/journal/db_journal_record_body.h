// The body of a journal record read back: counted texts, the global reference, stored
// values and the pieces of a delta, every length checked against the record's end
// before it is used. What it makes goes on the StringStack.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

struct RefRecord;

class BodyReader {
 public:
  BodyReader(const unsigned char* at, const unsigned char* end) : at_(at), end_(end) {}

  bool u8(uint8_t& x) { return take(&x, sizeof x); }
  bool u16(uint16_t& x) { return take(&x, sizeof x); }
  bool i32(int32_t& x) { return take(&x, sizeof x); }
  bool counted(std::string_view& text);
  // An EncodedKey of `count` subscripts, each a length byte and its bytes.
  bool key(int count, const unsigned char*& key);
  // A stored Value pushed on the StringStack: a string or a number.
  bool value(const Value*& v);
  bool done() const { return at_ == end_; }

 private:
  bool take(void* out, std::size_t n);
  const unsigned char* at_;
  const unsigned char* end_;
};

// The reference R as a global RefRecord on the StringStack; null when R is malformed.
RefRecord* db_journal_read_reference(BodyReader& body);

// The pieces of a delta record (leading bytes, old changed bytes, new changed bytes,
// trailing bytes) as the old and the new value; either out may be null. False when the
// pieces are malformed or a value would pass 32767 bytes.
bool db_journal_delta_values(BodyReader& body, const Value** old_value, const Value** new_value);

}  // namespace kovra
