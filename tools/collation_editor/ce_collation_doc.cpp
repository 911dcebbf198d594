/*
 * Holds a collation being edited, two case maps and a sort order, and runs the file commands on
 * it. The order is kept as codes by position while the file has weights by code, so load and save
 * convert between them. New, open and close first go through settle_changes, which may itself
 * save. Edits set changed_ and a successful save clears it; questions and error texts go out
 * through the dialogs passed in.
 */
#include "tools/collation_editor/ce_collation_doc.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace kovra {

namespace {

bool is_permutation(const CodeTable& weights) {
  CodeTable sorted = weights;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Any duplicate shows up here: sorted weights 0, 1, 1, 3 fail at index 2.
    if (sorted[i] != i) return false;
  }
  return true;
}

// The codes in the order of their weights, equal weights in code order: the inverse of
// a permutation, and the nearest permutation to any other table.
CodeTable order_of(const CodeTable& weights) {
  CodeTable order;
  std::iota(order.begin(), order.end(), 0);
  // Stability keeps equal weights in the code order set above: weights 2, 0, 0 for codes 0, 1, 2
  // give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](uint8_t a, uint8_t b) { return weights[a] < weights[b]; });
  return order;
}

CodeTable weights_of(const CodeTable& order) {
  CodeTable weights{};
  // The reverse of order_of: the order 1, 2, 0 gives code 0 weight 2, code 1 weight 0 and code 2
  // weight 1.
  for (size_t position = 0; position < order.size(); ++position) weights[order[position]] = uint8_t(position);
  return weights;
}

}  // namespace

void CollationDoc::reset() {
  for (int code = 0; code < 256; ++code) {
    // Only the ASCII letters change case in a new document; every other code, 128 to 255 included,
    // maps to itself.
    upper_[code] = code >= 'a' && code <= 'z' ? uint8_t(code - 'a' + 'A') : uint8_t(code);
    lower_[code] = code >= 'A' && code <= 'Z' ? uint8_t(code - 'A' + 'a') : uint8_t(code);
    order_[code] = uint8_t(code);
  }
  changed_ = false;
  file_name_.clear();
}

bool CollationDoc::load(const std::string& path, std::string& message) {
  // Reading goes into a local copy, so a failed read leaves the tables, the name and the changed
  // state as they were.
  CollationFileTables tables;
  switch (ce_read_collation_file(path, tables)) {
    case CollationFileResult::open_failed:
      message = kOpenToReadFailedText;
      return false;
    case CollationFileResult::transfer_failed:
      message = kReadFailedText;
      return false;
    case CollationFileResult::ok:
      break;
  }
  upper_ = tables.upper;
  lower_ = tables.lower;
  order_ = order_of(tables.weights);
  file_name_ = path;
  // A repaired order differs from the file, so the document counts as changed at once and the user
  // is asked about saving it. The load still succeeds, with the notice in message.
  changed_ = !is_permutation(tables.weights);
  message = changed_ ? kOrderRepairedText : "";
  return true;
}

bool CollationDoc::save(const std::string& path, std::string& message) {
  const CollationFileTables tables{weights_of(order_), upper_, lower_};
  switch (ce_write_collation_file(path, tables)) {
    case CollationFileResult::open_failed:
      message = kOpenToWriteFailedText;
      return false;
    case CollationFileResult::transfer_failed:
      message = kWriteFailedText;
      return false;
    case CollationFileResult::ok:
      break;
  }
  // Reached only after a good write; after a failure the edits still count as unsaved.
  changed_ = false;
  message.clear();
  return true;
}

bool CollationDoc::store_cell(CaseMap map, uint8_t code, CellForm form, const std::string& text) {
  const std::optional<uint8_t> stored = ce_cell_code(text, form);
  // The text holds no code to store, so the cell stays and the document is not marked as changed.
  if (!stored) return false;
  (map == CaseMap::upper ? upper_ : lower_)[code] = *stored;
  changed_ = true;
  return true;
}

void CollationDoc::exchange_positions(uint8_t first, uint8_t second) {
  // Swapping two entries keeps the order a permutation, so every code still gets a weight of its
  // own on saving.
  std::swap(order_[first], order_[second]);
  changed_ = true;
}

uint8_t CollationDoc::shift_up(uint8_t position) {
  // Nothing lies above the first position, so the document stays unchanged. Otherwise the code's
  // new position is returned: 5 gives 4.
  if (position == 0) return position;
  exchange_positions(uint8_t(position - 1), position);
  return uint8_t(position - 1);
}

uint8_t CollationDoc::shift_down(uint8_t position) {
  if (position == 255) return position;
  exchange_positions(position, uint8_t(position + 1));
  return uint8_t(position + 1);
}

bool CollationDoc::save_reporting(const std::string& path, const CollationDialogs& dialogs) {
  std::string message;
  if (save(path, message)) return true;
  dialogs.show_error(message);
  return false;
}

bool CollationDoc::settle_changes(const CollationDialogs& dialogs) {
  if (!changed_) return true;
  switch (dialogs.ask_to_save()) {
    case SaveAnswer::cancel:
      return false;
    case SaveAnswer::no:
      return true;
    case SaveAnswer::yes:
      // Yes settles the changes only when the save works; a failed write or a cancelled file
      // choice gives false, which stops the calling command before edits are lost.
      return command_save(dialogs);
  }
  return false;
}

bool CollationDoc::command_new(const CollationDialogs& dialogs) {
  if (!settle_changes(dialogs)) return false;
  reset();
  return true;
}

bool CollationDoc::command_open(const CollationDialogs& dialogs) {
  // Answering No discards nothing yet: the edits stay until a load succeeds, so cancelling the
  // file choice keeps them.
  if (!settle_changes(dialogs)) return false;
  const std::optional<std::string> path = dialogs.choose_file_to_open();
  if (!path) return false;
  std::string message;
  if (!load(*path, message)) {
    dialogs.show_error(message);
    return false;
  }
  if (!message.empty()) dialogs.show_notice(message);
  return true;
}

bool CollationDoc::command_save(const CollationDialogs& dialogs) {
  // A new document has no name because reset() clears it, so its first save asks for one.
  if (file_name_.empty()) return command_save_as(dialogs);
  return save_reporting(file_name_, dialogs);
}

bool CollationDoc::command_save_as(const CollationDialogs& dialogs) {
  const std::optional<std::string> path = dialogs.choose_file_to_save();
  if (!path || !save_reporting(*path, dialogs)) return false;
  // Taken over only after the write worked, so a failed save leaves the old name in use for the
  // next plain save.
  file_name_ = *path;
  return true;
}

bool CollationDoc::command_close(const CollationDialogs& dialogs) { return settle_changes(dialogs); }

}  // namespace kovra
