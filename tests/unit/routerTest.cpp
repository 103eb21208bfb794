/*
 * Sends requests through the router over fake connections and compares status, body, headers and
 * printed lines. makeRoutes() builds the table, serveOnce() runs one request through it and packs
 * the results into an answer, and the tests walk lists of cases over these two. The run mode
 * decides what is printed, even while routes are being added, so the tests set it before they
 * build a router.
 */
#include "shell/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "shell/clientAddress.h"
#include "shell/failure.h"
#include "shellFakes.h"

namespace tally::shell {
namespace {

using testing::capturedFd;
using testing::fakeIo;
using testing::prepare;
using testing::runModeScope;

void getTasks(requestContext& request) {
  request.setHeader("Content-Type", "application/json; charset=utf-8");
  (void)request.write("null");
}
// Writes nothing, so the router itself has to commit the pending status after the chain.
void silent(requestContext&) {}
void showParam(requestContext& request) {
  (void)request.write(std::string(request.param("filepath")));
}
// Ends the handler abruptly; serve() must turn that into a 500 instead of letting it reach the
// caller.
void failing(requestContext&) { failAbruptly("deliberate"); }

// The table of the service, with test handlers.
router makeRoutes() {
  router routes;
  TALLY_ROUTE(routes, "POST", "/login", silent);
  TALLY_ROUTE(routes, "GET", "/getTasks", getTasks);
  TALLY_ROUTE(routes, "GET", "/", silent);
  TALLY_ROUTE(routes, "GET", "/fail", failing);
  TALLY_ROUTE(routes, "GET", "/caf\xc3\xa9", silent);
  // The methods have separate tables, so this path is added for GET and HEAD alike. "/getTasks"
  // exists for GET alone, and a HEAD request for it finds nothing.
  TALLY_ROUTE(routes, "GET", "/frontend/*filepath", showParam);
  TALLY_ROUTE(routes, "HEAD", "/frontend/*filepath", showParam);
  return routes;
}

// What one request left behind, copied out because the fakeIo ends with serveOnce(). An empty
// location or contentType means that the header was absent or empty.
struct answer {
  int status = 0;
  std::string body, location, contentType, out;
  int commits = 0;
};

answer serveOnce(const router& routes, std::string method, std::string target,
                 std::vector<headerField> headers = {}, bool failWrites = false) {
  fakeIo io;
  io.failWrites = failWrites;
  requestContext request;
  prepare(request, io, std::move(method), std::move(target), std::move(headers));
  // Both captures must stand before serve() runs. Standard error is caught but not returned, which
  // keeps what is printed there out of the test's own output.
  capturedFd out(STDOUT_FILENO), err(STDERR_FILENO);
  routes.serve(request);
  answer result{io.status, io.body, "", "", out.text(), io.commits};
  // The lookup gives a null pointer for a header that was not sent, and the field then stays
  // empty.
  if (const std::string* location = io.header("Location")) result.location = *location;
  if (const std::string* type = io.header("Content-Type")) result.contentType = *type;
  return result;
}

// Captures the status, the method and the quoted target; the columns in between may hold anything
// but a bar. regex_match() has to cover the whole text, so output after the line makes the match
// fail.
const std::regex kAccessLine(R"re(\[TALLY\] [^|]+\| (\d{3}) \|[^|]+\|[^|]+\| (\S+) +"(.*)"\n)re");

TEST(router, startUpLinesAndRouteLinesInDebugMode) {
  const runModeScope mode(runMode::debug);
  capturedFd out(STDOUT_FILENO);
  printStartUpWarnings();
  router routes;
  TALLY_ROUTE(routes, "POST", "/login", silent);
  TALLY_ROUTE(routes, "GET", "/frontend/*filepath", showParam);
  // The handler's name is printed along with its route. The three handlers are the route's own and
  // the Logger and Recovery that the first warning speaks of.
  EXPECT_EQ(out.text(),
            "[TALLY-debug] [WARNING] Creating an Engine instance with the Logger and Recovery "
            "middleware already attached.\n\n"
            "[TALLY-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
            "production.\n - using env:\texport TALLY_MODE=release\n - using code:\t"
            "tally::shell::setRunMode(tally::shell::runMode::release)\n\n"
            "[TALLY-debug] POST   /login                    --> silent (3 handlers)\n"
            "[TALLY-debug] GET    /frontend/*filepath       --> showParam (3 handlers)\n");
}

TEST(router, releaseModePrintsNothingAtStartUp) {
  const runModeScope mode(runMode::release);
  capturedFd out(STDOUT_FILENO);
  printStartUpWarnings();
  // The router is thrown away: the call is made only to see whether adding routes prints
  // something.
  makeRoutes();
  announceListening("localhost:8080");
  EXPECT_EQ(out.text(), "");
}

TEST(router, listeningLineAndTheWarningAboutTrustingEveryone) {
  const runModeScope mode(runMode::debug);
  for (std::string_view list : {"", "10.0.0.0/8", "0.0.0.0/0", "::/0"}) {
    SCOPED_TRACE(list);
    std::vector<ipNetwork> networks;
    ASSERT_TRUE(parseTrustedNetworks(list, &networks).ok());
    setTrustedNetworks(std::move(networks));
    capturedFd out(STDOUT_FILENO);
    announceListening(":9000");
    const std::string warning =
        list.find("/0") == std::string_view::npos
            ? ""
            : "[TALLY-debug] [WARNING] You trusted all proxies, this is NOT safe. We recommend "
              "you to set a value.\nPlease check README.md, section \"Trusted proxies\", for "
              "details.\n";
    EXPECT_EQ(out.text(), warning + "[TALLY-debug] Listening and serving HTTP on :9000\n");
  }
  // The list belongs to the process and not to a router, so it is emptied again lest later tests
  // run with "::/0" trusted.
  setTrustedNetworks({});
}

TEST(router, matchedRoutesRunTheirChain) {
  const runModeScope mode(runMode::release);
  const router routes = makeRoutes();
  struct testCase {
    std::string_view method, target;
    int status;
    std::string_view body, path;
  };
  // The wildcard's value keeps its leading slash: "/frontend/css/app.css" gives "/css/app.css" and
  // "/frontend/" gives "/". Doubled slashes inside it are kept as well. The last column is what
  // the access line shows, which includes the query.
  const testCase cases[] = {
      {"GET", "/getTasks", 200, "null", "/getTasks"},
      {"GET", "/getTasks?x=1", 200, "null", "/getTasks?x=1"},
      {"POST", "/login", 200, "", "/login"},  // nothing written: the pending status, empty body
      {"GET", "/", 200, "", "/"},
      {"GET", "/frontend/", 200, "/", "/frontend/"},
      {"GET", "/frontend/css/app.css", 200, "/css/app.css", "/frontend/css/app.css"},
      {"HEAD", "/frontend/a//b", 200, "/a//b", "/frontend/a//b"},
      {"GET", "/fail", 500, "", "/fail"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.target);
    const answer result = serveOnce(routes, std::string(c.method), std::string(c.target));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
    // One commit exactly, whether the handler wrote a body, wrote nothing or failed.
    EXPECT_EQ(result.commits, 1);
    std::smatch line;
    ASSERT_TRUE(std::regex_match(result.out, line, kAccessLine)) << result.out;
    EXPECT_EQ(line[1], std::to_string(c.status));
    EXPECT_EQ(line[2].str(), c.method);
    EXPECT_EQ(line[3].str(), c.path);
  }
}

TEST(router, unmatchedRequestsAnswer404ThroughThePipeline) {
  const runModeScope mode(runMode::release);
  const router routes = makeRoutes();
  struct testCase {
    std::string_view method, target;
  };
  // Matching is exact in case and in slashes, so "/GETTASKS" and "//getTasks" find nothing. A
  // trailing slash leads to a redirect only if the same method has the route without it: PUT has
  // no "/getTasks" and CONNECT no "/login", so both get a 404.
  const testCase cases[] = {
      {"GET", "/login"},      {"DELETE", "/getTasks"}, {"HEAD", "/getTasks"},  {"HEAD", "/"},
      {"GET", "//getTasks"},  {"GET", "/GETTASKS"},    {"GET", "/x/"},         {"GET", "/x"},
      {"GET", "/getTasks/."}, {"PUT", "/getTasks/"},   {"CONNECT", "/login/"}, {"OPTIONS", "/"},
      {"GET", "/frontendx"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const answer result = serveOnce(routes, std::string(c.method), std::string(c.target));
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(result.body, "404 page not found");
    EXPECT_EQ(result.contentType, "text/plain");
    EXPECT_EQ(result.commits, 1);
    std::smatch line;
    // A 404 is logged like a matched request, whereas a redirect leaves no access line.
    ASSERT_TRUE(std::regex_match(result.out, line, kAccessLine)) << result.out;
    EXPECT_EQ(line[1], "404");
    EXPECT_EQ(line[2].str(), c.method);
  }
}

TEST(router, failedWriteOf404IsReportedInDebugMode) {
  const runModeScope mode(runMode::debug);
  // Adding routes prints in debug mode. The capture swallows those lines and ends with the lambda,
  // so that later output is only that of the request.
  const router routes = [] {
    capturedFd quiet(STDOUT_FILENO);
    return makeRoutes();
  }();
  const answer result = serveOnce(routes, "GET", "/nothing", {}, /*failWrites=*/true);
  // The status was committed before the body failed, so the connection still has it.
  EXPECT_EQ(result.status, 404);
  // Splits the output at the debug line. The access line has to stand before it, which shows that
  // the request is logged before the 404 body is written.
  const std::size_t debug = result.out.find("[TALLY-debug] ");
  ASSERT_NE(debug, std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(debug),
            "[TALLY-debug] cannot write message to writer during serve error: write tcp "
            "127.0.0.1:8080: broken pipe\n");
  EXPECT_TRUE(std::regex_match(result.out.substr(0, debug), kAccessLine)) << result.out;
}

TEST(router, trailingSlashRedirects) {
  const runModeScope mode(runMode::release);
  const router routes = makeRoutes();
  struct testCase {
    std::string_view method, target;
    std::vector<headerField> headers;
    int status;
    std::string_view location;
    bool html;                   // Content-Type set (GET and HEAD); GET also gets the body
    std::string_view href = {};  // in the body, when it differs from the location
  };
  // GET is redirected with 301, other methods with 307, which makes a client repeat the same
  // method and body. The forwarded prefix is cut down to plain characters and then tidied: "/a
  // b<c>\"/x" becomes "/abc/x", "/api/v1/../v2/" becomes "/api/v2", and "." adds nothing.
  const testCase cases[] = {
      {"GET", "/getTasks/", {}, 301, "/getTasks", true},
      {"POST", "/login/", {}, 307, "/login", false},
      {"GET", "/frontend", {}, 301, "/frontend/", true},
      {"HEAD", "/frontend", {}, 307, "/frontend/", true},
      {"GET",
       "/getTasks/?a=1&b=<2>",
       {},
       301,
       "/getTasks?a=1&b=<2>",
       true,
       "/getTasks?a=1&amp;b=&lt;2&gt;"},
      {"GET", "/getTasks/", {{"X-Forwarded-Prefix", "/api"}}, 301, "/api/getTasks", true},
      {"GET",
       "/getTasks/",
       {{"X-Forwarded-Prefix", "/api/v1/../v2/"}},
       301,
       "/api/v2/getTasks",
       true},
      {"GET", "/getTasks/", {{"X-Forwarded-Prefix", "/a b<c>\"/x"}}, 301, "/abc/x/getTasks", true},
      {"GET", "/getTasks/", {{"X-Forwarded-Prefix", "/é/x"}}, 301, "/x/getTasks", true},
      {"GET", "/getTasks/", {{"X-Forwarded-Prefix", "."}}, 301, "/getTasks", true},
      {"GET", "/getTasks/", {{"X-Forwarded-Prefix", ""}}, 301, "/getTasks", true},
      {"GET", "/caf\xc3\xa9/", {}, 301, "/caf%C3%A9", true},
      {"GET",
       "/caf\xc3\xa9/?q=\xc3\xa9",
       {},
       301,
       "/caf%C3%A9?q=%C3%A9",
       true,
       "/caf%C3%A9?q=\xc3\xa9"},
      {"GET", "/frontend?x", {}, 301, "/frontend/?x", true},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const answer result =
        serveOnce(routes, std::string(c.method), std::string(c.target), c.headers);
    EXPECT_EQ(result.status, c.status);
    // The header carries bytes beyond ASCII percent-encoded, in the path and in the query:
    // "q=\xc3\xa9" goes out as "q=%C3%A9".
    EXPECT_EQ(result.location, c.location);
    EXPECT_EQ(result.contentType, c.html ? "text/html; charset=utf-8" : "");
    EXPECT_EQ(result.commits, 1);
    EXPECT_EQ(result.out, "");  // no access-log line for a redirect
    if (c.method == "GET") {
      // The link is escaped for HTML, so "&b=<2>" turns into "&amp;b=&lt;2&gt;". Its query keeps
      // the raw bytes that the header encodes, which is why some cases bring their own href.
      EXPECT_EQ(result.body, "<a href=\"" + std::string(c.href.empty() ? c.location : c.href) +
                                 "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(result.body, "");
    }
  }
  // Quotes are escaped by number, &#39; and &#34;, so a query cannot close the href attribute.
  EXPECT_EQ(serveOnce(routes, "GET", "/getTasks/?a=1&b='\"").body,
            "<a href=\"/getTasks?a=1&amp;b=&#39;&#34;\">Moved Permanently</a>.\n\n");
}

TEST(router, redirectIsTracedInDebugMode) {
  const runModeScope mode(runMode::debug);
  const router routes = [] {
    capturedFd quiet(STDOUT_FILENO);
    return makeRoutes();
  }();
  // The trace shows prefix and path as joined, with the doubled slash after "/api"; the Location
  // header has it merged, as in the "/api/getTasks" case of the redirect table. No access line
  // appears here either.
  EXPECT_EQ(serveOnce(routes, "GET", "/caf\xc3\xa9/?a=1", {{"X-Forwarded-Prefix", "/api"}}).out,
            "[TALLY-debug] redirecting request 301: /api//caf\xc3\xa9 --> /api//caf%C3%A9?a=1\n");
}

TEST(router, malformedOrRepeatedPatternsAreRefused) {
  const runModeScope mode(runMode::release);
  router routes = makeRoutes();
  // Refused in turn: no leading slash, an empty pattern, a wildcard without a name, one that does
  // not start its segment, one that is not last, one with both of these faults, a pattern already
  // present, and a second wildcard in the place of the first.
  for (std::string_view pattern :
       {"login", "", "/a/*", "/a/x*y", "/a/*x/b", "/a*x", "/login", "/frontend/*other"}) {
    SCOPED_TRACE(pattern);
    // "/login" is tried with POST because that is the table which already holds it; the others go
    // to the GET table.
    EXPECT_THROW(routes.add(pattern == "/login" ? "POST" : "GET", pattern, &silent, "silent"),
                 std::invalid_argument);
  }
  EXPECT_NO_THROW(routes.add("GET", "/login", &silent, "silent"));  // another method's table
}

}  // namespace
}  // namespace tally::shell
