// Probe commands for whole globals: an engine process that stores many nodes of one
// global or long values in one section, KILLs a global, or reads them back and checks
// the database, so that tests can leave much changed data in the pool and later see
// what of it reached the data files; and globals made, found and removed from another
// process than the test's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "tests/support/db_check.h"
#include "engine/storage/btree/db_gbl_node.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_path.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_mutex.h"
#include "tests/probe/probe_commands.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {

namespace {

// The value stored at ^name(i): made from the key and long enough that a few thousand
// nodes span many blocks.
std::string value_of(const std::string& name, int64_t i) {
  const std::string base = name + "(" + std::to_string(i) + ")";
  std::string value;
  while (value.size() < 40) value += base;
  return value;
}

struct NodeKey {
  uint8_t bytes[kMaxKeyBytes] = {};
  int32_t count = 1;
  size_t length = 0;
};

NodeKey key_of(int64_t i) {
  const StringStackMark mark;
  NodeKey key;
  key.length = rt_gbl_key_encode_subscript(key.bytes, rt_var_push_int64(i));
  return key;
}

// SETs ^global(i) in database 0 to `value`, inside the caller's section.
void set_node(const std::string& name, uint64_t root, int64_t i, const std::string& value) {
  const StringStackMark mark;
  const NodeKey key = key_of(i);
  db_gbl_tree_set(name, key.bytes, 0, root, key.count, rt_var_push_bytes(value.size(), value.data()),
                  rt_name_hash(key.bytes, key.length), false);
}

// set-many <global> <first> <count>: SETs ^global(i) for i = first to first+count-1 in
// database 0, one operation each, then prints "done" (or "error=<kind>" and stops at
// the first error).
int set_many(const std::string& name, int64_t first, int64_t count) {
  try {
    uint64_t root = 0;
    {
      const CacheSection section(kGblTreePages);
      db_gds_find_root(name, 0, &root, true);
    }
    for (int64_t i = first; i < first + count; ++i) {
      const CacheSection section(kGblTreePages);
      set_node(name, root, i, value_of(name, i));
    }
    std::printf("done\n");
  } catch (const mexception& e) {
    std::printf("error=%s\n", rt_error_kind_name(e.kind));
  }
  return 0;
}

// set-long <global> <count> <bytes> <cache|stripe>: in one section, under mutex_cache or
// under the global's stripe (made first when missing), SETs ^global(i) for i = 1 to
// count to <bytes> bytes each (long values past a block), then prints "done" ("not
// admitted" when the stripe's section is not, "error=<kind>" at an error).
int set_long(const std::string& name, int64_t count, size_t bytes, const std::string& section_kind) {
  try {
    uint64_t root = 0;
    {
      const CacheSection section(kGblTreePages);
      db_gds_find_root(name, 0, &root, true);
    }
    StorageSection section;
    if (section_kind == "cache") {
      section.enter(kGblTreePages);
    } else if (!section.enter_tree(root, kGblTreePages)) {
      std::printf("not admitted\n");
      return 1;
    }
    for (int64_t i = 1; i <= count; ++i) set_node(name, root, i, std::string(bytes, char('a' + i % 26)));
    std::printf("done\n");
  } catch (const mexception& e) {
    std::printf("error=%s\n", rt_error_kind_name(e.kind));
  }
  return 0;
}

// check-many <global> <first> <count>: prints "present=<n> missing=<n> wrong=<n>" for
// the nodes set-many makes, then "check=clean" or "check=" and db_check's problems.
int check_many(const std::string& name, int64_t first, int64_t count) {
  int64_t present = 0, missing = 0, wrong = 0;
  try {
    uint64_t root = 0;
    bool found = false;
    {
      const CacheSection section(kGblTreePages);
      found = db_gds_find_root(name, 0, &root, false);
    }
    for (int64_t i = first; i < first + count; ++i) {
      const StringStackMark mark;
      const NodeKey key = key_of(i);
      const CacheSection section(kGblTreePages);
      const Value* v = found ? db_gbl_tree_find(0, root, key.bytes, key.count, rt_name_hash(key.bytes, key.length))
                             : nullptr;
      if (!v) {
        ++missing;
      } else if (rt_var_is_string(v) && rt_var_string_view(v) == value_of(name, i)) {
        ++present;
      } else {
        ++wrong;
      }
    }
    std::printf("present=%lld missing=%lld wrong=%lld\n", static_cast<long long>(present),
                static_cast<long long>(missing), static_cast<long long>(wrong));
    const CheckReport report = db_check(0);
    std::string check = "clean";
    if (!report.sound()) check.assign(1, '\n').append(report.text());
    std::printf("check=%s\n", check.c_str());
  } catch (const mexception& e) {
    std::printf("error=%s\n", rt_error_kind_name(e.kind));
  }
  return 0;
}

// kill-global <global>: KILL ^global in database 0 as a process that journals nothing,
// then prints "done" (or "error=<kind>").
int kill_global(const std::string& name) {
  try {
    const StringStackMark mark;
    alignas(8) unsigned char record[sizeof(RefRecord)] = {};
    RefRecord& ref = *reinterpret_cast<RefRecord*>(record);
    ref.header = uint16_t(vk_ref);
    ref.ref_kind = rk_global;
    ref.nspace = rt_var_push_cstr("USER");
    ref.name = rt_var_push_bytes(name.size(), name.data());
    db_gbl_tree_kill(ref, GlobalPlace{0, name, false});
    std::printf("done\n");
  } catch (const mexception& e) {
    std::printf("error=%s\n", rt_error_kind_name(e.kind));
  }
  return 0;
}

// roots <step>...: each step "create:<name>", "find:<name>" or "remove:<name>" on a
// global of database 0, in a mutex_cache section of its own; prints "<name>=<root>"
// ("<name>=absent" when find finds none) for create and find. A removed global's root
// block is freed, as a KILL of the whole global frees its blocks.
int roots(int argc, char** argv) {
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string step = argv[i];
      const size_t colon = step.find(':');
      const std::string op = step.substr(0, colon), name = step.substr(colon + 1);
      const CacheSection section(kGblTreePages);
      uint64_t root = 0;
      if (op == "remove") {
        if (!db_gds_find_root(name, 0, &root, false)) continue;
        TreeFrees frees;
        tree_frees_add(frees, 0, root);
        db_gds_remove_global(name, 0);
        tree_frees_apply(frees);
      } else if (db_gds_find_root(name, 0, &root, op == "create")) {
        std::printf("%s=%llu\n", name.c_str(), static_cast<unsigned long long>(root));
      } else {
        std::printf("%s=absent\n", name.c_str());
      }
    }
  } catch (const mexception& e) {
    std::printf("error=%s\n", rt_error_kind_name(e.kind));
  }
  return 0;
}

}  // namespace

int probe_globals_command(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const bool many = (command == "set-many" || command == "check-many") && argc == 5;
  const bool known = many || (command == "kill-global" && argc == 3) || (command == "set-long" && argc == 6) ||
                     command == "roots";
  if (!known) return kProbeUnknownCommand;
  if (!test::storage_attach()) {
    std::printf("not up\n");
    return 1;
  }
  int code = 0;
  if (command == "kill-global") {
    code = kill_global(argv[2]);
  } else if (command == "roots") {
    code = roots(argc, argv);
  } else if (command == "set-long") {
    code = set_long(argv[2], std::atoll(argv[3]), size_t(std::atoll(argv[4])), argv[5]);
  } else {
    const int64_t first = std::atoll(argv[3]), count = std::atoll(argv[4]);
    code = command == "set-many" ? set_many(argv[2], first, count) : check_many(argv[2], first, count);
  }
  std::fflush(stdout);
  mutex_table_close();
  return code;
}

}  // namespace kovra
