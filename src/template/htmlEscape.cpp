/*
 * Writes a printed value in the form its context calls for. escapeValue picks an inner encoding
 * from the context's state (script literal, string body, URL or style), builds it in a local
 * string, and adds HTML escaping on top when the value stands in an attribute. Markup text needs
 * the HTML step alone, and states without a case of their own write nothing. The helpers share no
 * state and only append, so what matters is the order of the two layers: a browser undoes the HTML
 * one first.
 */
#include "template/htmlEscape.h"

#include <cstddef>

#include "base/ascii.h"

namespace tally::templating {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// `noSpace` serves unquoted attribute values, which a blank would end: a tab then becomes "&#9;"
// and a space "&#32;". Elsewhere these characters pass unchanged.
void appendHtmlEscaped(std::string_view text, bool noSpace, std::string* out) {
  for (char ch : text) {
    switch (ch) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '"':
        out->append("&#34;");
        break;
      case '\'':
        out->append("&#39;");
        break;
      case '\0':
        out->append("\xEF\xBF\xBD");
        break;
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case ' ':
      case '=':
      case '`':
        if (noSpace) {
          out->append("&#").append(std::to_string(static_cast<int>(ch))).push_back(';');
          break;
        }
        out->push_back(ch);
        break;
      default:
        out->push_back(ch);
    }
  }
}

void appendUnicodeEscape(unsigned code, std::string* out) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kLowerHex[(code >> shift) & 0xF]);
}

// The inside of a script string: nothing in it can end the string, the script element or the
// attribute around it. `extra` lists further characters to escape.
void appendScriptStringBody(std::string_view text, std::string_view extra, std::string* out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto code = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      out->append("\\\\");
    } else if (ch == '/') {
      out->append("\\/");
    } else if (code < 0x20 || ch == '"' || ch == '\'' || ch == '`' || ch == '<' || ch == '>' ||
               ch == '&' || ch == '+' || ch == '=' || extra.find(ch) != std::string_view::npos) {
      appendUnicodeEscape(code, out);
    } else if (ch == '\xE2' && lineEndLength(text, i) == 3) {
      // A length of 3 guarantees that text[i + 2] exists; the two separators differ only in that
      // byte. The loop's own ++i steps over the third one.
      appendUnicodeEscape(text[i + 2] == '\xA8' ? 0x2028 : 0x2029, out);
      i += 2;
    } else {
      out->push_back(ch);
    }
  }
}

void appendPercent(unsigned char code, std::string* out) {
  out->push_back('%');
  out->push_back(kHex[code >> 4]);
  out->push_back(kHex[code & 0xF]);
}

// Percent-encodes what may not stand in a URL; escapes already present are kept.
void appendNormalizedUrl(std::string_view text, std::string* out) {
  // "%" is left out on purpose, so one that starts no escape is encoded: "50%" gives "50%25",
  // while "%41" stays. "&" and "'" pass here and are left to the HTML layer.
  static constexpr std::string_view kAllowed = "-._~!#$&'()*+,/:;=?@[]";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '%' && i + 2 < text.size() && base::isHexDigit(text[i + 1]) &&
        base::isHexDigit(text[i + 2]))
      out->push_back(ch);
    else if (base::isAlnum(ch) || kAllowed.find(ch) != std::string_view::npos)
      out->push_back(ch);
    else
      appendPercent(static_cast<unsigned char>(ch), out);
  }
}

// Unlike appendNormalizedUrl this encodes "%" and the URL delimiters too, so "a&b" gives "a%26b"
// and cannot add a parameter; "%41" becomes "%2541".
void appendQueryEscaped(std::string_view text, std::string* out) {
  for (char ch : text) {
    if (base::isAlnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~')
      out->push_back(ch);
    else
      appendPercent(static_cast<unsigned char>(ch), out);
  }
}

// Only web and mail links may come from data; anything with another scheme is replaced.
bool safeUrlScheme(std::string_view url) {
  // A colon after "/", "?" or "#" belongs to a path, query or fragment, so "/a:b" passes as a
  // relative URL. The scheme must match exactly apart from case: a leading blank, as in " http:",
  // is enough to have the value replaced.
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos ||
      url.substr(0, colon).find_first_of("/?#") != std::string_view::npos)
    return true;
  const std::string scheme = base::toLower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

void appendStyleStringBody(std::string_view text, std::string* out) {
  for (char ch : text) {
    if (base::isAlnum(ch) || base::isNonAscii(ch)) {
      out->push_back(ch);
      continue;
    }
    // Only ASCII gets here, so one or two hex digits suffice: a line feed gives "\a " and a double
    // quote "\22 ". Without the closing blank, a quote followed by "a" would read as the single
    // escape \22a.
    const auto code = static_cast<unsigned char>(ch);
    out->push_back('\\');
    if (code >= 0x10) out->push_back(kLowerHex[code >> 4]);
    out->push_back(kLowerHex[code & 0xF]);
    out->push_back(' ');  // ends the escape whatever follows
  }
}

// A value printed among style declarations: words, numbers, colours and lists only.
bool safeStyleValue(std::string_view text) {
  // The list has no quotes, parentheses, colon, semicolon, slash or backslash, so a value cannot
  // end its declaration or open a string, function or comment. The words below are also matched
  // inside longer ones: "rebinding" is refused.
  for (char ch : text)
    if (!(base::isAlnum(ch) || base::isNonAscii(ch) ||
          std::string_view(" #%+,-._!").find(ch) != std::string_view::npos))
      return false;
  const std::string key = base::toLower(text);
  return key.find("expression") == std::string::npos &&
         key.find("javascript") == std::string::npos && key.find("binding") == std::string::npos;
}

constexpr std::string_view kUnsafeValue = "unsafe";
constexpr std::string_view kUnsafeUrl = "#unsafe";

// A value printed into script code: a literal of its kind, set apart by spaces.
void appendScriptValue(valueKind kind, std::string_view printed, std::string* out) {
  // The spaces keep the literal from joining its neighbours: -1 printed after "a-" gives "a- -1 ",
  // not the operator "--". Numbers and booleans are copied as they are, so `printed` must already
  // be a valid script literal for them; for a map it is ignored.
  switch (kind) {
    case valueKind::empty:
      out->append(" null ");
      return;
    case valueKind::map:
      out->append(" {} ");
      return;
    case valueKind::boolean:
    case valueKind::number:
      out->append(" ").append(printed).append(" ");
      return;
    case valueKind::text:
      out->append(" \"");
      appendScriptStringBody(printed, "", out);
      out->append("\" ");
      return;
  }
}

}  // namespace

// A line end as script sees it: LF, CR, U+2028 or U+2029 (E2 80 A8 / A9 in UTF-8).
std::size_t lineEndLength(std::string_view text, std::size_t at) {
  // `at` must lie within the text. CR LF counts as two line ends of length 1.
  if (text[at] == '\n' || text[at] == '\r') return 1;
  if (text.substr(at, 2) == "\xE2\x80" && at + 2 < text.size() &&
      (text[at + 2] == '\xA8' || text[at + 2] == '\xA9'))
    return 3;
  return 0;
}

void escapeValue(const htmlContext& printedAt, bool valueStart, valueKind kind,
                 std::string_view printed, std::string* out) {
  std::string inner;
  const bool inAttribute = printedAt.delimiter != attrDelimiter::none;
  switch (printedAt.state) {
    case htmlState::text:
    case htmlState::rcdata:
      appendHtmlEscaped(printed, false, out);
      return;
    case htmlState::attrValue:
      inner = printed;
      break;
    case htmlState::url:
      // The scheme matters only while no part of the URL has been fixed; past the "?" or "#" the
      // value is data and is encoded in full.
      if (printedAt.part == urlPart::queryOrFragment) {
        appendQueryEscaped(printed, &inner);
      } else if (printedAt.part == urlPart::none && !safeUrlScheme(printed)) {
        inner = kUnsafeUrl;
      } else {
        appendNormalizedUrl(printed, &inner);
      }
      break;
    case htmlState::js:
      appendScriptValue(kind, printed, &inner);
      break;
    case htmlState::jsDqString:
    case htmlState::jsSqString:
      appendScriptStringBody(printed, "", &inner);
      break;
    case htmlState::jsTemplate:
      appendScriptStringBody(printed, "${}", &inner);
      break;
    case htmlState::jsRegexp:
      appendScriptStringBody(printed, "$()*.?[]^{|}-", &inner);
      if (inner.empty()) inner = "(?:)";  // "//" would open a comment
      break;
    case htmlState::css:
      inner = safeStyleValue(printed) ? std::string(printed) : std::string(kUnsafeValue);
      break;
    case htmlState::cssDqString:
    case htmlState::cssSqString:
      appendStyleStringBody(printed, &inner);
      break;
    default:
      return;  // comments: the value is dropped with them; tags: refused by prepareAction
  }
  // Script and style element content is not decoded for character references, so there the inner
  // form goes out alone. In an attribute it is: the script value "hi" is built with its quotes and
  // sent as &#34;hi&#34;.
  if (!inAttribute) {
    out->append(inner);
  } else if (printedAt.delimiter == attrDelimiter::spaceOrTagEnd) {
    // Written directly, since appendHtmlEscaped would turn these delimiting quotes into &#34;.
    if (inner.empty() && valueStart) out->append("\"\"");
    appendHtmlEscaped(inner, true, out);
  } else {
    appendHtmlEscaped(inner, false, out);
  }
}

}  // namespace tally::templating
