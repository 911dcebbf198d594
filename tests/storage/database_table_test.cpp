/*
 * Follows the database configuration from the text of an ini file to open data files. Parsing is
 * checked first, by turning the result or the exception into one line of text. Then db_config_open
 * builds the shared table from kovradb.ini and the sizes of the files it names, and lookups, block
 * arithmetic and the process's own file descriptors all work from that table. Tests that use the
 * shared table write the ini and the data files before opening it, because an existing table is
 * attached to and not rebuilt, and they close it at the end. The block arithmetic tests fill a
 * private table in memory and need no files.
 */
#include "engine/storage/files/db_config_local.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "engine/storage/base/db_catalogue.h"
#include "engine/core/db_exception.h"
#include "engine/storage/files/db_struct.h"
#include "platform/error_text.h"
#include "platform/file_io.h"
#include "tests/support/test_installation.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

std::string home() { return test::test_installation().home; }

// "NAME m1 r0 j1 c0 x0 ~/path:limitMB,..." per database, "; " between; the home as "~/".
std::string describe(const std::vector<DatabaseConfig>& databases) {
  std::string out;
  for (const DatabaseConfig& d : databases) {
    if (!out.empty()) out += "; ";
    out += d.name + " m" + std::to_string(d.mount) + " r" + std::to_string(d.readonly) + " j" +
           std::to_string(d.journal) + " c" + std::to_string(d.auto_create) + " x" + std::to_string(d.auto_expand);
    const char* between = " ";
    for (const ExtentConfig& e : d.extents) {
      std::string path = e.path;
      // Replacing the home keeps the expected texts independent of where the test installation
      // lies.
      if (path.starts_with(home())) path = "~/" + path.substr(home().size());
      out += between + path + ":" + std::to_string(e.limit / kMbBytes);
      // The division drops a remainder, so the plus sign shows a limit that is not a whole number
      // of MB: 1572864 bytes would print as 1+.
      if (e.limit % kMbBytes != 0) out += "+";
      between = ",";
    }
  }
  return out;
}

// The databases of a kovradb.ini text, or the text of the exception it throws.
std::string parse_text(const std::string& text) {
  // The text goes to parse.ini, so the kovradb.ini that db_config_open reads is left alone. The
  // mark in front of an exception's text keeps it from passing for a list of databases.
  test::write_home_file("parse.ini", text);
  try {
    return describe(db_config_parse(home() + "parse.ini"));
  } catch (const exception& e) {
    return std::string("! ") + e.what();
  }
}

// Taking the expected text from the catalogue ties a case to a message number and its arguments,
// not to the wording.
std::string message(int number, CatalogueArgs args) { return "! " + catalogue_message(number, args); }

TEST(DatabaseIni, TextsGiveDatabasesOrTheirMessage) {
  // The absolute path in the cases is a slash and 263 more characters, 264 in all and one above
  // the limit. The relative one has only 260 and becomes too long once the home is put in front,
  // so the length must be checked on the full path.
  const std::string long_path(264, 'p');
  // Names are stored in upper case, but messages quote names and keys as written. A limit of 0
  // stands for none, and SizeLimit without a number belongs to ROOT. Mount and Journal are on
  // unless set to something other than 1; the other switches start off. Extent numbers must follow
  // one another from 1, while a SizeLimit may come before its EXTENT, so limits can be matched
  // only when the section is complete. A missing ROOT is found both when the next section starts
  // and at the end of the text.
  const struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "[USER]\nROOT=db/user.dat\n", "USER m1 r0 j1 c0 x0 ~/db/user.dat:0"},
      {"lower-case name and keys, indented, CR LF, comments",
       "  [user]  \r\n\t root = db/u.dat \r\n  ; note\r\n # note\r\n\r\n  mount = 0\r\n",
       "USER m0 r0 j1 c0 x0 ~/db/u.dat:0"},
      {"switches: only \"1\" is on", "[A]\nROOT=a\nReadonly=1\nJournal=yes\nAutoCreate=1\nAutoExpand=1\nMount=1\n",
       "A m1 r1 j0 c1 x1 ~/a:0"},
      {"extents with limits",
       "[A]\nROOT=/abs/a0\nSizeLimit=100\nEXTENT1=a1\nSizeLimit1=0\nextent2=a2\nsizelimit2=5\n",
       "A m1 r0 j1 c0 x0 /abs/a0:100,~/a1:0,~/a2:5"},
      {"SizeLimit2 before EXTENT2 is kept", "[A]\nROOT=a0\nEXTENT1=a1\nSizeLimit2=7\nEXTENT2=a2\n",
       "A m1 r0 j1 c0 x0 ~/a0:0,~/a1:0,~/a2:7"},
      {"limits below 1 or without digits mean none", "[A]\nROOT=a0\nSizeLimit=-3\nEXTENT1=a1\nSizeLimit1=lots\n",
       "A m1 r0 j1 c0 x0 ~/a0:0,~/a1:0"},
      {"a huge limit stays a limit", "[A]\nROOT=a\nSizeLimit=99999999999999999999\n",
       "A m1 r0 j1 c0 x0 ~/a:2147483647"},
      {"the last SizeLimit line wins", "[A]\nROOT=a0\nSizeLimit0=3\nSizeLimit=4\n", "A m1 r0 j1 c0 x0 ~/a0:4"},
      {"a path is tidied", "[A]\nROOT=./x/../db//a.dat\n", "A m1 r0 j1 c0 x0 ~/db/a.dat:0"},
      {"two sections; %SYS", "[%sys]\nROOT=s\n[Temp]\nROOT=t\n", "%SYS m1 r0 j1 c0 x0 ~/s:0; TEMP m1 r0 j1 c0 x0 ~/t:0"},
      {"a name of 31 characters", "[ABCDEFGHIJKLMNOPQRSTUVWXYZ12345]\nROOT=a\n",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ12345 m1 r0 j1 c0 x0 ~/a:0"},

      {"no ROOT in the first section", "[A]\nMount=1\n[B]\nROOT=b\n", message(19, {})},
      {"no ROOT in the last section", "[A]\nROOT=a\n[B]\nMount=1\n", message(19, {})},
      {"an empty ROOT", "[A]\nROOT=\n", message(19, {})},
      {"a repeated ROOT", "[A]\nROOT=a\nROOT=b\n", message(21, {"ROOT"})},
      {"EXTENT2 without EXTENT1", "[A]\nROOT=a\nEXTENT2=b\n", message(21, {"EXTENT2"})},
      {"EXTENT1 twice", "[A]\nROOT=a\nEXTENT1=b\nEXTENT1=c\n", message(21, {"EXTENT1"})},
      {"EXTENT0", "[A]\nROOT=a\nEXTENT0=b\n", message(21, {"EXTENT0"})},
      {"EXTENT without a number", "[A]\nROOT=a\nEXTENT=b\n", message(21, {"EXTENT"})},
      {"SizeLimit3 beyond the extents", "[A]\nROOT=a\nEXTENT1=b\nSizeLimit3=4\n", message(21, {"SizeLimit3"})},
      {"SizeLimit1 and only a ROOT", "[A]\nROOT=a\nSizeLimit1=4\n", message(21, {"SizeLimit1"})},
      {"SizeLimit of an extent number past 64 bits", "[A]\nROOT=a\nSizeLimit99999999999999999999=4\n",
       message(21, {"SizeLimit99999999999999999999"})},
      {"SizeLimit with letters", "[A]\nROOT=a\nSizeLimitX=4\n", message(21, {"SizeLimitX"})},
      {"an unknown key", "[A]\nROOT=a\nColour=red\n", message(22, {"Colour"})},
      {"a key before any section", "ROOT=a\n[A]\nROOT=a\n", message(22, {"ROOT"})},
      {"a name of 32 characters", "[ABCDEFGHIJKLMNOPQRSTUVWXYZ123456]\nROOT=a\n", message(23, {31, "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456"})},
      {"a path of 264 characters", "[A]\nROOT=/" + long_path.substr(1) + "\n", message(24, {263})},
      {"a relative path that grows past 263", "[A]\nROOT=" + long_path.substr(0, 260) + "\n", message(24, {263})},
      {"a hyphen in a name", "[my-db]\nROOT=a\n", message(25, {"my-db"})},
      {"a % after the first character", "[A%]\nROOT=a\n", message(25, {"A%"})},
      {"only comments", "; nothing\n\n", message(18, {})},
      {"a database twice", "[A]\nROOT=a\n[a]\nROOT=b\n", "! Database A is defined twice in file kovradb.ini"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_text(c.text), c.expected) << c.what;
}

TEST(DatabaseIni, AMissingFileCannotBeParsed) {
  try {
    db_config_parse(home() + "absent.ini");
    // Reached only if nothing was thrown; without it a parser that accepts a missing file would
    // pass.
    ADD_FAILURE() << "parsed a missing file";
  } catch (const exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open " + home() + "absent.ini file to count db config struct size.");
  }
}

// ---- the shared table --------------------------------------------------------------

std::string entry_text(const DatabaseEntry* e) {
  std::string out = std::string(e->name) + " x" + std::to_string(e->auto_expand) + " m" + std::to_string(e->mount) +
                    " r" + std::to_string(e->readonly) + " c" + std::to_string(e->auto_create) + " j" +
                    std::to_string(e->journal);
  for (int k = 0; k < e->extent_count; ++k) {
    const DatabaseExtent& x = db_config_extents(e)[k];
    std::string path = x.path;
    if (path.starts_with(home())) path = "~/" + path.substr(home().size());
    // Prints size/limit in whole MB, so a file of 2 MB and 4000 bytes shows as 2, and a limit of 0
    // means none.
    out += " " + path + "=" + std::to_string(db_config_extent_size(x) / kMbBytes) + "/" +
           std::to_string(x.limit / kMbBytes);
  }
  return out;
}

TEST(DatabaseTable, BuiltOnceFromTheIniAndItsFiles) {
  // db/user1.dat is named here but not created below, which gives the table an extent of size 0
  // and the log its access message.
  test::write_home_file("kovradb.ini",
                        "[user]\nROOT=db/user.dat\nSizeLimit=2\nEXTENT1=db/user1.dat\nReadonly=1\n"
                        "[TEMP]\nROOT=db/temp.dat\nMount=0\n"
                        "[odd]\nROOT=db/odd.dat\n");
  db_struct_create_file(home() + "db/user.dat", 2);
  db_struct_create_file(home() + "db/temp.dat", 1);
  db_struct_create_file(home() + "db/odd.dat", 3);
  {
    int error = 0;
    const ScopedFile odd(platform_file_open(home() + "db/odd.dat", FileAccess::read_write, error));
    ASSERT_TRUE(platform_file_resize(odd.fd(), 2 * kMbBytes + 4000, error)) << "a growth cut short";
  }
  // Remembering the log's length lets the checks below look only at what opening the table adds.
  const size_t logged = test::log_text().size();

  DatabaseTable* table = db_config_open();
  ASSERT_EQ(table->count, 3u);
  // Entries differ in length with their number of extents, so each offset has to be rounded to 8
  // to keep the 64-bit fields of the next entry aligned.
  for (uint32_t i = 0; i < table->count; ++i) EXPECT_EQ(db_config_offsets(table)[i] % 8, 0u) << "entry " << i;
  EXPECT_EQ(entry_text(db_config_entry(0)), "USER x0 m1 r1 c0 j1 ~/db/user.dat=2/2 ~/db/user1.dat=0/0");
  EXPECT_EQ(entry_text(db_config_entry(1)), "TEMP x0 m0 r0 c0 j1 ~/db/temp.dat=1/0");
  EXPECT_EQ(entry_text(db_config_entry(2)), "ODD x0 m1 r0 c0 j1 ~/db/odd.dat=2/0");
  // An index equal to the count is the first one outside the table and gives null.
  EXPECT_EQ(db_config_entry(3), nullptr);
  {
    int error = 0;
    uint64_t size = 0;
    const ScopedFile odd(platform_file_open(home() + "db/odd.dat", FileAccess::read_only, error));
    ASSERT_TRUE(platform_file_size(odd.fd(), size, error));
    EXPECT_EQ(size, 2 * kMbBytes + 4000) << "a file is never cut to repair it: the start's check refuses it";
  }

  const std::string log = test::log_text().substr(logged);
  EXPECT_NE(log.find(": Failed to access to " + home() + "db/user1.dat datafile to determine the file size, reason: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(": Database %SYS was not defined, global mapping may not properly work.\r\n"), std::string::npos)
      << "logged as text, not used as a format: " << log;
  EXPECT_EQ(log.find("Database TEMP was not defined"), std::string::npos) << log;

  // Later openers attach, whatever the file says now.
  test::write_home_file("kovradb.ini", "[OTHER]\nROOT=o\n");
  // Closing gives up this process's hold, yet the table itself remains: the next open finds the
  // three old databases and not OTHER.
  db_config_close();
  EXPECT_EQ(db_config_held(), nullptr);
  table = db_config_open();
  ASSERT_EQ(table->count, 3u);
  EXPECT_EQ(entry_text(db_config_entry(2)), "ODD x0 m1 r0 c0 j1 ~/db/odd.dat=2/0");
  db_config_close();
}

TEST(DatabaseTable, NoIniMeansNoDatabases) {
  const size_t logged = test::log_text().size();
  // Needs a home without kovradb.ini and no table left from before, since an existing table would
  // be attached to. A missing ini is logged and gives an empty table, while db_config_parse throws
  // for a missing file.
  const DatabaseTable* table = db_config_open();
  EXPECT_EQ(table->count, 0u);
  EXPECT_EQ(db_config_database_count(), 0);
  EXPECT_NE(test::log_text().substr(logged).find(": File " + home() + "kovradb.ini was not found, Kovra has not any "
                                                                "databases.\r\n"),
            std::string::npos);
  db_config_close();
}

TEST(DatabaseTable, LookupsByNameIgnoreCase) {
  // The order matters for prefixes: USER comes before USERS, so "us" finds entry 1, the first
  // match.
  test::write_home_file("kovradb.ini", "[%SYS]\nROOT=s\n[USER]\nROOT=u\n[USERS]\nROOT=us\n[TEMP]\nROOT=t\n");
  db_config_open();
  EXPECT_EQ(db_config_find_database("user"), db_config_entry(1));
  EXPECT_EQ(db_config_find_database("%sys"), db_config_entry(0));
  EXPECT_EQ(db_config_find_database("US"), nullptr);
  // The first lookup wants the whole name, the second takes the first database whose name starts
  // with the text. "users" therefore finds entry 2, because USER is shorter than the text, and the
  // empty text finds nothing although it begins every name.
  const struct {
    const char* name;
    int index;        // db_config_database_index
    int prefix_index; // db_config_find_database_value, -1 for none
  } cases[] = {
      {"USER", 1, 1}, {"users", 2, 2}, {"us", -1, 1}, {"T", -1, 3}, {"%", -1, 0},
      {"", -1, -1},   {"NONE", -1, -1}, {"USERSX", -1, -1},
  };
  for (const auto& c : cases) {
    const Value* v = test::make(std::string("s:") + c.name);
    EXPECT_EQ(db_config_database_index(v), c.index) << c.name;
    // For -1 this relies on db_config_entry giving null for an index outside the table.
    EXPECT_EQ(db_config_find_database_value(v), db_config_entry(c.prefix_index)) << c.name;
    EXPECT_EQ(db_config_namespace_index(v), c.index) << c.name;
  }
  // A prefix longer than any name is cut to 31 characters before it is compared.
  EXPECT_EQ(db_config_find_database_value(test::make("s:" + std::string(40, 'U'))), nullptr);
  db_config_close();
}

// ---- blocks and extents ------------------------------------------------------------

struct TestEntry {
  // The entry pointer leads into this array, so a copied TestEntry would still point at the
  // original's bytes. db_config_fill is passed no size, so the array has to be large enough for
  // the extents of each case.
  alignas(8) std::array<uint8_t, 2048> area{};
  DatabaseEntry* entry;
  // Both lists are in MB and run by extent; a limit of 0 means open-ended. sizes_mb may be shorter
  // than limits_mb but not longer, as its index picks the extent.
  TestEntry(std::vector<uint64_t> limits_mb, std::vector<uint64_t> sizes_mb) {
    DatabaseConfig d;
    d.name = "X";
    for (const uint64_t mb : limits_mb) d.extents.push_back({"/x", mb * kMbBytes});
    auto* table = reinterpret_cast<DatabaseTable*>(area.data());
    db_config_fill(table, {d});
    entry = db_config_entry(table, 0);
    for (size_t k = 0; k < sizes_mb.size(); ++k)
      db_config_set_extent_size(db_config_extents(entry)[k], sizes_mb[k] * kMbBytes);
  }
};

TEST(DatabaseExtents, BlocksMapToTheirExtentAtTheLimits) {
  const TestEntry two({100, 0}, {});
  // Limits of 1, 2 and 3 MB are 128, 256 and 384 blocks, so the extents start at blocks 0, 128 and
  // 384. Block 768 lies past them all and counts on in the last one, at (768 - 384) * 8192 = 3 MB.
  const TestEntry three({1, 2, 3}, {});
  // An extent without a limit takes all later blocks, so the third extent is not reached.
  const TestEntry open_middle({1, 0, 5}, {});
  // UINT64_MAX / kBlockSize is the highest block whose byte offset still fits in 64 bits.
  const TestEntry one({0}, {});
  const struct {
    const TestEntry& e;
    uint64_t block;
    int extent;
    uint64_t offset;
  } cases[] = {
      {two, 0, 0, 0},
      {two, 12799, 0, 12799 * kBlockSize},
      {two, 12800, 1, 0},
      {two, 131073, 1, 131073 * kBlockSize - 100 * kMbBytes},
      {three, 127, 0, 127 * kBlockSize},
      {three, 128, 1, 0},
      {three, 383, 1, 255 * kBlockSize},
      {three, 384, 2, 0},
      {three, 767, 2, 383 * kBlockSize},
      {three, 768, 2, 3 * kMbBytes},  // past every limit: the last extent
      {open_middle, 128, 1, 0},
      {open_middle, 10000000, 1, 10000000 * kBlockSize - kMbBytes},
      {one, 1000000000, 0, 1000000000 * kBlockSize},
      {one, UINT64_MAX / kBlockSize, 0, UINT64_MAX / kBlockSize * kBlockSize},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db_config_extent_of_block(c.e.entry, c.block), c.extent) << c.block;
    EXPECT_EQ(db_config_block_offset(c.e.entry, c.block), c.offset) << c.block;
  }
  // Only the extent is asked for here, because the byte offset of this block would not fit in 64
  // bits.
  EXPECT_EQ(db_config_extent_of_block(three.entry, UINT64_MAX), 2) << "no overflow into extent 0";
}

TEST(DatabaseExtents, SizesLimitsPresenceAndGrowth) {
  // One open extent makes the whole limit 0, and growth is -1 when no extent has room. Presence
  // depends on the block's own extent: with sizes of 2 and 1 MB, block 383 is the last one held,
  // while with 1 MB of a 2 MB first extent, block 256 is absent because the second extent is
  // empty.
  const struct {
    const char* what;
    std::vector<uint64_t> limits, sizes;
    uint64_t total, limit;
    int growth;
    std::vector<std::pair<uint64_t, bool>> present;
  } cases[] = {
      {"one open extent", {0}, {1}, 1, 0, 0, {{127, true}, {128, false}}},
      {"first full, second growing", {2, 0}, {2, 1}, 3, 0, 1, {{255, true}, {256, true}, {383, true}, {384, false}}},
      {"first short", {2, 0}, {1, 0}, 1, 0, 0, {{127, true}, {128, false}, {256, false}}},
      {"all at their limits", {1, 2}, {1, 2}, 3, 3, -1, {{383, true}, {384, false}}},
      {"second below its limit", {1, 2}, {1, 1}, 2, 3, 1, {{255, true}, {256, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TestEntry t(c.limits, c.sizes);
    EXPECT_EQ(db_config_total_size(t.entry), c.total * kMbBytes);
    EXPECT_EQ(db_config_size_limit(t.entry), c.limit * kMbBytes);
    EXPECT_EQ(db_config_growth_extent(t.entry), c.growth);
    for (const auto& [block, present] : c.present) EXPECT_EQ(db_config_block_present(t.entry, block), present) << block;
  }
  // The temporary TestEntry lives until the end of the full expression, so its entry pointer is
  // valid during the call.
  EXPECT_FALSE(db_config_block_present(TestEntry({0}, {1}).entry, UINT64_MAX));
}

// ---- the process's data files ------------------------------------------------------

TEST(DatabaseFiles, OpenedOnlyWhenTheirLayoutKeepsBlockNumbers) {
  // Each database after GOOD breaks one rule: BIG gets a file above its limit, GAP gets data in
  // its second extent while the first is short, and LOST gets no file. In GAP, blocks 128 to 255
  // would lie in no file, since the second extent starts at block 256 whatever the first one
  // holds.
  test::write_home_file("kovradb.ini",
                        "[GOOD]\nROOT=f/good0\nSizeLimit=2\nEXTENT1=f/good1\n"
                        "[BIG]\nROOT=f/big\nSizeLimit=1\n"
                        "[GAP]\nROOT=f/gap0\nSizeLimit=2\nEXTENT1=f/gap1\n"
                        "[LOST]\nROOT=f/lost%d%s\n");
  db_struct_create_file(home() + "f/good0", 2);
  db_struct_create_file(home() + "f/good1", 1, 2 * kMbBytes);
  db_struct_create_file(home() + "f/big", 2);
  db_struct_create_file(home() + "f/gap0", 1);
  db_struct_create_file(home() + "f/gap1", 1, 2 * kMbBytes);
  db_config_open();
  DatabaseFileTable& files = db_config_file_table();
  ASSERT_EQ(files.rows.size(), 4u);

  uint64_t offset = 0;
  // Set before the first access, so the files are opened while the database is read-only.
  db_config_set_readonly(*db_config_entry(0), true);
  // The first extent holds 2 MB or 256 blocks, so block 261 is block 5 of the second file.
  const int fd = db_config_block_file(0, 256 + 5, offset);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(offset, 5 * kBlockSize);
  EXPECT_EQ(files.rows[0].files[1], fd);
  EXPECT_GE(files.rows[0].files[0], 0) << "every extent opened together";

  // Opened while the database was read-only (a failed growth), the files are written
  // once it is writable again, without a restart.
  db_config_set_readonly(*db_config_entry(0), false);
  const std::array<uint8_t, kBlockSize> page{};
  int error = 0;
  // This uses the descriptor from before the switch, so it must have been opened for writing even
  // though the database was read-only then.
  EXPECT_TRUE(platform_file_write_at(fd, offset, page.data(), page.size(), error)) << platform_error_text(error);

  const size_t logged = test::log_text().size();
  const struct {
    int database;
    std::string logged;
  } refused[] = {
      {1, ": Data file " + home() + "f/big holds 2097152 bytes, more than its size limit of 1048576 bytes.\r\n"},
      {2, ": Data file " + home() + "f/gap1 holds data while data file " + home() + "f/gap0 is below its size "
                                                                                   "limit.\r\n"},
      {3, ": Failed to open database file " + home() + "f/lost%d%s\r\n"},
  };
  for (const auto& r : refused) {
    // Block 0 does exist in BIG and GAP; the call still fails, because the layout of all extents
    // is checked before a descriptor is handed out.
    const mexception e = test::raised_exception([&] { db_config_block_file(r.database, 0, offset); });
    EXPECT_EQ(e.kind, ek_database) << r.database;
    EXPECT_STREQ(e.module, "db_config_local");
    for (const int f : files.rows[size_t(r.database)].files) EXPECT_EQ(f, -1) << "nothing left open";
    EXPECT_NE(test::log_text().substr(logged).find(r.logged), std::string::npos) << r.logged;
  }
  // The four databases have rows 0 to 3, so these are the nearest indexes outside on either side.
  for (const int index : {-1, 4}) {
    const mexception e = test::raised_exception([&] { db_config_file_row(files, index); });
    EXPECT_EQ(e.kind, ek_namespace) << index;
    EXPECT_STREQ(e.module, "db_config_local");
    EXPECT_EQ(rt_error_state().ecode_item, ",M26,");
  }
  db_config_close();
}

// ---- -init -------------------------------------------------------------------------

TEST(DatabaseInit, AutoCreateMakesEveryExtentNewAndMountReportsMissingFiles) {
  test::write_home_file("kovradb.ini",
                        "[A]\nROOT=i/a0\nSizeLimit=2\nEXTENT1=i/a1\nAutoCreate=1\n"
                        "[B]\nROOT=i/b0\nEXTENT1=i/b%s1\n"
                        "[C]\nROOT=i/c\nMount=0\n");
  db_struct_create_file(home() + "i/a0", 2);
  // A full MB of nonzero bytes makes leftovers of the old extent visible in the check for an empty
  // file.
  test::write_home_file("i/a1", std::string(kMbBytes, '\x05'));
  db_struct_create_file(home() + "i/b0", 1);
  // A separately created 1 MB file gives the bytes that the first extent must have after the init.
  db_struct_create_file(home() + "reference", 1);
  db_config_open();
  uint64_t offset = 0;
  // Block 300 lies in the second extent, and opening it opens the first as well, so both files to
  // be replaced are in use.
  const int old = db_config_block_file(0, 300, offset);
  ASSERT_GE(old, 0) << "the process holds the old files open";
  const size_t logged = test::log_text().size();

  db_create_files();

  EXPECT_EQ(test::read_file(home() + "i/a0"), test::read_file(home() + "reference"));
  EXPECT_EQ(test::read_file(home() + "i/a1"), "") << "nothing of the old extent stays";
  // The sizes in the shared table must follow the new files: the first extent goes from 2 MB to 1,
  // and the second starts empty and waits for growth.
  EXPECT_EQ(entry_text(db_config_entry(0)), "A x0 m1 r0 c1 j1 ~/i/a0=1/2 ~/i/a1=0/0");
  const std::string log = test::log_text().substr(logged);
  // The %s in the file name must come out unchanged, which shows that the path is logged as text.
  EXPECT_NE(log.find(": Data file '" + home() + "i/b%s1' for 'B' does not exist.\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("i/b0"), std::string::npos) << log;
  EXPECT_EQ(log.find("i/c'"), std::string::npos) << "not mounted: " << log;

  // The process reads the new files now.
  const int fd = db_config_block_file(0, 0, offset);
  ASSERT_GE(fd, 0);
  std::array<uint8_t, kBlockSize> map{};
  int error = 0;
  ASSERT_TRUE(platform_file_read_at(fd, 0, map.data(), map.size(), error));
  EXPECT_EQ(db_block_type(map.data()), blk_mb_map);
  EXPECT_EQ(db_map_entry(map.data(), 2)[0], blk_directory);
  db_config_close();
}

}  // namespace
}  // namespace kovra
