// Where a gateway run hands its page over: the template file named by the request
// (PATH_TRANSLATED, found readable) runs over the run's connection into its page buffer,
// which still holds the request body. Page templates are not built yet: the page is the 501
// error page "Page templates are not available in this build.".
#pragma once

#include <string>
#include <vector>

#include "webgateway/wa_gateway_run.h"

namespace kovra {

// Renders the page of the template file `run.template_path` into `run.page` and
// `run.response`, through `run.connection` (connected, %CGI and %KEY stored).
void RunPageTemplate(GatewayRun& run);

// The gateway's stages still at their minimal behaviour.
std::vector<std::string> wa_unbuilt_stages();

}  // namespace kovra
