/*
 * Walks a form body in one forward pass over a shared stream position: a delimiter line, header
 * lines up to an empty one, then the data up to the next delimiter. The data step stops in front
 * of that delimiter, so the next round reads it as a line of its own and learns whether another
 * part follows or the body ends. Each part goes to the caller's handler as soon as it is complete,
 * so parts before a malformed one have already been delivered when the error is raised.
 */
#include "webgateway/wa_multipart.h"

#include <algorithm>

#include "engine/storage/base/db_util_ini.h"
#include "webgateway/wa_mime.h"
#include "webgateway/wa_request_data.h"

namespace kovra {

namespace {

constexpr char kMalformedBoundary[] = "Failed to parse multipart/form-data encoded content, malformed content boundary.";
constexpr char kInvalidBase64[] = "Failed to parse multipart/form-data encoded content, invalid base64 data.";

[[noreturn]] void refuse(const char* text) { throw ERequestData(400, text); }

// The value of the header entry "name=value" whose name is `name`, without its quotes.
std::string field_name(const std::vector<std::string>& headers) {
  for (const std::string& entry : headers) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || !util_same_name(entry.substr(0, equals), "name")) continue;
    std::string name = entry.substr(equals + 1);
    std::erase(name, '"');
    return name;
  }
  return {};
}

// The data of a part: up to the next delimiter, without the line break before it.
std::string part_data(ByteStream& stream, std::string_view delimiter) {
  const long distance = FindInStream(stream, delimiter);
  // Zero is refused along with -1: even an empty part needs a line break between its headers and
  // the delimiter.
  if (distance < 1) refuse(kMalformedBoundary);
  std::string data(stream.data.substr(stream.position, size_t(distance)));
  stream.position += size_t(distance);
  // For "ab\r\n--X" the distance is 4 and the result "ab"; only one line break goes, so earlier
  // ones stay in the data.
  if (!data.empty() && data.back() == '\n') {
    data.pop_back();
    if (!data.empty() && data.back() == '\r') data.pop_back();
  }
  return data;
}

std::string decoded_base64(const std::string& data) {
  int padding = 0;
  std::string bytes;
  try {
    bytes = MIMEDeCode(data, padding);
  } catch (const EMimeError&) {
    refuse(kInvalidBase64);
  }
  // The padding count is clamped between 0 and the decoded size, so the subtraction cannot wrap.
  bytes.resize(bytes.size() - std::min(bytes.size(), size_t(std::max(padding, 0))));
  return bytes;
}

}  // namespace

std::string ReadStreamLine(ByteStream& stream) {
  const std::string_view rest = stream.data.substr(stream.position);
  const size_t feed = rest.find('\n');
  const size_t length = feed == std::string_view::npos ? rest.size() : feed;
  if (length > kMultipartLineBytes) refuse(kMalformedBoundary);
  std::string line(rest.substr(0, length));
  stream.position += feed == std::string_view::npos ? length : length + 1;
  if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !util_same_name(line.substr(0, name.size()), std::string(name)))
      continue;
    return line.size() > name.size() + 2 ? line.substr(name.size() + 2) : std::string();
  }
  return {};
}

long FindBytes(std::string_view data, std::string_view pattern) {
  if (pattern.empty() || pattern.size() > data.size()) return -1;
  const size_t at = data.find(pattern);
  return at == std::string_view::npos ? -1 : long(at);
}

long FindInStream(const ByteStream& stream, std::string_view text) {
  return FindBytes(stream.data.substr(std::min(stream.position, stream.data.size())), text);
}

void ParseMultipart(std::string_view body, std::string_view boundary, const PartHandler& part) {
  const std::string delimiter = "--" + std::string(boundary);
  ByteStream stream{body, 0};
  for (;;) {
    const std::string line = ReadStreamLine(stream);
    if (line == delimiter + "--") return;
    if (line != delimiter) refuse(kMalformedBoundary);
    std::vector<std::string> headers;
    // At the end of the body ReadStreamLine gives an empty line, so this loop ends there too.
    for (std::string header = ReadStreamLine(stream); !header.empty(); header = ReadStreamLine(stream)) {
      // Parameters become entries of their own: form-data; name="a" leaves name="a" at the start
      // of an entry, where field_name looks for it.
      for (std::string& entry : split_lines(replace_all(header, "; ", "\n"))) headers.push_back(std::move(entry));
    }
    const std::string encoding = HeaderValue(headers, "Content-Transfer-Encoding");
    std::string data = part_data(stream, delimiter);
    if (util_same_name(encoding, "base64")) data = decoded_base64(data);
    part(field_name(headers), data);
  }
}

}  // namespace kovra
