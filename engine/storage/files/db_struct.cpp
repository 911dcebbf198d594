#include "engine/storage/files/db_struct.h"

#include <memory>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/storage/base/db_crc32.h"
#include "platform/error_text.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_struct";

[[noreturn]] void raise_database(int line) { rt_raise_kind(ek_database, kModule, line); }
// The system's reason goes with the error, for whoever logs it (a full disk).
[[noreturn]] void raise_write(int line, int error) {
  rt_raise_kind_text(ek_write, line, kModule, platform_error_text(error));
}

// An empty block of `type`: zero content, the type, the CRC.
void build_block(uint8_t* block, uint16_t type) {
  std::memset(block, 0, kBlockSize);
  db_block_set_type(block, type);
  db_block_crc(block);
}

// The MB that starts at database offset `at`: its map, the GB map when the MB starts a
// GB, the directory when it starts the database, empty blocks for the rest.
void build_mb(uint8_t* mb, uint64_t at) {
  build_block(mb + kBlockSize, blk_free);
  for (uint64_t i = 2; i < kBlocksPerMb; ++i) std::memcpy(mb + i * kBlockSize, mb + kBlockSize, kBlockSize);
  uint8_t* map = mb;
  std::memset(map, 0, kBlockSize);
  db_block_set_type(map, blk_mb_map);
  *db_map_entry(map, 0) = blk_mb_map;
  if (at % kGbBytes == 0) {
    *db_map_entry(map, 1) = blk_gb_map;
    build_block(mb + kBlockSize, blk_gb_map);
  }
  if (at == 0) {
    *db_map_entry(map, 2) = blk_directory;
    build_block(mb + 2 * kBlockSize, blk_directory);
  }
  db_block_crc(map);
}

uint64_t file_size(int fd, int line) {
  uint64_t size = 0;
  int error = 0;
  if (!platform_file_size(fd, size, error)) raise_database(line);
  return size;
}

// Appends the MB that lies at database offset base + the file's size; a failed write
// cuts the file back, so it never keeps a part of an MB.
void append_mb(int fd, uint64_t base, uint64_t size) {
  const std::unique_ptr<uint8_t[]> mb(new uint8_t[kMbBytes]);
  build_mb(mb.get(), base + size);
  int error = 0;
  if (!platform_file_write_at(fd, size, mb.get(), kMbBytes, error)) {
    const int write_error = error;
    platform_file_resize(fd, size, error);
    raise_write(__LINE__, write_error);
  }
}

void sync(int fd) {
  int error = 0;
  if (!platform_file_sync(fd, error)) raise_write(__LINE__, error);
}

}  // namespace

uint32_t db_block_crc_of(const void* block) {
  return rt_crc32(static_cast<const uint8_t*>(block) + kBlockHeaderSize, kBlockSize - kBlockHeaderSize);
}

uint32_t db_block_crc(void* block) {
  const uint32_t crc = db_block_crc_of(block);
  db_block_set_stored_crc(block, crc);
  return crc;
}

void db_struct_write_first_mb(int fd) {
  if (file_size(fd, __LINE__) != 0) raise_database(__LINE__);
  append_mb(fd, 0, 0);
}

void db_struct_write_mb(int fd, uint64_t base) {
  const uint64_t size = file_size(fd, __LINE__);
  if (size % kMbBytes != 0) raise_database(__LINE__);
  append_mb(fd, base, size);
}

void db_struct_create_file(const std::string& path, int32_t size_mb, uint64_t base) {
  if (size_mb < 0 || base % kMbBytes != 0) raise_database(__LINE__);
  int error = 0;
  if (!platform_file_make_folders(path, error)) raise_database(__LINE__);
  const ScopedFile file(platform_file_create(path, error));
  if (file.fd() < 0) raise_database(__LINE__);
  // A file that could not be made whole is removed: a partial one could never be
  // created again.
  {
    const OnError undo([&] { platform_file_remove(path, error); });
    for (int32_t i = 0; i < size_mb; ++i) {
      if (i == 0 && base == 0) db_struct_write_first_mb(file.fd());
      else db_struct_write_mb(file.fd(), base);
    }
    sync(file.fd());
  }
}

void db_struct_extend_file(int32_t count, const std::string& path, uint64_t base) {
  if (base % kMbBytes != 0) raise_database(__LINE__);
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_write, error));
  if (file.fd() < 0) raise_database(__LINE__);
  for (int32_t i = 0; i < count; ++i) db_struct_write_mb(file.fd(), base);
  sync(file.fd());
}

int32_t db_struct_file_size_mb(const std::string& path) {
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  if (file.fd() < 0) raise_database(__LINE__);
  const uint64_t mb = file_size(file.fd(), __LINE__) / kMbBytes;
  if (mb > uint64_t(INT32_MAX)) raise_database(__LINE__);
  return int32_t(mb);
}

}  // namespace kovra
