// The reading core of the file-like kinds (standard input, files, string stores, pipes,
// channels, serial ports and TCP): how a READ takes bytes from a source of its kind
// until a line end, a terminator sequence, its maximum count or the end of the input,
// and what the outcome leaves in $KEY. The kind raises its own errors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

struct DeviceRecord;

// Where a READ takes its bytes from, one at a time.
class ByteSource {
 public:
  static constexpr int kEnd = -1;     // the end of the input
  static constexpr int kFailed = -2;  // the platform refused the read
  // The next byte, 0 to 255, or kEnd or kFailed.
  virtual int next_byte() = 0;

 protected:
  ~ByteSource() = default;
};

enum class ReadEnd {
  terminator,  // a line end or the terminator sequence: `terminator` names it
  count,       // the maximum count was reached
  end,         // the end of the input
  failed,      // the source failed
};

struct ReadOutcome {
  ReadEnd end;
  std::string_view terminator;  // for ReadEnd::terminator: CR LF or LF, or the sequence
};

// Whether the end of the input raises ENDOFFILE: the process's TrapOnEof.
bool rt_dev_trap_on_eof();

// The maximum count of a READ x#n: n clamped to 1..32767; 32767 without one.
std::size_t rt_dev_read_max(const Value* max_length);

// A text line: LF ends it and is not kept; a CR taken by this READ just before the LF is
// dropped with it. `text` holds the bytes kept.
ReadOutcome rt_dev_read_text(ByteSource& source, std::size_t max, std::string& text);

// Binary input up to the terminator sequence (none: only the count and the end stop
// it), matched with a running index that a mismatching byte resets without being
// compared with the sequence's first byte again; the sequence is not kept.
ReadOutcome rt_dev_read_binary(ByteSource& source, std::size_t max, std::string_view sequence, std::string& text);

// The text line in text mode, else binary input up to `sequence`.
ReadOutcome rt_dev_read_in_mode(ByteSource& source, std::size_t max, bool text, std::string_view sequence,
                                std::string& read);

// $KEY after a READ: the line end or sequence that ended it; emptied when the input
// ended or failed first; left as it was when the maximum count ended it.
void rt_dev_keep_terminator(DeviceRecord* dev, const ReadOutcome& outcome);

}  // namespace kovra
