/*
 * Builds the gateway's error pages in run.page and sets the response fields to match. Fixed HTML
 * with marked placeholders is filled with escaped text, and two optional tables follow the
 * message. The pages for an unread template and for a server error first work out their text and
 * then go through SendErrorPage, which replaces the page and custom header lines the run had
 * gathered so far. Details for the server's administrator go to standard error through
 * LogGatewayError instead.
 */
#include "webgateway/wa_error_page.h"

#include <cstdio>

namespace kovra {

namespace {

// A placeholder: a percent sign, 0x01, the name, 0x01 and a percent sign.
std::string placeholder(const char* name) { return std::string("%\x01") + name + "\x01%"; }

// The fragment with the first occurrence of the placeholder `name` replaced.
std::string replaced(std::string fragment, const char* name, const std::string& value) {
  const std::string mark = placeholder(name);
  // One occurrence is replaced per call, and a fragment without the mark comes back unchanged.
  if (const size_t at = fragment.find(mark); at != std::string::npos) fragment.replace(at, mark.size(), value);
  return fragment;
}

// Built at the first call and kept, since its placeholders are joined at run time. The text is
// never filled in place: replaced() takes its fragment by value and so works on a copy.
const std::string& page_head() {
  static const std::string head =
      "<html>\r\n<head>\r\n  <title>Kovra Web Access Error</title>\r\n<STYLE TYPE=\"text/css\">\r\n<!--\r\n"
      "body, td\r\n{\r\n  font-family: Verdana, Arial, Helvetica, sans-serif;\r\n  font-size: 80%;\r\n"
      "  padding-left: 10px; vertical-align: top;\r\n}\r\nhr { color: red }\r\n-->\r\n</STYLE>\r\n</head>\r\n"
      "<body>\r\n<table width=600 align=center><tr><td>\r\n<CENTER><H3>Kovra Web Access Error</H3></CENTER>\r\n"
      "<hr>\r\n<p>\r\nAn error occurred while processing the file " +
      placeholder("pagename") + "\r\n<p>\r\n<B>Error:</B> " + placeholder("errortext") +
      "\r\n<p>\r\nPlease, contact server administrator " + placeholder("admin") + "\r\n<hr>\r\n";
  return head;
}

const std::string& table_row() {
  static const std::string row =
      "<tr><td>" + placeholder("name") + "</td><td>" + placeholder("value") + "</td></tr>\r\n";
  return row;
}

constexpr char kCgiTableHead[] = "<p><H3>CGI environment:</H3>\r\n<table>\r\n";
constexpr char kProcessTableHead[] = "<p><H3>Kovra process state:</H3>\r\n<table>\r\n";
constexpr char kTableEnd[] = "</table>\r\n<hr>\r\n";
constexpr char kPageFoot[] = "</td></tr></table>\r\n</body>\r\n</html>\r\n";

// The environment rows after the request variables; SERVER_SOFTWARE carries the gateway.
constexpr const char* kCgiTableEnvironment[] = {"HTTP_ACCEPT_CHARSET", "HTTP_ACCEPT_ENCODING", "HTTP_ACCEPT_LANGUAGE",
                                                "HTTP_TE", "AUTH_PASSWORD", "AUTH_TYPE"};
// Rows whose value never shows: credentials.
bool hidden_row(const std::string& name) { return name == "AUTH_PASSWORD" || name == "HTTP_AUTHORIZATION"; }

constexpr const char* kProcessEntries[] = {"$ZERROR", "$ZVERSION", "$ZNSPACE", "$ZREFERENCE", "$ETRAP",
                                           "$JOB",    "$SYSTEM",   "$TLEVEL",  "$STORAGE"};

std::string row(const std::string& name, const std::string& value) {
  // The name goes in first and unescaped, as the callers take it from fixed lists; the value is
  // escaped. A hidden row keeps its name with an empty cell, which shows that the row exists
  // without showing what it holds.
  return replaced(replaced(table_row(), "name", name), "value", hidden_row(name) ? std::string() : HtmlEscape(value));
}

// A table switch of section "::": on only for an explicit decimal value other than 0.
bool table_on(const KwaSettings& settings, const char* key) {
  const std::string value = settings.ReadString("::", key);
  return !value.empty() && settings_text_to_long(value) != 0;
}

std::string cgi_table(const CgiRequest& request) {
  std::string table = kCgiTableHead;
  for (const char* name : kCgiRequestVariables) table += row(name, cgi_variable_text(request, name));
  for (const char* name : kCgiTableEnvironment) table += row(name, request.Environment(name));
  table += row("SERVER_SOFTWARE", request.Environment("SERVER_SOFTWARE") + kGatewaySoftware);
  return table + kTableEnd;
}

std::string process_table(TKvrConnect& connection) {
  std::string table = kProcessTableHead;
  for (const char* name : kProcessEntries) {
    std::string value;
    // The try stands inside the loop, so a failed read puts a message in its own row and the
    // remaining entries are still asked for.
    try {
      value = connection.Read(name);
    } catch (const std::exception&) {
      value = std::string("Failed to read value of ") + name;
    }
    table += row(name, value);
  }
  return table + kTableEnd;
}

// The page as the visitor asked for it: the path after the program, else the program's.
std::string page_url_path(const GatewayRun& run) {
  const std::string path_info = run.request.Variable("PATH_INFO");
  return path_info.empty() ? run.request.Variable("SCRIPT_NAME") : path_info;
}

std::string status_reason(int status) {
  if (status == 413) return "Request Entity Too Large";
  return std::string(http_status_phrase(status));
}

// $ZERROR reads "<MNEMONIC> :place: *value" (the place and the value when known).
// `tag` is the template's tag that the server refused; see SendServerErrorPage.
std::string tag_error_text(const std::string& zerror, const std::string& tag) {
  // Only an error placed in the server end's own routine is shortened. With tag T, "<UNDEFINED>
  // :a+1^%KVRSRV: *x" becomes "<UNDEFINED> *x in T"; with another routine in the place, or no
  // mnemonic in angle brackets, the whole text stays and " in T" is added.
  const std::size_t mnemonic_end = zerror.starts_with('<') ? zerror.find('>') : std::string::npos;
  if (mnemonic_end == std::string::npos) return zerror + " in " + tag;
  const std::size_t value_mark = zerror.find(" *", mnemonic_end);
  // Without a value mark the unsigned count wraps to a huge number, and substr then takes
  // everything after the mnemonic.
  const std::string place = zerror.substr(mnemonic_end + 1, value_mark - mnemonic_end - 1);
  if (place.find("^%KVRSRV:") == std::string::npos) return zerror + " in " + tag;
  std::string text = zerror.substr(0, mnemonic_end + 1);
  if (value_mark != std::string::npos) {
    const std::string value = zerror.substr(value_mark + 2);
    // A value holding one of these internal names is left out, so the text is then just the
    // mnemonic and the tag.
    if (value.find("%KVR") == std::string::npos && value.find("mtempKWA") == std::string::npos)
      text += " *" + value;
  }
  return text + " in " + tag;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // The cast matters where char is signed: bytes from 128 up would otherwise be negative, pass
    // the test below 32 and be written as numbers instead of staying as they are.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32) {
      escaped += "&#" + std::to_string(byte) + ";";
    } else if (c == '"') {
      escaped += "&quot;";
    } else if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void SendErrorPage(GatewayRun& run, std::optional<int> line, const std::string& text, bool tables_allowed,
                   int status) {
  // Whatever the run had put in the page and the custom headers must go first, or the error would
  // be sent behind half a page or with header lines meant for the page that failed.
  run.page.clear();
  run.response.custom_headers.clear();
  run.response.status_code = status;
  run.response.reason = status_reason(status);
  run.response.content_type = "text/html";

  std::string page_name = HtmlEscape(page_url_path(run));
  if (line) page_name += ", line " + std::to_string(*line);
  // The three fillings run one after the other over the same text. Escaping turns byte 1 into a
  // character reference, so an inserted value cannot contain a placeholder that a later filling
  // would take for its own.
  run.page = replaced(replaced(replaced(page_head(), "pagename", page_name), "errortext", HtmlEscape(text)), "admin",
                      HtmlEscape(run.request.Environment("SERVER_ADMIN")));

  if (tables_allowed && table_on(run.settings, "ShowCGI")) run.page += cgi_table(run.request);
  // The process table is read over the connection, so it is left out when there is none or it is
  // no longer active.
  if (tables_allowed && table_on(run.settings, "ShowProcess") && run.Connected())
    run.page += process_table(*run.connection);
  run.page += kPageFoot;
}

void LogGatewayError(std::string_view text) {
  std::string line = "nph-kovrawa: ";
  // The unsigned comparison keeps bytes from 128 up; a signed char would turn them into blanks
  // too.
  for (const char c : text) line += static_cast<unsigned char>(c) < 32 ? ' ' : c;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SendUnreadTemplatePage(GatewayRun& run, const std::string& file, const std::string& reason, int status) {
  const std::string url_path = page_url_path(run);
  // The strings are passed on raw, because LogGatewayError blanks control bytes and SendErrorPage
  // escapes for HTML; escaping here would show up twice on the page.
  LogGatewayError("Failed to read kwa file " + file + " for " + url_path + (reason.empty() ? "" : ": ") + reason);
  SendErrorPage(run, std::nullopt, "Failed to read kwa file " + url_path, true, status);
}

void SendServerErrorPage(GatewayRun& run, std::optional<int> line, int status, const std::string& tag) {
  std::string text = "Failed to determine Kovra error, connection broken.";
  if (run.Connected()) {
    try {
      // The text is assigned only after the read has returned, so a throwing read leaves the
      // fallback message. SendErrorPage then tests the connection anew before it adds the process
      // table.
      text = run.connection->Read("$zerror");
      if (!tag.empty()) text = tag_error_text(text, tag);
    } catch (const std::exception&) {
      // The connection broke on the way: the text above stands.
    }
  }
  SendErrorPage(run, line, text, true, status);
}

}  // namespace kovra
