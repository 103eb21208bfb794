/*
 * Walks a template's nodes while carrying the HTML context along, and records in one note per node
 * what a rendering needs: rewritten text, the context of a printed value, or the escaped callee.
 * escape() looks up or creates the entry for a name and starting context, list() threads the
 * context through a run of nodes, and branches and loops join the contexts they can end in. Calls
 * lead back into escape(), so one pass may add several entries to the shared cache. They stay only
 * if the whole pass succeeds; otherwise rollBack() must run before the cache is used again.
 */
#include "template/templateEscaper.h"

#include <optional>

namespace tally::templating {
namespace {

// Gives each field its own byte, so different contexts never share a cache key; the default
// context packs to 0. A field added to htmlContext must be added here as well, or trees escaped
// for different contexts would be mixed up.
std::uint64_t packContext(const htmlContext& c) {
  return static_cast<std::uint64_t>(c.state) | static_cast<std::uint64_t>(c.delimiter) << 8 |
         static_cast<std::uint64_t>(c.element) << 16 | static_cast<std::uint64_t>(c.attr) << 24 |
         static_cast<std::uint64_t>(c.part) << 32 | static_cast<std::uint64_t>(c.slash) << 40 |
         static_cast<std::uint64_t>(c.commentHasLineBreak) << 48;
}

// One escaping pass, run under the set's lock. Entries it adds are erased again if it fails.
class escaper {
 public:
  escaper(const treeMap& trees, escapedMap& cache, int maxDepth)
      : trees_(trees), cache_(cache), maxDepth_(maxDepth) {}

  const escapedTree* escape(std::string_view name, const htmlContext& start, int depth, int line,
                            std::string_view caller) {
    const auto found = trees_.find(name);
    if (found == trees_.end()) {
      fail(caller, line, "no such template \"" + std::string(name) + "\"");
      return nullptr;
    }
    escapedKey key{std::string(name), packContext(start)};
    // An entry still in progress means that the template has reached itself again in the same
    // context. It is returned unfinished, and the flag makes the outer call check its end below.
    if (const auto cached = cache_.find(key); cached != cache_.end()) {
      if (cached->second->inProgress) cached->second->usedRecursively = true;
      return cached->second.get();
    }
    // Tested after the lookup, so an entry already in the cache is returned at any depth.
    // Recursion that arrives in a new context each time finds no entry and is stopped here.
    if (depth > maxDepth_) {
      fail(caller, line, depthMessage(maxDepth_));
      return nullptr;
    }
    auto made = std::make_unique<escapedTree>();
    made->source = found->second;
    made->notes.resize(made->source->nodes.size());
    // The tree lives on the heap, so this pointer stays valid when ownership moves into the map.
    // The entry must be in the cache before its nodes are walked, or a recursive call would not
    // find it.
    escapedTree* entry = made.get();
    cache_.emplace(key, std::move(made));
    added_.push_back(key);
    const std::optional<htmlContext> end = list(*entry, entry->source->root, start, depth);
    if (!end) return nullptr;
    // The recursive call was taken to end in the context it started in, and the notes after it
    // rest on that. If the real end differs, those notes are wrong and the pass fails.
    if (entry->usedRecursively && !(*end == start)) {
      fail(entry->source->name, 1, "a recursive template ends in another context than it starts");
      return nullptr;
    }
    entry->end = *end;
    entry->inProgress = false;
    return entry;
  }

  // Finished entries go too: they may point to a callee that is being erased, or rest on the
  // assumed end of a recursive template that failed.
  void rollBack() {
    for (const escapedKey& key : added_) cache_.erase(key);
  }
  const std::string& failure() const { return failure_; }

 private:
  void fail(std::string_view name, int line, std::string_view message) {
    // The first message is kept, as it names the innermost cause.
    if (failure_.empty()) failure_ = positioned(name, line, message);
  }

  std::optional<htmlContext> join(const escapedTree& t, int line, const char* keyword,
                                  const htmlContext& a, const htmlContext& b) {
    std::optional<htmlContext> joined = joinContexts(a, b);
    if (!joined)
      fail(t.source->name, line,
           std::string(keyword) + " branches end in different contexts: " + a.describe() + ", " +
               b.describe());
    return joined;
  }

  // `nodes` holds indexes into the tree's one node array, which `notes` parallels. `c` is a copy,
  // so a caller can start several branches from the same context. An empty list returns it
  // unchanged.
  std::optional<htmlContext> list(escapedTree& t, const std::vector<std::uint32_t>& nodes,
                                  htmlContext c, int depth) {
    if (depth > maxDepth_) {
      fail(t.source->name, nodes.empty() ? 1 : t.source->nodes[nodes.front()].line,
           depthMessage(maxDepth_));
      return std::nullopt;
    }
    for (const std::uint32_t index : nodes) {
      const node& n = t.source->nodes[index];
      nodeNote& note = t.notes[index];
      std::string why;
      switch (n.kind) {
        case nodeKind::text:
          // A range body can be walked twice and renderText appends, so text from the first walk
          // must go.
          note.text.clear();
          if (!renderText(n.text, &c, &note.text, &why)) {
            fail(t.source->name, n.line, why);
            return std::nullopt;
          }
          break;
        case nodeKind::action:
          // Read before prepareAction, which moves the context out of beforeValue; printedAt in
          // turn is taken after that move and before afterAction.
          note.valueStart = c.state == htmlState::beforeValue;
          if (!prepareAction(&c, &why)) {
            fail(t.source->name, n.line, why);
            return std::nullopt;
          }
          note.printedAt = c;
          c = afterAction(c);
          break;
        case nodeKind::ifNode:
        case nodeKind::withNode: {
          const std::optional<htmlContext> joined = branches(t, n, c, depth);
          if (!joined) return std::nullopt;
          c = *joined;
          break;
        }
        case nodeKind::rangeNode: {
          const std::optional<htmlContext> joined = range(t, n, c, depth);
          if (!joined) return std::nullopt;
          c = *joined;
          break;
        }
        case nodeKind::call: {
          const escapedTree* callee = escape(n.text, c, depth + 1, n.line, t.source->name);
          if (!callee) return std::nullopt;
          note.callee = callee;
          if (!callee->inProgress) c = callee->end;  // in progress: assumed to end as it starts
          break;
        }
      }
    }
    return c;
  }

  // {{if}} and {{with}}: both branches must end in one context.
  std::optional<htmlContext> branches(escapedTree& t, const node& n, const htmlContext& c,
                                      int depth) {
    // With an empty else list the second result is `c` itself, so the body must then end in a
    // context that can be joined with the one before the node.
    const std::optional<htmlContext> then = list(t, n.body, c, depth + 1);
    if (!then) return std::nullopt;
    const std::optional<htmlContext> otherwise = list(t, n.elseBody, c, depth + 1);
    if (!otherwise) return std::nullopt;
    return join(t, n.line, n.kind == nodeKind::ifNode ? "{{if}}" : "{{with}}", *then, *otherwise);
  }

  // {{range}}: the body may run again after itself, so it must also fit the context it ends in.
  std::optional<htmlContext> range(escapedTree& t, const node& n, const htmlContext& c, int depth) {
    // The first walk assumes one run. If its end changes the context at the top of the loop, as
    // when a "/" in script becomes ambiguous, the body is walked again from the joined context.
    // The notes then hold the second walk's results, which apply to the first run as well.
    std::optional<htmlContext> once = list(t, n.body, c, depth + 1);
    if (!once) return std::nullopt;
    std::optional<htmlContext> loop = join(t, n.line, "{{range}}", c, *once);
    if (!loop) return std::nullopt;
    if (!(*loop == c)) {
      once = list(t, n.body, *loop, depth + 1);
      if (!once) return std::nullopt;
      const htmlContext start = *loop;
      loop = join(t, n.line, "{{range}}", start, *once);
      if (!loop) return std::nullopt;
    }
    // Starts from `c`, not from `loop`, since the else part does not follow a run of the body.
    const std::optional<htmlContext> otherwise = list(t, n.elseBody, c, depth + 1);
    if (!otherwise) return std::nullopt;
    return join(t, n.line, "{{range}}", *loop, *otherwise);
  }

  const treeMap& trees_;
  escapedMap& cache_;
  int maxDepth_;
  std::string failure_;
  // Keys this pass inserted, for rollBack(); entries from earlier passes are not listed and so
  // survive a failure.
  std::vector<escapedKey> added_;
};

}  // namespace

const escapedTree* escapeTemplate(const treeMap& trees, escapedMap& cache, int maxDepth,
                                  std::string_view name, std::string* failure) {
  escaper pass(trees, cache, maxDepth);
  const escapedTree* top = pass.escape(name, htmlContext{}, 0, 1, name);
  if (!top) {
    pass.rollBack();
    *failure = pass.failure();
  }
  return top;
}

}  // namespace tally::templating
