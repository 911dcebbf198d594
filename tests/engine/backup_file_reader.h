// An independent reader of backup files for the tests: the header, the database list,
// the block records inflated with zlib, the sizes and the checksum (the raw CRC-32 step
// from 0, computed here bit by bit), and a writer that puts a changed file back
// together with a checksum that matches.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kovra::test {

inline uint32_t raw_crc_from_zero(const uint8_t* bytes, size_t n) {
  uint32_t r = 0;
  for (size_t i = 0; i < n; ++i) {
    r ^= bytes[i];
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
  }
  return r;
}

struct BackupBlock {
  int32_t database = 0;
  int64_t block = 0;
  std::vector<uint8_t> page;
};

struct BackupImage {
  bool readable = false;  // the layout framed and the stream inflated to its terminator
  int32_t kind = 0;
  int64_t id = 0;
  std::string date;
  std::vector<std::pair<int32_t, std::string>> databases;  // index, name
  std::vector<BackupBlock> blocks;                          // the terminator not included
  bool terminated = false;
  std::vector<uint64_t> sizes;
  uint32_t stored_crc = 0;
  uint32_t computed_crc = 0;
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

template <class T>
T field(const std::vector<uint8_t>& bytes, size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

inline BackupImage read_backup(const std::vector<uint8_t>& f) {
  BackupImage image;
  if (f.size() < 192) return image;
  image.kind = field<int32_t>(f, 32);
  image.date = std::string(reinterpret_cast<const char*>(f.data() + 36));
  image.id = field<int64_t>(f, 48);
  const auto d = size_t(field<int32_t>(f, 56));
  if (188 + 46 * d + 4 > f.size()) return image;
  for (size_t k = 0; k < d; ++k) {
    const size_t at = 188 + 38 * k;
    image.databases.emplace_back(field<int32_t>(f, at),
                                 std::string(reinterpret_cast<const char*>(f.data() + at + 6), field<uint16_t>(f, at + 4)));
  }
  const size_t stream_start = 188 + 38 * d;
  const size_t sizes_start = f.size() - 8 * d - 4;
  for (size_t k = 0; k < d; ++k) image.sizes.push_back(field<uint64_t>(f, sizes_start + 8 * k));
  image.stored_crc = field<uint32_t>(f, f.size() - 4);
  image.computed_crc = raw_crc_from_zero(f.data(), f.size() - 4);

  z_stream z{};
  if (inflateInit(&z) != Z_OK) return image;
  std::vector<uint8_t> out;
  std::vector<uint8_t> window(1 << 16);
  z.next_in = const_cast<Bytef*>(f.data() + stream_start);
  z.avail_in = uInt(sizes_start - stream_start);
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = window.data();
    z.avail_out = uInt(window.size());
    status = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), window.data(), window.data() + (window.size() - z.avail_out));
  }
  const bool ended = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!ended || out.size() % 8204 != 0) return image;
  for (size_t at = 0; at < out.size(); at += 8204) {
    BackupBlock b;
    std::memcpy(&b.database, out.data() + at, 4);
    std::memcpy(&b.block, out.data() + at + 4, 8);
    if (b.database == -1) {
      image.terminated = at + 8204 == out.size() && b.block == -1;
      break;
    }
    b.page.assign(out.data() + at + 12, out.data() + at + 8204);
    image.blocks.push_back(std::move(b));
  }
  image.readable = true;
  return image;
}

// The file with its block records replaced (deflated again) and the checksum made to
// match: a file whose checksum holds but whose content is what the test says.
inline std::vector<uint8_t> rebuild_backup(const std::vector<uint8_t>& f, const BackupImage& image) {
  const size_t d = image.databases.size();
  std::vector<uint8_t> head(f.begin(), f.begin() + std::ptrdiff_t(188 + 38 * d));
  std::vector<uint8_t> records;
  const auto put = [&](int32_t database, int64_t block, const std::vector<uint8_t>& page) {
    uint8_t r[12];
    std::memcpy(r, &database, 4);
    std::memcpy(r + 4, &block, 8);
    records.insert(records.end(), r, r + 12);
    records.insert(records.end(), page.begin(), page.end());
  };
  for (const BackupBlock& b : image.blocks) put(b.database, b.block, b.page);
  put(-1, -1, std::vector<uint8_t>(8192, 0));
  uLongf n = compressBound(uLong(records.size()));
  std::vector<uint8_t> packed(n);
  compress2(packed.data(), &n, records.data(), uLong(records.size()), 6);
  packed.resize(n);
  std::vector<uint8_t> out = head;
  out.insert(out.end(), packed.begin(), packed.end());
  for (const uint64_t size : image.sizes) {
    const auto* p = reinterpret_cast<const uint8_t*>(&size);
    out.insert(out.end(), p, p + 8);
  }
  const uint32_t crc = raw_crc_from_zero(out.data(), out.size());
  const auto* p = reinterpret_cast<const uint8_t*>(&crc);
  out.insert(out.end(), p, p + 4);
  return out;
}

}  // namespace kovra::test
