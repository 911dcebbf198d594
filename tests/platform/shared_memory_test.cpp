/*
 * Creates, maps, reads and removes named shared memory, through NamedSharedMemory with shm_map and
 * through ShmRegion with the platform_shm calls beneath the tests' own helpers. The tests build
 * the object's name from one format, and unmapping leaves the named object in place. A test that
 * creates it therefore unlinks it at the end, so that the next one can expect to be the creator.
 */
#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/shared/db_shm.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

constexpr char kFormat[] = "%sKVRtest-%s";

// The return value copies the name into a string before the local buffer goes away.
std::string object_name() {
  char name[kObjectNameLimit];
  shm_object_name(name, kFormat);
  return name;
}

TEST(SharedMemory, TwoProcessesShareBytesAndOnlyTheFirstCreates) {
  NamedSharedMemory memory;
  // The name and size have to be set before shm_map, which takes both from the struct.
  shm_object_name(memory.name, kFormat);
  memory.size = 4096;
  ASSERT_TRUE(shm_map(memory));
  ASSERT_NE(memory.view, nullptr);
  EXPECT_TRUE(memory.created);
  auto* bytes = static_cast<unsigned char*>(memory.view);
  bytes[100] = 41;

  // The probe gets the same format and so reaches the same object. It reports the 41 stored at
  // offset 100 and leaves 42 there, which shows sharing in both directions.
  test::ProbeResult probe = test::run_probe({"shm", kFormat, "4096", "100"});
  ASSERT_TRUE(probe.exit.success()) << probe.err;
  EXPECT_EQ(probe.out, "created=0 byte=41\n");
  EXPECT_EQ(bytes[100], 42) << "the probe's write is seen here";

  struct stat st {};
  // The handle is a file descriptor, so fstat gives the object's mode; only its owner may read and
  // write it.
  ASSERT_EQ(fstat(memory.handle, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  shm_unmap(memory);
  platform_shm_unlink(object_name().c_str());
}

TEST(SharedMemory, RecreatedAfterRemovalStartsZeroFilled) {
  NamedSharedMemory memory;
  shm_object_name(memory.name, kFormat);
  memory.size = 8192;
  ASSERT_TRUE(shm_map(memory));
  // A nonzero fill makes any byte surviving from the old object show up in the zero check below.
  std::memset(memory.view, 0xAB, 8192);
  shm_unmap(memory);
  // Without the unlink the second map would attach to the old object, with its bytes and with
  // created false.
  ASSERT_TRUE(platform_shm_unlink(memory.name));

  ASSERT_TRUE(shm_map(memory));
  ASSERT_NE(memory.view, nullptr);
  EXPECT_TRUE(memory.created);
  const auto* bytes = static_cast<const unsigned char*>(memory.view);
  for (size_t i = 0; i < 8192; ++i) ASSERT_EQ(bytes[i], 0) << "at " << i;
  shm_unmap(memory);
  platform_shm_unlink(memory.name);
}

// A new object of `size` bytes mapped and filled with a pattern of its offsets.
unsigned char* map_patterned(NamedSharedMemory& memory, size_t size) {
  shm_object_name(memory.name, kFormat);
  memory.size = size;
  if (!shm_map(memory)) return nullptr;
  auto* bytes = static_cast<unsigned char*>(memory.view);
  // The pattern wraps at 256: offset 37 gives 262, stored as 6.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return bytes;
}

// Ranges of every alignment: the whole object, single bytes, across a page boundary, a
// whole page, the tail.
struct Range {
  // A byte offset into the object and a byte count, neither of them tied to page boundaries.
  size_t from, length;
};
// The size must be at least 16384 for the fourth range to fit. The third covers bytes 4095 and
// 4096, the last of one page and the first of the next.
std::vector<Range> ranges_of(size_t size) { return {{0, size}, {1, 1}, {4095, 2}, {8192, 8192}, {size - 100, 100}}; }

// Mapping a range in ahead of use keeps every byte of the object, whatever the range's
// alignment, and the bytes written afterwards reach another mapping of it.
TEST(SharedMemory, PrefaultedRangesKeepTheirBytes) {
  constexpr size_t kSize = 64 * 1024;
  NamedSharedMemory memory;
  unsigned char* bytes = map_patterned(memory, kSize);
  ASSERT_NE(bytes, nullptr);
  for (const Range& r : ranges_of(kSize)) platform_shm_prefault(bytes + r.from, r.length);
  for (size_t i = 0; i < kSize; ++i) ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 7 + 3)) << "at " << i;

  NamedSharedMemory other;
  // The copied name makes this a second mapping of the same object in one process.
  std::memcpy(other.name, memory.name, sizeof other.name);
  other.size = kSize;
  ASSERT_TRUE(shm_map(other));
  // The pattern left 3 at offset 4096, so 0x5A in the other view can only come from this write.
  // Had prefaulting swapped in a private page, the pattern check would still pass but this one
  // would fail.
  bytes[4096] = 0x5A;
  EXPECT_EQ(static_cast<const unsigned char*>(other.view)[4096], 0x5A);
  shm_unmap(other);
  shm_unmap(memory);
  platform_shm_unlink(memory.name);
}

// A read through the descriptor gives the bytes last written through any view, at any
// offset, and fails past the object's end.
TEST(SharedMemory, ReadThroughTheDescriptorSeesTheViewsBytes) {
  constexpr size_t kSize = 32 * 1024;
  NamedSharedMemory memory;
  unsigned char* bytes = map_patterned(memory, kSize);
  ASSERT_NE(bytes, nullptr);
  for (const Range& r : ranges_of(kSize)) {
    std::string out(r.length, '\0');
    ASSERT_TRUE(platform_shm_read(memory.handle, r.from, out.data(), r.length)) << r.from;
    EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(bytes) + r.from, r.length)) << r.from;
  }
  // The pattern's byte here is 27, so reading 0x77 proves that the descriptor does not return the
  // earlier contents.
  bytes[9000] = 0x77;
  unsigned char one = 0;
  ASSERT_TRUE(platform_shm_read(memory.handle, 9000, &one, 1));
  EXPECT_EQ(one, 0x77) << "a later write through the view is read";
  unsigned char past[16];
  // Bytes 32760 to 32775 are asked for but the object ends at 32768, so a range that is half
  // inside fails as a whole.
  EXPECT_FALSE(platform_shm_read(memory.handle, kSize - 8, past, sizeof past)) << "past the end";
  shm_unmap(memory);
  platform_shm_unlink(memory.name);
}

TEST(SharedMemory, SmallerExistingObjectIsObtainedWithoutView) {
  NamedSharedMemory small;
  shm_object_name(small.name, kFormat);
  small.size = 64;
  ASSERT_TRUE(shm_map(small));

  NamedSharedMemory large;
  std::strcpy(large.name, small.name);
  large.size = 4096;
  // Success alone does not mean there is memory to use: a caller must also check the view, which
  // stays null when the 64-byte object is too small for the 4096 asked.
  EXPECT_TRUE(shm_map(large)) << "the object exists, so it is obtained";
  EXPECT_FALSE(large.created);
  EXPECT_EQ(large.view, nullptr) << "but it cannot be viewed at the larger size";
  // Unmapping is still needed without a view, as it gives back the handle and resets it to -1.
  shm_unmap(large);
  EXPECT_EQ(large.handle, -1);
  shm_unmap(small);
  platform_shm_unlink(small.name);
}

TEST(SharedMemory, AttachOnlyNeverCreates) {
  for (const ShmOpen mode : {ShmOpen::attach_only, ShmOpen::attach_only_whole}) {
    SCOPED_TRACE(int(mode));
    ShmRegion region;
    // The temporary string lives until the call's full expression ends, so the pointer stays valid
    // throughout the call.
    EXPECT_FALSE(platform_shm_open(object_name().c_str(), 128, mode, region));
    EXPECT_EQ(region.fd, -1);
    EXPECT_FALSE(platform_shm_open(object_name().c_str(), 128, mode, region))
        << "the failed attach left nothing behind";
  }
}

// attach_only_whole views the object at its own size, whatever the size asked, and
// sees the bytes of the creator's view.
TEST(SharedMemory, AttachOnlyWholeViewsTheObjectAtItsOwnSize) {
  // 12388 bytes is no multiple of the page size, so the size check below tells the object's exact
  // length from one rounded up to 16384.
  constexpr size_t kSize = 3 * 4096 + 100;
  ShmRegion created;
  ASSERT_TRUE(platform_shm_open(object_name().c_str(), kSize, ShmOpen::create_or_attach, created));
  ASSERT_TRUE(created.created);
  static_cast<unsigned char*>(created.view)[kSize - 1] = 7;

  ShmRegion whole;
  ASSERT_TRUE(platform_shm_open(object_name().c_str(), 8, ShmOpen::attach_only_whole, whole));
  ASSERT_NE(whole.view, nullptr);
  EXPECT_FALSE(whole.created);
  EXPECT_EQ(whole.size, kSize);
  EXPECT_EQ(static_cast<const unsigned char*>(whole.view)[kSize - 1], 7);
  platform_shm_close(whole);
  platform_shm_close(created);
  platform_shm_unlink(object_name().c_str());
}

}  // namespace
}  // namespace kovra
