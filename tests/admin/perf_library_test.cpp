// libkovrapc.so loaded with dlopen as a host loads it: kovrapc.ini, the object record and
// its collection, the registration, and the instance's statistics block, without an
// instance, with blocks the test makes, and under a real kvrsvc that stops and starts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_stat.h"
#include "platform/file_io.h"
#include "platform/shared_memory.h"
#include "platform/user_library.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/test_installation.h"
#include "tools/admin/pc_exports.h"
#include "tools/admin/pc_object.h"

namespace kovra::test {
namespace {

// The library as the host sees it: loaded from the build, resolved by name.
struct PerflLibrary {
  // Loads the library and resolves its five entry points. A constructor cannot use ASSERT, so a
  // failed load is recorded and leaves every pointer null; that is why the tests assert on a
  // pointer before they call through it.
  PerflLibrary() {
    std::string error;
    handle = platform_library_load(KOVRA_PERF_LIBRARY_PATH, error);
    EXPECT_NE(handle, nullptr) << error;
    if (!handle) return;
    open = reinterpret_cast<PcOpenFunction>(platform_library_symbol(handle, "Open"));
    collect = reinterpret_cast<PcCollectFunction>(platform_library_symbol(handle, "Collect"));
    close = reinterpret_cast<PcCloseFunction>(platform_library_symbol(handle, "Close"));
    register_server = reinterpret_cast<PcRegisterFunction>(platform_library_symbol(handle, "DllRegisterServer"));
    unregister_server =
        reinterpret_cast<PcUnregisterFunction>(platform_library_symbol(handle, "DllUnregisterServer"));
  }
  // Unloads without calling Close, so a test that wants Close checked calls it itself while the
  // object is alive.
  ~PerflLibrary() {
    if (handle) platform_library_free(handle);
  }
  void* handle = nullptr;
  PcOpenFunction open = nullptr;
  PcCollectFunction collect = nullptr;
  PcCloseFunction close = nullptr;
  PcRegisterFunction register_server = nullptr;
  PcUnregisterFunction unregister_server = nullptr;
};

// What one Collect call left behind: its status, the two values it changes through pointers, how
// far it moved the buffer pointer, and the buffer itself.
struct PerflCollected {
  uint32_t status = 0;
  uint32_t bytes = 0;
  uint32_t objects = 0;
  ptrdiff_t moved = 0;
  std::vector<unsigned char> buffer;
};

// Collects into a buffer with 16 bytes more than the library is told of, all filled with 0xAB, so
// a write past the capacity shows. The object count starts at 77 to reveal a call that never sets
// it.
PerflCollected perfl_collect(const PerflLibrary& library, uint32_t capacity = 4096) {
  PerflCollected c;
  c.buffer.assign(capacity + 16, 0xAB);
  void* at = c.buffer.data();
  c.bytes = capacity;
  c.objects = 77;
  c.status = library.collect(L"Global", &at, &c.bytes, &c.objects);
  // Collect moves the pointer it is given past what it wrote, so the distance is the object's
  // size, or 0 when it refused.
  c.moved = static_cast<unsigned char*>(at) - c.buffer.data();
  return c;
}

// Copies the value out, so the offset needs no alignment within the byte buffer.
uint32_t perfl_u32(const PerflCollected& c, size_t offset) {
  uint32_t v;
  std::memcpy(&v, c.buffer.data() + offset, sizeof v);
  return v;
}

// Counter i of a collected object, by the object's own offsets.
int32_t perfl_counter(const PerflCollected& c, int i) {
  // The header takes 64 bytes and each definition 40; the field at 36 of a definition is the
  // value's offset within the counter block, whose start is at header offset 4. For counter 1 the
  // offset is read at 64 + 40 + 36 = 140 and is 8, so the value lies at 624 + 8 = 632.
  const uint32_t definition = perfl_u32(c, 64 + 40 * size_t(i) + 36);
  return int32_t(perfl_u32(c, perfl_u32(c, 4) + definition));
}

std::string perfl_ini() { return test_installation().home + "kovrapc.ini"; }

std::string perfl_statistics_name() { return "/KVRst-" + test_installation().instance; }

// A block under the instance's name made by the test: the tag and the per-second values.
struct PerflBlock {
  // The tag must have at least as many bytes as the version field, since that many are copied.
  // Values run from base upwards, so each counter differs from its neighbours and a swapped slot
  // is noticed.
  explicit PerflBlock(const char* tag, int32_t base) {
    EXPECT_TRUE(platform_shm_open(perfl_statistics_name().c_str(), sizeof(StatisticsBlock), ShmOpen::create_or_attach,
                                  region));
    auto* block = static_cast<StatisticsBlock*>(region.view);
    std::memcpy(block->version, tag, sizeof block->version);
    for (int i = 0; i < stat_counter_count; ++i) block->per_second[i] = base + i;
  }
  ~PerflBlock() {
    // The region identifies the block whose name may go, so the name is removed before the region
    // is closed.
    platform_shm_unlink_if_same(perfl_statistics_name().c_str(), region);
    platform_shm_close(region);
  }
  // Stays mapped as long as this object lives; a test may change values through it while the
  // library reads the same block.
  ShmRegion region;
};

TEST(PerfLibraryTest, OpenFillsTheObjectAndCollectHandsOutExactly688Bytes) {
  // CRLF line ends and the blanks around the second equals sign are deliberate: Open must accept
  // both.
  write_home_file("kovrapc.ini", "[Performance]\r\nFirst Counter=1000\r\nFirst Help = 1001\r\n");
  PerflLibrary library;
  ASSERT_NE(library.collect, nullptr);
  ASSERT_EQ(library.open(L""), 0u);

  // One byte too few is refused as a whole: size and count are set to 0, the pointer stays and the
  // buffer keeps its fill.
  const PerflCollected small = perfl_collect(library, 687);
  EXPECT_EQ(small.status, 234u);
  EXPECT_EQ(small.bytes, 0u);
  EXPECT_EQ(small.objects, 0u);
  EXPECT_EQ(small.moved, 0);
  EXPECT_EQ(small.buffer[0], 0xAB) << "nothing written";

  const PerflCollected c = perfl_collect(library, 688);
  ASSERT_EQ(c.status, 0u);
  EXPECT_EQ(c.bytes, 688u);
  EXPECT_EQ(c.objects, 1u);
  EXPECT_EQ(c.moved, 688);
  EXPECT_EQ(c.buffer[688], 0xAB) << "nothing written past the object";
  // The header: lengths, indexes, counters, instances.
  EXPECT_EQ(perfl_u32(c, 0), 688u);
  // The counter block starts behind the header and the definitions: 64 + 14 * 40 = 624.
  EXPECT_EQ(perfl_u32(c, 4), 624u);
  EXPECT_EQ(perfl_u32(c, 8), 64u);
  EXPECT_EQ(perfl_u32(c, 12), 1000u);
  EXPECT_EQ(perfl_u32(c, 20), 1001u);
  EXPECT_EQ(perfl_u32(c, 32), 14u);
  EXPECT_EQ(int32_t(perfl_u32(c, 40)), -1);
  for (int i = 0; i < stat_counter_count; ++i) {
    const size_t d = 64 + 40 * size_t(i);
    EXPECT_EQ(perfl_u32(c, d), 40u) << i;
    // The object itself takes the two indexes of the INI file, 1000 and 1001, and each counter the
    // next pair: counter 0 has 1002 and 1003, counter 13 has 1028 and 1029.
    EXPECT_EQ(perfl_u32(c, d + 4), 1002u + 2 * uint32_t(i)) << i;
    EXPECT_EQ(perfl_u32(c, d + 12), 1003u + 2 * uint32_t(i)) << i;
    EXPECT_EQ(perfl_u32(c, d + 28), 0u) << "counter type " << i;
    EXPECT_EQ(perfl_u32(c, d + 32), 4u) << i;
    // Values start at 4 because the counter block opens with its own length; the last one is at 4
    // + 4 * 13 = 56.
    EXPECT_EQ(perfl_u32(c, d + 36), 4u + 4 * uint32_t(i)) << i;
    // No instance runs: zeros.
    EXPECT_EQ(perfl_counter(c, i), 0) << i;
  }
  EXPECT_EQ(perfl_u32(c, 64 + 40 * 13 + 4), 1028u);
  EXPECT_EQ(perfl_u32(c, 64 + 40 * 13 + 12), 1029u);
  // The length field and 14 values of 4 bytes make 60, which ends at 684, within the 688 of the
  // whole object.
  EXPECT_EQ(perfl_u32(c, 624), 60u) << "the counter block's length";
  EXPECT_EQ(library.close(), 0u);
  EXPECT_FALSE(platform_shm_owner(perfl_statistics_name().c_str()).exists)
      << "the library never makes the statistics block";
}

TEST(PerfLibraryTest, OpenGivesNotFoundOrInvalidDataForTheIndexValues) {
  // A missing file, section or key gives 2. A key that is there with a value that is empty,
  // negative or not wholly digits gives 13. The last case shows that section and key names match
  // in any case.
  const struct {
    const char* ini;  // null: no file
    uint32_t status;
  } cases[] = {
      {nullptr, 2},
      {"[Server]\nFirst Counter=1000\nFirst Help=1001\n", 2},
      {"[Performance]\nFirst Counter=1000\n", 2},
      {"[Performance]\nFirst Help=1001\n", 2},
      {"[Performance]\nFirst Counter=1000\nFirst Help=abc\n", 13},
      {"[Performance]\nFirst Counter=12x\nFirst Help=1001\n", 13},
      {"[Performance]\nFirst Counter=-4\nFirst Help=1001\n", 13},
      {"[Performance]\nFirst Counter=\nFirst Help=1001\n", 13},
      {"[performance]\nfirst counter=7\nFIRST HELP=8\n", 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(perfl_ini());
    if (c.ini) write_home_file("kovrapc.ini", c.ini);
    // Loaded afresh for each case and unloaded at its end, so each Open is the first call on its
    // own load.
    PerflLibrary library;
    ASSERT_NE(library.open, nullptr);
    EXPECT_EQ(library.open(L""), c.status) << (c.ini ? c.ini : "no file");
  }
}

TEST(PerfLibraryTest, RegistrationWritesTheFourValuesAndUnregistrationRemovesThem) {
  // The old Open value must be replaced where it stands, the other three added at the end of its
  // section, and the comment line and [Other] left alone.
  write_home_file("kovrapc.ini", "; kept\n[Performance]\nFirst Counter=1000\nOpen=old\n[Other]\nk=v\n");
  PerflLibrary library;
  ASSERT_NE(library.register_server, nullptr);
  ASSERT_EQ(library.register_server(), 0u);
  // Registration stores the resolved path, so the build's path is resolved the same way before
  // comparing.
  const std::string library_path = platform_file_canonical_path(KOVRA_PERF_LIBRARY_PATH);
  EXPECT_EQ(read_file(perfl_ini()), "; kept\n[Performance]\nFirst Counter=1000\nOpen=Open\nLibrary=" + library_path +
                                        "\nClose=Close\nCollect=Collect\n[Other]\nk=v\n");
  // The whole [Performance] section goes, including First Counter, which registration did not
  // write.
  ASSERT_EQ(library.unregister_server(), 0u);
  EXPECT_EQ(read_file(perfl_ini()), "; kept\n[Other]\nk=v\n");
  // A missing file is made; a file that cannot be written gives its errno.
  std::filesystem::remove(perfl_ini());
  ASSERT_EQ(library.register_server(), 0u);
  EXPECT_NE(read_file(perfl_ini()).find("[Performance]\nLibrary=/"), std::string::npos) << read_file(perfl_ini());
  std::filesystem::remove(perfl_ini());
  // A directory in the file's place makes the write fail even for root, which missing permissions
  // would not. It is removed again below because the other tests write a file at this path.
  std::filesystem::create_directory(perfl_ini());
  EXPECT_EQ(library.register_server(), uint32_t(EISDIR));
  std::filesystem::remove(perfl_ini());
}

TEST(PerfLibraryTest, TheBlockIsReadWhileItsTagMatchesAndFoundAgainWhenReplaced) {
  write_home_file("kovrapc.ini", "[Performance]\nFirst Counter=1000\nFirst Help=1001\n");
  PerflLibrary library;
  ASSERT_NE(library.open, nullptr);
  ASSERT_EQ(library.open(L""), 0u);
  {
    // The block is there under the right name but with another tag, so its values from 100 upwards
    // must not be handed out. The end of the scope removes the name, and the next block starts
    // anew.
    const PerflBlock other("1.31 32", 100);
    const PerflCollected c = perfl_collect(library);
    for (int i = 0; i < stat_counter_count; ++i) EXPECT_EQ(perfl_counter(c, i), 0) << "another version: " << i;
  }
  {
    const PerflBlock first(kVersionTag, 200);
    const PerflCollected c = perfl_collect(library);
    for (int i = 0; i < stat_counter_count; ++i) EXPECT_EQ(perfl_counter(c, i), 200 + i) << i;
    auto* block = static_cast<StatisticsBlock*>(first.region.view);
    // Written straight into the shared memory after a collection, so a library that kept the
    // earlier values would still give 200 and up.
    block->per_second[stat_globals_written] = 5;
    EXPECT_EQ(perfl_counter(perfl_collect(library), stat_globals_written), 5) << "read at each collection";
  }
  // The library has read this block before; once the name is gone it must not go on giving the old
  // values.
  EXPECT_EQ(perfl_counter(perfl_collect(library), 0), 0) << "the name is gone: zeros";
  // A block made anew under the name while the library holds none, and then while it
  // holds one (a service that started again): the new block is the one read.
  const PerflBlock second(kVersionTag, 300);
  EXPECT_EQ(perfl_counter(perfl_collect(library), 1), 301);
  {
    // Without this, the next block would attach to the existing one and overwrite its values, and
    // 401 would prove nothing. With the name removed, the old memory stays mapped through `second`
    // and still holds 301, so 401 can come only from the new block.
    ASSERT_TRUE(platform_shm_unlink(perfl_statistics_name().c_str()));
    const PerflBlock third(kVersionTag, 400);
    EXPECT_EQ(perfl_counter(perfl_collect(library), 1), 401);
  }
  EXPECT_EQ(library.close(), 0u);
}

// The rates of a real service while an engine sets globals: the library stays loaded
// while the instance stops and starts again.
struct PerfLibraryServiceTest : SvcTest {
  // Sets 200000 globals in a separate engine and collects until "Globals write/sec" is
  // above 0; the engine is then waited for.
  static void perfl_expect_globals_written(const PerflLibrary& library) {
    // Runs beside the test as its own process, so collections can catch the rate while the globals
    // are being written.
    const pid_t engine = start_program(svc_home() + "kovra", {"-x", "F i=1:1:200000 S ^PERF(i)=i"});
    ASSERT_GT(engine, 0);
    // Kept outside the polling function so that the value that ended the wait, or the last one
    // before it gave up, is the one checked below.
    int32_t seen = 0;
    EXPECT_TRUE(eventually([&] {
      seen = perfl_counter(perfl_collect(library), stat_globals_written);
      return seen > 0;
    }));
    EXPECT_GT(seen, 0);
    // The engine must have ended before the caller stops the service.
    EXPECT_TRUE(platform_wait_child(engine, kHangMs).success());
  }
};

TEST_F(PerfLibraryServiceTest, GlobalsWrittenShowAndShowAgainAfterARestart) {
  write_home_file("kovrapc.ini", "[Performance]\nFirst Counter=1000\nFirst Help=1001\n");
  PerflLibrary library;
  ASSERT_NE(library.open, nullptr);
  // Opened before the service runs: Open needs the INI file, not an instance, and this one load
  // serves both runs.
  ASSERT_EQ(library.open(L""), 0u);
  start();
  perfl_expect_globals_written(library);
  stop();
  EXPECT_EQ(perfl_counter(perfl_collect(library), stat_globals_written), 0) << "no service: zeros";
  // The library is neither reopened nor reloaded here, so it has to find the restarted service's
  // statistics by itself.
  start();
  perfl_expect_globals_written(library);
  EXPECT_EQ(library.close(), 0u);
  stop();
}

}  // namespace
}  // namespace kovra::test
