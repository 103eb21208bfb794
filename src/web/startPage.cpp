/*
 * Renders named templates as HTML responses and keeps the template set they come from. At start-up
 * the directory is read into a local set, which then moves into one process-wide holder or, in the
 * debug mode, is listed and dropped. A rendering takes the held set, or in debug one read for that
 * request, sets the status and content type, and streams the text through a sink that forwards to
 * the request. The holder has no lock, so loading must be over before requests arrive.
 */
#include "web/startPage.h"

#include <memory>
#include <string>
#include <utility>

#include "base/noDestructor.h"
#include "shell/failure.h"
#include "shell/request.h"
#include "shell/runMode.h"
#include "template/templates.h"

namespace tally::web {
namespace {

class responseSink : public templating::outputSink {
 public:
  explicit responseSink(shell::requestContext& request) : request_(request) {}
  base::outcome write(std::string_view bytes) override { return request_.write(bytes); }

 private:
  shell::requestContext& request_;
};

// A start-up setting: written by loadTemplateSet before the listener opens, only read later.
// Never destroyed, since detached request threads may still render while the process exits.
std::unique_ptr<const templating::templateSet>& heldSet() {
  static base::noDestructor<std::unique_ptr<const templating::templateSet>> held;
  return held.get();
}

}  // namespace

// A set with just "index.html" parsed is listed with a count of 2, because names() puts the
// unnamed root first.
std::string templateListing(const templating::templateSet& set) {
  const std::vector<std::string> names = set.names();
  std::string text = "Loaded HTML Templates (" + std::to_string(names.size()) + "): \n";
  for (const std::string& name : names) text.append("\t- ").append(name).push_back('\n');
  text.push_back('\n');
  return text;
}

base::outcome loadTemplateSet() {
  templating::templateSet loaded;
  if (base::outcome result =
          templating::loadTemplateDirectory(std::string(kTemplateDirectory), &loaded);
      !result.ok())
    return result;
  if (shell::debugMode()) {
    shell::printDebug(templateListing(loaded));
    heldSet().reset();  // each request to the start page reads the directory again
  } else {
    heldSet() = std::make_unique<const templating::templateSet>(std::move(loaded));
  }
  return base::outcome::success();
}

const templating::templateSet* heldTemplateSet() { return heldSet().get(); }

void startPage(shell::requestContext& request) { renderHtml(request, 200, "index.html"); }

void renderHtml(shell::requestContext& request, int status, std::string_view templateName) {
  // Declared out here because `current` may point at it until the rendering below is done.
  templating::templateSet fresh;
  const templating::templateSet* current = heldTemplateSet();
  if (shell::debugMode()) {
    // Read before anything is set, so that the recovery's 500 goes out clean.
    if (base::outcome loaded =
            templating::loadTemplateDirectory(std::string(kTemplateDirectory), &fresh);
        !loaded.ok())
      shell::failAbruptly(loaded.text());
    current = &fresh;
  }
  request.setStatus(status);
  if (!request.responseHeader("Content-Type"))
    request.setHeader("Content-Type", "text/html; charset=utf-8");
  // Outside the debug mode this means that loadTemplateSet has not kept a set; nothing has been
  // written yet.
  if (!current) {
    request.recordFailure("template: no template set is loaded");
    request.endChain();
    return;
  }
  responseSink out(request);
  if (base::outcome rendered = current->render(templateName, out); !rendered.ok()) {
    request.recordFailure(rendered.text());
    request.endChain();
  }
}

}  // namespace tally::web
