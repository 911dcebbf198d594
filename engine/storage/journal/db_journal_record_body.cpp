/*
 * Decodes a record's body through a cursor that moves forward over the bytes, so fields must be
 * asked for in the order they were stored. References and values are made from those pieces, while
 * texts and keys come back as pointers into the record. After a failure the cursor may stand
 * partway through a field, so the body should be given up.
 */
#include "engine/storage/journal/db_journal_record_body.h"

#include <cstring>
#include <initializer_list>

#include "engine/core/rt_key.h"

namespace kovra {

bool BodyReader::counted(std::string_view& text) {
  uint16_t n = 0;
  if (!u16(n) || std::size_t(end_ - at_) < n) return false;
  // Not a copy: the text is valid only as long as the record's bytes.
  text = {reinterpret_cast<const char*>(at_), n};
  at_ += n;
  return true;
}

bool BodyReader::key(int count, const unsigned char*& key) {
  key = at_;
  for (int i = 0; i < count; ++i) {
    // The bounds test precedes the read of the length byte, and the limit counts that byte too.
    // The bytes 2 x y 1 z with a count of 2 make a key of 5 bytes.
    if (at_ >= end_ || *at_ > kMaxEncodedSubscript - 1 || std::size_t(end_ - at_) < std::size_t(*at_) + 1) return false;
    at_ += *at_ + 1;
  }
  return std::size_t(at_ - key) <= kMaxKeyBytes;
}

bool BodyReader::value(const Value*& v) {
  uint16_t header = 0;
  if (!u16(header)) return false;
  std::size_t n = header;
  // Below 0x8000 the header is a string's length; from there up it is a negative kind number, and
  // the payload's size follows from the kind.
  if (header >= 0x8000) {
    const int16_t kind = int16_t(header);
    if (kind != vk_int32 && kind != vk_int64 && kind != vk_double) return false;
    n = kind == vk_int32 ? 4 : 8;
    if (std::size_t(end_ - at_) < n) return false;
    v = rt_var_push_typed(kind, at_, n);
  } else {
    if (std::size_t(end_ - at_) < n) return false;
    v = rt_var_push_bytes(n, reinterpret_cast<const char*>(at_));
  }
  at_ += n;
  return true;
}

bool BodyReader::take(void* out, std::size_t n) {
  if (std::size_t(end_ - at_) < n) return false;
  std::memcpy(out, at_, n);
  at_ += n;
  return true;
}

RefRecord* db_journal_read_reference(BodyReader& body) {
  std::string_view nspace, name;
  uint8_t count = 0;
  const unsigned char* key = nullptr;
  // An empty namespace is accepted, an empty name is not.
  if (!body.counted(nspace) || !body.counted(name) || name.empty() || !body.u8(count) || count > kMaxSubscripts ||
      !body.key(count, key))
    return nullptr;
  RefRecord* ref = rt_var_ref(rt_gbl_key_make_ref(key, count));
  ref->ref_kind = rk_global;
  ref->nspace = rt_var_push_bytes(nspace.size(), nspace.data());
  ref->name = rt_var_push_bytes(name.size(), name.data());
  return ref;
}

namespace {

const Value* joined(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (const std::string_view part : parts) n += part.size();
  if (n > kMaxStringLength) return nullptr;
  Value* v = rt_var_alloc_string(n);
  char* out = rt_var_string_bytes(v);
  for (const std::string_view part : parts) {
    // An empty part may have a null data pointer, which memcpy must not be given.
    if (!part.empty()) std::memcpy(out, part.data(), part.size());
    out += part.size();
  }
  return v;
}

}  // namespace

bool db_journal_delta_values(BodyReader& body, const Value** old_value, const Value** new_value) {
  std::string_view leading, changed, added, trailing;
  if (!body.counted(leading) || !body.counted(changed) || !body.counted(added) || !body.counted(trailing)) return false;
  // From "abcXdef" to "abcYZdef" the pieces are "abc", "X", "YZ" and "def". All four are read even
  // when one output is null.
  if (old_value != nullptr && (*old_value = joined({leading, changed, trailing})) == nullptr) return false;
  if (new_value != nullptr && (*new_value = joined({leading, added, trailing})) == nullptr) return false;
  return true;
}

}  // namespace kovra
