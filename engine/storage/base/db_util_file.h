// File helpers over plain descriptors, shared by every program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra {

// Creates every missing folder of the path's folder part (up to the last '/'), one level
// at a time, mode 0700. False with the errno value in `error`; ENOTDIR when a part of the
// path exists but is not a folder.
bool util_create_directories(const std::string& path, int& error);

// True when the path names an existing file that is not a folder.
bool util_file_exists(const std::string& path);

bool util_file_size_by_name(const std::string& path, int64_t& size, int& error);
bool util_file_size(int fd, int64_t& size, int& error);
bool util_set_file_size(int fd, int64_t size);

// Reads exactly `bytes` bytes in pieces of at most 1 MB; false on an error or early end.
bool util_read_file(int fd, size_t bytes, void* buffer);
// The same at a file position (the descriptor's offset is not moved). `error` is the
// errno value, or ENODATA when the file ends first.
bool util_read_file_at(int fd, int64_t position, size_t bytes, void* buffer, int& error);
// Writes all `bytes` bytes in pieces of at most 1 MB; false on an error.
bool util_write_file(int fd, size_t bytes, const void* buffer);

// The system's English message for an errno value without trailing CR/LF, or
// "LastError=<code>" when the system has no text for it.
std::string util_error_text(int code);
// Why a file made when missing (O_CREAT) could not be opened: ENOENT is then left only
// for a folder of its path that is not there, which is named; else util_error_text.
std::string util_create_error_text(const std::string& path, int code);

}  // namespace kovra
