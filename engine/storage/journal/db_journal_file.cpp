/*
 * Builds and parses journal file names, reads and writes the header at offset 0, and steps over a
 * file's framed records in either direction. The newest file and the next free name are both found
 * by listing a folder and comparing the numbers parsed from its names. A walk keeps its place in
 * the caller's variable, which moves only once a record has been framed, so repeated calls pass
 * through the file one record at a time.
 */
#include "engine/storage/journal/db_journal_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "engine/storage/base/db_util_time.h"
#include "platform/error_text.h"
#include "platform/file_io.h"
#include "platform/folders.h"

namespace kovra {

namespace {

// Reads `count` decimal digits at `at`; false when any is not a digit.
bool read_digits(const std::string& text, size_t at, size_t count, int64_t& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Compares numbers, date first: as text, sequence 1000 would sort before 999. The tie holds
// references, so `name` must outlive it.
auto order_key(const JournalFileName& name) { return std::tie(name.year, name.month, name.day, name.sequence); }

bool name_field_ok(const char (&field)[kJournalNameField]) {
  return std::memchr(field, '\0', kJournalNameField) != nullptr;
}

// Zeroing first and copying at most 255 bytes leaves a NUL in the field, which name_field_ok asks
// for when the header is read back.
void copy_name(char (&field)[kJournalNameField], const std::string& name) {
  std::memset(field, 0, kJournalNameField);
  std::memcpy(field, name.data(), std::min(name.size(), kJournalNameField - 1));
}

bool read_u32(int fd, uint64_t position, uint32_t& value, int& error) {
  uint8_t bytes[4];
  if (!platform_file_read_at(fd, position, bytes, 4, error)) return false;
  // Put together low byte first, whatever the machine's byte order: the bytes 10 01 00 00 (hex)
  // give 272.
  value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  return true;
}

bool length_ok(uint32_t length) { return length >= kJournalHeaderSize && length <= kJournalRecordLimit; }

}  // namespace

bool db_journal_parse_name(const std::string& name, const std::string& prefix, JournalFileName& parsed) {
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t at = prefix.size();
  // "YYYY-MM-DD." then at least three digits, 18 at most so the number fits
  const size_t digits = name.size() >= at + 11 ? name.size() - at - 11 : 0;
  // With prefix "J", the name "J2024-03-05.012" leaves 15 - 1 - 11 = 3 digits. The minimum also
  // proves that the fixed positions read below lie inside the name. The sequence must run to the
  // name's end, so a suffix such as ".tr" fails in read_digits.
  if (digits < 3 || digits > 18) return false;
  if (name[at + 4] != '-' || name[at + 7] != '-' || name[at + 10] != '.') return false;
  int64_t year, month, day, sequence;
  if (!read_digits(name, at, 4, year) || !read_digits(name, at + 5, 2, month) ||
      !read_digits(name, at + 8, 2, day) || !read_digits(name, at + 11, digits, sequence))
    return false;
  parsed = {int(year), int(month), int(day), sequence};
  return true;
}

std::string db_journal_file_name(const std::string& prefix, const JournalFileName& name) {
  char text[64];
  // The width pads but does not cut: sequence 7 gives "007" and 1000 gives "1000", and
  // db_journal_parse_name takes both back.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d.%03lld", name.year, name.month, name.day,
                static_cast<long long>(name.sequence));
  return prefix + text;
}

std::string db_journal_find_last_file(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  int error = 0;
  if (!platform_folder_files(folder, names, error)) return {};
  std::string newest;
  JournalFileName best;
  for (const std::string& name : names) {
    JournalFileName parsed;
    if (!db_journal_parse_name(name, prefix, parsed)) continue;
    if (newest.empty() || order_key(parsed) > order_key(best)) {
      newest = name;
      best = parsed;
    }
  }
  return newest;
}

std::string db_journal_new_file_name(const std::string& folder, const std::string& prefix, int year,
                                     int month, int day) {
  JournalFileName next{year, month, day, 1};
  std::vector<std::string> names;
  int error = 0;
  if (platform_folder_files(folder, names, error)) {
    for (const std::string& name : names) {
      JournalFileName parsed;
      // The listing's order does not matter: with 001 and 003 present the sequence goes 1, 2, 4 or
      // 1, 4. Gaps are not filled again.
      if (db_journal_parse_name(name, prefix, parsed) && parsed.year == year && parsed.month == month &&
          parsed.day == day && parsed.sequence >= next.sequence)
        next.sequence = parsed.sequence + 1;
    }
  }
  return db_journal_file_name(prefix, next);
}

void db_journal_today(int& year, int& month, int& day) {
  // days since 1970 of the local time, then the civil date of that day
  const int64_t days = util_local_time_ms() / 86400000 - 134774;
  // Counts from 1 March of year 0 instead, so a leap day is the last day of its counted year. For
  // days = 0, z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which comes out as
  // 1970-01-01.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March = 0, and five of them from there take 153 days. Numbers 10 and
  // 11 are January and February, which belong to the next civil year, hence the 1 added to the
  // year below.
  const int64_t mp = (5 * doy + 2) / 153;
  day = int(doy - (153 * mp + 2) / 5 + 1);
  month = int(mp < 10 ? mp + 3 : mp - 9);
  year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

JournalFileHeader db_journal_header_make(const std::string& previous, int64_t journal_id) {
  JournalFileHeader header;
  std::memset(&header, 0, sizeof header);
  header.version = 1;
  copy_name(header.previous, previous);
  // The eight bytes include the literal's NUL, and db_journal_read_header compares all eight.
  std::memcpy(header.signature, kJournalSignature, sizeof kJournalSignature);
  header.journal_id = journal_id;
  return header;
}

std::string db_journal_header_name(const char (&field)[kJournalNameField]) {
  // The bound keeps a field with no NUL from being read past its 256 bytes.
  return std::string(field, strnlen(field, kJournalNameField));
}

std::string db_journal_error_text(int error) {
  switch (error) {
    case jf_short:
      return "not a journal file (shorter than the " + std::to_string(kJournalFileHeaderSize) +
             "-byte journal header)";
    case jf_signature:
      return "not a journal file (its header has no journal signature)";
    case jf_version:
      return "a journal file of a version this system does not read";
    case jf_names:
      return "a damaged journal header (its previous or next file name does not end within its field)";
    case jf_records:
      return "damaged journal records (their lengths do not frame records)";
    case jf_link:
      return "its neighbour in the journal chain names it wrongly (no journal file name, or a file met twice)";
    default:
      return platform_error_text(error);
  }
}

bool db_journal_read_header(int fd, JournalFileHeader& header, int& error) {
  if (!platform_file_read_at(fd, 0, &header, sizeof header, error)) {
    // Here the read met the end of the file too early; any other errno value is passed on as it
    // is.
    if (error == ENODATA) error = jf_short;
    return false;
  }
  // The signature is tested before the version, so a foreign file is reported as no journal file
  // rather than as one of an unknown version.
  if (std::memcmp(header.signature, kJournalSignature, sizeof kJournalSignature) != 0) {
    error = jf_signature;
  } else if (header.version != 1) {
    error = jf_version;
  } else if (!name_field_ok(header.previous) || !name_field_ok(header.next)) {
    error = jf_names;
  } else {
    return true;
  }
  return false;
}

bool db_journal_write_header(int fd, const JournalFileHeader& header, int& error) {
  return platform_file_write_at(fd, 0, &header, sizeof header, error);
}

bool db_journal_write_next(int fd, const std::string& next, int& error) {
  char field[kJournalNameField];
  copy_name(field, next);
  // Writes just the 256 bytes from offset 260, so a journal_id renewed in the file meanwhile is
  // not overwritten.
  return platform_file_write_at(fd, offsetof(JournalFileHeader, next), field, sizeof field, error);
}

bool db_journal_write_journal_id(int fd, int64_t journal_id, int& error) {
  return platform_file_write_at(fd, offsetof(JournalFileHeader, journal_id), &journal_id, sizeof journal_id,
                                error);
}

JournalStep db_journal_record_after(int fd, uint64_t size, uint64_t& position, JournalRecordRef& record,
                                    int& error) {
  // Must come first: the unsigned size - position below would wrap for a position past the end.
  if (position >= size) return JournalStep::end;
  if (position < kJournalFileHeaderSize || size - position < kJournalHeaderSize + 4) return JournalStep::damaged;
  uint32_t length, kind, trailing;
  if (!read_u32(fd, position, length, error) || !read_u32(fd, position + 4, kind, error))
    return JournalStep::failed;
  // The length has to be in range and fit in the file together with its copy before it serves as
  // an offset.
  if (!length_ok(length) || size - position < uint64_t(length) + 4) return JournalStep::damaged;
  if (!read_u32(fd, position + length, trailing, error)) return JournalStep::failed;
  if (trailing != length) return JournalStep::damaged;
  // The outputs change only here, so any other result leaves `position` where it was. A length of
  // 100 at 4096 has its copy at 4196 and moves `position` to 4200.
  record = {position, length, kind};
  position += uint64_t(length) + 4;
  return JournalStep::record;
}

JournalStep db_journal_record_before(int fd, uint64_t& end, JournalRecordRef& record, int& error) {
  // Only an end exactly at the header's edge finishes the walk; one inside the header means the
  // steps did not follow record bounds.
  if (end <= kJournalFileHeaderSize) return end == kJournalFileHeaderSize ? JournalStep::end : JournalStep::damaged;
  if (end - kJournalFileHeaderSize < kJournalHeaderSize + 4) return JournalStep::damaged;
  uint32_t trailing, length, kind;
  if (!read_u32(fd, end - 4, trailing, error)) return JournalStep::failed;
  if (!length_ok(trailing) || end - kJournalFileHeaderSize < uint64_t(trailing) + 4) return JournalStep::damaged;
  // With `end` at 4200 and a trailing length of 100, the record starts at 4096. The check above
  // keeps the start from falling inside the file header.
  const uint64_t start = end - 4 - trailing;
  if (!read_u32(fd, start, length, error) || !read_u32(fd, start + 4, kind, error)) return JournalStep::failed;
  if (length != trailing) return JournalStep::damaged;
  record = {start, length, kind};
  end = start;
  return JournalStep::record;
}

}  // namespace kovra
