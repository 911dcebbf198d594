/*
 * Exercises a red-black tree whose nodes live in a memory region and link to each other by offset:
 * insertion, removal, rotation and ordered search. Keys are built as byte images, copied into
 * nodes and compared through one set of callbacks handed to the tree calls that need an order. A
 * small owner holds the region and the root word, which the tree calls update in place. Walkers
 * then verify links, key order and colours, and some tests compare the tree with a sorted set that
 * uses the same order. A key must be absent before it is inserted, because the walkers reject
 * duplicates.
 */
#include "engine/storage/shared/db_key_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {
namespace {

// Test keys stand in for the real key images: at node offset 20 the name (uint16
// length, bytes), then the subscript bytes (uint16 length, then per subscript one
// length byte and its bytes). Names order bytewise, then by length; subscripts by
// their bytes, a prefix first, so a key comes right before the keys below it.
struct KeyParts {
  // Both views point into the image they were cut from, so that image has to outlive them.
  std::string_view name, subs;
};

// For name A with subscripts 1 and y the image is length 1, 'A', length 4, then 1, '1', 1, 'y':
// nine bytes. Each subscript must be short enough for its length to fit in one byte.
std::string image_of(std::string_view name, const std::vector<std::string>& subs = {}) {
  std::string encoded;
  for (const std::string& s : subs) encoded += char(s.size()) + s;
  std::string image(2, '\0');
  const auto name_length = uint16_t(name.size());
  const auto subs_length = uint16_t(encoded.size());
  std::memcpy(image.data(), &name_length, 2);
  image += name;
  image.append(2, '\0');
  // Copied bytewise because its place depends on the name: after a one-byte name the second length
  // starts at offset 3, which is not aligned for a uint16.
  std::memcpy(image.data() + 2 + name.size(), &subs_length, 2);
  return image + encoded;
}

KeyParts parts_of(const void* image) {
  const char* at = static_cast<const char*>(image);
  uint16_t name_length, subs_length;
  std::memcpy(&name_length, at, 2);
  std::memcpy(&subs_length, at + 2 + name_length, 2);
  return {{at + 2, name_length}, {at + 4 + name_length, subs_length}};
}

const char* key_of(const KeyTreeNode* node) { return reinterpret_cast<const char*>(node) + kKeyTreeKeyOffset; }

// The library's compare promises only the sign of its result, so it is reduced to -1, 0 or 1.
int sign(int c) { return (c > 0) - (c < 0); }

int compare_parts(KeyParts a, KeyParts b) {
  // Subscripts count only between equal names. Their length bytes take part, so subscript 2 (bytes
  // 1, '2') comes before subscript 10 (bytes 2, '1', '0').
  const int c = a.name.compare(b.name);
  return sign(c != 0 ? c : a.subs.compare(b.subs));
}

int node_to_node(const KeyTreeNode* node, const KeyTreeNode* other) {
  return compare_parts(parts_of(key_of(node)), parts_of(key_of(other)));
}

// With `empty_last` the key ends in the empty subscript, which orders after every key
// below the key's parent.
int node_to_key(const KeyTreeNode* node, const void* key, bool empty_last) {
  const KeyParts own = parts_of(key_of(node));
  KeyParts sought = parts_of(key);
  if (empty_last) {
    sought.subs.remove_suffix(1);   // the length byte 0 of the empty subscript
    // What remains is the parent's subscripts, so the parent and every key below it count as
    // smaller than the sought key. For A("1","") the node A("1","y") starts with the bytes 1, '1'
    // and gives -1, where a plain comparison would call it greater.
    if (own.name == sought.name && own.subs.starts_with(sought.subs)) return -1;
  }
  // The cut byte cannot change the result here: a node that gets this far has another name,
  // differs within the shortened subscripts, or ends before them.
  return compare_parts(own, sought);
}

int names(std::string_view a, std::string_view b) { return sign(a.compare(b)); }

// The three comparisons must describe one order, since the tree is built with one of them and
// searched with the others.
constexpr KeyTreeOrder kOrder = {node_to_key, node_to_node, names};

// Comparing whole images as plain strings would look at the name's length field first, so the
// model splits them and uses the tree's own comparison.
struct ImageLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return compare_parts(parts_of(a.data()), parts_of(b.data())) < 0;
  }
};
using Model = std::set<std::string, ImageLess>;

// A tree in a private area.
struct Forest {
  // One MiB held as 262144 words, which gives the region four-byte alignment.
  std::vector<uint32_t> words = std::vector<uint32_t>((1 << 20) / 4);
  SharedDynMem mem;
  int32_t root = kNullOffset;
  Forest() { EXPECT_TRUE(dynmem_init_region(mem, words.data(), uint32_t(words.size() * 4))); }

  KeyTreeNode* at(int32_t offset) const { return static_cast<KeyTreeNode*>(dynmem_address(mem, offset)); }

  // A node as node creation leaves it: no links, no payload.
  KeyTreeNode* new_node(const std::string& image) {
    // The key image follows the fixed fields directly, so each node is allocated at exactly its
    // own length.
    auto* node = static_cast<KeyTreeNode*>(dynmem_alloc(mem, uint32_t(kKeyTreeKeyOffset + image.size())));
    EXPECT_NE(node, nullptr);
    node->parent = node->greater = node->smaller = node->payload = kNullOffset;
    // Insertion has to recolour the node itself: a second node left black under a black root would
    // give that root black heights 2 and 1.
    node->colour = kKeyTreeBlack;
    const std::string_view subs = parts_of(image.data()).subs;
    node->subscript_count = 0;
    // Hops from length byte to length byte. The cast matters where char is signed, as a length
    // above 127 would otherwise step backwards; an empty subscript still advances by one and is
    // counted.
    for (size_t i = 0; i < subs.size(); i += 1 + uint8_t(subs[i])) ++node->subscript_count;
    std::memcpy(reinterpret_cast<char*>(node) + kKeyTreeKeyOffset, image.data(), image.size());
    return node;
  }

  KeyTreeNode* insert(const std::string& image) {
    KeyTreeNode* node = new_node(image);
    // The insertion returns the top node of the tree, which must agree with the root word it has
    // just updated.
    const KeyTreeNode* top = rt_tree_insert(node, mem, root, kOrder);
    EXPECT_EQ(top, at(root));
    return node;
  }

  KeyTreeNode* find(const std::string& image) const { return dynmem_tree_find(mem, root, image.data(), kOrder); }
};

// Rebuilds the image from the node's own length fields, the 4 being their two sizes. A missing
// node becomes a text instead of a crash, so search results can be compared as strings.
std::string image_at(const KeyTreeNode* node) {
  if (!node) return "(none)";
  const KeyParts parts = parts_of(key_of(node));
  return std::string(key_of(node), 4 + parts.name.size() + parts.subs.size());
}

// Height is counted in nodes, so a lone root has height 1 and an empty tree 0.
struct Shape {
  std::vector<int32_t> in_order;
  int height = 0;
};

// Links and order: parents agree with children, keys strictly increase in order.
testing::AssertionResult linked_in_order(const Forest& f, Shape* shape = nullptr) {
  Shape s;
  std::string fault;
  // The lambda receives itself as an argument because it has no name to call itself by. Recursion
  // stops once a fault is noted, so a link leading back up the tree ends the walk with a bad
  // parent instead of looping.
  auto visit = [&](auto&& self, int32_t offset, int32_t parent, int depth) -> void {
    if (offset == kNullOffset || !fault.empty()) return;
    const KeyTreeNode* n = f.at(offset);
    if (n->parent != parent) fault = "bad parent link at " + std::to_string(offset);
    s.height = std::max(s.height, depth);
    self(self, n->smaller, offset, depth + 1);
    // The last offset pushed is the in-order predecessor, so comparing neighbours covers the whole
    // order; equality is a fault too.
    if (!s.in_order.empty() && node_to_node(f.at(s.in_order.back()), n) >= 0) {
      fault = "out of order at " + std::to_string(offset);
    }
    s.in_order.push_back(offset);
    self(self, n->greater, offset, depth + 1);
  };
  visit(visit, f.root, kNullOffset, 1);
  if (!fault.empty()) return testing::AssertionFailure() << fault;
  // Filled in only on success, so callers have to check the result before they use the shape.
  if (shape) *shape = s;
  return testing::AssertionSuccess();
}

// The red-black rules: black root, no red node with a red child, one black height.
testing::AssertionResult red_black(const Forest& f) {
  std::string fault;
  // Returns the number of black nodes on a path down, counting the null link as one: a single
  // black node sees 1 on both sides and returns 2. Children are examined first, so a fault nearer
  // the root replaces one found deeper.
  auto black_height = [&](auto&& self, int32_t offset) -> int {
    if (offset == kNullOffset) return 1;
    const KeyTreeNode* n = f.at(offset);
    const int smaller = self(self, n->smaller);
    const int greater = self(self, n->greater);
    if (n->colour != kKeyTreeRed && n->colour != kKeyTreeBlack) fault = "bad colour";
    for (const int32_t child : {n->smaller, n->greater}) {
      if (n->colour == kKeyTreeRed && child != kNullOffset && f.at(child)->colour == kKeyTreeRed) {
        fault = "red child of a red node at " + std::to_string(offset);
      }
    }
    if (smaller != greater) fault = "black heights differ at " + std::to_string(offset);
    return smaller + (n->colour == kKeyTreeBlack ? 1 : 0);
  };
  if (f.root != kNullOffset && f.at(f.root)->colour != kKeyTreeBlack) return testing::AssertionFailure() << "red root";
  black_height(black_height, f.root);
  if (!fault.empty()) return testing::AssertionFailure() << fault;
  return testing::AssertionSuccess();
}

// Both sequences are sorted by the same rule, so one comparison finds missing, extra and altered
// keys. A broken link is reported first, as the key list would mean nothing then.
testing::AssertionResult same_keys(const Forest& f, const Model& model) {
  Shape s;
  if (const auto r = linked_in_order(f, &s); !r) return r;
  std::vector<std::string> keys;
  for (const int32_t offset : s.in_order) keys.push_back(image_at(f.at(offset)));
  if (keys != std::vector<std::string>(model.begin(), model.end())) {
    return testing::AssertionFailure() << keys.size() << " keys in the tree, " << model.size() << " in the model";
  }
  return testing::AssertionSuccess();
}

// Keys of 4 names with up to 2 subscripts of 16 values (1092 keys), mostly 2 deep.
std::string random_image(std::mt19937& rng) {
  static const char* const kNames[] = {"A", "AB", "B", "X"};
  static const char* const kSubs[] = {"", "1", "10", "2", "3", "30", "a", "b", "ba", "x", "y", "z", "%", "0", "bb", "~"};
  const unsigned depth = rng() % 16;
  // Of the 16 draws, 0 gives no subscript, 1 to 3 give one, and the other 12 give two.
  std::vector<std::string> subs(depth == 0 ? 0 : depth < 4 ? 1 : 2);
  for (std::string& s : subs) s = kSubs[rng() % 16];
  return image_of(kNames[rng() % 4], subs);
}

TEST(KeyTreeInsert, SortedInsertsKeepTheHeightLogarithmic) {
  constexpr int kCount = 2000;
  for (const bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    Forest f;
    for (int i = 0; i < kCount; ++i) {
      char sub[8];
      // Padding to five digits keeps the subscripts equally long, so byte order is number order.
      // The descending run goes from 02000 down to 00001.
      std::snprintf(sub, sizeof sub, "%05d", ascending ? i : kCount - i);
      f.insert(image_of("K", {sub}));
      if (i % 97 == 0) {
        ASSERT_TRUE(red_black(f));
      }
    }
    Shape s;
    ASSERT_TRUE(linked_in_order(f, &s));
    ASSERT_TRUE(red_black(f));
    EXPECT_EQ(s.in_order.size(), size_t(kCount));
    // For 2000 keys the red-black bound is about 21.9, so at most 21 levels, where an unbalanced
    // tree fed sorted keys would be a chain of 2000.
    EXPECT_LE(s.height, 2 * std::log2(kCount + 1));
  }
}

TEST(KeyTreeRemove, RandomInsertsAndRemovalsKeepTheRedBlackRules) {
  for (const unsigned seed : {3u, 11u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Forest f;
    Model model;
    // Count the demanding removals, so that the test fails if the random run hardly reached them.
    int black_leaves = 0, two_children = 0;
    for (int step = 0; step < 10000; ++step) {
      // Phases of growth and shrinkage, so removals meet trees of every size.
      const bool growing = (step / 2000) % 2 == 0;
      // The test for an empty model comes first because the removal branch takes a remainder by
      // the model's size.
      if (model.empty() || rng() % 100 < (growing ? 65u : 30u)) {
        const std::string image = random_image(rng);
        if (f.find(image)) continue;   // callers search first: no equal keys
        KeyTreeNode* node = f.insert(image);
        // About half the nodes get a payload of 1 to 40 bytes; the others keep the null offset.
        if (rng() % 2) node->payload = dynmem_offset(f.mem, dynmem_alloc(f.mem, 1 + rng() % 40));
        model.insert(image);
      } else {
        auto gone = model.begin();
        std::advance(gone, rng() % model.size());
        KeyTreeNode* node = f.find(*gone);
        ASSERT_NE(node, nullptr);
        // Classified before the removal, which may change links and colours. Taking out a black
        // leaf shortens one path's black count, so the tree must be rebalanced.
        const bool leaf = node->smaller == kNullOffset && node->greater == kNullOffset;
        black_leaves += leaf && node->colour == kKeyTreeBlack;
        two_children += node->smaller != kNullOffset && node->greater != kNullOffset;
        rt_tree_remove(node, f.mem, f.root);
        // The payload goes before its node, because its offset is stored in the node.
        dynmem_free(f.mem, dynmem_address(f.mem, node->payload));
        dynmem_free(f.mem, node);
        model.erase(gone);
      }
      ASSERT_TRUE(red_black(f)) << "step " << step;
      ASSERT_TRUE(same_keys(f, model)) << "step " << step;
    }
    EXPECT_GT(black_leaves, 200);
    EXPECT_GT(two_children, 200);
    dynmem_free_tree(f.mem, f.root);
    EXPECT_EQ(f.mem.header->in_use, 0u) << "every node and payload freed";
  }
}

TEST(KeyTreeRemove, ATwoChildNodeHandsItsPlaceToTheSuccessorNode) {
  std::mt19937 rng(17);
  Forest f;
  // Sorted by plain string order, unlike the tree, which is harmless since it only pairs each
  // image with its node's address.
  std::map<std::string, KeyTreeNode*> where;
  while (where.size() < 300) {
    const std::string image = random_image(rng);
    if (!f.find(image)) where[image] = f.insert(image);
  }
  for (int round = 0; round < 60; ++round) {
    Shape s;
    ASSERT_TRUE(linked_in_order(f, &s));
    std::vector<KeyTreeNode*> candidates;
    for (const int32_t offset : s.in_order) {
      const KeyTreeNode* n = f.at(offset);
      if (n->smaller != kNullOffset && n->greater != kNullOffset) candidates.push_back(f.at(offset));
    }
    ASSERT_FALSE(candidates.empty());
    KeyTreeNode* gone = candidates[rng() % candidates.size()];
    // Copied out now because the key lives in the node, which is freed below.
    const std::string image = image_at(gone);

    rt_tree_remove(gone, f.mem, f.root);
    ASSERT_EQ(f.find(image), nullptr);
    where.erase(image);
    dynmem_free(f.mem, gone);

    // Outside holders of node pointers depend on this: a removal that copied the successor's key
    // into the vacated node would leave that key at another address and fail here.
    for (const auto& [key, node] : where) {
      ASSERT_EQ(f.find(key), node) << "a node moved";
      ASSERT_EQ(image_at(node), key) << "a key was copied";
    }
    ASSERT_TRUE(red_black(f));
  }
}

TEST(KeyTreeRemove, RemovingTheLastNodeLeavesTheRootWordNull) {
  const std::string keys[] = {image_of("A"), image_of("B"), image_of("C")};
  // Must start sorted, because next_permutation ends after the last arrangement; from here it
  // passes through all six.
  std::vector<int> order = {0, 1, 2};
  do {
    SCOPED_TRACE(testing::PrintToString(order));
    Forest f;
    KeyTreeNode* nodes[3];
    for (int i = 0; i < 3; ++i) nodes[i] = f.insert(keys[i]);
    for (const int i : order) {
      rt_tree_remove(nodes[i], f.mem, f.root);
      ASSERT_TRUE(linked_in_order(f));
      ASSERT_TRUE(red_black(f));
    }
    EXPECT_EQ(f.root, kNullOffset);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(KeyTreeRotate, RotationsKeepTheOrderAndUndoEachOther) {
  Forest f;
  // Subscripts run from 'a' (97) to 127, which still fits a signed char.
  for (int i = 0; i < 31; ++i) f.insert(image_of("R", {std::string(1, char('a' + i))}));
  Shape start;
  ASSERT_TRUE(linked_in_order(f, &start));
  // Copies the nodes by value, so the snapshot survives later rotations. It follows the starting
  // order, which lets two snapshots be compared position by position.
  auto links = [&f, &start] {
    std::vector<KeyTreeNode> all;
    for (const int32_t offset : start.in_order) all.push_back(*f.at(offset));
    return std::make_pair(f.root, all);
  };
  // Colours are left out, as only the links describe the shape being restored.
  const auto same = [](const KeyTreeNode& a, const KeyTreeNode& b) {
    return a.parent == b.parent && a.greater == b.greater && a.smaller == b.smaller;
  };
  for (const int32_t offset : start.in_order) {
    for (const bool greater : {true, false}) {
      KeyTreeNode* node = f.at(offset);
      const int32_t child = greater ? node->greater : node->smaller;
      if (child == kNullOffset) continue;
      const auto [root_before, before] = links();
      // The inner subtree holds the keys between node and child. It must be read before the
      // rotation, which hands it from the child to the node.
      const int32_t inner = greater ? f.at(child)->smaller : f.at(child)->greater;
      if (greater) {
        rt_tree_rotate_greater(f.mem, node, f.root);
      } else {
        rt_tree_rotate_smaller(f.mem, node, f.root);
      }
      Shape turned;
      ASSERT_TRUE(linked_in_order(f, &turned));
      EXPECT_EQ(turned.in_order, start.in_order);
      EXPECT_EQ(node->parent, child);
      EXPECT_EQ(greater ? f.at(child)->smaller : f.at(child)->greater, offset);
      EXPECT_EQ(greater ? node->greater : node->smaller, inner) << "the inner subtree changed sides";
      // The root word changes only when the rotated node was the root; otherwise the link in its
      // parent does.
      EXPECT_EQ(f.root, root_before == offset ? child : root_before);
      if (greater) {
        // The child is now on top, so the opposite rotation starts from it.
        rt_tree_rotate_smaller(f.mem, f.at(child), f.root);
      } else {
        rt_tree_rotate_greater(f.mem, f.at(child), f.root);
      }
      const auto [root_after, after] = links();
      EXPECT_EQ(root_after, root_before);
      EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin(), same)) << "undone";
    }
  }
}

TEST(KeyTreeSearch, SearchesAgreeWithAModel) {
  std::mt19937 rng(29);
  Forest f;
  Model model;
  const std::string probe = image_of("A");
  // On an empty tree each search has to return null rather than follow the null root.
  EXPECT_EQ(dynmem_tree_first(f.mem, f.root), nullptr);
  EXPECT_EQ(dynmem_tree_last(f.mem, f.root), nullptr);
  EXPECT_EQ(dynmem_tree_next(f.mem, f.root, probe.data(), kOrder), nullptr);
  EXPECT_EQ(dynmem_tree_prev(f.mem, f.root, probe.data(), false, kOrder), nullptr);
  EXPECT_EQ(dynmem_tree_find_name(f.mem, f.root, "A", kOrder), nullptr);
  while (model.size() < 250) {
    const std::string image = random_image(rng);
    // The model refuses duplicates, so the tree receives each key once.
    if (model.insert(image).second) f.insert(image);
  }
  EXPECT_EQ(image_at(dynmem_tree_first(f.mem, f.root)), *model.begin());
  EXPECT_EQ(image_at(dynmem_tree_last(f.mem, f.root)), *model.rbegin());
  auto or_none = [&model](Model::const_iterator it) { return it == model.end() ? "(none)" : *it; };
  for (int i = 0; i < 2000; ++i) {
    const std::string key = random_image(rng);
    SCOPED_TRACE(i);
    // Both neighbours are strict: upper_bound is the first key above the probe, and the one before
    // lower_bound is the last key below it, whether or not the probe is stored.
    const auto lower = model.lower_bound(key);
    ASSERT_EQ(image_at(dynmem_tree_next(f.mem, f.root, key.data(), kOrder)), or_none(model.upper_bound(key)));
    ASSERT_EQ(image_at(dynmem_tree_prev(f.mem, f.root, key.data(), false, kOrder)),
              lower == model.begin() ? "(none)" : *std::prev(lower));
    ASSERT_EQ(image_at(f.find(key)), model.count(key) ? key : "(none)");
    const KeyParts parts = parts_of(key.data());
    const std::string name_only = image_of(parts.name);
    // Only the key without subscripts counts as a match, even when the name has keys below it.
    ASSERT_EQ(image_at(dynmem_tree_find_name(f.mem, f.root, parts.name, kOrder)), model.count(name_only) ? name_only : "(none)");
  }
}

// The searches by name step over a name's subscripted keys, for names present or not.
TEST(KeyTreeSearch, NeighbouringNamesAgreeWithAModel) {
  std::mt19937 rng(31);
  Forest f;
  Model model;
  while (model.size() < 200) {
    const std::string image = random_image(rng);
    if (model.insert(image).second) f.insert(image);
  }
  auto name_of = [](const std::string& image) { return std::string(parts_of(image.data()).name); };
  // The absent names fall before all keys (empty), between two names (AA, C) and after all (Y).
  for (const std::string name : {"", "A", "AA", "AB", "B", "C", "X", "Y"}) {
    SCOPED_TRACE(name);
    // The bare name sorts before its subscripted keys, so the name's run of keys starts here and
    // ends at the iterator found next.
    const auto first = model.lower_bound(image_of(name));
    auto after = first;
    while (after != model.end() && name_of(*after) == name) ++after;
    EXPECT_EQ(image_at(dynmem_tree_first_of_name(f.mem, f.root, name, kOrder)),
              first != after ? *first : "(none)");
    EXPECT_EQ(image_at(dynmem_tree_next_name(f.mem, f.root, name, kOrder)), after != model.end() ? *after : "(none)");
    EXPECT_EQ(image_at(dynmem_tree_prev_name(f.mem, f.root, name, kOrder)),
              first != model.begin() ? *std::prev(first) : "(none)");
  }
  EXPECT_EQ(dynmem_tree_next_name(f.mem, kNullOffset, "A", kOrder), nullptr);
}

TEST(KeyTreeSearch, NamesAndEmptyLastSubscripts) {
  Forest f;
  // Inserted out of order; sorted they are A, A(1), A(1,x), A(1,y), A(2), AB(x), B(1).
  for (const std::string& image : {image_of("A", {"1", "y"}), image_of("A"), image_of("A", {"2"}), image_of("AB", {"x"}),
                                    image_of("A", {"1"}), image_of("B", {"1"}), image_of("A", {"1", "x"})}) {
    f.insert(image);
  }
  struct NameCase {
    std::string_view name;
    std::string found;
  };
  // AB and B exist only with subscripts, so a search for the bare name finds nothing.
  for (const NameCase& c : {NameCase{"A", image_of("A")}, NameCase{"AB", "(none)"}, NameCase{"B", "(none)"},
                            NameCase{"", "(none)"}, NameCase{"AA", "(none)"}, NameCase{"C", "(none)"}}) {
    EXPECT_EQ(image_at(dynmem_tree_find_name(f.mem, f.root, c.name, kOrder)), c.found) << c.name;
  }
  struct PrevCase {
    std::string key;
    bool empty_last;
    std::string found;
  };
  // The first two cases differ only in the flag. With it, the search starts after everything below
  // A(1) and finds A(1,y); without it, the empty subscript sorts before x and y, leaving A(1). In
  // the last case nothing lies at or below B(0), so the search falls back to the previous name.
  const PrevCase cases[] = {
      {image_of("A", {"1", ""}), true, image_of("A", {"1", "y"})},
      {image_of("A", {"1", ""}), false, image_of("A", {"1"})},
      {image_of("A", {"3", ""}), true, image_of("A", {"2"})},
      {image_of("A", {""}), true, image_of("A", {"2"})},
      {image_of("AB", {""}), true, image_of("AB", {"x"})},
      {image_of("B", {"0", ""}), true, image_of("AB", {"x"})},
  };
  for (const PrevCase& c : cases) {
    EXPECT_EQ(image_at(dynmem_tree_prev(f.mem, f.root, c.key.data(), c.empty_last, kOrder)), c.found)
        << testing::PrintToString(c.key) << " " << c.empty_last;
  }
}

}  // namespace
}  // namespace kovra
