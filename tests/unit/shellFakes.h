#pragma once
// Test doubles for the request pipeline: an HTTP layer that records what it is given, and
// capture of what the code under test writes to standard output or standard error.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileDescriptor.h"
#include "shell/request.h"
#include "shell/runMode.h"

namespace tally::shell::testing {

class fakeIo : public connectionIo {
 public:
  std::size_t readBody(char*, std::size_t) override { return 0; }
  void commitHead(int code, const std::vector<headerField>& fields) override {
    ++commits;
    status = code;
    headers = fields;
  }
  base::outcome writeBody(std::string_view bytes) override {
    if (failWrites) return base::outcome::failure("write tcp 127.0.0.1:8080: broken pipe");
    body.append(bytes);
    return base::outcome::success();
  }
  const std::string* header(std::string_view name) const {
    for (const headerField& field : headers)
      if (sameHeaderName(field.name, name)) return &field.value;
    return nullptr;
  }

  int commits = 0;
  int status = 0;
  std::vector<headerField> headers;
  std::string body;
  bool failWrites = false;
};

// Everything written to `fd` while it lives goes to a temporary file instead.
class capturedFd {
 public:
  explicit capturedFd(int fd) : fd_(fd), saved_(::dup(fd)) {
    char name[] = "/tmp/tally-capture-XXXXXX";
    file_.reset(::mkstemp(name));
    ::unlink(name);
    ::dup2(file_.get(), fd_);
  }
  ~capturedFd() { release(); }
  // Restores the descriptor and returns what was written.
  std::string text() {
    release();
    std::string out;
    char buffer[4096];
    ::lseek(file_.get(), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_.get(), buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void release() {
    if (saved_.get() < 0) return;
    ::dup2(saved_.get(), fd_);
    saved_.reset();
  }
  int fd_;
  base::fileDescriptor saved_;
  base::fileDescriptor file_;
};

// A request as the HTTP layer hands it over, after reset().
inline void prepare(requestContext& request, fakeIo& io, std::string method, std::string target,
                    std::vector<headerField> headers = {}) {
  request.reset(&io);
  request.method = std::move(method);
  request.target = target;
  const std::size_t question = target.find('?');
  request.path = target.substr(0, question);
  request.rawQuery = question == std::string::npos ? "" : target.substr(question + 1);
  request.host = "127.0.0.1:8080";
  request.headers = std::move(headers);
  request.peerAddress = "127.0.0.1:54321";
}

// Sets the run mode for the life of one test.
class runModeScope {
 public:
  explicit runModeScope(runMode mode) : saved_(currentRunMode()) { setRunMode(mode); }
  ~runModeScope() { setRunMode(saved_); }

 private:
  runMode saved_;
};

}  // namespace tally::shell::testing
