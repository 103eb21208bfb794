#include "template/templateParser.h"

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/text.h"

namespace tally::templating {
namespace {

// --- Lexer --------------------------------------------------------------------------------

bool isIdentStart(char c) {
  return base::isAlpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool isIdentChar(char c) { return isIdentStart(c) || base::isDigit(c); }

enum class tokenKind : std::uint8_t { dot, field, dollar, variable, string, number, word, other };

struct token {
  tokenKind kind;
  std::string text;  // field/variable/word: the name; string: the unquoted value; else as written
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

std::optional<value> numberValue(std::string_view text) {
  value result;
  result.kind = valueKind::number;
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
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
  tree* into;
  std::uint32_t nodeIndex;  // kNoNode: the tree's root list
  bool inElse;
  bool closedWithParent;  // an {{else if}}: ends with the {{end}} of the block around it
  int line;
};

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
  // A comment action from its "/*" on; false, with the failure, when it is not closed.
  bool skipComment(std::size_t* pos, int* line, bool* trimNext, int actionLine);
  // The end of the text: every block closed, the defined trees handed over.
  base::outcome finish(tree* file, int line, std::vector<std::unique_ptr<tree>>* made);
  bool lexAction(std::size_t* pos, int* line, std::vector<token>* tokens, bool* trimRight);
  // One token at text_[*at], not a blank; *at goes past it.
  bool lexToken(std::size_t* at, int* line, token* made);
  // Where a number token starting at text_[p] ends; p when none starts there.
  std::size_t numberEnd(std::size_t p) const;
  bool action(std::vector<token>& tokens, int line);
  // {{if}}, {{with}} and {{range}}; {{else}} and {{else if}}; {{template}} and {{block}}.
  bool openControl(const std::vector<token>& tokens, const std::string& keyword, int line);
  bool openElse(const std::vector<token>& tokens, int line);
  bool addCall(const std::vector<token>& tokens, const std::string& keyword, int line);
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
      if (!skipComment(&pos, &line, &trimNext, actionLine)) break;
      continue;
    }
    std::vector<token> tokens;
    if (!lexAction(&pos, &line, &tokens, &trimNext)) break;
    if (!action(tokens, actionLine)) break;
  }
  if (!failure_.empty()) return base::outcome::failure(failure_);
  return finish(file, line, made);
}

bool parser::skipComment(std::size_t* pos, int* line, bool* trimNext, int actionLine) {
  const std::size_t close = text_.find("*/", *pos + 2);
  if (close == std::string_view::npos) return fail(actionLine, "unclosed comment");
  *line += linesIn(*pos, close);
  *pos = close + 2;
  *trimNext = false;
  if (text_.substr(*pos).starts_with("}}")) {
    *pos += 2;
  } else if (*pos < text_.size() && base::isBlank(text_[*pos]) &&
             text_.substr(*pos + 1).starts_with("-}}")) {
    *pos += 4;
    *trimNext = true;
  } else {
    return fail(actionLine, "comment ends before closing delimiter");
  }
  return true;
}

base::outcome parser::finish(tree* file, int line, std::vector<std::unique_ptr<tree>>* made) {
  if (stack_.size() > 1) {
    const frame& open = *std::find_if(stack_.rbegin(), stack_.rend(),
                                      [](const frame& f) { return !f.closedWithParent; });
    return base::outcome::failure(positioned(name_, line,
                                             std::string("unexpected EOF: ") +
                                                 keywordOf(open.kind) + " of line " +
                                                 std::to_string(open.line) + " has no {{end}}"));
  }
  finished_.push_back(file);
  for (tree* done : finished_) {
    for (auto& owned : building_)
      if (owned.get() == done) made->push_back(std::move(owned));
  }
  return base::outcome::success();
}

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
    if (!lexToken(&p, line, &t)) return false;
    tokens->push_back(std::move(t));
  }
}

std::size_t parser::numberEnd(std::size_t p) const {
  const char c = text_[p];
  const bool numberStart =
      base::isDigit(c) ||
      ((c == '-' || c == '+' || c == '.') && p + 1 < text_.size() && base::isDigit(text_[p + 1])) ||
      ((c == '-' || c == '+') && p + 2 < text_.size() && text_[p + 1] == '.' &&
       base::isDigit(text_[p + 2]));
  if (!numberStart) return p;
  std::size_t end = p + 1;
  while (end < text_.size()) {
    const char d = text_[end];
    const char before = text_[end - 1];
    const bool exponentSign = (d == '+' || d == '-') &&
                              (before == 'e' || before == 'E' || before == 'p' || before == 'P');
    if (!(isIdentChar(d) || d == '.' || exponentSign)) break;
    ++end;
  }
  return end;
}

bool parser::lexToken(std::size_t* at, int* line, token* made) {
  token& t = *made;
  std::size_t p = *at;
  const char c = text_[p];
  if (const std::size_t number = numberEnd(p); number != p) {
    t.kind = tokenKind::number;
    t.text = text_.substr(p, number - p);
    p = number;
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
    while (end < text_.size() && text_[end] != '"' && text_[end] != '\n')
      end += text_[end] == '\\' ? 2 : 1;
    if (end >= text_.size() || text_[end] != '"') return fail(*line, "unterminated quoted string");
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
  *at = p;
  return true;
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

bool parser::closeBlock(int line) {
  while (stack_.size() > 1 && stack_.back().closedWithParent) stack_.pop_back();
  if (stack_.size() <= 1) return fail(line, "unexpected {{end}}");
  const frame done = stack_.back();
  stack_.pop_back();
  if (done.kind == frameKind::define || done.kind == frameKind::block)
    finished_.push_back(done.into);
  return true;
}

bool parser::action(std::vector<token>& tokens, int line) {
  if (tokens.empty()) return fail(line, "missing value for command");
  const token& first = tokens.front();
  const std::string keyword = first.kind == tokenKind::word ? first.text : "";
  if (keyword == "if" || keyword == "with" || keyword == "range")
    return openControl(tokens, keyword, line);
  if (keyword == "else") return openElse(tokens, line);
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
  if (keyword == "template" || keyword == "block") return addCall(tokens, keyword, line);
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

bool parser::openControl(const std::vector<token>& tokens, const std::string& keyword, int line) {
  node made;
  made.kind = keyword == "if"     ? nodeKind::ifNode
              : keyword == "with" ? nodeKind::withNode
                                  : nodeKind::rangeNode;
  made.line = line;
  if (!pipe(tokens, 1, "{{" + keyword + "}}", line, &made.pipe)) return false;
  frame& top = stack_.back();
  const std::uint32_t index = add(std::move(made));
  const frameKind kind = keyword == "if"     ? frameKind::ifBlock
                         : keyword == "with" ? frameKind::withBlock
                                             : frameKind::rangeBlock;
  stack_.push_back({kind, top.into, index, false, false, line});
  return true;
}

bool parser::openElse(const std::vector<token>& tokens, int line) {
  frame& top = stack_.back();
  const bool control = top.kind == frameKind::ifBlock || top.kind == frameKind::withBlock ||
                       top.kind == frameKind::rangeBlock;
  if (!control || top.inElse) return fail(line, "unexpected {{else}}");
  top.inElse = true;
  if (tokens.size() == 1) return true;
  if (tokens[1].kind != tokenKind::word || tokens[1].text != "if" || top.kind != frameKind::ifBlock)
    return fail(tokens[1].line, "unexpected " + describe(tokens[1]) + " in {{else}}");
  node made;
  made.kind = nodeKind::ifNode;
  made.line = line;
  if (!pipe(tokens, 2, "{{else if}}", line, &made.pipe)) return false;
  tree* into = top.into;
  const std::uint32_t index = add(std::move(made));
  stack_.push_back({frameKind::ifBlock, into, index, false, true, line});
  return true;
}

bool parser::addCall(const std::vector<token>& tokens, const std::string& keyword, int line) {
  if (!quotedName(tokens, keyword, line)) return false;
  node made;
  made.kind = nodeKind::call;
  made.line = line;
  made.text = tokens[1].text;
  if (tokens.size() > 2 && !pipe(tokens, 2, "{{" + keyword + "}}", line, &made.pipe)) return false;
  add(std::move(made));
  if (keyword == "block") {
    tree* defined = openTree(tokens[1].text);
    stack_.push_back({frameKind::block, defined, kNoNode, false, false, line});
  }
  return true;
}

}  // namespace

base::outcome parseTemplate(std::string_view name, std::string_view text,
                            std::vector<std::unique_ptr<tree>>* made) {
  parser reader(name, text);
  return reader.run(made);
}

}  // namespace tally::templating
