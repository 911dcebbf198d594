// What db_check shares with its walk of the directory and the global trees.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/db_check.h"

namespace kovra {

struct DatabaseEntry;

// A block the walk reached, with the type its content has there (0 when the content is
// not what the reference expects; its map entry is then not compared).
struct ReachedBlock {
  uint64_t block;
  uint8_t type;
};

// Adds a problem with a printf-style text.
void check_add(CheckReport& report, CheckFault fault, uint64_t where, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The type the layout puts at the block (a map or the directory block 2), else -1.
int check_layout_type(uint64_t block);

// Walks the directory chain from block 2 and every global's tree from its root, one block
// pinned at a time. Problems and the globals go to the report; every block reached except
// block 2 goes to `reached`, once per reference (a block referred to twice is there
// twice, but walked once).
void check_trees(int32_t database, const DatabaseEntry& entry, CheckReport& report, std::vector<ReachedBlock>& reached);

}  // namespace kovra
