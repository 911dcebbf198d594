/*
 * Asks the expand daemon by event to grow a database, then judges a done answer by comparing the
 * total size before and after; without growth it switches every database to read-only and raises
 * an error.
 */
#include "engine/storage/files/db_ed.h"

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/base/db_log.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_ed";

}  // namespace

void db_ed_request_expand(int32_t database) {
  const DatabaseEntry* entry = db_config_entry(database);
  if (!entry) rt_raise_mcode(26, ek_namespace, kModule, __LINE__);
  // Must be read before the request is raised: if the daemon grew the database first, the
  // comparison below would see no growth and make the instance read-only.
  const uint64_t before = db_config_total_size(entry);
  const EventWatch done = rt_event_watch(ev_ed_done(database));
  const EventWatch failed = rt_event_watch(ev_ed_failed(database));
  rt_event_raise(ev_ed_request(database));
  int answer;
  while ((answer = rt_event_wait_any(done, failed)) < 0) db_wait_checks();
  if (answer == done.slot) {
    if (db_config_total_size(entry) > before) return;
    log_write_line("The expand daemon answered for database %s without growing it", entry->name);
  }
  // The first engine to switch the instance says so; the others find it read-only.
  if (db_config_set_all_readonly() > 0)
    log_write_line("The instance is now read-only: database %s could not grow (the expand daemon's line before"
                   " says why), so every change of every database fails with DBREADONLY. Once there is room,"
                   " $VIEW(\"DB\",23,0) makes the databases writable again, as does a restart.",
                   entry->name);
  // Reached also when the switch above returned 0 because another engine made it first, so each
  // failed request still ends in an error.
  rt_raise_kind(ek_dbextend, kModule, __LINE__);
}

}  // namespace kovra
