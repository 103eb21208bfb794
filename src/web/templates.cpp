/*
 * Turns page text with {{ }} actions into trees, escapes them for their HTML context and renders
 * them into a sink. A parse builds one tree per template, and the set takes them in once the whole
 * text was read without error. A rendering finds or makes the escaped form of the named template
 * under the set's lock, following calls into other templates, then executes it without the lock
 * through a buffer. Escaped forms are cached by name and starting context and point to each other,
 * so each successful parse drops the cache. The start-up code fills one process-wide holder, which
 * must happen before requests read it.
 */
#include "web/templates.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/noDestructor.h"
#include "base/text.h"
#include "shell/runMode.h"
#include "web/htmlContext.h"

namespace tally::web {
namespace {

// --- Values -------------------------------------------------------------------------------

struct value {
  valueKind kind = valueKind::empty;
  std::string text;  // the printed form
  double number = 0;

  // The text "0" is true and the number 0 is false. A boolean is told by its printed form, which
  // pipe() sets to the very word "true" or "false".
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

// A value to compute: the base, then each of `fields` from left to right. `.a.b` is base dot with
// fields a and b; `$.a` is base dollar with field a. Base none marks a {{template}} call without
// an argument.
struct pipeline {
  pipeBase base = pipeBase::none;
  value literal;
  std::vector<std::string> fields;
};

enum class nodeKind : std::uint8_t { text, action, ifNode, withNode, rangeNode, call };

// `body` and `elseBody` hold indices into the `nodes` of the same tree, so a node means nothing
// apart from its tree. An {{else if}} is an ifNode that sits in the elseBody of the if before it.
struct node {
  nodeKind kind = nodeKind::text;
  int line = 1;
  std::string text;  // text: the bytes; call: the callee's name
  pipeline pipe;
  std::vector<std::uint32_t> body, elseBody;
};

// `nodes` holds the nodes of every nesting level in the order they were parsed; `root` lists the
// top-level ones, and the rest are reached through the lists of their parents.
struct tree {
  std::string name;
  std::vector<node> nodes;
  std::vector<std::uint32_t> root;

  // True for no nodes at all as well as for blank text. An action, block or call at the top level
  // makes the tree count as filled, even if it would print nothing.
  bool empty() const {
    return std::all_of(root.begin(), root.end(), [&](std::uint32_t index) {
      const node& n = nodes[index];
      return n.kind == nodeKind::text && n.text.find_first_not_of(" \t\r\n") == std::string::npos;
    });
  }
};

std::string positioned(std::string_view name, int line, std::string_view message) {
  return "template: " + std::string(name) + ":" + std::to_string(line) + ": " +
         std::string(message);
}

// --- Lexer --------------------------------------------------------------------------------

bool isIdentStart(char c) {
  return base::isAlpha(c) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isIdentChar(char c) { return isIdentStart(c) || base::isDigit(c); }

enum class tokenKind : std::uint8_t { dot, field, dollar, variable, string, number, word, other };

struct token {
  tokenKind kind;
  std::string text;  // field/variable/word: the name; string: the unquoted value; else as written
  // Tells `.a.b`, one chain of two fields, from `.a .b`, which pipe() rejects.
  bool adjacent;     // no blank before it
  int line;
};

std::string describe(const token& t) {
  switch (t.kind) {
    case tokenKind::dot:
      return "\".\"";
    case tokenKind::field:
      return "\"." + t.text + "\"";
    case tokenKind::dollar:
      return "\"$\"";
    case tokenKind::variable:
      return "\"$" + t.text + "\"";
    case tokenKind::string:
      return "string literal";
    default:
      return "\"" + t.text + "\"";
  }
}

// The inside of a double-quoted literal; false on a bad escape.
bool unquote(std::string_view body, std::string* out) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out->push_back(body[i]);
      continue;
    }
    if (++i == body.size()) return false;
    const char e = body[i];
    // The two strings run in parallel: the letter found at an index in kSimple stands for the byte
    // at that index in kMeaning, so `n` at 3 gives the line feed at 3. Both must be extended
    // together.
    static constexpr std::string_view kSimple = "abfnrtv\\\"'";
    static constexpr std::string_view kMeaning = "\a\b\f\n\r\t\v\\\"'";
    if (const std::size_t at = kSimple.find(e); at != std::string_view::npos) {
      out->push_back(kMeaning[at]);
    } else if (e == 'x' || e == 'u' || e == 'U') {
      const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (body.size() - i - 1 < digits) return false;
      std::uint32_t code = 0;
      for (std::size_t k = 1; k <= digits; ++k) {
        const int digit = base::hexValue(body[i + k]);
        if (digit < 0) return false;
        code = code * 16 + static_cast<std::uint32_t>(digit);
      }
      i += digits;
      if (e == 'x')
        out->push_back(static_cast<char>(code));
      else
        base::appendUtf8(code, out);
    } else if (e >= '0' && e <= '7') {
      // Octal escapes take exactly three digits, the first of them at i itself: \101 is 1*64 + 0*8
      // + 1 = 65, "A".
      if (body.size() - i < 3) return false;
      unsigned code = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        if (body[i + k] < '0' || body[i + k] > '7') return false;
        code = code * 8 + static_cast<unsigned>(body[i + k] - '0');
      }
      if (code > 255) return false;
      out->push_back(static_cast<char>(code));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// Tries a 64-bit integer first and a floating-point number second, and prints the value anew from
// the result: "0x1F" becomes "31", "+7" becomes "7", "0.50" becomes "0.5". A decimal integer too
// large for 64 bits falls through to floating point; a hex one is refused.
std::optional<value> numberValue(std::string_view text) {
  value result;
  result.kind = valueKind::number;
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  // The sign and the "0x" are taken off by hand, since std::from_chars accepts neither a leading
  // plus nor a base prefix.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  std::int64_t whole = 0;
  const std::string_view intDigits = hex ? digits.substr(2) : digits;
  const char* end = intDigits.data() + intDigits.size();
  if (auto [ptr, ec] = std::from_chars(intDigits.data(), end, whole, hex ? 16 : 10);
      ec == std::errc() && ptr == end) {
    if (negative) whole = -whole;
    result.number = static_cast<double>(whole);
    result.text = std::to_string(whole);
    return result;
  }
  if (hex) return std::nullopt;
  double number = 0;
  const char* dend = digits.data() + digits.size();
  if (auto [ptr, ec] = std::from_chars(digits.data(), dend, number, std::chars_format::general);
      ec != std::errc() || ptr != dend)
    return std::nullopt;
  if (negative) number = -number;
  char printed[64];
  const auto written = std::to_chars(printed, printed + sizeof printed, number);
  result.number = number;
  result.text.assign(printed, written.ptr);
  return result;
}

// --- Parser -------------------------------------------------------------------------------

enum class frameKind : std::uint8_t { root, define, block, ifBlock, withBlock, rangeBlock };

const char* keywordOf(frameKind kind) {
  switch (kind) {
    case frameKind::define:
      return "{{define}}";
    case frameKind::block:
      return "{{block}}";
    case frameKind::ifBlock:
      return "{{if}}";
    case frameKind::withBlock:
      return "{{with}}";
    case frameKind::rangeBlock:
      return "{{range}}";
    case frameKind::root:
      break;
  }
  return "";
}

constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

// One open block. Lists are found again through the tree each time: a node's own vectors move
// when the node vector grows.
struct frame {
  frameKind kind;
  // Stays valid while other trees are opened, because building_ holds each tree through its own
  // pointer.
  tree* into;
  std::uint32_t nodeIndex;  // kNoNode: the tree's root list
  bool inElse;
  bool closedWithParent;  // an {{else if}}: ends with the {{end}} of the block around it
  int line;
};

// Reads one text from front to back, adding nodes to the block on top of `stack_`. The bottom
// frame is the file's own tree, so a stack of one means that no block is open. The name and text
// are views and must outlive the parser.
class parser {
 public:
  parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  // On success *made holds the defined trees in order of completion, the file's own last.
  base::outcome run(std::vector<std::unique_ptr<tree>>* made);

 private:
  bool fail(int line, std::string_view message) {
    if (failure_.empty()) failure_ = positioned(name_, line, message);
    return false;
  }
  std::vector<std::uint32_t>& list(const frame& f) {
    if (f.nodeIndex == kNoNode) return f.into->root;
    node& n = f.into->nodes[f.nodeIndex];
    return f.inElse ? n.elseBody : n.body;
  }
  // Appends a node to the innermost open block and returns its index. The parent's list is looked
  // up after the push, because growing `nodes` moves the vectors inside the nodes.
  std::uint32_t add(node made) {
    frame& f = stack_.back();
    f.into->nodes.push_back(std::move(made));
    const auto index = static_cast<std::uint32_t>(f.into->nodes.size() - 1);
    list(f).push_back(index);
    return index;
  }
  void addText(std::string_view bytes, int line) {
    if (bytes.empty()) return;
    node made;
    made.kind = nodeKind::text;
    made.line = line;
    made.text = bytes;
    add(std::move(made));
  }
  int linesIn(std::size_t from, std::size_t to) const {
    return static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(from),
                                       text_.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
  }
  bool lexAction(std::size_t* pos, int* line, std::vector<token>* tokens, bool* trimRight);
  bool action(std::vector<token>& tokens, int line);
  bool pipe(const std::vector<token>& tokens, std::size_t from, std::string_view context, int line,
            pipeline* out);
  bool quotedName(const std::vector<token>& tokens, std::string_view keyword, int line);
  tree* openTree(const std::string& name) {
    building_.push_back(std::make_unique<tree>());
    building_.back()->name = name;
    return building_.back().get();
  }
  bool closeBlock(int line);

  std::string_view name_;
  std::string_view text_;
  std::string failure_;
  std::vector<frame> stack_;
  std::vector<std::unique_ptr<tree>> building_;
  std::vector<tree*> finished_;
};

base::outcome parser::run(std::vector<std::unique_ptr<tree>>* made) {
  tree* file = openTree(std::string(name_));
  stack_.push_back({frameKind::root, file, kNoNode, false, false, 1});
  std::size_t pos = 0;
  int line = 1;
  bool trimNext = false;
  while (failure_.empty()) {
    const std::size_t open = text_.find("{{", pos);
    std::string_view chunk = text_.substr(pos, open == std::string_view::npos ? open : open - pos);
    const int chunkLine = line;
    line += linesIn(pos, open == std::string_view::npos ? text_.size() : open);
    int textLine = chunkLine;
    if (trimNext) {
      const std::size_t first = chunk.find_first_not_of(" \t\r\n");
      const std::size_t trimmed = first == std::string_view::npos ? chunk.size() : first;
      textLine += static_cast<int>(
          std::count(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(trimmed), '\n'));
      chunk.remove_prefix(trimmed);
    }
    // The minus is a trim marker just when a blank follows: "{{- 1}}" trims and prints 1, "{{-1}}"
    // prints -1 and trims nothing.
    const bool trimLeft = open != std::string_view::npos && open + 3 < text_.size() &&
                          text_[open + 2] == '-' && base::isBlank(text_[open + 3]);
    if (trimLeft) {
      const std::size_t last = chunk.find_last_not_of(" \t\r\n");
      chunk = chunk.substr(0, last == std::string_view::npos ? 0 : last + 1);
    }
    addText(chunk, textLine);
    if (open == std::string_view::npos) break;
    const int actionLine = line;
    pos = open + (trimLeft ? 4 : 2);
    if (text_.substr(pos).starts_with("/*")) {
      const std::size_t close = text_.find("*/", pos + 2);
      if (close == std::string_view::npos)
        return base::outcome::failure(positioned(name_, actionLine, "unclosed comment"));
      line += linesIn(pos, close);
      pos = close + 2;
      trimNext = false;
      if (text_.substr(pos).starts_with("}}")) {
        pos += 2;
      } else if (pos < text_.size() && base::isBlank(text_[pos]) &&
                 text_.substr(pos + 1).starts_with("-}}")) {
        pos += 4;
        trimNext = true;
      } else {
        return base::outcome::failure(
            positioned(name_, actionLine, "comment ends before closing delimiter"));
      }
      continue;
    }
    std::vector<token> tokens;
    if (!lexAction(&pos, &line, &tokens, &trimNext)) break;
    if (!action(tokens, actionLine)) break;
  }
  if (!failure_.empty()) return base::outcome::failure(failure_);
  if (stack_.size() > 1) {
    // An {{else if}} frame has no {{end}} of its own, so the message names the block around it.
    // The search finds one, since such a frame is pushed on top of an {{if}}.
    const frame& open = *std::find_if(stack_.rbegin(), stack_.rend(),
                                      [](const frame& f) { return !f.closedWithParent; });
    return base::outcome::failure(positioned(name_, line,
                                              std::string("unexpected EOF: ") +
                                                  keywordOf(open.kind) + " of line " +
                                                  std::to_string(open.line) + " has no {{end}}"));
  }
  finished_.push_back(file);
  // Handing over in order of completion puts an inner {{block}} before the one around it and the
  // file's own tree last. templateSet::parse relies on this, as a later tree replaces an earlier
  // one of the same name.
  for (tree* done : finished_) {
    for (auto& owned : building_)
      if (owned.get() == done) made->push_back(std::move(owned));
  }
  return base::outcome::success();
}

// Cuts one action into tokens, starting behind its opening delimiter. On success *pos is past the
// closing delimiter and *trimRight tells whether "-}}" closed it; on failure *pos is unchanged.
bool parser::lexAction(std::size_t* pos, int* line, std::vector<token>* tokens, bool* trimRight) {
  const int startLine = *line;
  std::size_t p = *pos;
  bool adjacent = true;
  *trimRight = false;
  while (true) {
    if (p >= text_.size()) return fail(startLine, "unclosed action");
    const char c = text_[p];
    if (text_.substr(p).starts_with("}}")) {
      *pos = p + 2;
      return true;
    }
    if (base::isBlank(c)) {
      if (text_.substr(p + 1).starts_with("-}}")) {
        *line += c == '\n';
        *pos = p + 4;
        *trimRight = true;
        return true;
      }
      *line += c == '\n';
      ++p;
      adjacent = false;
      continue;
    }
    token t{tokenKind::other, "", adjacent, *line};
    adjacent = true;
    // Tested before fields, since identifier characters include digits and ".5" would otherwise be
    // read as a field named 5. A sign counts when a digit, or a point and a digit, follows.
    const bool numberStart =
        base::isDigit(c) ||
        ((c == '-' || c == '+' || c == '.') && p + 1 < text_.size() && base::isDigit(text_[p + 1])) ||
        ((c == '-' || c == '+') && p + 2 < text_.size() && text_[p + 1] == '.' &&
         base::isDigit(text_[p + 2]));
    if (numberStart) {
      std::size_t end = p + 1;
      while (end < text_.size()) {
        const char d = text_[end];
        const char before = text_[end - 1];
        const bool exponentSign = (d == '+' || d == '-') && (before == 'e' || before == 'E' ||
                                                             before == 'p' || before == 'P');
        // Letters are swallowed too, so "12ab" is one token that numberValue refuses, not 12
        // followed by a word. A sign is kept within "1e-5" but ends the number in "1-5".
        if (!(isIdentChar(d) || d == '.' || exponentSign)) break;
        ++end;
      }
      t.kind = tokenKind::number;
      t.text = text_.substr(p, end - p);
      p = end;
    } else if (c == '.' || c == '$') {
      std::size_t end = p + 1;
      while (end < text_.size() && isIdentChar(text_[end])) ++end;
      if (end == p + 1) {
        t.kind = c == '.' ? tokenKind::dot : tokenKind::dollar;
      } else {
        t.kind = c == '.' ? tokenKind::field : tokenKind::variable;
        t.text = text_.substr(p + 1, end - p - 1);
      }
      p = end;
    } else if (isIdentStart(c)) {
      std::size_t end = p + 1;
      while (end < text_.size() && isIdentChar(text_[end])) ++end;
      t.kind = tokenKind::word;
      t.text = text_.substr(p, end - p);
      p = end;
    } else if (c == '"') {
      std::size_t end = p + 1;
      // Escapes are skipped as pairs, so an escaped quote does not end the literal, and a
      // backslash at the very end can carry `end` beyond the text. A bare line end also stops the
      // scan.
      while (end < text_.size() && text_[end] != '"' && text_[end] != '\n')
        end += text_[end] == '\\' ? 2 : 1;
      if (end >= text_.size() || text_[end] != '"')
        return fail(*line, "unterminated quoted string");
      t.kind = tokenKind::string;
      if (!unquote(text_.substr(p + 1, end - p - 1), &t.text))
        return fail(*line, "invalid syntax in quoted string");
      p = end + 1;
    } else if (c == '`') {
      const std::size_t end = text_.find('`', p + 1);
      if (end == std::string_view::npos) return fail(*line, "unterminated raw quoted string");
      t.kind = tokenKind::string;
      t.text = text_.substr(p + 1, end - p - 1);
      *line += linesIn(p, end);
      p = end + 1;
    } else {
      t.text = std::string(1, c);
      ++p;
    }
    tokens->push_back(std::move(t));
  }
}

bool parser::pipe(const std::vector<token>& tokens, std::size_t from, std::string_view context,
                  int line, pipeline* out) {
  if (from >= tokens.size()) return fail(line, "missing value for " + std::string(context));
  const token& first = tokens[from];
  switch (first.kind) {
    case tokenKind::dot:
      out->base = pipeBase::dot;
      break;
    case tokenKind::field:
      out->base = pipeBase::dot;
      out->fields.push_back(first.text);
      break;
    case tokenKind::dollar:
      out->base = pipeBase::dollar;
      break;
    case tokenKind::variable:
      return fail(first.line, "undefined variable \"$" + first.text + "\"");
    case tokenKind::string:
      out->base = pipeBase::literal;
      out->literal.kind = valueKind::text;
      out->literal.text = first.text;
      break;
    case tokenKind::number: {
      std::optional<value> number = numberValue(first.text);
      if (!number) return fail(first.line, "bad number syntax: \"" + first.text + "\"");
      out->base = pipeBase::literal;
      out->literal = std::move(*number);
      break;
    }
    case tokenKind::word:
      if (first.text == "true" || first.text == "false") {
        out->base = pipeBase::literal;
        out->literal.kind = valueKind::boolean;
        out->literal.text = first.text;
        break;
      }
      if (first.text == "nil") return fail(first.line, "nil is not a command");
      return fail(first.line, "function \"" + first.text + "\" not defined");
    case tokenKind::other:
      return fail(first.line, "unexpected " + describe(first) + " in " + std::string(context));
  }
  std::size_t next = from + 1;
  const bool chains = out->base != pipeBase::literal;
  while (chains && next < tokens.size() && tokens[next].kind == tokenKind::field &&
         tokens[next].adjacent)
    out->fields.push_back(tokens[next++].text);
  // In `.a .b` the second token is left over, because a blank separates it from the chain.
  if (next < tokens.size())
    return fail(tokens[next].line,
                "unexpected " + describe(tokens[next]) + " in " + std::string(context));
  return true;
}

bool parser::quotedName(const std::vector<token>& tokens, std::string_view keyword, int line) {
  if (tokens.size() < 2 || tokens[1].kind != tokenKind::string)
    return fail(line, "{{" + std::string(keyword) + "}} needs a template name in quotes");
  return true;
}

// One {{end}} closes a whole chain: for {{if .a}}x{{else if .b}}y{{end}} the frame of the second
// if is dropped first, then the first if is closed.
bool parser::closeBlock(int line) {
  while (stack_.size() > 1 && stack_.back().closedWithParent) stack_.pop_back();
  if (stack_.size() <= 1) return fail(line, "unexpected {{end}}");
  const frame done = stack_.back();
  stack_.pop_back();
  if (done.kind == frameKind::define || done.kind == frameKind::block)
    finished_.push_back(done.into);
  return true;
}

// Turns one action into changes of the tree and the stack. Keywords count when they are the first
// token and a bare word; anything else is parsed as a pipeline whose value is printed.
bool parser::action(std::vector<token>& tokens, int line) {
  if (tokens.empty()) return fail(line, "missing value for command");
  const token& first = tokens.front();
  const std::string keyword = first.kind == tokenKind::word ? first.text : "";
  if (keyword == "if" || keyword == "with" || keyword == "range") {
    node made;
    made.kind = keyword == "if"     ? nodeKind::ifNode
                : keyword == "with" ? nodeKind::withNode
                                    : nodeKind::rangeNode;
    made.line = line;
    if (!pipe(tokens, 1, "{{" + keyword + "}}", line, &made.pipe)) return false;
    frame& top = stack_.back();
    // Added before its frame is pushed; otherwise the node would become a child of itself.
    const std::uint32_t index = add(std::move(made));
    const frameKind kind = keyword == "if"     ? frameKind::ifBlock
                           : keyword == "with" ? frameKind::withBlock
                                               : frameKind::rangeBlock;
    stack_.push_back({kind, top.into, index, false, false, line});
    return true;
  }
  if (keyword == "else") {
    frame& top = stack_.back();
    const bool control = top.kind == frameKind::ifBlock || top.kind == frameKind::withBlock ||
                         top.kind == frameKind::rangeBlock;
    if (!control || top.inElse) return fail(line, "unexpected {{else}}");
    // Set before add() below, so that the nested if goes to the elseBody. A second {{else}} for
    // the same block is then refused above.
    top.inElse = true;
    if (tokens.size() == 1) return true;
    if (tokens[1].kind != tokenKind::word || tokens[1].text != "if" ||
        top.kind != frameKind::ifBlock)
      return fail(tokens[1].line, "unexpected " + describe(tokens[1]) + " in {{else}}");
    node made;
    made.kind = nodeKind::ifNode;
    made.line = line;
    if (!pipe(tokens, 2, "{{else if}}", line, &made.pipe)) return false;
    tree* into = top.into;
    const std::uint32_t index = add(std::move(made));
    // Marked closedWithParent, since it shares the {{end}} of the if around it. A following
    // {{else}} applies to this frame, which is how longer chains nest.
    stack_.push_back({frameKind::ifBlock, into, index, false, true, line});
    return true;
  }
  if (keyword == "end") {
    if (tokens.size() > 1)
      return fail(tokens[1].line, "unexpected " + describe(tokens[1]) + " in {{end}}");
    return closeBlock(line);
  }
  if (keyword == "define") {
    if (stack_.size() != 1) return fail(line, "unexpected {{define}} inside a block");
    if (!quotedName(tokens, "define", line)) return false;
    if (tokens.size() > 2)
      return fail(tokens[2].line, "unexpected " + describe(tokens[2]) + " in {{define}}");
    tree* defined = openTree(tokens[1].text);
    stack_.push_back({frameKind::define, defined, kNoNode, false, false, line});
    return true;
  }
  if (keyword == "template" || keyword == "block") {
    if (!quotedName(tokens, keyword, line)) return false;
    node made;
    made.kind = nodeKind::call;
    made.line = line;
    made.text = tokens[1].text;
    if (tokens.size() > 2 && !pipe(tokens, 2, "{{" + keyword + "}}", line, &made.pipe))
      return false;
    add(std::move(made));
    // The call has been added to the surrounding tree; now a tree of the same name opens to take
    // the body. So {{block "n" .}}x{{end}} equals a call of "n" plus a definition of it.
    if (keyword == "block") {
      tree* defined = openTree(tokens[1].text);
      stack_.push_back({frameKind::block, defined, kNoNode, false, false, line});
    }
    return true;
  }
  if (keyword == "break" || keyword == "continue" || keyword == "nil") {
    if (keyword == "nil") return fail(line, "nil is not a command");
    return fail(line, "unexpected {{" + keyword + "}}");
  }
  node made;
  made.kind = nodeKind::action;
  made.line = line;
  if (!pipe(tokens, 0, "command", line, &made.pipe)) return false;
  add(std::move(made));
  return true;
}

// --- Escaped forms ------------------------------------------------------------------------

struct escapedTree;

// What escaping found out about one node; it stands in `notes` at the node's own index, leaving
// the shared tree unchanged.
struct nodeNote {
  std::string text;  // text nodes: as sent
  htmlContext printedAt;
  bool valueStart = false;
  // Points into the set's cache without owning; a recursive template's note can point back to its
  // own entry.
  const escapedTree* callee = nullptr;
};

// One template escaped for one starting context. Immutable once its escaping pass succeeded;
// renderings read it without the lock.
struct escapedTree {
  std::shared_ptr<const tree> source;
  std::vector<nodeNote> notes;
  htmlContext end;
  bool inProgress = true;
  // Set when a call met this entry before it was done; escape() then checks that it ends as it
  // starts.
  bool usedRecursively = false;
};

// Gives each member a byte of its own, so that different contexts get different keys as long as
// the values stay below 256. A member left out would let contexts that differ in it share one
// escaped form.
std::uint64_t packContext(const htmlContext& c) {
  return static_cast<std::uint64_t>(c.state) | static_cast<std::uint64_t>(c.delimiter) << 8 |
         static_cast<std::uint64_t>(c.element) << 16 | static_cast<std::uint64_t>(c.attr) << 24 |
         static_cast<std::uint64_t>(c.part) << 32 | static_cast<std::uint64_t>(c.slash) << 40 |
         static_cast<std::uint64_t>(c.commentHasLineBreak) << 48;
}

using escapedKey = std::pair<std::string, std::uint64_t>;
using treeMap = std::map<std::string, std::shared_ptr<const tree>, std::less<>>;
using escapedMap = std::map<escapedKey, std::unique_ptr<escapedTree>>;

std::string depthMessage(int maxDepth) {
  return "exceeded maximum template depth (" + std::to_string(maxDepth) + ")";
}

// One escaping pass, run under the set's lock. Entries it adds are erased again if it fails.
class escaper {
 public:
  escaper(const treeMap& trees, escapedMap& cache, int maxDepth)
      : trees_(trees), cache_(cache), maxDepth_(maxDepth) {}

  // Returns the form of `name` escaped for `start`, from the cache or newly made; nullptr on
  // failure. A template called once in plain text and once inside an attribute value gets two
  // entries. `caller` and `line` place the error messages.
  const escapedTree* escape(std::string_view name, const htmlContext& start, int depth, int line,
                            std::string_view caller) {
    const auto found = trees_.find(name);
    if (found == trees_.end()) {
      fail(caller, line, "no such template \"" + std::string(name) + "\"");
      return nullptr;
    }
    escapedKey key{std::string(name), packContext(start)};
    // Checked before the depth, so a template that calls itself in the same context finds its own
    // unfinished entry here and the walk ends.
    if (const auto cached = cache_.find(key); cached != cache_.end()) {
      if (cached->second->inProgress) cached->second->usedRecursively = true;
      return cached->second.get();
    }
    if (depth > maxDepth_) {
      fail(caller, line, depthMessage(maxDepth_));
      return nullptr;
    }
    auto made = std::make_unique<escapedTree>();
    made->source = found->second;
    // Sized once up front: list() holds references into it while it recurses.
    made->notes.resize(made->source->nodes.size());
    escapedTree* entry = made.get();
    // Entered before its nodes are walked, or recursive calls would not find it. `entry` stays
    // valid, since the map holds a pointer.
    cache_.emplace(key, std::move(made));
    added_.push_back(key);
    const std::optional<htmlContext> end = list(*entry, entry->source->root, start, depth);
    if (!end) return nullptr;
    // Recursive calls went on in the context they started in. That holds just if the template
    // really ends there, which is known at this point.
    if (entry->usedRecursively && !(*end == start)) {
      fail(entry->source->name, 1, "a recursive template ends in another context than it starts");
      return nullptr;
    }
    entry->end = *end;
    entry->inProgress = false;
    return entry;
  }

  // Finished entries go as well, because their notes can point to one that failed.
  void rollBack() {
    for (const escapedKey& key : added_) cache_.erase(key);
  }
  const std::string& failure() const { return failure_; }

 private:
  void fail(std::string_view name, int line, std::string_view message) {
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

  // Walks a node list with `c` as the running context, fills in the notes and returns the context
  // after the last node. An empty list returns `c` as it came, so a missing {{else}} acts as a
  // branch that changes nothing.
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
          // A {{range}} body can be walked twice, and the second text must replace the first.
          note.text.clear();
          if (!renderText(n.text, &c, &note.text, &why)) {
            fail(t.source->name, n.line, why);
            return std::nullopt;
          }
          break;
        case nodeKind::action:
          // Read first, since prepareAction gets the context by pointer and can move it on.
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
          const std::optional<htmlContext> then = list(t, n.body, c, depth + 1);
          if (!then) return std::nullopt;
          // Both branches start in the same context, and since one escaped form has to serve
          // whichever is taken, they must end in contexts that can be joined.
          const std::optional<htmlContext> otherwise = list(t, n.elseBody, c, depth + 1);
          if (!otherwise) return std::nullopt;
          const std::optional<htmlContext> joined = join(
              t, n.line, n.kind == nodeKind::ifNode ? "{{if}}" : "{{with}}", *then, *otherwise);
          if (!joined) return std::nullopt;
          c = *joined;
          break;
        }
        case nodeKind::rangeNode: {
          // The body may run again after itself, so it must also fit the context it ends in.
          std::optional<htmlContext> once = list(t, n.body, c, depth + 1);
          if (!once) return std::nullopt;
          std::optional<htmlContext> loop = join(t, n.line, "{{range}}", c, *once);
          if (!loop) return std::nullopt;
          // When the body ends elsewhere than it began, the joined context covers both the first
          // and later rounds. The body is walked again from it, which overwrites its notes, and
          // must fit once more.
          if (!(*loop == c)) {
            once = list(t, n.body, *loop, depth + 1);
            if (!once) return std::nullopt;
            const htmlContext start = *loop;
            loop = join(t, n.line, "{{range}}", start, *once);
            if (!loop) return std::nullopt;
          }
          const std::optional<htmlContext> otherwise = list(t, n.elseBody, c, depth + 1);
          if (!otherwise) return std::nullopt;
          const std::optional<htmlContext> joined = join(t, n.line, "{{range}}", *loop, *otherwise);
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

  const treeMap& trees_;
  escapedMap& cache_;
  int maxDepth_;
  std::string failure_;
  std::vector<escapedKey> added_;
};

// --- Execution ----------------------------------------------------------------------------

class executor {
 public:
  executor(outputSink& out, const renderLimits& limits) : out_(out), limits_(limits) {}

  // Executes a node list. `dot` is the current value, `dollar` the one its template was called
  // with; both are handed down by reference through the recursion. False means stop, with the
  // reason in failure().
  bool run(const escapedTree& t, const std::vector<std::uint32_t>& nodes, const value& dot,
           const value& dollar, int depth) {
    for (const std::uint32_t index : nodes) {
      const node& n = t.source->nodes[index];
      const nodeNote& note = t.notes[index];
      // The count spans all nested runs. The depth limit alone would not bound the work: in a
      // chain of 25 templates that each call the next twice, the last would run 2^24 = 16,777,216
      // times, beyond the default of 10,000,000 steps.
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
          // {{with}} rebinds the dot for its body alone; its else part keeps the outer dot, and
          // `$` stays the same in both.
          const value& inner = taken && n.kind == nodeKind::withNode ? tested : dot;
          if (!run(t, taken ? n.body : n.elseBody, inner, dollar, depth + 1)) return false;
          break;
        }
        case nodeKind::call: {
          if (depth + 1 > limits_.maxDepth) return fail(t, n.line, depthMessage(limits_.maxDepth));
          // Remains empty for a call without an argument. The callee sees the argument as both its
          // dot and its `$`, and nothing else of the caller's values.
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
  // Takes the base and steps through the fields. On the page data each step gives the empty value,
  // so `.a.b` is empty and no error; but {{with "x"}}{{.a}}{{end}} fails with "can't evaluate
  // field a in type string".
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

// --- The set ------------------------------------------------------------------------------

struct templateSet::state {
  // Read without the lock by names() and contains(), so parse() must not run beside them.
  treeMap trees;
  mutable std::mutex lock;  // guards `escaped`
  mutable escapedMap escaped;
};

templateSet::templateSet() : state_(std::make_unique<state>()) {}
templateSet::~templateSet() = default;
// The source is left without a state, so it can just be destroyed or assigned to.
templateSet::templateSet(templateSet&& other) noexcept = default;
templateSet& templateSet::operator=(templateSet&& other) noexcept = default;

base::outcome templateSet::parse(std::string_view name, std::string_view text) {
  std::vector<std::unique_ptr<tree>> made;
  parser reader(name, text);
  if (base::outcome parsed = reader.run(&made); !parsed.ok()) return parsed;
  const std::lock_guard<std::mutex> guard(state_->lock);
  // Each escaped form can point to forms of other templates, so a new definition may outdate any
  // of them; they are made again on demand.
  state_->escaped.clear();
  for (std::unique_ptr<tree>& defined : made) {
    const auto existing = state_->trees.find(defined->name);
    // A file with nothing but definitions and blanks has an empty tree of its own; this keeps it
    // from replacing a filled template of the same name. A first definition is taken even when
    // empty.
    if (existing != state_->trees.end() && defined->empty()) continue;
    // Copied first: in an assignment the right side is evaluated before the left, so `defined`
    // would be null by the time its name was read.
    std::string key = defined->name;
    state_->trees[key] = std::shared_ptr<const tree>(std::move(defined));
  }
  return base::outcome::success();
}

std::vector<std::string> templateSet::names() const {
  std::vector<std::string> result{""};
  for (const auto& [name, parsed] : state_->trees)
    if (!name.empty()) result.push_back(name);
  return result;
}

bool templateSet::contains(std::string_view name) const {
  return state_->trees.find(name) != state_->trees.end();
}

base::outcome templateSet::render(std::string_view name, outputSink& out,
                                   const renderLimits& limits) const {
  if (!contains(name))
    return base::outcome::failure("template: no template \"" + std::string(name) +
                                   "\" in the set");
  const escapedTree* top = nullptr;
  {
    // Covers the escaping pass. The pointer it yields may be used after the lock is released,
    // since rendering leaves finished entries in place and they do not change.
    const std::lock_guard<std::mutex> guard(state_->lock);
    escaper pass(state_->trees, state_->escaped, limits.maxDepth);
    top = pass.escape(name, htmlContext{}, 0, 1, name);
    if (!top) {
      // Done while the lock is still held, so that no other rendering meets a half-made entry.
      pass.rollBack();
      return base::outcome::failure(pass.failure());
    }
  }
  // Checked for the rendered template alone; one that fails this can still be called from another.
  // Nothing has been written so far.
  if (!endsCleanly(top->end))
    return base::outcome::failure("template: " + std::string(name) +
                                   ": ends in a non-text context: " + top->end.describe());
  executor run(out, limits);
  const value data{valueKind::map, "", 0};
  const bool done = run.run(*top, top->source->root, data, data, 0);
  // Also after a failure, to send what was rendered before it; the failure text stays that of the
  // rendering.
  const bool sent = run.flush();
  if (!done || !sent) return base::outcome::failure(run.failure());
  return base::outcome::success();
}

// --- Loading ------------------------------------------------------------------------------

base::outcome loadTemplateDirectory(const std::string& directory, templateSet* into) {
  namespace fs = std::filesystem;
  std::vector<std::string> entries;
  std::error_code walk;
  for (fs::directory_iterator it(directory, walk), end; !walk && it != end; it.increment(walk))
    entries.push_back(it->path().filename().string());
  if (entries.empty())
    return base::outcome::failure("template: pattern matches no files: `" + directory + "/*`");
  // Directory order is unspecified, while a later definition wins. Sorted, a filled "nav" defined
  // in b.html replaces the one from a.html on every host.
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) {
    const std::string path = directory + "/" + entry;
    std::error_code kind;
    if (fs::is_directory(path, kind))
      return base::outcome::failure("read " + path + ": is a directory");
    // A pipe or device would block the read for good, at start-up or on every GET / in debug.
    if (fs::exists(path, kind) && !fs::is_regular_file(path, kind))
      return base::outcome::failure("read " + path + ": not a regular file");
    // The stream need not set errno, and an older value would give a false reason.
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      return base::outcome::failure("open " + path + ": " +
                                     (errno ? std::strerror(errno) : "cannot be opened"));
    }
    std::ostringstream content;
    // For an empty file this sets the fail bit on `content`, which leaves an empty text, and that
    // parses as an empty template.
    content << file.rdbuf();
    if (file.bad()) return base::outcome::failure("read " + path + ": read error");
    // Entries parsed before a failure remain in *into, so loadTemplateSet loads into a set of its
    // own and drops it on failure.
    if (base::outcome parsed = into->parse(entry, content.str()); !parsed.ok()) return parsed;
  }
  return base::outcome::success();
}

std::string templateListing(const templateSet& set) {
  const std::vector<std::string> names = set.names();
  std::string text = "Loaded HTML Templates (" + std::to_string(names.size()) + "): \n";
  for (const std::string& name : names) text.append("\t- ").append(name).push_back('\n');
  text.push_back('\n');
  return text;
}

namespace {
// A start-up setting: written by loadTemplateSet before the listener opens, only read later.
// Never destroyed, since detached request threads may still render while the process exits.
std::unique_ptr<const templateSet>& heldSet() {
  static base::noDestructor<std::unique_ptr<const templateSet>> held;
  return held.get();
}
}  // namespace

base::outcome loadTemplateSet() {
  templateSet loaded;
  if (base::outcome result = loadTemplateDirectory(std::string(kTemplateDirectory), &loaded);
      !result.ok())
    return result;
  if (shell::debugMode()) {
    shell::printDebug(templateListing(loaded));
    heldSet().reset();  // each request to the start page reads the directory again
  } else {
    heldSet() = std::make_unique<const templateSet>(std::move(loaded));
  }
  return base::outcome::success();
}

// The caller gets a plain pointer and no ownership; it stays valid until loadTemplateSet runs
// again.
const templateSet* heldTemplateSet() { return heldSet().get(); }

}  // namespace tally::web
