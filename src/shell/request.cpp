/*
 * Keeps the state of one request and passes its answer to the connection's HTTP layer. Handlers
 * may change status and header fields until commit() hands them over; from then on such changes
 * are ignored, and only body bytes follow. The chain position lives in the request, so a handler
 * can run the rest of the chain from inside itself. Without a connectionIo, reads give nothing and
 * writes succeed.
 */
#include "shell/request.h"

#include <algorithm>
#include <string>

#include "base/ascii.h"
#include "shell/runMode.h"

namespace tally::shell {

bool sameHeaderName(std::string_view a, std::string_view b) {
  return base::equalsIgnoringCase(a, b);
}

const std::string* requestContext::header(std::string_view name) const {
  for (const headerField& field : headers)
    if (sameHeaderName(field.name, name)) return &field.value;
  return nullptr;
}

// A missing parameter and an empty one look the same to the caller.
std::string_view requestContext::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

std::size_t requestContext::readBody(char* buffer, std::size_t size) {
  return io_ ? io_->readBody(buffer, size) : 0;
}

void requestContext::setStatus(int code) {
  // Repeating the current code is silent, even after the commit.
  if (code == status_) return;
  if (committed()) {
    printDebug("[WARNING] Headers were already written. Wanted to override status code " +
               std::to_string(status_) + " with " + std::to_string(code));
    return;
  }
  status_ = code;
}

void requestContext::commit() {
  if (committed()) return;
  // A value here is what marks the request as committed. It is set before the call, so a throw
  // from commitHead cannot lead to a second head.
  written_ = 0;
  if (io_) io_->commitHead(status_, responseHeaders_);
}

base::outcome requestContext::write(std::string_view bytes) {
  commit();
  if (!io_) return base::outcome::success();
  base::outcome result = io_->writeBody(bytes);
  // commit() has given written_ its value, so the dereference holds; failed writes are not
  // counted.
  if (result.ok()) *written_ += static_cast<std::int64_t>(bytes.size());
  return result;
}

void requestContext::sendNow() {
  commit();
  if (io_) io_->endAnswer();
}

void requestContext::setHeader(std::string_view name, std::string value) {
  if (committed()) return;
  removeHeader(name);
  responseHeaders_.push_back({std::string(name), std::move(value)});
}

void requestContext::addHeader(std::string_view name, std::string value) {
  if (committed()) return;
  responseHeaders_.push_back({std::string(name), std::move(value)});
}

void requestContext::removeHeader(std::string_view name) {
  if (committed()) return;
  std::erase_if(responseHeaders_,
                [&](const headerField& field) { return sameHeaderName(field.name, name); });
}

const std::string* requestContext::responseHeader(std::string_view name) const {
  for (const headerField& field : responseHeaders_)
    if (sameHeaderName(field.name, name)) return &field.value;
  return nullptr;
}

void requestContext::next() {
  while (!ended_ && chain_ && position_ < chain_->size()) {
    // The position moves on before the call, so a next() inside the handler starts with the
    // following member. When it returns, this loop finds the chain used up and does not run a
    // member twice.
    const handlerFunction member = (*chain_)[position_++];
    member(*this);
  }
}

void requestContext::answerStatus(int code) {
  setStatus(code);
  commit();
  endChain();
}

// The method, target, path, query, host and version are not cleared, so they must be filled anew
// for each request.
void requestContext::reset(connectionIo* io) {
  io_ = io;
  status_ = 200;
  written_.reset();
  responseHeaders_.clear();
  failures_.clear();
  params.clear();
  headers.clear();
  metricsRoute = 0;
  chain_ = nullptr;
  position_ = 0;
  ended_ = false;
}

void requestContext::startChain(const handlerChain* chain) {
  chain_ = chain;
  position_ = 0;
  ended_ = false;
  next();
}

}  // namespace tally::shell
