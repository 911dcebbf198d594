// The client protocol's framing, which both clients (the client library's kvrconnect and
// the web gateway's TKvrConnect) use: request frames, and server messages framed out of a
// fixed receive buffer. A message is a header up to its first 0x00; after a "<GO ON>" or
// "<CALLBACK>" header a count of payload bytes follows. What a client then does with a
// message (its reply loop, its errors) is its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol_codes.h"

namespace kovra {

// The letter, 0x00, the payload's decimal length, 0x00 and the payload.
std::string request_frame(ClientCommand command, std::string_view payload);
// A write: the name as the frame's payload, then the value's decimal length, 0x00 and
// the value, which the frame's length does not cover.
std::string write_frame(std::string_view name, std::string_view value);

// The marker of a message: the text between the first "<" and the first ">", both
// included; empty without them.
std::string message_marker_whole(std::string_view message);
// The decimal count after the first ":" that follows the first ">" (digits up to the
// first other byte); 0 when there is none, SIZE_MAX when it passes any buffer's size.
std::size_t message_count_after_marker(std::string_view message);

// A connection's receive buffer and the framing state over it.
class MessageFramer {
 public:
  // Room for received bytes; one more byte holds the 0x00 written after the last one.
  static constexpr std::size_t kBufferBytes = 32768;
  // What a framing step found.
  enum class Step {
    incomplete,  // more bytes are needed
    whole,       // message() holds a whole message
    oversized,   // the buffer can never hold this header or payload
  };

  MessageFramer() : buffer_(kBufferBytes + 1, '\0') {}

  // Where received bytes go, how many fit, and how many came.
  char* space() { return buffer_.data() + buffered_; }
  std::size_t room() const { return kBufferBytes - buffered_; }
  void received(std::size_t count);
  std::size_t buffered() const { return buffered_; }
  // Drops the buffered bytes and the message begun.
  void clear();
  // The buffered bytes, taken out of the buffer (data that came between requests).
  std::string take_buffered();

  // A new message: its header awaited, nothing of it framed.
  void start();
  // One framing step. A header leaves the buffer for the message as soon as it is whole,
  // so the buffer only ever holds a payload of up to its size.
  Step step();
  // The message: its header, the header's 0x00 and its payload.
  const std::string& message() const { return message_; }

  // The raw stream of a terminal command, ended by a 0x00: the buffered bytes before the
  // first 0x00 are added to `piece`, and each time it holds `piece_bytes` it goes to
  // `full` and starts anew. True when the 0x00 was taken (the bytes after it stay for the
  // closing message), false when the stream goes on beyond the buffered bytes.
  bool take_stream(std::string& piece, std::size_t piece_bytes,
                   const std::function<void(const std::string&)>& full);

 private:
  void consume(std::size_t count);

  std::vector<char> buffer_;
  std::size_t buffered_ = 0;
  TWaitState state_ = wsCommand;
  std::size_t pending_ = 0;  // payload bytes of the header in the message
  std::string message_;
};

}  // namespace kovra
