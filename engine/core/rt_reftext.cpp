#include "engine/core/rt_reftext.h"

#include <cstring>

#include "engine/core/kvr_parser_chars.h"
#include "engine/core/rt_compare.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/core/db_collation.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/storage/btree/db_gbl_map.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_server_block.h"

namespace kovra {

namespace {

constexpr char kQuote = '"';

[[noreturn]] void raise_syntax(int line) { rt_raise_kind(ek_syntax, "rt_linear", line); }
[[noreturn]] void raise_subscript(const char* module, int line) { rt_raise_kind(ek_subscript, module, line); }

bool is_name_start(char c) { return c == '%' || kvr_char_is(static_cast<unsigned char>(c), cc_letter); }
bool is_name_char(char c) { return kvr_char_is(static_cast<unsigned char>(c), cc_letter | cc_digit); }

// The M name at text[at]: at most its first 31 characters are looked at, so a longer
// one leaves the rest for the caller to reject.
std::size_t name_length(std::string_view text, std::size_t at) {
  if (at >= text.size() || !is_name_start(text[at])) return 0;
  std::size_t n = 1;
  while (n < kMaxNameLength && at + n < text.size() && is_name_char(text[at + n])) ++n;
  return n;
}

bool is_m_name(std::string_view text) { return !text.empty() && name_length(text, 0) == text.size(); }

bool has_namespace(const RefRecord& ref) { return ref.nspace && rt_var_string_length(ref.nspace) != 0; }

bool can_begin_number(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The subscripts of a reference text after its "(": values into the record, the index
// after the closing ")" returned.
std::size_t parse_subscripts(std::string_view text, std::size_t i, RefRecord& ref) {
  if (i < text.size() && text[i] == ')') return i + 1;
  for (;;) {
    if (i == text.size()) raise_syntax(198);
    if (ref.count == kMaxSubscripts) raise_subscript("rt_linear", 190);
    const Value* subscript;
    if (text[i] == kQuote) {
      i += rt_linear_parse_string(text.size() - i, text.data() + i, &subscript, true);
      const Value* number;
      if (rt_var_to_number(subscript, &number, nm_canonic)) subscript = number;
    } else {
      const std::size_t used = rt_var_parse_number(text.data() + i, text.size() - i, &subscript, nm_numeric);
      if (used == 0) raise_syntax(187);
      i += used;
    }
    ref.subscripts[ref.count++] = subscript;
    if (i == text.size()) raise_syntax(198);
    if (text[i] == ')') return i + 1;
    if (text[i] != ',') raise_syntax(194);
    ++i;
    if (i < text.size() && text[i] == ')') return i + 1;
  }
}

// A reference text being built, bounded: past the bound SUBSCRIPT, or with `cut` the
// text simply ends there.
struct TextOut {
  char bytes[kRefTextLimit];
  std::size_t length = 0;
  bool cut = false;

  void put(std::string_view s) {
    if (s.size() > sizeof bytes - length) {
      if (!cut) raise_subscript("rt_linear", 250);
      s = s.substr(0, sizeof bytes - length);
    }
    std::memcpy(bytes + length, s.data(), s.size());
    length += s.size();
  }
  void put_quoted(std::string_view s) {
    put({&kQuote, 1});
    for (std::size_t from = 0;;) {
      const std::size_t quote = s.find(kQuote, from);
      if (quote == std::string_view::npos) {
        put(s.substr(from));
        break;
      }
      put(s.substr(from, quote + 1 - from));
      put({&kQuote, 1});
      from = quote + 1;
    }
    put({&kQuote, 1});
  }
};

// Numbers, and strings that are canonic numbers, unquoted; other strings quoted.
void put_subscript(TextOut& out, const Value* v) {
  if (rt_var_is_string(v)) {
    const std::string_view s = rt_var_string_view(v);
    const Value* number;
    if (s.empty() || !can_begin_number(s[0]) || !rt_var_to_number(v, &number, nm_canonic)) {
      out.put_quoted(s);
      return;
    }
  }
  out.put(rt_var_string_view(rt_var_string_of(v)));
}

std::string_view key_name(const KeyTreeNode* node) {
  const char* key = reinterpret_cast<const char*>(node) + kKeyTreeKeyOffset;
  uint16_t length;
  std::memcpy(&length, key, sizeof length);
  return {key + sizeof length, length};
}

const uint8_t* key_subscripts(const KeyTreeNode* node) {
  const std::string_view name = key_name(node);
  return reinterpret_cast<const uint8_t*>(name.data() + name.size());
}

// A global key's name: "|" + namespace + "|" + name.
struct GlobalName {
  std::string_view nspace;
  std::string_view name;
};

GlobalName split_global(std::string_view key) {
  std::size_t bar = key.find('|', 1);
  if (bar == std::string_view::npos) bar = key.size();
  return {key.substr(1, bar - 1), key.substr(bar == key.size() ? bar : bar + 1)};
}

bool is_global_key(std::string_view name) { return !name.empty() && name[0] == '|'; }

}  // namespace

// ---- rt_linear -----------------------------------------------------------------------

std::size_t rt_linear_parse_string(std::size_t length, const char* text, const Value** out, bool push) {
  char decoded[kQuotedStringLimit];
  std::size_t n = 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (text[i] == kQuote) {
      if (i + 1 == length || text[i + 1] != kQuote) {
        if (push && out) *out = rt_var_push_bytes(n, decoded);
        return i + 1;
      }
      ++i;
    }
    if (n == sizeof decoded) raise_subscript("rt_linear", 152);
    decoded[n++] = text[i];
  }
  raise_syntax(150);
}

Value* rt_linear_parse_ref(const Value* text_value) {
  const std::string_view text = rt_var_string_view(rt_var_string_of(text_value));
  Value* v = rt_var_push_ref();
  RefRecord& ref = *rt_var_ref(v);
  ref.ref_kind = rk_local;
  std::size_t i = 0;
  if (text.size() >= 2 && text[0] == '^') {
    ref.ref_kind = rk_global;
    i = 1;
    if (text[1] == '$') {
      ref.ref_kind = rk_ssvn;
      i = 2;
    } else if (text[1] == '|' || text[1] == '[') {
      const char closing = text[1] == '|' ? '|' : ']';
      if (text.size() == 2 || text[2] != kQuote) raise_syntax(112);
      const Value* nspace;
      i = 2 + rt_linear_parse_string(text.size() - 2, text.data() + 2, &nspace, true);
      if (!is_m_name(rt_var_string_view(nspace))) rt_raise_kind(ek_function, "rt_linear", 116);
      if (i == text.size() || text[i] != closing) raise_syntax(120);
      ref.nspace = nspace;
      ++i;
    }
  }
  const std::size_t n = name_length(text, i);
  if (n == 0) raise_syntax(180);
  ref.name = rt_var_push_bytes(n, text.data() + i);
  i += n;
  if (i == text.size()) return v;
  if (text[i] != '(') raise_syntax(204);
  i = parse_subscripts(text, i + 1, ref);
  if (i != text.size()) raise_syntax(208);
  return v;
}

const Value* rt_linear_format_ref(const KeyTreeNode* node, const Value* name) {
  TextOut out;
  {
    const StringStackMark mark;
    const std::string_view own = key_name(node);
    if (is_global_key(own)) {
      const GlobalName global = split_global(own);
      out.put("^|");
      out.put_quoted(global.nspace);
      out.put("|");
      out.put(global.name);
    } else {
      out.put(name ? rt_var_string_view(name) : own);
    }
    const uint8_t* s = key_subscripts(node);
    for (int i = 0; i < node->subscript_count; ++i) {
      out.put(i == 0 ? "(" : ",");
      put_subscript(out, rt_gbl_key_decode_subscript(s));
      s += 1 + s[0];
    }
    if (node->subscript_count != 0) out.put(")");
  }
  return rt_var_push_bytes(out.length, out.bytes);
}

const Value* rt_linear_format_record(const RefRecord& ref) {
  TextOut out;
  out.cut = true;
  {
    const StringStackMark mark;
    if (ref.ref_kind == rk_global) {
      out.put("^");
      if (has_namespace(ref)) {
        out.put("|");
        out.put_quoted(rt_var_string_view(ref.nspace));
        out.put("|");
      }
    } else if (ref.ref_kind == rk_ssvn) {
      out.put("^$");
    }
    if (ref.name) out.put(rt_var_string_view(ref.name));
    for (int i = 0; i < ref.count && i < kMaxSubscripts; ++i) {
      out.put(i == 0 ? "(" : ",");
      put_subscript(out, ref.subscripts[i]);
    }
    if (ref.count != 0) out.put(")");
  }
  return rt_var_push_bytes(out.length, out.bytes);
}

int rt_linear_key_has_name(RefRecord& ref, const KeyTreeNode* node) {
  std::string_view name = key_name(node);
  if (ref.ref_kind == rk_global) {
    if (!is_global_key(name)) return 0;
    const GlobalName global = split_global(name);
    if (!rt_name_utils_equal(global.nspace, rt_var_string_view(rt_name_utils_ref_namespace(ref)))) return 0;
    name = global.name;
  }
  const std::string_view own = rt_var_string_view(ref.name);
  return rt_compare_bytes(name.data(), name.size(), own.data(), own.size()) == 0;
}

int rt_linear_ref_is_descendant(RefRecord& a, RefRecord& b) {
  if (a.ref_kind != b.ref_kind || a.count >= b.count) return 0;
  if (a.ref_kind == rk_global) {
    if (!has_namespace(a) || !has_namespace(b)) {
      db_gbl_map_database(a, false);
      db_gbl_map_database(b, false);
    }
    // Namespaces name databases, which are looked up whatever their case.
    if (rt_compare_nocase(rt_name_utils_ref_namespace(a), rt_name_utils_ref_namespace(b)) != 0) return 0;
  }
  if (rt_compare_names(a.name, b.name) != 0) return 0;
  for (int i = 0; i < a.count; ++i)
    if (rt_compare_scoped(a.subscripts[i], b.subscripts[i]) != 0) return 0;
  return 1;
}

// ---- rt_name_utils -------------------------------------------------------------------

void rt_name_utils_check_null(const RefRecord& ref, bool all) {
  if (rt_name_utils_context().null_subscripts) return;
  const int checked = all ? ref.count : ref.count - 1;
  for (int i = 0; i < checked; ++i) {
    const Value* s = ref.subscripts[i];
    if (rt_var_is_string(s) && rt_var_string_length(s) == 0) raise_subscript("rt_name_utils", 109);
  }
}

void rt_name_utils_check_lengths(const RefRecord& ref) {
  std::size_t key = 0;
  for (int i = 0; i < ref.count; ++i) {
    const Value* s = ref.subscripts[i];
    if (rt_var_is_string(s) && rt_var_string_length(s) > kMaxStringSubscriptText)
      raise_subscript("rt_name_utils", 133);
    key += rt_gbl_key_subscript_size(s);
  }
  if (key > kMaxKeyBytes) raise_subscript("rt_name_utils", 149);
}

int rt_name_utils_equal(std::string_view a, std::string_view b) { return a == b; }

int rt_name_utils_compare(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return (c > 0) - (c < 0);
}

const Value* rt_name_utils_ref_namespace(RefRecord& ref) {
  if (has_namespace(ref)) return ref.nspace = rt_var_string_of(ref.nspace);
  return ref.nspace = rt_name_utils_push_namespace();
}

const Value* rt_name_utils_push_namespace() {
  const ProcessContext& context = rt_name_utils_context();
  return rt_var_push_bytes(context.namespace_length, context.namespace_name);
}

ProcessContext& rt_name_utils_context() {
  if (shm_server_block_held()) return *shm_get_process_context();
  static ProcessContext local = [] {
    ProcessContext c{};
    c.namespace_database = -1;
    return c;
  }();
  return local;
}

// ---- rt_namespace --------------------------------------------------------------------

void rt_namespace_switch(const Value* name) {
  const StringStackMark mark;
  const Value* text = rt_var_string_of(name);
  const std::size_t length = rt_var_string_length(text);
  Value* wanted = rt_var_alloc_string(length);
  char* bytes = rt_var_string_bytes(wanted);
  collation_upper(rt_var_string_bytes(text), length, bytes);
  ProcessContext& context = rt_name_utils_context();
  if (rt_compare_bytes(bytes, length, context.namespace_name, context.namespace_length) == 0) return;
  // No database has a name beyond 31 characters; the context holds no longer one.
  const int index = length > kMaxNameLength ? -1 : db_config_namespace_index(wanted);
  if (index < 0) rt_raise_mcode(26, ek_namespace, "rt_namespace", 76);
  std::memcpy(context.namespace_name, bytes, length);
  context.namespace_length = uint16_t(length);
  context.namespace_database = index;
  rt_naked_reset(2);
}

}  // namespace kovra
