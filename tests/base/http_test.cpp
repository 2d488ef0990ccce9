#include "base/http.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace zentaro {
namespace {

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Kind", "echo");
      res.set_content(req.method + " " + req.get_header_value("X-Test") + " " + req.body, "text/plain");
    };
    server.Get("/echo", echo);
    server.Post("/echo", echo);
    server.Put("/echo", echo);
    server.Delete("/echo", echo);
    server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    server.Get("/unsized", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        sink.write("abc", 3);
        sink.done();
        return true;
      });
    });
    server.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Length", "100");
      res.set_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        return false;
      });
    });
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<int> requests{0};
};

struct Received {
  HttpResult result;
  int heads = 0;
  HttpHead head;
  std::string body;
};

Received fetch(const HttpRequest& request, bool accept_head = true, bool accept_chunks = true) {
  Received r;
  r.result = http_stream(
      request,
      [&](const HttpHead& head) {
        ++r.heads;
        r.head = head;
        return accept_head;
      },
      [&](std::string_view chunk) {
        r.body += chunk;
        return accept_chunks;
      });
  return r;
}

TEST_F(HttpTest, MethodsHeadersAndBodiesReachTheServer) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string reply;
  } cases[] = {
      {"GET", {}, "GET t "},
      {"POST", "{\"a\":1}", "POST t {\"a\":1}"},
      {"PUT", "x", "PUT t x"},
      {"DELETE", {}, "DELETE t "},
      {"HEAD", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = fetch({.method = c.method, .url = url("/echo"), .headers = {"X-Test: t"}, .body = c.body});
    ASSERT_TRUE(r.result.ok()) << r.result.reason;
    EXPECT_EQ(r.heads, 1);
    EXPECT_EQ(r.head.status, 200);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.head.header("x-kind"), "echo");
    if (c.method != "HEAD") {
      EXPECT_EQ(r.head.content_length, c.reply.size());
    }
  }
}

TEST_F(HttpTest, OnlyTheFinalHeadIsReported) {
  auto followed = fetch({.url = url("/moved")});
  ASSERT_TRUE(followed.result.ok()) << followed.result.reason;
  EXPECT_EQ(followed.heads, 1);
  EXPECT_EQ(followed.head.status, 200);
  EXPECT_EQ(followed.head.header("X-Kind"), "echo");
  EXPECT_EQ(followed.head.header("Location"), std::nullopt);

  auto kept = fetch({.url = url("/moved"), .follow_redirects = false});
  ASSERT_TRUE(kept.result.ok()) << kept.result.reason;
  EXPECT_EQ(kept.head.status, 302);
  EXPECT_EQ(kept.head.header("location"), "/echo");

  auto unsized = fetch({.url = url("/unsized")});
  ASSERT_TRUE(unsized.result.ok()) << unsized.result.reason;
  EXPECT_EQ(unsized.head.content_length, std::nullopt);
  EXPECT_EQ(unsized.body, "abc");
}

TEST_F(HttpTest, FailuresTellWhereTheTransferStopped) {
  const std::atomic<bool> cancelled{true};
  struct Case {
    std::string name;
    HttpRequest request;
    bool accept_head, accept_chunks;
    HttpOutcome outcome;
    int heads;
    bool reaches_server;
  } cases[] = {
      {"refused", {.url = "http://127.0.0.1:1/"}, true, true, HttpOutcome::FailedBeforeHead, 0, false},
      {"bad scheme", {.url = "gopher://127.0.0.1/"}, true, true, HttpOutcome::FailedBeforeHead, 0, false},
      {"broken body", {.url = url("/broken")}, true, true, HttpOutcome::FailedInBody, 1, true},
      {"head refused", {.url = url("/echo")}, false, true, HttpOutcome::Aborted, 1, true},
      {"chunk refused", {.url = url("/echo")}, true, false, HttpOutcome::Aborted, 1, true},
      {"cancelled", {.url = url("/echo"), .cancel = &cancelled}, true, true, HttpOutcome::Cancelled, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = requests;
    auto r = fetch(c.request, c.accept_head, c.accept_chunks);
    EXPECT_EQ(r.result.outcome, c.outcome);
    EXPECT_FALSE(r.result.reason.empty());
    EXPECT_EQ(r.heads, c.heads);
    if (!c.accept_head) {
      EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(requests > before, c.reaches_server);
  }
}

}  // namespace
}  // namespace zentaro
