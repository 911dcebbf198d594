/*
 * Reads an export file record by record and stores its nodes through the ordinary global node
 * layer, so the blocks are not copied back as blocks. Each round of the loop reads a block record,
 * has rt_blockexp_check_record split it into nodes, reads the long values it calls for, and only
 * then stores anything. The record's name and inline values point into the `bytes` buffer, which
 * must stay untouched until store_record returns.
 */
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/storage/btree/db_gbl_node.h"
#include "engine/storage/export/rt_blockexp.h"
#include "engine/storage/export/rt_blockexp_file.h"
#include "engine/storage/export/rt_blockexp_record.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

namespace {

constexpr int kLineNoNamespace = 492;
// The checks of a global's database, with the lines of the import's errors.
constexpr GlobalLines kImportLines{720, 727, 731, 775, kBlockExportModule, false};

// A long value record that follows a block record: its bytes as a new string.
ReadResult read_long_value(ExportFile& file, const Value*& value) {
  uint16_t head[2] = {0, 0};
  if (const ReadResult r = file.read(head, sizeof head); r != ReadResult::ok) return r;
  // The smallest length taken is 2049, because a string of 2048 bytes still fits in an entry and
  // would not have been exported as a long value.
  if (head[0] != kLongValueRecordMark || head[1] < kLongValueMin || head[1] > kLongValueMax)
    return ReadResult::invalid;
  Value* v = rt_var_alloc_string(head[1]);
  value = v;
  return file.read(rt_var_string_bytes(v), head[1]);
}

// Stores the record's nodes, the long values in node order.
void store_record(const ExportRecord& record, const std::vector<const Value*>& long_values, const Value* nspace) {
  const StringStackMark mark;
  RefRecord& global = *rt_var_ref(rt_var_push_ref());
  global.ref_kind = rk_global;
  global.nspace = nspace;
  global.name = rt_var_push_bytes(record.name.size(), record.name.data());
  global.count = 0;
  // One lookup serves the whole record, since all its nodes belong to the one global it names.
  const GlobalPlace place = db_gbl_node_place_in(global, db_gbl_node_database(global), kImportLines, true);
  size_t next_long = 0;
  for (const ExportNode& node : record.nodes) {
    // Drops each node's reference before the next, so a block with many nodes does not pile them
    // up on the StringStack.
    const StringStackMark node_mark;
    RefRecord& ref = *rt_var_ref(rt_gbl_key_make_ref(record.keys.data() + node.key_offset, node.count));
    ref.ref_kind = rk_global;
    ref.nspace = global.nspace;
    ref.name = global.name;
    // Nodes without an inline value take the long values in turn: for nodes inline, long, long,
    // the last two get long_values[0] and long_values[1]. The check counted the same nodes, so the
    // index stays in range.
    const Value* value = node.value ? rt_var_at(node.value) : long_values[next_long++];
    db_gbl_node_set(ref, place, value);
  }
}

}  // namespace

std::string rt_blockexp_import(const std::string& path, const Value* nspace) {
  ExportFile file(path);
  if (std::string text = file.check_header(); !text.empty()) return text;
  if (db_config_namespace_index(nspace) < 0) rt_raise_mcode(26, ek_namespace, kBlockExportModule, kLineNoNamespace);
  std::vector<uint8_t> bytes;
  ExportRecord record;
  std::vector<const Value*> long_values;
  while (file.position < file.size()) {
    db_wait_checks();
    // Spans the whole round, because the long value strings read below must live until
    // store_record has used them.
    const StringStackMark mark;
    uint16_t n = 0;
    ReadResult read = file.read(&n, sizeof n);
    // A long value record where a block record belongs has bit 15 set: n is too large.
    if (read == ReadResult::ok && (n < 1 || n > kBlockRecordMaxEntries)) read = ReadResult::invalid;
    if (read == ReadResult::ok) {
      bytes.resize(size_t(n) + kBlockRecordNameBytes);
      read = file.read(bytes.data(), bytes.size());
    }
    if (read == ReadResult::ok && !rt_blockexp_check_record(bytes.data(), n, record)) read = ReadResult::invalid;
    // After a failed read `record` may still describe the previous block; the loop below tests
    // `read` first, so nothing is read for it.
    long_values.assign(size_t(record.long_values), nullptr);
    for (size_t k = 0; read == ReadResult::ok && k < long_values.size(); ++k)
      read = read_long_value(file, long_values[k]);
    if (read == ReadResult::invalid) return std::string(kBlockExportInvalid);
    if (read == ReadResult::failed) return std::string(kBlockExportFileFailed);
    store_record(record, long_values, nspace);
  }
  return {};
}

}  // namespace kovra
