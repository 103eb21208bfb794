/*
 * Walks the fixed text of a template as HTML, copying it to the output while an htmlContext
 * records what kind of place the text has reached. renderText loops over one piece and picks a
 * step by state: textStep for markup text, tagStep inside a tag, embeddedStep for attribute values
 * and for script or style content. The context carries over from piece to piece. Where an action
 * prints, prepareAction refuses the place or completes the context, and afterAction gives the
 * context that follows the value. joinContexts merges the contexts in which two branches end.
 */
#include "template/htmlContext.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/ascii.h"
#include "template/htmlEscape.h"
#include "template/scriptText.h"

namespace tally::templating {
namespace {

// Only `text` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (base::toLower(text[i]) != prefix[i]) return false;
  return true;
}

std::string_view elementName(elementKind element) {
  switch (element) {
    case elementKind::script:
      return "script";
    case elementKind::style:
      return "style";
    case elementKind::textarea:
      return "textarea";
    case elementKind::title:
      return "title";
    case elementKind::none:
      break;
  }
  return "";
}

// Singles out the elements whose content is not ordinary markup; another name, such as "div",
// gives none, and enterContent then goes on in text.
elementKind elementFor(std::string_view name) {
  const std::string key = base::toLower(name);
  if (key == "script") return elementKind::script;
  if (key == "style") return elementKind::style;
  if (key == "textarea") return elementKind::textarea;
  if (key == "title") return elementKind::title;
  return elementKind::none;
}

attrKind attrFor(std::string_view name) {
  std::string key = base::toLower(name);
  // Prefixes are dropped so that the rest is judged like the bare attribute: "data-src" becomes
  // "src" and "xlink:href" becomes "href", both URLs.
  if (key.starts_with("data-")) key.erase(0, 5);
  if (const std::size_t colon = key.find(':'); colon != std::string::npos) key.erase(0, colon + 1);
  // Tested before the URL names, so "onurlchange" counts as script although it contains "url".
  if (key.starts_with("on")) return attrKind::script;
  if (key == "style") return attrKind::style;
  static constexpr std::array<std::string_view, 17> kUrlAttributes = {
      "action", "archive",    "background", "cite",   "classid",  "codebase",
      "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
      "poster", "profile",    "src",        "srcset", "usemap"};
  for (std::string_view known : kUrlAttributes)
    if (key == known) return attrKind::url;
  // Names outside the list are judged by their parts: "data-image-url" arrives here as "image-url"
  // and is taken as a URL, while "alt" is plain.
  if (key.find("src") != std::string::npos || key.find("uri") != std::string::npos ||
      key.find("url") != std::string::npos)
    return attrKind::url;
  return attrKind::plain;
}

// "</name" followed by a tag end, a blank, a slash or the end of the piece (a piece that ends
// there is taken as the end tag: the safer reading, since actions in a tag are refused).
bool endTagAt(std::string_view text, std::size_t at, elementKind element) {
  const std::string_view name = elementName(element);
  if (text.substr(at, 2) != "</" || !startsWithNoCase(text.substr(at + 2), name)) return false;
  // For "</script>" at 0 this is 8, where ">" confirms the end tag; "</scripts>" has an "s" there
  // and is passed over.
  const std::size_t after = at + 2 + name.size();
  return after == text.size() || isHtmlSpace(text[after]) || text[after] == '/' ||
         text[after] == '>';
}

// Tries each "<" in turn: in "a<b</script>" the one at 1 fails and 3 is returned. Gives npos when
// the text holds no end tag.
std::size_t findEndTag(std::string_view text, std::size_t from, elementKind element) {
  for (std::size_t i = text.find('<', from); i != std::string_view::npos; i = text.find('<', i + 1))
    if (endTagAt(text, i, element)) return i;
  return std::string_view::npos;
}

void leaveToTag(htmlContext& c) { c = htmlContext{.state = htmlState::tag}; }

void enterContent(htmlContext& c) {
  // Saved before the reset below, which clears what the tag's attributes left behind; the element
  // then picks the state its content starts in.
  const elementKind element = c.element;
  c = htmlContext{};
  c.element = element;
  switch (element) {
    case elementKind::script:
      c.state = htmlState::js;
      break;
    case elementKind::style:
      c.state = htmlState::css;
      break;
    case elementKind::textarea:
    case elementKind::title:
      c.state = htmlState::rcdata;
      break;
    case elementKind::none:
      c.state = htmlState::text;
      break;
  }
}

void enterValue(htmlContext& c) {
  // Each value starts afresh: no part of a URL has been seen, and a "/" at the start of a script
  // opens a regular expression instead of dividing.
  c.part = urlPart::none;
  c.slash = jsSlash::regexp;
  switch (c.attr) {
    case attrKind::url:
      c.state = htmlState::url;
      break;
    case attrKind::script:
      c.state = htmlState::js;
      break;
    case attrKind::style:
      c.state = htmlState::css;
      break;
    case attrKind::plain:
    case attrKind::none:
      c.state = htmlState::attrValue;
      break;  // none: refused in prepareAction
  }
}

bool isNameEnd(char c) { return isHtmlSpace(c) || c == '/' || c == '>'; }
bool isAttrNameEnd(char c) { return isNameEnd(c) || c == '='; }

// The inside of an attribute value, up to (not including) its end.
bool valueRun(std::string_view text, htmlContext& c, std::string* out, std::string* failure) {
  switch (c.state) {
    case htmlState::url:
      for (char ch : text) {
        // A "?" or "#" settles the part for the rest of the value, later pieces included. "/a?b"
        // gives preQuery twice, then queryOrFragment, and stops at "b". An empty run leaves the
        // part as it was.
        if (c.part == urlPart::queryOrFragment) break;
        c.part = ch == '?' || ch == '#' ? urlPart::queryOrFragment : urlPart::preQuery;
      }
      out->append(text);
      return true;
    case htmlState::css:
    case htmlState::cssDqString:
    case htmlState::cssSqString:
    case htmlState::cssBlockComment:
      styleRun(text, c, out, false);
      return true;
    case htmlState::attrValue:
      out->append(text);
      return true;
    default:
      // The remaining states of a value are those within a script. The `false` tells an attribute
      // value from element content, for which embeddedStep passes true.
      return scriptRun(text, c, out, false, failure);
  }
}

// One step in markup text: copies up to the next "<" and decides what that "<" is.
std::size_t textStep(std::string_view s, std::size_t i, htmlContext& c, std::string* out) {
  const std::size_t lt = s.find('<', i);
  if (lt == std::string_view::npos) {
    out->append(s.substr(i));
    return s.size();
  }
  out->append(s.substr(i, lt - i));
  const std::string_view rest = s.substr(lt);
  if (c.state == htmlState::rcdata) {
    if (endTagAt(s, lt, c.element)) {
      const std::size_t after = lt + 2 + elementName(c.element).size();
      out->append(s.substr(lt, after - lt));
      leaveToTag(c);
      return after;
    }
    // Within a textarea or title, a "<" that does not start the element's own end tag is mere
    // text: "<b>" is written as "&lt;b>".
    out->append("&lt;");
    return lt + 1;
  }
  if (rest.starts_with("<!--")) {
    // The opener is not copied, and renderText skips the rest up to "-->", so HTML comments do not
    // reach the output.
    c.state = htmlState::htmlComment;
    return lt + 4;
  }
  // The slash needs a letter after it in the same piece: "</p" is a tag, while a piece ending in
  // "</" falls through to the escape below.
  const bool endTag = rest.size() > 2 && rest[1] == '/' && base::isAlpha(rest[2]);
  if (endTag || (rest.size() > 1 && base::isAlpha(rest[1]))) {
    const std::size_t nameStart = lt + (endTag ? 2 : 1);
    std::size_t nameEnd = nameStart;
    while (nameEnd < s.size() && !isNameEnd(s[nameEnd])) ++nameEnd;
    out->append(s.substr(lt, nameEnd - lt));
    c = htmlContext{};
    c.element = endTag ? elementKind::none : elementFor(s.substr(nameStart, nameEnd - nameStart));
    // A name that reaches the end of the piece may be unfinished, so tagName makes renderText
    // check the next piece: "<br" then " />" is accepted, "<h" then "1>" is refused.
    c.state = nameEnd == s.size() ? htmlState::tagName : htmlState::tag;
    return nameEnd;
  }
  // Only the "<" is copied here; "!doctype html>" follows as text in the next step. Without this
  // case the "<" would be escaped.
  if (startsWithNoCase(rest, "<!doctype")) {
    out->push_back('<');
    return lt + 1;
  }
  // A "<" that opens nothing, as in "a < b" or at the very end of a piece, is escaped, so whatever
  // is printed right after it cannot turn it into a tag.
  out->append("&lt;");
  return lt + 1;
}

const char* stateName(htmlState state) {
  // Indexed by the numeric value of htmlState, so the names must follow the enum's order, and a
  // new state needs its name at the matching place.
  static constexpr std::array<const char*, 21> kNames = {"text",
                                                         "element content",
                                                         "tag name",
                                                         "tag",
                                                         "attribute name",
                                                         "after attribute name",
                                                         "before attribute value",
                                                         "attribute value",
                                                         "URL",
                                                         "script",
                                                         "script string (double-quoted)",
                                                         "script string (single-quoted)",
                                                         "script template literal",
                                                         "script regular expression",
                                                         "script block comment",
                                                         "script line comment",
                                                         "style",
                                                         "style string (double-quoted)",
                                                         "style string (single-quoted)",
                                                         "style comment",
                                                         "HTML comment"};
  return kNames[static_cast<std::size_t>(state)];
}

// Inside a tag: between attributes, after an attribute's name, and before its value. Returns
// where the text goes on.
std::size_t tagStep(std::string_view s, std::size_t i, htmlContext& c, std::string* out) {
  const std::size_t n = s.size();
  const char ch = s[i];
  switch (c.state) {
    case htmlState::tag:
      if (isHtmlSpace(ch) || ch == '/') {
        out->push_back(ch);
        ++i;
      } else if (ch == '>') {
        out->push_back(ch);
        ++i;
        enterContent(c);
      } else {
        // The first character joins the name whatever it is: a stray "=" would otherwise give an
        // empty name, and renderText's loop would not move on.
        std::size_t end = i + 1;
        while (end < n && !isAttrNameEnd(s[end])) ++end;
        out->append(s.substr(i, end - i));
        c.attr = attrFor(s.substr(i, end - i));
        c.state = end == n ? htmlState::attrName : htmlState::afterName;
        i = end;
      }
      break;
    case htmlState::afterName:
      if (isHtmlSpace(ch)) {
        out->push_back(ch);
        ++i;
      } else if (ch == '=') {
        out->push_back(ch);
        ++i;
        c.state = htmlState::beforeValue;
      } else {
        // Nothing is consumed, so the same character is read again in the tag state: in "checked>"
        // the ">" first ends the name here, then closes the tag.
        c.state = htmlState::tag;  // "/", ">" or the next attribute
        c.attr = attrKind::none;
      }
      break;
    case htmlState::beforeValue:
      if (isHtmlSpace(ch)) {
        out->push_back(ch);
        ++i;
      } else if (ch == '>') {
        c.state = htmlState::tag;
        c.attr = attrKind::none;
      } else {
        // An opening quote is copied and stepped over. The first character of an unquoted value is
        // part of that value, so it is left for embeddedStep.
        if (ch == '"' || ch == '\'') {
          out->push_back(ch);
          ++i;
        }
        c.delimiter = ch == '"'    ? attrDelimiter::doubleQuote
                      : ch == '\'' ? attrDelimiter::singleQuote
                                   : attrDelimiter::spaceOrTagEnd;
        enterValue(c);
      }
      break;
    default:
      break;
  }
  return i;
}

enum class runEnd { goesOn, pieceEnded, failed };

// An attribute value up to its end, or script or style element content up to its end tag.
runEnd embeddedStep(std::string_view s, std::size_t* at, htmlContext& c, std::string* out,
                    std::string* failure) {
  std::size_t i = *at;
  // A delimiter means an attribute value. Its end is found before the content is read, because in
  // HTML the matching quote ends the value even in the middle of a script string.
  if (c.delimiter != attrDelimiter::none) {
    std::size_t end = std::string_view::npos;
    if (c.delimiter == attrDelimiter::doubleQuote)
      end = s.find('"', i);
    else if (c.delimiter == attrDelimiter::singleQuote)
      end = s.find('\'', i);
    else
      end = s.find_first_of(" \t\n\f\r>", i);
    if (!valueRun(s.substr(i, end == std::string_view::npos ? end : end - i), c, out, failure))
      return runEnd::failed;
    // `*at` is left alone, since renderText returns on pieceEnded; `c` holds the state in which
    // the next piece continues the value.
    if (end == std::string_view::npos) return runEnd::pieceEnded;
    i = end;
    // A closing quote is copied here, but the blank or ">" that ends an unquoted value is left for
    // tagStep, which must see the ">" to close the tag.
    if (c.delimiter != attrDelimiter::spaceOrTagEnd) out->push_back(s[i++]);
    leaveToTag(c);
  } else {
    // Script or style element content, up to its end tag.
    const std::size_t end = findEndTag(s, i, c.element);
    const std::string_view body = s.substr(i, end == std::string_view::npos ? end : end - i);
    // Decided by the element, not the state, which may by now be a string, a comment or a regular
    // expression inside the script.
    if (c.element == elementKind::script) {
      if (!scriptRun(body, c, out, true, failure)) return runEnd::failed;
    } else {
      styleRun(body, c, out, true);
    }
    if (end == std::string_view::npos) return runEnd::pieceEnded;
    // Worked out before leaveToTag replaces the context, as it needs the element. An end tag
    // "</script>" at 10 gives 10 + 2 + 6 = 18, the position of its ">", which tagStep handles
    // next.
    const std::size_t after = end + 2 + elementName(c.element).size();
    out->append(s.substr(end, after - end));
    leaveToTag(c);
    i = after;
  }
  *at = i;
  return runEnd::goesOn;
}

}  // namespace

std::string htmlContext::describe() const {
  std::string text = stateName(state);
  if (delimiter != attrDelimiter::none) {
    text += delimiter == attrDelimiter::doubleQuote   ? " in a double-quoted attribute"
            : delimiter == attrDelimiter::singleQuote ? " in a single-quoted attribute"
                                                      : " in an unquoted attribute";
  }
  if (element != elementKind::none) text.append(" of <").append(elementName(element)).append(">");
  return text;
}

// False means `*failure` is set, and `*out` keeps what was copied before that point. Some rounds
// change only the state and leave `i` in place; the state they switch to then consumes the
// character.
bool renderText(std::string_view s, htmlContext* at, std::string* out, std::string* failure) {
  htmlContext& c = *at;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char ch = s[i];
    switch (c.state) {
      case htmlState::text:
      case htmlState::rcdata:
        i = textStep(s, i, c, out);
        break;
      case htmlState::htmlComment: {
        const std::size_t close = s.find("-->", i);
        // The state stays htmlComment, so the next piece is skipped as well until its "-->".
        if (close == std::string_view::npos) return true;
        c.state = htmlState::text;
        i = close + 3;
        break;
      }
      case htmlState::tagName:
      case htmlState::attrName:
        if (!(c.state == htmlState::tagName ? isNameEnd(ch) : isAttrNameEnd(ch))) {
          *failure = c.state == htmlState::tagName
                         ? "a tag name is continued after an action"
                         : "an attribute name is continued after an action";
          return false;
        }
        c.state = c.state == htmlState::tagName ? htmlState::tag : htmlState::afterName;
        break;
      case htmlState::tag:
      case htmlState::afterName:
      case htmlState::beforeValue:
        i = tagStep(s, i, c, out);
        break;
      default:
        switch (embeddedStep(s, &i, c, out, failure)) {
          case runEnd::failed:
            return false;
          case runEnd::pieceEnded:
            return true;
          case runEnd::goesOn:
            break;
        }
        break;
    }
  }
  return true;
}

bool prepareAction(htmlContext* at, std::string* failure) {
  htmlContext& c = *at;
  switch (c.state) {
    case htmlState::tagName:
    case htmlState::tag:
    case htmlState::attrName:
    case htmlState::afterName:
      *failure = "an action cannot print in a " + c.describe() + ", only in attribute values";
      return false;
    // An action right after "=", as in <a href={{.x}}>, starts an unquoted value, which a blank or
    // ">" in the later text will end.
    case htmlState::beforeValue:
      c.delimiter = attrDelimiter::spaceOrTagEnd;
      enterValue(c);
      break;
    default:
      break;
  }
  // Checked after the switch so that a value entered just above is covered too. Fixed text in such
  // an attribute is still accepted; only printing is refused.
  if (c.state == htmlState::attrValue && c.attr == attrKind::none) {
    *failure = "an action cannot print in an attribute whose name depends on a branch";
    return false;
  }
  return true;
}

htmlContext afterAction(const htmlContext& printedAt) {
  htmlContext c = printedAt;
  // The printed value counts as the beginning of the URL, so what follows is no longer at its
  // start.
  if (c.state == htmlState::url && c.part == urlPart::none) c.part = urlPart::preQuery;
  // A printed value is an operand, so a "/" after it divides, as in {{.x}} / 2.
  if (c.state == htmlState::js) c.slash = jsSlash::divOp;
  return c;
}

std::optional<htmlContext> joinContexts(const htmlContext& a, const htmlContext& b) {
  if (a == b) return a;
  htmlContext x = a;
  htmlContext y = b;
  // Two fields may differ without making the branches incompatible, so they are levelled before
  // comparing again: a line break in either branch counts, and disagreeing slash meanings become
  // unknown.
  x.commentHasLineBreak = y.commentHasLineBreak = a.commentHasLineBreak || b.commentHasLineBreak;
  if (x.slash != y.slash) x.slash = y.slash = jsSlash::unknown;
  if (x == y) return x;
  // Branches that end inside one tag, as in <input {{if .x}}checked{{end}}>: which attribute
  // follows is unknown, so values printed in it are refused.
  const auto inTag = [](const htmlContext& c) {
    return c.delimiter == attrDelimiter::none &&
           (c.state == htmlState::tag || c.state == htmlState::attrName ||
            c.state == htmlState::afterName);
  };
  if (inTag(a) && inTag(b) && a.element == b.element) {
    htmlContext joined = a;
    // attrName wins so that the text after the branches cannot lengthen a name one of them ended
    // with: after "checked" or nothing, ">" goes on but "x" is refused by renderText.
    joined.state = a.state == htmlState::attrName || b.state == htmlState::attrName
                       ? htmlState::attrName
                       : htmlState::afterName;
    joined.attr = a.attr == b.attr && a.state != htmlState::tag ? a.attr : attrKind::none;
    return joined;
  }
  // Other differences, such as one branch ending in text and the other inside a script, have no
  // common context.
  return std::nullopt;
}

}  // namespace tally::templating
