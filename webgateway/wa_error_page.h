// The HTML error page of every failure the gateway reports to the browser: the page
// named, the error text, the administrator, and the CGI and process tables when section
// "::" of kwa.ini turns them on. It goes out with the failure's status through the
// ordinary response.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "webgateway/wa_gateway_run.h"

namespace kovra {

// Bytes below 32 as "&#n;", and the four characters " & < > as their entities; every
// other byte stays.
std::string HtmlEscape(std::string_view text);

// Builds the error page into the run's page buffer (emptied first) and its response:
// no custom header lines, `status`, text/html. `tables_allowed` lets the settings show
// the CGI table (ShowCGI) and the process table (ShowProcess): an absent or empty key is
// off, a decimal value other than 0 on. The page names the template line when given.
void SendErrorPage(GatewayRun& run, std::optional<int> line, const std::string& text, bool tables_allowed,
                   int status);
// A line "nph-kovrawa: <text>" on standard error, the web server's error log: what the
// visitor's page leaves out (files of the server, addresses, the system's reasons). Bytes
// below 32 become blanks, so the line stays one line.
void LogGatewayError(std::string_view text);
// The error page of a page template that cannot be read: the visitor is shown the page's
// URL path, never where the file lies on the server; the file and `reason` (the
// system's, may be empty) go to standard error, the web server's error log.
void SendUnreadTemplatePage(GatewayRun& run, const std::string& file, const std::string& reason, int status);
// The error page with the server process's $ZERROR as its text, or "Failed to determine
// Kovra error, connection broken." when the connection is not active or breaks. With the
// template `tag` that the server refused, the text names the tag as the template writes
// it ("<SYNTAX> in <?m 1+?>"): an error on the server end's own line, which ran the tag's
// text inside its code, shows the error's mnemonic and offending value without that
// place, and a value that holds the server end's or the gateway's own names not at all;
// an error elsewhere (in a routine the tag called) is shown whole.
void SendServerErrorPage(GatewayRun& run, std::optional<int> line, int status = 500, const std::string& tag = "");

}  // namespace kovra
