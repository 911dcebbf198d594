/*
 * Builds, reads and edits lists: strings of packed elements, in which a single 0x01 byte stands
 * for an undefined one. Reading goes through Walk, which reaches an element only by stepping over
 * those before it, and rt_lists_get_element, which turns its bytes into a value. Writing gathers
 * bytes in a ListOut and pushes them as a new value once complete; the input list is not changed.
 * A walk checks only the elements it steps over, so a function that stops early does not look at
 * what follows.
 */
#include "engine/functions/rt_lists.h"

#include <cstring>
#include <string_view>

#include "engine/core/rt_compare.h"
#include "engine/core/rt_error.h"
#include "formats/list_codec.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_lists";
constexpr int kMaxStringCode = 75;
// The places of the errors raised here.
enum Line : int {
  l_malformed = 101, l_undefined, l_range, l_element_too_long, l_not_a_number, l_too_large, l_too_small,
  l_list_too_long, l_set_overflow,
};

[[noreturn]] void raise_malformed() { rt_raise_kind(ek_list, kModule, l_malformed); }
[[noreturn]] void raise_null_value() { rt_raise_kind(ek_null_value, kModule, l_undefined); }
[[noreturn]] void raise_range(const Value* v) { rt_raise_kind(ek_range, kModule, l_range, v); }
[[noreturn]] void raise_too_long(int line) { rt_raise_mcode(kMaxStringCode, ek_maxstring, kModule, line); }

// A list argument's bytes.
struct Bytes {
  const unsigned char* p;
  long length;
};
Bytes list_bytes(const Value* v) {
  const std::string_view text = rt_func_text_arg(v);
  return {reinterpret_cast<const unsigned char*>(text.data()), static_cast<long>(text.size())};
}

// A walk over a list's elements, each step checked.
struct Walk {
  Bytes list;
  long pos = 0;
  bool more() const { return pos < list.length; }
  // The offset of the next element, the walk moved past it.
  long next() {
    const long size = rt_lists_walk_step(list.p + pos, list.length - pos);
    if (size < 0) raise_malformed();
    // After the step, pos minus the returned offset is the element's size, which same_value and
    // add_leading rely on.
    const long at = pos;
    pos += size;
    return at;
  }
  const unsigned char* at(long offset) const { return list.p + offset; }
};

// The number of elements, the whole list checked.
int64_t element_count(Bytes list) {
  Walk walk{list};
  int64_t count = 0;
  for (; walk.more(); ++count) walk.next();
  return count;
}

// A position argument: 1 when absent; RANGE below -1.
int32_t position_arg(const Value* v) {
  if (v == nullptr) return 1;
  const int32_t n = rt_func_int_arg(v);
  if (n < -1) raise_range(v);
  return n;
}

// The offset of element n (1-based; -1 the last, 0 the first), or -1 when the list ends
// before it or is empty.
long find_element(Bytes list, int32_t n) {
  Walk walk{list};
  if (n == -1) {
    long last = -1;
    while (walk.more()) last = walk.next();
    return last;
  }
  if (n == 0) n = 1;
  for (int32_t i = 1; walk.more(); ++i) {
    const long at = walk.next();
    if (i == n) return at;
  }
  return -1;
}

// Takes find_element's -1 as not defined, testing it first so that it is not used as an index.
bool defined_at(Bytes list, long offset) { return offset >= 0 && list.p[offset] != kListUndefined; }

// A list (or the text of $LISTTOSTRING) being built, in one buffer on the machine stack.
struct ListOut {
  unsigned char bytes[kMaxStringLength];
  std::size_t length = 0;
  std::size_t room() const { return kMaxStringLength - length; }
  void add(const unsigned char* p, std::size_t n, int line) {
    if (n > room()) raise_too_long(line);
    std::memcpy(bytes + length, p, n);
    length += n;
  }
  void add_undefined(int line) { add(&kListUndefined, 1, line); }
  void add_value(const Value* v) { length += rt_lists_put_value(v, bytes + length, room()); }
  void add_string(std::string_view s, int line) {
    unsigned char header[kListHeaderMax];
    // When n is 0 the string is reported as too long. Header and text are checked together, so
    // neither is written unless both fit.
    const int n = s.size() <= kMaxStringLength ? rt_lists_put_string_header(header, s.size()) : 0;
    if (n == 0 || std::size_t(n) + s.size() > room()) raise_too_long(line);
    add(header, std::size_t(n), line);
    add(reinterpret_cast<const unsigned char*>(s.data()), s.size(), line);
  }
  // Elements 1..count-1 of the walk copied, the missing ones as 0x01.
  void add_leading(Walk& walk, int64_t count, int line) {
    // Two elements and a count of 5 copy both and add two undefined ones, so the next element
    // added is the fifth.
    for (int64_t i = 1; i < count; ++i) {
      if (walk.more()) {
        const long at = walk.next();
        add(walk.at(at), std::size_t(walk.pos - at), line);
      } else {
        add_undefined(line);
      }
    }
  }
  void add_rest(const Walk& walk, int line) {
    add(walk.at(walk.pos), std::size_t(walk.list.length - walk.pos), line);
  }
  const Value* push() const { return rt_var_push_bytes(length, reinterpret_cast<const char*>(bytes)); }
};

// Whether the element at `offset`, the one the walk just passed, collates equal to the
// value; the decoded element does not outlive the test.
bool same_value(const Walk& walk, long offset, const Value* value) {
  const StringStackMark mark;
  // An undefined element would raise here, so callers test for one first.
  return rt_compare_collate(rt_lists_get_element(walk.pos - offset, walk.at(offset)), value) == 0;
}

std::string_view delimiter_arg(const Value* d) { return d ? rt_func_text_arg(d) : std::string_view(","); }

}  // namespace

// Encodes one value at buffer and returns the number of bytes used. A number is first written to a
// local buffer, so its size is known before room is checked; a string gets a header before its
// bytes. Nothing reaches buffer when it does not fit.
std::size_t rt_lists_put_value(const Value* value, unsigned char* buffer, std::size_t room) {
  unsigned char number[kListNumberMax];
  int length = 0;
  switch (rt_var_kind(value)) {
    case vk_double:
      switch (rt_lists_put_decimal(number, rt_var_double(value), &length)) {
        case ls_too_large:
          rt_raise_kind(ek_maxnumber, kModule, l_too_large, value);
        case ls_too_small:
          rt_raise_kind(ek_minnumber, kModule, l_too_small, value);
        default:
          break;
      }
      break;
    case vk_int32:
    case vk_int64:
      length = rt_lists_put_integer(number, rt_var_integer(value));
      break;
    default: {
      if (!rt_var_is_string(value)) rt_raise_kind(ek_function, kModule, l_not_a_number);
      const std::size_t n = rt_var_string_length(value);
      unsigned char header[kListHeaderMax];
      const std::size_t h = std::size_t(rt_lists_put_string_header(header, n));
      if (h + n > room) raise_too_long(l_element_too_long);
      std::memcpy(buffer, header, h);
      std::memcpy(buffer + h, rt_var_string_bytes(value), n);
      return h + n;
    }
  }
  if (std::size_t(length) > room) raise_too_long(l_element_too_long);
  std::memcpy(buffer, number, std::size_t(length));
  return std::size_t(length);
}

// available may reach past the element: callers pass either its own size or all that is left of
// the list. An undefined element raises NULL VALUE, a malformed one LIST.
const Value* rt_lists_get_element(long available, const unsigned char* bytes) {
  ListElement e;
  switch (rt_lists_decode(bytes, available, &e)) {
    case ls_undefined:
      raise_null_value();
    case ls_ok:
      break;
    default:
      raise_malformed();
  }
  switch (e.type) {
    case lt_string:
      return rt_var_push_bytes(e.text_length, reinterpret_cast<const char*>(e.text));
    case lt_integer:
    case lt_negative_integer:
      if (e.integer >= INT32_MIN && e.integer <= INT32_MAX) return rt_var_push_int(static_cast<int32_t>(e.integer));
      return rt_var_push_int64(e.integer);
    default:
      return rt_var_push_double(e.decimal);
  }
}

const Value* rt_lists_build(int count, const Value* const* values) {
  ListOut out;
  // No arguments give one undefined element, so a list of length 1 and not the empty string.
  if (count == 0) out.add_undefined(l_list_too_long);
  for (int i = 0; i < count; ++i) {
    if (values[i] == nullptr) {
      out.add_undefined(l_list_too_long);
    } else {
      out.add_value(values[i]);
    }
  }
  return out.push();
}

// With n absent, or m -1 whatever n is, gives one element's value, and a missing or undefined
// element raises NULL VALUE. Otherwise gives the bytes of elements m to n, themselves a list: for
// 2 and 3 the walk starts at element 2 and steps twice. A range past the end is cut short, an
// inverted one gives the empty string.
const Value* rt_lists_extract(const Value* list, const Value* m, const Value* n) {
  const int32_t first = position_arg(m);
  const Bytes bytes = list_bytes(list);
  if (n == nullptr || first == -1) {
    const long at = find_element(bytes, first);
    if (at < 0) raise_null_value();
    return rt_lists_get_element(bytes.length - at, bytes.p + at);
  }
  const int32_t last = rt_func_int_arg(n);
  if (last < 0) raise_range(n);
  if (bytes.length == 0) return rt_var_push_bytes(0, nullptr);
  const long from = find_element(bytes, first);
  if (from < 0 || last < (first == 0 ? 1 : first)) return rt_var_push_bytes(0, nullptr);
  Walk walk{bytes, from};
  for (int32_t i = first == 0 ? 1 : first; i <= last && walk.more(); ++i) walk.next();
  return rt_var_push_bytes(std::size_t(walk.pos - from), reinterpret_cast<const char*>(bytes.p + from));
}

// after is the number of elements to skip, so a found position can be passed back to search on: in
// 7, 8, 7 the value 7 is found at 1, and after 1 at 3. A negative count skips none, and undefined
// elements do not match.
const Value* rt_lists_find(const Value* list, const Value* value, const Value* after) {
  const int32_t skip = after ? rt_func_int_arg(after) : 0;
  Walk walk{list_bytes(list)};
  int32_t position = 0;
  for (; position < skip && walk.more(); ++position) walk.next();
  while (walk.more()) {
    const long at = walk.next();
    ++position;
    if (walk.list.p[at] != kListUndefined && same_value(walk, at, value)) return rt_var_push_int(position);
  }
  return rt_var_push_int(0);
}

// Position 0 is no element here and gives the fallback without walking the list, whereas
// rt_lists_extract takes 0 as the first. Missing and undefined elements give the fallback too; it
// is returned as the same pointer.
const Value* rt_lists_get(const Value* list, const Value* n, const Value* fallback) {
  const int32_t position = position_arg(n);
  const Bytes bytes = list_bytes(list);
  const long at = position == 0 ? -1 : find_element(bytes, position);
  if (!defined_at(bytes, at)) return fallback ? fallback : rt_var_push_bytes(0, nullptr);
  return rt_lists_get_element(bytes.length - at, bytes.p + at);
}

// Finds its element as rt_lists_get does, but tests only its first byte and does not decode it.
const Value* rt_lists_data(const Value* list, const Value* n) {
  const int32_t position = position_arg(n);
  const Bytes bytes = list_bytes(list);
  const long at = position == 0 ? -1 : find_element(bytes, position);
  return rt_var_push_int(defined_at(bytes, at) ? 1 : 0);
}

const Value* rt_lists_length(const Value* list) {
  return rt_var_push_int(static_cast<int32_t>(element_count(list_bytes(list))));
}

// Compares decoded values and not bytes, so two encodings of one value count as equal. Two
// undefined elements match, an undefined and a defined one do not.
const Value* rt_lists_same(const Value* a, const Value* b) {
  Walk left{list_bytes(a)};
  Walk right{list_bytes(b)};
  while (left.more() && right.more()) {
    const long l = left.next();
    const long r = right.next();
    const bool l_defined = left.list.p[l] != kListUndefined;
    const bool r_defined = right.list.p[r] != kListUndefined;
    if (l_defined != r_defined) return rt_var_push_int(0);
    if (!l_defined) continue;
    bool equal;
    {
      const StringStackMark mark;
      equal = same_value(left, l, rt_lists_get_element(right.pos - r, right.at(r)));
    }
    if (!equal) return rt_var_push_int(0);
  }
  // At least one list has ended here, so this holds only when both have.
  return rt_var_push_int(left.more() == right.more() ? 1 : 0);
}

const Value* rt_lists_valid(const Value* v) {
  const Bytes bytes = list_bytes(v);
  return rt_var_push_int(rt_lists_bytes_valid(bytes.p, bytes.length) ? 1 : 0);
}

const Value* rt_lists_to_string(const Value* list, const Value* d) {
  const std::string_view delimiter = delimiter_arg(d);
  Walk walk{list_bytes(list)};
  ListOut text;
  for (bool first = true; walk.more(); first = false) {
    const long at = walk.next();
    const StringStackMark mark;
    // item may lie on the StringStack, which mark releases at the end of each turn, so it is
    // copied into text before that. An undefined element raises NULL VALUE here.
    const std::string_view item = rt_func_text_arg(rt_lists_get_element(walk.pos - at, walk.at(at)));
    if (!first) text.add(reinterpret_cast<const unsigned char*>(delimiter.data()), delimiter.size(), l_list_too_long);
    text.add(reinterpret_cast<const unsigned char*>(item.data()), item.size(), l_list_too_long);
  }
  return text.push();
}

// Each piece becomes a string element, digits included. The text a,,b gives three elements with an
// empty one in the middle, and an empty text gives one empty element. An empty delimiter makes the
// whole text one element.
const Value* rt_lists_from_string(const Value* s, const Value* d) {
  const std::string_view text = rt_func_text_arg(s);
  const std::string_view delimiter = delimiter_arg(d);
  ListOut out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at =
        delimiter.empty() ? std::string_view::npos : rt_func_find_delimiter(text, from, delimiter);
    out.add_string(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from),
                   l_list_too_long);
    if (at == std::string_view::npos) break;
    from = at + delimiter.size();
  }
  return out.push();
}

// Into an empty list v goes with its own type, into any other as a string made from its text. The
// old first element is stepped over and the rest copied.
const Value* rt_lists_set_first(const Value* old, const Value* v) {
  const Bytes bytes = list_bytes(old);
  ListOut out;
  if (bytes.length == 0) {
    out.add_value(v);
    return out.push();
  }
  Walk walk{bytes};
  walk.next();
  out.add_string(rt_func_text_arg(v), l_list_too_long);
  out.add_rest(walk, l_list_too_long);
  return out.push();
}

// -1 means the last element; in an empty list it goes to rt_lists_set_first, as 0 and 1 do in any
// list. Position 4 in a list of two copies both, adds one undefined element and then v.
const Value* rt_lists_set_element(const Value* old, const Value* n, const Value* v) {
  int64_t position = rt_func_int_arg(n);
  if (position < -1) raise_range(n);
  const Bytes bytes = list_bytes(old);
  if (position == -1) {
    position = element_count(bytes);
    if (position == 0) return rt_lists_set_first(old, v);
  } else if (position <= 1) {
    return rt_lists_set_first(old, v);
  }
  ListOut out;
  Walk walk{bytes};
  out.add_leading(walk, position, l_list_too_long);
  out.add_value(v);
  if (walk.more()) {
    walk.next();
    // Tested ahead of add_rest so that a tail that does not fit raises LIST and not the MAXSTRING
    // of add_rest.
    if (std::size_t(bytes.length - walk.pos) > out.room()) rt_raise_kind(ek_list, kModule, l_set_overflow);
    out.add_rest(walk, l_set_overflow);
  }
  return out.push();
}

// Replaces elements m to n by the bytes of v, itself a list of any number of elements: one element
// put for 2 and 3 of five leaves four, and an empty v removes the range. When n is below the
// start, which is at least 1, nothing is removed and v goes in before it. A start past the end is
// reached by padding with undefined elements.
const Value* rt_lists_set_range(const Value* old, const Value* m, const Value* n, const Value* v) {
  int64_t first = rt_func_int_arg(m);
  int64_t last = rt_func_int_arg(n);
  if (first < -1) raise_range(m);
  const Bytes bytes = list_bytes(old);
  if (first == -1) {
    first = element_count(bytes);
    // An n of -1 means the last element only together with an m of -1.
    if (last == -1) last = first;
  }
  if (first < 1) first = 1;
  ListOut out;
  Walk walk{bytes};
  out.add_leading(walk, first, l_list_too_long);
  const std::string_view inserted = rt_func_text_arg(v);
  out.add(reinterpret_cast<const unsigned char*>(inserted.data()), inserted.size(), l_list_too_long);
  for (int64_t i = first; i <= last && walk.more(); ++i) walk.next();
  out.add_rest(walk, l_list_too_long);
  return out.push();
}

}  // namespace kovra
