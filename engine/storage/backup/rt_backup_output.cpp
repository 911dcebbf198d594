/*
 * Writes a backup into a temporary file and renames it into place at the end. The calls must come
 * in order: create, start_compressor, write for the plain head, write_record up to the one that
 * finishes the stream, write for the trailer, commit. Compressed and plain bytes both pass through
 * write(), which advances the position and the checksum together.
 */
#include "engine/storage/backup/rt_backup_output.h"

#include <utility>
#include <vector>

#include "engine/storage/backup/rt_backup_file.h"
#include "engine/storage/base/db_crc32.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr size_t kOutputBuffer = 16408;
constexpr int kLevel = 6;

}  // namespace

// temp_ is built from the member path_, as the parameter has been moved from; this needs path_ to
// be declared before temp_.
BackupOutput::BackupOutput(std::string path)
    : path_(std::move(path)), temp_(path_ + ".tmp" + std::to_string(platform_process_id())) {}

BackupOutput::~BackupOutput() {
  if (compressing_) deflateEnd(&stream_);
  if (fd_ >= 0) platform_file_close(fd_);
  int error = 0;
  if (!committed_ && !temp_.empty()) platform_file_remove(temp_, error);
}

bool BackupOutput::create() {
  int error = 0;
  platform_file_remove(temp_, error);  // one left by a killed run of a reused process id
  fd_ = platform_file_create(temp_, error);
  if (fd_ < 0) temp_.clear();  // nothing of ours to remove
  return fd_ >= 0;
}

bool BackupOutput::start_compressor() {
  compressing_ = deflateInit(&stream_, kLevel) == Z_OK;
  return compressing_;
}

bool BackupOutput::write(const void* bytes, size_t n) {
  int error = 0;
  if (!platform_file_write_at(fd_, position_, bytes, n, error)) return false;
  position_ += n;
  crc_ = rt_crc32_update(bytes, n, crc_);
  return true;
}

bool BackupOutput::write_record(const uint8_t* record, bool finish) {
  std::vector<uint8_t> out(kOutputBuffer);
  stream_.next_in = const_cast<Bytef*>(record);
  stream_.avail_in = uInt(kBackupBlockRecordSize);
  for (;;) {
    stream_.next_out = out.data();
    stream_.avail_out = uInt(out.size());
    const int status = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) return false;
    const size_t produced = out.size() - stream_.avail_out;
    if (produced > 0 && !write(out.data(), produced)) return false;
    // A full buffer may mean that more output waits, so the loop goes on until deflate leaves room
    // or, when finishing, reports the stream's end. If the buffer was filled exactly, the next
    // round produces nothing and ends here.
    if (finish ? status == Z_STREAM_END : stream_.avail_out != 0) return true;
  }
}

bool BackupOutput::commit() {
  int error = 0;
  // Synced before the rename, so that the final name cannot come to stand for data that never
  // reached the disk.
  if (!platform_file_sync(fd_, error)) return false;
  platform_file_close(fd_);
  fd_ = -1;
  if (!platform_file_rename(temp_, path_, error)) return false;
  // The temporary name is gone from here on, so the destructor has nothing to remove even if the
  // folder sync fails.
  committed_ = true;
  return platform_folder_sync(platform_path_folder(path_), error);
}

}  // namespace kovra
