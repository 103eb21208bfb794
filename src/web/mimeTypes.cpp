/*
 * Finds the content type for a file extension in a table made of built-in rows and the host's MIME
 * files. The constructor seeds two maps, one keyed by the extension as written and one by its
 * lower-case form, then reads the host files line by line. Each host entry goes through set, which
 * checks the type and writes both maps. contentTypeForExtension shares one table between all
 * callers and reads it without a lock, which works because the table is const once built.
 */
#include "web/mimeTypes.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "base/ascii.h"

namespace tally::web {
namespace {

// These rows go into both maps as they stand, without normalizeType. Keys must therefore be in
// lower case with the leading dot, and text types must name their character set here.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Blanks, control characters, DEL and non-ASCII bytes are refused, and so are the separators. As
// '/' is one of them, "a/b/c" is no valid type.
bool isTokenChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}
bool isToken(std::string_view text) {
  // Refusing the empty string makes "text/" fail, whose part after the slash is empty.
  if (text.empty()) return false;
  for (char c : text)
    if (!isTokenChar(c)) return false;
  return true;
}

// A type as the host files write it, checked as a media type: "token/token" with optional
// "; name=value" parameters. Text types without a character set get UTF-8. False when the
// entry is no media type and must be skipped.
bool normalizeType(std::string_view type, std::string* normalized) {
  const std::size_t semicolon = type.find(';');
  // Without a semicolon substr(0, npos) takes the whole string.
  const std::string_view essence = base::trim(type.substr(0, semicolon));
  const std::size_t slash = essence.find('/');
  if (!isToken(essence.substr(0, slash))) return false;
  if (slash != std::string_view::npos && !isToken(essence.substr(slash + 1))) return false;
  bool hasCharset = false;
  std::string_view rest = semicolon == std::string_view::npos ? "" : type.substr(semicolon + 1);
  // One parameter per pass. A trailing "; " leaves only blanks and ends the loop, so it is
  // accepted.
  while (!base::trim(rest).empty()) {
    const std::size_t end = rest.find(';');
    const std::string_view parameter = base::trim(rest.substr(0, end));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || !isToken(parameter.substr(0, equals))) return false;
    const std::string_view value = parameter.substr(equals + 1);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (!isToken(value) && !(value.size() >= 2 && value.front() == '"' && value.back() == '"'))
      return false;
    if (base::toLower(parameter.substr(0, equals)) == "charset") hasCharset = true;
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  *normalized = std::string(type);
  if (type.starts_with("text/") && !hasCharset) {
    // Kept as the host writes it, parameters and letter case included.
    normalized->erase(normalized->find_last_not_of("; \t") + 1);
    *normalized += "; charset=utf-8";
  }
  return true;
}

}  // namespace

mimeTypeTable::mimeTypeTable(const std::vector<std::string>& globsFiles,
                             const std::vector<std::string>& typeFiles) {
  // Seeding comes first because the loaders treat existing rows differently: loadGlobs leaves them
  // alone, while loadTypes overwrites them.
  for (const auto& [extension, type] : kBuiltIn) {
    exact_.emplace(extension, type);
    lower_.emplace(extension, type);
  }
  // A globs file that opens ends the search even if it adds nothing, and the type files are then
  // not read.
  for (const std::string& path : globsFiles)
    if (loadGlobs(path)) return;
  for (const std::string& path : typeFiles) loadTypes(path);
}

std::string mimeTypeTable::lookup(std::string_view extension) const {
  // The exact spelling goes first so that host entries differing only in case, such as ".c" and
  // ".C", can keep separate types. ".JS" misses here and is found as ".js" in the second map.
  if (auto found = exact_.find(std::string(extension)); found != exact_.end()) return found->second;
  if (auto found = lower_.find(base::toLower(extension)); found != lower_.end())
    return found->second;
  return {};
}

void mimeTypeTable::set(std::string extension, std::string_view type) {
  std::string normalized;
  // A malformed type leaves any earlier entry in place.
  if (!normalizeType(type, &normalized)) return;
  // This line must come before the next one, which moves `extension` away.
  lower_[base::toLower(extension)] = normalized;
  exact_[std::move(extension)] = std::move(normalized);
}

// Lines of "weight:type:glob[:more]". The file is sorted by weight, so the first entry of an
// extension wins; globs other than "*.ext" are not supported.
bool mimeTypeTable::loadGlobs(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = line;
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = text.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view weight = text.substr(0, first);
    const std::string_view type = text.substr(first + 1, second - first - 1);
    // Without a third colon the length is huge and substr stops at the end of the line.
    // "50:text/x:*.abc:cs" gives weight "50", type "text/x" and glob "*.abc".
    const std::string_view glob = text.substr(second + 1, text.find(':', second + 1) - second - 1);
    // A glob needs at least one character after "*.", hence the minimum of 3.
    if (weight.empty() || weight[0] == '#' || glob.size() < 3 || !glob.starts_with("*.")) continue;
    // Drops the star but keeps the dot: "*.tar.gz" gives ".tar.gz".
    const std::string_view extension = glob.substr(1);
    if (extension.find_first_of("?*[") != std::string_view::npos) continue;
    // Built-in rows count as present too. A type that set refused leaves no row, so a later line
    // may still supply the extension.
    if (exact_.contains(std::string(extension))) continue;
    set(std::string(extension), type);
  }
  return true;
}

// Lines of "type ext ext ..." with "#" comments; an entry replaces what was there.
void mimeTypeTable::loadTypes(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    // The fields are views into `line` and end with the next getline; set gets its own copy of the
    // extension.
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (true) {
      // With "\r" among the blanks, a file with CR LF line ends leaves no CR on the last
      // extension.
      const std::size_t start = rest.find_first_not_of(" \t\r\n\v\f");
      if (start == std::string_view::npos) break;
      rest = rest.substr(start);
      const std::size_t end = rest.find_first_of(" \t\r\n\v\f");
      fields.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest = rest.substr(end);
    }
    if (fields.size() <= 1 || fields[0][0] == '#') continue;
    // A field starting with '#' begins a trailing comment: "text/x a b # note" sets ".a" and ".b"
    // only.
    for (std::size_t i = 1; i < fields.size() && fields[i][0] != '#'; ++i)
      set("." + std::string(fields[i]), fields[0]);
  }
}

std::string contentTypeForExtension(std::string_view extension) {
  static std::once_flag built;
  static std::unique_ptr<const mimeTypeTable> table;
  // Concurrent first callers wait here until the table is complete. If building it throws, the
  // flag stays unset and the next call tries again. Host files changed later are not noticed.
  std::call_once(built, [] {
    table = std::make_unique<const mimeTypeTable>(
        std::vector<std::string>{"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
        std::vector<std::string>{"/etc/mime.types", "/etc/apache2/mime.types",
                                 "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"});
  });
  return table->lookup(extension);
}

}  // namespace tally::web
