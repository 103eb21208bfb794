#pragma once
// The HTML context of template text: a small state machine that follows markup, attributes,
// script and style through the text outside actions, rewrites that text as it is sent (HTML
// comments dropped, comments in script and style elements collapsed, a stray "<" written
// "&lt;"). Each printed value is escaped for the context in which it lands (htmlEscape.h), so
// that data can never open markup, leave an attribute or a string, or smuggle a script URL.
//
// Everything here is pure and thread-safe; a context is a small value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally::templating {

enum class htmlState : std::uint8_t {
  text,         // markup text
  rcdata,       // content of textarea or title: text, but no tags until the end tag
  tagName,      // inside a tag name that reached the end of a text piece
  tag,          // inside a tag, between attributes
  attrName,     // inside an attribute name that reached the end of a text piece
  afterName,    // after an attribute name, before "=" or the next attribute
  beforeValue,  // after "=", before the value
  attrValue,    // inside a plain attribute value
  url,          // inside a URL attribute value
  js,           // script, outside strings, regular expressions and comments
  jsDqString,
  jsSqString,
  jsTemplate,  // a backquoted template literal
  jsRegexp,
  jsBlockComment,
  jsLineComment,
  css,
  cssDqString,
  cssSqString,
  cssBlockComment,
  htmlComment,
};

enum class attrDelimiter : std::uint8_t { none, doubleQuote, singleQuote, spaceOrTagEnd };
enum class elementKind : std::uint8_t { none, script, style, textarea, title };
enum class attrKind : std::uint8_t { none, plain, script, style, url };
enum class urlPart : std::uint8_t { none, preQuery, queryOrFragment };
// What a "/" in script means here; unknown after branches that disagree.
enum class jsSlash : std::uint8_t { regexp, divOp, unknown };

struct htmlContext {
  htmlState state = htmlState::text;
  attrDelimiter delimiter = attrDelimiter::none;  // none: not inside an attribute value
  elementKind element = elementKind::none;        // the element whose content follows the tag
  attrKind attr = attrKind::none;
  urlPart part = urlPart::none;
  jsSlash slash = jsSlash::regexp;
  bool commentHasLineBreak = false;  // a script block comment seen so far holds a line end

  bool operator==(const htmlContext&) const = default;
  // For error texts, e.g. "attribute value (double-quoted, url)".
  std::string describe() const;
};

// Rewrites `text`, met in context *at, appending the result to *out and leaving *at at the
// context after it. False, with the reason in *failure, where the text makes the context
// ambiguous (a tag or attribute name continued after an action, a "/" in script that could
// start a regular expression or divide).
bool renderText(std::string_view text, htmlContext* at, std::string* out, std::string* failure);

// What an action that prints may meet. prepareAction checks that a value may be printed at *at
// and moves *at to the context in which the value lands (after "=", into the unquoted value);
// afterAction gives the context that follows the printed value.
bool prepareAction(htmlContext* at, std::string* failure);
htmlContext afterAction(const htmlContext& printedAt);

// The context after two branches that start alike, or nothing when they cannot be reconciled.
std::optional<htmlContext> joinContexts(const htmlContext& a, const htmlContext& b);

// Whether the context is markup text, the only one a page may end in.
inline bool endsCleanly(const htmlContext& at) { return at.state == htmlState::text; }

}  // namespace tally::templating
