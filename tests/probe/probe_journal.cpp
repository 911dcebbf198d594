// Probe commands for the journal buffer: another engine process of a test storage
// instance appending records.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/core/rt_var.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_mutex.h"
#include "tests/probe/probe_commands.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {

namespace {

// journal-append <count> <value bytes>: writes `count` jrn_set_new records of ^J(i) in
// namespace USER for i = 1 to count, each value the decimal i padded with '.' to the
// given size, then prints "done".
int journal_append(const char* count, const char* size) {
  if (!test::storage_attach()) {
    std::fprintf(stderr, "no instance\n");
    return 3;
  }
  const StringStackMark mark;
  RefRecord& ref = *rt_var_ref(rt_var_push_ref());
  ref.ref_kind = rk_global;
  ref.nspace = rt_var_push_cstr("USER");
  ref.name = rt_var_push_cstr("J");
  ref.count = 1;
  const size_t bytes = size_t(std::atoi(size));
  for (int i = 1; i <= std::atoi(count); ++i) {
    const StringStackMark each;
    std::string text = std::to_string(i);
    if (text.size() < bytes) text.append(bytes - text.size(), '.');
    ref.subscripts[0] = rt_var_push_int(i);
    db_journal_write_set_new(ref, nullptr, 0, rt_var_push_bytes(text.size(), text.data()));
  }
  mutex_table_close();
  std::printf("done\n");
  return 0;
}

}  // namespace

int probe_journal_command(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "journal-append" && argc == 4) return journal_append(argv[2], argv[3]);
  return kProbeUnknownCommand;
}

}  // namespace kovra
