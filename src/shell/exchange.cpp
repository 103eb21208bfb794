/*
 * Holds the steps under the JSON templates that need no type: reading one value from the body,
 * then opening and finishing an answer. finishAnswer may run only after startAnswer returned true.
 */
#include "shell/exchange.h"

namespace tally::shell {
namespace detail {

bool readBodyValue(requestContext& request, std::string* value) {
  return readFirstValue(
      [&](char* buffer, std::size_t size) { return request.readBody(buffer, size); }, value);
}

bool startAnswer(requestContext& request, int status) {
  request.setStatus(status);
  // A content type set earlier on the request wins over the JSON default.
  if (!request.responseHeader("Content-Type")) {
    request.setHeader("Content-Type", std::string(kJsonContentType));
  }
  if ((status >= 100 && status <= 199) || status == 204 || status == 304) {
    request.commit();
    return false;
  }
  return true;
}

void finishAnswer(requestContext& request, std::string_view text) {
  if (const base::outcome written = request.write(text); !written.ok()) {
    request.recordFailure(written.text());
  }
}

}  // namespace detail

void answerJson(requestContext& request, int status) { answerJson(request, status, nullptr); }

}  // namespace tally::shell
