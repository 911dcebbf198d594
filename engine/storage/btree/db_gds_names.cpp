// Walks of global names over the three databases a namespace shows ("%" names from %SYS,
// "mtemp" names from TEMP, the rest its own), each database's directory walked in the
// namespace's segments.
#include <array>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/btree/db_gds_chain.h"

namespace kovra {

namespace {

// The first name after `low` (with `inclusive`, from `low` on); empty when none.
std::string first_after(int32_t database, std::string_view low, bool inclusive) {
  DirChain chain(database);
  do {
    const uint8_t* page = chain.ref.page;
    for (int i = 0; i < dir_count(page); ++i) {
      const uint8_t* e = dir_entry(page, i);
      if (dir_entry_root(e) == 0) continue;
      const int order = dir_entry_name(e).compare(low);
      if (order > 0 || (inclusive && order == 0)) return std::string(dir_entry_name(e));
    }
  } while (dir_chain_next(chain));
  return {};
}

// The last name before `high` (an empty `high`: the last name); empty when none.
std::string last_before(int32_t database, std::string_view high) {
  std::string last;
  DirChain chain(database);
  do {
    const uint8_t* page = chain.ref.page;
    for (int i = 0; i < dir_count(page); ++i) {
      const uint8_t* e = dir_entry(page, i);
      if (dir_entry_root(e) == 0) continue;
      if (!high.empty() && dir_entry_name(e) >= high) return last;
      last = dir_entry_name(e);
    }
  } while (dir_chain_next(chain));
  return last;
}

const Value* push(const std::string& name) { return rt_var_push_bytes(name.size(), name.data()); }

int32_t database_named(const char* name) {
  const StringStackMark mark;
  const int32_t index = db_config_database_index(rt_var_push_cstr(name));
  if (index < 0) rt_raise_kind(ek_database, kGdsModule, __LINE__);
  return index;
}

// The names from `low` up to before `high` (empty: no end), shown from one database.
struct Segment {
  std::string_view low;
  std::string_view high;
  int32_t database;
};

// In name order; the names beginning with "%" are those from "%" up to before "&", and
// so for "mtemp" up to before "mtemq".
std::array<Segment, 5> visible_segments(int32_t own) {
  const int32_t system = database_named("%SYS");
  const int32_t temp = database_named("TEMP");
  return {{{"", "%", own}, {"%", "&", system}, {"&", "mtemp", own}, {"mtemp", "mtemq", temp}, {"mtemq", "", own}}};
}

}  // namespace

const Value* db_gds_next_global(int32_t database, std::string_view name) {
  for (const Segment& s : visible_segments(database)) {
    if (!s.high.empty() && name >= s.high) continue;
    const std::string found =
        name >= s.low ? first_after(s.database, name, false) : first_after(s.database, s.low, true);
    if (!found.empty() && (s.high.empty() || found < s.high)) return push(found);
  }
  return push({});
}

const Value* db_gds_prev_global(int32_t database, std::string_view name) {
  const std::array<Segment, 5> segments = visible_segments(database);
  for (auto s = segments.rbegin(); s != segments.rend(); ++s) {
    if (!name.empty() && name <= s->low) continue;
    std::string_view high = s->high;
    if (!name.empty() && (high.empty() || name < high)) high = name;
    const std::string found = last_before(s->database, high);
    if (!found.empty() && found >= s->low) return push(found);
  }
  return push({});
}

}  // namespace kovra
