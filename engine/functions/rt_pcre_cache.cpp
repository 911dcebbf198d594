/*
 * Keeps compiled PCRE2 code in a fixed table searched by kind, options and key text, and wraps
 * compiling and matching. Callers look up first; on a miss they compile, study if wanted, and add
 * the code, which the table then owns and frees on eviction or when emptied. Lookup and compile
 * both pass through one shared compile context, which empties the table when the character tables
 * have changed.
 */
#include "engine/functions/rt_pcre_cache.h"

#include <array>
#include <new>

#include "engine/core/db_collation.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/rt_pattern_tables.h"

namespace kovra {

namespace {

struct RegexCacheEntry {
  int32_t uses = 0;
  RegexKind kind = rk_expression;
  RegexOptions options;
  std::string key;
  pcre2_code* code = nullptr;  // null: a free entry
};

std::array<RegexCacheEntry, kRegexCacheSize> g_cache;

const unsigned char* g_context_tables = nullptr;  // what g_context compiles with
pcre2_compile_context* g_context = nullptr;

// The tables without a ServerBlock: built once from the collation in force.
const unsigned char* local_tables() {
  static const std::array<unsigned char, kPatternTablesSize> tables = [] {
    std::array<unsigned char, kPatternTablesSize> t{};
    rt_pattern_init_char_classes(t.data(), collation_active().upper, collation_active().lower);
    return t;
  }();
  return tables.data();
}

const unsigned char* tables_in_force() {
  if (const ServerBlock* block = shm_server_block_held()) return block->pattern_tables;
  return local_tables();
}

// The compile context over the tables in force; code compiled over others goes first.
pcre2_compile_context* context() {
  const unsigned char* tables = tables_in_force();
  // Tables are compared by address, so new contents at the same address keep the context and the
  // cached code.
  if (g_context != nullptr && g_context_tables == tables) return g_context;
  rt_pcre_cache_free();
  if (g_context == nullptr) g_context = pcre2_compile_context_create(nullptr);
  if (g_context == nullptr) throw std::bad_alloc();
  pcre2_set_character_tables(g_context, tables);
  g_context_tables = tables;
  return g_context;
}

// Each use lowers the live counters by one, stopping at 0, then sets the used one to 256: an entry
// followed by three uses of others stands at 253.
void age(RegexCacheEntry& used) {
  for (RegexCacheEntry& e : g_cache)
    if (e.code != nullptr && e.uses > 0) --e.uses;
  used.uses = kRegexUsedLast;
}

}  // namespace

pcre2_code* rt_pcre_cache_find(RegexKind kind, std::string_view key, const RegexOptions& options) {
  // Called for its side effect: entries compiled over other tables are dropped before the search
  // can return one.
  context();
  for (RegexCacheEntry& e : g_cache) {
    if (e.code != nullptr && e.kind == kind && e.options == options && e.key == key) {
      age(e);
      return e.code;
    }
  }
  return nullptr;
}

void rt_pcre_cache_add(RegexKind kind, std::string_view key, const RegexOptions& options, pcre2_code* code) {
  RegexCacheEntry* slot = nullptr;
  for (RegexCacheEntry& e : g_cache) {
    if (e.code == nullptr) {
      slot = &e;
      break;
    }
    if (slot == nullptr || e.uses < slot->uses) slot = &e;
  }
  pcre2_code_free(slot->code);
  // Marks the slot free while its fields change, so a throw from the key copy leaves no pointer to
  // freed code.
  slot->code = nullptr;
  slot->kind = kind;
  slot->options = options;
  slot->key.assign(key);
  slot->code = code;
  age(*slot);
}

void rt_pcre_cache_free() {
  for (RegexCacheEntry& e : g_cache) {
    pcre2_code_free(e.code);
    e = RegexCacheEntry{};
  }
}

pcre2_code* rt_pcre_compile(std::string_view expression, const RegexOptions& options, RegexCompileError& error) {
  pcre2_compile_context* compile_context = context();
  // Set on every compile because the context is shared: the choice of the previous call would
  // otherwise carry over.
  pcre2_set_compile_extra_options(compile_context, options.strict ? 0 : PCRE2_EXTRA_BAD_ESCAPE_IS_LITERAL);
  ++rt_pcre_compiles();
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                       options.compile, &code, &offset, compile_context);
  if (compiled == nullptr) error = {code, offset};
  return compiled;
}

void rt_pcre_study(pcre2_code* code) { pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); }

// With fewer pairs than the code has groups a match still succeeds, but its return is 0 instead of
// the highest group plus one.
MatchData rt_pcre_match_data(const pcre2_code* code, uint32_t pairs) {
  MatchData data(pairs == 0 ? pcre2_match_data_create_from_pattern(code, nullptr)
                            : pcre2_match_data_create(pairs, nullptr));
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

int rt_pcre_execute(const pcre2_code* code, std::string_view subject, std::size_t offset, uint32_t options,
                    pcre2_match_data* data) {
  const auto bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code, bytes, subject.size(), offset, options, data, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, bytes, subject.size(), offset, options | PCRE2_NO_JIT, data, nullptr);
  return rc;
}

std::string rt_pcre_message(int code) {
  PCRE2_UCHAR text[256];
  // The length excludes the closing NUL; a negative result, as for a code the library doesn't
  // know, gives the number itself as text.
  const int n = pcre2_get_error_message(code, text, sizeof text);
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(text), std::size_t(n));
}

}  // namespace kovra
