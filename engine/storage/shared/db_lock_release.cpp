// Giving locks up by owner: a process's (exit, clean-up), a transaction's (commit,
// rollback); the walk that finds them checks every link first, so that a damaged table
// is reported and never followed. Also the owner records of the nodes.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/base/db_util_time.h"
#include "engine/storage/shared/db_lock_table.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_lock_util";
constexpr int kDamagedLine = 1103;

// The allocated block at an offset when it can hold `need` bytes: inside the region,
// aligned, and not on a free block.
void* block_at(const SharedDynMem& area, int32_t offset, uint32_t need) {
  const uint32_t size = area.header->size;
  if (offset == kNullOffset || offset < int32_t(kDynMemFirstBlock + 4) || offset % 4 != 0) return nullptr;
  const auto at = uint32_t(offset);
  if (at >= size || size - at < need) return nullptr;
  uint32_t word;
  std::memcpy(&word, area.base + at - 4, sizeof word);
  const uint32_t payload = word & ~(kDynMemFree | kDynMemPrevFree);
  if ((word & kDynMemFree) != 0 || payload < need || payload > size - at) return nullptr;
  return area.base + at;
}

// A node whose fixed part and name lie inside its block.
KeyTreeNode* node_at(const SharedDynMem& area, int32_t offset) {
  constexpr uint32_t kWithNameLength = kKeyTreeKeyOffset + sizeof(uint16_t);
  auto* node = static_cast<KeyTreeNode*>(block_at(area, offset, kWithNameLength));
  if (node == nullptr) return nullptr;
  const std::string_view name = rt_tree_key_name(node);
  return block_at(area, offset, uint32_t(kWithNameLength + name.size())) ? node : nullptr;
}

}  // namespace

std::optional<std::vector<KeyTreeNode*>> rt_lock_tree_collect(const LocksMemory& table, KeyTreeTest test,
                                                             void* context) {
  struct Visit {
    int32_t node;
    int32_t parent;
  };
  std::vector<KeyTreeNode*> found;
  std::vector<Visit> pending{{*table.root, kNullOffset}};
  // More nodes than the region can hold means a loop.
  const uint32_t most = table.region.header->size / sizeof(KeyTreeNode);
  uint32_t seen = 0;
  while (!pending.empty()) {
    const Visit v = pending.back();
    pending.pop_back();
    if (v.node == kNullOffset) continue;
    KeyTreeNode* node = node_at(table.region, v.node);
    if (node == nullptr || node->parent != v.parent || ++seen > most) return std::nullopt;
    void* owner = block_at(table.region, node->payload, sizeof(LockOwner));
    if (owner == nullptr) return std::nullopt;
    if (test(owner, context) != 0) found.push_back(node);
    pending.push_back({node->greater, v.node});
    pending.push_back({node->smaller, v.node});
  }
  return found;
}

LockOwner* rt_lock_owner_of(const LocksMemory& table, const KeyTreeNode* node) {
  return static_cast<LockOwner*>(dynmem_address(table.region, node->payload));
}

int64_t rt_lock_owner_tx(const LockOwner& owner) {
  return int64_t(uint64_t(uint32_t(owner.tx_high)) << 32 | uint32_t(owner.tx_low));
}

void rt_lock_owner_set_tx(LockOwner& owner, int64_t tx) {
  owner.tx_low = int32_t(uint32_t(uint64_t(tx)));
  owner.tx_high = int32_t(uint32_t(uint64_t(tx) >> 32));
}

void rt_lock_remove_node(LocksMemory& table, KeyTreeNode* node) {
  void* owner = dynmem_address(table.region, node->payload);
  rt_tree_remove(node, table.region, *table.root);
  dynmem_free(table.region, owner);
  dynmem_free(table.region, node);
}

int rt_lock_owner_is_process(void* owner, void* context) {
  return static_cast<const LockOwner*>(owner)->pid == *static_cast<const int32_t*>(context);
}

int rt_lock_owner_is_tx(void* owner, void* context) {
  return rt_lock_owner_tx(*static_cast<const LockOwner*>(owner)) == *static_cast<const int64_t*>(context);
}

bool rt_lock_tree_release(LocksMemory& table, KeyTreeTest test, void* context) {
  const MutexGuard hold(mutex_lock);
  const std::optional<std::vector<KeyTreeNode*>> nodes = rt_lock_tree_collect(table, test, context);
  if (!nodes) return false;
  // Removing a node moves no other node, so the addresses found stay good.
  for (KeyTreeNode* node : *nodes) rt_lock_remove_node(table, node);
  return true;
}

void rt_lock_release_tx(int64_t tx) {
  if (tx == 0) return;
  if (!rt_lock_tree_release(rt_lock_table_open(), rt_lock_owner_is_tx, &tx))
    rt_raise_kind(ek_database, kModule, kDamagedLine);
}

bool rt_lock_release_process(int32_t pid) {
  if (pid == 0) pid = platform_process_id();
  if (rt_lock_tree_release(rt_lock_table_open(), rt_lock_owner_is_process, &pid)) return true;
  log_write_line("Locks of process %d not released: the lock table is damaged.", pid);
  return false;
}

}  // namespace kovra
