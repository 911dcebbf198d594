// multipart/form-data bodies: the parts between the delimiters, their header lines, and
// the data of each part (base64 parts decoded) handed to the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// A body read from a position onward.
struct ByteStream {
  std::string_view data;
  std::size_t position = 0;
};

inline constexpr std::size_t kMultipartLineBytes = 32768;

// The bytes from the position up to the next line feed (or the end), without the line
// feed and a carriage return before it; the position moves past the line feed. A line of
// more than 32768 bytes raises ERequestData (the malformed-boundary page).
std::string ReadStreamLine(ByteStream& stream);
// The text after "name:" and one more character of the first line that begins with the
// name and a colon (without regard to letter case); empty when none does.
std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name);
// The offset of the first occurrence of `pattern` in `data`, or -1 (also for an empty
// pattern or one longer than the data).
long FindBytes(std::string_view data, std::string_view pattern);
// The distance from the stream's position to the next occurrence of `text`, or -1.
long FindInStream(const ByteStream& stream, std::string_view text);

// The parts of a body whose delimiter boundary is `boundary`: for each part its field
// name (double quotes removed) and its data. Raises ERequestData (400) for a line that is
// not a delimiter where one belongs, a part without a following delimiter, and a base64
// part that the decoder refuses.
using PartHandler = std::function<void(const std::string& name, const std::string& data)>;
void ParseMultipart(std::string_view body, std::string_view boundary, const PartHandler& part);

}  // namespace kovra
