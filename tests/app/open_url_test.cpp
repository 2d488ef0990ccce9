// open_url through the desktop's real default-handler machinery (GIO), with a
// private XDG setup whose only handler records the arguments it was given.

#include "app/commands/commands.hpp"
#include "host/open_url.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/await.hpp"

#include "base/event_loop.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;

// The tests share one private XDG tree, built once for the suite, while each test gets its own
// loop, dispatcher and opener. A launch is seen through a file: the registered handler is a script
// that leaves its arguments in out/args.
class OpenUrlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = fs::temp_directory_path() / ("zentaro-open-url-" + std::to_string(getpid()));
    // The name holds the process id, which the system can hand out again; a tree left under the
    // same name would bring its old out/args along.
    fs::remove_all(root);
    fs::create_directories(root / "data/applications");
    fs::create_directories(root / "config");
    fs::create_directories(root / "out");

    recorder = root / "record-args";
    // Each argument is written with a NUL after it, so spaces and newlines inside one cannot be
    // taken for a boundary. The script writes args.tmp and then renames it, so out/args appears
    // complete or not at all.
    std::ofstream(recorder) << "#!/bin/sh\n"
                               "out=\"" << (root / "out").string() << "\"\n"
                               "printf '%s\\0' \"$@\" > \"$out/args.tmp\"\n"
                               "mv \"$out/args.tmp\" \"$out/args\"\n";
    // A file made by ofstream has no execute permission, and Exec needs one to run the script.
    fs::permissions(recorder, fs::perms::owner_all);
    // The entry claims https and nothing else. NoHandlerFailsWithTheReason depends on that: mailto
    // must find no handler here.
    std::ofstream(root / "data/applications/zentaro-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(root / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=zentaro-recorder.desktop\n";

    // Only this setup is visible to GIO; set before its first use.
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    // The DIRS variables are replaced along with the HOME ones, since handlers installed
    // system-wide would otherwise be found too.
    setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  Result<json> open(const std::string& url) {
    return testing::await_on(loop, dispatcher.call("open_url", json{{"url", url}}));
  }

  // The handler runs on its own; wait for what it recorded (bounded).
  static std::optional<std::vector<std::string>> recorded_args() {
    // The launched script is not a child the test can join, so its file is polled; after 20
    // seconds nullopt tells the test that no handler ran.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(root / "out/args")) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(root / "out/args", std::ios::binary);
    std::vector<std::string> args;
    // The bytes "a", NUL, "b", NUL read back as two arguments, with no empty third one. A handler
    // started without arguments would give one empty string, because printf still writes a single
    // NUL.
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
  }

  static inline fs::path root;
  static inline fs::path recorder;
  // Declared ahead of the dispatcher, which takes its executor when constructed, and so destroyed
  // after it.
  WorkerPool pool{2};
  CoreLoop loop;
  Dispatcher dispatcher{pool.executor()};
  GioUrlOpener opener;
  void SetUp() override {
    register_open_url(dispatcher, opener);
    // The tree outlives a single test: an old record would satisfy recorded_args at once and make
    // the refusal test fail.
    fs::remove(root / "out/args");
  }
};

TEST_F(OpenUrlTest, HandsExactlyTheAddressToTheHandlerAndRunsNothingElse) {
  const std::string marker = (root / "out/pwned").string();
  // The address mixes a space, both kinds of quote, a semicolon, command substitutions, a pipe and
  // a redirect. Had a shell read it on the way, it would have been split or the marker file
  // created.
  const std::string url = "https://open.example/?q=two words&x='single'\"double\";rm -rf /tmp/none $(touch " +
                          marker + ") `touch " + marker + "` a&b|c>d";
  auto r = open(url);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), nullptr);
  auto args = recorded_args();
  ASSERT_TRUE(args.has_value()) << "the handler never ran";
  EXPECT_EQ(*args, std::vector<std::string>{url});
  // Looked at after the handler's record has arrived, so the launch is already over.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(OpenUrlTest, OnlyWebAndMailAddressesReachAHandler) {
  const std::string failed = "Failed to open URL: ";
  // The explicit length 27 is 20 characters of address, the NUL and 6 more; without it the string
  // would end at the NUL.
  const std::pair<std::string, std::string> refused[] = {
      {"javascript:alert(1)", failed + "\"javascript:\" addresses are not opened"},
      {"JaVaScRiPt:alert(1)", failed + "\"javascript:\" addresses are not opened"},
      {"file:///etc/passwd", failed + "\"file:\" addresses are not opened"},
      {"data:text/html,<b>x</b>", failed + "\"data:\" addresses are not opened"},
      {"vbscript:msgbox", failed + "\"vbscript:\" addresses are not opened"},
      {"smb://host/share", failed + "\"smb:\" addresses are not opened"},
      {"ssh://host", failed + "\"ssh:\" addresses are not opened"},
      {"apt:firefox", failed + "\"apt:\" addresses are not opened"},
      {"example.com/page", failed + "the address has no scheme"},
      // Refused where the page's arguments are read, as every name holding a NUL.
      {std::string("https://example.com/\0--evil", 27), "invalid args `url` for command `open_url`: holds a NUL"},
  };
  for (const auto& [url, reason] : refused) {
    auto r = open(url);
    ASSERT_FALSE(r.ok()) << url;
    // rfind with position 0 is a prefix test, so an error may go on after the expected reason.
    EXPECT_EQ(r.error().rfind(reason, 0), 0u) << r.error();
  }
  // Called directly because the command refuses a NUL earlier, while reading its arguments, and
  // with another text.
  EXPECT_EQ(check_openable(std::string("https://a\0b", 11)).error(), "the address holds a NUL character");
  // Refused before any handler is looked up, so nothing can have been recorded since.
  EXPECT_FALSE(fs::exists(root / "out/args")) << "a refused address reached the handler";
  EXPECT_EQ(url_scheme("HTTPS://x"), "https");
  EXPECT_EQ(url_scheme("mailto:a@b.org"), "mailto");
}

// Records what would be handed to the desktop.
class RecordingOpener final : public UrlOpener {
 public:
  Result<void> open(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

// Field names are matched without regard to case and after percent-decoding, so %61ttach counts as
// attach. Kept fields stay as written, and the question mark goes when no field is left. Addresses
// that are not mailto pass unchanged.
TEST(MailAddresses, KeepOnlyTheStandardHeaderFields) {
  struct Case {
    std::string url, handed;
  } cases[] = {
      {"mailto:a@b.test", "mailto:a@b.test"},
      {"mailto:a@b.test?subject=Hi&body=Text", "mailto:a@b.test?subject=Hi&body=Text"},
      {"mailto:a@b.test?attach=/home/u/.ssh/id_rsa", "mailto:a@b.test"},
      {"mailto:a@b.test?subject=Hi&attach=~/.gnupg&body=x", "mailto:a@b.test?subject=Hi&body=x"},
      {"mailto:a@b.test?ATTACHMENT=/etc/passwd&Cc=c@d.test", "mailto:a@b.test?Cc=c@d.test"},
      {"mailto:a@b.test?%61ttach=/etc/shadow&to=x@y.test", "mailto:a@b.test?to=x@y.test"},
      {"mailto:?bcc=e@f.test&x-mailer=evil&in-reply-to=1", "mailto:?bcc=e@f.test"},
      {"MAILTO:a@b.test?attach", "MAILTO:a@b.test"},
      {"https://a.test/?attach=/etc/passwd", "https://a.test/?attach=/etc/passwd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_extra_mail_fields(c.url), c.handed) << c.url;
    RecordingOpener opener;
    ASSERT_TRUE(open_checked(opener, c.url).ok()) << c.url;
    // The same result has to reach the opener through open_checked, not just come out of the
    // filter.
    EXPECT_EQ(opener.opened, std::vector<std::string>{c.handed});
  }
}

// copyToClipboard hands the text as it is, or says the window has no clipboard to offer.
class RecordingClipboard final : public ClipboardWriter {
 public:
  Result<void> write(const std::string& text) override {
    written.push_back(text);
    return {};
  }
  std::vector<std::string> written;
};

TEST(Clipboard, TheTextReachesTheDesktopClipboardOrTheCallFails) {
  WorkerPool pool{1};
  CoreLoop loop;
  RecordingClipboard clipboard;
  Dispatcher with{pool.executor()}, without{pool.executor()};
  register_clipboard(with, &clipboard);
  register_clipboard(without, nullptr);
  // Backticks, quotes, a no-break space, a four-byte character and a final newline would show
  // trimming or re-encoding.
  const std::string text = "```py\nprint(\"h\u00e9\")\n```\n\u00a0 \xF0\x9F\x9A\xA2\n";
  EXPECT_TRUE(testing::await_on(loop, with.call("copyToClipboard", json{{"text", text}})).ok());
  EXPECT_EQ(clipboard.written, std::vector<std::string>{text});
  auto refused = testing::await_on(loop, without.call("copyToClipboard", json{{"text", text}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kNoClipboardText);
}

// mailto passes the scheme check, so this failure comes from the handler lookup. The wording after
// the prefix belongs to the desktop, hence the test asks just that there is some.
TEST_F(OpenUrlTest, NoHandlerFailsWithTheReason) {
  auto r = open("mailto:harbour@example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to open URL: ", 0), 0u) << r.error();
  EXPECT_GT(r.error().size(), std::string("Failed to open URL: ").size());
}

}  // namespace
}  // namespace zentaro
