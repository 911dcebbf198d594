/*
 * Turns one HTTP request into node writes, form fields first and CGI variables after them. A PUT
 * or POST body is read whole and parsed by its media type, while other methods use the query
 * string; named fields are numbered by one FieldCounters per request and stored through
 * SetKeyValue. Nodes leave through the caller's NodeWriter, so the parsing does not depend on how
 * they are sent. NodeBatch takes the same references and values, gathers them as SET commands with
 * MStringExpression, and needs a final Flush to send the rest.
 */
#include "webgateway/wa_request_data.h"

#include <algorithm>
#include <cctype>

#include "engine/storage/base/db_util_ini.h"
#include "webgateway/wa_multipart.h"
#include "webgateway/wa_quoting.h"

namespace kovra {

namespace {

constexpr std::size_t kBodyPieceBytes = 32768;

// x as an M string literal.
std::string literal(std::string_view text) { return "\"" + DoubleQuotas(text) + "\""; }

// The chunk is inserted as M text, so the caller chooses between a number and a string literal:
// name "a", index 2 and chunk 1 give %KEY("a","2",1).
std::string key_reference(std::string_view name, int index, const std::string& chunk) {
  return "%KEY(" + literal(name.empty() ? std::string_view(" ") : name) + "," + literal(std::to_string(index)) + "," +
         chunk + ")";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast keeps bytes above 127 from comparing as negative, and so being trimmed, where char is
// signed.
bool is_trimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string trimmed(std::string_view text, bool (*drop)(char)) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool is_blank(char c) { return c == ' '; }

// The body of a PUT or POST: CONTENT_LENGTH bytes at most, refused beyond 8 MiB.
void read_body(const CgiRequest& request, std::string& body) {
  const long length = request.IntegerVariable("HTTP_CONTENT_LENGTH");
  body.clear();
  if (length == 0) return;
  std::string piece(kBodyPieceBytes, '\0');
  for (;;) {
    // Asks only for what the declared length still lacks; a negative length gives nothing to read,
    // and a short read just leads to another round.
    const long wanted = std::min(long(kBodyPieceBytes), length - long(body.size()));
    if (wanted <= 0) return;
    const std::size_t count = request.ReadBody(piece.data(), std::size_t(wanted));
    if (count == 0) return;
    body.append(piece.data(), count);
    // The limit counts bytes received, not the declared length: exactly 8388608 bytes pass, and
    // the first piece that goes beyond them raises the error.
    if (body.size() > kRequestBodyLimit)
      throw ERequestData(413, "Failed to accept more than " + std::to_string(kRequestBodyLimit / 1048576) +
                                  "Mb of incoming data. Input limit was expected.");
  }
}

// The media type's parameter `name` (without regard to letter case), as written.
std::string media_parameter(const std::vector<std::string>& parameters, std::string_view name) {
  for (const std::string& parameter : parameters) {
    const size_t equals = parameter.find('=');
    if (equals != std::string::npos && util_same_name(parameter.substr(0, equals), name))
      return parameter.substr(equals + 1);
  }
  return {};
}

// name=value lines as fields; decoded when `decode`.
void store_pairs(const std::vector<std::string>& lines, bool decode, FieldCounters& counters,
                 const NodeWriter& write) {
  for (const std::string& line : lines) {
    const size_t equals = line.find('=');
    std::string name = equals == std::string::npos ? std::string() : line.substr(0, equals);
    std::string value = equals == std::string::npos ? line : line.substr(equals + 1);
    // Decoding comes after the split, so an encoded separator stays in the value: a=1%262 gives
    // the value 1&2.
    if (decode) {
      name = url_decode(name);
      value = url_decode(value);
    }
    // A line without "=" has no name and is dropped here, before it could use up an index.
    if (name.empty()) continue;
    SetKeyValue(write, name, counters.Next(name), value, false);
  }
}

void store_fields(const CgiRequest& request, std::string& body, const NodeWriter& write) {
  FieldCounters counters;
  const std::string method = request.Variable("REQUEST_METHOD");
  if (!util_same_name(method, "PUT") && !util_same_name(method, "POST")) {
    // Only a method that is exactly GET has its pairs decoded; the others on this path store them
    // as written.
    store_pairs(split_lines(replace_all(request.Variable("QUERY_STRING"), "&", "\n")), method == "GET", counters,
                write);
    return;
  }
  read_body(request, body);
  std::vector<std::string> parameters = split_lines(replace_all(request.Variable("HTTP_CONTENT_TYPE"), "; ", "\n"));
  const std::string media_type = parameters.empty() ? std::string() : trimmed(parameters.front(), is_trimmed);
  // The media type is taken off the front, leaving only name=value parameters such as the
  // boundary.
  if (!parameters.empty()) parameters.erase(parameters.begin());

  if (util_same_name(media_type, "text/plain")) {
    store_pairs(split_lines(body), false, counters, write);
  } else if (util_same_name(media_type, "application/x-www-form-urlencoded")) {
    store_pairs(split_lines(replace_all(body, "&", "\n")), true, counters, write);
  } else if (util_same_name(media_type, "multipart/form-data")) {
    ParseMultipart(body, media_parameter(parameters, "boundary"), [&](const std::string& name, const std::string& data) {
      // The index is taken even for empty data, which writes no node: if the first of two parts
      // with one name is empty, the second is still stored under index 2.
      const int index = counters.Next(name);
      if (!data.empty()) SetKeyValue(write, name, index, data, true);
    });
  } else if (util_same_name(media_type, "application/octet-stream")) {
    SetKeyValue(write, "", 1, body, true);
  }
}

void store_cgi_variables(const CgiRequest& request, const KwaSettings& settings, const NodeWriter& write) {
  for (const char* name : kCgiRequestVariables) SetCgiVariable(write, name, cgi_variable_text(request, name));
  SetCgiVariable(write, "SERVER_SOFTWARE", request.Environment("SERVER_SOFTWARE") + kGatewaySoftware);
  for (const char* name : {"HTTP_ACCEPT_CHARSET", "HTTP_ACCEPT_ENCODING", "HTTP_ACCEPT_LANGUAGE", "AUTH_PASSWORD",
                           "AUTH_TYPE"})
    SetCgiVariable(write, name, request.Environment(name));
  for (const IniEntry& entry : settings.SectionEntries("[:CGI:]")) {
    const std::string name = trimmed(entry.key, is_blank);
    if (!name.empty()) SetCgiVariable(write, name, request.Environment(name));
  }
}

}  // namespace

int FieldCounters::Next(std::string_view name) {
  // The upper-case key is used for counting only: "a" and then "A" get indexes 1 and 2, while each
  // node keeps the name as it was sent.
  std::string key(name);
  for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
  return ++counts_[key];
}

std::string url_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      decoded += '%';
      ++i;
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      decoded += char(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    // CR LF is skipped as one break, so "a\r\nb" gives two lines, whereas "a\n\nb" gives three
    // with an empty one between.
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

// `from` must not be empty, or the search would find the same place forever. Replaced text is not
// searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string result;
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    result.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  return result.append(text.substr(start));
}

void SetCgiVariable(const NodeWriter& write, const std::string& name, std::string_view value) {
  write("%CGI(" + literal(name) + ")", std::string(value.substr(0, kNodeValueBytes)));
}

void SetKeyValue(const NodeWriter& write, std::string_view name, int index, std::string_view value, bool stream) {
  if (!stream && value.size() <= kNodeValueBytes) {
    write(key_reference(name, index, "1"), std::string(value));
    return;
  }
  size_t at = 0;
  // A piece shorter than 32767 bytes ends the loop: 40000 bytes give chunks of 32767 and 7233.
  // With exactly 65534 bytes the third piece is empty and ends the loop without a write, and an
  // empty stream writes no node at all.
  for (int chunk = 1;; ++chunk) {
    const std::string_view piece = value.substr(std::min(at, value.size()), kNodeValueBytes);
    at += piece.size();
    if (!piece.empty()) write(key_reference(name, index, literal(std::to_string(chunk))), std::string(piece));
    if (piece.size() != kNodeValueBytes) return;
  }
}

std::string MStringExpression(std::string_view bytes) {
  std::string text;
  bool in_literal = false;
  for (const char c : bytes) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 32 || code == 127) {
      // Closes an open literal before joining, so the bytes a, LF, b become "a"_$C(10)_"b"; a
      // control byte at the very start needs no joining sign.
      text += in_literal ? "\"_" : text.empty() ? "" : "_";
      text += "$C(" + std::to_string(code) + ")";
      in_literal = false;
      continue;
    }
    if (!in_literal) text += text.empty() ? "\"" : "_\"";
    in_literal = true;
    text += c;
    if (c == '"') text += '"';
  }
  if (in_literal) text += '"';
  return text.empty() ? "\"\"" : text;
}

NodeBatch::NodeBatch(std::string first, Execute execute, NodeWriter write)
    : commands_(std::move(first)), execute_(std::move(execute)), write_(std::move(write)) {}

void NodeBatch::Add(const std::string& reference, const std::string& value) {
  // The flush must come first, or this value would be set ahead of nodes added earlier; it also
  // sends the constructor's `first` commands if they are still waiting.
  if (value.size() > kBatchValueBytes || reference.size() > kBatchValueBytes) {
    Flush();
    write_(reference, value);
    return;
  }
  const std::string set = "S " + reference + "=" + MStringExpression(value);
  // The extra 1 counts the blank between two commands.
  if (commands_.size() + set.size() + 1 > kBatchBytes) Flush();
  if (!commands_.empty()) commands_ += ' ';
  commands_ += set;
}

void NodeBatch::Flush() {
  if (commands_.empty()) return;
  // The batch is emptied before the call, so commands are not sent a second time if execute_
  // raises.
  std::string commands;
  commands.swap(commands_);
  execute_(commands);
}

void StoreRequestData(const CgiRequest& request, const KwaSettings& settings, std::string& body,
                      const NodeWriter& write) {
  // Fields go first, so a refused body raises its error before any %CGI node is written.
  store_fields(request, body, write);
  store_cgi_variables(request, settings, write);
}

}  // namespace kovra
