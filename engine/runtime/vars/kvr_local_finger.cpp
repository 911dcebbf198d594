// Fingers into the variable trees: for a tree and a parent key (a key less its last
// subscript), the node the last SET below that parent found or inserted. Arrays are mostly
// filled in order under a few parents, so the next SET below one of them lands beside its
// finger, and a search from there spares the walk down from the root. An entry holds
// while the locals' generation of the moment it was kept does (no node has left any tree
// since), and the search from it checks the order itself: an entry of another parent
// that shares its hash only costs the search its first comparisons.
//
// With the node goes the node after it, when the search learnt that: the step to it
// climbs the tree, node by node. It stays the node after while no node has come between
// the two, and the first node inserted between two neighbours always hangs from one of
// them: so each insert stamps its parent with the count of inserts, and the two are
// still neighbours while neither carries a stamp newer than the entry. The stamps are
// kept by a hash of the node's offset; a node that shares a slot with another only loses
// its neighbour more often.
#include <cstring>

#include "engine/runtime/vars/kvr_local_internal.h"
#include "platform/program_image.h"

namespace kovra {

namespace {

// Sets of four entries, taken in turn within a set: as many parents as one loop fills at
// once keep their fingers, up to a few thousand.
constexpr std::size_t kFingerSets = 1024;
constexpr std::size_t kFingerWays = 4;
constexpr int32_t kNextUnknown = -1;
constexpr std::size_t kStampSlots = std::size_t(1) << 16;

struct FingerSet {
  LocalFingerEntry ways[kFingerWays];
  uint32_t next;   // the way a new parent takes
};

KOVRA_LARGE_ZEROED FingerSet g_sets[kFingerSets];
KOVRA_LARGE_ZEROED uint32_t g_stamps[kStampSlots];
uint32_t g_inserts = 0;

uint32_t& stamp_of(int32_t node) { return g_stamps[(uint32_t(node) * 2654435761u) >> 16]; }

// FNV-1a over the parent's bytes (name length, name, the subscripts before the last)
// and the tree's root word.
uint32_t parent_hash(const int32_t* root, const KeyTreeNode* key) {
  const auto* start = reinterpret_cast<const uint8_t*>(key) + kKeyTreeKeyOffset;
  const uint8_t* end = rt_tree_key_subscripts(key);
  for (int i = 1; i < key->subscript_count; ++i) end += 1 + end[0];
  uint32_t h = 2166136261u;
  for (const uint8_t* p = start; p < end; ++p) h = (h ^ *p) * 16777619u;
  const auto word = reinterpret_cast<std::uintptr_t>(root);
  h = (h ^ uint32_t(word)) * 16777619u;
  return (h ^ uint32_t(word >> 32)) * 16777619u;
}

}  // namespace

static_assert(kStampSlots == std::size_t(1) << (32 - 16), "stamp_of takes the top 16 bits");

LocalFinger kvr_local_finger(const int32_t& root, const KeyTreeNode* key) {
  const uint32_t tag = parent_hash(&root, key);
  FingerSet& set = g_sets[tag % kFingerSets];
  for (LocalFingerEntry& entry : set.ways) {
    if (entry.tag == tag && entry.root == &root) return {&entry, &root, tag};
  }
  LocalFingerEntry& taken = set.ways[set.next];
  set.next = (set.next + 1) % kFingerWays;
  return {&taken, &root, tag};
}

KeyTreeNear LocalFinger::near() const {
  const LocalFingerEntry& e = *entry;
  if (e.root != root || e.tag != tag || e.generation != rt_frame_locals_generation()) return {};
  const LocalVarsMemory& area = dynmem_local_area();
  KeyTreeNear near;
  near.node = static_cast<const KeyTreeNode*>(dynmem_address(area, e.node));
  if (e.next != kNextUnknown && stamp_of(e.node) <= e.stamp && (e.next == kNullOffset || stamp_of(e.next) <= e.stamp)) {
    near.next = static_cast<const KeyTreeNode*>(dynmem_address(area, e.next));
    near.next_known = true;
  }
  return near;
}

void LocalFinger::keep(const KeyTreeNode* node, const KeyTreeNear& near) const {
  const LocalVarsMemory& area = dynmem_local_area();
  *entry = {root, rt_frame_locals_generation(), dynmem_offset(area, node),
            near.next_known ? dynmem_offset(area, near.next) : kNextUnknown, g_inserts, tag};
}

void kvr_local_note_insert(int32_t parent) {
  // Before the count wraps, every stamp and every finger start again.
  if (++g_inserts == 0) {
    std::memset(g_stamps, 0, sizeof g_stamps);
    g_inserts = 1;
    rt_frame_locals_changed();
  }
  stamp_of(parent) = g_inserts;
}

}  // namespace kovra
