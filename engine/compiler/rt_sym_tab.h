// The name pool of a compile, the process's label table, and the opcode triples that
// refer to a name or literal in the pool or carry it inline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/core/kvr_opcodes.h"
#include "engine/core/rt_var.h"
#include "engine/storage/routines/kvr_routine_object.h"

namespace kovra {

struct ParserContext;

inline constexpr std::size_t kNamePoolSize = 32768;

// Values laid out as in memory, each stored once and named by its byte offset; entries
// are never removed.
struct NamePool {
  uint8_t data[kNamePoolSize];
  int32_t size;  // bytes in use
};

// Find or add a counted string; MAXSTRING when the pool cannot take it as a new entry,
// checked before the search.
uint16_t rt_sym_tab_intern(NamePool& pool, const char* bytes, std::size_t length);
// Find or add a whole Value, header included; MAXSTRING only when it must be added.
uint16_t rt_sym_tab_intern_value(NamePool& pool, const Value* v);

inline constexpr int32_t kMaxLabels = 2729;

// One per process: a process compiles one routine at a time; the count is the context's.
extern std::array<LabelEntry, kMaxLabels> g_label_table;

// Interns the first name_length characters of line_text and appends its entry:
// LABELREDEF when the name is in the table, MAXOBJCODE past kMaxLabels.
void rt_sym_tab_add_label(std::size_t name_length, uint16_t line, uint16_t formals, const char* line_text,
                          ParserContext& context);

// Order of two labels by their names in the pool (collation weights, then length), for
// sorting the table of a stored routine.
int rt_sym_tab_compare_labels(const NamePool& pool, const LabelEntry& a, const LabelEntry& b);

// The opcodes of one kind of name or literal operand: a pool offset below 256, any
// pool offset, and the text in the code; with `site`, a site slot (0) comes first.
struct LiteralTriple {
  Opcode short_form;
  Opcode long_form;
  Opcode inline_form;
  bool site = false;
};

// String literals, label, routine and device names, unknown Z names, numeric constants.
inline constexpr LiteralTriple kTripleLiteral{Opcode::op_push_pool8, Opcode::op_push_pool16, Opcode::op_push_inline};
// A local as a reference to assign, kill or pass.
inline constexpr LiteralTriple kTripleLocalRef{Opcode::op_local_ref_pool8, Opcode::op_local_ref_pool16,
                                               Opcode::op_local_ref_inline};
// An unsubscripted local read in an expression, and one that a SET of one target assigns.
inline constexpr LiteralTriple kTripleLocalValue{Opcode::op_local_value_pool8, Opcode::op_local_value_pool16,
                                                 Opcode::op_local_value_inline, true};
inline constexpr LiteralTriple kTripleLocalSet{Opcode::op_set_local_pool8, Opcode::op_set_local_pool16,
                                               Opcode::op_set_local_inline, true};
inline constexpr LiteralTriple kTripleGlobal{Opcode::op_global_ref_pool8, Opcode::op_global_ref_pool16,
                                             Opcode::op_global_ref_inline};
inline constexpr LiteralTriple kTripleGlobalEnv{Opcode::op_global_env_ref_pool8, Opcode::op_global_env_ref_pool16,
                                                Opcode::op_global_env_ref_inline};
inline constexpr LiteralTriple kTripleSsvn{Opcode::op_ssvn_ref_pool8, Opcode::op_ssvn_ref_pool16,
                                           Opcode::op_ssvn_ref_inline};

}  // namespace kovra
