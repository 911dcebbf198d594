// Journal file names, the newest-file rule, the header and the checked record walk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "engine/storage/journal/db_journal_file.h"
#include "platform/file_io.h"
#include "tests/support/journal_chain.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

// Fixture for the tests that need real files: they share one journal folder under the test
// installation's home, and most of them write the same name, 2014-03-07.001, into it.
class JournalFileTest : public ::testing::Test {
 protected:
  // Besides gtest's own call, the newest-file test calls this again for every case, so making the
  // folders has to succeed when they already exist.
  void SetUp() override {
    folder_ = test::test_installation().home + "jrnl/";
    int error = 0;
    ASSERT_TRUE(platform_file_make_folders(folder_, error)) << error;
  }
  // Writes files with empty names in the header and no records. They differ in name alone, so a
  // lookup that tells them apart can only be going by the name.
  void touch(const std::vector<std::string>& names) {
    for (const std::string& name : names) test::write_journal_file(folder_ + name, "", "", {});
  }
  std::string folder_;
};

// Accepted names must also survive the way back: formatting the parsed fields has to give the same
// text, which fixes the padding at three digits (2 becomes 002) while 1000 and 123456 keep all of
// theirs.
TEST(JournalFileName, ParsesOnlyTheJournalPattern) {
  struct Case {
    const char* name;
    const char* prefix;
    bool ok;
    JournalFileName parsed;
  };
  const Case cases[] = {
      {"2014-03-07.002", "", true, {2014, 3, 7, 2}},
      {"j2014-03-07.1000", "j", true, {2014, 3, 7, 1000}},
      {"2014-03-07.123456", "", true, {2014, 3, 7, 123456}},
      {"2014-03-07.02", "", false, {}},        // sequence of two digits
      {"2014-03-07.002.tr", "", false, {}},    // a truncation copy
      {"2014-03-07.00x", "", false, {}},
      {"2014/03/07.002", "", false, {}},
      {"x2014-03-07.002", "j", false, {}},     // another prefix
      {"../2014-03-07.002", "", false, {}},
      {"2014-03-07.0000000000000000001", "", false, {}},  // more digits than fit
  };
  for (const Case& c : cases) {
    JournalFileName parsed;
    ASSERT_EQ(db_journal_parse_name(c.name, c.prefix, parsed), c.ok) << c.name;
    // A refused name has no fields to compare; what the parser leaves in `parsed` then is not part
    // of the contract tested here.
    if (!c.ok) continue;
    EXPECT_EQ(parsed.year, c.parsed.year) << c.name;
    EXPECT_EQ(parsed.month, c.parsed.month) << c.name;
    EXPECT_EQ(parsed.day, c.parsed.day) << c.name;
    EXPECT_EQ(parsed.sequence, c.parsed.sequence) << c.name;
    EXPECT_EQ(db_journal_file_name(c.prefix, parsed), c.name);
  }
}

// Sequences compare as numbers, since as text ".999" would sort after ".1000". The day decides
// first, so 2014-03-08.001 beats 2014-03-07.1000. The .tr and .notes files carry a greater
// sequence or a later day, yet do not count because their names do not match the pattern.
TEST_F(JournalFileTest, NewestFileIsTheLatestDayThenTheHighestWholeSequence) {
  struct Case {
    std::vector<std::string> files;
    const char* newest;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"2014-03-07.001", "2014-03-07.002"}, "2014-03-07.002"},
      {{"2014-03-07.001", "2014-03-08.001", "2014-03-07.002"}, "2014-03-08.001"},
      {{"2014-03-07.999", "2014-03-07.1000", "2014-03-07.002"}, "2014-03-07.1000"},
      {{"2014-03-07.1000", "2014-03-08.001"}, "2014-03-08.001"},
      {{"2014-12-31.050", "2015-01-01.001"}, "2015-01-01.001"},
      {{"2014-03-07.001", "2014-03-07.009.tr", "2014-03-09.notes"}, "2014-03-07.001"},
  };
  for (const Case& c : cases) {
    SetUp();
    touch(c.files);
    EXPECT_EQ(db_journal_find_last_file(folder_, ""), c.newest);
    // Each case needs a folder without the files of the one before: a leftover 2015-01-01.001
    // would win over the 2014-03-07.001 expected in the last case.
    for (const std::string& name : c.files) {
      int error = 0;
      platform_file_remove(folder_ + name, error);
    }
  }
}

// The next sequence is the greatest one of that prefix and day plus one, not the first gap: with
// 001, 002 and 999 present it is 1000. The k file of 8 March and the x file with sequence 007 have
// no influence. Files pile up from one touch() to the next, so the order of the steps matters.
TEST_F(JournalFileTest, NewNameCountsOnFromTheDaysGreatestSequence) {
  EXPECT_EQ(db_journal_new_file_name(folder_, "k", 2014, 3, 7), "k2014-03-07.001");
  touch({"k2014-03-07.001", "k2014-03-07.002", "k2014-03-08.005", "x2014-03-07.007"});
  EXPECT_EQ(db_journal_new_file_name(folder_, "k", 2014, 3, 7), "k2014-03-07.003");
  touch({"k2014-03-07.999"});
  EXPECT_EQ(db_journal_new_file_name(folder_, "k", 2014, 3, 7), "k2014-03-07.1000");
  // With both 999 and 1000 there, a comparison as text would take 999 for the greatest and hand
  // out 1000 again, the name of an existing file.
  touch({"k2014-03-07.1000"});
  EXPECT_EQ(db_journal_new_file_name(folder_, "k", 2014, 3, 7), "k2014-03-07.1001");
  // A folder that does not exist counts as one without files, so numbering starts at 001.
  EXPECT_EQ(db_journal_new_file_name(folder_ + "missing/", "k", 2014, 3, 7), "k2014-03-07.001");
}

TEST(JournalFileDate, TodayIsTheLocalDate) {
  int year, month, day;
  // The clock is read on both sides of the call because midnight may fall between; the date then
  // has to match one of the two readings.
  const time_t before = time(nullptr);
  db_journal_today(year, month, day);
  const time_t after = time(nullptr);
  tm local_before{}, local_after{};
  localtime_r(&before, &local_before);
  localtime_r(&after, &local_after);
  const bool matches_before = year == local_before.tm_year + 1900 && month == local_before.tm_mon + 1 &&
                              day == local_before.tm_mday;
  const bool matches_after =
      year == local_after.tm_year + 1900 && month == local_after.tm_mon + 1 && day == local_after.tm_mday;
  EXPECT_TRUE(matches_before || matches_after) << year << "-" << month << "-" << day;
}

// The offsets are written out as numbers so that a changed struct layout fails here: version at 0,
// two 256-byte names at 4 and 260, signature at 516, journal id at 524, then zeros from 532 to
// 4096. Both writes go into an existing file and must leave its length and its record as they
// were.
TEST_F(JournalFileTest, HeaderKeepsItsFieldsAtTheirOffsets) {
  const std::string path = folder_ + "2014-03-07.001";
  test::write_journal_file(path, "2014-03-06.004", "", {1});
  int error = 0;
  const int fd = platform_file_open(path, FileAccess::read_write, error);
  ASSERT_GE(fd, 0);
  ScopedFile closer(fd);
  ASSERT_TRUE(db_journal_write_next(fd, "2014-03-07.002", error));
  ASSERT_TRUE(db_journal_write_journal_id(fd, 0x0102030405060708, error));

  const std::string bytes = test::read_file(path);
  ASSERT_EQ(bytes.size(), kJournalFileHeaderSize + 32);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\1\0\0\0", 4));
  // Building the string from a plain pointer stops at the first zero byte, so this also shows that
  // the name is terminated within the file.
  EXPECT_EQ(std::string(bytes.c_str() + 4), "2014-03-06.004");
  EXPECT_EQ(std::string(bytes.c_str() + 260), "2014-03-07.002");
  EXPECT_EQ(bytes.substr(516, 8), std::string("kvrjrnl\0", 8));
  // The id is stored with its lowest byte first.
  EXPECT_EQ(bytes.substr(524, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(bytes.substr(532, 3564), std::string(3564, '\0'));
  EXPECT_EQ(bytes.substr(kJournalFileHeaderSize), test::journal_record(1));

  JournalFileHeader header;
  ASSERT_TRUE(db_journal_read_header(fd, header, error));
  EXPECT_EQ(db_journal_header_name(header.previous), "2014-03-06.004");
  EXPECT_EQ(db_journal_header_name(header.next), "2014-03-07.002");
  // The braces make a copy, so the macro's reference binds to that and not to the field itself,
  // whose offset 524 is no multiple of 8.
  EXPECT_EQ(int64_t{header.journal_id}, 0x0102030405060708);
}

TEST_F(JournalFileTest, ForeignOrShortHeaderIsRefused) {
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
    bool cut;  // the file ends at `offset`
    int fault;
  };
  const std::vector<Case> cases = {
      {"version", 0, std::string("\2", 1), false, jf_version},
      {"signature", 516, "kvrjrnX", false, jf_signature},
      {"unterminated previous name", 4, std::string(256, 'a'), false, jf_names},
      {"unterminated next name", 260, std::string(256, 'a'), false, jf_names},
      {"short file", 2000, "", true, jf_short},
  };
  for (const Case& c : cases) {
    const std::string path = folder_ + "2014-03-07.001";
    // Every case starts from a newly written valid file, so the one change made below is the only
    // reason for a refusal.
    test::write_journal_file(path, "", "", {});
    int error = 0;
    const int fd = platform_file_open(path, FileAccess::read_write, error);
    ASSERT_GE(fd, 0);
    ScopedFile closer(fd);
    // Cutting at 2000 leaves all named fields whole, as they end at 532; the header is still
    // refused because its full 4096 bytes are not there.
    if (c.cut)
      ASSERT_TRUE(platform_file_resize(fd, c.offset, error));
    else
      ASSERT_TRUE(platform_file_write_at(fd, c.offset, c.bytes.data(), c.bytes.size(), error));
    JournalFileHeader header;
    // Cleared so that the code compared below comes from reading the header and not from an
    // earlier call.
    error = 0;
    EXPECT_FALSE(db_journal_read_header(fd, header, error)) << c.what;
    EXPECT_EQ(error, c.fault) << c.what;
  }
}

TEST_F(JournalFileTest, RecordsWalkBothWays) {
  const std::string path = folder_ + "2014-03-07.001";
  test::write_journal_file(path, "", "", {1, test::kMarker, 2, 3});
  EXPECT_EQ(test::read_journal_records(path), (std::vector<int64_t>{1, test::kMarker, 2, 3}));

  int error = 0;
  const int fd = platform_file_open(path, FileAccess::read_only, error);
  ScopedFile closer(fd);
  uint64_t end = 0;
  ASSERT_TRUE(platform_file_size(fd, end, error));
  std::vector<uint32_t> kinds;
  std::vector<uint64_t> starts;
  JournalRecordRef record;
  JournalStep step;
  // `end` is both input and output: each step moves it back to the start of the record found, and
  // the loop finishes when it arrives at the end of the file header.
  while ((step = db_journal_record_before(fd, end, record, error)) == JournalStep::record) {
    kinds.push_back(record.kind);
    starts.push_back(record.start);
  }
  EXPECT_EQ(step, JournalStep::end);
  EXPECT_EQ(kinds, (std::vector<uint32_t>{11, 11, jrn_marker, 11}));
  // Newest first: 4184, 4152, 4128 and 4096. A numbered record takes 32 bytes and the marker 24,
  // each with its trailing length included.
  EXPECT_EQ(starts, (std::vector<uint64_t>{4096 + 32 + 24 + 32, 4096 + 32 + 24, 4096 + 32, 4096}));
}

// Lengths read from a file are checked before the walk moves by them.
TEST_F(JournalFileTest, DamagedLengthsStopTheWalk) {
  // The damaged record spans 4128 to 4160, with its leading length at offset 0 and its trailing
  // one at 28. A trailing 4096 would put the start at 4160 - 4 - 4096 = 60, inside the file
  // header; a leading 40 would put the end at 4128 + 40 + 4 = 4172, past the file. Either length
  // being wrong stops both directions, since the two must agree.
  struct Case {
    const char* what;
    uint64_t offset;  // into the last record (4 + 28 bytes long) of the file
    uint32_t value;
    bool forwards_damaged;
    bool backwards_damaged;
  };
  // One above the limit, the smallest length that must be refused for its size.
  const uint32_t too_big = kJournalRecordLimit + 1;
  const Case cases[] = {
      {"trailing length below a header", 28, 19, true, true},
      {"trailing length above the largest record", 28, too_big, true, true},
      {"trailing length reaching into the header", 28, 4096, true, true},
      {"trailing length differing from the leading one", 28, 24, true, true},
      {"leading length above the largest record", 0, too_big, true, true},
      {"leading length past the end", 0, 40, true, true},
  };
  for (const Case& c : cases) {
    const std::string path = folder_ + "2014-03-07.001";
    test::write_journal_file(path, "", "", {1, 2});
    int error = 0;
    const int fd = platform_file_open(path, FileAccess::read_write, error);
    ASSERT_GE(fd, 0);
    ScopedFile closer(fd);
    ASSERT_TRUE(platform_file_write_at(fd, 4096 + 32 + c.offset, &c.value, 4, error));
    // The helper closes its list with -2 when the forward walk meets damage; otherwise the last
    // entry would be record 2.
    EXPECT_EQ(test::read_journal_records(path).back(), c.forwards_damaged ? -2 : 2) << c.what;
    uint64_t end = 4096 + 64;
    JournalRecordRef record;
    EXPECT_EQ(db_journal_record_before(fd, end, record, error),
              c.backwards_damaged ? JournalStep::damaged : JournalStep::record)
        << c.what;
    // A refused step leaves the position alone, so the caller still knows where the damage was
    // met.
    EXPECT_EQ(end, 4096u + 64) << c.what;
  }
}

TEST_F(JournalFileTest, TornTailIsDamagedAndAnEmptyBodyEnds) {
  const std::string path = folder_ + "2014-03-07.001";
  test::write_journal_file(path, "", "", {1});
  int error = 0;
  const int fd = platform_file_open(path, FileAccess::read_write, error);
  ScopedFile closer(fd);
  JournalRecordRef record;
  // The file does hold a record here; the walk back goes by `end` alone, and at the header's edge
  // there is nothing before it.
  uint64_t end = kJournalFileHeaderSize;
  EXPECT_EQ(db_journal_record_before(fd, end, record, error), JournalStep::end);
  // Takes the last two of the record's 32 bytes, which cuts its trailing length in half. Forwards,
  // 28 + 4 bytes no longer fit into 30; backwards, the last four bytes are a mix of record data
  // and half a length.
  ASSERT_TRUE(platform_file_resize(fd, kJournalFileHeaderSize + 30, error));
  uint64_t position = kJournalFileHeaderSize;
  EXPECT_EQ(db_journal_record_after(fd, kJournalFileHeaderSize + 30, position, record, error), JournalStep::damaged);
  EXPECT_EQ(position, kJournalFileHeaderSize);
  end = kJournalFileHeaderSize + 30;
  EXPECT_EQ(db_journal_record_before(fd, end, record, error), JournalStep::damaged);
  // A position inside the file header is reported as damage, not as the regular end, which is
  // reached at exactly the header's size.
  end = kJournalFileHeaderSize - 1;
  EXPECT_EQ(db_journal_record_before(fd, end, record, error), JournalStep::damaged);
}

}  // namespace
}  // namespace kovra
