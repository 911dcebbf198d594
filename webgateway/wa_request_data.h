// The request handed to the server before a page runs: the body read into the page
// buffer and parsed by its media type (or the query string parsed) into %KEY(name,
// index, chunk) nodes, then the CGI variables into %CGI(name) nodes. Every node is one
// write of a reference text and a value.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "webgateway/wa_cgi_request.h"
#include "webgateway/wa_settings.h"

namespace kovra {

// One node: the reference as M text, the value as data (the connection's Write).
using NodeWriter = std::function<void(const std::string& reference, const std::string& value)>;

// A request the stage refuses: the error page's text and status.
class ERequestData : public std::runtime_error {
 public:
  ERequestData(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

inline constexpr std::size_t kRequestBodyLimit = 8388608;
inline constexpr std::size_t kNodeValueBytes = 32767;

// How many fields of each name (without regard to letter case) were stored so far.
class FieldCounters {
 public:
  // The index of the next field of this name, counted from 1.
  int Next(std::string_view name);

 private:
  std::unordered_map<std::string, int> counts_;
};

// The form decoding: "+" a blank, "%%" one "%", "%" and two hexadecimal digits that byte;
// every other byte stays.
std::string url_decode(std::string_view text);
// The lines of a text split at CR, LF or CR LF; a line break at the end starts no line.
std::vector<std::string> split_lines(std::string_view text);
// Every occurrence of `from` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// %CGI(name): the value cut to 32767 bytes.
void SetCgiVariable(const NodeWriter& write, const std::string& name, std::string_view value);
// The %KEY nodes of one value: a text of at most 32767 bytes is one node whose chunk is
// the number 1; a stream (or a longer text) gives chunks "1", "2", ... of 32767 bytes
// while the last one was full. An empty name is stored as one blank.
void SetKeyValue(const NodeWriter& write, std::string_view name, int index, std::string_view value, bool stream);

// The request data's nodes sent in a few requests: SET commands gathered into execute
// texts of at most kBatchBytes, `first` (M commands) at the head of the first one. A value
// of more than kBatchValueBytes goes by `write` alone, after the commands gathered before
// it, so the nodes are set in the order they were given. Nothing is sent before `Add`
// fills a text or `Flush`.
class NodeBatch {
 public:
  using Execute = std::function<void(const std::string& commands)>;
  static constexpr std::size_t kBatchBytes = 30000;
  static constexpr std::size_t kBatchValueBytes = 4096;

  NodeBatch(std::string first, Execute execute, NodeWriter write);
  void Add(const std::string& reference, const std::string& value);
  // Sends what is gathered.
  void Flush();

 private:
  std::string commands_;
  Execute execute_;
  NodeWriter write_;
};

// The bytes as an M expression: string literals, a byte below 32 or 127 as $C(n).
std::string MStringExpression(std::string_view bytes);

// The whole stage: reads the body of a PUT or POST into `body` (at most 8 MiB), writes
// the %KEY nodes and then the %CGI nodes, the keys of section "[:CGI:]" last. Raises
// ERequestData for a body over the limit (413) and for malformed multipart data (400);
// what `write` raises passes through.
void StoreRequestData(const CgiRequest& request, const KwaSettings& settings, std::string& body,
                      const NodeWriter& write);

}  // namespace kovra
