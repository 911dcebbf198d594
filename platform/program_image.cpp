#include "platform/program_image.h"

#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace kovra {

namespace {

constexpr uintptr_t kPage = 4096;

// The program itself, which the loader lists first, less its headers' segment (at file
// offset 0), which the loader read itself. The shared libraries' pages mostly come in
// while the loader relocates and starts them, before the program runs.
int map_in_read_only_segments(dl_phdr_info* object, size_t, void* refused) {
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0 || segment.p_offset == 0) continue;
    const uintptr_t first = (object->dlpi_addr + segment.p_vaddr) & ~(kPage - 1);
    const uintptr_t end = (object->dlpi_addr + segment.p_vaddr + segment.p_memsz + kPage - 1) & ~(kPage - 1);
    if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_READ) != 0) *static_cast<bool*>(refused) = true;
  }
  return 1;  // the program alone
}

struct DataRange {
  uintptr_t first = 0;
};

// Where the program's variables that stay writable begin: after its part made read-only
// after relocation, else at its writable segment.
int find_writable_data(dl_phdr_info* object, size_t, void* range) {
  uintptr_t relro_end = 0, writable = 0;
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    if (segment.p_type == PT_GNU_RELRO) relro_end = object->dlpi_addr + segment.p_vaddr + segment.p_memsz;
    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0) writable = object->dlpi_addr + segment.p_vaddr;
  }
  static_cast<DataRange*>(range)->first = (std::max(relro_end, writable) + kPage - 1) & ~(kPage - 1);
  return 1;  // the program alone
}

}  // namespace

bool platform_program_data_map_in(const void* end) {
  DataRange range;
  dl_iterate_phdr(find_writable_data, &range);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(end) + kPage - 1) & ~(kPage - 1);
  if (range.first == 0 || last <= range.first) return false;
  return madvise(reinterpret_cast<void*>(range.first), last - range.first, MADV_POPULATE_WRITE) == 0;
}

bool platform_program_image_map_in() {
  bool refused = false;
  dl_iterate_phdr(map_in_read_only_segments, &refused);
  return !refused;
}

}  // namespace kovra
