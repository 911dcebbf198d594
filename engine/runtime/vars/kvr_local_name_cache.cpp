// Nodes of unsubscripted variables kept by name: the FOR step and most reads and SETs of
// a line name the same few variables again and again, and a kept node spares the search
// of the owner level and of its tree. A node is kept with the locals' generation of the
// moment it was found and counts only while that generation holds (the area stays where
// it is for the life of the process, so its address does too).
#include <cstring>

#include "engine/runtime/vars/kvr_local_internal.h"

namespace kovra {

namespace {

// M names have at most 31 significant characters; longer texts are not kept.
constexpr std::size_t kKeptNameLength = 31;
constexpr std::size_t kSlotCount = 64;

struct NameSlot {
  uint64_t generation;  // 0: empty
  KeyTreeNode* node;
  int32_t level;        // the level that owns the name
  uint8_t length;
  char name[kKeptNameLength];
};

NameSlot g_slots[kSlotCount];

NameSlot& slot_of(std::string_view name) {
  std::size_t h = name.size();
  for (const char c : name) h = h * 31 + static_cast<unsigned char>(c);
  return g_slots[h % kSlotCount];
}

bool same_name(const NameSlot& slot, std::string_view name) {
  if (slot.length != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (slot.name[i] != name[i]) return false;
  return true;
}

}  // namespace

KeyTreeNode* kvr_local_kept_node(std::string_view name, int* level) {
  if (name.size() > kKeptNameLength) return nullptr;
  const NameSlot& slot = slot_of(name);
  if (slot.generation != rt_frame_locals_generation() || !same_name(slot, name)) return nullptr;
  *level = slot.level;
  return slot.node;
}

void kvr_local_keep_node(std::string_view name, int level, const KeyTreeNode* node) {
  if (name.size() > kKeptNameLength) return;
  NameSlot& slot = slot_of(name);
  slot.generation = rt_frame_locals_generation();
  slot.node = const_cast<KeyTreeNode*>(node);
  slot.level = level;
  slot.length = static_cast<uint8_t>(name.size());
  std::memcpy(slot.name, name.data(), name.size());
}

}  // namespace kovra
