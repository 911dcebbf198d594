// Verifiers: the allocation maps of a database against the blocks known to be in use,
// and the buffer pool's own lists. They report what they find and change nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

enum CheckFault {
  check_map_damaged,    // a map block without its type, or an entry that contradicts the layout
  check_full_bit,       // a GB map's full bit that disagrees with its MB map
  check_used_twice,     // a block reached twice, or reached while it is a map or the directory
  check_unreachable,    // a block marked in use that nothing reaches
  check_reached_free,   // a block reached while its map entry says free
  check_outside_files,  // a block reached that lies outside the data files
  check_pool_links,     // free list, hash chains or recency ring broken
  check_pool_pins,      // a page pinned while no operation runs
  check_pool_dirty,     // dirty list or dirty marks inconsistent
};

struct CheckProblem {
  CheckFault fault;
  uint64_t where;  // block number; descriptor index for the pool faults
  std::string text;
};

struct CheckReport {
  uint64_t blocks = 0;  // blocks in the data files (maps checked)
  uint64_t in_use = 0;  // blocks whose map entry is not free, maps included
  std::vector<CheckProblem> problems;
  bool sound() const { return problems.empty(); }
  // One problem per line, for test and log output.
  std::string text() const;
};

// Walks every GB and MB map of the database through the buffer pool (under mutex_cache)
// and checks them against the directory block 2 and `reached`: the blocks the caller
// knows to be in use (the B-tree walk adds the blocks of every tree). Raises M26
// (NAMESPACE) for a database outside the table; a map that cannot be read raises as
// the pool does.
CheckReport db_check(int32_t database, const std::vector<uint64_t>& reached = {});

// Checks the pool's free list, hash chains, recency ring, dirty list and dirty marks,
// and that no page is pinned: run it outside every storage operation.
CheckReport db_check_pool();

}  // namespace kovra
