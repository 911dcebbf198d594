/*
 * Checks which namespace db_gbl_map_database leaves in a global reference, and how the
 * configuration finds a namespace's index. Each reference is built by Global, mapped in place, and
 * read back through Global::nspace. The first test needs only a current namespace; the second
 * writes a configuration file, opens it, and follows lookups, mapping and a namespace switch until
 * it closes the configuration again.
 */
#include "engine/storage/btree/db_gbl_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "engine/runtime/vars/rt_namespace.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_name_context.h"
#include "tests/support/test_installation.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

// A reference record in zeroed storage of its own. ref is bound to this object's bytes, so use a
// Global where it is built: the ref of a copy would still refer to the original's bytes.
struct Global {
  alignas(8) unsigned char bytes[sizeof(RefRecord)] = {};
  RefRecord& ref = *reinterpret_cast<RefRecord*>(bytes);
  // A namespace of nullopt names none; a first subscript "s:..." or "i:...", or none.
  Global(const std::string& name, std::optional<std::string> nspace, const char* first = nullptr) {
    ref.header = static_cast<uint16_t>(vk_ref);
    ref.ref_kind = rk_global;
    ref.name = test::make("s:" + name);
    ref.nspace = nspace ? test::make("s:" + *nspace) : nullptr;
    // count starts at 0 from the zeroed bytes, so the subscript goes to index 0 and count becomes
    // 1.
    if (first) ref.subscripts[ref.count++] = test::make(first);
  }
  // "(none)" keeps a null namespace apart from an empty one in the expected values.
  std::string nspace() const { return ref.nspace ? std::string(rt_var_string_view(ref.nspace)) : "(none)"; }
};

// fill decides only what happens to a global that no rule maps and that names no namespace: true
// gives it the current one, false leaves it null. An empty namespace becomes the current one even
// without fill, as the row for X shows.
TEST(NamespaceMap, GlobalsGoToTheDatabaseTheirNameSays) {
  test::set_current_namespace("CUR");
  const std::nullopt_t none = std::nullopt;
  const struct {
    const char* name;
    std::optional<std::string> nspace;
    const char* first;
    bool fill;
    const char* expected;
  } cases[] = {
      {"%ZOSV", none, nullptr, false, "%SYS"},
      {"%ZOSV", "USER", nullptr, false, "%SYS"},  // replaces the namespace named
      {"%", "", nullptr, true, "%SYS"},
      {"mtemp", none, nullptr, false, "TEMP"},
      {"mtempWork", "USER", "s:%X", false, "TEMP"},
      {"MTEMP", none, nullptr, true, "CUR"},  // exactly the lower-case letters
      {"mtem", none, nullptr, true, "CUR"},
      {"rOBJ", none, "s:%RTN", false, "%SYS"},
      {"ROUTINE", none, "s:%R", false, "%SYS"},
      {"rINC", "", "s:%R", false, "%SYS"},
      {"rMAC", none, "s:%", true, "%SYS"},
      {"rOBJ", "USER", "s:%RTN", false, "USER"},  // a named namespace stays for routine globals
      {"rOBJ", none, "s:RTN", true, "CUR"},
      {"rOBJ", none, "s:RTN", false, "(none)"},
      {"rOBJ", none, "i:5", false, "(none)"},
      {"rOBJ", none, nullptr, false, "(none)"},
      {"robj", none, "s:%RTN", false, "(none)"},  // the names are exact
      {"rOBJX", none, "s:%RTN", false, "(none)"},
      {"X", "", nullptr, false, "CUR"},  // an empty namespace is the current one
      {"X", "USER", nullptr, true, "USER"},
      {"X", none, nullptr, false, "(none)"},
      {"X", none, nullptr, true, "CUR"},
  };
  for (const auto& c : cases) {
    // The mapping writes into the reference, so each row builds a fresh one.
    Global g(c.name, c.nspace, c.first);
    db_gbl_map_database(g.ref, c.fill);
    EXPECT_EQ(g.nspace(), c.expected) << c.name << " in " << c.nspace.value_or("(none)") << " fill " << c.fill;
  }

  // A global without a name is refused with a name error instead of being mapped.
  Global empty("", none);
  const mexception e = test::raised_exception([&] { db_gbl_map_database(empty.ref, true); });
  EXPECT_EQ(e.kind, ek_name);
  EXPECT_STREQ(e.module, "db_gbl_map");
}

TEST(NamespaceMap, TheRuntimeLooksUpNamespacesAndMapsGlobalsThroughTheTable) {
  // The order of the sections gives the indexes expected below: %SYS 0, USER 1, TEMP 2. The file
  // has to be written before the configuration is opened.
  test::write_home_file("kovradb.ini", "[%SYS]\nROOT=s\n[USER]\nROOT=u\n[TEMP]\nROOT=t\n");
  db_config_open();
  test::set_current_namespace("USER");
  EXPECT_EQ(db_config_namespace_index(nullptr), 1) << "the current namespace";
  EXPECT_EQ(rt_name_utils_context().namespace_database, 1) << "cached";
  EXPECT_EQ(db_config_namespace_index(test::make("s:temp")), 2);
  // Lookup ignores case, as "temp" shows, but needs the whole name: a mere prefix of TEMP gives
  // -1.
  EXPECT_EQ(db_config_namespace_index(test::make("s:TEM")), -1);

  Global g("%Z", "USER");
  db_gbl_map_database(g.ref, false);
  EXPECT_EQ(g.nspace(), "%SYS");
  Global plain("X", std::nullopt);
  db_gbl_map_database(plain.ref, false);
  EXPECT_EQ(plain.nspace(), "(none)") << "the mapping leaves a missing namespace to its caller";

  rt_namespace_switch(test::make("s:temp"));
  EXPECT_EQ(std::string(rt_name_utils_context().namespace_name, rt_name_utils_context().namespace_length), "TEMP");
  // The index 1 cached for USER must not outlive the switch.
  EXPECT_EQ(db_config_namespace_index(nullptr), 2);
  // Only the first 15 characters, the error name and its code, are compared; the rest of the text
  // is left open.
  EXPECT_EQ(test::raised([] { rt_namespace_switch(test::make("s:NOPE")); }).substr(0, 15), "NAMESPACE ,M26,");
  db_config_close();
}

}  // namespace
}  // namespace kovra
