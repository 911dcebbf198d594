/*
 * Builds request frames and cuts server messages out of a receive buffer. Bytes are put at
 * space(), at most room() of them, and counted in with received(); step() is then called, again
 * after more bytes whenever it gives incomplete. Bytes behind a whole message move to the front of
 * the buffer, ready for the next step() or take_stream().
 */
#include "protocol/protocol_framing.h"

#include <cstdint>
#include <cstring>

namespace kovra {

std::string request_frame(ClientCommand command, std::string_view payload) {
  std::string frame(1, char(command));
  frame += '\0';
  frame += std::to_string(payload.size());
  frame += '\0';
  frame += payload;
  return frame;
}

// Name "ab" with value "xyz" gives w, 0x00, 2, 0x00, ab, 3, 0x00, xyz: the 2 counts the name
// alone.
std::string write_frame(std::string_view name, std::string_view value) {
  std::string frame = request_frame(ClientCommand::write, name);
  frame += std::to_string(value.size());
  frame += '\0';
  frame += value;
  return frame;
}

std::string message_marker_whole(std::string_view message) {
  const std::size_t open = message.find('<');
  const std::size_t close = message.find('>');
  // A ">" ahead of the first "<" gives no marker, even when a later pair would match.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return std::string(message.substr(open, close - open + 1));
}

std::size_t message_count_after_marker(std::string_view message) {
  const std::size_t close = message.find('>');
  if (close == std::string_view::npos) return 0;
  const std::size_t colon = message.find(':', close);
  if (colon == std::string_view::npos) return 0;
  std::size_t count = 0;
  for (std::size_t i = colon + 1; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
    // Tested before each further digit, so the product cannot overflow: 999999 gives SIZE_MAX at
    // its sixth digit, while 99999 is returned as it is and refused by step().
    if (count > MessageFramer::kBufferBytes) return SIZE_MAX;
    count = count * 10 + std::size_t(message[i] - '0');
  }
  return count;
}

void MessageFramer::received(std::size_t count) {
  buffered_ += count;
  // In a full buffer this is index 32768, the extra byte, so count must not exceed room().
  buffer_[buffered_] = '\0';
}

void MessageFramer::clear() {
  buffered_ = 0;
  buffer_[0] = '\0';
  start();
}

std::string MessageFramer::take_buffered() {
  std::string bytes(buffer_.data(), buffered_);
  consume(buffered_);
  return bytes;
}

void MessageFramer::start() {
  state_ = wsCommand;
  pending_ = 0;
  message_.clear();
}

void MessageFramer::consume(std::size_t count) {
  std::memmove(buffer_.data(), buffer_.data() + count, buffered_ - count);
  buffered_ -= count;
  buffer_[buffered_] = '\0';
}

MessageFramer::Step MessageFramer::step() {
  if (state_ == wsCommand) {
    const void* zero = std::memchr(buffer_.data(), 0, buffered_);
    if (zero == nullptr) return buffered_ >= kBufferBytes ? Step::oversized : Step::incomplete;
    const std::size_t header = std::size_t(static_cast<const char*>(zero) - buffer_.data());
    const std::string_view header_text(buffer_.data(), header);
    const std::string marker = message_marker_whole(header_text);
    const bool counted = marker == kMarkerGoOn || marker == kMarkerCallback;
    // Other markers leave pending_ at 0, and their message is whole within this same step.
    pending_ = counted ? message_count_after_marker(header_text) : 0;
    if (pending_ > kBufferBytes) return Step::oversized;
    message_.assign(buffer_.data(), header + 1);
    consume(header + 1);
    // Staying in wsLength over incomplete steps keeps payload bytes from being parsed as a header.
    state_ = wsLength;
  }
  if (buffered_ < pending_) return Step::incomplete;
  message_.append(buffer_.data(), pending_);
  consume(pending_);
  state_ = wsCommand;
  return Step::whole;
}

bool MessageFramer::take_stream(std::string& piece, std::size_t piece_bytes,
                                const std::function<void(const std::string&)>& full) {
  const void* zero = std::memchr(buffer_.data(), 0, buffered_);
  const std::size_t stream = zero == nullptr ? buffered_ : std::size_t(static_cast<const char*>(zero) - buffer_.data());
  for (std::size_t i = 0; i < stream; ++i) {
    // With piece_bytes 4, ten stream bytes call full twice and leave two in piece, which the
    // caller keeps for the next call or handles at the end.
    piece += buffer_[i];
    if (piece.size() < piece_bytes) continue;
    full(piece);
    piece.clear();
  }
  consume(zero == nullptr ? stream : stream + 1);
  return zero != nullptr;
}

}  // namespace kovra
