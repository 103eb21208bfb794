// Arbitrary bytes as one connection's input: request lines, header blocks, chunked and sized
// bodies, pipelined requests. The first byte picks how the input is cut into reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/connection.h"

namespace {

// Reads the body in uneven pieces and answers with a size, status and fields drawn from the
// request, so that held, chunked, HEAD and bodiless answers all occur.
void fuzzDispatch(tally::shell::requestContext& request) {
  std::string body;
  char buffer[97];
  std::size_t want = 1;
  while (const std::size_t got = request.readBody(buffer, want)) {
    body.append(buffer, got);
    want = (want + 12) % sizeof buffer + 1;  // 1 to sizeof buffer, in uneven steps
    if (body.size() > (1u << 20)) break;
  }
  if (!request.rawQuery.empty()) {
    const int status = 100 + static_cast<unsigned char>(request.rawQuery[0]) % 5 * 100 +
                       static_cast<int>(request.rawQuery.size() % 7);
    request.setStatus(status == 100 ? 304 : status);
  }
  if (request.path.size() % 3 == 1)
    request.setHeader("Content-Length", std::to_string(body.size()));
  if (const std::string* field = request.header("X-Echo")) request.setHeader("X-Echo", *field);
  const std::size_t rounds = request.path.size() % 5;
  for (std::size_t i = 0; i <= rounds; ++i) (void)request.write(body);
  if (request.path.size() % 4 == 2) (void)request.write(std::string(3000, 'z'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieceSize = data[0] < 128 ? data[0] % 16 + 1 : 4096;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)tally::shell::serveBytes(input, fuzzDispatch, pieceSize);
  return 0;
}
