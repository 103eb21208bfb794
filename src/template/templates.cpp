#include "template/templates.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "template/templateEscaper.h"
#include "template/templateExecutor.h"
#include "template/templateParser.h"

namespace tally::templating {

// --- The set ------------------------------------------------------------------------------

struct templateSet::state {
  treeMap trees;
  mutable std::mutex lock;  // guards `escaped`
  mutable escapedMap escaped;
};

templateSet::templateSet() : state_(std::make_unique<state>()) {}
templateSet::~templateSet() = default;
templateSet::templateSet(templateSet&& other) noexcept = default;
templateSet& templateSet::operator=(templateSet&& other) noexcept = default;

base::outcome templateSet::parse(std::string_view name, std::string_view text) {
  std::vector<std::unique_ptr<tree>> made;
  if (base::outcome parsed = parseTemplate(name, text, &made); !parsed.ok()) return parsed;
  const std::lock_guard<std::mutex> guard(state_->lock);
  state_->escaped.clear();
  for (std::unique_ptr<tree>& defined : made) {
    const auto existing = state_->trees.find(defined->name);
    if (existing != state_->trees.end() && defined->empty()) continue;
    std::string key = defined->name;
    state_->trees[key] = std::shared_ptr<const tree>(std::move(defined));
  }
  return base::outcome::success();
}

std::vector<std::string> templateSet::names() const {
  std::vector<std::string> result{""};
  for (const auto& [name, parsed] : state_->trees)
    if (!name.empty()) result.push_back(name);
  return result;
}

bool templateSet::contains(std::string_view name) const {
  return state_->trees.find(name) != state_->trees.end();
}

base::outcome templateSet::render(std::string_view name, outputSink& out,
                                  const renderLimits& limits) const {
  if (!contains(name))
    return base::outcome::failure("template: no template \"" + std::string(name) + "\" in the set");
  const escapedTree* top = nullptr;
  {
    const std::lock_guard<std::mutex> guard(state_->lock);
    std::string failure;
    top = escapeTemplate(state_->trees, state_->escaped, limits.maxDepth, name, &failure);
    if (!top) return base::outcome::failure(failure);
  }
  if (!endsCleanly(top->end))
    return base::outcome::failure("template: " + std::string(name) +
                                  ": ends in a non-text context: " + top->end.describe());
  return executeTemplate(*top, out, limits);
}

// --- Loading ------------------------------------------------------------------------------

base::outcome loadTemplateDirectory(const std::string& directory, templateSet* into) {
  namespace fs = std::filesystem;
  std::vector<std::string> entries;
  std::error_code walk;
  for (fs::directory_iterator it(directory, walk), end; !walk && it != end; it.increment(walk))
    entries.push_back(it->path().filename().string());
  if (entries.empty())
    return base::outcome::failure("template: pattern matches no files: `" + directory + "/*`");
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) {
    const std::string path = directory + "/" + entry;
    std::error_code kind;
    if (fs::is_directory(path, kind))
      return base::outcome::failure("read " + path + ": is a directory");
    // A pipe or device would block the read for good, at start-up or on every GET / in debug.
    if (fs::exists(path, kind) && !fs::is_regular_file(path, kind))
      return base::outcome::failure("read " + path + ": not a regular file");
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      return base::outcome::failure("open " + path + ": " +
                                    (errno ? std::strerror(errno) : "cannot be opened"));
    }
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return base::outcome::failure("read " + path + ": read error");
    if (base::outcome parsed = into->parse(entry, content.str()); !parsed.ok()) return parsed;
  }
  return base::outcome::success();
}

}  // namespace tally::templating
