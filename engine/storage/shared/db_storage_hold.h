// The storage hold: a restore names itself in the ServerBlock's storage-hold word, and
// every other engine's outermost storage entry waits while a live process is named
// there, so nothing another engine writes lands inside the restore even before its
// freeze is honoured. The daemons do not enter storage that way and go on.
#pragma once

#include <cstdint>

namespace kovra {

// Takes the hold (waiting while another live process has it); nothing without a
// ServerBlock.
void db_storage_hold_take();
// Gives up this process's hold; `db_storage_hold_lift` gives up a dead holder's.
void db_storage_hold_release();
void db_storage_hold_lift(int32_t holder);
// The holder (0: none, or no ServerBlock).
int32_t db_storage_holder();
// Waits while another live process has the hold (safe point and Ctrl-C check).
void db_storage_hold_wait();

}  // namespace kovra
