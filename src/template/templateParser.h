#pragma once
// The parsed form of a template: values, pipelines and a tree of nodes per defined name, and
// the parser that makes them. Internal to the template engine (see templates.h).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "template/htmlEscape.h"

namespace tally::templating {

// --- Values -------------------------------------------------------------------------------

struct value {
  valueKind kind = valueKind::empty;
  std::string text;  // the printed form
  double number = 0;

  bool truth() const {
    switch (kind) {
      case valueKind::boolean:
        return text == "true";
      case valueKind::number:
        return number != 0;
      case valueKind::text:
        return !text.empty();
      case valueKind::empty:
      case valueKind::map:
        return false;  // the page data: a map with no entries
    }
    return false;
  }
  const char* typeName() const {
    switch (kind) {
      case valueKind::boolean:
        return "bool";
      case valueKind::number:
        return "number";
      case valueKind::text:
        return "string";
      case valueKind::empty:
        return "empty value";
      case valueKind::map:
        return "map";
    }
    return "";
  }
};

// --- Trees --------------------------------------------------------------------------------
// Nodes live in one vector per template and refer to their children by index, so that no
// walk over a tree, not even its destruction, recurses by the nesting of the input.

enum class pipeBase : std::uint8_t { none, dot, dollar, literal };

struct pipeline {
  pipeBase base = pipeBase::none;
  value literal;
  std::vector<std::string> fields;
};

enum class nodeKind : std::uint8_t { text, action, ifNode, withNode, rangeNode, call };

struct node {
  nodeKind kind = nodeKind::text;
  int line = 1;
  std::string text;  // text: the bytes; call: the callee's name
  pipeline pipe;
  std::vector<std::uint32_t> body, elseBody;
};

struct tree {
  std::string name;
  std::vector<node> nodes;
  std::vector<std::uint32_t> root;

  bool empty() const {
    return std::all_of(root.begin(), root.end(), [&](std::uint32_t index) {
      const node& n = nodes[index];
      return n.kind == nodeKind::text && n.text.find_first_not_of(" \t\r\n") == std::string::npos;
    });
  }
};

inline std::string positioned(std::string_view name, int line, std::string_view message) {
  return "template: " + std::string(name) + ":" + std::to_string(line) + ": " +
         std::string(message);
}

// Parses the template file `name`. On success *made holds the defined trees in order of
// completion, the file's own last; on failure the text is "template: NAME:LINE: MESSAGE".
base::outcome parseTemplate(std::string_view name, std::string_view text,
                            std::vector<std::unique_ptr<tree>>* made);

}  // namespace tally::templating
