#include "engine/storage/shared/db_linear_key.h"

#include <cstring>

#include "engine/core/rt_compare.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/shared/db_name_context.h"

namespace kovra {

namespace {

const uint8_t* next_subscript(const uint8_t* s) { return s + 1 + s[0]; }

int sign(int c) { return (c > 0) - (c < 0); }

[[noreturn]] void raise_key_too_long() { rt_raise_kind(ek_subscript, "rt_linear", 60); }

// A LinearKey image as its parts.
struct KeyView {
  std::string_view name;
  const uint8_t* subscripts;
  int count;
};

KeyView view_of(const KeyTreeNode* image) {
  return {rt_tree_key_name(image), rt_tree_key_subscripts(image), image->subscript_count};
}

// Byte for byte the same; a loop, as names are short and a search compares a name at
// every node it passes.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Names in collation: the tree order and every search by name use this one.
int compare_names(std::string_view a, std::string_view b) {
  return rt_compare_bytes(a.data(), a.size(), b.data(), b.size());
}

int node_to_key(const KeyTreeNode* node, const void* key, bool empty_last) {
  return rt_linear_compare_key(static_cast<const KeyTreeNode*>(key), node, empty_last);
}

int node_to_node(const KeyTreeNode* node, const KeyTreeNode* other) {
  return rt_linear_compare_key(other, node, false);
}

constexpr KeyTreeOrder kLinearKeyOrder{node_to_key, node_to_node, compare_names};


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

// The key of rt_linear_make_key. With `checked`, 0 instead when a string subscript or the
// subscripts together pass the lengths rt_name_utils_check_lengths allows.
std::size_t make_key(RefRecord& ref, KeyTreeNode* image, bool checked) {
  image->subscript_count = uint16_t(ref.count);
  auto* const start = reinterpret_cast<unsigned char*>(image);
  unsigned char* const name = start + kKeyTreeKeyOffset + sizeof(uint16_t);
  if (ref.ref_kind != rk_local && ref.ref_kind != rk_global) {
    const uint16_t none = 0;
    std::memcpy(start + kKeyTreeKeyOffset, &none, sizeof none);
    return kKeyTreeKeyOffset;
  }
  unsigned char* at = name;
  const auto room = [&] { return std::size_t(start + kLinearKeyScratch - at); };
  const auto put = [&](const void* bytes, std::size_t n) {
    if (room() < n) raise_key_too_long();
    std::memcpy(at, bytes, n);
    at += n;
  };
  if (ref.ref_kind == rk_global) {
    const std::string_view nspace = rt_var_string_view(rt_name_utils_ref_namespace(ref));
    put("|", 1);
    put(nspace.data(), nspace.size());
    put("|", 1);
  }
  if (ref.name) put(rt_var_string_bytes(ref.name), rt_var_string_length(ref.name));
  const auto name_length = uint16_t(at - name);
  std::memcpy(start + kKeyTreeKeyOffset, &name_length, sizeof name_length);
  const unsigned char* const subscripts = at;
  for (int i = 0; i < ref.count; ++i) {
    const Value* s = ref.subscripts[i];
    if (checked && rt_var_is_string(s) && rt_var_string_length(s) > kMaxStringSubscript) return 0;
    if (room() >= kMaxEncodedSubscript) {
      at += rt_gbl_key_encode_subscript(at, s);
    } else {
      uint8_t encoded[kMaxEncodedSubscript];
      put(encoded, rt_gbl_key_encode_subscript(encoded, s));
    }
    if (checked && std::size_t(at - subscripts) > kMaxKeyBytes) return 0;
  }
  return std::size_t(at - start);
}

// A big-endian word: the first byte the most significant.
uint64_t word_at(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return __builtin_bswap64(w);
}

// The last n bytes (1 to 8) up to and with p[-1] as a number in their order. The word
// read may start up to 7 bytes before them.
uint64_t tail_word(const uint8_t* p, int n) { return word_at(p - 8) & (~uint64_t(0) >> (64 - 8 * n)); }

// rt_gbl_key_compare_subscript for subscripts inside key images, eight content bytes at
// a time; a run shorter than eight is read as the word that ends where it ends. That word
// may start before the subscript, never before the image: every image starts with the
// node header. Most subscripts are numbers of at most eight bytes: one word each.
[[gnu::always_inline]] inline int compare_in_images(const uint8_t* a, const uint8_t* b) {
  const int la = a[0];
  const int lb = b[0];
  const int common = la < lb ? la : lb;
  int at = 1;
  if (common > 8) {
    for (; at + 8 <= common + 1; at += 8) {
      const uint64_t x = word_at(a + at);
      const uint64_t y = word_at(b + at);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  if (const int rest = common + 1 - at) {
    const uint64_t x = tail_word(a + common + 1, rest);
    const uint64_t y = tail_word(b + common + 1, rest);
    if (x != y) return x < y ? -1 : 1;
  }
  return (la > lb) - (la < lb);
}
static_assert(kKeyTreeKeyOffset + sizeof(uint16_t) >= 7, "a short run's word starts inside the image");

// Up to the first eight content bytes of a subscript inside a key image as a number in
// their order, left-aligned with zeros after them. A short subscript is read as the word
// that ends where it ends, the bytes before it shifted out (compare_in_images).
uint64_t head_of(const uint8_t* s) {
  const int n = s[0];
  if (n >= 8) return word_at(s + 1);
  return n == 0 ? 0 : word_at(s + n + 1 - 8) << (8 * (8 - n));
}

// A key searched for: where each of its subscripts starts and its head, and how many
// leading subscripts the nearest nodes passed on either side share with it (-1: not
// even the name, or no such node yet). With `past_descendants` the key and every node
// below it order before the key: it stands for the place after its subtree.
class KeySearch {
 public:
  KeySearch(const KeyTreeNode* key, bool past_descendants) : key_(view_of(key)), past_(past_descendants) {
    const uint8_t* at = key_.subscripts;
    for (int i = 0; i < key_.count; ++i) {
      starts_[i] = at;
      heads_[i] = head_of(at);
      at = next_subscript(at);
    }
    starts_[key_.count] = at;
  }

  // As node_to_key, noting what the node shares with the key for its side: a search
  // goes on past an equal node on its greater side.
  int operator()(const KeyTreeNode* node) {
    int shared;
    const int c = compare(node, below_ < above_ ? below_ : above_, shared);
    (c > 0 ? above_ : below_) = shared;
    return c;
  }

 private:
  // The subscripts before `skip` are known to be the key's own (-1: the name is not).
  // Heads that differ decide at once; equal ones decide by the lengths unless both
  // subscripts are longer than a head.
  int compare(const KeyTreeNode* node, int skip, int& shared) const {
    const KeyView n = view_of(node);
    shared = -1;
    if (skip < 0) {
      if (!same_bytes(n.name, key_.name)) {
        if (const int c = compare_names(n.name, key_.name)) return c;
      }
      skip = 0;
    }
    const int common = n.count < key_.count ? n.count : key_.count;
    const uint8_t* a = n.subscripts + (starts_[skip] - starts_[0]);
    for (int i = skip; i < common; ++i) {
      const uint64_t head = head_of(a);
      int c = head == heads_[i] ? 0 : head < heads_[i] ? -1 : 1;
      if (c == 0) {
        const int la = a[0];
        const int lb = starts_[i][0];
        c = la > 8 && lb > 8 ? compare_in_images(a, starts_[i]) : (la > lb) - (la < lb);
      }
      if (c != 0) {
        shared = i;
        return c;
      }
      a = next_subscript(a);
    }
    shared = common;
    if (past_ && n.count >= key_.count) return -1;
    return sign(n.count - key_.count);
  }

  KeyView key_;
  bool past_;
  const uint8_t* starts_[kMaxSubscripts + 1];
  uint64_t heads_[kMaxSubscripts];
  int below_ = -1;
  int above_ = -1;
};

}  // namespace

KeyTreeNode* rt_linear_find(const SharedDynMem& area, int32_t root, const KeyTreeNode* key) {
  KeyTreePlace place;
  return rt_linear_find_place(area, root, key, place);
}

KeyTreeNode* rt_linear_find_place(const SharedDynMem& area, int32_t root, const KeyTreeNode* key,
                                  KeyTreePlace& place) {
  return rt_tree_search(area, root, KeySearch(key, false), place);
}

KeyTreeNode* rt_linear_find_place_near(const SharedDynMem& area, int32_t root, const KeyTreeNode* key,
                                       KeyTreeNear& near, KeyTreePlace& place) {
  const KeyTreeNode* at = near.node;
  const KeyTreeNode* after = near.next;
  const bool after_known = near.next_known;
  near.next_known = false;
  if (at == nullptr) return rt_linear_find_place(area, root, key, place);
  // The second comparison is a whole one too: until a node on each side of the key has
  // been compared, nothing is skipped.
  KeySearch compare(key, false);
  const int c = compare(at);
  if (c == 0) {
    near.next = after;
    near.next_known = after_known;
    return const_cast<KeyTreeNode*>(at);
  }
  // The neighbour on the key's side of the node: the key is that one, or lies between
  // the two, or lies beyond it (then only a search from the root finds its place).
  const KeyTreeNode* other = c < 0 ? (after_known ? after : rt_tree_successor(area, at)) : rt_tree_predecessor(area, at);
  const int d = other != nullptr ? compare(other) : -c;
  if (d == 0) {
    near.next = at;
    near.next_known = c > 0;
    return const_cast<KeyTreeNode*>(other);
  }
  if ((d < 0) == (c < 0)) return rt_linear_find_place(area, root, key, place);
  const KeyTreeNode* lower = c < 0 ? at : other;
  const KeyTreeNode* upper = c < 0 ? other : at;
  place = rt_tree_place_between(area, lower, upper);
  near.next = upper;
  near.next_known = true;
  return nullptr;
}

KeyTreeNode* rt_linear_next(const SharedDynMem& area, int32_t root, const KeyTreeNode* key, bool past_descendants) {
  return rt_tree_search_after(area, root, KeySearch(key, past_descendants));
}

std::size_t rt_linear_make_key(RefRecord& ref, KeyTreeNode* image) { return make_key(ref, image, false); }

std::size_t rt_linear_make_checked_key(RefRecord& ref, KeyTreeNode* image) {
  if (const std::size_t length = make_key(ref, image, true)) return length;
  // Past a limit: the check raises its own error, or the encoding raises SUBSCRIPT.
  rt_name_utils_check_lengths(ref);
  return rt_linear_make_key(ref, image);
}

KeyTreeNode* rt_linear_new_node(RefRecord& ref, SharedDynMem& area) {
  LinearKeyBuffer scratch;
  const std::size_t length = rt_linear_make_key(ref, scratch.image());
  return rt_linear_node_from_image(scratch.image(), length, area);
}

KeyTreeNode* rt_linear_node_from_image(const KeyTreeNode* image, std::size_t length, SharedDynMem& area) {
  void* payload = dynmem_alloc(area, uint32_t(length));
  if (!payload) return nullptr;
  std::memcpy(payload, image, length);
  auto* node = static_cast<KeyTreeNode*>(payload);
  node->parent = node->greater = node->smaller = node->payload = kNullOffset;
  node->colour = kKeyTreeRed;
  return node;
}

std::size_t rt_linear_rename_key(const KeyTreeNode* node, std::string_view name, KeyTreeNode* image) {
  const KeyView from = view_of(node);
  const std::size_t subscripts = rt_gbl_key_length(from.count, from.subscripts);
  auto* const start = reinterpret_cast<unsigned char*>(image);
  const std::size_t length = kKeyTreeKeyOffset + sizeof(uint16_t) + name.size() + subscripts;
  if (length > kLinearKeyScratch) raise_key_too_long();
  // The subscripts move first: the image may be the node itself.
  std::memmove(start + length - subscripts, from.subscripts, subscripts);
  image->subscript_count = uint16_t(from.count);
  const auto name_length = uint16_t(name.size());
  std::memcpy(start + kKeyTreeKeyOffset, &name_length, sizeof name_length);
  std::memmove(start + kKeyTreeKeyOffset + sizeof name_length, name.data(), name.size());
  return length;
}

int rt_linear_compare_key(const KeyTreeNode* key, const KeyTreeNode* node, bool null_last) {
  const KeyView k = view_of(key);
  const KeyView n = view_of(node);
  if (!same_bytes(n.name, k.name)) {
    if (const int c = compare_names(n.name, k.name)) return c;
  }
  const uint8_t* a = n.subscripts;
  const uint8_t* b = k.subscripts;
  for (int i = 0; i < n.count && i < k.count; ++i) {
    if (null_last && i == k.count - 1) return -1;
    if (const int c = compare_in_images(a, b)) return c;
    a = next_subscript(a);
    b = next_subscript(b);
  }
  return sign(n.count - k.count);
}

int rt_linear_key_is_descendant(const KeyTreeNode* a, const KeyTreeNode* b) {
  const KeyView below = view_of(a);
  const KeyView above = view_of(b);
  if (below.count <= above.count || compare_names(below.name, above.name) != 0) return 0;
  const uint8_t* s = below.subscripts;
  const uint8_t* t = above.subscripts;
  for (int i = 0; i < above.count; ++i) {
    if (compare_in_images(s, t) != 0) return 0;
    s = next_subscript(s);
    t = next_subscript(t);
  }
  return 1;
}

const KeyTreeOrder& rt_linear_key_order() { return kLinearKeyOrder; }

bool rt_linear_ends_with_empty(const RefRecord& ref) {
  if (ref.count == 0) return false;
  const Value* last = ref.subscripts[ref.count - 1];
  return rt_var_is_string(last) && rt_var_string_length(last) == 0;
}

// ---- key texts -----------------------------------------------------------------------

const Value* rt_linear_format_ref(const KeyTreeNode* node, const Value* name) {
  RefTextOut out(kKeyTextLimit);
  {
    const StringStackMark mark;
    const std::string_view own = rt_tree_key_name(node);
    if (is_global_key(own)) {
      const GlobalName global = split_global(own);
      out.put("^|");
      out.put_quoted(global.nspace);
      out.put("|");
      out.put(global.name);
    } else {
      out.put(name ? rt_var_string_view(name) : own);
    }
    const uint8_t* s = rt_tree_key_subscripts(node);
    for (int i = 0; i < node->subscript_count; ++i) {
      out.put(i == 0 ? "(" : ",");
      out.put_subscript(rt_gbl_key_decode_subscript(s));
      s = next_subscript(s);
    }
    if (node->subscript_count != 0) out.put(")");
  }
  if (out.overflowed) rt_raise_kind(ek_subscript, "rt_linear", 250);
  return out.push();
}

}  // namespace kovra
