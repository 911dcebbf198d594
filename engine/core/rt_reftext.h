// Reference texts and names: the text of a variable reference (from $QUERY, $REFERENCE,
// JOB parameters, client requests) to a RefRecord and a tree node's key back to text,
// the subscript checks every variable access runs first, and the current namespace.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/core/rt_var.h"
#include "engine/storage/shared/db_key_tree.h"
#include "engine/storage/shared/db_process_context.h"

namespace kovra {

// Limits of the texts taken in and given out.
inline constexpr std::size_t kQuotedStringLimit = 1024;  // decoded bytes of one quoted string
inline constexpr std::size_t kRefTextLimit = 2048;       // a formatted reference text
inline constexpr std::size_t kMaxNameLength = 31;        // significant characters of an M name
inline constexpr std::size_t kMaxStringSubscriptText = 256;

// ---- rt_linear -----------------------------------------------------------------------

// Decodes the quoted string at text[0] (the opening quote; two quotes inside stand for
// one) and returns the index after its closing quote; with push, the decoded string is
// pushed into out. SYNTAX when the quote is not closed, SUBSCRIPT beyond 1024 bytes.
std::size_t rt_linear_parse_string(std::size_t length, const char* text, const Value** out, bool push);

// A new RefRecord for the text: [^ | ^|"ns"| | ^["ns"] | ^$] name [( subscripts )], each
// subscript a quoted string (a canonic number becomes that number) or a number. SYNTAX
// for a malformed text, FUNCTION for a namespace that is not an M name, SUBSCRIPT beyond
// 63 subscripts.
Value* rt_linear_parse_ref(const Value* text);

// The text of a node's key, pushed; a given name replaces a local node's own. SUBSCRIPT
// when it would pass 2048 bytes.
const Value* rt_linear_format_ref(const KeyTreeNode* node, const Value* name);

// The text of a reference as $NAME gives it ("^|"ns"|G(1,"a")", "^$JOB(1)", "X"),
// pushed. Cut at 2048 bytes instead of failing: error texts show it.
const Value* rt_linear_format_record(const RefRecord& ref);

// 1 when the node's key names the reference's variable (for a global also its
// namespace, byte for byte); else 0.
int rt_linear_key_has_name(RefRecord& ref, const KeyTreeNode* node);

// 1 when reference b lies strictly below reference a: same kind, namespace and name, and
// a's subscripts begin b's; else 0.
int rt_linear_ref_is_descendant(RefRecord& a, RefRecord& b);

// ---- rt_name_utils -------------------------------------------------------------------

// SUBSCRIPT for an empty subscript (with all 0 the last may be empty), unless the process
// allows null subscripts.
void rt_name_utils_check_null(const RefRecord& ref, bool all);
// SUBSCRIPT for a string subscript over 256 bytes or a key over 1024 bytes.
void rt_name_utils_check_lengths(const RefRecord& ref);

// Two counted names: equal byte for byte (1 or 0), and their order by unsigned bytes,
// the shorter of equal beginnings first.
int rt_name_utils_equal(std::string_view a, std::string_view b);
int rt_name_utils_compare(std::string_view a, std::string_view b);

// The reference's non-empty namespace, else the current one, stored into the reference.
const Value* rt_name_utils_ref_namespace(RefRecord& ref);
// Pushes the current namespace's name.
const Value* rt_name_utils_push_namespace();

// Where the current namespace and the null-subscripts setting live: the ProcessContext
// once the process holds the ServerBlock; before that (tools, tests) a process-local
// record of which only those fields are used.
ProcessContext& rt_name_utils_context();

// ---- rt_namespace --------------------------------------------------------------------

// Makes a namespace current (upper-cased) and resets the naked indicator of every
// level; nothing when it is current already. NAMESPACE (M26) when no database has
// that name.
void rt_namespace_switch(const Value* name);

}  // namespace kovra
