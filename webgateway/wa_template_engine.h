// The page templates: a template file is copied to the page with its tags ("<?" keyword
// text "?>") replaced by what M code run on the server makes of them. The tags print
// expressions ("m", "eval"), capture command output ("exec", "x", "bin"), set response
// fields ("head"), insert or include files ("insert", "include") and choose which
// template text is copied ("if", "elif", "else", "endif", "while", "endwhile").
//
// The output of "m" and "eval" goes to the page as the server gives it, not escaped:
// escaping is the template's business.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "webgateway/wa_http_response.h"
#include "webgateway/wa_template_connection.h"

namespace kovra {

// At most this many includes in one run.
inline constexpr int kTemplateIncludeLimit = 100;

// How a template run ended.
struct TemplateOutcome {
  enum class Kind {
    page,          // the page is made
    error_page,    // the template failed: the error page with `text`
    server_error,  // the server refused a request: the server error page (its $ZERROR)
  };
  Kind kind = Kind::page;
  // The template line of the failure; none before the template's text was read.
  std::optional<int> line;
  // The error page's text; for a server error, the tag the server refused as the template
  // writes it (empty when no tag had begun).
  std::string text;
  // The template file when it could not be read (`text` names it): the page shown to
  // the visitor must not.
  std::string unread_file;
  // The response status of the error page.
  int status = 500;
};

// Whether `word` is one of the 14 tag keywords, without regard to letter case.
bool IsTemplateKeyword(std::string_view word);

// The folder of a template path: its text up to and including the last "/"; empty
// without one.
std::string TemplateFolder(std::string_view template_path);

// Runs the template file at `template_path` into `page` (emptied first) over
// `connection`: opens the capture device, reads the file and copies it, acting on its
// tags. A "head" tag changes `response`. Inserted and included files are named by the
// tag's text after the template's folder; at most kTemplateIncludeLimit includes run. On
// a failure `page` holds what was copied so far and the outcome says which error page
// replaces it; the caller builds that page and sends the response.
TemplateOutcome RenderPageTemplate(TTemplateConnection& connection, const std::string& template_path,
                                   HttpResponse& response, std::string& page);

}  // namespace kovra
