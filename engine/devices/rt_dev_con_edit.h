// The line editor that READ of the console and the telnet device share: keys come from
// a device's key source, the echo goes to its output sink, and the editor keeps the
// text, the cursor and the visible window. What ends the read is set by the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/devices/rt_dev_recall.h"
#include "engine/core/rt_var.h"

namespace kovra {

// One key: a byte code, and for a special key ESC with its whole sequence
// (ESC [ A, ESC [ 3 ~, ... with modifier letters after it).
struct EditKey {
  int code = 0;
  std::string sequence;  // empty for a plain byte; starts with ESC for a special key
};

// Where keys come from. Raises (INTERRUPT, end of session) through the runtime itself.
class EditKeySource {
 public:
  virtual ~EditKeySource() = default;
  // The next key; false when the read's deadline passed with no key.
  virtual bool next_key(EditKey& key) = 0;
};

// Where the echo goes; the sink keeps its device's $X and $Y.
class EditSink {
 public:
  virtual ~EditSink() = default;
  virtual void put(std::string_view bytes) = 0;
  virtual void beep() = 0;
};

// The rules of one READ.
struct EditRules {
  std::size_t max_length = kMaxStringLength;
  bool has_max_length = false;   // READ x#n: no recall, no Up/Down
  bool echo = true;
  bool term_mode = false;        // TERM applies: DELIM and Tab are text, TERM ends the read
  std::string_view term;         // the TERM string (used in term_mode)
  std::string_view delims;       // terminator bytes (outside term_mode)
  bool delete_key_127 = false;   // telnet: 127 deletes the character under the cursor
  bool zero_is_text = false;     // binary input: every byte is text, no editing keys
  int start_column = 0;          // the cursor column when the read began
  int columns = 80;              // COLUMNS: text shown up to column COLUMNS - 2
  LineRecall* recall = nullptr;  // Up/Down and the line added at the end; null: none
};

struct EditResult {
  std::string text;
  std::string key;         // $KEY: the terminator, the TERM string, or empty
  bool timed_out = false;  // the deadline passed ($TEST 0)
};

// The whole READ: keys until a terminator, the TERM string, the maximum length or the
// deadline. The line goes into the recall list when the rules allow it.
EditResult rt_edit_read_line(EditKeySource& keys, EditSink& sink, const EditRules& rules);

}  // namespace kovra
