// Allocator commands: work on a dynmem area file that the test process maps too.
//
//   dynmem-churn <area file> <offset>:<size>:<fill>...
//
// Checks the area and the listed payloads (each filled with one byte), frees every
// second one, allocates a few more and prints them as "<offset>:<size>:<fill>" lines,
// checks again and prints "ok". Exit 1 with the fault on standard output otherwise.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "engine/storage/shared/db_dynmem.h"
#include "tests/probe/probe_commands.h"
#include "tests/support/dynmem_check.h"

namespace kovra {

namespace {

struct Payload {
  int32_t offset;
  uint32_t size;
  unsigned char fill;
};

bool filled_with(const char* bytes, uint32_t size, unsigned char fill) {
  for (uint32_t i = 0; i < size; ++i) {
    if (static_cast<unsigned char>(bytes[i]) != fill) return false;
  }
  return true;
}

int fail(const std::string& why) {
  std::printf("fault: %s\n", why.c_str());
  return 1;
}

int churn(SharedDynMem& mem, const std::vector<Payload>& payloads) {
  std::string why;
  if (!dynmem_check(mem, why)) return fail(why);
  for (size_t i = 0; i < payloads.size(); ++i) {
    const Payload& p = payloads[i];
    const char* bytes = static_cast<char*>(dynmem_address(mem, p.offset));
    if (!filled_with(bytes, p.size, p.fill)) return fail("payload at " + std::to_string(p.offset) + " changed");
    if (i % 2 == 1) dynmem_free(mem, dynmem_address(mem, p.offset));
  }
  constexpr uint32_t kSizes[] = {1, 40, 300, 5000, 12, 2000};
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    void* p = dynmem_alloc(mem, kSizes[i]);
    if (!p) return fail("no room for " + std::to_string(kSizes[i]));
    const auto fill = static_cast<unsigned char>(0xA0 + i);
    std::memset(p, fill, kSizes[i]);
    std::printf("%d:%u:%u\n", dynmem_offset(mem, p), kSizes[i], unsigned(fill));
  }
  if (!dynmem_check(mem, why)) return fail(why);
  std::printf("ok\n");
  return 0;
}

}  // namespace

int probe_dynmem_command(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "dynmem-churn") != 0) return kProbeUnknownCommand;
  std::vector<Payload> payloads;
  for (int i = 3; i < argc; ++i) {
    unsigned offset, size, fill;
    if (std::sscanf(argv[i], "%u:%u:%u", &offset, &size, &fill) != 3) return fail(argv[i]);
    payloads.push_back({int32_t(offset), size, static_cast<unsigned char>(fill)});
  }
  const int fd = open(argv[2], O_RDWR | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return fail(std::string("cannot open ") + argv[2]);
  void* view = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (view == MAP_FAILED) return fail("cannot map the area");
  SharedDynMem mem;
  dynmem_attach_region(mem, view);
  const int rc = churn(mem, payloads);
  munmap(view, size_t(st.st_size));
  return rc;
}

}  // namespace kovra
