// M list values (the bytes of $LIST) built and read on the client: string and undefined
// elements written, string, integer and decimal elements read, every element as text.
#pragma once

#include "client/binstring.h"

namespace kovra::client {

// The longest list a client holds: the data of a counted string.
inline constexpr uint32_t kListMaxBytes = 32768;

class mlist {
 public:
  mlist() = default;
  explicit mlist(const binstring& bytes) : bytes_(bytes) {}
  const binstring& bytes() const { return bytes_; }

  // Puts `value` as a string element at the 1-based `position` (1 or less: the first),
  // replacing the element there; missing positions before it become undefined elements.
  // A malformed element ends the list: it and what follows are dropped. False, and the
  // list unchanged, when the result would exceed kListMaxBytes.
  bool SetList(int position, const binstring& value);
  // The text of the element at a 1-based position (below 1 but not 0: the first); empty
  // for position 0, an undefined, missing or malformed element.
  binstring GetList(int position) const;
  // The elements up to the first malformed one.
  int GetLength() const;

 private:
  binstring bytes_;
};

}  // namespace kovra::client
