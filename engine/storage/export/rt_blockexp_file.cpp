/*
 * Gives positioned, bounds-checked access to an export file, and the operations that need no
 * database: creating a file, reading its description and listing its globals. An ExportFile must
 * pass check_header before its records are read, because that call also moves the position to the
 * first record. Reads and writes share this one position, and the size taken at opening grows with
 * the writes, so the end of the data is known without asking the platform again.
 */
#include "engine/storage/export/rt_blockexp_file.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/storage/export/rt_blockexp.h"
#include "engine/storage/export/rt_blockexp_record.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

namespace {

// Asks for write access even when the caller only reads. A failure shows as a negative descriptor,
// which opened() tests.
int open_existing(const std::string& path) {
  int error = 0;
  return platform_file_open(path, FileAccess::read_write, error);
}

std::string file_failed() { return std::string(kBlockExportFileFailed); }
std::string invalid() { return std::string(kBlockExportInvalid); }

}  // namespace

ExportFile::ExportFile(const std::string& path) : file_(open_existing(path)) {
  int error = 0;
  if (opened() && !platform_file_size(file_.fd(), size_, error)) size_ = 0;
}

ReadResult ExportFile::read(void* out, size_t bytes) {
  // Testing `bytes` against the size first keeps the subtraction from wrapping below zero. In a
  // file of 100 bytes, a read of 2 passes at position 98 and is invalid at 99.
  if (bytes > size_ || position > size_ - bytes) return ReadResult::invalid;
  int error = 0;
  if (!platform_file_read_at(file_.fd(), position, out, bytes, error)) return ReadResult::failed;
  position += bytes;
  return ReadResult::ok;
}

bool ExportFile::write(const void* bytes, size_t count) {
  int error = 0;
  if (!platform_file_write_at(file_.fd(), position, bytes, count, error)) return false;
  position += count;
  // An overwrite inside the file leaves the size alone; only a write past the old end raises it.
  size_ = std::max(size_, position);
  return true;
}

// On success the position is 6 + T, the first record or the end of the file. `description` is
// assigned only after all checks pass.
std::string ExportFile::check_header(std::string* description) {
  if (!opened()) return file_failed();
  if (size_ < kBlockExportHeaderMin) return invalid();
  position = 0;
  char magic[sizeof kBlockExportMagic];
  if (read(magic, sizeof magic) != ReadResult::ok) return file_failed();
  if (std::memcmp(magic, kBlockExportMagic, sizeof magic) != 0) return invalid();
  uint16_t length = 0;
  if (read(&length, sizeof length) != ReadResult::ok) return file_failed();
  if (length > kDescriptionLimit) return invalid();
  std::string text(length, '\0');
  if (read(text.data(), length) != ReadResult::ok) return file_failed();
  if (description) *description = std::move(text);
  return {};
}

std::string rt_blockexp_create(const std::string& path, std::string_view description) {
  // Refused before the file is opened, so an existing file keeps its contents.
  if (description.size() > kDescriptionLimit) return invalid();
  int error = 0;
  int fd = platform_file_open(path, FileAccess::read_write, error);
  if (fd >= 0 && !platform_file_resize(fd, 0, error)) {
    // Closed by hand, as the ScopedFile that owns the descriptor is made only further down.
    platform_file_close(fd);
    return file_failed();
  }
  if (fd < 0) fd = platform_file_create(path, error);
  const ScopedFile file(fd);
  if (fd < 0) return file_failed();
  // A description of 3 bytes gives a header of 9: the magic at 0, the length at 4 and the text at
  // 6.
  std::vector<char> header(kBlockExportHeaderMin + description.size());
  const auto length = uint16_t(description.size());
  std::memcpy(header.data(), kBlockExportMagic, sizeof kBlockExportMagic);
  std::memcpy(header.data() + sizeof kBlockExportMagic, &length, sizeof length);
  if (!description.empty()) std::memcpy(header.data() + kBlockExportHeaderMin, description.data(), description.size());
  if (!platform_file_write_at(fd, 0, header.data(), header.size(), error)) return file_failed();
  return {};
}

std::string rt_blockexp_read_description(const std::string& path, std::string& description) {
  ExportFile file(path);
  return file.check_header(&description);
}

std::string rt_blockexp_list_globals(const std::string& path, std::vector<std::string>& names) {
  ExportFile file(path);
  if (std::string text = file.check_header(); !text.empty()) return text;
  std::string previous;
  while (file.position < file.size()) {
    db_wait_checks();
    uint16_t n = 0;
    ReadResult read = file.read(&n, sizeof n);
    std::vector<uint8_t> bytes;
    // Only bit 15 tells the two kinds apart here. Entries and long values are read merely to step
    // over them, without the checks an import makes.
    if (read == ReadResult::ok && (n & kRecordKindBit) != 0) {
      uint16_t length = 0;
      read = file.read(&length, sizeof length);
      bytes.resize(length);
      if (read == ReadResult::ok) read = file.read(bytes.data(), length);
    } else if (read == ReadResult::ok) {
      bytes.resize(size_t(n) + kBlockRecordNameBytes);
      read = file.read(bytes.data(), bytes.size());
      if (read == ReadResult::ok) {
        const std::string name(reinterpret_cast<const char*>(bytes.data() + 1),
                               std::min<size_t>(bytes[0], kBlockRecordNameBytes - 1));
        // Compares with the record just before, not the whole list: blocks of A, A, B, A give A,
        // B, A.
        if (name != previous) names.push_back(name);
        previous = name;
      }
    }
    if (read == ReadResult::invalid) return invalid();
    if (read == ReadResult::failed) return file_failed();
  }
  return {};
}

}  // namespace kovra
