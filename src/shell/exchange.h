#pragma once
// The JSON exchange of the endpoints: a request body decoded into a record, and a status with a
// record, a list of records or null written back as indented JSON text (the codec: json.h).

#include <string>
#include <string_view>

#include "shell/json.h"
#include "shell/request.h"

namespace tally::shell {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Reads the request body only as far as the end of its first JSON value and decodes it as
// decodeJson does. On failure sets the status to 400 and returns false; nothing is recorded.
template <class Record>
bool decodeBody(requestContext& request, Record* record);

// Sets the status and answers with the JSON text of `value` in one write. Statuses that carry no
// body (1xx, 204, 304) are committed without encoding anything. A failed write is recorded on
// the request, not reported to the caller.
template <class Value>
void answerJson(requestContext& request, int status, const Value& value);
void answerJson(requestContext& request, int status);  // answers null

namespace detail {

// The first JSON value of the request body, as readFirstValue reads it.
bool readBodyValue(requestContext& request, std::string* value);
// Sets the status and the content type; for a status without body also commits and returns
// false.
bool startAnswer(requestContext& request, int status);
void finishAnswer(requestContext& request, std::string_view text);

}  // namespace detail

template <class Record>
bool decodeBody(requestContext& request, Record* record) {
  std::string value;
  if (detail::readBodyValue(request, &value) && detail::storeValue(value, record)) return true;
  request.setStatus(400);
  return false;
}

template <class Value>
void answerJson(requestContext& request, int status, const Value& value) {
  if (detail::startAnswer(request, status)) detail::finishAnswer(request, encodeJson(value));
}

}  // namespace tally::shell
