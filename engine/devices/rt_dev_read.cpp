/*
 * Collects the bytes of one READ from a ByteSource, in text or binary mode, and reports in a
 * ReadOutcome what stopped it. Both loops count from the length `text` had on entry, so bytes
 * already in it don't use up the maximum. The outcome then goes to rt_dev_keep_terminator, which
 * updates the device record.
 */
#include "engine/devices/rt_dev_read.h"

#include <algorithm>

#include "engine/devices/rt_dev_param.h"
#include "engine/storage/shared/db_process_context.h"

namespace kovra {

namespace {

ReadOutcome ended_by(int byte) { return {byte == ByteSource::kEnd ? ReadEnd::end : ReadEnd::failed, {}}; }

}  // namespace

bool rt_dev_trap_on_eof() { return shm_get_process_context()->trap_on_eof != 0; }

// A count of 0 or -5 becomes 1, so the read loops ask for at least one byte.
std::size_t rt_dev_read_max(const Value* max_length) {
  if (max_length == nullptr) return kMaxStringLength;
  const StringStackMark mark;
  return std::size_t(std::clamp<int64_t>(rt_var_int64(rt_var_int64_of(max_length)), 1, kMaxStringLength));
}

ReadOutcome rt_dev_read_text(ByteSource& source, std::size_t max, std::string& text) {
  const std::size_t start = text.size();
  while (text.size() - start < max) {
    const int b = source.next_byte();
    if (b < 0) return ended_by(b);
    if (b != '\n') {
      text += char(b);
      continue;
    }
    // The size check spares a CR that was in `text` before this call. With max 3, "ab" CR LF stops
    // at the CR, which is kept; the next READ then meets the LF alone and returns an empty line.
    if (text.size() > start && text.back() == '\r') {
      text.pop_back();
      return {ReadEnd::terminator, "\r\n"};
    }
    return {ReadEnd::terminator, "\n"};
  }
  return {ReadEnd::count, {}};
}

ReadOutcome rt_dev_read_binary(ByteSource& source, std::size_t max, std::string_view sequence, std::string& text) {
  const std::size_t start = text.size();
  std::size_t matched = 0;
  while (text.size() - start < max) {
    const int b = source.next_byte();
    if (b < 0) return ended_by(b);
    text += char(b);
    if (sequence.empty()) continue;
    // For the sequence "ab", the input "aab" takes the index through 1, 0, 0 and doesn't match.
    matched = char(b) == sequence[matched] ? matched + 1 : 0;
    if (matched == sequence.size()) {
      text.resize(text.size() - sequence.size());
      // The outcome views the caller's sequence, whose bytes must outlive it.
      return {ReadEnd::terminator, sequence};
    }
  }
  return {ReadEnd::count, {}};
}

ReadOutcome rt_dev_read_in_mode(ByteSource& source, std::size_t max, bool text, std::string_view sequence,
                                std::string& read) {
  return text ? rt_dev_read_text(source, max, read) : rt_dev_read_binary(source, max, sequence, read);
}

void rt_dev_keep_terminator(DeviceRecord* dev, const ReadOutcome& outcome) {
  if (outcome.end == ReadEnd::count) return;
  rt_dev_set_terminator(dev, outcome.terminator.data(), outcome.terminator.size());
}

}  // namespace kovra
