/*
 * Pins down the template engine: how markup is rewritten, how printed values are escaped for the
 * place they land in, the action language, error messages, sets of several templates and the
 * rendering bounds. Most cases are table rows of a page and its expected text, run through a
 * helper that parses the page into a fresh set and renders it to a string without passing data, so
 * fields such as .x have no value. Tests that need several templates, or the output written before
 * a failure, use a set and a sink directly. Failure messages are part of the contract, including
 * the template name and line.
 */
#include "template/templates.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tally::templating {
namespace {

// Its write always succeeds, so any failure a test sees comes from the template engine. Text
// received before a failure stays readable.
class stringSink : public outputSink {
 public:
  base::outcome write(std::string_view bytes) override {
    text.append(bytes);
    return base::outcome::success();
  }
  std::string text;
};

struct rendered {
  bool ok;
  std::string text;  // the output, or the failure
};

// The template is called "t", which is why expected messages begin with "template: t". Parse and
// render failures come back in the same form, and output written before a render failure is
// dropped.
rendered renderPage(std::string_view page, const renderLimits& limits = {}) {
  templateSet set;
  if (base::outcome parsed = set.parse("t", page); !parsed.ok()) return {false, parsed.text()};
  stringSink out;
  base::outcome result = set.render("t", out, limits);
  return {result.ok(), result.ok() ? out.text : result.text()};
}

// These pages print no values, so any difference between page and sent comes from the engine's
// handling of literal text.
TEST(templateText, markupOutsideActionsIsRewrittenByContext) {
  struct testCase {
    std::string_view page, sent;
  };
  // In text, a '<' that opens no tag becomes &lt;. In "a < b <<p> x<" that is the first, the
  // second and the last one, while the '<' of <p> stays. A script block comment becomes a space,
  // or a newline if it spans lines, because a line break can end a JavaScript statement; a style
  // comment becomes a space either way. Comment marks inside strings, regular expressions and
  // attribute values are content and stay. Telling a regular expression from a division depends on
  // what precedes the slash: after "a++" it divides, after "return" it opens an expression.
  const testCase cases[] = {
      {"<p>a<!-- note -->b</p>", "<p>ab</p>"},
      {"<!-- one\n{{.x}} two -->x", "x"},
      {"a < b <<p> x<", "a &lt; b &lt;<p> x&lt;"},
      {"<!x> <?y> </ z> <3", "&lt;!x> &lt;?y> &lt;/ z> &lt;3"},
      {"<!DOCTYPE html><!doctype html><!DocType x>", "<!DOCTYPE html><!doctype html><!DocType x>"},
      {"<a href=\"x\" title='<!-- kept -->'>y</a>", "<a href=\"x\" title='<!-- kept -->'>y</a>"},
      {"<script>a/* x */b</script>", "<script>a b</script>"},
      {"<script>a/* x\ny */b</script>", "<script>a\nb</script>"},
      {"<script>a // note\nb</script>", "<script>a \nb</script>"},
      {"<script>a // to the end</script>", "<script>a </script>"},
      {"<script>var s = \"<b> /* no */ // no\";</script>",
       "<script>var s = \"<b> /* no */ // no\";</script>"},
      {"<script>if (a < b && c > d) f('<', `</p>`)</script>",
       "<script>if (a < b && c > d) f('<', `</p>`)</script>"},
      {"<script>var r = /[/]*\\//; /* c */ x = a / b / c;</script>",
       "<script>var r = /[/]*\\//;   x = a / b / c;</script>"},
      {"<script>return /a\\/*b/ /* c */</script>", "<script>return /a\\/*b/  </script>"},
      {"<script>x = a++ / 2 /* c */ + y.in / 3 /* d */</script>",
       "<script>x = a++ / 2   + y.in / 3  </script>"},
      {"<script>x</SCRIPT >< b", "<script>x</SCRIPT >&lt; b"},
      {"<style>p{}/* c\n */a{}</style>", "<style>p{} a{}</style>"},
      {"<style>a{content:\"/* k */\"}</style>", "<style>a{content:\"/* k */\"}</style>"},
      {"<a onclick=\"f() /* kept */\" style='a:b /* kept */'>",
       "<a onclick=\"f() /* kept */\" style='a:b /* kept */'>"},
      {"<textarea><b>&</textarea><b>", "<textarea>&lt;b>&</textarea><b>"},
      {"<title>a<b</title>", "<title>a&lt;b</title>"},
      {"{{/* gone */}}<p>{{- /* gone */ -}} x</p>", "<p>x</p>"},
  };
  for (const testCase& c : cases) {
    // Adds the page to any failure message, since the assertion line is the same for every row.
    SCOPED_TRACE(c.page);
    const rendered result = renderPage(c.page);
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, c.sent);
  }
}

// The same value needs different treatment in text, attributes, URLs, scripts and styles; each row
// fixes one such place.
TEST(templateText, printedValuesAreEscapedForTheirContext) {
  struct testCase {
    std::string_view page, sent;
  };
  // A URL's scheme matters only where the value starts the URL: "javascript:alert(1)" alone
  // becomes #unsafe, but "javascript:x" after /p/ is just a path segment. After '?', "a&b c" turns
  // into a%26b%20c, so it cannot add a parameter. In a script, a bare value is written as a
  // literal with a space on each side to keep it apart from neighbouring tokens, and a missing one
  // as null; inside quotes only its characters are escaped. An onclick value is escaped for script
  // and then for HTML, giving &#34;x&#34;. A style value that is not plainly harmless, such as
  // "x;y", becomes unsafe.
  const testCase cases[] = {
      {R"~(<p>{{"<b>&'\""}}</p>)~", "<p>&lt;b&gt;&amp;&#39;&#34;</p>"},
      {R"~(<p>{{true}} {{0x10}} {{-2}} {{1.5}} {{1e3}} [{{.a.b}}] [{{.}}]</p>)~",
       "<p>true 16 -2 1.5 1000 [] []</p>"},
      {R"~(<a title="{{"x\" onmouseover=f()"}}">)~", "<a title=\"x&#34; onmouseover=f()\">"},
      {R"~(<a title='{{"x' y"}}'>)~", "<a title='x&#39; y'>"},
      {R"~(<a title={{"a b>"}}>)~", "<a title=a&#32;b&gt;>"},
      {R"~(<input value={{.x}} disabled>)~", "<input value=\"\" disabled>"},
      {R"~(<a href="{{"javascript:alert(1)"}}">)~", "<a href=\"#unsafe\">"},
      {R"~(<a href="{{"HTTPS://x/a b"}}">)~", "<a href=\"HTTPS://x/a%20b\">"},
      {R"~(<a href="/s?q={{"a&b c"}}">)~", "<a href=\"/s?q=a%26b%20c\">"},
      {R"~(<a href="/p/{{"javascript:x"}}">)~", "<a href=\"/p/javascript:x\">"},
      {R"~(<script>var x = {{"</script><b>"}};</script>)~",
       "<script>var x =  \"\\u003c\\/script\\u003e\\u003cb\\u003e\" ;</script>"},
      {R"~(<script>var s = "{{"\"+f()+'"}}";</script>)~",
       "<script>var s = \"\\u0022\\u002bf()\\u002b\\u0027\";</script>"},
      {R"~(<script>var n = {{1}}, b = {{false}}, v = {{.missing}};</script>)~",
       "<script>var n =  1 , b =  false , v =  null ;</script>"},
      {R"~(<script>var r = /{{"a.b"}}/, e = /{{""}}/;</script>)~",
       "<script>var r = /a\\u002eb/, e = /(?:)/;</script>"},
      {"<script>var t = `{{\"${x}\"}}`;</script>",
       "<script>var t = `\\u0024\\u007bx\\u007d`;</script>"},
      {R"~(<script>/* {{"x"}} */ // {{"y"}})~"
       "\n</script>",
       "<script>  \n</script>"},
      {R"~(<p onclick="f({{"x"}})">)~", "<p onclick=\"f( &#34;x&#34; )\">"},
      {R"~(<style>p { color: {{"red"}}; b: {{"expression(alert(1))"}} }</style>)~",
       "<style>p { color: red; b: unsafe }</style>"},
      {R"~(<style>p { font-family: "{{"a\"</style>"}}" }</style>)~",
       "<style>p { font-family: \"a\\22 \\3c \\2f style\\3e \" }</style>"},
      {R"~(<p style="color: {{"x;y"}}">)~", "<p style=\"color: unsafe\">"},
      {R"~(<!-- {{"x"}} -->a)~", "a"},
      {R"~(<textarea>{{"</textarea><b>"}}</textarea>)~",
       "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.page);
    const rendered result = renderPage(c.page);
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, c.sent);
  }
}

// Where the engine cannot tell which escaping applies, it has to refuse instead of guessing.
TEST(templateText, contextsThatCannotBeEscapedFailTheRendering) {
  struct testCase {
    std::string_view page, failure;
  };
  // Branches are the usual cause. After "a" a slash divides, but after "(" it opens a regular
  // expression, so text following both branches has no single reading. A page that stops inside a
  // script or an attribute is refused as well; that message has no line number, as it concerns the
  // page as a whole.
  const testCase cases[] = {
      {"<a {{.x}}>", "template: t:1: an action cannot print in a tag"},
      {"<a x{{.x}}>", "template: t:1: an action cannot print in a attribute name"},
      {"<a{{if .x}}b{{end}}>", "template: t:1: a tag name is continued after an action"},
      {"<a {{if .x}}checked{{end}}=\"{{.v}}\">",
       "template: t:1: an action cannot print in an attribute whose"},
      {"{{if .x}}<script>{{end}}</script>",
       "template: t:1: {{if}} branches end in different contexts"},
      {"<script>{{if .x}}a{{else}}({{end}} /x/</script>",
       "template: t:1: '/' could start a division"},
      {"<p>\n<script>x", "template: t: ends in a non-text context: script of <script>"},
      {"<p title=\"{{.x}}", "template: t: ends in a non-text context"},
      {"{{template \"nowhere\"}}", "template: t:1: no such template \"nowhere\""},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.page);
    const rendered result = renderPage(c.page);
    EXPECT_FALSE(result.ok) << result.text;
    // The expected text is a prefix, so rows can leave out the rest of a longer message.
    EXPECT_EQ(result.text.substr(0, c.failure.size()), c.failure);
  }
  // A tag split by a branch that keeps it whole is fine.
  EXPECT_EQ(renderPage("<input {{if .x}}checked{{end}} type=\"{{\"t\"}}\">").text,
            "<input  type=\"t\">");
}

TEST(templateLanguage, actionsFollowTheirRules) {
  struct testCase {
    std::string_view page, sent;
  };
  // A trim marker needs a space beside its dash: {{-3}} prints -3, while {{- 3}} trims and prints
  // 3. Zero is false and 0.5 is true, which gives "cd". Inside a with, $ is still the page's data,
  // so [{{$}}] prints nothing between the brackets. A template called without an argument gets no
  // value, hence "D" after "D5". A "}}" inside quotes does not close the action. The expected é is
  // split from the "A" because C++ would otherwise read the A as another digit of the \xA9 escape.
  const testCase cases[] = {
      {"a {{- /* c */ -}} \n b", "ab"},
      {"a \n {{- \"x\" -}} \n b", "axb"},
      {"{{-3}}|{{- 3}}", "-3|3"},
      {"{{if .x}}y{{else if true}}z{{else}}w{{end}}", "z"},
      {"{{if 0}}a{{else if \"\"}}b{{else}}c{{end}}{{if 0.5}}d{{end}}", "cd"},
      {"{{with \"v\"}}{{.}}{{else}}n{{end}}{{with .x}}a{{else}}n{{end}}", "vn"},
      {"{{with \"v\"}}[{{$}}]{{end}}", "[]"},
      {"{{range .x}}a{{else}}e{{end}}{{range .}}a{{end}}", "e"},
      {"{{block \"b\" \"v\"}}[{{.}}]{{end}}", "[v]"},
      {"{{define \"d\"}}D{{.}}{{end}}x{{template \"d\" 5}}{{template \"d\"}}", "xD5D"},
      {"{{`raw\n{{x}}`}} {{\"\\u00e9\\x41\\n\"}}",
       "raw\n{{x}} \xC3\xA9"
       "A\n"},
      {"{{\n.x\n}}{{\"}}\"}}", "}}"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.page);
    const rendered result = renderPage(c.page);
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, c.sent);
  }
  EXPECT_EQ(renderPage("a\n{{range 3}}{{end}}").text, "template: t:2: range can't iterate over 3");
  EXPECT_EQ(renderPage("{{with \"s\"}}{{.f}}{{end}}").text,
            "template: t:1: can't evaluate field f in type string");
}

TEST(templateLanguage, syntaxErrorsNameTheTemplateAndLine) {
  struct testCase {
    std::string_view page, failure;
  };
  const testCase cases[] = {
      {"a\n{{if .x}}\n", "template: t:3: unexpected EOF: {{if}} of line 2 has no {{end}}"},
      {"{{define \"a\"}}{{if 1}}{{else if 2}}", "template: t:1: unexpected EOF: {{if}} of line 1"},
      {"x\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"{{if 1}}{{end}}{{end}}", "template: t:1: unexpected {{end}}"},
      {"a\n\n{{.x", "template: t:3: unclosed action"},
      {"{{.x}\n}", "template: t:1: unclosed action"},
      {"\n{{/* c", "template: t:2: unclosed comment"},
      {"{{/* c */ }}", "template: t:1: comment ends before closing delimiter"},
      {"{{len .}}", "template: t:1: function \"len\" not defined"},
      {"{{. | .x}}", "template: t:1: unexpected \"|\" in command"},
      {"{{.a .b}}", "template: t:1: unexpected \".b\" in command"},
      {"{{\"a\".b}}", "template: t:1: unexpected \".b\" in command"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{if 1}}{{else}}{{else}}{{end}}", "template: t:1: unexpected {{else}}"},
      {"{{range 1}}{{else if 1}}{{end}}", "template: t:1: unexpected \"if\" in {{else}}"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{if}}{{end}}", "template: t:1: missing value for {{if}}"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{nil}}", "template: t:1: nil is not a command"},
      {"{{if 1}}{{define \"a\"}}{{end}}{{end}}", "template: t:1: unexpected {{define}}"},
      {"{{\"a}}", "template: t:1: unterminated quoted string"},
      {"{{\"\\q\"}}", "template: t:1: invalid syntax in quoted string"},
      {"{{template x}}", "template: t:1: {{template}} needs a template name in quotes"},
      {"{{1x}} ", "template: t:1: bad number syntax: \"1x\""},
      {"{{end 1}}", "template: t:1: unexpected \"1\" in {{end}}"},
      {"{{x := 1}}", "template: t:1: function \"x\" not defined"},
      {"{{(.)}}", "template: t:1: unexpected \"(\" in command"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.page);
    const rendered result = renderPage(c.page);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text.substr(0, c.failure.size()), c.failure) << result.text;
  }
}

TEST(templateSet, templatesDefinedInOneFileServeAnother) {
  templateSet set;
  // Neither hdr nor ftr exists yet. Names are looked up when rendering, so files can be parsed in
  // any order.
  ASSERT_TRUE(set.parse("index.html", "{{template \"hdr\" \"t\"}}|{{template \"ftr\"}}").ok());
  ASSERT_TRUE(set.parse("a.html", "{{define \"hdr\"}}<h1>{{.}}</h1>{{end}}").ok());
  stringSink missing;
  // With hdr known, the error moves on to ftr. The failed rendering does not spoil the set, which
  // goes on to take more files and renders below.
  EXPECT_EQ(set.render("index.html", missing).text(),
            "template: index.html:1: no such template \"ftr\"");
  ASSERT_TRUE(set.parse("b.html", "{{define \"ftr\"}}old{{end}}").ok());
  ASSERT_TRUE(set.parse("c.html", "{{define \"ftr\"}}<p>{{end}}{{define \"hdr\"}}  {{end}}").ok());
  stringSink out;
  ASSERT_TRUE(set.render("index.html", out).ok());
  // The later ftr replaces the earlier; a blank hdr does not.
  EXPECT_EQ(out.text, "<h1>t</h1>|<p>");
  // Names come out sorted, starting with the unnamed root. Files that contain nothing but
  // definitions keep an entry of their own.
  EXPECT_EQ(set.names(), (std::vector<std::string>{"", "a.html", "b.html", "c.html", "ftr", "hdr",
                                                   "index.html"}));
  // A failed parse adds nothing.
  EXPECT_FALSE(set.parse("d.html", "{{define \"e\"}}{{end}}{{if}}").ok());
  EXPECT_FALSE(set.contains("d.html"));
  EXPECT_FALSE(set.contains("e"));
}

TEST(templateSet, aTemplateUsedInTwoContextsIsEscapedForEach) {
  templateSet set;
  ASSERT_TRUE(set.parse("t",
                        "{{define \"v\"}}{{\"a'b\"}}{{end}}"
                        "<p>{{template \"v\"}}</p><script>x = {{template \"v\"}}</script>")
                  .ok());
  stringSink out;
  ASSERT_TRUE(set.render("t", out).ok());
  EXPECT_EQ(out.text, "<p>a&#39;b</p><script>x =  \"a\\u0027b\" </script>");
}

TEST(templateSet, renderingIsBoundedWhateverTheTemplates) {
  // A template that includes itself stops at the depth bound; what it wrote stays written.
  templateSet set;
  ASSERT_TRUE(set.parse("t", "{{define \"r\"}}x{{template \"r\"}}{{end}}{{template \"r\"}}").ok());
  stringSink out;
  // Each entry into r writes one x before calling r again. Fifty entries are let through and the
  // next is refused, and the message names r because the refused call stands there.
  const base::outcome recursive = set.render("t", out, renderLimits{.maxDepth = 50});
  EXPECT_EQ(recursive.text(), "template: r:1: exceeded maximum template depth (50)");
  EXPECT_EQ(out.text, std::string(50, 'x'));

  // Nesting deeper than the bound parses (the parser keeps its own stack) but does not render.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{{if 1}}";
  for (int i = 0; i < 100000; ++i) deep += "{{end}}";
  // Runs with the default limits. Nested blocks count toward the same depth bound as template
  // calls, so 100000 open ifs are refused with the same message.
  const rendered nested = renderPage(deep);
  EXPECT_FALSE(nested.ok);
  EXPECT_NE(nested.text.find("exceeded maximum template depth"), std::string::npos);

  // Each level calls the one below twice: 2^40 texts, stopped by the step bound.
  std::string doubling = "{{define \"l0\"}}x{{end}}";
  // For i = 1 the body is two calls of l0, for i = 2 two calls of l1, and so on, so the text
  // doubles at each level while the depth grows by one.
  for (int i = 1; i <= 40; ++i) {
    const std::string below = "{{template \"l" + std::to_string(i - 1) + "\"}}";
    doubling += "{{define \"l" + std::to_string(i) + "\"}}" + below + below + "{{end}}";
  }
  doubling += "{{template \"l40\"}}";
  // The chain is just 40 calls deep, so the depth bound does not catch it. Total work has to be
  // counted separately, and the low limit keeps the test quick.
  const rendered exploded = renderPage(doubling, renderLimits{.maxSteps = 100000});
  EXPECT_FALSE(exploded.ok);
  EXPECT_NE(exploded.text.find("exceeded 100000 steps"), std::string::npos) << exploded.text;
}

}  // namespace
}  // namespace tally::templating
