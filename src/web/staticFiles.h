#pragma once
// The static file route: the files of "./frontend" under "/frontend", with conditional
// requests, byte ranges and directory redirects. The parsers below are its pieces, exposed for
// the tests and the fuzz targets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally::shell {
class requestContext;
}

namespace tally::web {

// Handler of GET and HEAD /frontend/*filepath. Reads request.param("filepath") and
// request.path; the root "./frontend" is taken relative to the working directory at each
// request. Files are opened per request and closed before it returns.
void serveStatic(shell::requestContext& request);

// `path` as a rooted slash-separated path: "." and ".." resolved (never above "/"), repeated
// "/" collapsed, no trailing "/" except for "/" itself.
std::string cleanSlashPath(std::string_view path);

// The file name under `root` for a request path: root joined with the cleaned "/" + path, so
// the result is `root` itself or `root` + "/" + something that cannot climb out of it.
// Empty when the path holds a NUL byte.
std::optional<std::string> mapStaticPath(std::string_view root, std::string_view requestPath);

struct byteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

enum class rangeVerdict { ok, malformed, noOverlap };

struct parsedRanges {
  rangeVerdict verdict = rangeVerdict::ok;
  std::vector<byteRange> ranges;  // only with ok; empty when the header is empty
};

// A Range header against a representation of `size` bytes. Each range returned lies inside
// the representation and holds at least one byte; ranges that start past the end are left out,
// and noOverlap means that none was left.
parsedRanges parseRange(std::string_view header, std::int64_t size);

}  // namespace tally::web
