// The journal id that the service carries over a restart: the generator takes the
// newest id of the journal files, so the ids made after the start are greater.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engine/storage/shared/db_transact_id.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/runtime/process/rt_transact.h"
#include "platform/file_io.h"
#include "service/svc_main_journal.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {

namespace {

// Checks how the id generator, the pair tsn_second and tsn_counter in the ServerBlock, is moved
// forward from a journal id. An id holds the seconds in its upper 32 bits and the counter in the
// lower ones, so id_of(1, 2) is 4294967298 and seconds outweigh counters. Some tests hand an id
// straight to svc_restore_journal_id; others write journal headers linked by file name and let
// svc_read_journal_id find the id. Each makes its TestStorageInstance before it asks for the
// block.
int64_t id_of(uint32_t seconds, uint32_t counter) { return int64_t((uint64_t(seconds) << 32) | counter); }

struct RestoreCase {
  const char* name;
  uint32_t seconds, counter;        // the generator before
  uint32_t id_seconds, id_counter;  // the restored id
  uint32_t want_seconds, want_counter;
};

// GoogleTest finds this through the parameter's namespace and prints the case name instead of the
// bytes of the struct.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class RestoreJournalIdTest : public testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreJournalIdTest, GeneratorKeepsTheGreaterId) {
  const RestoreCase& c = GetParam();
  test::TestStorageInstance instance;
  ServerBlock* block = shm_server_block_held();
  // The block keeps signed fields, so the casts only carry the 32 bits: 0x80000001 is stored as
  // -2147483647 and reads back unchanged as uint32_t.
  block->tsn_second = int32_t(c.seconds);
  block->tsn_counter = int32_t(c.counter);
  svc_restore_journal_id(id_of(c.id_seconds, c.id_counter));
  EXPECT_EQ(uint32_t(block->tsn_second), c.want_seconds);
  EXPECT_EQ(uint32_t(block->tsn_counter), c.want_counter);
}

constexpr uint32_t kSecond = 1800000000;  // 2027

// OlderSeconds has the greater counter, 99 against 1, and still loses, because seconds are
// compared first. The last two cases need an unsigned comparison: taken as signed, 0x80000001
// seconds would be negative and look older than kSecond, and a counter of 0x80000000 would look
// smaller than 5.
INSTANTIATE_TEST_SUITE_P(
    Ids, RestoreJournalIdTest,
    testing::Values(RestoreCase{"NewerSeconds", kSecond, 5, kSecond + 9, 7, kSecond + 9, 7},
                    RestoreCase{"SameSecondsGreaterCounter", kSecond, 5, kSecond, 9, kSecond, 9},
                    RestoreCase{"SameSecondsSmallerCounter", kSecond, 9, kSecond, 5, kSecond, 9},
                    RestoreCase{"OlderSeconds", kSecond, 1, kSecond - 1, 99, kSecond, 1},
                    RestoreCase{"SecondsAboveTheSignedRange", kSecond, 5, 0x80000001u, 3, 0x80000001u, 3},
                    RestoreCase{"CounterAboveTheSignedRange", kSecond, 5, kSecond, 0x80000000u, kSecond, 0x80000000u}),
    [](const testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

// The generator's next id after a restore of an id from the future of this clock.
TEST(RestoreJournalId, NextIdIsGreater) {
  test::TestStorageInstance instance;
  ServerBlock* block = shm_server_block_held();
  block->tsn_second = 0;
  block->tsn_counter = 0;
  // An hour ahead of the clock, so an id made from the current time alone would be smaller and
  // fail the check below.
  const int64_t restored = id_of(uint32_t(time(nullptr)) + 3600, 41);
  svc_restore_journal_id(restored);
  EXPECT_GT(uint64_t(rt_transact_new_id()), uint64_t(restored));
}

// One file to write: next is a bare file name without its folder, empty at the end of a chain, and
// id goes into the header.
struct ChainFile {
  std::string name;
  std::string next;
  int64_t id;
};

struct ReadCase {
  const char* name;
  std::vector<ChainFile> files;
  std::string current;  // the newest file, recorded as the current journal file
  int64_t id;           // the id the generator takes
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadJournalIdTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadJournalIdTest, FollowsTheNewestFileToTheLastThatOpens) {
  const ReadCase& c = GetParam();
  test::TestStorageInstance instance;
  ServerBlock* block = shm_server_block_held();
  const std::string folder = test::test_installation().home + "jid/";
  int error = 0;
  // The folder must exist first, since ofstream makes no folders and would fail here without a
  // word.
  ASSERT_TRUE(platform_file_make_folders(folder, error));
  std::strcpy(block->journal_dir, folder.c_str());
  std::strcpy(block->journal_prefix, "j");
  block->tsn_second = 0;
  block->tsn_counter = 0;
  for (const ChainFile& f : c.files) {
    JournalFileHeader header = db_journal_header_make("", f.id);
    std::strncpy(header.next, f.next.c_str(), sizeof header.next - 1);
    // The file is the header alone. The temporary stream closes at the end of the statement, so
    // the bytes are written out before svc_read_journal_id opens the file.
    std::ofstream(folder + f.name, std::ios::binary).write(reinterpret_cast<const char*>(&header), sizeof header);
  }
  svc_read_journal_id();
  // The current file stays the newest by name even when the id comes from a file further along the
  // chain, as in NextLinkFollowed.
  EXPECT_EQ(std::string(block->current_journal), c.current.empty() ? "" : folder + c.current);
  // Takes the id apart the way id_of builds it: id_of(300, 3) must leave 300 in the seconds and 3
  // in the counter.
  EXPECT_EQ(uint32_t(block->tsn_second), uint32_t(uint64_t(c.id) >> 32));
  EXPECT_EQ(uint32_t(block->tsn_counter), uint32_t(c.id));
}

// The linked file j2026-01-01.007 has the older date, so only the link leads to it, and its id 400
// replaces the 300 of the newest file. In NextFileMissing the link leads nowhere and 300 stays. In
// LoopEnds the second file points back to the first: the walk must stop there and keep 500 rather
// than return to 300.
INSTANTIATE_TEST_SUITE_P(
    Chains, ReadJournalIdTest,
    testing::Values(
        ReadCase{"NoJournalFile", {}, "", 0},
        ReadCase{"NewestFileAlone", {{"j2026-01-01.001", "", id_of(100, 1)}, {"j2026-01-02.001", "", id_of(200, 2)}},
                 "j2026-01-02.001", id_of(200, 2)},
        ReadCase{"NextFileMissing", {{"j2026-01-02.001", "j2026-01-03.001", id_of(300, 3)}}, "j2026-01-02.001",
                 id_of(300, 3)},
        ReadCase{"NextLinkFollowed",
                 {{"j2026-01-02.001", "j2026-01-01.007", id_of(300, 3)}, {"j2026-01-01.007", "", id_of(400, 4)}},
                 "j2026-01-02.001", id_of(400, 4)},
        ReadCase{"LoopEnds",
                 {{"j2026-01-02.001", "j2026-01-01.007", id_of(300, 3)},
                  {"j2026-01-01.007", "j2026-01-02.001", id_of(500, 5)}},
                 "j2026-01-02.001", id_of(500, 5)},
        ReadCase{"ZeroIdLeavesTheGenerator", {{"j2026-01-02.001", "", 0}}, "j2026-01-02.001", 0}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace kovra
