#pragma once
// The start page at GET / and the HTML renderer behind it.

#include <string_view>

namespace tally::shell {
class requestContext;
}

namespace tally::web {

// GET /: renders "index.html" with empty data and status 200. In the debug run mode the
// template directory is read again first; a failure there fails abruptly.
void startPage(shell::requestContext& request);

// Sets `status` and, unless one is set, Content-Type "text/html; charset=utf-8", then renders
// `templateName` of the current set straight into the response: the first bytes written commit
// the status. The current set is the one held since start-up, or in the debug run mode one read
// from the directory now (a failure to read it fails abruptly). A rendering failure is recorded
// on the request and ends the chain; what was written before it stays written.
void renderHtml(shell::requestContext& request, int status, std::string_view templateName);

}  // namespace tally::web
