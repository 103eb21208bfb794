#pragma once
// Content types by file extension: a built-in table, extended from the host's MIME database.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tally::web {

// Content type for a file extension with its leading dot (".js"), or "" when unknown. Looks the
// extension up as given, then in lower case. The table is built once, at the first call, from
// the fixed host files; safe to call from any thread.
std::string contentTypeForExtension(std::string_view extension);

// One table of extensions and content types. Immutable after construction.
class mimeTypeTable {
 public:
  // The built-in table extended from the host: the first readable file of `globsFiles` adds the
  // extensions that are missing; when none can be read, every readable file of `typeFiles` is
  // read in order and its entries replace earlier ones. Unreadable files are skipped.
  mimeTypeTable(const std::vector<std::string>& globsFiles,
                const std::vector<std::string>& typeFiles);

  std::string lookup(std::string_view extension) const;

 private:
  bool loadGlobs(const std::string& path);
  void loadTypes(const std::string& path);
  void set(std::string extension, std::string_view type);

  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

}  // namespace tally::web
