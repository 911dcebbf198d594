/*
 * Edits one input line and keeps its echo right on a single screen row. rt_edit_read_line takes
 * keys one at a time, tests each for a terminator, then for an editing key, and inserts what
 * remains as text. Editor changes the text first and then redraws from the first changed
 * character, scrolling sideways when the line is wider than the window. It moves the screen cursor
 * only by backspaces and by writing characters again, so a sink needs no cursor commands.
 */
#include "engine/devices/rt_dev_con_edit.h"

#include <algorithm>
#include <utility>

namespace kovra {

namespace {

constexpr char kBackspace = 8;
constexpr char kTab = 9;
constexpr int kEscape = 27;
constexpr int kDel = 127;

// The text, its cursor and the part of it on the screen. Screen offsets count from the
// first visible character; `shown` characters of the window are on the screen.
class Editor {
 public:
  // With 80 columns and a start at column 10 the window is 69 characters wide, columns 10 to 78.
  // It is at least 1, even when the read starts at the right edge.
  Editor(EditSink& sink, const EditRules& rules)
      : sink_(sink), echo_(rules.echo), visible_(std::max(1, rules.columns - 1 - rules.start_column)) {}

  std::string& text() { return text_; }
  std::size_t cursor() const { return cursor_; }

  void insert(char c) {
    text_.insert(cursor_, 1, c);
    ++cursor_;
    refresh(cursor_ - 1);
  }
  void backspace() {
    if (cursor_ == 0) return;
    --cursor_;
    text_.erase(cursor_, 1);
    refresh(cursor_);
  }
  void erase_at_cursor() {
    if (cursor_ == text_.size()) return;
    text_.erase(cursor_, 1);
    refresh(cursor_);
  }
  // A move that cannot go on beeps, with echo only unless `beep_silent` (Left).
  void move_to(std::size_t at, bool beep_when_still, bool beep_silent) {
    if (at == cursor_) {
      if (beep_when_still && (echo_ || beep_silent)) sink_.beep();
      return;
    }
    cursor_ = at;
    refresh(cursor_);
  }
  // The text ends at `at`; what was shown after it is blanked.
  void cut(std::size_t at) {
    // `at` must not be past the end, or resize would pad the text with NUL bytes.
    text_.resize(at);
    cursor_ = std::min(cursor_, at);
    refresh(at);
  }
  void replace(std::string line) {
    text_ = std::move(line);
    cursor_ = text_.size();
    move_screen(0, first_);
    // The window is set here, after the cursor went back to its start, so refresh sees no shift
    // and redraws it whole. shown_ still counts the old line: "w" over seven characters writes one
    // character and six blanks.
    first_ = text_.size() > visible_ ? text_.size() - visible_ : 0;
    refresh(first_);
  }
  // The screen cursor at the end of the visible text, where the device goes on writing.
  void finish() { show_cursor(std::min(text_.size() - first_, visible_)); }

 private:
  // Inserting X after the "a" of "abc" calls this with 1: "Xbc" is written, then two backspaces
  // put the cursor after the X. If the window shifts, everything from its start is redrawn.
  void refresh(std::size_t from) {
    // Without echo nothing is sent, and shown_ and screen_ stay 0.
    if (!echo_) return keep_window();
    const std::size_t old_first = first_;
    keep_window();
    if (first_ != old_first) {
      move_screen(0, old_first);
      from = first_;
    }
    from = std::max(from, first_);
    move_screen(from - first_, first_);
    const std::size_t now_shown = std::min(text_.size() - first_, visible_);
    if (from - first_ < now_shown) {
      sink_.put(std::string_view(text_).substr(from, first_ + now_shown - from));
      screen_ = now_shown;
    }
    // Blanks wipe what a longer text left behind; the cursor then stands after them, which screen_
    // must record before the move back.
    if (shown_ > now_shown) {
      move_screen(now_shown, first_);
      sink_.put(std::string(shown_ - now_shown, ' '));
      screen_ = shown_;
    }
    shown_ = now_shown;
    move_screen(cursor_ - first_, first_);
  }
  void show_cursor(std::size_t offset) {
    if (echo_) move_screen(offset, first_);
  }
  // The window holds the cursor: text in columns start .. COLUMNS - 2, the cursor may
  // stand one further.
  void keep_window() {
    if (cursor_ < first_) first_ = cursor_;
    // With a window of 5 and the cursor at 6, first_ becomes 1: characters 1 to 5 show and the
    // cursor stands just after them.
    if (cursor_ - first_ > visible_) first_ = cursor_ - visible_;
  }
  // Left by backspaces, right by writing the characters again.
  void move_screen(std::size_t to, std::size_t first) {
    if (to < screen_) sink_.put(std::string(screen_ - to, kBackspace));
    if (to > screen_) {
      // The start is capped because substr throws when it lies past the end; the resize fills the
      // missing part with blanks.
      std::string again = text_.substr(std::min(first + screen_, text_.size()), to - screen_);
      again.resize(to - screen_, ' ');
      sink_.put(again);
    }
    screen_ = to;
  }

  EditSink& sink_;
  bool echo_;
  std::size_t visible_;
  std::string text_;
  std::size_t cursor_ = 0;
  // Index in text_ of the first visible character; never greater than cursor_ after keep_window.
  std::size_t first_ = 0;
  std::size_t shown_ = 0;
  std::size_t screen_ = 0;
};

bool is_delim(const EditRules& rules, int code) {
  return rules.delims.find(char(code)) != std::string_view::npos;
}

// TERM mode: the read ends at the first TERM string in the text, cut before it.
bool found_term(const EditRules& rules, Editor& ed) {
  if (!rules.term_mode || rules.term.empty()) return false;
  const std::size_t at = ed.text().find(rules.term);
  if (at == std::string::npos) return false;
  ed.cut(at);
  return true;
}

// Editing keys decoded from a special key's sequence.
enum EditMove { em_none, em_left, em_right, em_up, em_down, em_home, em_end, em_delete, em_insert };

// Only exact matches count: a sequence with modifiers, such as ESC [ 1 ; 5 A, gives em_none and is
// ignored.
EditMove move_of(std::string_view sequence) {
  static constexpr std::pair<std::string_view, EditMove> kMoves[] = {
      {"\x1b[A", em_up},    {"\x1b[B", em_down},   {"\x1b[C", em_right},  {"\x1b[D", em_left},
      {"\x1bOA", em_up},    {"\x1bOB", em_down},   {"\x1bOC", em_right},  {"\x1bOD", em_left},
      {"\x1b[1~", em_home}, {"\x1b[2~", em_insert}, {"\x1b[3~", em_delete}, {"\x1b[4~", em_end},
      {"\x1b[H", em_home},  {"\x1b[F", em_end},    {"\x1bOH", em_home},   {"\x1bOF", em_end},
      {"\x1b[7~", em_home}, {"\x1b[8~", em_end},
  };
  for (const auto& [text, move] : kMoves)
    if (text == sequence) return move;
  return em_none;
}

void act(Editor& ed, EditMove move, const EditRules& rules) {
  // No recall with a maximum length, because replace does not check a recalled line against it.
  const bool recall = rules.recall != nullptr && !rules.has_max_length && rules.echo;
  switch (move) {
    case em_left: return ed.move_to(ed.cursor() == 0 ? 0 : ed.cursor() - 1, true, true);
    case em_right: return ed.move_to(std::min(ed.cursor() + 1, ed.text().size()), true, false);
    case em_home: return ed.move_to(0, true, false);
    case em_end: return ed.move_to(ed.text().size(), true, false);
    case em_delete: return ed.erase_at_cursor();
    case em_up:
      if (recall) ed.replace(rt_recall_next(*rules.recall));
      return;
    case em_down:
      if (recall) ed.replace(rt_recall_prev(*rules.recall));
      return;
    case em_insert:
    case em_none: return;
  }
}

}  // namespace

EditResult rt_edit_read_line(EditKeySource& keys, EditSink& sink, const EditRules& rules) {
  Editor ed(sink, rules);
  EditResult result;
  // timed_out must be set before this runs: it decides whether the line enters the recall list.
  const auto finish = [&] {
    ed.finish();
    result.text = ed.text();
    if (rules.recall != nullptr && !result.timed_out && !rules.has_max_length && rules.echo && !result.text.empty())
      rt_recall_add(*rules.recall, result.text);
    return result;
  };
  // The limit counts text, not keys, so a backspace frees room. With a maximum of 3, the third
  // character ends the read at once with an empty $KEY.
  while (ed.text().size() < rules.max_length) {
    EditKey key;
    if (!keys.next_key(key)) {
      result.timed_out = true;
      return finish();
    }
    const int code = key.code;
    // A sequence of ESC alone is not special, so the Escape key can still match a delimiter.
    const bool special = key.sequence.size() > 1;
    if (!rules.zero_is_text) {
      // Tested before the editing keys: a Backspace or Tab listed in DELIM ends the read instead
      // of editing.
      if (!rules.term_mode && !special && is_delim(rules, code)) {
        result.key.assign(1, char(code));
        return finish();
      }
      if (special) {
        act(ed, move_of(key.sequence), rules);
        continue;
      }
      if (code == 0 || code == kEscape) continue;
      if (code == kDel) {
        if (rules.delete_key_127) ed.erase_at_cursor();
        continue;
      }
      if (code == kBackspace) {
        ed.backspace();
        continue;
      }
      if (code == kTab && !rules.term_mode) continue;
    }
    ed.insert(char(code));
    if (found_term(rules, ed)) {
      result.key = rules.term;
      return finish();
    }
  }
  return finish();
}

}  // namespace kovra
