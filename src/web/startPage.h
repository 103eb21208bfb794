#pragma once
// The start page at GET / and the HTML renderer behind it, with the template set it renders:
// loaded once at start-up from "frontend/*", and held for every request outside the debug mode.

#include <string>
#include <string_view>

#include "base/outcome.h"
#include "template/templates.h"

namespace tally::shell {
class requestContext;
}

namespace tally::web {

// The debug message that lists a loaded set: count, one "\t- NAME" line per template, a blank line.
std::string templateListing(const templating::templateSet& set);

// Start-up: loads "frontend/*", prints the listing in the debug run mode and, in the release
// and test run modes, keeps the set for every later request. The caller reports a failure.
base::outcome loadTemplateSet();

// The set kept by loadTemplateSet outside the debug run mode; nullptr when none was kept.
const templating::templateSet* heldTemplateSet();

inline constexpr std::string_view kTemplateDirectory = "frontend";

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
