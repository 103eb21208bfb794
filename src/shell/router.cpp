/*
 * Keeps a table of routes for each method and takes a request to one of three ends: a matching
 * route's chain, a redirect to the path with its trailing "/" added or dropped, or a 404. add()
 * fills the tables without a lock, so registration must be over before the first serve(). The free
 * functions escape and clean the redirect's target, which is built from what the client sent:
 * path, query and X-Forwarded-Prefix.
 */
#include "shell/router.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "base/ascii.h"
#include "shell/clientAddress.h"
#include "shell/metrics.h"
#include "shell/pipeline.h"
#include "shell/runMode.h"

namespace tally::shell {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

void appendPercent(unsigned char c, std::string* out) {
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 0xf]);
}

// Keeps the characters a path may hold as they are (the separators "/;," included).
std::string escapePath(std::string_view path) {
  // Neither "%" nor "?" is kept. The path comes in decoded, so a "?" inside it must become "%3F",
  // or cleanTarget() would take it for the start of the query.
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (base::isAlnum(c) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      appendPercent(byte, &out);
    }
  }
  return out;
}

// Leaves "%" alone, so text already escaped can pass through without "%2F" turning into "%252F".
// In a redirect the raw query can bring such bytes.
std::string escapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      appendPercent(byte, &out);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Resolves ".", ".." and repeated "/" lexically; "" gives ".", and ".." never climbs above "/".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // Without the npos case, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." cancels the segment before it, but not a ".." kept in a relative path: "a/../../b"
      // gives "../b", while "/a/../../b" gives "/b".
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out.append(segments[i]);
  }
  return out.empty() ? "." : out;
}

// A forwarded prefix keeps only letters, digits, "/" and "-", with no "//" left behind.
std::string safePrefix(std::string_view cleaned) {
  std::string out;
  for (char c : cleaned) {
    if (!base::isAlnum(c) && c != '/' && c != '-') continue;
    // Dropped characters can bring two slashes together: "/a/.../b" without its dots would be
    // "/a//b".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

// The path of a target cleaned, its trailing "/" kept, its query left alone.
std::string cleanTarget(std::string_view target) {
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  std::string out = cleanPath(path);
  // cleanPath() drops the trailing "/" that the redirect may just have added. The check on `out`
  // keeps "/" from becoming "//".
  if (!path.empty() && path.back() == '/' && out.back() != '/') out += '/';
  if (question != std::string_view::npos) out.append(target.substr(question));
  return out;
}

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t length = 0;
  // Counts UTF-8 characters, not bytes: continuation bytes (10xxxxxx) add nothing, so a two-byte
  // letter fills one column.
  for (char c : text) length += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  if (length < width) out.append(width - length, ' ');
  return out;
}

}  // namespace

router::router() : pipelineOnly_{accessLog, recovery} {}

void printStartUpWarnings() {
  printDebug(
      "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
      "attached.\n\n");
  printDebug(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport " +
      std::string(kRunModeVariable) +
      "=release\n"
      " - using code:\ttally::shell::setRunMode(tally::shell::runMode::release)\n\n");
}

void router::add(std::string_view method, std::string_view pattern, handlerFunction handler,
                 std::string_view handlerName) {
  route added;
  added.pattern = pattern;
  added.chain = {accessLog, recovery, handler};
  const std::size_t star = pattern.find('*');
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must begin with \"/\": " + added.pattern);
  if (star != std::string_view::npos) {
    added.prefix = pattern.substr(0, star);
    added.paramName = pattern.substr(star + 1);
    if (added.prefix.back() != '/' || added.paramName.empty() ||
        added.paramName.find_first_of("/*") != std::string::npos)
      throw std::invalid_argument("a catch-all must be the whole last segment: " + added.pattern);
  }

  auto found = std::find_if(tables_.begin(), tables_.end(),
                            [&](const methodTable& t) { return t.method == method; });
  if (found == tables_.end()) {
    tables_.push_back({std::string(method), {}, {}});
    found = tables_.end() - 1;
  }
  std::vector<route>& routes = added.paramName.empty() ? found->exact : found->catchAll;
  const bool taken = std::any_of(routes.begin(), routes.end(), [&](const route& r) {
    return r.pattern == pattern || (!r.paramName.empty() && r.prefix == added.prefix);
  });
  if (taken)
    throw std::invalid_argument("route registered twice: " + std::string(method) + " " +
                                added.pattern);

  if (debugMode()) {
    printDebug(padded(method, 6) + " " + padded(pattern, 25) + " --> " + std::string(handlerName) +
               " (" + std::to_string(added.chain.size()) + " handlers)");
  }
  added.metricsRoute = addMetricsRoute(std::string(method) + " " + added.pattern);
  routes.push_back(std::move(added));
}

// Methods must be equal, so a HEAD request does not find a GET route. The pointer goes into
// tables_, and a later add() can invalidate it.
const router::methodTable* router::table(std::string_view method) const {
  for (const methodTable& t : tables_)
    if (t.method == method) return &t;
  return nullptr;
}

const router::route* router::match(const methodTable& routes, std::string_view path) {
  for (const route& r : routes.exact)
    if (r.pattern == path) return &r;
  const route* best = nullptr;
  for (const route& r : routes.catchAll)
    if (path.starts_with(r.prefix) && (!best || r.prefix.size() > best->prefix.size())) best = &r;
  return best;
}

void router::serve(requestContext& request) const {
  request.params.clear();
  if (const methodTable* routes = table(request.method)) {
    if (const route* found = match(*routes, request.path)) {
      if (!found->paramName.empty())
        request.params.emplace_back(found->paramName,
                                    request.path.substr(found->prefix.size() - 1));
      request.metricsRoute = found->metricsRoute;
      request.startChain(&found->chain);
      request.commit();
      return;
    }
    if (request.method != "CONNECT" && request.path != "/") {
      std::string other = request.path;
      if (!other.empty() && other.back() == '/') {
        other.pop_back();
      } else {
        other.push_back('/');
      }
      if (match(*routes, other)) return redirect(request);
    }
  }
  notFound(request);
}

void router::redirect(requestContext& request) const {
  std::string path = request.path;
  if (const std::string* forwarded = request.header("X-Forwarded-Prefix")) {
    // An empty header cleans to "." and is ignored. "/app" before the path "/x" gives "/app//x",
    // whose double slash cleanTarget() removes later.
    if (const std::string prefix = cleanPath(*forwarded); prefix != ".")
      path = safePrefix(prefix) + "/" + path;
  }
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  } else {
    path.push_back('/');
  }
  // After a 301 a client may repeat a POST as a GET; 307 makes it keep the method and body.
  const int status = request.method == "GET" ? 301 : 307;
  // request.path is decoded and must be escaped again; rawQuery is still as the client sent it and
  // is appended unchanged.
  std::string target = escapePath(path);
  if (!request.rawQuery.empty()) target.append("?").append(request.rawQuery);
  if (debugMode())
    printDebug("redirecting request " + std::to_string(status) + ": " + path + " --> " + target);

  // This also collapses a leading "//", which a client would read as the start of a host name.
  const std::string location = cleanTarget(target);
  request.setHeader("Location", escapeNonAscii(location));
  const bool get = request.method == "GET";
  if (get || request.method == "HEAD")
    request.setHeader("Content-Type", "text/html; charset=utf-8");
  request.setStatus(status);
  // A client that left gets nothing more; a redirect leaves no access-log line to note it in.
  if (get)
    (void)request.write("<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
  request.commit();
}

void router::notFound(requestContext& request) const {
  // Set before the chain runs, so its handlers find the 404. They may commit an answer or change
  // the status themselves; the plain text is written only if they did neither.
  request.setStatus(404);
  request.startChain(&pipelineOnly_);
  if (request.committed()) return;
  if (request.status() != 404) return request.commit();
  request.setHeader("Content-Type", "text/plain");
  if (const base::outcome written = request.write("404 page not found"); !written.ok())
    printDebug("cannot write message to writer during serve error: " + written.text());
}

void announceListening(const std::string& address) {
  if (trustsEveryAddress()) {
    printDebug(
        "[WARNING] You trusted all proxies, this is NOT safe. We recommend you to set a value.\n"
        "Please check README.md, section \"Trusted proxies\", for details.");
  }
  printDebug("Listening and serving HTTP on " + address);
}

}  // namespace tally::shell
