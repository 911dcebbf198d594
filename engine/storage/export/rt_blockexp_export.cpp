/*
 * Copies one global from the cache to the end of an export file. The public call checks the file
 * header and the namespace, maps the global to its database, then walks down from the root to the
 * data blocks, whose bytes go out as stored, each block followed by its long values. A failed file
 * write travels up the recursion as false and becomes the result text, while database errors are
 * raised. Records written before a failure stay in the file.
 */
#include "engine/core/rt_error.h"
#include "engine/storage/btree/db_gbl_node.h"
#include "engine/storage/btree/db_gbl_tree_block.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/export/rt_blockexp.h"
#include "engine/storage/export/rt_blockexp_file.h"
#include "engine/storage/export/rt_blockexp_record.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

namespace {

constexpr int kLineNoNamespace = 250;
constexpr int kLineNoDatabase = 256;
constexpr int kLineNoLongValue = 334;
constexpr int kLineBlockType = 385;
constexpr int kLineTooDeep = 390;

// The data block's record: its used count, header name and entries (bytes 6 on), then
// a long value record for each entry that holds a long value.
bool write_data_block(ExportFile& file, int32_t database, const uint8_t* page) {
  const size_t used = tree_used(page);
  // One write covers the whole block record, because the page holds the used count, the name and
  // the entries side by side: a used count of 100 gives 100 + 2 + 32 = 134 bytes.
  if (!file.write(page + 6, used + 2 + kBlockRecordNameBytes)) return false;
  TreeCursor c;
  for (bool more = tree_cursor_first(c, page); more; more = tree_cursor_next(c)) {
    if (!tree_is_long_ref(c.entry.value)) continue;
    const StringStackMark mark;
    const Value* value = db_gbl_tree_read_value(database, c.entry.value);
    if (!value || !rt_var_is_string(value)) rt_raise_kind(ek_database, kBlockExportModule, kLineNoLongValue);
    const uint16_t head[2] = {kLongValueRecordMark, uint16_t(rt_var_string_length(value))};
    if (!file.write(head, sizeof head) || !file.write(rt_var_string_bytes(value), head[1])) return false;
  }
  return true;
}

// Writes the subtree of the block in key order; false when the file fails.
bool export_block(ExportFile& file, int32_t database, uint64_t block, int depth) {
  // Bounds the recursion, so a damaged tree whose pointers form a cycle ends in an error.
  if (depth >= kGblTreeMaxDepth) rt_raise_kind(ek_database, kBlockExportModule, kLineTooDeep);
  db_wait_checks();
  BlockRef ref{database, block, nullptr};
  const BlockRefGuard guard(ref);
  db_buf_ref_fetch(ref);
  const uint8_t* page = ref.page;
  const uint16_t type = db_block_type(page);
  if (type != blk_pointer && type != blk_data) rt_raise_kind(ek_database, kBlockExportModule, kLineBlockType);
  // An empty data block gets no record, since the import refuses an n of 0.
  if (tree_used(page) == 0) return true;
  if (type == blk_data) return write_data_block(file, database, page);
  TreeCursor c;
  for (bool more = tree_cursor_first(c, page); more; more = tree_cursor_next(c))
    if (c.entry.child != 0 && !export_block(file, database, c.entry.child, depth + 1)) return false;
  // The rightmost child is kept apart from the entries and must be visited after them to keep key
  // order.
  const uint64_t rightmost = tree_rightmost_child(page);
  return rightmost == 0 || export_block(file, database, rightmost, depth + 1);
}

}  // namespace

std::string rt_blockexp_export_global(const std::string& path, const Value* nspace, std::string_view global) {
  ExportFile file(path);
  if (std::string text = file.check_header(); !text.empty()) return text;
  if (db_config_namespace_index(nspace) < 0) rt_raise_mcode(26, ek_namespace, kBlockExportModule, kLineNoNamespace);
  const StringStackMark mark;
  RefRecord& ref = *rt_var_ref(rt_var_push_ref());
  ref.ref_kind = rk_global;
  ref.nspace = nspace;
  ref.name = rt_var_push_bytes(global.size(), global.data());
  ref.count = 0;
  const int32_t database = db_gbl_node_database(ref);
  if (database < 0) rt_raise_mcode(26, ek_namespace, kBlockExportModule, kLineNoDatabase);

  // Entered before the root is looked up, so the root and the blocks below it belong to one state
  // of the tree.
  const CacheSection section(kGblTreePages);
  uint64_t root = 0;
  if (!db_gds_find_root(global, database, &root, false)) return {};
  // check_header left the position just after the description; writing there would overwrite the
  // records of earlier exports.
  file.position = file.size();
  if (!export_block(file, database, root, 0)) return std::string(kBlockExportFileFailed);
  return {};
}

}  // namespace kovra
