// The operator's page: "index.html" from the working directory.
#pragma once

#include "web/http_types.h"

namespace kestrune::web {

// Reads "index.html" anew for every request, whatever the method, and serves
// its bytes unchanged as "text/html"; 404 "UI file not found" when it can't
// be read.
Reply serveUI(const Request& req, const RouteParams& params);

}  // namespace kestrune::web
