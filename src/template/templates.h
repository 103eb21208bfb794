#pragma once
// The page template engine: text with actions between "{{" and "}}", parsed into one set of
// named templates that can use each other, and rendered with HTML-context escaping (see
// htmlContext.h).
//
// Language: comments {{/* */}}; trim markers "{{- " and " -}}"; {{define "n"}}, {{template "n"}}
// and {{template "n" P}}, {{block "n" P}}; {{if P}}, {{else if P}}, {{else}}, {{with P}},
// {{range P}}, {{end}}; a pipeline P is ".", "$", a field chain (.a.b, $.a) or a string, number
// or boolean literal. Pages are rendered with empty data: every field is missing, and a missing
// field is empty and false. Anything else is a syntax error "template: NAME:LINE: MESSAGE".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace tally::templating {

// Where a rendering goes. A failed write ends the rendering with the write's failure text.
class outputSink {
 public:
  virtual ~outputSink() = default;
  virtual base::outcome write(std::string_view bytes) = 0;
};

// Bounds on one rendering, so that no template text can exhaust the stack or run unbounded:
// depth counts nested blocks and template calls together (a template that includes itself
// stops there); steps count executed nodes.
struct renderLimits {
  int maxDepth = 256;
  std::uint64_t maxSteps = 10'000'000;
};

class templateSet {
 public:
  templateSet();
  ~templateSet();
  templateSet(templateSet&& other) noexcept;
  templateSet& operator=(templateSet&& other) noexcept;

  // Parses `text` as the template `name` and adds it with the templates it defines. A later
  // definition of a name replaces an earlier one unless it is empty (blanks only). On a syntax
  // error nothing is added. Not thread-safe: sets are filled before they are shared.
  base::outcome parse(std::string_view name, std::string_view text);

  // The unnamed root template first, then the parsed and defined names in byte order.
  std::vector<std::string> names() const;
  bool contains(std::string_view name) const;

  // Renders `name` with empty data into `out`. Thread-safe: the escaped form of a template is
  // made on its first use under the set's lock and reused; rendering itself takes no lock.
  // What was written before a failure stays written.
  base::outcome render(std::string_view name, outputSink& out,
                       const renderLimits& limits = {}) const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Every entry of `directory` (what "directory/*" matches, dot files included), in name order,
// each parsed as the template named by its file name. Fails on no entry, a subdirectory, an
// unreadable entry or a syntax error, with a text that names the entry or the template.
base::outcome loadTemplateDirectory(const std::string& directory, templateSet* into);

}  // namespace tally::templating
