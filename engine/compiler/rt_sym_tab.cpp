/*
 * Stores names and constants once each in a compile's pool and hands back byte offsets that stand
 * for them. Both intern functions search the pool first and append when nothing matches, and a
 * label is interned before its entry goes into the process-wide table. Because equal content
 * yields the same offset, later code can compare offsets in place of text.
 */
#include "engine/compiler/rt_sym_tab.h"

#include <cstring>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/core/rt_compare.h"
#include "engine/core/rt_error.h"
#include "platform/program_image.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_sym_tab";
constexpr int kAnsiMaxString = 75;
constexpr int kAnsiLabelRedef = 57;

// Offset of the entry with this header and body, or -1; an equal header means an equal
// size. Lookup is a linear scan: a routine's whole object is at most 32,767 bytes.
int32_t find(const NamePool& pool, uint16_t header, const void* body, std::size_t body_length) {
  int32_t at = 0;
  while (at < pool.size) {
    const Value* entry = rt_var_at(pool.data + at);
    if (rt_var_header(entry) == header && (body_length == 0 || std::memcmp(pool.data + at + 2, body, body_length) == 0))
      return at;
    // Entries lie end to end with no index, so the size of one gives the start of the next.
    at += static_cast<int32_t>(rt_var_size(entry));
  }
  return -1;
}

// The caller has checked the room.
uint16_t add(NamePool& pool, uint16_t header, const void* body, std::size_t body_length) {
  const int32_t at = pool.size;
  std::memcpy(pool.data + at, &header, sizeof header);
  if (body_length != 0) std::memcpy(pool.data + at + 2, body, body_length);
  pool.size += static_cast<int32_t>(2 + body_length);
  // The offset fits 16 bits because callers keep the pool within 32,768 bytes.
  return static_cast<uint16_t>(at);
}

}  // namespace

KOVRA_LARGE_ZEROED std::array<LabelEntry, kMaxLabels> g_label_table;

uint16_t rt_sym_tab_intern(NamePool& pool, const char* bytes, std::size_t length) {
  // The 2 is the header: with 32,760 bytes in use, a 6-byte name just fits (32,768) and a 7-byte
  // one raises.
  if (static_cast<std::size_t>(pool.size) + 2 + length > kNamePoolSize)
    rt_raise_mcode(kAnsiMaxString, ek_maxstring, kModule, 139);
  const uint16_t header = static_cast<uint16_t>(length);
  const int32_t found = find(pool, header, bytes, length);
  return found >= 0 ? static_cast<uint16_t>(found) : add(pool, header, bytes, length);
}

uint16_t rt_sym_tab_intern_value(NamePool& pool, const Value* v) {
  const std::size_t size = rt_var_size(v);
  const uint16_t header = rt_var_header(v);
  const uint8_t* body = rt_var_raw(v) + 2;
  const int32_t found = find(pool, header, body, size - 2);
  if (found >= 0) return static_cast<uint16_t>(found);
  // Tested after the search, so a constant already stored is still found in a full pool.
  if (static_cast<std::size_t>(pool.size) + size > kNamePoolSize)
    rt_raise_mcode(kAnsiMaxString, ek_maxstring, kModule, 109);
  return add(pool, header, body, size - 2);
}

void rt_sym_tab_add_label(std::size_t name_length, uint16_t line, uint16_t formals, const char* line_text,
                          ParserContext& context) {
  // Equal names share one pool entry, so the offset identifies the name.
  const uint16_t name = rt_sym_tab_intern(context.pool, line_text, name_length);
  // The duplicate test comes before the limit test, so a repeated name in a full table raises
  // LABELREDEF.
  for (int32_t i = 0; i < context.label_count; ++i)
    if (g_label_table[i].name == name) rt_raise_mcode(kAnsiLabelRedef, ek_labelredef, kModule, 68);
  if (context.label_count >= kMaxLabels) rt_raise_kind(ek_maxobjcode, kModule, 75);
  g_label_table[context.label_count++] = {name, line, formals};
}

// Entries hold offsets only, so the pool must be the one both labels were interned in.
int rt_sym_tab_compare_labels(const NamePool& pool, const LabelEntry& a, const LabelEntry& b) {
  return rt_compare_names(rt_var_at(pool.data + a.name), rt_var_at(pool.data + b.name));
}

}  // namespace kovra
