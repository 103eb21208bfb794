// Parses arbitrary text as a template and renders it: neither may crash, overflow the stack or
// run unbounded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "template/templates.h"

namespace {
class discardSink : public tally::templating::outputSink {
 public:
  tally::base::outcome write(std::string_view) override { return tally::base::outcome::success(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A second file that the first can call, so that calls across files and contexts are reached.
  const std::size_t split = text.find('\xff');
  tally::templating::templateSet set;
  if (!set.parse("t", text.substr(0, split)).ok()) return 0;
  if (split != std::string_view::npos) (void)set.parse("u", text.substr(split + 1));
  discardSink out;
  const tally::templating::renderLimits limits{.maxDepth = 256, .maxSteps = 100000};
  (void)set.render("t", out, limits);
  (void)set.render("t", out, limits);  // the second rendering reuses the escaped form
  return 0;
}
