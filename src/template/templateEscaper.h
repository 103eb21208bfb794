#pragma once
// The escaping pass of the template engine: each template is annotated, once per starting
// context, with the HTML context of every value it prints. Internal to the engine.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "template/htmlContext.h"
#include "template/templateParser.h"

namespace tally::templating {

struct escapedTree;

struct nodeNote {
  std::string text;  // text nodes: as sent
  htmlContext printedAt;
  bool valueStart = false;
  const escapedTree* callee = nullptr;
};

// One template escaped for one starting context. Immutable once its escaping pass succeeded;
// renderings read it without the lock.
struct escapedTree {
  std::shared_ptr<const tree> source;
  std::vector<nodeNote> notes;
  htmlContext end;
  bool inProgress = true;
  bool usedRecursively = false;
};

using escapedKey = std::pair<std::string, std::uint64_t>;
using treeMap = std::map<std::string, std::shared_ptr<const tree>, std::less<>>;
using escapedMap = std::map<escapedKey, std::unique_ptr<escapedTree>>;

// Both passes stop a template nested deeper than the limit with this text.
inline std::string depthMessage(int maxDepth) {
  return "exceeded maximum template depth (" + std::to_string(maxDepth) + ")";
}

// The escaped form of template `name` started in the text context, made in `cache` along with
// the templates it calls (nested at most `maxDepth` deep) or taken from it. The caller holds the
// set's lock. On failure returns nullptr with *failure set, and leaves `cache` as it was.
const escapedTree* escapeTemplate(const treeMap& trees, escapedMap& cache, int maxDepth,
                                  std::string_view name, std::string* failure);

}  // namespace tally::templating
