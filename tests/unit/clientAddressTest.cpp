/*
 * Tests how a request's client address is found, from the bottom layer up. Text is first parsed
 * into addresses and networks, then a comma-separated list into trusted networks, and finally
 * clientAddress combines the peer address, the request headers and such a list. The networks
 * helper turns list text into the argument the last step takes. One test goes through the process
 * environment and the shared list that loadTrustedProxies fills, so the order of its steps
 * matters.
 */
#include "shell/clientAddress.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "shell/request.h"

namespace tally::shell {
namespace {

// Uses EXPECT because ASSERT needs a function that returns void. A list that fails to parse is
// therefore reported, but the caller still goes on with whatever is in the vector.
std::vector<ipNetwork> networks(std::string_view list) {
  std::vector<ipNetwork> parsed;
  EXPECT_TRUE(parseTrustedNetworks(list, &parsed).ok()) << list;
  return parsed;
}

TEST(ipAddress, parsesAndPrintsCanonicalText) {
  struct testCase {
    std::string_view text;
    std::string_view canonical;  // empty: not an address
  };
  const testCase cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::FFFF:a00:1", "10.0.0.1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"1:0:1:0:0:0:1:1", "1:0:1::1:1"},              // the longest run
      {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6:0:8"},         // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::1.2.3.4", "::102:304"},
      {"01.2.3.4", ""},
      {"1.2.3", ""},
      {"1.2.3.256", ""},
      {"fe80::1%eth0", ""},
      {" 1.2.3.4", ""},
      {"localhost", ""},
      {"", ""},
      {std::string_view("1.2.3.4\0", 8), ""},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ipAddress> address = parseIpAddress(c.text);
    // An empty canonical text stands for a refusal, so this one comparison covers both kinds of
    // row. The ASSERT also stops the test before a wrong result is compared as text.
    ASSERT_EQ(address.has_value(), !c.canonical.empty());
    if (address) {
      EXPECT_EQ(address->text(), c.canonical);
    }
  }
}

TEST(ipNetwork, rangesKeepTheirFamily) {
  struct testCase {
    std::string_view network, address;
    bool contains;
  };
  const testCase cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
      {"10.9.9.9/8", "10.0.0.1", true},  // the base is masked
      {"192.168.1.0/23", "192.168.0.255", true},
      {"192.168.1.0/23", "192.168.2.0", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "127.0.0.1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1", "::1", true},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + std::string(c.address));
    const std::optional<ipNetwork> network = parseIpNetwork(c.network);
    ASSERT_TRUE(network.has_value());
    // The parsed address is dereferenced without a check, so each address in the table has to be a
    // valid one.
    EXPECT_EQ(network->contains(*parseIpAddress(c.address)), c.contains);
  }
}

TEST(trustedNetworks, invalidEntriesAreNamedAndLeaveTheListAlone) {
  const std::string_view bad[] = {"10.0.0.0/8,nonsense", "10.0.0.0/33", "::1/129",
                                  "10.0.0.0/",           "10.0.0.0/+8", "1.2.3.4,,5.6.7.8",
                                  "1.2.3.4/8/8"};
  for (std::string_view list : bad) {
    SCOPED_TRACE(list);
    // The list starts with one good entry. A size of 1 afterwards shows that the failed parse
    // neither cleared the list nor kept the good entries that came before the bad one.
    std::vector<ipNetwork> parsed = networks("127.0.0.1");
    const base::outcome result = parseTrustedNetworks(list, &parsed);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.text().find("TALLY_TRUSTED_PROXIES"), std::string::npos) << result.text();
    EXPECT_EQ(parsed.size(), 1u);
  }
  std::vector<ipNetwork> parsed;
  ASSERT_FALSE(parseTrustedNetworks("10.0.0.0/8, nonsense ", &parsed).ok());
  // The message quotes the entry without the blanks around it.
  EXPECT_NE(parseTrustedNetworks("10.0.0.0/8, nonsense ", &parsed).text().find("\"nonsense\""),
            std::string::npos);
  EXPECT_EQ(networks(" 10.0.0.0/8 , ::1 ").size(), 2u);
  EXPECT_TRUE(networks("").empty());
  EXPECT_TRUE(networks("  ").empty());
}

TEST(trustedNetworks, loadedFromTheEnvironment) {
  // The variable and the loaded list belong to the whole process, so each step builds on the one
  // before. The last step unsets the variable and loads again, which leaves the list empty.
  ASSERT_EQ(::setenv("TALLY_TRUSTED_PROXIES", "127.0.0.1, 0.0.0.0/0", 1), 0);
  ASSERT_TRUE(loadTrustedProxies().ok());
  EXPECT_EQ(trustedNetworks().size(), 2u);
  EXPECT_TRUE(trustsEveryAddress());

  ASSERT_EQ(::setenv("TALLY_TRUSTED_PROXIES", "::/0", 1), 0);
  ASSERT_TRUE(loadTrustedProxies().ok());
  EXPECT_TRUE(trustsEveryAddress());

  // A /1 covers half of its family, so neither entry reaches all addresses. One /0 of either
  // family is enough, as the steps above show.
  ASSERT_EQ(::setenv("TALLY_TRUSTED_PROXIES", "10.0.0.0/1,::/1", 1), 0);
  ASSERT_TRUE(loadTrustedProxies().ok());
  EXPECT_FALSE(trustsEveryAddress());

  ASSERT_EQ(::setenv("TALLY_TRUSTED_PROXIES", "bogus", 1), 0);
  EXPECT_FALSE(loadTrustedProxies().ok());
  EXPECT_EQ(trustedNetworks().size(), 2u);  // the last good setting stays

  ASSERT_EQ(::unsetenv("TALLY_TRUSTED_PROXIES"), 0);
  ASSERT_TRUE(loadTrustedProxies().ok());
  EXPECT_TRUE(trustedNetworks().empty());
  EXPECT_FALSE(trustsEveryAddress());
}

TEST(clientAddress, peerAddressWithoutTrustedNetworks) {
  struct testCase {
    std::string_view peer, client;
  };
  // A peer needs a colon after the address, though the port behind it may be empty. IPv6 has to be
  // in brackets, since in ::1:80 the port could not be told from the last group. Anything else
  // gives an empty client.
  const testCase cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {" 10.0.0.1:1 ", "10.0.0.1"},
      {"[::1]:80", "::1"},
      {"[2001:0db8::0001]:80", "2001:db8::1"},
      {"[::ffff:127.0.0.1]:9", "127.0.0.1"},
      {"127.0.0.1:", "127.0.0.1"},
      {"localhost:80", ""},
      {"127.0.0.1", ""},
      {"::1:80", ""},
      {"[::1]", ""},
      {"[::1]:80]", ""},
      {"", ""},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.peer);
    requestContext request;
    request.peerAddress = c.peer;
    // With no trusted networks this header must have no effect, even for a malformed peer, where
    // the result stays empty.
    request.headers = {{"X-Forwarded-For", "10.1.2.3"}};
    EXPECT_EQ(clientAddress(request, {}), c.client);
  }
}

TEST(clientAddress, forwardedHeadersFromTrustedProxies) {
  struct testCase {
    std::string_view trusted;
    std::vector<headerField> headers;
    std::string_view client;
  };
  const testCase cases[] = {
      {"10.0.0.0/8", {{"X-Forwarded-For", "10.1.2.3"}}, "127.0.0.1"},  // peer not trusted
      {"127.0.0.1", {{"X-Forwarded-For", "10.1.2.3, 10.4.5.6"}}, "10.4.5.6"},
      {"127.0.0.1,10.0.0.0/8", {{"X-Forwarded-For", "10.1.2.3, 10.4.5.6"}}, "10.1.2.3"},
      {"127.0.0.1,10.4.0.0/16", {{"x-forwarded-for", "1.1.1.1,10.1.2.3 ,10.4.5.6"}}, "10.1.2.3"},
      {"127.0.0.1", {{"X-Forwarded-For", " 2001:DB8::1 "}}, "2001:DB8::1"},  // as written
      {"127.0.0.1", {{"X-Forwarded-For", "10.1.2.3, bogus"}, {"X-Real-IP", "9.9.9.9"}}, "9.9.9.9"},
      {"127.0.0.1", {{"X-Forwarded-For", "10.1.2.3, bogus, 10.4.5.6"}}, "10.4.5.6"},  // not reached
      {"127.0.0.1", {{"X-Forwarded-For", ""}, {"X-Real-IP", "9.9.9.9"}}, "9.9.9.9"},
      {"127.0.0.1", {{"X-Forwarded-For", "10.1.2.3,"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", "bogus"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}}, "1.1.1.1"},
      {"127.0.0.1", {}, "127.0.0.1"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.trusted);
    requestContext request;
    request.peerAddress = "127.0.0.1:40000";
    request.headers = c.headers;
    EXPECT_EQ(clientAddress(request, networks(c.trusted)), c.client);
  }
}

}  // namespace
}  // namespace tally::shell
