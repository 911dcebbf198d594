// The expand daemon's work: growing a database by one MB on an engine's request and
// answering it.
#pragma once

#include <cstdint>

namespace kovra {

// Appends one MB to an open extent file whose database offset is `base`, laid out as
// every data file MB (its map, a GB map where the MB starts a GB of the database), and
// syncs the file; returns its new size. Throws `mexception`: DATABASE when the size
// cannot be read or is not whole MB, WRITE when a write or the sync fails; the file is
// then back at its old size.
uint64_t ed_grow_extent(int fd, uint64_t base);

// Grows database `database` by one MB in the first extent with room, stores the new
// size in the database table and answers through its ev_ed_done slot; raises
// ev_ed_failed with a log line when every extent is at its limit, when its files cannot
// be opened or when the growth fails (the files keep their sizes). True when grown.
bool ed_extend_database(int database);

}  // namespace kovra
