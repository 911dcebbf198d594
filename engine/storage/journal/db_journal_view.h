// The journal view: one journal file this process opened to read back ($VIEW's JRNL
// area), read-only and close-on-exec, until it is closed or the process ends. Every
// length and position read from the file is checked before it is used; nothing is read
// past the record asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/rt_var.h"

namespace kovra {

// JRNL 4: a journal file (db_journal_check_file) named by fewer than 260 bytes.
bool db_journal_view_check_file(std::string_view path);

// JRNL 6: closes the view, then opens the file: it must be larger than its header, carry
// a journal header and hold a framed record. "4096,<start of the last record>" (of a
// torn tail, the last record a forward walk frames), or "," (the view stays closed).
std::string db_journal_view_open(const std::string& path);
// JRNL 7.
void db_journal_view_close();

struct JournalViewHeader {
  int32_t version = 0;
  std::string previous;
  std::string next;
  int64_t journal_id = 0;
};
// JRNL 8: the view's header; false when no view is open or its header is no longer a
// journal header.
bool db_journal_view_header(JournalViewHeader& header);

// One record read back, its fields in the order $VIEW numbers them from 1: the kind, the
// process id, the transaction id (an int64), then by kind: 2, 6, 16, 17 the int32 body;
// 4 and 12 the reference, the old and the new value; 5, 7, 11 the reference and the
// value; 10 the reference; 13 the reference, the bit position, the old and the new bit;
// 15 the backup kind, its date text and its id. Kind 3 has no fields. The reference is a
// global RefRecord value; every value lives on the StringStack.
struct JournalViewRecord {
  std::vector<const Value*> fields;
  std::string previous;  // the previous record's start, empty at the first record
  std::string next;      // the next record's start, empty at the last
};
// JRNL 9: the record that starts at `position`. False, nothing filled, when no view is
// open, the position is not where a framed record starts after another framed record
// (or the header), the record runs past the end of the file, or its fields do not fit
// its length (a value over 32767 bytes included).
bool db_journal_view_record(int64_t position, JournalViewRecord& record);

}  // namespace kovra
