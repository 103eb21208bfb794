#pragma once
// The execution of an escaped template with the page's empty data. Internal to the engine.

#include "base/outcome.h"
#include "template/templateEscaper.h"
#include "template/templates.h"

namespace tally::templating {

// Renders `top` into `out` within `limits`, buffering small writes. What was written before a
// failure stays written.
base::outcome executeTemplate(const escapedTree& top, outputSink& out, const renderLimits& limits);

}  // namespace tally::templating
