// Data files and blocks: the file layout in blocks, MBs and GBs, the block header, the
// two allocation maps, the block checksum, and creating and growing data files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kovra {

inline constexpr size_t kBlockSize = 8192;
inline constexpr uint64_t kMbBytes = 1048576;
inline constexpr uint64_t kGbBytes = 1073741824;
inline constexpr uint64_t kBlocksPerMb = 128;
inline constexpr uint64_t kBlocksPerGb = 131072;

// Bytes 0 to 3 of every block: the CRC-32 of bytes 6 to 8191 (0: not computed yet);
// bytes 4 and 5: the block type.
inline constexpr size_t kBlockHeaderSize = 6;

enum BlockType : uint8_t {
  blk_free = 0,
  blk_mb_map = 1,
  blk_gb_map = 2,
  blk_directory = 3,
  blk_pointer = 4,
  blk_data = 5,
  blk_long_value = 6,
};

// blk_mb_map: block 0 of every MB holds a 60-byte BlockMapEntry per block of the MB.
// Byte 0 of an entry is the block's type (entry 0, the map itself, is always 1); byte 1
// the backup mark (0xFF: changed since the last backup).
inline constexpr size_t kMapEntryOffset = 6;
inline constexpr size_t kMapEntrySize = 60;
inline constexpr uint8_t kBackupMark = 0xFF;
// blk_gb_map: block 1 of the first MB of every GB; byte 6 + m is MB m of the GB, bit 0
// set when all 128 entries of that MB's map are in use.
inline constexpr size_t kGbMapBitsOffset = 6;
inline constexpr size_t kMbsPerGb = 1024;

// The CRC of an empty block (8186 zero bytes), as stored in its first 4 bytes.
inline constexpr uint32_t kEmptyBlockCrc = 0xccf680df;

// Block headers lie at the start of 8192-byte pages; fields are read with memcpy.
inline uint32_t db_block_stored_crc(const void* block) {
  uint32_t crc;
  std::memcpy(&crc, block, sizeof crc);
  return crc;
}
inline void db_block_set_stored_crc(void* block, uint32_t crc) { std::memcpy(block, &crc, sizeof crc); }
inline uint16_t db_block_type(const void* block) {
  uint16_t type;
  std::memcpy(&type, static_cast<const uint8_t*>(block) + 4, sizeof type);
  return type;
}
inline void db_block_set_type(void* block, uint16_t type) {
  std::memcpy(static_cast<uint8_t*>(block) + 4, &type, sizeof type);
}

// The BlockMapEntry of block i (0 to 127) of the MB whose map this is.
inline uint8_t* db_map_entry(void* map, size_t i) {
  return static_cast<uint8_t*>(map) + kMapEntryOffset + kMapEntrySize * i;
}
inline const uint8_t* db_map_entry(const void* map, size_t i) {
  return static_cast<const uint8_t*>(map) + kMapEntryOffset + kMapEntrySize * i;
}
// The full byte of MB m (0 to 1023) in a blk_gb_map.
inline uint8_t* db_gb_map_byte(void* gb_map, size_t m) { return static_cast<uint8_t*>(gb_map) + kGbMapBitsOffset + m; }
inline const uint8_t* db_gb_map_byte(const void* gb_map, size_t m) {
  return static_cast<const uint8_t*>(gb_map) + kGbMapBitsOffset + m;
}

// Where the maps of a database block lie (block numbers count over the whole database).
inline uint64_t db_mb_map_of(uint64_t block) { return block / kBlocksPerMb * kBlocksPerMb; }
inline uint64_t db_gb_map_of(uint64_t block) { return block / kBlocksPerGb * kBlocksPerGb + 1; }

// Computes the block checksum of an 8192-byte block, stores it in bytes 0 to 3 and
// returns it. The type field is not covered.
uint32_t db_block_crc(void* block);
// The checksum of bytes 6 to 8191, without storing it.
uint32_t db_block_crc_of(const void* block);

// Data files. An extent's file holds the database's bytes from `base` on (a multiple of
// 1 MB: the sum of the size limits of the extents before it); GB maps lie at database
// blocks g*131072 + 1, so they fall inside an extent's file wherever the database's GB
// boundaries do. Only the extent at base 0 starts with a directory block.
// Errors are M errors of module "db_struct": DATABASE and WRITE.

// Creates a new data file of `size_mb` MB (0: an empty file). DATABASE when the file exists
// (nothing changed), when its folders or the file cannot be made; WRITE when a write
// fails, and then the partial file is removed.
void db_struct_create_file(const std::string& path, int32_t size_mb, uint64_t base = 0);
// Appends `count` MB to an existing data file. DATABASE when it is missing, cannot be
// opened, or is not a whole number of MB; WRITE when a write fails (the file keeps
// every MB completed before).
void db_struct_extend_file(int32_t count, const std::string& path, uint64_t base = 0);
// The size of an existing data file in whole MB (truncating). DATABASE when it is
// missing or cannot be examined, or above 2147483647 MB.
int32_t db_struct_file_size_mb(const std::string& path);

// The first MB of a database's first file, written at offset 0 of an empty file:
// maps, the GB map of GB 0, the directory block and 125 empty blocks. DATABASE when the
// file is not empty or its size cannot be read; WRITE when a write fails.
void db_struct_write_first_mb(int fd);
// Appends one MB at the end of an extent file whose database offset is `base`: a map
// block, a GB map when the MB starts a GB of the database, empty blocks. DATABASE when
// the size cannot be read or is not a whole number of MB; WRITE when a write fails,
// after the file is cut back to its size before the MB.
void db_struct_write_mb(int fd, uint64_t base = 0);

}  // namespace kovra
