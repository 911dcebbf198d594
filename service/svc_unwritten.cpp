/*
 * Builds the loss text from two sources: the journal's own figures, then one pass over the buffer
 * pool's descriptors that tallies changed blocks by database index. The parts are joined with ";
 * ", so an empty result means that neither source had anything to report. The scan takes no lock
 * itself and relies on the pool standing still meanwhile.
 */
#include "service/svc_unwritten.h"

#include <vector>

#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/journal/db_journal.h"

namespace kovra {

namespace {

void add(std::string& text, const std::string& part) {
  if (!part.empty()) text += (text.empty() ? "" : "; ") + part;
}

std::string journal_part() {
  const JournalUnwritten left = db_journal_unwritten();
  if (left.records == 0) return "";
  return std::to_string(left.records) + " journal records (" + std::to_string(left.bytes) +
         " bytes) not written to the journal file";
}

// Changed blocks of the pool, by database.
std::vector<int64_t> changed_blocks(int databases) {
  std::vector<int64_t> counts(size_t(databases), 0);
  BufferPool& pool = db_buf_pool_open();
  for (int32_t i = 0; i < pool.count; ++i) {
    const BufferDescriptor& d = pool.descriptors[i];
    if (d.dirty != buf_clean && d.state == buf_valid && d.database >= 0 && d.database < databases)
      ++counts[size_t(d.database)];
  }
  return counts;
}

}  // namespace

std::string svc_unwritten_text() {
  std::string text;
  try {
    add(text, journal_part());
    const int databases = db_config_database_count();
    const std::vector<int64_t> counts = changed_blocks(databases);
    for (int i = 0; i < databases; ++i) {
      const DatabaseEntry* entry = db_config_entry(i);
      if (counts[size_t(i)] == 0 || entry->auto_create) continue;
      add(text, std::to_string(counts[size_t(i)]) + " changed blocks of database " + entry->name +
                    " not written to its data files");
    }
  } catch (const std::exception&) {
    // Parts gathered before the exception stay in front, and these words keep the text from being
    // empty, which would read as nothing lost.
    add(text, "what was left unwritten could not be read");
  }
  return text;
}

}  // namespace kovra
