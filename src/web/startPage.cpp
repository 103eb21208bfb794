#include "web/startPage.h"

#include <string>

#include "shell/failure.h"
#include "shell/request.h"
#include "shell/runMode.h"
#include "web/templates.h"

namespace tally::web {
namespace {

class responseSink : public outputSink {
 public:
  explicit responseSink(shell::requestContext& request) : request_(request) {}
  base::outcome write(std::string_view bytes) override { return request_.write(bytes); }

 private:
  shell::requestContext& request_;
};

}  // namespace

void startPage(shell::requestContext& request) { renderHtml(request, 200, "index.html"); }

void renderHtml(shell::requestContext& request, int status, std::string_view templateName) {
  templateSet fresh;
  const templateSet* current = heldTemplateSet();
  if (shell::debugMode()) {
    // Read before anything is set, so that the recovery's 500 goes out clean.
    if (base::outcome loaded = loadTemplateDirectory(std::string(kTemplateDirectory), &fresh);
        !loaded.ok())
      shell::failAbruptly(loaded.text());
    current = &fresh;
  }
  request.setStatus(status);
  if (!request.responseHeader("Content-Type"))
    request.setHeader("Content-Type", "text/html; charset=utf-8");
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
