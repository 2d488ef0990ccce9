// Which picture addresses a reply may make the page load by itself.

#include "web/address_rules.hpp"

#include <gtest/gtest.h>

namespace zentaro {
namespace {

// The host comes back lower-cased, without user info or port, with IPv6 brackets kept. Backslashes
// count as slashes and %31 is decoded to 1, because a browser would connect to the same place.
// Schemes other than http and https, a missing scheme and an empty host give nullopt.
TEST(AddressRules, HostsOfWebAddressesAsABrowserReadsThem) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://Img.Example.com/a.jpg", "img.example.com"},
      {"http://user:pw@127.0.0.1:8080/beacon?leak=x", "127.0.0.1"},
      {"HTTP://[::1]:9/x", "[::1]"},
      {"http:\\\\evil.test\\x", "evil.test"},
      {"http://127.0.0.%31/", "127.0.0.1"},
      {"https://a.test#frag", "a.test"},
      {"javascript:alert(1)", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://a.test/x", std::nullopt},
      {"//a.test/x", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(web_address_host(c.url), c.host) << c.url;
}

TEST(AddressRules, LocalHostsInEveryFormABrowserAccepts) {
  struct Case {
    std::string host;
    bool local;
  } cases[] = {
      {"localhost", true},         {"app.localhost", true},     {"localhost.", true},
      {"127.0.0.1", true},         {"127.1", true},             {"2130706433", true},
      {"0x7f000001", true},        {"0177.0.0.1", true},        {"0x7f.1", true},
      {"0.0.0.0", true},           {"10.1.2.3", true},          {"172.16.0.1", true},
      {"172.31.255.255", true},    {"192.168.1.1", true},       {"169.254.169.254", true},
      {"100.64.0.1", true},        {"224.0.0.1", true},         {"255.255.255.255", true},
      {"[::1]", true},             {"[::]", true},              {"[fe80::1]", true},
      {"[fd00::1]", true},         {"[::ffff:127.0.0.1]", true}, {"[::ffff:7f00:1]", true},
      {"[64:ff9b::a00:1]", true},  {"[2002:c0a8:101::]", true}, {"[fe80::1%25eth0]", true},
      {"999.1.1.1", true},         {"1.2.3.4.5", true},         {"foo.123", true},
      {"8.8.8.8", false},          {"172.32.0.1", false},       {"192.169.0.1", false},
      {"100.128.0.1", false},      {"[2606:4700::1111]", false}, {"[::ffff:8.8.8.8]", false},
      {"example.com", false},      {"tse1.mm.bing.net", false},  {"localhost.example.com", false},
      {"123.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(c.host), c.local) << c.host;
}

TEST(AddressRules, PicturesOnlyFromWebAddressesAndLocalOnesOnlyWhenSearchIsLocal) {
  struct Case {
    std::string url;
    bool allowed, allowed_when_local;
  } cases[] = {
      {"https://tse.example.com/th?id=1", true, true},
      {"http://img.example.com/a.jpg", true, true},
      {"http://127.0.0.1:8080/beacon?leak=secret", false, true},
      {"http://192.168.1.1/router.png", false, true},
      {"http://[::1]/x", false, true},
      {"javascript:alert(1)", false, false},
      {"data:image/svg+xml,<svg/>", false, false},
      {"file:///home/user/.ssh/id_rsa", false, false},
      {"", false, false},
  };
  // The second argument tells whether the search hosts are local. It opens up loopback and private
  // hosts only; script, data, file and empty addresses stay refused with either value.
  for (const auto& c : cases) {
    EXPECT_EQ(picture_address_allowed(c.url, false), c.allowed) << c.url;
    EXPECT_EQ(picture_address_allowed(c.url, true), c.allowed_when_local) << c.url;
  }
}

// The result supplies the flag that picture_address_allowed takes. The default hosts are not
// local, a local search or images host is enough, and a local icons host alone does not count.
TEST(AddressRules, LocalSearchHostsAllowLocalPictures) {
  EXPECT_FALSE(search_hosts_are_local(WebAddresses{}));
  WebAddresses tests;
  tests.search_host = "http://127.0.0.1:9000";
  EXPECT_TRUE(search_hosts_are_local(tests));
  WebAddresses icons_only;
  icons_only.icons_host = "http://127.0.0.1:9000";
  EXPECT_FALSE(search_hosts_are_local(icons_only));
  WebAddresses bare;
  bare.images_host = "localhost:8080";  // a bare host name means https
  EXPECT_TRUE(search_hosts_are_local(bare));
}

}  // namespace
}  // namespace zentaro
