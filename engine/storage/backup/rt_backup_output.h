// The backup file being written: a temporary file in the path's folder that takes the
// path's name only once it is complete and synced, so a failed backup leaves the file
// already there untouched. Every write is checked and counted into the checksum; block
// records go through a deflate stream at level 6.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra {

class BackupOutput {
 public:
  explicit BackupOutput(std::string path);
  BackupOutput(const BackupOutput&) = delete;
  BackupOutput& operator=(const BackupOutput&) = delete;
  // Unless committed: the stream ended, the temporary file closed and removed.
  ~BackupOutput();

  // Creates the temporary file; false when it cannot be made.
  bool create();
  // Starts the deflate stream; false when zlib cannot.
  bool start_compressor();
  // Plain bytes, into the checksum.
  bool write(const void* bytes, size_t n);
  // One block record through the compressor; `finish` ends the stream (the terminator).
  bool write_record(const uint8_t* record, bool finish);
  uint32_t checksum() const { return crc_; }
  // Syncs and closes the file, renames it over the path and syncs the folder.
  bool commit();

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  uint64_t position_ = 0;
  uint32_t crc_ = 0;
  z_stream stream_{};
  bool compressing_ = false;
  bool committed_ = false;
};

}  // namespace kovra
