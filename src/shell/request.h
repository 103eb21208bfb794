#pragma once
// One request as the handlers see it: what the client sent, the response state, the position
// in the handler chain and the failures recorded on the request. A requestContext belongs to
// the thread serving its connection and is reused, after reset(), for the next request on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/outcome.h"

namespace tally::shell {

class requestContext;
using handlerFunction = void (*)(requestContext& request);
using handlerChain = std::vector<handlerFunction>;

struct headerField {
  std::string name;
  std::string value;
};

// Case-insensitive ASCII comparison of header names.
bool sameHeaderName(std::string_view a, std::string_view b);

// The HTTP layer under one connection. The server implements it; tests use fakes.
class connectionIo {
 public:
  virtual ~connectionIo() = default;
  // Up to `size` bytes of the request body; 0 at its end or once reading failed (a client that
  // stopped sending, a malformed chunk). The first call answers "Expect: 100-continue".
  virtual std::size_t readBody(char* buffer, std::size_t size) = 0;
  // Fixes the status line and header block. Called once per request, before any body byte.
  virtual void commitHead(int status, const std::vector<headerField>& headers) = 0;
  // Body bytes after commitHead. Fails once the client has gone.
  virtual base::outcome writeBody(std::string_view bytes) = 0;
  // Sends the committed answer whole now, as if the handler had returned; later body bytes
  // fail. A layer that only sends at the end may leave it as it is.
  virtual void endAnswer() {}
};

class requestContext {
 public:
  // --- What the client sent, filled by the HTTP layer before dispatch. ---
  std::string method;
  std::string target;    // the request target exactly as received
  std::string path;      // the target's path, percent-decoded
  std::string rawQuery;  // after "?", undecoded; empty when none
  std::string host;      // Host header, or the host of an absolute target
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<headerField> headers;  // in received order, names as received
  std::string peerAddress;           // "ip:port" or "[ipv6]:port"
  std::size_t metricsRoute = 0;      // the matched route's index in the metrics; 0: none

  // First value of a request header, or nullptr.
  const std::string* header(std::string_view name) const;

  // --- Path parameters of the matched route (the catch-all's value). ---
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view param(std::string_view name) const;

  // --- Request body, read on demand. ---
  std::size_t readBody(char* buffer, std::size_t size);

  // --- Response state. ---
  int status() const { return status_; }
  bool committed() const { return written_.has_value(); }
  // Before commit: replaces the pending status. After commit: a different code is refused
  // (with a debug line in the debug run mode).
  void setStatus(int code);
  // Hands the pending status and header fields to the HTTP layer, once.
  void commit();
  // Commits if needed, then writes. A failure is returned, not recorded: the caller decides.
  base::outcome write(std::string_view bytes);
  // Commits if needed and sends the answer whole before the handler goes on, for work that the
  // client must not wait for (a failure report); nothing more can be written to it.
  void sendNow();

  // Response header fields; ignored once committed.
  void setHeader(std::string_view name, std::string value);  // replaces every field of the name
  void addHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  const std::string* responseHeader(std::string_view name) const;

  void recordFailure(std::string text) { failures_.push_back(std::move(text)); }
  const std::vector<std::string>& failures() const { return failures_; }

  // --- Handler chain. ---
  // Runs the rest of the chain; returns when it has finished or was ended.
  void next();
  void endChain() { ended_ = true; }
  bool chainEnded() const { return ended_; }
  // setStatus(code), commit(), endChain().
  void answerStatus(int code);

  // Fresh state for the next request on the same connection.
  void reset(connectionIo* io);
  void startChain(const handlerChain* chain);

 private:
  connectionIo* io_ = nullptr;
  int status_ = 200;
  std::optional<std::int64_t> written_;
  std::vector<headerField> responseHeaders_;
  std::vector<std::string> failures_;
  const handlerChain* chain_ = nullptr;
  std::size_t position_ = 0;
  bool ended_ = false;
};

}  // namespace tally::shell
