// Verifiers: the allocation maps, the global directory and every global's B-tree of a
// database, and the buffer pool's own lists. They report what they find and change
// nothing.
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
  check_pool_links,     // free list, hash chains, use marks, hashed count or clock hand broken
  check_pool_pins,      // a page pinned while no operation runs
  check_pool_dirty,     // dirty list or dirty marks inconsistent
  check_directory,      // directory chain: block type, count, links, name order, an entry with root 0
  check_tree_block,     // a tree block: type, header name, entries that do not decode, an empty block
  check_tree_order,     // keys not ascending within a block, or outside their separators
  check_tree_tag,       // a data entry's tag that is not the hash of its key
  check_tree_depth,     // a path from the root deeper than kGblTreeMaxDepth blocks
  check_long_value,     // a long value's chain: block type, links, piece lengths, total length
  check_map_type,       // a reached block whose map entry names another type than the block has
};

struct CheckProblem {
  CheckFault fault;
  uint64_t where;  // block number; descriptor index for the pool faults
  std::string text;
};

// A global met in the directory and what its tree holds.
struct CheckGlobal {
  std::string name;
  uint64_t root = 0;
  uint64_t nodes = 0;  // data entries
  int depth = 0;       // levels from the root to the deepest data block
};

struct CheckReport {
  uint64_t blocks = 0;               // blocks in the data files (maps checked)
  uint64_t in_use = 0;               // blocks whose map entry is not free, maps included
  std::vector<CheckGlobal> globals;  // in directory order
  std::vector<CheckProblem> problems;
  bool sound() const { return problems.empty(); }
  // One problem per line, for test and log output.
  std::string text() const;
};

// Walks every GB and MB map of the database, the directory chain from block 2 and every
// global's tree through the buffer pool (under mutex_cache), and checks the maps
// against the blocks reached: those of the directory and the trees, and `reached`, the
// blocks the caller knows to be in use besides. Raises M26 (NAMESPACE) for a database
// outside the table; a block that cannot be read raises as the pool does.
CheckReport db_check(int32_t database, const std::vector<uint64_t>& reached = {});

// Checks the pool's free list, hash chains, use marks, hashed count, clock hand, dirty
// list and dirty marks, and that no page is pinned: run it outside every storage
// operation (it holds mutex_cache and the pool lock).
CheckReport db_check_pool();

}  // namespace kovra
