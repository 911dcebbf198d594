// The backup marks a backup run cleared, one bit per block, and the copy of one block
// under its MB map with the mark cleared. A run that fails puts every mark it cleared
// back, so the next differential backup still copies those blocks.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace kovra {

class ClearedMarks {
 public:
  ClearedMarks() = default;
  ClearedMarks(const ClearedMarks&) = delete;
  ClearedMarks& operator=(const ClearedMarks&) = delete;
  // Unless kept: every mark noted is set again (the block's and its map's own, the maps
  // queued), each MB in one mutex_cache section, obeying no request and no Ctrl-C.
  ~ClearedMarks();

  void note(int32_t database, uint64_t block);
  // The run succeeded: the marks stay cleared.
  void keep() { blocks_.clear(); }

 private:
  std::map<int32_t, std::vector<bool>> blocks_;
};

// Copies block `block` of the database into `page` (8192 bytes) from the pool's page,
// else from its data file, and clears its backup mark in its MB map (the map itself:
// its own mark, then its page is copied). With `only_marked`, a block whose mark is
// not set is not copied: false. Runs in one mutex_cache section unless the caller holds
// one already.
bool rt_backup_copy_block(int32_t database, uint64_t block, bool only_marked, uint8_t* page, ClearedMarks& marks);

// The backup marks of the 128 entries of an MB map (byte 1 of each entry).
std::vector<uint8_t> rt_backup_map_marks(int32_t database, uint64_t map_block);

}  // namespace kovra
