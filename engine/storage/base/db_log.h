// The instance's log file: one line per write, under the log mutex, switched to the
// .bak file when it grows past LogFileChunk.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

// Take and release the log mutex (flock on the log path + ".lock"). Waits in steps of
// 100 ms with the safe-point and Ctrl-C checks; a Ctrl-C raises INTERRUPT without the
// mutex held. A lock that cannot be made throws message 2 (reported on standard error).
void log_lock();
void log_unlock();

// The way to log: formats with printf rules (internal formats only: outside text goes
// in as an argument), appends it as a log line (log_line_form) and returns the text,
// for fatal texts that are then thrown. Failures throw message 3 or 6 (reported on
// standard error).
std::string log_write_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A log line as it is written: "<time stamp>: <text>" and CR LF.
std::string log_line_form(std::string_view text);
// Appends a text exactly as given, for the few lines without a time stamp.
void log_write_text(std::string_view text);
// Formats with printf rules and appends the result as it is.
void log_write(const char* format, ...) __attribute__((format(printf, 1, 2)));

// At a program's start: tells standard error when no line can be written to the log at
// `path` (its folder missing, say), as every log line would then be lost. The file is
// made when it can be; nothing is written to it.
void log_report_unwritable(const std::string& path);

// Text read from outside (a settings file) as it goes into a log line: bytes below 32,
// 127 and above, and the backslash, as \xNN, so a line never carries raw control bytes.
std::string log_escaped(std::string_view text);

// $VIEW's way of moving the log, under the log mutex: a relative path resolved against
// the installation folder. False, the log where it was, for an empty path, one holding
// a NUL byte, or one of more than 250 bytes.
bool log_set_file_name(std::string_view path);
// $VIEW's way of changing LogFileChunk, under the log mutex: only a size above 1024
// bytes is stored.
inline constexpr uint32_t kLogChunkFloor = 1024;
void log_set_file_chunk(uint32_t bytes);

}  // namespace kovra
