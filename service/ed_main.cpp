#include "service/ed_main.h"

#include <vector>

#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_stat.h"
#include "service/daemon_build.h"
#include "service/ed_extend.h"

namespace kovra {

namespace {

constexpr int64_t kRequestSliceMs = 2048;

// The expand daemon's waits check no stop slot: a stop is only seen by its main wait,
// between two requests, so a growth is never cut short.
constexpr DaemonTraits kExpandDaemon = {
    "expand daemon",
    "%sKovra-ed-instance-for-%s",
    "Kovra server for %s is not up. Start service and try again.\r\n",
    "Kovra expand daemon initialization failed",
    "Expand daemon failed",
    -1,
    ev_ed_stop,
    nullptr,
    false,
};

void attach(const DaemonArgs&) {
  mutex_table_open();
  stat_block_open();
  db_config_open();
  rt_event_table_open(db_config_database_count());
}

std::vector<int> request_slots(int database_count) {
  std::vector<int> slots;
  for (int i = 0; i < database_count; ++i) slots.push_back(ev_ed_request(i));
  return slots;
}

}  // namespace

int ed_wait_for_request(int database_count) {
  std::vector<int> slots = request_slots(database_count);
  slots.push_back(ev_ed_stop);
  const int slot = daemon_wait_any(slots.data(), int(slots.size()), kRequestSliceMs);
  if (slot < 0) return -1;
  return slot == ev_ed_stop ? database_count : slot - ev_ed_request(0);
}

void ed_serve_until_stop() {
  const int n = db_config_database_count();
  for (int r; (r = ed_wait_for_request(n)) != n;)
    if (r >= 0) ed_extend_database(r);
  // A request raised while the stop was being taken is still answered.
  const std::vector<int> requests = request_slots(n);
  for (int slot; n > 0 && (slot = daemon_wait_any(requests.data(), n, 0)) >= 0;)
    ed_extend_database(slot - ev_ed_request(0));
}

int ed_main(int argc, const char* const* argv) {
  return daemon_run(kExpandDaemon, argc, argv, DaemonCalls{attach, {}, ed_serve_until_stop, {}});
}

}  // namespace kovra
