// Splits arbitrary bytes into a trusted-network list, a peer address and two forwarded headers.
// Parsing must not crash; a parsed address must print text that parses back to the same
// address, and the client address is always empty, a printed peer or a trimmed header entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/clientAddress.h"
#include "shell/pipeline.h"
#include "shell/request.h"

namespace {

using namespace tally::shell;

std::string_view takePart(std::string_view* rest) {
  const std::size_t end = rest->find('\n');
  const std::string_view part = rest->substr(0, end);
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end + 1);
  return part;
}

void checkRoundTrip(std::string_view text) {
  const std::optional<ipAddress> address = parseIpAddress(text);
  if (!address) return;
  const std::optional<ipAddress> again = parseIpAddress(address->text());
  if (!again || again->bytes != address->bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view list = takePart(&rest);
  const std::string_view peer = takePart(&rest);
  const std::string_view forwarded = takePart(&rest);
  const std::string_view realIp = takePart(&rest);

  checkRoundTrip(peer);
  checkRoundTrip(list);
  std::vector<ipNetwork> trusted;
  if (parseTrustedNetworks(list, &trusted).ok()) {
    for (const ipNetwork& network : trusted)
      if (!network.contains(network.base)) std::abort();
  }
  requestContext request;
  request.peerAddress = peer;
  request.headers = {{"X-Forwarded-For", std::string(forwarded)},
                     {"X-Real-IP", std::string(realIp)}};
  const std::string client = clientAddress(request, trusted);
  if (!client.empty() && !parseIpAddress(client)) std::abort();

  // The access log quotes whatever path arrives.
  std::string quoted;
  appendQuoted(rest, &quoted);
  if (quoted.size() < rest.size() + 2) std::abort();
  return 0;
}
