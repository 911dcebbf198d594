// The collation editor's document without a window: its file, the sort list and its
// moves, the cell rules and the ask-to-save flows through scripted dialogs.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/support/file_faults.h"
#include "tests/support/test_installation.h"
#include "tools/collation_editor/ce_collation_doc.h"

namespace kovra::test {
namespace {

// Creates the folder on each call, so a test can use it whichever test ran first. The error goes
// unchecked here: without the folder, the file checks that follow would fail. The result ends in a
// slash, and callers append a bare file name.
std::string cdoc_folder() {
  const std::string folder = test_installation().home + "collations/";
  int error = 0;
  platform_file_make_folders(folder, error);
  return folder;
}

// 768 bytes: the weights, then both maps, each from a function of the code.
std::string cdoc_file_bytes(const std::function<uint8_t(int)>& weight, const std::function<uint8_t(int)>& upper,
                            const std::function<uint8_t(int)>& lower) {
  std::string bytes;
  // The order of this list is the layout of the file: weights at offset 0, the upper map at 256,
  // the lower map at 512. Pointers are used because an initializer list cannot hold references.
  for (const auto* table : {&weight, &upper, &lower}) {
    for (int c = 0; c < 256; ++c) bytes += char((*table)(c));
  }
  return bytes;
}

// A file every table of which is different from the start tables.
std::string cdoc_sample_bytes() {
  // The weights run backwards, so code 0 weighs 255 and code 255 weighs 0. No weight occurs twice,
  // so loading this file calls for no repair. The lower map wraps at its end: code 255 maps to 0.
  return cdoc_file_bytes([](int c) { return uint8_t(255 - c); }, [](int c) { return uint8_t(c ^ 0x20); },
                         [](int c) { return uint8_t(c + 1); });
}

// A file shorter than 256 bytes gives a shorter string, so the comparison in the caller fails
// instead of substr throwing.
std::string cdoc_weights_of(const std::string& path) { return read_file(path).substr(0, 256); }

// Weights of the codes in their own order, with `changes` made.
std::string cdoc_weights(const std::vector<std::pair<int, int>>& changes) {
  // A change is a pair of code and weight, not an exchange: swapping two codes takes two pairs.
  // The single change {1, 0} leaves codes 0 and 1 both with weight 0 and no code with weight 1,
  // which is how the tests build a broken order.
  std::string weights(256, '\0');
  for (int c = 0; c < 256; ++c) weights[c] = char(c);
  for (const auto& [code, weight] : changes) weights[code] = char(weight);
  return weights;
}

TEST(CollationDocTest, NewGivesTheStartTables) {
  CollationDoc doc;
  // Makes the document differ from a new one first, so that reset has something to undo.
  doc.exchange_positions(1, 2);
  doc.reset();
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(doc.order()[c], c);
    // Only the ASCII letters are mapped, 32 apart: 'a' is 97 and goes to 65. Codes above 127 map
    // to themselves, accented letters included.
    const bool small = c >= 'a' && c <= 'z', capital = c >= 'A' && c <= 'Z';
    EXPECT_EQ(doc.upper()[c], small ? c - 32 : c) << c;
    EXPECT_EQ(doc.lower()[c], capital ? c + 32 : c) << c;
  }
  EXPECT_FALSE(doc.changed());
  EXPECT_EQ(doc.file_name(), "");
}

// Loading files of several sizes and kinds, after a document that holds other tables.
TEST(CollationDocTest, LoadTable) {
  // A load that repairs the order still succeeds, so `loads` is true while `message` is not empty.
  // The two have to be checked separately.
  struct LoadCase {
    const char* name;
    std::string bytes;
    bool loads;
    std::string message;
    std::string saved;  // what a save writes after it (loaded files only)
  };
  const std::string sample = cdoc_sample_bytes();
  std::string twice = cdoc_weights({{1, 0}}) + sample.substr(256);
  // What the repair of `twice` must give: codes 0 and 1 tie at weight 0, the tie is broken in code
  // order, and numbering the rows again yields weights equal to the codes. The maps are kept as
  // they were read.
  std::string repaired = cdoc_weights({}) + sample.substr(256);
  const std::vector<LoadCase> cases = {
      {"768 bytes", sample, true, "", sample},
      {"769 bytes: the last is ignored", sample + "X", true, "", sample},
      {"767 bytes", sample.substr(0, 767), false, kReadFailedText, ""},
      {"100 bytes", sample.substr(0, 100), false, kReadFailedText, ""},
      {"weights 0 twice", twice, true, kOrderRepairedText, repaired},
  };
  const std::string earlier = cdoc_folder() + "earlier.n";
  const std::string loaded = cdoc_folder() + "loaded.n";
  const std::string resaved = cdoc_folder() + "resaved.n";
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The constant maps 7 and 9 occur neither in the sample nor in the start tables, so a failed
    // load that touched or reset a map would show.
    write_home_file("collations/earlier.n", cdoc_file_bytes([](int x) { return uint8_t(x); }, [](int) { return 7; },
                                                            [](int) { return 9; }));
    write_home_file("collations/loaded.n", c.bytes);
    CollationDoc doc;
    std::string message;
    ASSERT_TRUE(doc.load(earlier, message));
    // A copy of the whole document, taken before the second load, to compare with after a failure.
    const CollationDoc before = doc;
    EXPECT_EQ(doc.load(loaded, message), c.loads);
    EXPECT_EQ(message, c.message);
    // A failed load is all or nothing: the tables and the name of the earlier file both stay, so a
    // later save still goes to that file.
    if (!c.loads) {
      EXPECT_EQ(doc.upper(), before.upper());
      EXPECT_EQ(doc.lower(), before.lower());
      EXPECT_EQ(doc.order(), before.order());
      EXPECT_EQ(doc.file_name(), earlier);
      continue;
    }
    EXPECT_EQ(doc.file_name(), loaded);
    EXPECT_EQ(doc.changed(), !c.message.empty()) << "a repaired order waits to be saved";
    // Saving under another name shows what the document really holds: the 769-byte file comes back
    // as 768 bytes, and the repaired one with its new weights.
    ASSERT_TRUE(doc.save(resaved, message)) << message;
    EXPECT_EQ(read_file(resaved), c.saved);
    EXPECT_FALSE(doc.changed());
  }
  // The repaired list: the codes in the order of their weights, equal weights in code order.
  write_home_file("collations/loaded.n", twice);
  CollationDoc doc;
  std::string message;
  ASSERT_TRUE(doc.load(loaded, message));
  for (int p = 0; p < 256; ++p) EXPECT_EQ(doc.order()[p], p);
  // A file that is not there.
  EXPECT_FALSE(doc.load(cdoc_folder() + "missing.n", message));
  // A file that cannot be opened has its own message, distinct from the one for a file that is too
  // short.
  EXPECT_EQ(message, kOpenToReadFailedText);
}

// Moves in the sort list and the weights a save writes for them.
TEST(CollationDocTest, SortListMovesTable) {
  struct MoveCase {
    const char* name;
    std::function<void(CollationDoc&)> moves;
    std::string weights;
    bool changed;
  };
  // Moving code 97 up to row 65 pushes the codes 65 to 96 down one row each: 65 gets weight 66, 96
  // gets 97, and 97 gets 65. Codes from 98 on keep their weights.
  std::vector<std::pair<int, int>> a_first;
  for (int c = 65; c <= 96; ++c) a_first.push_back({c, c + 1});
  a_first.push_back({97, 65});
  // Shift Down and back restores the order and still counts as a change, because changed() records
  // that a move was made and does not compare tables. A shift beyond either end of the list
  // returns the same row and is no change.
  const std::vector<MoveCase> cases = {
      {"positions 65 and 97 exchanged", [](CollationDoc& d) { d.exchange_positions(65, 97); },
       cdoc_weights({{97, 65}, {65, 97}}), true},
      {"32 Shift Ups from the row of a",
       [](CollationDoc& d) {
         // shift_up returns the row where the code now stands, and that row must go into the next
         // call. 32 steps lead from 97 to 65.
         uint8_t position = 97;
         for (int i = 0; i < 32; ++i) position = d.shift_up(position);
         EXPECT_EQ(position, 65);
       },
       cdoc_weights(a_first), true},
      {"Shift Down and back", [](CollationDoc& d) { EXPECT_EQ(d.shift_up(d.shift_down(10)), 10); }, cdoc_weights({}), true},
      {"Shift Up on the first row", [](CollationDoc& d) { EXPECT_EQ(d.shift_up(0), 0); }, cdoc_weights({}), false},
      {"Shift Down on the last row", [](CollationDoc& d) { EXPECT_EQ(d.shift_down(255), 255); }, cdoc_weights({}), false},
  };
  const std::string path = cdoc_folder() + "moved.n";
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    CollationDoc doc;
    c.moves(doc);
    // Read before the save below, since a successful save clears the flag.
    EXPECT_EQ(doc.changed(), c.changed);
    std::string message;
    ASSERT_TRUE(doc.save(path, message)) << message;
    EXPECT_EQ(cdoc_weights_of(path), c.weights);
  }
}

TEST(CollationDocTest, CellRulesTable) {
  struct CellCase {
    CaseMap map;
    uint8_t code;
    CellForm form;
    const char* text;
    int stored;  // -1: nothing changes
  };
  // Numbers keep their low byte: 300 - 256 = 44, -1 becomes 255, and 0x1FF is 511 - 256 = 255.
  // Text that is not wholly a number stores 0, so "6x" is not 6, and hex needs its 0x prefix. A
  // symbol cell takes the first character, but refuses empty text and characters that have no
  // ISO-8859-1 code.
  const std::vector<CellCase> cases = {
      {CaseMap::upper, 97, CellForm::dec, "300", 44},
      {CaseMap::upper, 97, CellForm::dec, "-1", 255},
      {CaseMap::lower, 65, CellForm::dec, "66", 66},
      {CaseMap::lower, 65, CellForm::dec, "6x", 0},
      {CaseMap::lower, 65, CellForm::dec, "", 0},
      {CaseMap::upper, 97, CellForm::hex, "41", 0},
      {CaseMap::upper, 97, CellForm::hex, "0x41", 65},
      {CaseMap::upper, 97, CellForm::hex, "0x1FF", 255},
      {CaseMap::upper, 97, CellForm::hex, "0x", 0},
      {CaseMap::upper, 97, CellForm::symbol, "b", 98},
      {CaseMap::upper, 97, CellForm::symbol, "bc", 98},
      {CaseMap::lower, 0xC9, CellForm::symbol, "\xC3\xA9", 0xE9},  // é through ISO-8859-1
      {CaseMap::upper, 97, CellForm::symbol, "", -1},
      {CaseMap::upper, 97, CellForm::symbol, "\xE2\x82\xAC", -1},  // € is outside ISO-8859-1
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in form " + std::to_string(int(c.form)));
    CollationDoc doc;
    // Copies rather than references, so the store below cannot alter what it is compared with.
    const CodeTable before = doc.case_map(c.map);
    const CaseMap other = c.map == CaseMap::upper ? CaseMap::lower : CaseMap::upper;
    const CodeTable other_before = doc.case_map(other);
    EXPECT_EQ(doc.store_cell(c.map, c.code, c.form, c.text), c.stored >= 0);
    CodeTable expected = before;
    if (c.stored >= 0) expected[c.code] = uint8_t(c.stored);
    EXPECT_EQ(doc.case_map(c.map), expected);
    EXPECT_EQ(doc.case_map(other), other_before);
    // A stored value counts as a change even when it equals the old one: "0x41" puts 65 into the
    // upper map at 97, where 65 already stood.
    EXPECT_EQ(doc.changed(), c.stored >= 0);
  }
}

TEST(CollationDocTest, CellTextsTable) {
  struct TextCase {
    uint8_t code;
    CellForm form;
    const char* text;
  };
  // The symbol rows sit on the edges of the control ranges: 31 and 127 to 159 show nothing, while
  // 32 and 160 are the first codes shown after each range. Symbols come out as UTF-8, so 0xE9
  // gives two bytes.
  const std::vector<TextCase> cases = {
      {97, CellForm::symbol, "a"},   {97, CellForm::dec, "97"},  {97, CellForm::hex, "0x61"},
      {44, CellForm::symbol, ","},   {255, CellForm::hex, "0xFF"}, {0xE9, CellForm::symbol, "\xC3\xA9"},
      {32, CellForm::symbol, " "},   {0, CellForm::symbol, ""},  {31, CellForm::symbol, ""},
      {127, CellForm::symbol, ""},   {159, CellForm::symbol, ""}, {160, CellForm::symbol, "\xC2\xA0"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(ce_cell_text(c.code, c.form), c.text) << int(c.code);
}

// Dialogs that answer from a script and note what was shown.
struct CdocScript {
  // Used up from the front, one for each question. Asking with none queued is undefined behaviour,
  // because front() needs an element.
  std::deque<SaveAnswer> answers;
  // Left empty, this and open_choice stand for a dialog the user cancelled.
  std::optional<std::string> save_choice;
  std::optional<std::string> open_choice;
  int questions = 0;
  int save_dialogs = 0;
  std::vector<std::string> errors;
  std::vector<std::string> notices;

  // The callbacks hold a pointer to this script, so it must outlive the dialogs it returns. They
  // read the choices when they run, which lets a test change a choice between two commands.
  CollationDialogs dialogs() {
    CollationDialogs d;
    d.ask_to_save = [this] {
      ++questions;
      const SaveAnswer answer = answers.front();
      answers.pop_front();
      return answer;
    };
    d.choose_file_to_save = [this] {
      ++save_dialogs;
      return save_choice;
    };
    d.choose_file_to_open = [this] { return open_choice; };
    d.show_error = [this](const std::string& text) { errors.push_back(text); };
    d.show_notice = [this](const std::string& text) { notices.push_back(text); };
    return d;
  }
};

TEST(CollationDocTest, AskToSaveFlowsTable) {
  struct FlowCase {
    const char* name;
    // A member pointer lets New and Exit share one loop, and lets the checks below ask which of
    // the two ran.
    bool (CollationDoc::*command)(const CollationDialogs&);
    SaveAnswer answer;
    bool goes_on;
    bool written;
  };
  const std::vector<FlowCase> cases = {
      {"New, Cancel", &CollationDoc::command_new, SaveAnswer::cancel, false, false},
      {"New, No", &CollationDoc::command_new, SaveAnswer::no, true, false},
      {"New, Yes without a name", &CollationDoc::command_new, SaveAnswer::yes, true, true},
      {"Exit, Cancel", &CollationDoc::command_close, SaveAnswer::cancel, false, false},
      {"Exit, No", &CollationDoc::command_close, SaveAnswer::no, true, false},
      {"Exit, Yes without a name", &CollationDoc::command_close, SaveAnswer::yes, true, true},
  };
  const std::string path = cdoc_folder() + "asked.n";
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    int error = 0;
    // Removes the file a previous case wrote, so that finding it afterwards proves this case wrote
    // it. The error is ignored, as there may be nothing to remove.
    platform_file_remove(path, error);
    CollationDoc doc;
    doc.exchange_positions(1, 2);
    CdocScript script;
    script.answers = {c.answer};
    script.save_choice = path;
    EXPECT_EQ((doc.*c.command)(script.dialogs()), c.goes_on);
    EXPECT_EQ(script.questions, 1);
    EXPECT_EQ(script.save_dialogs, c.written ? 1 : 0);
    EXPECT_EQ(platform_file_exists(path), c.written);
    const bool reset = c.goes_on && c.command == &CollationDoc::command_new;
    EXPECT_EQ(doc.order()[1], reset ? 1 : 2) << "New resets the tables once it goes on";
    // The changes remain after Cancel, and after Exit with No, which neither saves nor resets. New
    // with No clears them by resetting, and Yes clears them by saving.
    EXPECT_EQ(doc.changed(), !c.goes_on || (c.command == &CollationDoc::command_close && !c.written));
    if (c.written) {
      // The save must come before New resets the tables: the file holds codes 1 and 2 exchanged,
      // although the document is back in code order.
      EXPECT_EQ(cdoc_weights_of(path), cdoc_weights({{1, 2}, {2, 1}}));
    }
    EXPECT_TRUE(script.errors.empty());
  }
  // No question without changes.
  CollationDoc doc;
  // No answer is queued, as an unchanged document must close without a question.
  CdocScript quiet;
  EXPECT_TRUE(doc.command_close(quiet.dialogs()));
  EXPECT_EQ(quiet.questions, 0);
  // A cancelled save dialog abandons the command.
  doc.exchange_positions(1, 2);
  // The answer is Yes but save_choice stays empty, so the save dialog is cancelled and the close
  // must not go on and lose the changes.
  CdocScript cancelled;
  cancelled.answers = {SaveAnswer::yes};
  EXPECT_FALSE(doc.command_close(cancelled.dialogs()));
  EXPECT_EQ(cancelled.save_dialogs, 1);
}

TEST(CollationDocTest, SaveAfterNewAsksForANameOnce) {
  const std::string path = cdoc_folder() + "named.n";
  CollationDoc doc;
  CdocScript script;
  script.save_choice = path;
  ASSERT_TRUE(doc.command_new(script.dialogs()));
  ASSERT_TRUE(doc.command_save(script.dialogs()));
  EXPECT_EQ(script.save_dialogs, 1);
  EXPECT_EQ(doc.file_name(), path);
  doc.exchange_positions(65, 97);
  // Offers another name on purpose: if the second save asked again, its file would go there and
  // the checks on `path` would fail.
  script.save_choice = cdoc_folder() + "elsewhere.n";
  ASSERT_TRUE(doc.command_save(script.dialogs()));
  EXPECT_EQ(script.save_dialogs, 1) << "the second save writes the same file without asking";
  EXPECT_EQ(cdoc_weights_of(path), cdoc_weights({{97, 65}, {65, 97}}));
  EXPECT_FALSE(doc.changed());
}

TEST(CollationDocTest, OpenFlow) {
  write_home_file("collations/opened.n", cdoc_sample_bytes());
  write_home_file("collations/short.n", std::string(100, 'x'));
  write_home_file("collations/twice.n", cdoc_weights({{1, 0}}) + std::string(512, 'a'));
  CollationDoc doc;
  CdocScript script;
  script.open_choice = cdoc_folder() + "opened.n";
  ASSERT_TRUE(doc.command_open(script.dialogs()));
  EXPECT_EQ(doc.file_name(), *script.open_choice);
  EXPECT_EQ(doc.upper()['a'], 'a' ^ 0x20);
  EXPECT_FALSE(doc.changed());

  // The document is unchanged here, so this open asks nothing first. A file that is too short ends
  // in an error, and the opened document stays with its name.
  script.open_choice = cdoc_folder() + "short.n";
  EXPECT_FALSE(doc.command_open(script.dialogs()));
  EXPECT_EQ(script.errors, std::vector<std::string>{kReadFailedText});
  EXPECT_EQ(doc.file_name(), cdoc_folder() + "opened.n");
  EXPECT_EQ(doc.upper()['a'], 'a' ^ 0x20);

  script.open_choice = cdoc_folder() + "twice.n";
  ASSERT_TRUE(doc.command_open(script.dialogs()));
  // A repaired order is a notice, not an error: the command succeeds, and the document counts as
  // changed because it no longer matches its file.
  EXPECT_EQ(script.notices, std::vector<std::string>{kOrderRepairedText});
  EXPECT_TRUE(doc.changed());

  script.open_choice.reset();
  EXPECT_FALSE(doc.command_open(script.dialogs())) << "the changes asked about, then the dialog cancelled";
}

// A save that fails leaves the previous file as it was.
TEST(CollationDocTest, SaveFailures) {
  const std::string path = cdoc_folder() + "kept.n";
  const std::string previous = cdoc_sample_bytes();
  write_home_file("collations/kept.n", previous);
  CollationDoc doc;
  std::string message;
  // Loading gives the document a name, so command_save goes straight to writing without a dialog.
  ASSERT_TRUE(doc.load(path, message));
  doc.exchange_positions(65, 97);
  CdocScript script;
  {
    // The enclosing braces end the life of the fault before the file is read back and the second
    // save is tried.
    const test::HeldWriteFault fault({.fail_after = 300});
    EXPECT_FALSE(doc.command_save(script.dialogs()));
  }
  EXPECT_EQ(script.errors, std::vector<std::string>{kWriteFailedText});
  EXPECT_EQ(read_file(path), previous);
  EXPECT_TRUE(doc.changed());
  EXPECT_FALSE(platform_file_exists(path + ".kovrane-new")) << "no temporary file is left";

  // A folder that cannot hold the file: a plain file stands in its place.
  write_home_file("collations/plain", "x");
  // The errors pile up over the life of the script, so the first one is cleared before the next
  // check.
  script.errors.clear();
  script.save_choice = cdoc_folder() + "plain/new.n";
  EXPECT_FALSE(doc.command_save_as(script.dialogs()));
  EXPECT_EQ(script.errors, std::vector<std::string>{kOpenToWriteFailedText});
  // Save As takes over the chosen name only when the write succeeds. After a failure the document
  // still belongs to its earlier file.
  EXPECT_EQ(doc.file_name(), path);
  EXPECT_TRUE(doc.changed());
}

}  // namespace
}  // namespace kovra::test
