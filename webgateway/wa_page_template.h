// Where a gateway run hands its page over: the template file named by the request
// (PATH_TRANSLATED, found readable) runs over the run's connection into its page buffer,
// which until then holds the request body.
#pragma once

#include "webgateway/wa_gateway_run.h"

namespace kovra {

// Renders the page of the template file `run.template_path` into `run.page` and
// `run.response`, through `run.connection` (connected, %CGI and %KEY stored); a template
// that fails gives its error page, a request the server refused the server error page.
void RunPageTemplate(GatewayRun& run);

}  // namespace kovra
