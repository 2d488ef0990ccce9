// The embedding service: loading once and sharing, final load errors, the
// model cache filled from a loopback model host, and ranking with the model.

#include "embeddings/embedding_service.hpp"

#include <glib.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/event_loop.hpp"
#include "data/record_store.hpp"
#include "embeddings/embedding_files.hpp"
#include "support/await.hpp"
#include "support/free_port.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;

// Drives the embedding service on a real event loop and worker pool, with the model files coming
// from a loopback HTTP host or straight from the test copy. The host counts requests by path,
// which lets a test tell a shared or cached load from a new download. The download tests declare
// the cache folder first, then the host, then the harness, so destruction runs the other way: the
// loops stop before the server, and the folder goes last. The ranking tests need no host and check
// scores and load counts.
const fs::path kModelDir = EMBEDDING_TEST_MODEL_DIR;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// GLib passes ownership of the hex string to the caller, so it is copied before g_free releases
// it.
std::string sha256_hex(std::string_view bytes) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                           bytes.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

// The model host: the test copy under the host's paths. The ONNX file is
// behind a redirect whose head announces its size and SHA-256, as the host
// does for large files.
class ModelHost {
 public:
  // NotFound answers 404 to every path. WrongChecksum sends the same model bytes and size as Serve
  // but announces a digest of 64 'a' characters, so the digest is the one thing a client can
  // object to.
  enum class Mode { Serve, NotFound, WrongChecksum };

  explicit ModelHost(Mode mode) : mode_(mode) {
    const auto files = find_embedding_model_files(kModelDir);
    model_ = read_file(files->model);
    tokenizer_ = read_file(files->tokenizer);
    const std::string prefix = "/Xenova/all-MiniLM-L6-v2/resolve/main/";
    server_.Get(".*", [this, prefix](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's own threads while a test may be reading the counts.
        // Counting comes before the mode check, so refused requests are counted too, and the inner
        // scope drops the lock before the model is hashed or copied.
        std::lock_guard lock(mutex_);
        ++requests_[req.path];
      }
      if (mode_ == Mode::NotFound) {
        res.status = 404;
        return;
      }
      if (req.path == prefix + "onnx/model_quantized.onnx") {
        res.status = 302;
        // The digest travels with the redirect and is not repeated by the /blobs/model reply, so a
        // client has to read it before following. The location is a bare path, to be resolved
        // against this host.
        res.set_header("Location", "/blobs/model");
        res.set_header("X-Linked-Size", std::to_string(model_.size()));
        const std::string sha = mode_ == Mode::WrongChecksum ? std::string(64, 'a') : sha256_hex(model_);
        res.set_header("X-Linked-Etag", "\"" + sha + "\"");
      } else if (req.path == "/blobs/model") {
        res.set_content(model_, "application/octet-stream");
      } else if (req.path == prefix + "tokenizer.json") {
        res.set_content(tokenizer_, "application/json");
      } else if (req.path == prefix + "tokenizer_config.json") {
        res.set_content(R"({"model_max_length": 512, "do_lower_case": true})", "application/json");
      } else {
        res.status = 404;
      }
    });
    // Binding on the constructing thread makes the port known before the constructor returns, so
    // address() can be used at once. Only the accept loop runs in the background.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ModelHost() {
    // stop() makes the listen call return. Without it join() would wait forever, and without the
    // join the destructor of a running std::thread would end the process.
    server_.stop();
    thread_.join();
  }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so a test can keep it as a snapshot and compare it with
  // later counts.
  std::map<std::string, int> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Mode mode_;
  std::string model_, tokenizer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, int> requests_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer rather
    // than a literal.
    std::string pattern = (fs::path(TEST_OUTPUT_DIR) / "embedding-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The loop and the pool are declared before the service because its constructor takes their
// executors. The destructor body stops both before any member is destroyed, and the service then
// goes first, while the loop and pool objects still exist.
struct Harness {
  CoreLoop loop;
  WorkerPool pool{2};
  EmbeddingService service;
  explicit Harness(EmbeddingServiceOptions options) : service(loop.executor(), pool.executor(), std::move(options)) {}
  ~Harness() {
    loop.stop();
    pool.stop();
  }
  template <class T>
  T await(asio::awaitable<T> work) {
    return testing::await_on(loop, std::move(work));
  }
};

// Paths are relative to dir and sorted, because directory iteration has no fixed order. Folders
// are left out, so a cache holding only empty subfolders counts as empty.
std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(EmbeddingService, DownloadsOnceForCallersDuringTheLoadThenWorksOfflineFromTheCache) {
  TempDir cache;
  {
    ModelHost host(ModelHost::Mode::Serve);
    Harness h({cache.path(), host.address(), std::nullopt});

    // Both callers arrive during one load and receive the same model.
    std::promise<Result<EmbeddingService::Model>> first, second;
    // The promises carry the results from the loop back to the test thread. The pointer p is
    // captured by value because the loop variable may be gone when the coroutine runs; the
    // promises themselves outlive both coroutines because of the get() calls below.
    for (auto* p : {&first, &second}) {
      asio::co_spawn(
          h.loop.executor(),
          [&h, p]() -> asio::awaitable<void> {
            auto obtain = h.service.obtain_model();
            p->set_value(co_await std::move(obtain));
          },
          asio::detached);
    }
    auto a = first.get_future().get();
    auto b = second.get_future().get();
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(h.service.loads_started(), 1u);
    // Comparing whole maps also rules out requests to any other path. The model takes two
    // requests, the redirect and its target.
    const std::map<std::string, int> once{{"/Xenova/all-MiniLM-L6-v2/resolve/main/onnx/model_quantized.onnx", 1},
                                          {"/blobs/model", 1},
                                          {"/Xenova/all-MiniLM-L6-v2/resolve/main/tokenizer.json", 1},
                                          {"/Xenova/all-MiniLM-L6-v2/resolve/main/tokenizer_config.json", 1}};
    EXPECT_EQ(host.requests(), once);
    EXPECT_EQ(files_under(cache.path()),
              (std::vector<fs::path>{"onnx/model_quantized.onnx", "tokenizer.json", "tokenizer_config.json"}));
  }
  // The host is gone: a new run loads from the cache alone.
  Harness offline({cache.path(), "http://127.0.0.1:" + std::to_string(testing::free_port()), std::nullopt});
  // A download attempt would go to a port where this test runs no server, so a vector here means
  // the cached files were enough.
  auto vector = offline.await(offline.service.embed_text("offline question"));
  ASSERT_TRUE(vector.ok()) << vector.error();
  EXPECT_EQ(vector->size(), kEmbeddingDimensions);
}

TEST(EmbeddingService, AFailedLoadIsFinalAndFailsFastWithoutANewDownload) {
  TempDir cache;
  ModelHost host(ModelHost::Mode::NotFound);
  Harness h({cache.path(), host.address(), std::nullopt});

  auto first = h.await(h.service.embed_text("question"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "cannot download onnx/model_quantized.onnx: HTTP status 404");
  // The snapshot is compared after a second embed and a preload, which shows that neither of them
  // contacted the host again.
  const auto requests = host.requests();

  auto second = h.await(h.service.embed_text("question"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), first.error());
  h.service.preload_embedding_model();
  EXPECT_EQ(h.service.loads_started(), 1u);
  EXPECT_EQ(host.requests(), requests);

  // Ranking still works, by keywords.
  const std::vector<DocumentChunk> chunks{{"a", "c", "a.txt", "nothing relevant", "[]", 0},
                                          {"b", "c", "b.txt", "the question itself", "[]", 0}};
  const auto matches = h.await(h.service.find_relevant_chunks("question", chunks));
  ASSERT_EQ(matches.size(), 2u);
  // The chunk splits into three pieces, "the", "question" and "itself", and one of them is a
  // question word, hence 1/3. The other chunk has no hit and scores 0, yet it is still returned.
  EXPECT_EQ(matches[0], (ChunkMatch{"b", "b.txt", "the question itself", 1.0 / 3.0}));
  EXPECT_EQ(matches[1].score, 0.0);
  EXPECT_TRUE(files_under(cache.path()).empty());
}

TEST(EmbeddingService, ADownloadThatDoesNotMatchItsChecksumLeavesNothingBehind) {
  TempDir cache;
  ModelHost host(ModelHost::Mode::WrongChecksum);
  Harness h({cache.path(), host.address(), std::nullopt});
  auto result = h.await(h.service.embed_text("question"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "cannot download onnx/model_quantized.onnx: SHA-256 does not match");
  // The listing covers the whole cache folder, so a partial or temporary file left under another
  // name would fail this too.
  EXPECT_TRUE(files_under(cache.path()).empty());
}

// GoogleTest builds a new fixture object for each test, so loads_started() counts from zero and no
// loaded model carries over.
class RankingTest : public ::testing::Test {
 protected:
  Harness h{{kModelDir, "", std::nullopt}};

  // Embedding the text loads the model if it is not loaded yet, so a test that counts loads must
  // allow for that. After a failure the chunk stores "[]", which avoids reading a vector that does
  // not exist.
  DocumentChunk embedded(std::string id, std::string text) {
    auto vector = h.await(h.service.embed_text(text));
    EXPECT_TRUE(vector.ok());
    return DocumentChunk{id, "conv", id + ".pdf", text, vector ? serialise_embedding(*vector) : "[]", 0};
  }
};

// No chunk is built with embedded() here, since that would itself start a load.
TEST_F(RankingTest, AnEmptyChunkListLoadsNothing) {
  EXPECT_TRUE(h.await(h.service.find_relevant_chunks("anything", std::vector<DocumentChunk>{})).empty());
  EXPECT_EQ(h.service.loads_started(), 0u);
}

TEST_F(RankingTest, SevenChunksGiveTheFiveBestInOrderWithTiesAndUnreadableVectorsKept) {
  std::vector<DocumentChunk> chunks{
      embedded("cars", "The engine needs fresh oil every ten thousand kilometres."),
      embedded("bread", "Let the bread dough rise for two hours in a warm place until doubled."),
      embedded("stocks", "Shares fell sharply after the quarterly earnings report."),
      {"empty", "conv", "empty.pdf", "no vector", "[]", 0},
      {"short", "conv", "short.pdf", "wrong length", "[0.5,0.5]", 0},
      embedded("oven", "Bake the loaf at 220 degrees until the crust is golden."),
  };
  // The copy has the same text and vector, so its score is exactly equal, not merely close. It is
  // added last, which puts four other chunks between the pair in the given order. Index 1 must
  // remain the bread chunk.
  DocumentChunk twin = chunks[1];
  twin.id = "bread-twin";
  chunks.push_back(twin);

  const auto matches = h.await(h.service.find_relevant_chunks("How long should bread dough rise?", chunks));
  ASSERT_EQ(matches.size(), 5u);
  EXPECT_EQ(matches[0].id, "bread");
  EXPECT_EQ(matches[1].id, "bread-twin");  // an equal score keeps the given order
  EXPECT_EQ(matches[0].score, matches[1].score);
  // This tells a cosine from a keyword share: "bread", "dough" and "rise" hit 3 of the 15 pieces
  // of the text, which would give just 0.2.
  EXPECT_GT(matches[0].score, 0.5);
  EXPECT_EQ(matches[2].id, "oven");
  for (std::size_t i = 1; i < matches.size(); ++i) EXPECT_GE(matches[i - 1].score, matches[i].score);
  // Chunks without a usable vector score 0 wherever they land.
  for (const auto& m : matches) {
    // A cosine can be negative, so a chunk scoring 0 may rank above one with a real vector. The
    // last two places are therefore not fixed by name.
    if (m.id == "empty" || m.id == "short") {
      EXPECT_EQ(m.score, 0.0);
    }
  }
}

TEST_F(RankingTest, UnloadReleasesAndTheNextUseLoadsAgain) {
  ASSERT_TRUE(h.await(h.service.embed_text("one")).ok());
  h.service.unload_embedding_model();
  h.service.unload_embedding_model();  // nothing loaded: nothing happens
  ASSERT_TRUE(h.await(h.service.embed_text("two")).ok());
  // One load for each embed: the first unload forces the second load, and the repeated unload adds
  // none.
  EXPECT_EQ(h.service.loads_started(), 2u);
}

TEST_F(RankingTest, ForgottenChunksAreReadAgain) {
  DocumentChunk chunk = embedded("x", "Let the bread dough rise.");
  const std::string question = "bread dough";
  const double before = h.await(h.service.find_relevant_chunks(question, {chunk}))[0].score;
  // Same id and same text length, other numbers: only forgetting reads it again.
  std::string flipped = chunk.embedding;
  // Replacing a minus with a space keeps the string length and, for a plain number, the array
  // readable: "[-0.5,0.25]" becomes "[ 0.5,0.25]", with one sign flipped.
  for (char& c : flipped) {
    if (c == '-') c = ' ';
  }
  chunk.embedding = flipped;
  // An exactly equal score shows that the vector read for the first ranking was used again and the
  // changed string was ignored.
  EXPECT_EQ(h.await(h.service.find_relevant_chunks(question, {chunk}))[0].score, before);
  // The arguments are the conversation id and file name that embedded() gives its chunks, not the
  // chunk id.
  h.service.forget_chunks("conv", "x.pdf");
  EXPECT_NE(h.await(h.service.find_relevant_chunks(question, {chunk}))[0].score, before);
}

}  // namespace
}  // namespace zentaro
