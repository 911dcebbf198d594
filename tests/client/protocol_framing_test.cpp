// The one framing of server messages that both clients use: headers and counted payloads
// arriving in any pieces, several messages in one receive, what can never fit, and the
// raw stream of a terminal command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/protocol_framing.h"

namespace kovra {
namespace {

using namespace std::string_literals;

// Copies the bytes into the framer's own space and only then reports how many arrived. A failed
// size check returns from this helper alone, before the copy, so the calling test goes on without
// the piece.
void framer_receive(MessageFramer& framer, const std::string& bytes) {
  ASSERT_LE(bytes.size(), framer.room());
  std::memcpy(framer.space(), bytes.data(), bytes.size());
  framer.received(bytes.size());
}

// The messages framed out of the pieces, received one after another; a message ends
// when a step finds it whole.
std::vector<std::string> framed_messages(const std::vector<std::string>& pieces) {
  MessageFramer framer;
  std::vector<std::string> messages;
  framer.start();
  for (const std::string& piece : pieces) {
    framer_receive(framer, piece);
    // One piece can finish several messages, so stepping repeats until no whole one is left. Each
    // message is taken before start() moves on to the next, and an unfinished tail waits for the
    // next piece.
    while (framer.step() == MessageFramer::Step::whole) {
      messages.push_back(framer.message());
      framer.start();
    }
  }
  return messages;
}

// The s suffix keeps the 0x00 bytes inside the literals. In the three-piece case the count 5 is
// met by ab, c and de, and the bytes after them begin the next message.
TEST(ProtocolFraming, MessagesOutOfAnyPieces) {
  const struct {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> messages;
  } cases[] = {
      {"a plain header", {"<OK>\0"s}, {"<OK>\0"s}},
      {"a header in two pieces", {"<O", "K>:\0"s}, {"<OK>:\0"s}},
      {"a payload in three pieces", {"<GO ON>:5\0ab"s, "c", "de<OK>\0"s}, {"<GO ON>:5\0abcde"s, "<OK>\0"s}},
      {"two messages in one piece", {"<GO ON>:1\0x<OK>:\0"s}, {"<GO ON>:1\0x"s, "<OK>:\0"s}},
      {"a callback's payload with a 0x00 in it", {"<CALLBACK>:3\0a\0b"s}, {"<CALLBACK>:3\0a\0b"s}},
      {"a count on another marker is no payload", {"<TERMINAL>:2\0<OK>\0"s}, {"<TERMINAL>:2\0"s, "<OK>\0"s}},
      {"an empty header", {"\0<OK>\0"s}, {"\0"s, "<OK>\0"s}},
  };
  for (const auto& c : cases) EXPECT_EQ(framed_messages(c.pieces), c.messages) << c.what;
}

TEST(ProtocolFraming, WhatNeverFitsIsOversized) {
  MessageFramer header;
  header.start();
  // A buffer full of bytes without a 0x00 leaves no room for the header's end.
  framer_receive(header, std::string(MessageFramer::kBufferBytes, 'h'));
  EXPECT_EQ(header.step(), MessageFramer::Step::oversized);

  MessageFramer payload;
  payload.start();
  // One above the largest accepted count, refused from the header alone before any payload byte
  // arrives.
  framer_receive(payload, "<GO ON>:32769\0"s);
  EXPECT_EQ(payload.step(), MessageFramer::Step::oversized);

  MessageFramer full;
  full.start();
  framer_receive(full, "<GO ON>:32768\0"s);
  // After this step room() must again be at least kBufferBytes, or the next receive fails its size
  // check.
  EXPECT_EQ(full.step(), MessageFramer::Step::incomplete);
  framer_receive(full, std::string(MessageFramer::kBufferBytes, 'p'));
  ASSERT_EQ(full.step(), MessageFramer::Step::whole);
  // sizeof counts the literal's terminating zero, which matches the 0x00 ending the header: 13
  // characters plus 1.
  EXPECT_EQ(full.message().size(), sizeof "<GO ON>:32768" + MessageFramer::kBufferBytes);
}

TEST(ProtocolFraming, TerminalStreamInPiecesThenTheClosingMessage) {
  MessageFramer framer;
  std::vector<std::string> pieces;
  const auto full = [&](const std::string& piece) { pieces.push_back(piece); };
  std::string piece;
  framer_receive(framer, std::string(5, 'a'));
  // With a limit of 2, five bytes give two full pieces and leave one "a" in piece, which the next
  // "b" completes.
  EXPECT_FALSE(framer.take_stream(piece, 2, full));
  framer_receive(framer, "b\0<OK>:\0"s);
  EXPECT_TRUE(framer.take_stream(piece, 2, full));
  EXPECT_EQ(pieces, (std::vector<std::string>{"aa", "aa", "ab"}));
  EXPECT_EQ(piece, "");
  // The closing message arrived together with the stream's end, so start() must keep the bytes
  // already buffered.
  framer.start();
  ASSERT_EQ(framer.step(), MessageFramer::Step::whole);
  EXPECT_EQ(framer.message(), "<OK>:\0"s);
  EXPECT_EQ(framer.buffered(), 0u);
}

TEST(ProtocolFraming, RequestFramesAndMarkers) {
  // The literals are split because a digit right after \0 would be read as part of an octal
  // escape.
  EXPECT_EQ(request_frame(ClientCommand::read, "^A(1)"), "r\0" "5\0" "^A(1)"s);
  EXPECT_EQ(write_frame("A", "xyz"), "w\0" "1\0" "A3\0xyz"s);
  EXPECT_EQ(write_frame("A", ""), "w\0" "1\0" "A0\0"s);
  EXPECT_EQ(message_marker_whole("<OK>"), "<OK>");
  EXPECT_EQ(message_marker_whole("x<GO ON>:3"), "<GO ON>");
  EXPECT_EQ(message_marker_whole(">a<"), "");
  EXPECT_EQ(message_count_after_marker("<GO ON>:12x"), 12u);
  EXPECT_EQ(message_count_after_marker("a:5<GO ON>"), 0u);
  // Eleven digits would fit a 64-bit size_t, yet the result is capped at SIZE_MAX.
  EXPECT_EQ(message_count_after_marker("<GO ON>:99999999999"), SIZE_MAX);
}

}  // namespace
}  // namespace kovra
