#include "platform/program_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kovra {
namespace {

struct Range {
  uintptr_t first = 0;
  uintptr_t end = 0;
};

// The program file's read-only mappings as /proc/self/maps lists them, less the one at
// offset 0 (the headers, which the loader itself reads).
std::vector<Range> program_read_only_ranges() {
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return {};
  const std::string program(exe, size_t(length));
  std::vector<Range> ranges;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string span, permissions, offset, device, inode, path;
    fields >> span >> permissions >> offset >> device >> inode >> path;
    if (path != program || permissions.find('w') != std::string::npos || std::stoull(offset, nullptr, 16) == 0)
      continue;
    const size_t dash = span.find('-');
    ranges.push_back({std::stoull(span.substr(0, dash), nullptr, 16), std::stoull(span.substr(dash + 1), nullptr, 16)});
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
