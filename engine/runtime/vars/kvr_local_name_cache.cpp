// Nodes of unsubscripted variables kept by name: the FOR step and most reads and SETs of
// a line name the same few variables again and again, and a kept node spares the search
// of the owner level and of its tree. A node is kept with the locals' generation of the
// moment it was found and counts only while that generation holds (the area stays where
// it is for the life of the process, so its address does too). With the node goes
// whether a SET may store into it at once, decided when it is kept: the NEW forms that
// would change that move the generation on. The name sites of the running code
// (kvr_local.h) keep their nodes on the same terms.
#include <cstring>

#include "engine/runtime/vars/kvr_local_internal.h"
#include "platform/program_image.h"

namespace kovra {

namespace {

// M names have at most 31 significant characters; longer texts are not kept.
constexpr std::size_t kKeptNameLength = 31;
constexpr std::size_t kSlotCount = 64;

struct NameSlot {
  uint64_t generation;  // 0: empty
  KeyTreeNode* node;
  bool settable;        // the owner level makes no name its own by an argumentless or exclusive NEW
  uint8_t length;
  char name[kKeptNameLength];
};

NameSlot g_slots[kSlotCount];

// The entry the next site takes; entry 0 is never taken, so an empty slot never matches.
std::size_t g_next_site = 0;

// The slot from the name's first and last characters and its length: no loop and no
// library call (names that share these share a slot, and the full compare tells them
// apart).
NameSlot& slot_of(std::string_view name) {
  const std::size_t n = name.size();
  const std::size_t first = n ? static_cast<unsigned char>(name[0]) : 0;
  const std::size_t last = n ? static_cast<unsigned char>(name[n - 1]) : 0;
  return g_slots[(first * 7 + last * 31 + n) % kSlotCount];
}

bool same_name(const NameSlot& slot, std::string_view name) {
  if (slot.length != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (slot.name[i] != name[i]) return false;
  return true;
}

}  // namespace

KOVRA_LARGE_ZEROED LocalSite g_local_sites[kLocalSiteCount];

KeyTreeNode* kvr_local_kept_node(std::string_view name, bool* settable) {
  if (name.size() > kKeptNameLength) return nullptr;
  const NameSlot& slot = slot_of(name);
  if (slot.generation != rt_frame_locals_generation() || !same_name(slot, name)) return nullptr;
  *settable = slot.settable;
  return slot.node;
}

void kvr_local_keep_node(std::string_view name, int level, const KeyTreeNode* node) {
  if (name.size() > kKeptNameLength) return;
  NameSlot& slot = slot_of(name);
  slot.generation = rt_frame_locals_generation();
  slot.node = const_cast<KeyTreeNode*>(node);
  slot.settable = kvr_local_settable(level);
  slot.length = static_cast<uint8_t>(name.size());
  std::memcpy(slot.name, name.data(), name.size());
}

bool kvr_local_settable(int level) {
  const StackFrame& owner = *rt_frame_at(level);
  return !owner.new_all && owner.kept_tree == kNullOffset;
}

void kvr_local_keep_site(uint8_t* slot, KeyTreeNode* node, bool settable) {
  uint16_t index;
  std::memcpy(&index, slot, sizeof index);
  // A site whose entry went stale keeps it; any other takes the next one in turn.
  if (index == 0 || index >= kLocalSiteCount || g_local_sites[index].slot != slot) {
    g_next_site = g_next_site % (kLocalSiteCount - 1) + 1;
    index = static_cast<uint16_t>(g_next_site);
    std::memcpy(slot, &index, sizeof index);
  }
  g_local_sites[index] = {slot, rt_frame_locals_generation(), node, settable};
}

}  // namespace kovra
