/*
 * Checks how splitTarget() breaks a request's method and target into path, raw query and host. A
 * case fills a fresh requestContext, makes the call and reads the parts back from the same object;
 * for a refused target only the return value is compared.
 */
#include "shell/requestTarget.h"

#include <gtest/gtest.h>

#include <string>

namespace tally::shell {
namespace {

TEST(requestTarget, formsOfTheTargetFillPathQueryAndHost) {
  struct testCase {
    std::string method;
    std::string target;
    bool hostField;
    bool splits;
    std::string path;
    std::string rawQuery;
    std::string host;
  };
  // The path is percent-decoded but the query stays raw: "/a%20b/%2F" becomes "/a b//" while
  // "x=%20&y" is kept. That is why "%zz" is refused in a path and accepted in a query. A host
  // inside the target wins over the Host field.
  const testCase cases[] = {
      {"GET", "/a%20b/%2F?x=%20&y", true, true, "/a b//", "x=%20&y", "field"},
      {"GET", "/?", true, true, "/", "", "field"},
      {"GET", "/no-host", false, true, "/no-host", "", ""},
      {"GET", "http://example.com:8080/p%41th?q=1", true, true, "/pAth", "q=1", "example.com:8080"},
      {"GET", "http://user@example.com", true, true, "", "", "example.com"},
      {"GET", "h2+x.y-z://h/p", true, true, "/p", "", "h"},
      {"GET", "mailto:someone", true, true, "", "", "field"},  // opaque: no path
      {"GET", "//getTasks", true, true, "//getTasks", "", "field"},
      {"OPTIONS", "*", true, true, "*", "", "field"},
      {"CONNECT", "example.com:443", true, true, "", "", "example.com:443"},
      {"CONNECT", "/p", true, true, "/p", "", "field"},
      {"GET", "/plain?a=%zz", true, true, "/plain", "a=%zz", "field"},
      {"GET", "/%zz", true, false, "", "", ""},
      {"GET", "/%4", true, false, "", "", ""},
      {"GET", "/a%", true, false, "", "", ""},
      {"GET", "relative", true, false, "", "", ""},
      {"GET", "1http://h/p", true, false, "", "", ""},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    requestContext request;
    request.method = c.method;
    request.target = c.target;
    // A leftover value shows that the host is overwritten: "/no-host", sent without a Host field,
    // must leave it empty.
    request.host = "stale";
    if (c.hostField) request.headers.push_back({"hOST", "field"});
    ASSERT_EQ(splitTarget(request), c.splits);
    if (!c.splits) continue;
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.rawQuery, c.rawQuery);
    EXPECT_EQ(request.host, c.host);
    EXPECT_EQ(request.target, c.target);
  }
}

}  // namespace
}  // namespace tally::shell
