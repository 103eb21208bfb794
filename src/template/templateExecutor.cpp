#include "template/templateExecutor.h"

#include <string>

namespace tally::templating {
namespace {

class executor {
 public:
  executor(outputSink& out, const renderLimits& limits) : out_(out), limits_(limits) {}

  bool run(const escapedTree& t, const std::vector<std::uint32_t>& nodes, const value& dot,
           const value& dollar, int depth) {
    for (const std::uint32_t index : nodes) {
      const node& n = t.source->nodes[index];
      const nodeNote& note = t.notes[index];
      if (++steps_ > limits_.maxSteps)
        return fail(t, n.line, "exceeded " + std::to_string(limits_.maxSteps) + " steps");
      switch (n.kind) {
        case nodeKind::text:
          if (!emit(note.text)) return false;
          break;
        case nodeKind::action: {
          value printed;
          if (!evaluate(t, n, dot, dollar, &printed)) return false;
          std::string escaped;
          escapeValue(note.printedAt, note.valueStart, printed.kind, printed.text, &escaped);
          if (!emit(escaped)) return false;
          break;
        }
        case nodeKind::ifNode:
        case nodeKind::withNode:
        case nodeKind::rangeNode: {
          if (depth + 1 > limits_.maxDepth) return fail(t, n.line, depthMessage(limits_.maxDepth));
          value tested;
          if (!evaluate(t, n, dot, dollar, &tested)) return false;
          if (n.kind == nodeKind::rangeNode && tested.kind != valueKind::empty &&
              tested.kind != valueKind::map)
            return fail(t, n.line, "range can't iterate over " + tested.text);
          // The only maps are the page data, which has no entries: a range never iterates.
          const bool taken = n.kind != nodeKind::rangeNode && tested.truth();
          const value& inner = taken && n.kind == nodeKind::withNode ? tested : dot;
          if (!run(t, taken ? n.body : n.elseBody, inner, dollar, depth + 1)) return false;
          break;
        }
        case nodeKind::call: {
          if (depth + 1 > limits_.maxDepth) return fail(t, n.line, depthMessage(limits_.maxDepth));
          value passed;
          if (n.pipe.base != pipeBase::none && !evaluate(t, n, dot, dollar, &passed)) return false;
          if (!run(*note.callee, note.callee->source->root, passed, passed, depth + 1))
            return false;
          break;
        }
      }
    }
    return true;
  }

  // Sends what is buffered; true when everything written so far reached the sink.
  bool flush() {
    if (writeFailed_) return false;
    if (buffer_.empty()) return true;
    base::outcome written = out_.write(buffer_);
    buffer_.clear();
    if (!written.ok()) {
      writeFailed_ = true;
      if (failure_.empty()) failure_ = written.text();
    }
    return !writeFailed_;
  }
  const std::string& failure() const { return failure_; }

 private:
  static constexpr std::size_t kFlushSize = 4096;

  bool fail(const escapedTree& t, int line, std::string_view message) {
    if (failure_.empty()) failure_ = positioned(t.source->name, line, message);
    return false;
  }
  bool emit(std::string_view bytes) {
    buffer_.append(bytes);
    return buffer_.size() < kFlushSize || flush();
  }
  bool evaluate(const escapedTree& t, const node& n, const value& dot, const value& dollar,
                value* result) {
    const pipeline& p = n.pipe;
    *result = p.base == pipeBase::dot ? dot : p.base == pipeBase::dollar ? dollar : p.literal;
    for (const std::string& field : p.fields) {
      if (result->kind != valueKind::empty && result->kind != valueKind::map)
        return fail(t, n.line, "can't evaluate field " + field + " in type " + result->typeName());
      *result = value{};  // every field of the page data is missing
    }
    return true;
  }

  outputSink& out_;
  const renderLimits& limits_;
  std::string buffer_;
  std::string failure_;
  std::uint64_t steps_ = 0;
  bool writeFailed_ = false;
};

}  // namespace

base::outcome executeTemplate(const escapedTree& top, outputSink& out, const renderLimits& limits) {
  executor run(out, limits);
  const value data{valueKind::map, "", 0};
  const bool done = run.run(top, top.source->root, data, data, 0);
  const bool sent = run.flush();
  if (!done || !sent) return base::outcome::failure(run.failure());
  return base::outcome::success();
}

}  // namespace tally::templating
