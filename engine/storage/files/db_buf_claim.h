// Claiming a page of the buffer pool for the claimer alone and freeing a claimed one:
// the steps the pool's own fetches and drops take (db_buf_mgr.cpp), shared with the
// tests that drop pages to make the next fetch read the data file again.
#pragma once

#include <cstdint>

#include "engine/storage/files/db_buf_mgr.h"

namespace kovra {

// Takes a page nobody pins for the claimer alone (see kBufPinsTaken); false when it is
// pinned or claimed.
bool db_buf_claim_unpinned(BufferDescriptor& d);
// Frees claimed page i: out of its chain, to the head of the free list (a page that could
// not be read: the next fetch reads into it again), and the claim given back, with
// `dropped` pins of its users taken away as well. Under the pool lock.
void db_buf_discard(BufferPool& p, int32_t i, int32_t dropped = 0);

}  // namespace kovra
