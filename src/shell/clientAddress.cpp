/*
 * Works out which address a request came from and whether its peer is a trusted proxy. Addresses
 * are parsed into 16 bytes, IPv4 in its mapped form, and configured ranges into masked networks of
 * the same shape, so one bytewise comparison serves both families. The client lookup starts from
 * the connection's peer and consults forwarding headers only if that peer lies in a given network.
 * The process-wide list has no lock, so it must be set before requests are served.
 */
#include "shell/clientAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "shell/request.h"

namespace tally::shell {
namespace {

// The IPv4 address itself fills the last four bytes, which is why the code below reads and writes
// it at offset 12.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr std::string_view kTrustedProxiesVariable = "TALLY_TRUSTED_PROXIES";
// Order is precedence: X-Real-IP counts only when X-Forwarded-For is absent, empty or unusable.
constexpr std::string_view kForwardedHeaders[] = {"X-Forwarded-For", "X-Real-IP"};

// A start-up setting: written by loadTrustedProxies before the listener opens.
std::vector<ipNetwork> trusted;

// "host:port" or "[host]:port" (the port may be empty); false for anything else.
bool splitHostPort(std::string_view address, std::string_view* host) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return false;
    if (address.find_first_of("[]", close + 1) != std::string_view::npos) return false;
    *host = address.substr(1, close - 1);
    return true;
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  *host = address.substr(0, colon);
  // A second colon means a bare IPv6 address, where the port cannot be told apart: "::1:80" is
  // refused, "[::1]:80" is taken above.
  return host->find_first_of(":[]") == std::string_view::npos &&
         address.find_first_of("[]", colon) == std::string_view::npos;
}

bool containedIn(const ipAddress& address, const std::vector<ipNetwork>& networks) {
  return std::any_of(networks.begin(), networks.end(),
                     [&](const ipNetwork& network) { return network.contains(address); });
}

// Right to left through one header's list; the first entry outside the trusted networks, or
// the leftmost one, is the client. Empty when an entry is no address.
std::string forwardedClient(std::string_view list, const std::vector<ipNetwork>& networks) {
  while (true) {
    const std::size_t comma = list.rfind(',');
    const bool first = comma == std::string_view::npos;
    const std::string_view item = base::trim(first ? list : list.substr(comma + 1));
    const std::optional<ipAddress> address = parseIpAddress(item);
    // An empty entry, as after a trailing comma, also gives up the whole header.
    if (!address) return {};
    if (first || !containedIn(*address, networks)) return std::string(item);
    list = list.substr(0, comma);
  }
}

}  // namespace

bool ipAddress::isV4() const {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin());
}

std::string ipAddress::text() const {
  char buffer[INET6_ADDRSTRLEN];
  if (isV4()) {
    return inet_ntop(AF_INET, bytes.data() + 12, buffer, sizeof buffer) ? buffer : "";
  }
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // Starting at length 1 keeps a single zero group from being shortened, and a start of -1 matches
  // no index in the output loop.
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // One less than the run, since the loop's own increment steps over the last zero group.
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = groups[i] >> shift & 0xf;
      // Drops leading zeros but keeps the last digit, so 0db8 prints as db8 and a zero group as 0.
      if (digit == 0 && leading && shift != 0) continue;
      leading = false;
      out += kHex[digit];
    }
  }
  return out;
}

std::optional<ipAddress> parseIpAddress(std::string_view text) {
  char buffer[64];
  // inet_pton needs a terminated string, hence the copy and the size limit. An embedded NUL would
  // end the text early and let whatever follows it pass unnoticed.
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  ipAddress address;
  if (text.find(':') == std::string_view::npos) {
    std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), address.bytes.begin());
    if (inet_pton(AF_INET, buffer, address.bytes.data() + 12) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) {
    return std::nullopt;
  }
  return address;
}

bool ipNetwork::contains(const ipAddress& address) const {
  // Without this test an IPv6 range with a short prefix, such as ::/0, would take in mapped IPv4
  // addresses.
  if (address.isV4() != v4) return false;
  for (int bit = 0; bit < prefixBits; bit += 8) {
    const int bits = std::min(8, prefixBits - bit);
    // The low byte of the shifted value has its top `bits` bits set: 4 gives 0xf0, 8 gives 0xff.
    // Only the address is masked here, so base must already be masked, as parseIpNetwork leaves
    // it.
    const auto mask = static_cast<std::uint8_t>(0xff00 >> bits);
    if ((address.bytes[bit / 8] & mask) != base.bytes[bit / 8]) return false;
  }
  return true;
}

std::optional<ipNetwork> parseIpNetwork(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view addressText = text.substr(0, slash);
  const std::optional<ipAddress> address = parseIpAddress(addressText);
  if (!address) return std::nullopt;
  // The notation, not the address family, sets how the prefix is counted: a mapped address written
  // with colons takes a prefix of up to 128.
  const bool written16 = addressText.find(':') != std::string_view::npos;
  const int width = written16 ? 128 : 32;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // At most three digits also keeps the sum below from overflowing.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), base::isDigit))
      return std::nullopt;
    bits = 0;
    for (char c : digits) bits = bits * 10 + (c - '0');
    if (bits > width) return std::nullopt;
  }
  ipNetwork network;
  // An IPv4-mapped base makes an IPv4 range; a prefix shorter than the mapping covers all IPv4.
  network.v4 = address->isV4();
  network.prefixBits = written16 ? bits : bits + 96;
  if (network.v4) network.prefixBits = std::max(network.prefixBits, 96);
  network.base = *address;
  for (int byte = 0; byte < 16; ++byte) {
    const int kept = std::clamp(network.prefixBits - byte * 8, 0, 8);
    network.base.bytes[byte] &= static_cast<std::uint8_t>(0xff00 >> kept);
  }
  return network;
}

base::outcome parseTrustedNetworks(std::string_view list, std::vector<ipNetwork>* networks) {
  std::vector<ipNetwork> parsed;
  if (!base::trim(list).empty()) {
    while (true) {
      const std::size_t comma = list.find(',');
      const std::string_view entry = base::trim(list.substr(0, comma));
      const std::optional<ipNetwork> network = parseIpNetwork(entry);
      if (!network)
        return base::outcome::failure(std::string(kTrustedProxiesVariable) + ": \"" +
                                      std::string(entry) +
                                      "\" is neither an IP address nor a CIDR range");
      parsed.push_back(*network);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  *networks = std::move(parsed);
  return base::outcome::success();
}

base::outcome loadTrustedProxies() {
  const char* value = std::getenv(std::string(kTrustedProxiesVariable).c_str());
  std::vector<ipNetwork> networks;
  base::outcome parsed = parseTrustedNetworks(value ? value : "", &networks);
  if (parsed.ok()) setTrustedNetworks(std::move(networks));
  return parsed;
}

void setTrustedNetworks(std::vector<ipNetwork> networks) { trusted = std::move(networks); }

const std::vector<ipNetwork>& trustedNetworks() { return trusted; }

bool trustsEveryAddress() {
  return std::any_of(trusted.begin(), trusted.end(),
                     [](const ipNetwork& network) { return network.isEverything(); });
}

bool fromTrustedProxy(const requestContext& request) {
  std::string_view host;
  if (trusted.empty() || !splitHostPort(base::trim(request.peerAddress), &host)) return false;
  const std::optional<ipAddress> peer = parseIpAddress(host);
  return peer && containedIn(*peer, trusted);
}

std::string clientAddress(const requestContext& request) { return clientAddress(request, trusted); }

std::string clientAddress(const requestContext& request, const std::vector<ipNetwork>& networks) {
  std::string_view host;
  if (!splitHostPort(base::trim(request.peerAddress), &host)) return {};
  const std::optional<ipAddress> peer = parseIpAddress(host);
  if (!peer) return {};
  if (!networks.empty() && containedIn(*peer, networks)) {
    for (std::string_view name : kForwardedHeaders) {
      const std::string* value = request.header(name);
      if (!value || value->empty()) continue;
      std::string client = forwardedClient(*value, networks);
      if (!client.empty()) return client;
    }
  }
  // Also reached when a trusted proxy sent no usable header, in which case the proxy's own address
  // is the answer.
  return peer->text();
}

}  // namespace tally::shell
