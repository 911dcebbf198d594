// The collation editor's document: the two case maps, the sort list, the changed flag
// and the current file name, with every command of the editor. It knows no toolkit: the
// window hands it the dialogs as functions (CollationDialogs).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tools/collation_editor/ce_collation_cells.h"
#include "tools/collation_editor/ce_collation_file.h"

namespace kovra {

inline constexpr const char* kCollationEditorCaption = "Kovra Collation Editor";
inline constexpr const char* kAskToSaveText = "Current collation data has been changed. Save changes?";
inline constexpr const char* kOpenToReadFailedText = "Failed to open file to read.";
inline constexpr const char* kReadFailedText = "Failed to read from collation file.";
inline constexpr const char* kOpenToWriteFailedText = "Failed to open file to write.";
inline constexpr const char* kWriteFailedText = "Failed to write to file.";
inline constexpr const char* kOrderRepairedText =
    "The sort order in this file is not a permutation of the 256 codes; it was repaired. Save to keep the repair.";

enum class SaveAnswer { yes, no, cancel };
enum class CaseMap { upper, lower };

// What the document asks of the user. `ask_to_save` shows kAskToSaveText with Yes, No
// and Cancel; the file choosers give nothing when cancelled; `show_error` and
// `show_notice` show a message with an OK button.
struct CollationDialogs {
  std::function<SaveAnswer()> ask_to_save;
  std::function<std::optional<std::string>()> choose_file_to_open;
  std::function<std::optional<std::string>()> choose_file_to_save;
  std::function<void(const std::string&)> show_error;
  std::function<void(const std::string&)> show_notice;
};

class CollationDoc {
 public:
  CollationDoc() { reset(); }

  const CodeTable& upper() const { return upper_; }
  const CodeTable& lower() const { return lower_; }
  const CodeTable& case_map(CaseMap map) const { return map == CaseMap::upper ? upper_ : lower_; }
  // The code at each sort position.
  const CodeTable& order() const { return order_; }
  bool changed() const { return changed_; }
  const std::string& file_name() const { return file_name_; }

  // The start tables: a to z upper-case to A to Z and back, every other code unchanged,
  // the codes in their own order. Clears the changed flag and the file name.
  void reset();

  // Reads a file; on success it is the document, the current file name and unchanged,
  // or changed with kOrderRepairedText given back when its weights were not a
  // permutation. On failure the document stays as it was and the message is given back.
  bool load(const std::string& path, std::string& message);
  // Writes the document to `path`; on success clears the changed flag. The current file
  // name is left to the caller.
  bool save(const std::string& path, std::string& message);

  // Stores an edited cell of a case map (entry `code`) when its text stores anything
  // (ce_cell_code), and sets the changed flag; false when nothing was stored.
  bool store_cell(CaseMap map, uint8_t code, CellForm form, const std::string& text);

  // Exchanges the codes at two sort positions and sets the changed flag.
  void exchange_positions(uint8_t first, uint8_t second);
  // Moves the code at a sort position one place up or down and gives its new position;
  // on the first (last) position nothing changes and the position is given back.
  uint8_t shift_up(uint8_t position);
  uint8_t shift_down(uint8_t position);

  // The commands with their ask-to-save flow. Each gives false when it was abandoned
  // (a cancel, a cancelled dialog or a failed load or save).
  bool command_new(const CollationDialogs& dialogs);
  bool command_open(const CollationDialogs& dialogs);
  bool command_save(const CollationDialogs& dialogs);
  bool command_save_as(const CollationDialogs& dialogs);
  // Exit and closing the window: true when the program may end (with exit code 0).
  bool command_close(const CollationDialogs& dialogs);

 private:
  // Asks to save while the changed flag is set; false when the operation is abandoned.
  bool settle_changes(const CollationDialogs& dialogs);
  bool save_reporting(const std::string& path, const CollationDialogs& dialogs);

  CodeTable upper_{};
  CodeTable lower_{};
  CodeTable order_{};
  bool changed_ = false;
  std::string file_name_;
};

}  // namespace kovra
