#include "webgateway/wa_page_template.h"

#include "webgateway/wa_error_page.h"

namespace kovra {

void RunPageTemplate(GatewayRun& run) {
  // Not built yet: every page is this error page.
  SendErrorPage(run, std::nullopt, "Page templates are not available in this build.", true, 501);
}

std::vector<std::string> wa_unbuilt_stages() { return {"RunPageTemplate"}; }

}  // namespace kovra
