/*
 * Builds, grows and deliberately fails data files under the test installation's home, then reads
 * the raw blocks back. Most layout checks go through expect_mb, which walks one MB block by block
 * and compares each stored checksum with a CRC computed separately here. The tests go from a new
 * file to growth, where the position in the database and not in the file decides whether a GB map
 * is due, and then to short writes, failed writes and refused calls. The failure tests also look
 * at the file afterwards, because an error may leave whole MBs behind but no part of one.
 */
#include "engine/storage/files/db_struct.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "engine/storage/files/db_config_local.h"
#include "platform/file_io.h"
#include "tests/support/file_faults.h"
#include "tests/support/test_installation.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using Block = std::array<uint8_t, kBlockSize>;

// The home must end in a slash, because the folder name is joined straight onto it.
std::string data_path(const std::string& name) { return test::test_installation().home + "data/" + name; }

// The CRC-32 of zlib, bit by bit: independent of the table-driven one under test.
uint32_t reference_crc(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only when a 1 is shifted out.
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

uint64_t size_of(const std::string& path) {
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  uint64_t size = 0;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so need a void
  // function. A file that cannot be opened gives size 0 and the test goes on.
  EXPECT_TRUE(file.fd() >= 0 && platform_file_size(file.fd(), size, error)) << path;
  return size;
}

Block read_block(const std::string& path, uint64_t offset) {
  Block block{};
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  EXPECT_TRUE(platform_file_read_at(file.fd(), offset, block.data(), block.size(), error)) << path << " @" << offset;
  return block;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> bytes(size_of(path));
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  EXPECT_TRUE(platform_file_read_at(file.fd(), 0, bytes.data(), bytes.size(), error));
  return bytes;
}

// A sparse file of `mb` MB: its size without writing its bytes.
void make_sparse(const std::string& path, uint64_t mb) {
  int error = 0;
  ASSERT_TRUE(platform_file_make_folders(path, error)) << path;
  const ScopedFile file(platform_file_create(path, error));
  ASSERT_GE(file.fd(), 0) << path;
  ASSERT_TRUE(platform_file_resize(file.fd(), mb * kMbBytes, error));
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Checks one MB of a data file: its map's type bytes are `types` for blocks 0, 1, 2 and 0
// for the rest, every block has the type its entry names, content bytes are zero, and
// every stored CRC is the CRC-32 of bytes 6 to 8191.
void expect_mb(const std::string& path, uint64_t at, std::array<uint8_t, 3> types) {
  const Block map = read_block(path, at);
  for (size_t i = 0; i < kBlocksPerMb; ++i) {
    const uint8_t* entry = db_map_entry(map.data(), i);
    EXPECT_EQ(entry[0], i < 3 ? types[i] : 0) << "type of entry " << i;
    EXPECT_TRUE(all_zero(entry + 1, kMapEntrySize - 1)) << "entry " << i << " beyond its type";
  }
  // The 128 entries of 60 bytes follow a 6-byte header and end at 6 + 7680 = 7686; the remaining
  // 506 bytes fill the block up to 8192.
  EXPECT_TRUE(all_zero(map.data() + 7686, 506));
  for (size_t i = 0; i < kBlocksPerMb; ++i) {
    const Block b = read_block(path, at + i * kBlockSize);
    const uint8_t type = i < 3 ? types[i] : 0;
    EXPECT_EQ(db_block_type(b.data()), type) << "block " << i;
    // Block 0 holds the map, so its content is not zero; it was checked entry by entry above.
    if (i > 0) {
      EXPECT_TRUE(all_zero(b.data() + 6, kBlockSize - 6)) << "block " << i;
    }
    EXPECT_EQ(db_block_stored_crc(b.data()), reference_crc(b.data() + 6, kBlockSize - 6)) << "block " << i;
  }
}

TEST(DataFile, NewFileIsByteExact) {
  const std::string path = data_path("new/one.dat");
  db_struct_create_file(path, 1);
  const std::vector<uint8_t> bytes = read_all(path);
  ASSERT_EQ(bytes.size(), kMbBytes);
  // Plain numbers pin the format apart from the constants: entries start at byte 6 and lie 60
  // apart, so bytes 6, 66 and 126 are the types of blocks 0, 1 and 2.
  EXPECT_EQ(bytes[6], 1);
  EXPECT_EQ(bytes[66], 2);
  EXPECT_EQ(bytes[126], 3);
  expect_mb(path, 0, {blk_mb_map, blk_gb_map, blk_directory});
  const uint8_t empty_start[] = {0xDF, 0x80, 0xF6, 0xCC, 0x00, 0x00};
  for (size_t i = 3; i < kBlocksPerMb; ++i)
    EXPECT_EQ(std::memcmp(&bytes[i * kBlockSize], empty_start, 6), 0) << "block " << i;
}

TEST(DataFile, ChecksumCoversTheContentAndNotTheType) {
  Block block{};
  EXPECT_EQ(db_block_crc(block.data()), kEmptyBlockCrc);
  // The block was all zero, so this holds only if db_block_crc also writes its result into the
  // block. db_block_crc_of, used below, is checked against changed header fields instead.
  EXPECT_EQ(db_block_stored_crc(block.data()), kEmptyBlockCrc);
  block[100] = 0x5A;
  block[kBlockSize - 1] = 0xA5;
  const uint32_t content = db_block_crc(block.data());
  EXPECT_EQ(content, reference_crc(block.data() + 6, kBlockSize - 6));
  db_block_set_type(block.data(), blk_data);
  EXPECT_EQ(db_block_crc_of(block.data()), content) << "the type field is not covered";
  db_block_set_stored_crc(block.data(), 0);
  EXPECT_EQ(db_block_crc_of(block.data()), content) << "nor the stored CRC";
}

TEST(DataFile, GrowthAddsAGbMapWhereADatabaseGbBegins) {
  // GB maps lie where allocation reads them, at database block g*131072 + 1: in the MB
  // that begins at a GB of the database, wherever the extent's file starts.
  struct Case {
    const char* what;
    uint64_t file_mb;  // sparse size before the growth
    uint64_t base_mb;  // where the extent starts in the database
    bool gb_map;
  } cases[] = {
      {"1024 MB first extent: the MB of block 131073", 1024, 0, true},
      {"1023 MB first extent: the last MB of GB 0", 1023, 0, false},
      {"1022 MB first extent", 1022, 0, false},
      {"2048 MB first extent", 2048, 0, true},
      {"second extent after 100 MB, reaching GB 1", 924, 100, true},
      {"second extent after 100 MB, short of GB 1", 923, 100, false},
      {"second extent at GB 1, its first MB", 0, 1024, true},
  };
  // Base plus file size decides: 100 + 924 = 1024 MB is the start of GB 1, so block 1 of the new
  // MB is a GB map, while 100 + 923 = 1023 falls one MB short.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = data_path(std::string("grow/") + c.what);
    make_sparse(path, c.file_mb);
    db_struct_extend_file(1, path, c.base_mb * kMbBytes);
    ASSERT_EQ(size_of(path), (c.file_mb + 1) * kMbBytes);
    expect_mb(path, c.file_mb * kMbBytes, {blk_mb_map, uint8_t(c.gb_map ? blk_gb_map : blk_free), blk_free});
    int error = 0;
    platform_file_remove(path, error);
  }
}

TEST(DataFile, TheMapOfGb1LiesInTheSecondExtent) {
  alignas(8) std::array<uint8_t, 1024> area{};
  auto* table = reinterpret_cast<DatabaseTable*>(area.data());
  db_config_fill(table, {{"USER", false, true, false, true, false,
                          {{data_path("two/root.dat"), 100 * kMbBytes}, {data_path("two/more.dat"), 0}}}});
  const DatabaseEntry* entry = db_config_entry(table, 0);
  constexpr uint64_t kGb1Map = kBlocksPerGb + 1;
  ASSERT_EQ(db_config_extent_of_block(entry, kGb1Map), 1);
  const uint64_t offset = db_config_block_offset(entry, kGb1Map);
  // 1024 MB + 8192 - 100 MB is 924 MB + 8192, which is block 1 of MB 924 in the second file.
  EXPECT_EQ(offset, kGbBytes + kBlockSize - 100 * kMbBytes);

  // The second extent, grown from empty to past GB 1, as the expand daemon grows it.
  const std::string more = db_config_extents(entry)[1].path;
  make_sparse(more, 920);
  // Growing by 5 from 920 MB adds file MBs 920 to 924, and 100 + 924 = 1024 begins GB 1. The
  // boundary is met in the last MB of the call, so the choice has to be made for each MB and not
  // once per call.
  db_struct_extend_file(5, more, db_config_extent_base(entry, 1));
  EXPECT_EQ(db_block_type(read_block(more, offset).data()), blk_gb_map);
  EXPECT_EQ(db_map_entry(read_block(more, offset - kBlockSize).data(), 1)[0], blk_gb_map);
  for (uint64_t mb = 920; mb < 925; ++mb)
    if (mb != 924) {
      EXPECT_EQ(db_block_type(read_block(more, mb * kMbBytes + kBlockSize).data()), blk_free) << mb;
    }

  // A new file for that extent starts with a map and no directory.
  const std::string fresh = data_path("two/fresh.dat");
  // A base of 100 MB is neither 0 nor a whole GB, so blocks 1 and 2 both stay free.
  db_struct_create_file(fresh, 1, db_config_extent_base(entry, 1));
  expect_mb(fresh, 0, {blk_mb_map, blk_free, blk_free});
}

TEST(DataFile, ShortWritesStillWriteWholeBlocks) {
  const std::string plain = data_path("short/plain.dat");
  db_struct_create_file(plain, 2);
  const std::string chopped = data_path("short/chopped.dat");
  {
    // 8192 is no multiple of 1000, so pieces of that size end inside blocks and the writer must
    // carry on from there. The inner scope ends the fault before the files are compared.
    const test::HeldWriteFault fault({.fail_after = -1, .error = 5, .chunk = 1000});
    db_struct_create_file(chopped, 2);
  }
  EXPECT_EQ(read_all(chopped), read_all(plain));
}

TEST(DataFile, FailedWritesLeaveNoPartOfAnMb) {
  const std::string grown = data_path("fail/grown.dat");
  db_struct_create_file(grown, 2);
  const std::vector<uint8_t> before = read_all(grown);
  // 300000 bytes end inside block 36 of the new MB, so a partly written MB has to be taken back to
  // reach the old 2 MB.
  mexception e = test::with_write_fault(
      {.fail_after = 300000}, [&] { return test::raised_exception([&] { db_struct_extend_file(1, grown); }); });
  EXPECT_EQ(e.kind, ek_write);
  EXPECT_STREQ(e.module, "db_struct");
  EXPECT_EQ(read_all(grown), before) << "the size and bytes before the MB";

  // Of three MB asked for, the two completed stay.
  e = test::with_write_fault({.fail_after = int64_t(2 * kMbBytes + 5000)},
                             [&] { return test::raised_exception([&] { db_struct_extend_file(3, grown); }); });
  EXPECT_EQ(e.kind, ek_write);
  EXPECT_EQ(size_of(grown), 4 * kMbBytes);
  expect_mb(grown, 3 * kMbBytes, {blk_mb_map, blk_free, blk_free});

  // A new file whose first MB fails is removed, so it can be created again.
  const std::string fresh = data_path("fail/fresh.dat");
  // The limits fall at the first byte, inside block 2, and just past the first MB. In the last
  // case one MB is complete and the file must still go, unlike growth, which keeps its completed
  // MBs.
  for (const int64_t after : {int64_t(0), int64_t(20000), int64_t(kMbBytes + 1)}) {
    SCOPED_TRACE(after);
    e = test::with_write_fault({.fail_after = after},
                               [&] { return test::raised_exception([&] { db_struct_create_file(fresh, 2); }); });
    EXPECT_EQ(e.kind, ek_write);
    EXPECT_FALSE(platform_file_exists(fresh));
  }
  db_struct_create_file(fresh, 1);
  expect_mb(fresh, 0, {blk_mb_map, blk_gb_map, blk_directory});
}

TEST(DataFile, RefusalsChangeNothing) {
  test::write_home_file("data/refuse/taken.dat", "precious");
  // One byte over 1 MB stands for a growth that was cut short: extending refuses it, while the
  // size in MB, checked below, rounds down to 1.
  test::write_home_file("data/refuse/odd.dat", std::string(kMbBytes + 1, 'x'));
  test::write_home_file("data/refuse/file", "not a folder");
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"create over a file", [] { db_struct_create_file(data_path("refuse/taken.dat"), 1); }},
      {"create below a file", [] { db_struct_create_file(data_path("refuse/file/x.dat"), 1); }},
      {"extend a missing file", [] { db_struct_extend_file(1, data_path("refuse/none.dat")); }},
      {"extend a broken MB", [] { db_struct_extend_file(1, data_path("refuse/odd.dat")); }},
      {"size of a missing file", [] { db_struct_file_size_mb(data_path("refuse/none.dat")); }},
      {"first MB into a file with data",
       [] {
         int error = 0;
         const ScopedFile file(platform_file_open(data_path("refuse/taken.dat"), FileAccess::read_write, error));
         // The file is opened for writing, so the refusal concerns its 8 bytes of data and not its
         // access mode.
         db_struct_write_first_mb(file.fd());
       }},
  };
  for (const auto& c : cases) {
    const mexception e = test::raised_exception(c.call);
    EXPECT_EQ(e.kind, ek_database) << c.what;
    EXPECT_STREQ(e.module, "db_struct") << c.what;
  }
  EXPECT_EQ(test::read_file(data_path("refuse/taken.dat")), "precious");
  EXPECT_EQ(size_of(data_path("refuse/odd.dat")), kMbBytes + 1);
  EXPECT_EQ(db_struct_file_size_mb(data_path("refuse/odd.dat")), 1);
  EXPECT_FALSE(platform_file_exists(data_path("refuse/none.dat")));
}

}  // namespace
}  // namespace kovra
