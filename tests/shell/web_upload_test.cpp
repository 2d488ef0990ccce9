// Uploads through the real zentarogpt-web program: files offered over the
// bridge, their bytes sent raw to the single-use addresses, processed with
// the real extractors and the real embedding model into the SQLite file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/web_program.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::eventually;

const fs::path kFixtures = FIXTURES_DIR;

// Binary mode keeps the fixture bytes exactly as they are on disk. A file that can't be opened
// gives an empty string, not an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Text of 172 sentences: twelve chunks.
std::string twelve_chunk_text() {
  std::string t;
  // The running number makes each sentence different, and a later test reads it back out of the
  // stored chunks to check their order. With numbers of one to three digits the sentences take 65,
  // 66 or 67 bytes, 11,414 in all. The tests expect exactly twelve chunks from that, so changing
  // the count or the wording means checking their numbers again.
  for (int i = 0; i < 172; ++i)
    t += "Sentence number " + std::to_string(i) + " tells of the harbour, its ships and the tides. ";
  return t;
}

// Short enough to end up as a single chunk. Tests compare that chunk with the whole text byte for
// byte, so keep it free of leading, trailing or doubled spaces.
std::string short_text(const std::string& topic) {
  return "This note is about " + topic + ". It says enough about " + topic + " to be worth keeping around.";
}

// The program in a folder of its own, with the embedding model in its cache
// folder and the page's side played by this fixture: the event stream read
// as it comes, dialogs answered from a queue (OK when it is empty).
class UploadProgram : public ::testing::Test {
 protected:
  // Lays out the folder but does not launch the program, so a test can still plant files before it
  // calls start(). The cache path used here must agree with the XDG_CACHE_HOME that start() passes
  // on.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = testing::program_folder(std::string("upload-") + info->name());
    const fs::path model = root_ / "cache/com.zentarogpt.app/embedding/all-MiniLM-L6-v2";
    fs::create_directories(model / "onnx");
    const fs::path source = EMBEDDING_TEST_MODEL_DIR;
    // Links spare a copy of the model for each test. The remove_all in TearDown deletes the links
    // themselves and does not follow them into the source folder.
    fs::create_symlink(source / "all-minilm-l6-v2-q.onnx", model / "onnx/model_quantized.onnx");
    fs::create_symlink(source / "all-minilm-l6-v2-q-tokenizer.json", model / "tokenizer.json");
    std::ofstream(model / "tokenizer_config.json") << R"({"model_max_length": 512, "do_lower_case": true})";
  }

  void TearDown() override {
    // No process means start() was not called or did not get one running, and then there is
    // nothing to stop. The order below matters: the reader looks at stop_ only when bytes arrive,
    // so the flag is set first, then a state change makes the program send something, and the
    // thread is joined before the program is ended.
    if (program_.pid > 0) {
      stop_ = true;
      call("dispatch", {{"type", "TOGGLE_SIDEBAR"}});  // wakes the event reader
      if (reader_.joinable()) reader_.join();
      EXPECT_EQ(testing::end_web_program(program_), 0);
    }
    fs::remove_all(root_);
  }

  // Launches the program on the test's own data and cache folders and returns once its event
  // stream is open and its database is ready. The model host is a loopback address, so requests to
  // it stay on this machine. The caller's variables come first in the list, the fixed ones after
  // them.
  void start(std::vector<std::pair<std::string, std::string>> variables = {}) {
    variables.insert(variables.end(),
                     {{"XDG_DATA_HOME", (root_ / "data").string()},
                      {"XDG_CACHE_HOME", (root_ / "cache").string()},
                      {"ZENTAROGPT_MODEL_HOST", "http://127.0.0.1:" + std::to_string(testing::free_port())},
                      {"ZENTAROGPT_SERVER_PORT", std::to_string(testing::free_port())}});
    program_ = testing::start_web_program_with((root_ / "app/zentarogpt-web").string(), variables);
    ASSERT_GT(program_.port, 0);
    reader_ = std::thread([this] { read_events(); });
    // Tests compare the complete list of status messages, so nothing may be offered before the
    // stream is connected. The predicate also covers a connection made before this wait begins.
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return connected_; }));
    // The reader needs this mutex to handle frames, so it is released before the polling below.
    lock.unlock();
    ASSERT_TRUE(eventually([&] { return state()["dbReady"] == true; }));
  }

  // One client per call: a call may wait for a dialog answered by another.
  json call(const std::string& cmd, const json& args = json::object()) {
    httplib::Client own("127.0.0.1", program_.port);
    own.set_read_timeout(60s);
    return testing::invoke_program(own, program_, {{"cmd", cmd}, {"args", args}});
  }
  json state() { return call("getState")["ok"]["state"]; }

  // handleFileUpload with these (name, size) pairs; its reply's list.
  json offer(const std::vector<std::pair<std::string, std::size_t>>& files) {
    // The list keeps the order of the argument, so ticket i belongs to file i, refused files
    // included. Just the name and the claimed size go out: {"a.txt", 10} becomes {"name": "a.txt",
    // "size": 10}. A test can therefore claim a size of 50 MB without holding such a file.
    json list = json::array();
    for (const auto& [name, size] : files) list.push_back({{"name", name}, {"size", size}});
    const json reply = call("handleFileUpload", {{"files", list}});
    EXPECT_TRUE(reply.contains("ok")) << reply;
    return reply["ok"];
  }

  // POSTs raw bytes to an upload address; the HTTP status (0: no answer).
  int send(const std::string& path, const std::string& bytes, bool with_token = true) {
    // The path may carry a query such as "?offset=30". Leaving out the token is how a test
    // provokes the 401.
    httplib::Client own("127.0.0.1", program_.port);
    own.set_read_timeout(60s);
    httplib::Headers headers;
    if (with_token) headers.emplace("Authorization", "Bearer " + program_.token);
    auto res = own.Post(path, headers, bytes, "application/octet-stream");
    return res ? res->status : 0;
  }

  // Offers one file, sends its bytes, and waits for the end of its job.
  json upload(const std::string& name, const std::string& bytes) {
    // Claims the true size of the bytes, so the checks for too many or too few do not come into
    // play. A refused offer returns a null value and sends nothing.
    const json tickets = offer({{name, bytes.size()}});
    if (tickets.size() != 1 || tickets[0]["accepted"] != true) return json();
    EXPECT_EQ(send(tickets[0]["upload"], bytes), 200);
    return finished(tickets[0]["id"]);
  }

  // Takes one fresh snapshot of the state. An id that is not listed gives a null value.
  json document(const std::string& id) {
    const json s = state();
    for (const auto& d : s["uploadedDocuments"])
      if (d["id"] == id) return d;
    return json();
  }

  // The document once its job has ended ("ready" or "error") and no job runs.
  json finished(const std::string& id) {
    // Each poll starts again from null, so an entry that has left the list is not reported with
    // its earlier status. isProcessingFile covers the whole program, not this document: with two
    // jobs running, waiting for one also waits for the other, and a file offered but not yet sent
    // keeps this from returning early.
    json d;
    EXPECT_TRUE(eventually([&] {
      const json s = state();
      d = json();
      for (const auto& x : s["uploadedDocuments"])
        if (x["id"] == id) d = x;
      return (d["status"] == "ready" || d["status"] == "error") && s["isProcessingFile"] == false;
    })) << d;
    return d;
  }

  // Reads the SQLite file directly, so it shows what is really stored and not what the program
  // reports. Both arguments go into the SQL as they stand; the default "1" is true for every row.
  // Columns of a row come back joined by "|", and rowid settles the order of chunks with equal
  // times.
  std::vector<std::string> chunks(const std::string& columns, const std::string& where = "1") {
    return testing::sqlite_rows(data_folder() / "nimbral.db",
                                "SELECT " + columns + " FROM document_chunks WHERE " + where +
                                    " ORDER BY created_at, rowid");
  }

  // Returns a copy, because the reader thread may append while the test compares.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Queue the answer before the call that raises the dialog, since the reader takes it the moment
  // the dialog arrives. One answer serves one dialog, and one left unused waits for the next.
  void answer_next(bool ok) {
    std::lock_guard lock(mutex_);
    answers_.push_back(ok);
  }
  // Every status message the page was sent for this document, in order.
  std::vector<std::string> statuses(const std::string& id) {
    // Counts the changes that write a whole entry, those with a two-part path under
    // uploadedDocuments and an object as value. Changes to the list itself or to a field deeper
    // down are passed over, and so are values that are not objects, such as null.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& op : ops_) {
      const json& v = op["value"];
      if (op["path"].size() == 2 && op["path"][0] == "uploadedDocuments" && v.is_object() && v["id"] == id)
        out.push_back(v["statusMessage"]);
    }
    return out;
  }
  const fs::path& root() const { return root_; }
  fs::path uploads_folder() const { return root_ / "cache/com.zentarogpt.app/uploads"; }
  fs::path data_folder() const { return root_ / "data/com.zentarogpt.app"; }
  const testing::RunningProgram& program() const { return program_; }

 private:
  // Runs on reader_ and stays inside Get until the callback returns false or the connection ends.
  void read_events() {
    httplib::Client events("127.0.0.1", program_.port);
    std::string pending;
    // Network pieces need not match frames: one may hold several, or break off inside one. Text is
    // gathered in pending until a blank line closes a frame. "event: sta" followed by "te\ndata:
    // {}\n\n" yields nothing at first, then one frame, and leaves pending empty.
    events.Get("/api/events?token=" + program_.token, [&](const char* data, std::size_t n) {
      pending.append(data, n);
      for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
        handle_frame(pending.substr(0, end));
        pending.erase(0, end + 2);
      }
      return !stop_;
    });
  }

  void handle_frame(const std::string& frame) {
    std::lock_guard lock(mutex_);
    if (frame.starts_with(": connected")) connected_ = true;
    const auto data_at = frame.find("\ndata: ");
    if (data_at != std::string::npos) {
      // For "event: state\ndata: {...}" the marker is found at 12, so the name is the 5 characters
      // from 7 on, "state", and the payload starts at 12 + 7 = 19.
      const std::string name = frame.substr(7, data_at - 7);  // after "event: "
      const json payload = json::parse(frame.substr(data_at + 7), nullptr, false);
      if (name == "state") {
        for (const auto& op : payload["ops"]) ops_.push_back(op);
      } else if (name == "dialog") {
        // Noted before the answer goes out, so a call that had to wait for its dialog finds the
        // question in asked() when it returns. That is why tests read asked() without polling.
        asked_.push_back(payload["text"]);
        const bool ok = answers_.empty() ? true : answers_.front();
        if (!answers_.empty()) answers_.pop_front();
        // Answered from a thread of its own, because call() blocks on HTTP while this function
        // holds mutex_ and keeps the event stream waiting.
        std::thread([this, id = payload["id"], ok] { call("answerDialog", {{"id", id}, {"ok", ok}}); }).detach();
      }
    }
    cv_.notify_all();
  }

  fs::path root_;
  testing::RunningProgram program_;
  std::thread reader_;
  // Atomic because the reader checks it without taking mutex_.
  std::atomic<bool> stop_{false};
  // Guards connected_, ops_, asked_ and answers_, which the reader thread shares with the test's
  // thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::vector<json> ops_;
  std::vector<std::string> asked_;
  std::deque<bool> answers_;
};

// Follows the offending extension in the alert, hence the leading line break.
constexpr char kSupported[] = "\nSupported: PDF, DOCX, TXT, PNG, JPG, JPEG, WEBP";

TEST_F(UploadProgram, AcceptsByTypeAndSizeWithTheAlertsBeforeAnyByteIsSent) {
  start();
  // Each entry sits on an edge: an extension in capitals, a name without a dot, a dot with nothing
  // after it, exactly 50 * 1024 * 1024 = 52,428,800 bytes, one byte more, and a single byte.
  const json tickets = offer({{"Report.PDF", 100},
                              {"notes", 10},
                              {"odd.", 10},
                              {"exact.txt", 52'428'800},
                              {"over.txt", 52'428'801},
                              {"picture.webp", 1}});
  ASSERT_EQ(tickets.size(), 6u) << tickets;
  const std::vector<bool> accepted = {true, false, false, true, false, true};
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    EXPECT_EQ(tickets[i]["accepted"], accepted[i]) << i;
    if (accepted[i]) {
      EXPECT_TRUE(std::regex_match(tickets[i]["upload"].get<std::string>(), std::regex("/api/upload/[0-9a-f]{64}")))
          << tickets[i];
    } else {
      EXPECT_EQ(tickets[i], (json{{"accepted", false}}));
    }
  }
  // The alerts come in the order of the files. A name without a dot is reported as if all of it
  // were the extension, and one byte over the limit still rounds to 50.0 MB.
  EXPECT_EQ(asked(), (std::vector<std::string>{
                         std::string("Unsupported file type: .notes") + kSupported,
                         std::string("Unsupported file type: .") + kSupported,
                         "File too large: over.txt (50.0 MB)\nMaximum allowed: 50 MB",
                     }));
  const json s = state();
  // Refused files get no entry, so index 1 in this list is exact.txt, although its ticket has
  // index 3.
  ASSERT_EQ(s["uploadedDocuments"].size(), 3u);
  EXPECT_EQ(s["uploadedDocuments"][0]["fileName"], "Report.PDF");
  EXPECT_EQ(s["uploadedDocuments"][0]["fileType"], "pdf");
  EXPECT_EQ(s["uploadedDocuments"][0]["status"], "uploading");
  EXPECT_EQ(s["uploadedDocuments"][0]["statusMessage"], "Reading file...");
  EXPECT_EQ(s["uploadedDocuments"][1]["fileSize"], 52'428'800);
  EXPECT_EQ(s["isProcessingFile"], true);

  // Removing the entries ends the jobs still waiting for their bytes; their
  // addresses are gone.
  for (const auto& t : tickets)
    if (t["accepted"] == true) {
      EXPECT_EQ(call("removeDocument", {{"id", t["id"]}}), (json{{"ok", nullptr}}));
      EXPECT_EQ(send(t["upload"], "x"), 404);
    }
  // The jobs wind down after the removal has been answered, so this is polled.
  EXPECT_TRUE(eventually([&] { return state()["isProcessingFile"] == false; }));
  EXPECT_EQ(state()["uploadedDocuments"], json::array());
}

TEST_F(UploadProgram, ATwelveChunkDocumentReportsItsProgressAndLandsInANewConversation) {
  start();
  const std::string text = twelve_chunk_text();
  const json tickets = offer({{"harbour.txt", text.size()}});
  const std::string id = tickets[0]["id"];
  EXPECT_EQ(send(tickets[0]["upload"], text), 200);
  const json done = finished(id);
  EXPECT_EQ(done["status"], "ready");
  EXPECT_EQ(done["chunkCount"], 12);
  // The event stream may trail the state a caller reads.
  EXPECT_TRUE(eventually([&] {
    const auto seen = statuses(id);
    return !seen.empty() && seen.back().starts_with("Ready");
  }));
  // The exact sequence is compared, repeats included. Progress is reported after every five chunks
  // and once more at the end: 12 gives 5, 10 and 12.
  EXPECT_EQ(statuses(id), (std::vector<std::string>{"Reading file...", "Extracting text...", "Reading Text File...",
                                                    "Cleaning and chunking text...", "Embedding 12 chunks...",
                                                    "Indexing chunks: 5/12", "Indexing chunks: 10/12",
                                                    "Indexing chunks: 12/12", "Ready \u2014 12 chunks indexed"}));

  const json s = state();
  ASSERT_FALSE(s["conversations"].empty());
  EXPECT_EQ(s["conversations"][0]["title"], "Document: harbour.txt");
  EXPECT_EQ(s["conversations"][0]["model"], "ZentaroGPT");
  EXPECT_EQ(s["activeConversationId"], s["conversations"][0]["id"]);
  // An embedding without a vector is stored as "[]", two characters long, so a length above 2
  // means a vector is there. SQLite prints the true comparison as 1, the last column of the
  // expected row.
  const auto rows = chunks("conversation_id, file_name, length(embedding) > 2");
  ASSERT_EQ(rows.size(), 12u);
  for (const auto& row : rows) EXPECT_EQ(row, s["conversations"][0]["id"].get<std::string>() + "|harbour.txt|1");
  // The bytes waited on disk only while they were needed.
  EXPECT_TRUE(!fs::exists(uploads_folder()) || fs::is_empty(uploads_folder()));
}

// Removing a document while its chunks are being embedded and stored ends
// its job at the next step and takes away what it had stored; the chunks of
// the document beside it stay, in their order.
TEST_F(UploadProgram, ADocumentRemovedWhileItIsIndexedLeavesNoChunks) {
  start();
  std::string text;
  // Must be long enough for the job to be still indexing when the removal reaches it. By the
  // proportion of 172 sentences to twelve chunks, 3000 make roughly 209.
  for (int i = 0; i < 3000; ++i)
    text += "Sentence number " + std::to_string(i) + " tells of the harbour, its ships and the tides. ";
  const json kept = upload("kept.txt", twelve_chunk_text());
  ASSERT_EQ(kept["status"], "ready");
  const json tickets = offer({{"long.txt", text.size()}});
  const std::string id = tickets[0]["id"];
  EXPECT_EQ(send(tickets[0]["upload"], text), 200);
  // A progress message as the latest status shows that storing is under way and not finished, so
  // the removal has stored chunks to take back.
  ASSERT_TRUE(eventually([&] {
    const auto seen = statuses(id);
    return !seen.empty() && seen.back().starts_with("Indexing chunks: ");
  }));
  EXPECT_EQ(call("removeDocument", {{"id", id}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return state()["isProcessingFile"] == false; }));
  EXPECT_EQ(chunks("DISTINCT file_name"), std::vector<std::string>{"kept.txt"});
  const auto stored = chunks("chunk_text");
  ASSERT_EQ(stored.size(), 12u);
  for (std::size_t i = 1; i < stored.size(); ++i) {
    // Each chunk starts further on in the text than the one before it.
    const auto number = [](const std::string& chunk) {
      // Reads the first sentence number in a chunk: "number 14 tells" gives 14, as stoi stops at
      // the space. A chunk without one counts as -1, which breaks the rising order unless it is
      // the first.
      const auto at = chunk.find("number ");
      return at == std::string::npos ? -1 : std::stoi(chunk.substr(at + 7));
    };
    EXPECT_LT(number(stored[i - 1]), number(stored[i])) << i;
  }
  // Had the job reached "Ready" before the removal, the checks above would have shown nothing
  // about stopping it half-way.
  const auto seen = statuses(id);
  EXPECT_FALSE(seen.empty() || seen.back().starts_with("Ready")) << seen.back();
}

// Two jobs at once must neither unload the model under each other nor open a conversation each.
// The refused file between them shows that a bad entry does not disturb its neighbours or shift
// the tickets.
TEST_F(UploadProgram, FilesOfOneCallRunSideBySideShareTheModelAndOneConversation) {
  start();
  // The extra sentences make the two files differ but still fit into twelve chunks, hence the
  // total of 24 rows below.
  const std::string a = twelve_chunk_text(), c = twelve_chunk_text() + short_text("tides");
  const json tickets = offer({{"a.txt", a.size()}, {"b.exe", 3}, {"c.txt", c.size()}});
  ASSERT_EQ(tickets.size(), 3u);
  EXPECT_EQ(tickets[1], (json{{"accepted", false}}));
  EXPECT_EQ(asked(), (std::vector<std::string>{std::string("Unsupported file type: .exe") + kSupported}));
  // A second thread is needed because send() blocks until its reply. It uses tickets and c by
  // reference and is joined before either goes out of scope.
  std::thread other([&] { EXPECT_EQ(send(tickets[2]["upload"], c), 200); });
  EXPECT_EQ(send(tickets[0]["upload"], a), 200);
  other.join();
  EXPECT_EQ(finished(tickets[0]["id"])["status"], "ready");
  EXPECT_EQ(finished(tickets[2]["id"])["status"], "ready");

  const json s = state();
  EXPECT_EQ(s["conversations"].size(), 1u) << s["conversations"];
  EXPECT_EQ(s["conversations"][0]["title"], "Document: a.txt");
  // Neither job lost the model to the other's end: no chunk without a vector.
  EXPECT_EQ(chunks("file_name", "embedding = '[]'"), std::vector<std::string>{});
  EXPECT_EQ(chunks("count(*)", "conversation_id = '" + s["conversations"][0]["id"].get<std::string>() + "'"),
            std::vector<std::string>{"24"});
}

TEST_F(UploadProgram, LyingAndBrokenUploadsEndInErrorAndTouchNothingElse) {
  start();
  // Extensions that lie about the content.
  const std::string pdf = read_file(kFixtures / "documents/two-pages.pdf");
  struct Lie {
    // Only the start of the message is compared, so the extractor's own wording after it is left
    // open.
    std::string name, bytes, status, message_start;
  };
  const Lie lies[] = {
      {"text.pdf", short_text("lies"), "error", "Failed to process text.pdf: "},
      {"plain.docx", "not a zip at all", "error", "Failed to process plain.docx: "},
      // A picture the OCR cannot read still ends ready, with a placeholder.
      {"paper.png", pdf, "ready", "Ready \u2014 1 chunks indexed"},
      // Bombs end within the extractors' limits.
      {"bomb.docx", read_file(kFixtures / "documents/docx-bomb.docx"), "error", "Failed to process bomb.docx: "},
      {"huge.png", read_file(kFixtures / "documents/huge.png"), "ready", "Ready \u2014 1 chunks indexed"},
      // A name is only ever a name.
      {"../../x/..\x01" + std::string(1000, 'n') + ".txt", short_text("names"), "ready", "Ready"},
  };
  // Uses EXPECT throughout, so one surprising file does not hide the results of those after it.
  for (const auto& lie : lies) {
    const json d = upload(lie.name, lie.bytes);
    EXPECT_EQ(d["status"], lie.status) << lie.name << d;
    EXPECT_TRUE(d["statusMessage"].get<std::string>().starts_with(lie.message_start)) << d;
  }

  // Bodies that do not match the accepted size, and a connection that breaks
  // off part-way.
  const std::string text = short_text("sizes");
  const json tickets = offer({{"long.txt", text.size()}, {"short.txt", text.size()}, {"cut.txt", text.size()}});
  // Eight bytes more than offered give 413. The next request is complete in itself, ten bytes
  // announced and ten sent, but falls short of the size agreed in the offer and gives 400.
  EXPECT_EQ(send(tickets[0]["upload"], text + "and more"), 413);
  EXPECT_EQ(send(tickets[1]["upload"], text.substr(0, 10)), 400);
  {
    // A plain socket, because the break has to come inside a request: the header announces the
    // full length, five bytes follow, and the connection is closed.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(program().port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string head = "POST " + tickets[2]["upload"].get<std::string>() +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program().port) +
                             "\r\nAuthorization: Bearer " + program().token +
                             "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text.substr(0, 5);
    // The leading :: is needed, since the fixture's own send() would otherwise hide the socket
    // function.
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    close(fd);
  }
  const std::string kLong = "Upload failed: more bytes arrived than the file has";
  const std::string kIncomplete = "Upload failed: the file's bytes arrived incomplete";
  // A connection that breaks off is reported just like a body that was too short.
  const std::string expected[] = {kLong, kIncomplete, kIncomplete};
  for (std::size_t i = 0; i < 3; ++i) {
    const json d = finished(tickets[i]["id"]);
    EXPECT_EQ(d["status"], "error") << d;
    EXPECT_EQ(d["statusMessage"], expected[i]) << d;
  }

  // An address used once, an unknown one, or one called without the token
  // is refused and changes nothing.
  const json fresh = offer({{"fine.txt", text.size()}});
  const std::string path = fresh[0]["upload"];
  // A refusal for the missing token must not use up the address: the same path is accepted with
  // 200 further down, and refused with 404 after that.
  EXPECT_EQ(send(path, text, /*with_token=*/false), 401);
  EXPECT_EQ(document(fresh[0]["id"])["status"], "uploading");
  EXPECT_EQ(send("/api/upload/" + std::string(64, 'a'), text), 404);
  EXPECT_EQ(send(path, text), 200);
  EXPECT_EQ(send(path, text), 404);
  EXPECT_EQ(send(tickets[0]["upload"], text), 404);
  EXPECT_EQ(finished(fresh[0]["id"])["status"], "ready");
  // Rows remain for the two pictures, the file with the very long name and fine.txt. With the
  // first three filtered out, any other name here would come from an upload that failed.
  EXPECT_EQ(chunks("file_name", "file_name NOT IN ('paper.png', 'huge.png') AND length(file_name) < 100"),
            std::vector<std::string>{"fine.txt"});
  // SQLite counts from 1, so this takes the first 11 characters, the part before the run of n's:
  // the name is stored unchanged, dots, slashes and control character included.
  EXPECT_EQ(chunks("substr(file_name, 1, 11)", "length(file_name) > 1000"), std::vector<std::string>{"../../x/..\x01"});
  EXPECT_FALSE(fs::exists(root() / "x"));
  EXPECT_TRUE(!fs::exists(uploads_folder()) || fs::is_empty(uploads_folder()));
}

// The desktop page sends a file as parts, each saying where it starts.
TEST_F(UploadProgram, AFileSentInPartsArrivesWholeAndOnlyInOrder) {
  start();
  const std::string text = short_text("parts");
  const json tickets = offer({{"parts.txt", text.size()}});
  const std::string path = tickets[0]["upload"];
  // The text has 80 bytes. A part is taken only if its offset equals the number of bytes already
  // there: 5 is refused at 0, 0 is accepted and brings the count to 30, and a second 0 is then
  // refused. Refused parts neither end the job nor use up the address, so the last 50 bytes at
  // offset 30 complete the file.
  EXPECT_EQ(send(path + "?offset=5", text.substr(5)), 404);  // not where the file stands
  EXPECT_EQ(send(path + "?offset=0", text.substr(0, 30)), 200);
  EXPECT_EQ(send(path + "?offset=0", text.substr(0, 30)), 404);
  EXPECT_EQ(send(path + "?offset=x", text.substr(30)), 400);
  EXPECT_EQ(document(tickets[0]["id"])["status"], "uploading");
  EXPECT_EQ(send(path + "?offset=30", text.substr(30)), 200);
  EXPECT_EQ(finished(tickets[0]["id"])["status"], "ready");
  // Equality with the whole text shows that no refused part was added and no byte was lost between
  // the two accepted ones.
  EXPECT_EQ(chunks("chunk_text"), std::vector<std::string>{text});
}

TEST_F(UploadProgram, TheSameNameAgainAsksBeforeReplacingAReadyDocument) {
  start();
  const std::string first = short_text("the first version"), second = short_text("the second version, longer");
  const json old = upload("notes.txt", first);
  ASSERT_EQ(old["status"], "ready");

  // The question comes up during the offer, before any byte is sent. Declining it refuses the new
  // file and leaves the old entry in place.
  answer_next(false);
  EXPECT_EQ(offer({{"notes.txt", second.size()}}), (json::array({{{"accepted", false}}})));
  EXPECT_EQ(asked().back(), "\"notes.txt\" is already uploaded. Replace it?");
  EXPECT_EQ(state()["uploadedDocuments"].size(), 1u);

  answer_next(true);
  const json replaced = upload("notes.txt", second);
  EXPECT_EQ(replaced["status"], "ready");
  // Replacing puts in a new entry with a new id and takes away the old one together with its
  // chunks, which the query below confirms.
  const json listed = state()["uploadedDocuments"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], replaced["id"]);
  EXPECT_EQ(chunks("chunk_text"), std::vector<std::string>{second});

  // A document of that name that failed is not asked about: a second entry.
  const std::size_t questions = asked().size();
  ASSERT_EQ(upload("bad.pdf", "not a pdf")["status"], "error");
  ASSERT_EQ(upload("bad.pdf", "still not a pdf")["status"], "error");
  EXPECT_EQ(asked().size(), questions);
  // notes.txt and the two failed entries for bad.pdf.
  EXPECT_EQ(state()["uploadedDocuments"].size(), 3u);
}

TEST_F(UploadProgram, RemoveAndClearWithAndWithoutAnActiveConversation) {
  start();
  // No conversation: clearing only empties the list.
  const json waiting = offer({{"a.txt", 10}, {"b.txt", 10}});
  EXPECT_EQ(call("clearAllDocuments"), (json{{"ok", nullptr}}));
  EXPECT_EQ(state()["uploadedDocuments"], json::array());
  // The body has exactly the ten bytes offered, so the 404 comes from the cleared entry and not
  // from a wrong size.
  EXPECT_EQ(send(waiting[1]["upload"], "0123456789"), 404);
  EXPECT_TRUE(eventually([&] { return state()["isProcessingFile"] == false; }));

  // In a conversation: removing takes that file's chunks, clearing the rest.
  const json one = upload("one.txt", short_text("one"));
  const json two = upload("two.txt", short_text("two"));
  const json three = upload("three.txt", short_text("three"));
  EXPECT_EQ(call("removeDocument", {{"id", two["id"]}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(chunks("file_name"), (std::vector<std::string>{"one.txt", "three.txt"}));
  // An unknown id is answered with an error that repeats it.
  EXPECT_EQ(call("removeDocument", {{"id", "nope"}}), (json{{"error", "Unknown document: nope"}}));
  EXPECT_EQ(call("clearAllDocuments"), (json{{"ok", nullptr}}));
  EXPECT_EQ(chunks("file_name"), std::vector<std::string>{});
  EXPECT_EQ(state()["uploadedDocuments"], json::array());

  // Deleting the conversation stops a job still waiting for its bytes.
  const json later = offer({{"late.txt", 10}});
  // Read before the removal, while the conversation is still the active one.
  const std::string conversation = state()["activeConversationId"];
  EXPECT_EQ(call("removeConversation", {{"id", conversation}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(send(later[0]["upload"], "0123456789"), 404);
  EXPECT_TRUE(eventually([&] { return state()["isProcessingFile"] == false; }));
}

// The four kinds of document become ready, and the next question is answered
// with their chunks in the prompt.
TEST_F(UploadProgram, EveryKindOfDocumentGroundsTheNextQuestion) {
  // Planted before start(), so the model is there when the program comes up. The test then waits
  // until the file's stem is the active model id.
  const fs::path planted = data_folder() / "models/zentarogpt.gguf";
  fs::create_directories(planted.parent_path());
  std::ofstream(planted) << "gguf";
  const fs::path record = data_folder() / "requests.jsonl";
  start({{"FAKE_LLAMA_RECORD", record.string()}});
  ASSERT_TRUE(eventually([&] { return state()["activeModelId"] == "zentarogpt"; }));
  // The command flips the setting, so it is called only when search is on; calling it regardless
  // could switch it on.
  if (state()["webSearchEnabled"] == true) {
    ASSERT_EQ(call("toggleWebSearch"), (json{{"ok", nullptr}}));
  }
  struct Kind {
    std::string name;
    fs::path fixture;
    std::string text;
  };
  // Each kind has either a fixture file or a text of its own; an empty fixture path selects the
  // text.
  const Kind kinds[] = {{"report.pdf", kFixtures / "documents/two-pages.pdf", ""},
                        {"letter.docx", kFixtures / "documents/three-paragraphs.docx", ""},
                        {"words.png", kFixtures / "documents/words.png", ""},
                        {"notes.txt", "", short_text("lighthouses")}};
  for (const auto& k : kinds) {
    const json d = upload(k.name, k.fixture.empty() ? k.text : read_file(k.fixture));
    EXPECT_EQ(d["status"], "ready") << k.name << d;
  }
  EXPECT_EQ(chunks("DISTINCT file_name"),
            (std::vector<std::string>{"report.pdf", "letter.docx", "words.png", "notes.txt"}));

  ASSERT_EQ(call("sendMessage", {{"text", "What do my files say?"}}), (json{{"ok", nullptr}}));
  std::string prompt;
  std::ifstream in(record);
  // The record holds one JSON object per line. Requests to other paths are passed over, and of
  // several chat requests the last one is kept.
  for (std::string line; std::getline(in, line);) {
    const json r = json::parse(line, nullptr, false);
    if (r.value("path", "") == "/v1/chat/completions") prompt = r["body"]["messages"].dump();
  }
  for (const auto& file : chunks("DISTINCT file_name")) {
    for (const auto& text : chunks("chunk_text", "file_name = '" + file + "' LIMIT 1")) {
      EXPECT_NE(prompt.find(json(text.substr(0, 40)).dump().substr(1, 30)), std::string::npos) << file << prompt;
    }
  }
}

}  // namespace
}  // namespace zentaro
