// fetch_text against loopback servers: the direct request first, then the
// two proxies, and what comes back from hostile servers.

#include "web/fetch_text.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "web_test_support.hpp"

namespace zentaro {
namespace {

using testing::LoopbackServer;
using testing::SilentPort;

// A space becomes %20, not a plus sign. The invalid byte \xff is first replaced by U+FFFD, whose
// three UTF-8 bytes are then encoded.
TEST(PercentEncoding, KeepsOnlyTheUnreservedCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
      {"red fox & co/?#=+", "red%20fox%20%26%20co%2F%3F%23%3D%2B"},
      {"naïve €", "na%C3%AFve%20%E2%82%AC"},
      {"bad\xff", "bad%EF%BF%BD"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// A plus sign stays a plus sign, and hex digits may be in either case. %FF and %C3 are well-formed
// escapes, but their bytes are not valid UTF-8, so the whole string is rejected as well.
TEST(PercentEncoding, DecodingRejectsMalformedEscapes) {
  EXPECT_EQ(percent_decode("https%3A%2F%2Fa.example%2Fx%3Fy%3D1"), "https://a.example/x?y=1");
  EXPECT_EQ(percent_decode("caf%C3%A9+%2b"), "café++");
  for (std::string bad : {"%", "%4", "%zz", "%FF", "%C3"}) EXPECT_EQ(percent_decode(bad), std::nullopt) << bad;
}

// Runs an origin and two proxies on loopback, with addresses and limits pointing
// fetch_text_blocking at them. Tests steer the proxies through the two status fields and read the
// recorded requests to see which servers were reached.
class FetchTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin.server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct body", "text/plain"); });
    origin.server.Get("/down", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    origin.server.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    origin.server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      testing::serve_large(res, 20 * 1024 * 1024, 'x');
    });
    origin.server.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
      // The explicit length is needed because the literal starts with a NUL byte, which would
      // otherwise end the string at once.
      res.set_content(std::string("\x00\xff\xfe<p>\xc3", 7), "application/octet-stream");
    });
    origin.start();
    // The handler reads the status through this on each request, so a test can change it between
    // fetches without restarting the server.
    proxy1.server.Get("/raw", [this](const httplib::Request&, httplib::Response& res) {
      res.status = proxy1_status;
      res.set_content("via proxy 1", "text/plain");
    });
    proxy1.start();
    proxy2.server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.status = proxy2_status;
      res.set_content("via proxy 2", "text/plain");
    });
    proxy2.start();
    addresses.proxy1_host = proxy1.base();
    addresses.proxy2_host = proxy2.base() + "/";  // a trailing "/" is not doubled
    // Short enough that a server that never answers costs a test little time; the tiny body cap
    // below lets /huge exceed it by far.
    limits.direct_cap = std::chrono::milliseconds(300);
    limits.max_body_bytes = 4096;
  }

  Result<std::string> fetch(const std::string& address, milliseconds limit = milliseconds(300)) {
    return fetch_text_blocking(addresses, limits, address, limit);
  }

  LoopbackServer origin, proxy1, proxy2;
  int proxy1_status = 200, proxy2_status = 200;
  WebAddresses addresses;
  WebLimits limits;
};

// The single recorded request also shows that a success is not repeated.
TEST_F(FetchTextTest, ADirectSuccessNeverTouchesTheProxies) {
  auto body = fetch(origin.base() + "/ok");
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "direct body");
  auto seen = origin.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, kBrowserUserAgent);
  EXPECT_EQ(seen[0].headers.find("Accept")->second, kAcceptAny);
  EXPECT_TRUE(proxy1.targets().empty());
  EXPECT_TRUE(proxy2.targets().empty());
}

// When all three attempts fail, the error is that of the last one: "HTTP 404" from the second
// proxy, not the origin's 503 or the first proxy's 500.
TEST_F(FetchTextTest, TheProxiesFollowInOrderAfterTheDirectRequestFails) {
  struct Case {
    std::string name;
    std::string address;
    int proxy1_status, proxy2_status;
    std::string body_or_error;
    bool ok;
  };
  SilentPort silent;
  const std::string down = origin.base() + "/down";
  // Written out by hand so that the encoding is checked against a fixed text, not just against
  // percent_encode itself.
  const std::string encoded_down = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(origin.port()) + "%2Fdown";
  Case cases[] = {
      {"status", down, 200, 200, "via proxy 1", true},
      {"first proxy fails too", down, 500, 200, "via proxy 2", true},
      {"all fail", down, 500, 404, "HTTP 404", false},
      {"never answers", silent.base() + "/", 200, 200, "via proxy 1", true},
      {"redirect loop", origin.base() + "/loop", 200, 200, "via proxy 1", true},
      {"refused", "http://127.0.0.1:1/", 200, 200, "via proxy 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy1_status = c.proxy1_status;
    proxy2_status = c.proxy2_status;
    // The recorded targets pile up over the cases, so the counts before the fetch are needed to
    // tell what this case added.
    auto before1 = proxy1.targets().size(), before2 = proxy2.targets().size();
    auto body = fetch(c.address);
    ASSERT_EQ(body.ok(), c.ok);
    EXPECT_EQ(body.ok() ? *body : body.error(), c.body_or_error);
    auto t1 = proxy1.targets(), t2 = proxy2.targets();
    const std::string encoded = percent_encode(c.address);
    // An ASSERT, because back() on an empty list would be undefined behaviour.
    ASSERT_EQ(t1.size(), before1 + 1);
    EXPECT_EQ(t1.back(), "/raw?url=" + encoded);
    // The second proxy is asked only if the first one failed.
    EXPECT_EQ(t2.size(), before2 + (c.proxy1_status == 200 ? 0 : 1));
    if (c.proxy1_status != 200) {
      EXPECT_EQ(t2.back(), "/?" + encoded);
    }
  }
  // The front entry belongs to the first case, which fetched the /down address.
  EXPECT_EQ(proxy1.targets().front(), "/raw?url=" + encoded_down);
}

// A body past the cap is cut to its first 4096 bytes and still counts as a success, so no proxy is
// tried.
TEST_F(FetchTextTest, BodiesAreCutAtTheCapAndMadeValidText) {
  auto huge = fetch(origin.base() + "/huge");
  ASSERT_TRUE(huge.ok()) << huge.error();
  EXPECT_EQ(*huge, std::string(4096, 'x'));
  EXPECT_TRUE(proxy1.targets().empty());

  auto binary = fetch(origin.base() + "/binary");
  ASSERT_TRUE(binary.ok()) << binary.error();
  EXPECT_TRUE(is_valid_utf8(*binary));
  // The NUL byte is valid UTF-8 and stays. The bytes ff, fe and the lone lead byte c3 each become
  // U+FFFD.
  EXPECT_EQ(*binary, std::string("\x00", 1) + "\xEF\xBF\xBD\xEF\xBF\xBD<p>\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zentaro
