// Lists for M values: the list functions, SET $LIST, and the element level on top of
// the byte codec (formats/list_codec). Arguments are fetched values, an absent
// optional one null; results are new values on the string stack.
#pragma once

#include <cstddef>

#include "engine/core/rt_var.h"

namespace kovra {

// One value appended as an element at `buffer`: a double as a decimal, an integer as an
// integer, a string as a string; returns the bytes written. FUNCTION for any other typed
// value, MAXSTRING (M75) when the element passes `room`, MAXNUMBER or MINNUMBER for a
// double whose exponent does not fit.
std::size_t rt_lists_put_value(const Value* value, unsigned char* buffer, std::size_t room);
// The element at `bytes` as a value: a string, an integer or a double. LIST for
// malformed bytes, NULL VALUE for an undefined element.
const Value* rt_lists_get_element(long available, const unsigned char* bytes);

// $LISTBUILD of `count` values, an absent one null; no values gives the list 0x01.
const Value* rt_lists_build(int count, const Value* const* values);
// $LIST(list[, m[, n]]).
const Value* rt_lists_extract(const Value* list, const Value* m, const Value* n);
// $LISTFIND(list, value[, after]).
const Value* rt_lists_find(const Value* list, const Value* value, const Value* after);
// $LISTGET(list[, n[, default]]).
const Value* rt_lists_get(const Value* list, const Value* n, const Value* fallback);
// $LISTDATA(list[, n]).
const Value* rt_lists_data(const Value* list, const Value* n);
// $LISTLENGTH(list).
const Value* rt_lists_length(const Value* list);
// $LISTSAME(a, b).
const Value* rt_lists_same(const Value* a, const Value* b);
// $LISTVALID(v): never raises.
const Value* rt_lists_valid(const Value* v);
// $LISTTOSTRING(list[, d]) and $LISTFROMSTRING(s[, d]), d "," when absent.
const Value* rt_lists_to_string(const Value* list, const Value* d);
const Value* rt_lists_from_string(const Value* s, const Value* d);

// SET $LIST(var)=v, SET $LIST(var,n)=v and SET $LIST(var,m,n)=v: the new whole value
// from the old one (the empty string for an undefined variable). Positions -1 name the
// last element (position 1 of an empty list) after the whole list is checked.
const Value* rt_lists_set_first(const Value* old, const Value* v);
const Value* rt_lists_set_element(const Value* old, const Value* n, const Value* v);
const Value* rt_lists_set_range(const Value* old, const Value* m, const Value* n, const Value* v);

}  // namespace kovra
