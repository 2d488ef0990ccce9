/*
 * Exercises a store that lists, downloads, imports and deletes .gguf files, against a real HTTP
 * server on the loopback address and a temporary folder. The server's routes play different hosts,
 * such as one that drops the connection, ignores ranges or announces a hash. A download goes into
 * `<id>.gguf.part` and ends as `<id>.gguf`, so the tests judge it by its result, by which of the
 * two files is left, by the progress reports and by the Range headers the server saw. Flags,
 * promises and a mutex in the fixture keep the server's threads and the test in step.
 */
#include "host/model_store.hpp"

#include "base/sha256.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/await.hpp"
#include <httplib.h>

#include "base/event_loop.hpp"
#include "base/text.hpp"

#include <nlohmann/json.hpp>

namespace zentaro {
namespace {

using json = nlohmann::json;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kPiece = 64 * 1024;

// The progress reports, as the page sees them.
class ProgressLog {
 public:
  void add(const DownloadProgress& p) {
    // Reports can arrive on a download's own thread, hence the lock. of() hands out copies
    // filtered by id, so cases that share a fixture do not see each other's reports.
    std::lock_guard lock(mutex_);
    events_.push_back({{"model_id", p.model_id}, {"progress", p.progress}, {"total", p.total}});
  }
  std::vector<json> of(const std::string& id) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.value("model_id", "") == id) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<json> events_;
};

// Moves 250 ms each time it is read, so every chunk arrives "late".
class SteppingClock final : public Clock {
 public:
  // Reading is const for callers but has to move the time, hence the mutable counter; being
  // atomic, it loses no step when several threads read. The first read gives 250 ms, the second
  // 500 ms.
  time_point now() const override { return time_point(duration(ticks_ += duration(250ms).count())); }

 private:
  mutable std::atomic<duration::rep> ticks_{0};
};

std::string make_body(std::size_t size) {
  std::string body(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : body) {
    // Unsigned arithmetic wraps by definition, so the body is the same in each run. Varied bytes
    // show up a shifted, doubled or lost stretch that a body of equal bytes would hide.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return body;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// How the test server answers one request. The body is written by a provider
// without length (Content-Length set by hand) so httplib never applies Range
// headers on its own: the handler decides everything.
struct Reply {
  int status = 200;
  std::string body;
  bool announce_length = true;
  std::size_t drop_after = std::string::npos;  // close the connection after this many bytes
  httplib::Headers headers;
  std::function<void(std::size_t offset)> before_piece;
};

void respond(httplib::Response& res, Reply reply) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.announce_length) res.set_header("Content-Length", std::to_string(reply.body.size()));
  // The provider runs after this function has returned, while httplib sends the body, so the reply
  // has to live on the heap, owned by the provider.
  auto r = std::make_shared<Reply>(std::move(reply));
  res.set_content_provider("application/octet-stream", [r](std::size_t, httplib::DataSink& sink) {
    const std::size_t end = std::min(r->body.size(), r->drop_after);
    for (std::size_t at = 0; at < end; at += kPiece) {
      if (r->before_piece) r->before_piece(at);
      if (!sink.write(r->body.data() + at, std::min(kPiece, end - at))) return false;
    }
    // Returning false without done() makes httplib close the connection. For "/broken" 530460 of
    // the announced 1060921 bytes have gone out by then. An empty body has `end` equal to its size
    // and finishes in the normal way.
    if (end < r->body.size()) return false;
    sink.done();
    return true;
  });
}

class ModelStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zentaro-models-XXXXXX").string();
    // mkdtemp() writes the unique letters into `pattern` itself, so `root` is read from it
    // afterwards. `models` is named but not created, since some tests check that the store leaves
    // it uncreated.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    models = root / "models";

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex);
      ranges.push_back(req.get_header_value("Range"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto full = [this](Reply r) {
      return [this, r](const httplib::Request&, httplib::Response& res) {
        Reply copy = r;
        copy.body = body;
        respond(res, copy);
      };
    };
    server.Get("/model", full({}));
    server.Get("/no-length", full({.announce_length = false}));
    server.Get("/broken", full({.drop_after = body.size() / 2}));
    // The program ends once the download has begun: the .part exists.
    server.Get("/cancel", full({.before_piece = [this](std::size_t at) {
                                  if (at > 0) return;
                                  while (!fs::exists(models / "cancelled.gguf.part")) std::this_thread::yield();
                                  // Set while the first piece is still held back, which is why the
                                  // cancelled case expects a .part of 0 bytes.
                                  cancel = true;
                                }}));
    server.Get("/empty", [](const httplib::Request&, httplib::Response& res) { respond(res, {}); });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      respond(res, {.status = 404, .body = "no such model"});
    });
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/model"); });
    // Honours "Range: bytes=S-" as a file server would.
    server.Get("/ranged", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string range = req.get_header_value("Range");
      if (range.empty()) return respond(res, {.body = body});
      // Skips "bytes="; stoull stops at the dash. A start of 530460 gives "bytes
      // 530460-1060920/1060921", the last index being one below the size. A start at or past the
      // end gets 416, as happens for a part that is already complete.
      const std::size_t start = std::stoull(range.substr(6));
      if (start >= body.size()) return respond(res, {.status = 416});
      respond(res, {.status = 206,
                    .body = body.substr(start),
                    .headers = {{"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                      std::to_string(body.size() - 1) + "/" +
                                                      std::to_string(body.size())}}});
    });
    server.Get("/ignores-range", full({}));
    // A host that announces the file's SHA-256 on its redirect, rightly or not, or on the file.
    auto announcing = [this](std::string to, bool right) {
      return [this, to, right](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(to);
        // The hash is in quotes here and bare on "/announced-on-file", so the store has to read
        // both forms. The wrong one is also 64 hex digits long, so it fails by comparison and not
        // by shape.
        res.set_header("X-Linked-Etag", "\"" + (right ? body_sha256 : std::string(64, 'a')) + "\"");
      };
    };
    server.Get("/verified", announcing("/model", true));
    server.Get("/tampered", announcing("/model", false));
    server.Get("/verified-ranged", announcing("/ranged", true));
    server.Get("/announced-on-file", full({.headers = {{"X-Linked-Etag", body_sha256}}}));
    server.Get("/redirect-loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/redirect-loop"); });
    server.Get("/redirect-elsewhere", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    server.Get("/gate", [this](const httplib::Request&, httplib::Response& res) {
      // A promise can be set, and its future taken, just once, so a test may request this route a
      // single time. The first promise tells the test that the request is in; the second holds the
      // answer back.
      gate_reached.set_value();
      gate_open.get_future().wait();
      respond(res, {.body = body});
    });

    // Bound before the thread starts, so the port is known to the test. The wait at the end keeps
    // tests from connecting before the server runs.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    server_thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }

  void TearDown() override {
    // The order matters: stop() makes the listening loop return, join() waits for it, and only
    // then may the members its handlers use be destroyed. A thread destroyed unjoined would end
    // the program.
    server.stop();
    server_thread.join();
    fs::remove_all(root);
  }

  ModelStoreOptions options(const Clock* c) {
    // The folder is given as a function because `store` is built with the fixture, before SetUp()
    // has set `root`; it has to be looked up later.
    return {.data_dir = [this]() -> Result<fs::path> { return root; }, .clock = c,
            .on_progress = [this](const DownloadProgress& p) { sink.add(p); },
            .cancel = &cancel};
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::size_t request_count() {
    std::lock_guard lock(mutex);
    return ranges.size();
  }
  json progress(const std::string& id, std::uint64_t percent) const {
    return {{"model_id", id}, {"progress", percent}, {"total", body.size()}};
  }

  fs::path root, models;
  // 1 MiB plus 12345 bytes is 1060921, not a multiple of kPiece, so the last piece is a short one.
  // `body_sha256` is computed from it and must stay declared after it.
  const std::string body = make_body(1024 * 1024 + 12345);
  const std::string body_sha256 = [this] {
    Sha256 sum;
    sum.update(body);
    return sum.hex();
  }();
  // Time stands still on this clock, so the default store makes no reports for elapsed time, just
  // the closing one at 100.
  ManualClock clock;
  ProgressLog sink;
  std::atomic<bool> cancel{false};
  ModelStore store{options(&clock)};

  httplib::Server server;
  std::thread server_thread;
  int port = 0;
  std::mutex mutex;
  std::vector<std::string> ranges;  // the Range header of every request, "" when absent
  std::promise<void> gate_reached, gate_open;
};

TEST_F(ModelStoreTest, ListShowsOnlyRegularGgufFiles) {
  auto empty = store.list_blocking();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs::exists(models)) << "listing created the models folder";

  // The entries try one rule each: a folder, a plain file, an upper-case extension, an unfinished
  // part, a name that is not UTF-8, a link to a file and a link to nothing. The good link is
  // listed with its target's size of 3.
  fs::create_directories(models / "d.gguf");
  write_file(models / "a.gguf", "abc");
  write_file(models / "b.GGUF", "x");
  write_file(models / "c.gguf.part", "x");
  write_file(models / "\xff.gguf", "12345");
  fs::create_symlink(models / "a.gguf", models / "link.gguf");
  fs::create_symlink(models / "gone", models / "dangling.gguf");

  auto listed = store.list_blocking();
  ASSERT_TRUE(listed.ok()) << listed.error();
  auto got = listed.value();
  std::sort(got.begin(), got.end(), [](const LocalModel& a, const LocalModel& b) { return a.name < b.name; });
  auto entry = [&](const std::string& name, std::uint64_t size) {
    return LocalModel{to_valid_utf8(name), to_valid_utf8((models / name).string()), size};
  };
  EXPECT_EQ(got, (std::vector<LocalModel>{entry("a.gguf", 3), entry("link.gguf", 3), entry("\xff.gguf", 5)}));
}

TEST_F(ModelStoreTest, DownloadOutcomes) {
  const std::string ok;  // no failure text: the download succeeds
  // Fields left out mean that neither file is left and no progress was reported. Some failures
  // differ: "broken" keeps its half, which a later try can resume, while "tampered" reached 100,
  // then failed the hash and leaves nothing. The empty file succeeds without a report.
  struct Case {
    std::string id, path, text;
    bool text_is_prefix = false;
    std::optional<std::string> model;    // content of <id>.gguf, if one is left
    std::optional<std::size_t> part;     // size of <id>.gguf.part, if one is left
    std::vector<std::uint64_t> events;   // progress values reported
  } cases[] = {
      {"full", "/model", ok, false, body, {}, {100}},
      {"redirected", "/redirect", ok, false, body, {}, {100}},
      {"verified", "/verified", ok, false, body, {}, {100}},
      {"announced on the file", "/announced-on-file", ok, false, body, {}, {100}},
      {"tampered", "/tampered", std::string(kHashMismatch), false, {}, {}, {100}},
      {"looping", "/redirect-loop", "Request failed: more than 10 redirects"},
      {"elsewhere", "/redirect-elsewhere", "Request failed: the redirect to \"file:///etc/passwd\" cannot be followed"},
      {"empty", "/empty", ok, false, "", {}, {}},
      {"unannounced", "/no-length", "Failed to get content length from response"},
      {"missing", "/missing", "Request failed: HTTP status 404"},
      {"broken", "/broken", "Error downloading chunk: ", true, {}, body.size() / 2},
      {"cancelled", "/cancel", "Error downloading chunk: the transfer was cancelled", false, {}, 0},
      {"refused", "", "Request failed: ", true},
      {"scheme", "ftp://127.0.0.1/m", "Request failed: Unsupported protocol", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The cancelled case leaves the flag set, and the cases after it would inherit it.
    cancel = false;
    const std::string target = c.path.starts_with("/") ? url(c.path) : c.path.empty() ? "http://127.0.0.1:1/m" : c.path;
    auto r = store.download_blocking(c.id, target);
    if (c.text.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), (models / (c.id + ".gguf")).string());
    } else {
      ASSERT_FALSE(r.ok());
      if (c.text_is_prefix) {
        EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.text);
      }
    }
    const fs::path model = models / (c.id + ".gguf"), part = models / (c.id + ".gguf.part");
    EXPECT_EQ(fs::exists(model), c.model.has_value());
    if (c.model) {
      // A plain comparison, so that a mismatch does not print a megabyte of bytes.
      EXPECT_TRUE(read_file(model) == *c.model);
    }
    EXPECT_EQ(fs::exists(part), c.part.has_value());
    if (c.part) {
      EXPECT_EQ(fs::file_size(part), *c.part);
    }
    std::vector<json> want;
    for (auto p : c.events) want.push_back(progress(c.id, p));
    EXPECT_EQ(json(sink.of(c.id)), json(want));
  }
}

TEST_F(ModelStoreTest, SlowChunksReportRisingProgressEndingOnceAt100) {
  SteppingClock slow;
  ModelStore timed{options(&slow)};
  ASSERT_TRUE(timed.download_blocking("m", url("/model")).ok());
  auto events = sink.of("m");
  // At 262144 bytes a chunk, 1060921 bytes need at least five, so four is a loose lower bound. The
  // first chunk covers at most 24 percent, hence the check against 50 below.
  ASSERT_GE(events.size(), 4u);  // one per chunk of at most 256 KiB
  std::vector<std::uint64_t> seen;
  for (const auto& e : events) {
    seen.push_back(e["progress"].get<std::uint64_t>());
    EXPECT_EQ(e, progress("m", seen.back()));
  }
  // Small chunks may repeat a percentage; it never goes back.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << json(seen);
  EXPECT_LT(seen.front(), 50u);
  // The last chunk and the end of the download both stand at 100, and must not both be reported.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 100u), 1) << json(seen);
  EXPECT_EQ(seen.back(), 100u);
}

TEST_F(ModelStoreTest, ResumesAPartialFileOrStartsOver) {
  const std::size_t half = body.size() / 2;
  // A resumed file asks from its own length on, here 530460. The x-filled part shows that an
  // ignored range makes the store start over, as appending would spoil the comparison with `body`.
  // After a 416 the second request has no range. The verified route sees the range twice, once at
  // the redirect and once at the file.
  struct Case {
    std::string path, part;
    std::vector<std::string> ranges;  // as the server saw them
    bool first_event_counts_old_bytes;
  } cases[] = {
      {"/ranged", body.substr(0, half), {"bytes=" + std::to_string(half) + "-"}, true},
      {"/ignores-range", std::string(half, 'x'), {"bytes=" + std::to_string(half) + "-"}, false},
      // Complete but never renamed: 416, so the part is dropped and fetched anew.
      {"/ranged", body, {"bytes=" + std::to_string(body.size()) + "-", ""}, false},
      // Verified: the hash starts with the bytes already there.
      {"/verified-ranged", body.substr(0, half), {"bytes=" + std::to_string(half) + "-", "bytes=" + std::to_string(half) + "-"}, true},
  };
  SteppingClock slow;
  ModelStore timed{options(&slow)};
  fs::create_directories(models);
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "resume" + std::to_string(n++);
    SCOPED_TRACE(id);
    write_file(models / (id + ".gguf.part"), c.part);
    {
      std::lock_guard lock(mutex);
      ranges.clear();
    }
    auto r = timed.download_blocking(id, url(c.path));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(read_file(models / (id + ".gguf")) == body);
    EXPECT_FALSE(fs::exists(models / (id + ".gguf.part")));
    EXPECT_EQ(ranges, c.ranges);
    auto events = sink.of(id);
    ASSERT_FALSE(events.empty());
    // With the old bytes counted the first report is at 50 or above; started over, it is at 24 or
    // below.
    EXPECT_EQ(events.front()["progress"].get<std::uint64_t>() >= 50, c.first_event_counts_old_bytes);
    EXPECT_EQ(events.back(), progress(id, 100));
  }
}

TEST_F(ModelStoreTest, APartialFileThatSpoilsTheHashIsDroppedWithTheReason) {
  fs::create_directories(models);
  // Half the bytes are wrong but the size comes out right, so the hash alone can tell. The part
  // must go: left in place, the next try would resume from the same wrong bytes and fail again.
  write_file(models / "spoiled.gguf.part", std::string(body.size() / 2, 'x'));
  auto r = store.download_blocking("spoiled", url("/verified-ranged"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kHashMismatch);
  EXPECT_FALSE(fs::exists(models / "spoiled.gguf.part"));
  EXPECT_FALSE(fs::exists(models / "spoiled.gguf"));
  auto listed = store.list_blocking();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST_F(ModelStoreTest, InvalidIdsTouchNeitherDiskNorNetwork) {
  struct Case {
    std::string id, text;
  } cases[] = {
      {"", R"(Invalid model id: "")"},
      {".", R"(Invalid model id: ".")"},
      {"..", R"(Invalid model id: "..")"},
      {"a/b", R"(Invalid model id: "a/b")"},
      {"a\\b", R"(Invalid model id: "a\\b")"},
      {"c:d", R"(Invalid model id: "c:d")"},
      {std::string("a\0b", 3), R"(Invalid model id: "a\u0000b")"},
  };
  for (const auto& c : cases) {
    auto downloaded = store.download_blocking(c.id, url("/model"));
    auto removed = store.remove_blocking(c.id);
    ASSERT_FALSE(downloaded.ok());
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(downloaded.error(), c.text);
    EXPECT_EQ(removed.error(), c.text);
  }
  EXPECT_FALSE(fs::exists(models));
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(ModelStoreTest, TheServerStartsOnlyOnModelFilesOfTheModelsFolderByTheirRealPath) {
  fs::create_directories(models / "family");
  fs::create_directories(models / "folder.gguf");
  write_file(models / "a.gguf", "a");
  write_file(models / "imported-0123abcd.gguf", "i");
  write_file(models / "family/b.gguf", "b");
  write_file(models / "notes.txt", "n");
  write_file(models / "-m.gguf", "dash");
  write_file(root / "outside.gguf", "o");
  // Links are followed before the folder and extension are checked: "alias.gguf" gives the path of
  // a.gguf, "escape.gguf" is refused as its target lies outside, and "notes.gguf" as its target is
  // a .txt. Failure texts quote the path as it was given.
  fs::create_symlink(models / "a.gguf", models / "alias.gguf");
  fs::create_symlink(root / "outside.gguf", models / "escape.gguf");
  fs::create_symlink(models / "notes.txt", models / "notes.gguf");
  const std::string m = models.string();
  const std::string refused(kServerModelRefused);
  // A leading "-" is refused in the path as given, since a program could take it for an option;
  // "-m.gguf" in the folder passes, because its full path begins with "/". The models folder does
  // not count as inside itself.
  struct Case {
    std::string path;
    std::string result;  // the real path, or the failure text
  } cases[] = {
      {m + "/a.gguf", m + "/a.gguf"},
      {m + "/imported-0123abcd.gguf", m + "/imported-0123abcd.gguf"},
      {m + "/family/b.gguf", m + "/family/b.gguf"},
      {m + "/alias.gguf", m + "/a.gguf"},
      {m + "/family/../a.gguf", m + "/a.gguf"},
      {m + "/-m.gguf", m + "/-m.gguf"},
      {"--model-url", refused + R"(the model path "--model-url" begins with "-")"},
      {"-m", refused + R"(the model path "-m" begins with "-")"},
      {"a.gguf", refused + R"(the model path "a.gguf" is not absolute)"},
      {m + "/../outside.gguf", refused + "\"" + m + "/../outside.gguf\" is not inside the models folder \"" + m + "\""},
      {m + "/escape.gguf", refused + "\"" + m + "/escape.gguf\" is not inside the models folder \"" + m + "\""},
      {m + "/notes.txt", refused + "\"" + m + "/notes.txt\" is not a .gguf file"},
      {m + "/notes.gguf", refused + "\"" + m + "/notes.gguf\" is not a .gguf file"},
      {m + "/folder.gguf", refused + "\"" + m + "/folder.gguf\" is not a .gguf file"},
      {m, refused + "\"" + m + "\" is not inside the models folder \"" + m + "\""},
      {m + "/gone.gguf", refused + "\"" + m + "/gone.gguf\" cannot be resolved: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto file = store.server_model_file(c.path);
    EXPECT_EQ(file.ok() ? file.value() : file.error(), c.result) << c.path;
  }
}

TEST(CatalogAddress, OnlyTheCatalogsOwnAddressOfTheModelIsDownloaded) {
  const std::string url = "https://models.test/Qwen/Repo/resolve/main/model.gguf";
  EXPECT_TRUE(check_catalog_address("zentarogpt", url, url).ok());
  struct Case {
    std::string id, url;
    // No value stands for an id that is not in the catalog. The address has to match character for
    // character, so even an added "?x" is refused.
    std::optional<std::string> catalog;
    std::string error;
  } cases[] = {
      {"zentarogpt", "http://127.0.0.1:9/evil.gguf", url,
       R"(Refused to download: "http://127.0.0.1:9/evil.gguf" is not the catalog's address for "zentarogpt")"},
      {"zentarogpt", url + "?x", url,
       R"(Refused to download: ")" + url + R"(?x" is not the catalog's address for "zentarogpt")"},
      {"mine", url, std::nullopt, R"(Refused to download: "mine" is not a catalog model)"},
  };
  for (const auto& c : cases) {
    auto checked = check_catalog_address(c.id, c.url, c.catalog);
    ASSERT_FALSE(checked.ok()) << c.url;
    EXPECT_EQ(checked.error(), c.error);
  }
}

TEST_F(ModelStoreTest, Delete) {
  auto never = store.remove_blocking("m");
  ASSERT_TRUE(never.ok()) << never.error();
  // The value says whether a model was there to delete; an id without one is no failure and
  // creates no folder.
  EXPECT_EQ(never.value(), false);
  EXPECT_FALSE(fs::exists(models));

  ASSERT_TRUE(store.download_blocking("m", url("/model")).ok());
  // An old part goes along with the model; kept, it would be resumed by the next download of that
  // id.
  write_file(models / "m.gguf.part", "leftover");
  EXPECT_EQ(store.remove_blocking("m").value(), true);
  EXPECT_FALSE(fs::exists(models / "m.gguf"));
  EXPECT_FALSE(fs::exists(models / "m.gguf.part"));
  EXPECT_EQ(store.remove_blocking("m").value(), false);

  fs::create_directories(models / "dir.gguf");
  auto folder = store.remove_blocking("dir");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Failed to delete model file: Is a directory");
  EXPECT_TRUE(fs::is_directory(models / "dir.gguf"));
}

TEST_F(ModelStoreTest, SecondDownloadOfTheSameIdIsRefused) {
  // Started on its own thread, since download_blocking() holds its caller until the gate opens.
  // Once the gate is reached, the first download has claimed the id.
  auto first = std::async(std::launch::async, [this] { return store.download_blocking("m", url("/gate")); });
  gate_reached.get_future().wait();
  auto second = store.download_blocking("m", url("/model"));
  // Opened ahead of the ASSERT: if that left the test first, the future of std::async would wait
  // in its destructor for a download that could not end.
  gate_open.set_value();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "A download of m is already running");
  auto r = first.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(read_file(models / "m.gguf") == body);
  EXPECT_TRUE(store.download_blocking("m", url("/model")).ok()) << "the id stays blocked after the download";
}

TEST_F(ModelStoreTest, ImportRefusesWhatCannotBeRunAndChangesNothing) {
  const fs::path mine = root / "mine";
  fs::create_directories(mine / "folder.gguf");
  fs::copy_file(TINY_TEST_MODEL, mine / "tiny.bin");
  write_file(mine / "notes.gguf", "my notes");
  struct Case {
    std::string path, reason;
  } cases[] = {
      {"tiny.gguf", "\"tiny.gguf\" is not a full path"},
      {(mine / "gone.gguf").string(), "there is no file at \"" + (mine / "gone.gguf").string() + "\""},
      {(mine / "folder.gguf").string(), "\"" + (mine / "folder.gguf").string() + "\" is a folder, not a model file"},
      {(mine / "tiny.bin").string(), "\"" + (mine / "tiny.bin").string() + "\" is not a .gguf file"},
      {(mine / "notes.gguf").string(),
       "\"" + (mine / "notes.gguf").string() + "\" cannot be run: it is not a GGUF model file the inference server can read ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = store.import_blocking(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(std::string(kImportRefused) + c.reason)) << r.error();
  }
  EXPECT_FALSE(fs::exists(models) && !fs::is_empty(models));
  EXPECT_EQ(read_file(mine / "notes.gguf"), "my notes");
}

TEST_F(ModelStoreTest, ImportLinksOrCopiesOnceAndRemovalLeavesTheOriginal) {
  const fs::path mine = root / "mine";
  fs::create_directories(mine);
  // The upper-case extension is accepted, and the copy is placed with a lower-case .gguf, the
  // spelling list_blocking() looks for.
  fs::copy_file(TINY_TEST_MODEL, mine / "Tiny.GGUF");
  const std::string original = read_file(mine / "Tiny.GGUF");
  const std::string path = (mine / "Tiny.GGUF").string();

  // By a copy, with progress as a download's; a second import of the same
  // file while it runs (asked from its first progress report) is refused.
  std::optional<std::string> during;
  // Lets the callback reach the store, which does not exist yet when the callback is written into
  // its options.
  ModelStore* self = nullptr;
  ModelStore guarded{{.data_dir = [this]() -> Result<fs::path> { return root; }, .clock = &clock,
                      .on_progress = [&](const DownloadProgress& p) {
                        sink.add(p);
                        // Later reports leave the first answer alone. The inner call is made from
                        // within the outer import, so its refusal has to come back without waiting
                        // for that import to end, or neither could finish.
                        if (during) return;
                        auto again = self->import_blocking(path);
                        during = again.ok() ? "imported" : again.error();
                      }}};
  self = &guarded;
  auto copied = guarded.import_blocking(path, /*may_link=*/false);
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_FALSE(copied->linked);
  EXPECT_TRUE(copied->id.starts_with("imported-")) << copied->id;
  EXPECT_EQ(copied->id.size(), std::string("imported-").size() + 12);
  EXPECT_EQ(copied->path, (models / (copied->id + ".gguf")).string());
  EXPECT_EQ(read_file(copied->path), original);
  EXPECT_FALSE(fs::exists(models / (copied->id + ".gguf.part")));
  EXPECT_EQ(copied->facts.architecture, "llama");
  EXPECT_EQ(during, std::string(kImportRefused) + "\"" + path + "\" is being imported already");
  ASSERT_FALSE(sink.of(copied->id).empty());
  EXPECT_EQ(sink.of(copied->id).back()["progress"], 100);

  // The same content again: found, nothing placed.
  auto again = store.import_blocking(path);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->already_there);
  EXPECT_EQ(again->id, copied->id);

  // Removed, the copy goes and the original stays; imported anew, it is a link.
  ASSERT_TRUE(store.remove_blocking(copied->id).ok());
  EXPECT_FALSE(fs::exists(copied->path));
  auto linked = store.import_blocking(path);
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_TRUE(linked->linked);
  // equivalent() means that both names lead to one and the same file, so no second copy was made.
  // Removing the linked model must take away just the name in the models folder.
  EXPECT_TRUE(fs::equivalent(linked->path, path));
  ASSERT_TRUE(store.remove_blocking(linked->id).ok());
  EXPECT_EQ(read_file(path), original);
}

}  // namespace
}  // namespace zentaro
