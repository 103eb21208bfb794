// Decodes arbitrary bytes into every record of the endpoints, whole and through decodeBody read in
// small pieces; both must agree, and the answer written for the record must decode back to it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "handlers/catalogue.h"
#include "handlers/completion.h"
#include "handlers/history.h"
#include "handlers/leaderboard.h"
#include "handlers/login.h"
#include "shell/exchange.h"
#include "shell/request.h"

namespace {

using namespace tally;

// Serves the body at most one piece per call, so a 10-byte body in pieces of 4 arrives as 4, 4, 2
// and then 0, which marks its end.
class bodyIo : public shell::connectionIo {
 public:
  bodyIo(std::string_view body, std::size_t piece) : body_(body), piece_(piece) {}
  std::size_t readBody(char* buffer, std::size_t size) override {
    const std::size_t count = std::min({size, piece_, body_.size() - at_});
    std::memcpy(buffer, body_.data() + at_, count);
    at_ += count;
    return count;
  }
  void commitHead(int, const std::vector<shell::headerField>&) override {}
  base::outcome writeBody(std::string_view) override { return base::outcome::success(); }

 private:
  std::string_view body_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Aborts in every build, where assert would vanish under NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

// Takes one record type through three decodings: the whole text, the same text in pieces, and the
// encoded answer. Records are compared by their JSON, so they need no equality operator.
template <class Record>
void exercise(std::string_view text, std::size_t piece) {
  Record decoded;
  const bool ok = shell::decodeJson(text, &decoded);
  // Encoded even when decoding failed: whatever the record holds after an error must be the same
  // on both routes.
  const std::string answer = shell::encodeJson(decoded);

  bodyIo io(text, piece);
  shell::requestContext request;
  // Attaches the body source, so it has to come before decodeBody reads.
  request.reset(&io);
  Record read;
  check(shell::decodeBody(request, &read) == ok);
  check(shell::encodeJson(read) == answer);
  // A failed decodeBody must have set 400 itself, and a successful one must leave the status at
  // 200.
  check(request.status() == (ok ? 200 : 400));

  Record again;
  // The answer has to decode even where the input did not.
  check(shell::decodeJson(answer, &again));
  check(shell::encodeJson(again) == answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Pieces of 1 to 7 bytes, so that tokens are cut at varying places: an input of 16 bytes is read
  // 3 at a time.
  const std::size_t piece = 1 + size % 7;
  exercise<handlers::loginInput>(text, piece);
  exercise<handlers::userData>(text, piece);
  exercise<handlers::task>(text, piece);
  exercise<handlers::taskArray>(text, piece);
  exercise<handlers::newHistoryData>(text, piece);
  exercise<handlers::historyData>(text, piece);
  exercise<handlers::historyArray>(text, piece);
  exercise<handlers::userPointsData>(text, piece);
  exercise<handlers::userPointsArray>(text, piece);
  return 0;
}
