#pragma once
// The static file route: the files of "./frontend" under "/frontend", with conditional
// requests (preconditions.h), byte ranges (byteRanges.h) and directory redirects. The path
// rules below are exposed for the tests and the fuzz targets.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tally::web
