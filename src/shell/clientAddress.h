#pragma once
// IP addresses, the trusted proxy networks and the client address that the access log shows.
// The trusted networks are a start-up setting: loaded before the listener opens, read-only after.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace tally::shell {

class requestContext;

// An IPv4 address is held as its IPv4-mapped IPv6 form.
struct ipAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool isV4() const;  // IPv4, or IPv4-mapped IPv6
  // Dotted decimal for IPv4 and IPv4-mapped addresses, the shortest hexadecimal form otherwise.
  std::string text() const;
};

// Dotted decimal (no leading zeros) or IPv6 text without a zone; nullopt for anything else.
std::optional<ipAddress> parseIpAddress(std::string_view text);

// A CIDR range ("10.0.0.0/8", "::1/128") or a single address (a range of one address). An IPv4
// range contains IPv4 and IPv4-mapped addresses only; an IPv6 range never contains them.
struct ipNetwork {
  ipAddress base;      // masked to the prefix
  int prefixBits = 0;  // over the 16-byte form, so an IPv4 /8 is 104
  bool v4 = false;
  bool contains(const ipAddress& address) const;
  bool isEverything() const { return prefixBits == (v4 ? 96 : 0); }
};
std::optional<ipNetwork> parseIpNetwork(std::string_view text);

// Comma-separated ranges or addresses, blanks around entries ignored; empty text gives no
// network. An entry that is neither fails with a message naming it; *networks is then untouched.
base::outcome parseTrustedNetworks(std::string_view list, std::vector<ipNetwork>* networks);

// Reads TALLY_TRUSTED_PROXIES (unset or empty: none) into the process-wide setting. Call it
// before any request thread exists.
base::outcome loadTrustedProxies();
// Replaces the process-wide setting; start-up and tests only.
void setTrustedNetworks(std::vector<ipNetwork> networks);
const std::vector<ipNetwork>& trustedNetworks();
// True when the trusted networks include every IPv4 or every IPv6 address.
bool trustsEveryAddress();

// True when the connection's peer lies inside the trusted networks, so that what its forwarding
// headers say about the client can be believed.
bool fromTrustedProxy(const requestContext& request);

// The client address of the access log: the peer's address, or for a peer inside the trusted
// networks the first usable X-Forwarded-For / X-Real-IP entry. Empty when the peer address
// cannot be parsed.
std::string clientAddress(const requestContext& request);
std::string clientAddress(const requestContext& request, const std::vector<ipNetwork>& trusted);

}  // namespace tally::shell
