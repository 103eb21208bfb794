// Path mapping: whatever the request path, the file name stays under the root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/staticFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kRoot = "./frontend";
  const auto mapped = tally::web::mapStaticPath(kRoot, path);
  if (!mapped) {
    if (path.find('\0') == std::string_view::npos) std::abort();
    return 0;
  }
  if (*mapped == kRoot) return 0;
  if (!std::string_view(*mapped).starts_with("./frontend/")) std::abort();
  // No element may climb, stay put or be empty: each is a real name below the root.
  std::string_view rest = std::string_view(*mapped).substr(kRoot.size());
  while (!rest.empty()) {
    if (rest[0] != '/') std::abort();
    rest.remove_prefix(1);
    const std::string_view element = rest.substr(0, rest.find('/'));
    if (element.empty() || element == "." || element == "..") std::abort();
    rest.remove_prefix(element.size());
  }
  if (tally::web::cleanSlashPath(mapped->substr(kRoot.size())) != mapped->substr(kRoot.size()))
    std::abort();
  return 0;
}
