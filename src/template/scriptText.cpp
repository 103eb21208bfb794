#include "template/scriptText.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/ascii.h"
#include "template/htmlEscape.h"

namespace tally::templating {

bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::size_t findLineEnd(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i)
    if (lineEndLength(text, i) != 0) return i;
  return std::string_view::npos;
}

namespace {

// Whether the word before text[at] is one after which a "/" starts a regular expression, as in
// "return /x/". Only the current piece is looked at.
bool afterKeyword(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end > 0 && isHtmlSpace(text[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 &&
         (base::isAlnum(text[start - 1]) || text[start - 1] == '_' || text[start - 1] == '$'))
    --start;
  if (start > 0 && text[start - 1] == '.') return false;  // a property such as x.return
  static constexpr std::array<std::string_view, 13> kKeywords = {
      "return", "typeof", "case", "do",     "else",  "in",   "instanceof",
      "new",    "throw",  "void", "delete", "yield", "await"};
  const std::string_view word = text.substr(start, end - start);
  return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

// One byte of script outside strings, regular expressions and comments, or the two that open a
// comment. False, with *failure, where a "/" could start a division or a regular expression.
bool scriptCodeStep(std::string_view text, std::size_t* at, htmlContext& c, std::string* out,
                    bool strip, bool* inClass, std::string* failure) {
  const std::size_t i = *at;
  const char ch = text[i];
  if (ch == '"' || ch == '\'' || ch == '`') {
    c.state = ch == '"'    ? htmlState::jsDqString
              : ch == '\'' ? htmlState::jsSqString
                           : htmlState::jsTemplate;
  } else if (ch == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
    c.state = text[i + 1] == '/' ? htmlState::jsLineComment : htmlState::jsBlockComment;
    c.commentHasLineBreak = false;
    if (!strip) out->append(text.substr(i, 2));
    *at = i + 2;
    return true;
  } else if (ch == '/') {
    if (c.slash == jsSlash::unknown) {
      *failure = "'/' could start a division or a regular expression";
      return false;
    }
    if (c.slash == jsSlash::regexp || afterKeyword(text, i)) {
      c.state = htmlState::jsRegexp;
      *inClass = false;
    } else {
      c.slash = jsSlash::regexp;
    }
  } else if (base::isAlnum(ch) || ch == '_' || ch == '$' || ch == ')' || ch == ']' ||
             base::isNonAscii(ch)) {
    c.slash = jsSlash::divOp;
  } else if ((ch == '+' || ch == '-') && i > 0 && text[i - 1] == ch) {
    c.slash = jsSlash::divOp;  // a++ / 2
  } else if (!isHtmlSpace(ch)) {
    c.slash = jsSlash::regexp;
  }
  out->push_back(ch);
  *at = i + 1;
  return true;
}

// One byte of a string, a template literal or a regular expression, or an escape with the byte
// it escapes.
void scriptQuotedStep(std::string_view text, std::size_t* at, htmlContext& c, std::string* out,
                      bool* inClass) {
  const std::size_t i = *at;
  const char ch = text[i];
  const bool regexp = c.state == htmlState::jsRegexp;
  const char close = c.state == htmlState::jsDqString   ? '"'
                     : c.state == htmlState::jsSqString ? '\''
                     : regexp                           ? '/'
                                                        : '`';
  if (ch == '\\') {
    out->append(text.substr(i, 2));
    *at = i + 2;
    return;
  }
  if (regexp && ch == '[') *inClass = true;
  if (regexp && ch == ']') *inClass = false;
  if (ch == close && !(regexp && *inClass)) {
    c.state = htmlState::js;
    c.slash = jsSlash::divOp;
  }
  out->push_back(ch);
  *at = i + 1;
}

// A script comment up to its end; false when the piece ends inside it.
bool scriptCommentStep(std::string_view text, std::size_t* at, htmlContext& c, std::string* out,
                       bool strip) {
  const std::size_t i = *at;
  if (c.state == htmlState::jsBlockComment) {
    const std::size_t close = text.find("*/", i);
    const std::string_view body =
        text.substr(i, close == std::string_view::npos ? close : close - i);
    if (findLineEnd(body, 0) != std::string_view::npos) c.commentHasLineBreak = true;
    if (!strip) out->append(body);
    if (close == std::string_view::npos) return false;
    if (strip)
      out->push_back(c.commentHasLineBreak ? '\n' : ' ');
    else
      out->append("*/");
    c.state = htmlState::js;
    c.commentHasLineBreak = false;
    *at = close + 2;
    return true;
  }
  const std::size_t end = findLineEnd(text, i);
  if (!strip) out->append(text.substr(i, end == std::string_view::npos ? end : end - i));
  if (end == std::string_view::npos) return false;
  c.state = htmlState::js;  // the line end itself stays
  *at = end;
  return true;
}

}  // namespace

// Script outside and inside its strings; `strip`: comments are dropped (element content only,
// never inside an attribute, where the text is sent as written).
bool scriptRun(std::string_view text, htmlContext& c, std::string* out, bool strip,
               std::string* failure) {
  bool inClass = false;  // inside [...] of a regular expression, within this piece
  std::size_t i = 0;
  while (i < text.size()) {
    switch (c.state) {
      case htmlState::js:
        if (!scriptCodeStep(text, &i, c, out, strip, &inClass, failure)) return false;
        break;
      case htmlState::jsDqString:
      case htmlState::jsSqString:
      case htmlState::jsTemplate:
      case htmlState::jsRegexp:
        scriptQuotedStep(text, &i, c, out, &inClass);
        break;
      case htmlState::jsBlockComment:
      case htmlState::jsLineComment:
        if (!scriptCommentStep(text, &i, c, out, strip)) return true;
        break;
      default:
        return true;
    }
  }
  return true;
}

void styleRun(std::string_view text, htmlContext& c, std::string* out, bool strip) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    switch (c.state) {
      case htmlState::css:
        if (ch == '/' && i + 1 < text.size() && text[i + 1] == '*') {
          c.state = htmlState::cssBlockComment;
          if (!strip) out->append("/*");
          i += 2;
          continue;
        }
        if (ch == '"') c.state = htmlState::cssDqString;
        if (ch == '\'') c.state = htmlState::cssSqString;
        out->push_back(ch);
        ++i;
        break;
      case htmlState::cssDqString:
      case htmlState::cssSqString:
        if (ch == '\\') {
          out->append(text.substr(i, 2));
          i += 2;
          break;
        }
        if (ch == (c.state == htmlState::cssDqString ? '"' : '\'')) c.state = htmlState::css;
        out->push_back(ch);
        ++i;
        break;
      case htmlState::cssBlockComment: {
        const std::size_t close = text.find("*/", i);
        if (close == std::string_view::npos) {
          if (!strip) out->append(text.substr(i));
          return;
        }
        if (strip)
          out->push_back(' ');
        else
          out->append(text.substr(i, close + 2 - i));
        c.state = htmlState::css;
        i = close + 2;
        break;
      }
      default:
        return;
    }
  }
}

}  // namespace tally::templating
