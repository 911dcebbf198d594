#include "platform/program_image.h"

#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace kovra {
namespace {

struct Range {
  uintptr_t first = 0;
  uintptr_t end = 0;
};

// The program's read-only segments as its program headers give them, less the one at
// file offset 0 (the headers, which the loader itself reads).
std::vector<Range> program_read_only_ranges() {
  const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
  const size_t count = getauxval(AT_PHNUM);
  uintptr_t base = 0;
  for (size_t i = 0; i < count; ++i)
    if (headers[i].p_type == PT_PHDR) base = reinterpret_cast<uintptr_t>(headers) - headers[i].p_vaddr;
  std::vector<Range> ranges;
  for (size_t i = 0; i < count; ++i) {
    const ElfW(Phdr)& segment = headers[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0 || segment.p_offset == 0) continue;
    ranges.push_back({(base + segment.p_vaddr) & ~uintptr_t(4095),
                      (base + segment.p_vaddr + segment.p_memsz + 4095) & ~uintptr_t(4095)});
  }
  return ranges;
}

// Pages of the range with no page table entry yet (bit 63 of /proc/self/pagemap).
size_t pages_not_present(int pagemap, const Range& range) {
  constexpr uintptr_t kPage = 4096;
  std::vector<uint64_t> entries((range.end - range.first) / kPage);
  const ssize_t bytes = pread(pagemap, entries.data(), entries.size() * sizeof(uint64_t),
                              off_t(range.first / kPage * sizeof(uint64_t)));
  if (bytes != ssize_t(entries.size() * sizeof(uint64_t))) return entries.size();
  size_t missing = 0;
  for (const uint64_t entry : entries) missing += (entry >> 63) == 0;
  return missing;
}

// The test program's code is megabytes that one test run touches a small part of: after
// the map-in, every page of it and of its constants is in the page tables.
TEST(ProgramImage, MapInLeavesNoReadOnlyPageOfTheProgramToFaultIn) {
  const std::vector<Range> ranges = program_read_only_ranges();
  ASSERT_FALSE(ranges.empty());
  ASSERT_TRUE(platform_program_image_map_in());
  const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(pagemap, 0);
  for (const Range& range : ranges)
    EXPECT_EQ(pages_not_present(pagemap, range), 0u) << std::hex << range.first << "-" << range.end;
  close(pagemap);
}

// Small zeroed variables of the test program that nothing touches before the map-in.
alignas(4096) char g_untouched[4 * 4096];

TEST(ProgramImage, DataMapInMapsTheVariablesInUpToTheEndGiven) {
  const Range variables{reinterpret_cast<uintptr_t>(g_untouched), reinterpret_cast<uintptr_t>(g_untouched + sizeof g_untouched)};
  ASSERT_TRUE(platform_program_data_map_in(g_untouched + sizeof g_untouched));
  const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(pagemap, 0);
  EXPECT_EQ(pages_not_present(pagemap, variables), 0u);
  close(pagemap);
  for (const char byte : g_untouched) ASSERT_EQ(byte, 0) << "a variable mapped in is not zero";
}

}  // namespace
}  // namespace kovra
