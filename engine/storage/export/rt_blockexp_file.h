// Inside the block export: an open export file read or written at a position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_io.h"

namespace kovra {

inline constexpr char kBlockExportMagic[4] = {'%', 'G', 'B', 'O'};
inline constexpr uint64_t kBlockExportHeaderMin = 6;  // the magic and T
inline constexpr size_t kDescriptionLimit = 32767;

// invalid: the file ends first, or holds what an export never writes.
enum class ReadResult { ok, invalid, failed };

// An existing export file opened for reading and writing; closed with the object.
class ExportFile {
 public:
  explicit ExportFile(const std::string& path);
  bool opened() const { return file_.fd() >= 0; }
  uint64_t size() const { return size_; }
  uint64_t position = 0;
  // Reads `bytes` bytes at the position and moves past them; a file that ends first is
  // invalid (nothing moves).
  ReadResult read(void* out, size_t bytes);
  // Writes at the position and moves past; false on failure.
  bool write(const void* bytes, size_t count);
  // Checks the header and leaves the position after the description; empty, or the
  // result text. The description is kept when asked for.
  std::string check_header(std::string* description = nullptr);

 private:
  ScopedFile file_;
  uint64_t size_ = 0;
};

}  // namespace kovra
