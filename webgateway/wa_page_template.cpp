/*
 * Runs the request's template into the page buffer and turns a failed outcome into the matching
 * error page.
 */
#include "webgateway/wa_page_template.h"

#include "webgateway/wa_error_page.h"
#include "webgateway/wa_template_connection.h"
#include "webgateway/wa_template_engine.h"

namespace kovra {

void RunPageTemplate(GatewayRun& run) {
  TKvrTemplateConnection connection(*run.connection);
  const TemplateOutcome outcome = RenderPageTemplate(connection, run.template_path, run.response, run.page);
  // An unread file is tested first and so decides over the kind; an outcome matching no branch
  // sends no error page.
  if (!outcome.unread_file.empty())
    SendUnreadTemplatePage(run, outcome.unread_file, "", outcome.status);
  else if (outcome.kind == TemplateOutcome::Kind::error_page)
    SendErrorPage(run, outcome.line, outcome.text, true, outcome.status);
  else if (outcome.kind == TemplateOutcome::Kind::server_error)
    SendServerErrorPage(run, outcome.line, outcome.status, outcome.text);
}

}  // namespace kovra
